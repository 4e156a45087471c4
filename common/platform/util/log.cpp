#include "common/platform/util/h/log.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "compat/paths/paths.h"

namespace kpl {

namespace {

// Process-wide state of the memory log. It lives in static storage that is
// never destroyed, so statements issued while the process exits still find a
// valid lock.
struct log_state_t {
    thread_mutex_recursive lock;
    bool lock_on = true;
    mem_log_file* sink = nullptr;
    bool torn_down = false;
    uint32_t mode = 0;
    uint32_t files_opened = 0;
};

log_state_t& state() {
    alignas(log_state_t) static unsigned char storage[sizeof(log_state_t)];
    static log_state_t* s = new (storage) log_state_t();
    return *s;
}

// Created during static initialisation.
[[maybe_unused]] const log_state_t& state_at_start = state();

const char* const level_names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};

const char* const module_tags[] = {
    "App",      "Video",    "Audio", "ScreenShare", "UI",      "Common", "WebService", "Annotation",
    "SipPhone", "TP",       "UTIL",  "KQRHost",     "KQRShare", "ORRERY", "MQV",        "Wren",
    "RVC",      "PXB",      "KVCoder", "QoS",       "Troubleshoot", "Vantor", "Ringlet",
};

const char reserved_begin[] = "\n\n===============Reserved section begin===============\n\n";
const char reserved_end[] = "\n\n===============Reserved section end=================\n\n";

}  // namespace

const char* log_level_text(uint32_t level) { return level < 6 ? level_names[level] : nullptr; }

const char* log_module_tag(uint32_t module) {
    return module < sizeof module_tags / sizeof module_tags[0] ? module_tags[module] : tarn_tag;
}

void log_lock_enter() {
    log_state_t& s = state();
    if (s.lock_on) s.lock.enter();
}

void log_lock_leave() {
    log_state_t& s = state();
    if (s.lock_on) s.lock.leave();
}

// ------------------------------------------------------------ the sink ---

mem_log_file::mem_log_file() : ring_(std::make_unique_for_overwrite<char[]>(ring_size)) {
    if (reserved_ >= size_) reserved_ = size_ / 4;
}

mem_log_file::~mem_log_file() = default;

mem_log_file* mem_log_file::instance() {
    log_lock_guard_t g;
    log_state_t& s = state();
    if (s.torn_down) return nullptr;
    if (s.sink == nullptr) {
        s.sink = new (std::nothrow) mem_log_file();
        if (s.sink != nullptr && s.mode != 0) s.sink->open_file();
    }
    return s.sink;
}

void mem_log_file::teardown() {
    log_lock_guard_t g;
    log_state_t& s = state();
    if (s.sink != nullptr) {
        s.torn_down = true;
        delete s.sink;
        s.sink = nullptr;
    }
}

void mem_log_file::allow_again(bool teardown_first) {
    log_lock_guard_t g;
    if (teardown_first) teardown();
    state().torn_down = false;
}

int mem_log_file::set_mode(mem_log_file* sink, uint32_t mode) {
    if (mode > 2) return 2;
    log_lock_guard_t g;
    log_state_t& s = state();
    if (mode != s.mode) {
        if (sink != nullptr) {
            if (mode == 0)
                sink->file_.reset(), sink->file_path_.clear();
            else if (!sink->file_)
                sink->open_file();
        }
        s.mode = mode;
    }
    return 0;
}

int mem_log_file::write(uint32_t, uint32_t, const char* data, uint32_t length) {
    log_lock_guard_t g;
    uint32_t mode = state().mode;
    if (mode != 1) write_ring(data, length);
    if (mode != 0 && file_) {
        std::fwrite(data, 1, length, file_.get());
        std::fflush(file_.get());
    }
    return 0;
}

int mem_log_file::write_ring(const char* data, uint32_t n) {
    if (!ring_) return 9;
    for (;;) {
        uint32_t room = size_ - position_;
        if (n < room) {
            std::memcpy(ring_.get() + position_, data, n);
            position_ += n;
            return 0;
        }
        wrapped_ = true;
        std::memcpy(ring_.get() + position_, data, room);
        position_ = reserved_;
        data += room;
        n -= room;
        if (n == 0) return 0;
    }
}

