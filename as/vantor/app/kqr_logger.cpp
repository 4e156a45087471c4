/*
 * Joins two separate logging paths. A file logger builds its configuration from the settings and
 * the clock, Open hands it to Logger::Init through GetFileConfig, and each record is tagged with
 * the time from the shared stopwatch. The host's printf-style messages go through write_fmt to the
 * process-wide bridge instead, which writes them to one module log. That bridge must first be
 * opened by kqr_log_init or kqr_log_open_type, and kqr_log_uninit makes it ready to be opened
 * again.
 */
#include "as/vantor/app/kqr_logger.h"
#include "common/platform/util/h/log_output.h"

#include "as/vantor/app/kqr_settings.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/module_log.h"
#include "common/platform/util/h/text_stream.h"
#include "compat/time/local_time.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>

// ---------------------------------------------------------------- loggers ---

void kqr_logger::SetFileConfig(const std::string& folder, const std::string& name, bool roll, bool append,
                               const std::string& extension, int32_t max_size, int32_t file_count) {
    auto config = std::make_unique<LogFileConfig>();
    config->folder = folder;
    config->name = name;
    config->extension = extension;
    config->max_size = max_size;
    config->file_count = file_count;
    config->roll = roll;
    config->append = append;
    // The memory settings are copied at this point, so set_memory_mode and set_memory_threshold
    // have an effect only when called before SetFileConfig.
    config->memory = memory_mode_;
    config->memory_threshold = memory_threshold_;
    file_config_ = std::move(config);
}

// False until SetFileConfig has run. The caller gets a copy, so a later SetFileConfig does not
// touch handlers already built; it counts at the next Open after a Close.
bool kqr_logger::GetFileConfig(LogFileConfig& out) {
    if (!file_config_) return false;
    out = *file_config_;
    return true;
}

kqr_file_logger::kqr_file_logger(std::string name, std::string prefix, std::string extension, int32_t max_size,
                                 int32_t file_count)
    : name_(std::move(name)),
      prefix_(std::move(prefix)),
      extension_(std::move(extension)),
      max_size_(max_size),
      file_count_(file_count) {
    // The stopwatch is shared by the whole process, so creating another file logger also restarts
    // the time the next record of this one shows.
    kqr_stopwatch::instance().restart();
}

std::string kqr_file_logger::file_name() const {
    if (prefix_.empty()) return {};
    // The clock is read on each call, so two calls in different seconds give different names;
    // configure calls this once and stores the result.
    const compat::calendar_time t = compat::local_time(false);
    char buf[256];
    // A longer name is cut at 255 characters by snprintf, which always ends the text.
    std::snprintf(buf, sizeof buf, "%s-%04d%02d%02d-%02d%02d%02d-%d-%s", prefix_.c_str(), t.year, t.month, t.day,
                  t.hour, t.minute, t.second, static_cast<int>(::getpid()), name_.c_str());
    return buf;
}

std::string kqr_file_logger::log_folder() const { return kqr_settings::instance().log_folder(); }

bool kqr_file_logger::configure(bool roll, bool append) {
    const std::string folder = log_folder();
    const std::string name = file_name();
    // Without a folder or a prefix nothing is stored, and an earlier configuration stays in place.
    if (folder.empty() || name.empty()) return false;
    SetFileConfig(folder, name, roll, append, extension_, max_size_, file_count_);
    return true;
}

bool kqr_file_logger::ensure_open() {
    if (IsOpen()) return true;
    // An open logger returns above, so its file name is fixed until Close. Rolling is asked for
    // only with more than one file, and append is off, so Open starts the file empty.
    if (configure(file_count_ > 1, false)) Open();
    return IsOpen();
}

void kqr_file_logger::log(const void* context1, const void* context2, int32_t level, const char* message) {
    // Tested before the stopwatch is read, so a message to a closed logger does not use up a lap.
    if (!IsOpen()) return;
    LogRecord record;
    record.level = level;
    record.context1 = context1;
    record.context2 = context2;
    record.message = message != nullptr ? message : "";
    record.tag = kqr_lap_tag(kqr_stopwatch::instance().lap_ms());
    Log(record);
}

void kqr_file_logger::write(const std::string& text) {
    if (IsOpen()) Write(text);
}

// The result of ensure_open can be ignored because log tests IsOpen itself and drops the message
// if opening failed.
void kqr_file_logger::log_if_open(const void* context1, const void* context2, int32_t level, const char* message) {
    ensure_open();
    log(context1, context2, level, message);
}

void kqr_file_logger::write_if_open(const std::string& text) {
    ensure_open();
    write(text);
}

// -------------------------------------------------------------- stopwatch ---

namespace {

// The performance counter: the monotonic clock in nanoseconds.
constexpr double counter_frequency = 1e9;

int64_t performance_count() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One second is 10,000,000 units and one microsecond is 10, so 2 s and 3 us give 20,000,030.
int64_t to_100ns(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 10'000'000 + tv.tv_usec * 10; }

}  // namespace

kqr_stopwatch::kqr_stopwatch() : frequency_(counter_frequency), last_count_(performance_count()) {}

kqr_stopwatch& kqr_stopwatch::instance() {
    static kqr_stopwatch watch;
    return watch;
}

void kqr_stopwatch::restart() { last_count_.store(performance_count(), std::memory_order_release); }

