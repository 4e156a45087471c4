/*
 * Sends log text to one process-wide output, stderr or an appended file, filtered by level and
 * category. The setting comes from the environment or the registry, is parsed into a config and
 * becomes a record published through an atomic pointer. Writers take no lock: they count
 * themselves in, load the pointer, write and count themselves out. Starting or stopping swaps the
 * pointer first, then waits for the count to reach zero before it closes and frees the old record.
 */
#include "common/platform/util/h/log_output.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform/util/h/log.h"
#include "compat/paths/paths.h"
#include "compat/registry/registry.h"
#include "compat/text/utf16.h"

namespace kpl {
namespace {

// One started output; never changed while published.
struct log_output_t {
    int fd = -1;
    bool owns_fd = false;
    uint32_t level = log_debug;
    std::string categories;  // ",tag1,tag2," in lower case; "" for every category
};

std::atomic<log_output_t*> g_output{nullptr};
// Writers in flight: stop waits for them before it closes the file.
std::atomic<uint32_t> g_writers{0};
thread_local bool tl_skip_output = false;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool level_of(std::string_view text, uint32_t& out) {
    static constexpr struct {
        const char* name;
        uint32_t level;
    } levels[] = {
        {"error", log_error}, {"warning", log_warning}, {"info", log_info}, {"debug", log_debug}, {"func", log_func}};
    const std::string name = lower_text(text);
    for (const auto& l : levels) {
        if (name == l.name) {
            out = l.level;
            return true;
        }
    }
    return false;
}

// The commas around the key make whole names match: "net" searches for ",net," and does not hit
// ",network,". Only the first 63 characters of a tag are compared, and a null tag counts as empty.
bool takes_category(const log_output_t& o, const char* tag) {
    if (o.categories.empty()) return true;
    char key[66];
    std::size_t n = 0;
    key[n++] = ',';
    for (const char* p = tag != nullptr ? tag : ""; *p != '\0' && n < sizeof key - 2; ++p) key[n++] = lower(*p);
    key[n++] = ',';
    return o.categories.find(std::string_view(key, n)) != std::string::npos;
}

// A partial write continues with the remaining bytes and an interrupted one is repeated. Any other
// failure drops the rest silently, as logging has nowhere to report it.
void write_all(int fd, const char* data, uint32_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<uint32_t>(n);
    }
}

// The caller must already have swapped the pointer out, so that writers arriving during the wait
// cannot pick up the old record.
void retire(log_output_t* old) {
    if (old == nullptr) return;
    // wait(n) sleeps only while the count still equals n; the loop then reads it again, since a
    // wake-up need not mean zero.
    for (uint32_t n; (n = g_writers.load(std::memory_order_seq_cst)) != 0;) g_writers.wait(n);
    if (old->owns_fd) ::close(old->fd);
    delete old;
}

}  // namespace

// The form is where, level and categories split by colons, the last two optional: "file:debug:net
// audio" selects the file, log_debug and "net audio". "stderr:" is refused because an empty level
// matches no name. out changes only on success.
bool parse_log_output(std::string_view text, log_output_config_t& out) {
    log_output_config_t c;
    const std::size_t first = text.find(':');
    const std::string where = lower_text(text.substr(0, first));
    if (where.empty() || where == "off") {
        c.where = log_output_where::off;
    } else if (where == "stderr") {
        c.where = log_output_where::standard_error;
    } else if (where == "file") {
        c.where = log_output_where::file;
    } else {
        return false;
    }
    if (first != std::string_view::npos) {
        std::string_view rest = text.substr(first + 1);
        const std::size_t second = rest.find(':');
        if (!level_of(rest.substr(0, second), c.level)) return false;
        if (second != std::string_view::npos) {
            std::string_view cats = rest.substr(second + 1);
            if (!cats.empty() && cats != "*") c.categories = std::string(cats);
        }
    }
    out = std::move(c);
    return true;
}

// A variable that is present wins even if it does not parse; the defaults are then returned and
// the registry is not read.
log_output_config_t log_output_setting() {
    log_output_config_t c;
    if (const char* env = std::getenv(log_output_variable)) {
        parse_log_output(env, c);
        return c;
    }
    compat::registry::key key;
    std::u16string text;
    if (key.open(compat::registry::root{}, log_output_registry_key) == compat::registry::error_success &&
        key.get_string(log_output_registry_value, text) == compat::registry::error_success) {
        parse_log_output(compat::utf16_to_utf8(text), c);
    }
    return c;
}

std::string log_output_file_path() {
    const std::string state = compat::state_folder();
    if (state.empty()) return {};
    return state + "/vantor/vantor.log";
}

// Returns 0 or an error number. Every failure comes before the exchange, so an output that is
// already running carries on.
int start_log_output(const log_output_config_t& config) {
    if (config.where == log_output_where::off) {
        stop_log_output();
        return 0;
    }
    auto out = std::make_unique<log_output_t>();
    out->level = config.level;
    if (!config.categories.empty()) {
        out->categories = ",";
        // Spaces separate tags, so "Net Audio" is stored as ",net,audio,", the form takes_category
        // searches.
        for (char c : config.categories) out->categories += (c == ' ') ? ',' : lower(c);
        out->categories += ",";
    }
    if (config.where == log_output_where::standard_error) {
        out->fd = STDERR_FILENO;
    } else {
        const std::string path = log_output_file_path();
        if (path.empty()) return ENOENT;
        if (int rc = compat::create_folder_chain(path.substr(0, path.rfind('/')), 0700); rc != 0) return rc;
        // Append mode puts each write at the current end of the file, even with several processes.
        // The open fails if the last path component is a symbolic link, and a new file is
        // accessible to its owner only.
        out->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out->fd < 0) return errno;
        out->owns_fd = true;
    }
    // The new output is published before the old one is retired, leaving no gap in which records
    // would be lost.
    retire(g_output.exchange(out.release(), std::memory_order_seq_cst));
    return 0;
}

int start_log_output_from_setting() { return start_log_output(log_output_setting()); }

void stop_log_output() { retire(g_output.exchange(nullptr, std::memory_order_seq_cst)); }

bool log_output_on() { return g_output.load(std::memory_order_acquire) != nullptr; }

void log_output_skip_this_thread() { tl_skip_output = true; }

void log_or_stderr(const char* tag, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text would need, so 1500 is cut to the 1023 characters
    // actually stored.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(n), sizeof line - 1);
    log_text(log_info, tag, line, length);
    if (!log_output_on()) std::fprintf(stderr, "%s\n", line);
}

void log_output_write(uint32_t level, const char* tag, const char* data, uint32_t length) {
    if (tl_skip_output || g_output.load(std::memory_order_relaxed) == nullptr) return;
    // The count must rise before the pointer is loaded. With sequentially consistent order on both
    // sides, either retire sees this writer and waits, or the writer sees the new pointer; the
    // reverse order could leave it using a freed record.
    g_writers.fetch_add(1, std::memory_order_seq_cst);
    const log_output_t* o = g_output.load(std::memory_order_seq_cst);
    if (o != nullptr && level <= o->level && takes_category(*o, tag)) write_all(o->fd, data, length);
    if (g_writers.fetch_sub(1, std::memory_order_seq_cst) == 1) g_writers.notify_all();
}

}  // namespace kpl