int mem_log_file::open_file() {
    if (file_) return 10;
    std::string folder = log_folder();
    if (!is_directory(folder.c_str())) create_folders(folder.c_str());
    local_time_t t;
    get_local_time(t, false);
    char path[1024];
    int n = std::snprintf(path, sizeof path, "%starn_ts_memlog_%4hu%02hu%02hu%02hu%02hu%02hu_%u_%u.log",
                          folder.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                          get_process_id(), state().files_opened);
    ++state().files_opened;
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 999;
    file_.reset(std::fopen(path, "w+"));
    if (!file_) return 999;
    file_path_ = path;
    return 0;
}

int mem_log_file::dump(mem_log_file* sink, void* context, writer_fn writer) {
    if (writer == nullptr) return 2;
    log_lock_guard_t g;
    if (sink == nullptr || !sink->ring_) return 9;
    const char* r = sink->ring_.get();
    if (!sink->wrapped_) {
        writer(context, r, sink->position_);
        return 0;
    }
    writer(context, reserved_begin, sizeof reserved_begin - 1);
    writer(context, r, sink->reserved_);
    writer(context, reserved_end, sizeof reserved_end - 1);
    writer(context, r + sink->position_, sink->size_ - sink->position_);
    writer(context, r + sink->reserved_, sink->position_ - sink->reserved_);
    return 0;
}

int mem_log_file::keep_tail(uint32_t n) {
    log_lock_guard_t g;
    mem_log_file* sink = state().sink;
    if (sink == nullptr) return 9;
    return sink->keep_tail_locked(n);
}

int mem_log_file::keep_tail_locked(uint32_t n) {
    if (!ring_) return 9;
    if (n >= size_) return 2;
    char* r = ring_.get();
    if (wrapped_) {
        if (n > size_ - reserved_) return 2;
        auto tail = std::make_unique_for_overwrite<char[]>(n > 0 ? n : 1);
        uint32_t circular = position_ - reserved_;
        if (circular < n) {
            uint32_t older = n - circular;  // from the end of the ring
            std::memcpy(tail.get(), r + size_ - older, older);
            std::memcpy(tail.get() + older, r + reserved_, circular);
        } else {
            std::memcpy(tail.get(), r + position_ - n, n);
        }
        std::memcpy(r, tail.get(), n);
    } else {
        if (n >= position_) return 2;
        if (n > 0) std::memmove(r, r + position_ - n, n);
    }
    std::memset(r + n, 0, size_ - n);
    wrapped_ = false;
    position_ = n;
    return 0;
}

// ---------------------------------------------------------- statements ---

void end_record(text_stream_t& s) {
    if (s.space() > 0) {
        s << "\n";
        return;
    }
    if (s.capacity() == 0) return;
    // Full: the last character gives way to the newline.
    char* last = const_cast<char*>(s.text()) + s.capacity() - 1;
    *last = '\n';
}

void write_record(mem_log_file* sink, uint32_t level, const text_stream_t& s) {
    if (sink != nullptr) sink->write(0, level, s.text(), s.length());
}

int get_log_folder(char* buffer, uint32_t size) {
    if (buffer == nullptr) return 2;
    std::string f = log_folder();
    if (f.size() + 1 > size) return 3;
    std::memcpy(buffer, f.c_str(), f.size() + 1);
    return 0;
}

std::string log_folder() {
    char app[256];
    uint32_t len = sizeof app;
    std::string folder;
    if (get_app_data_folder(app, &len) == 0) folder = app;
    // Without an application-data folder (no HOME), the private per-user
    // runtime folder stands in rather than the root of the file system.
    if (folder.empty()) folder = compat::runtime_folder();
    folder += "/KTXMeetings/logs/";
    return folder;
}

namespace {
// ", obj = 0x..." when an object is given.
struct object_pair_t {
    const void* object;
};
text_stream_t& operator<<(text_stream_t& s, const object_pair_t& p) {
    if (p.object != nullptr) s << ", " << "obj" << " = " << p.object;
    return s;
}
}  // namespace

void log_long_text(const char* text, uint32_t length, bool with_banner, const void* object) {
    const object_pair_t obj{object};
    if (with_banner) KPL_LOG_INFO("================== BEGIN[" << length << "] ==================" << obj);
    uint32_t done = 0;
    while (text != nullptr && done < length) {
        uint32_t k = std::min<uint32_t>(1024, length - done);
        char piece[1025];
        std::memcpy(piece, text + done, k);
        piece[k] = '\0';  // the record carries the text up to its first zero byte
        KPL_LOG_INFO(static_cast<const char*>(piece) << obj);
        done += k;
    }
    if (with_banner) KPL_LOG_INFO("================== END ==================" << obj);
}

}  // namespace kpl