double kqr_stopwatch::lap_ms() {
    const int64_t now = performance_count();
    // Reading the old count and storing the new one is a single atomic step, so two threads do not
    // both measure from the same start. A difference of 2,500,000 counts gives 2.5 ms.
    const int64_t before = last_count_.exchange(now, std::memory_order_acq_rel);
    return static_cast<double>(now - before) / frequency_ * 1000.0;
}

// The previous values start at 0, so the first call returns the thread's whole times so far.
void kqr_stopwatch::thread_times(int32_t& kernel, int32_t& user) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const int64_t k = to_100ns(usage.ru_stime);
    const int64_t u = to_100ns(usage.ru_utime);
    kernel = static_cast<int32_t>(k - last_kernel_);
    user = static_cast<int32_t>(u - last_user_);
    last_kernel_ = k;
    last_user_ = u;
}

std::string kqr_lap_tag(double ms) {
    char buf[64];
    // The width is a minimum that lines the tags up: 2.5 becomes "   2.500000", and longer numbers
    // are not cut.
    std::snprintf(buf, sizeof buf, "%11f", ms);
    return buf;
}

// ------------------------------------------------------------- log bridge ---

namespace {

// constinit has the bridge initialised before any dynamic initialisation runs, so constructors of
// other static objects can already use it.
constinit kqr_static_util_wrapper bridge;

}  // namespace

kqr_static_util_wrapper& kqr_util_wrapper() { return bridge; }

void kqr_static_util_wrapper::open(int32_t id, bool with_log_name) {
    // Only one module is open at a time, so a previous one is closed before its id is overwritten;
    // otherwise close could no longer find it.
    if (module_id_.load(std::memory_order_acquire) != -1) close();
    module_id_.store(id, std::memory_order_release);
    with_log_name_.store(with_log_name, std::memory_order_release);
    kpl::open_module(static_cast<uint32_t>(id), with_log_name, true);
}

void kqr_static_util_wrapper::close() {
    // The exchange lets just one caller see the id, so a repeated or concurrent close returns at
    // the next line and the module is closed once.
    const int32_t id = module_id_.exchange(-1, std::memory_order_acq_rel);
    if (id == -1) return;
    kpl::close_module(static_cast<uint32_t>(id), true);
    // A named module log ends the module-log manager for good.
    if (with_log_name_.load(std::memory_order_acquire)) kpl::mlog_mgr_impl::teardown(true);
}

// The first two arguments are not used; the module comes from module_id_. The record is put
// together in a local buffer and must be finished by end_record before its length is taken.
void kqr_static_util_wrapper::write(int32_t, uint32_t, const char* text) {
    const int32_t id = module_id_.load(std::memory_order_acquire);
    if (id == -1 || text == nullptr) return;
    kpl::mlog_mgr_impl* manager = kpl::mlog_mgr_impl::instance();
    if (manager == nullptr) return;
    char buf[kpl::log_record_size];
    kpl::log_stream_t s(buf, sizeof buf, "INFO", kpl::log_module_tag(static_cast<uint32_t>(id)));
    s << text;
    kpl::end_record(s);
    manager->create(static_cast<uint32_t>(id), kpl::module_log_size, nullptr, true, true);  // 10: open already
    manager->write(static_cast<uint32_t>(id), buf, s.length());
}

void kqr_logger::write_fmt(const char*, const char*, int32_t, const char* format, ...) {
    kqr_static_util_wrapper& w = kqr_util_wrapper();
    const bool to_log = kpl::log_output_on();
    // Returns before any formatting when neither output wants the message.
    if ((w.state.load(std::memory_order_acquire) == -1 && !to_log) || format == nullptr) return;
    // Room for 1024 characters and the final null; vsnprintf cuts longer messages.
    char message[1025];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (to_log)
        kpl::log_text(kpl::log_info, kpl::log_category::host, message, static_cast<uint32_t>(std::strlen(message)));
    // Asked again because the general log alone may have led here while the bridge is closed.
    if (w.state.load(std::memory_order_acquire) == -1) return;
    w.write(0, w.sequence.fetch_add(1, std::memory_order_acq_rel), message);
}

void kqr_log_open_type(int32_t log_type) {
    kqr_static_util_wrapper& w = kqr_util_wrapper();
    // While a module is open, a second call changes nothing, whatever type it asks for;
    // kqr_log_uninit has to come first.
    if (w.state.load(std::memory_order_acquire) != -1 || !w.can_open()) return;
    int32_t id;
    bool with_name;
    switch (log_type) {
    case 0:
        id = 12;
        with_name = false;
        break;
    case 1:
        id = 11;
        with_name = true;
        break;
    case 2:
        id = 21;
        with_name = true;
        break;
    default:
        // An unknown type leaves before anything is stored, so the bridge stays closed and can
        // still be opened.
        return;
    }
    w.sequence.store(0, std::memory_order_release);
    // State is set ahead of open; a message arriving in between passes write_fmt's test, but write
    // drops it while module_id_ is still -1.
    w.state.store(id, std::memory_order_release);
    w.open(id, with_name);
}

void kqr_log_init(const char* data_root, int32_t log_type) {
    // The settings are set up even if the bridge then stays as it is, because it is already open
    // or the type is unknown.
    kqr_settings_from_module(data_root);
    kqr_log_open_type(log_type);
}

void kqr_log_uninit() {
    kqr_static_util_wrapper& w = kqr_util_wrapper();
    if (w.state.load(std::memory_order_acquire) == -1) return;
    // The module is closed while state still holds its id, so kqr_log_open_type refuses to open
    // another one until the close has finished.
    w.close();
    w.state.store(-1, std::memory_order_release);
    w.after_close();
}
