/*
 * Routes log records by row and level to sinks, and writes them to files that rotate by size and
 * day. A record enters log_control_t::write, which checks the row and its maximum level, then
 * hands the bytes to an explicit sink or to the sinks stored for that level. The control, the
 * installed file logger and the monitor logger are process-wide objects in function-local statics,
 * each behind its own mutex. A row must be registered before write or the row setters accept it.
 * The global level is consulted by check_level only, so callers ask there before they format and
 * write.
 */
#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/result.h"

#include <cstring>
#include <mutex>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/text_stream.h"
#include "common/platform/util/h/uuid.h"

namespace kpl {

// --------------------------------------------------------- file logger ---

namespace {

// Yields an empty string when the lookup fails, so a file name built from it still works and
// merely starts with the underscore and process id.
std::string program_name() {
    char name[520];
    uint32_t len = sizeof name;
    return get_exe_name(name, &len) == 0 ? std::string(name) : std::string();
}

}  // namespace

// Folder and name are joined without a separator, so log_folder() has to end with one. Without a
// base name, the program name and process id keep the files of parallel processes apart. date_
// must be filled before open_current, which builds the path from it.
logger_file_base_t::logger_file_base_t(const char* base_name) {
    folder_ = log_folder();
    if (!is_directory(folder_.c_str())) create_folders(folder_.c_str());
    if (base_name != nullptr && *base_name != '\0')
        base_path_ = folder_ + base_name;
    else
        base_path_ = folder_ + program_name() + "_" + std::to_string(get_process_id());
    get_local_time(date_, false);
    open_current();
}

logger_file_base_t::~logger_file_base_t() = default;

// The tail ends in the dot, so extension_ is stored without one. For 5 March 2024 and index 2 the
// path is the base path, then "_20240305_02.", then the extension.
std::string logger_file_base_t::current_path() const {
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%4hu%02hu%02hu_%02u.", date_.year, date_.month, date_.day, index_);
    return base_path_ + tail + extension_;
}

// Mode "w+" empties a file that already exists, which is why written_ restarts at zero. On failure
// file_ stays empty and the next write tries again.
int logger_file_base_t::open_current() {
    file_.reset(std::fopen(current_path().c_str(), "w+"));
    written_ = 0;
    return file_ ? 0 : 999;
}

void logger_file_base_t::write_raw(std::FILE* stream, const char* data, uint32_t length) {
    if (stream == nullptr || data == nullptr || length == 0) return;
    write_block_flush(stream, data, length);
}

// The record goes out before the rotation check. A file can therefore exceed max_size_ by part of
// one record, and the record that reveals a new day still lands in the old file.
int logger_file_base_t::write(uint32_t, uint32_t, const char* data, uint32_t length) {
    if (!file_ && open_current() != 0) return rc::system_failed;
    write_raw(file_.get(), data, length);
    written_ += length;
    local_time_t today;
    get_local_time(today, true);
    const bool same_day = today.day == date_.day;
    // With max_size_ 1048576, a total of exactly 1048576 keeps the file and 1048577 moves on. A
    // new day restarts at index 0 whatever the size; an oversized file on the same day takes the
    // next index.
    if (written_ <= max_size_) {
        if (same_day) return 0;
        date_ = today;
        index_ = 0;
    } else if (same_day) {
        ++index_;
    } else {
        date_ = today;
        index_ = 0;
    }
    // With max_index_ 9 the indexes run from 0 to 9; after that index 0 is reopened and its
    // earlier content is discarded.
    if (index_ > max_index_) index_ = 0;
    file_.reset();
    open_current();
    return 0;
}

// Both bounds are inclusive, and one bad value leaves both settings as they were. The ceiling of
// 99 keeps the index at two digits in the file name.
int logger_file_base_t::set_limits(uint32_t max_size, uint32_t max_index) {
    if (max_size < 1048576 || max_size > 1073741824 || max_index < 9 || max_index > 99) return rc::exhausted;
    max_size_ = max_size;
    max_index_ = max_index;
    return 0;
}

// --------------------------------------------------------- log control ---

namespace {

struct control_state_t {
    std::mutex lock;
    std::unique_ptr<log_control_t> control;
    // Once set, instance() returns null instead of building a second control for late callers.
    bool torn_down = false;
    log_it* default_sink = nullptr;
    uint8_t default_flags = 3;
};

control_state_t& control_state() {
    static control_state_t s;
    return s;
}

// The position is the level number, so the order matters: a lower number is more severe.
const char* const level_texts[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};

}  // namespace

// Each id equals its index, which the name lookups check before they return a name. Levels beyond
// the six texts are called "N/A".
log_control_t::log_control_t() : rows_(std::make_unique<row_entry[]>(rows)) {
    for (uint32_t i = 0; i < levels; ++i) level_names_[i] = {i, i < 6 ? level_texts[i] : "N/A"};
}

log_control_t::~log_control_t() = default;

// The lock covers creation only. Callers use the pointer after it is released, so teardown belongs
// after their last use.
log_control_t* log_control_t::instance() {
    control_state_t& s = control_state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.control && !s.torn_down) s.control = std::make_unique<log_control_t>();
    return s.control.get();
}

void log_control_t::teardown() {
    control_state_t& s = control_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.control.reset();
    s.torn_down = true;
}

// Registering again overwrites the row, but a null name keeps the old one. All levels get flags 3,
// while the sink goes only to levels up to max_level: with 3, levels 0 to 3 receive it and higher
// ones keep what they had.
int log_control_t::register_row(uint32_t row, const char* name, uint32_t max_level, log_it* sink) {
    if (row >= rows || max_level >= levels) return rc::bad_argument;
    auto_lock_t g(this);
    row_entry& r = rows_[row];
    r.id = static_cast<int32_t>(row);
    if (name != nullptr) r.name = name;
    r.max_level = max_level;
    for (uint32_t l = 0; l < levels; ++l) {
        r.levels[l].flags = 3;
        if (l <= max_level) r.levels[l].sink_a = sink;
    }
    return 0;
}

void log_control_t::register_module(uint8_t id, const char* name) {
    if (log_control_t* control = instance()) control->register_row(id, name, levels - 1, nullptr);
}

// A level passes when it exceeds neither the global level nor the row's maximum: at global level
// 3, INFO (3) passes and DEBUG (4) does not. apply_defaults takes the same lock again, so that
// lock has to be recursive. The returned names point into stored strings and last only until those
// are changed.
bool log_control_t::check_level(uint32_t row, const char** out_name, uint32_t level, const char** out_level_name) {
    auto_lock_t g(this);
    if (off_ || level_ < level || level >= levels || !registered(row) || rows_[row].max_level < level) return false;
    apply_defaults();
    if (out_name != nullptr) *out_name = rows_[row].name.c_str();
    if (out_level_name != nullptr)
        *out_level_name = level_names_[level].id == level ? level_names_[level].name.c_str() : nullptr;
    return true;
}

// Runs once per control, at the first check that passes. It replaces the flags and both sinks of
// every row, so sinks set on rows before that moment do not survive it.
int log_control_t::apply_defaults() {
    auto_lock_t g(this);
    if (defaults_applied_) return rc::already_present;
    defaults_applied_ = true;
    const control_state_t& s = control_state();
    for (uint32_t r = 0; r < rows; ++r)
        for (auto& l : rows_[r].levels) {
            l.flags = s.default_flags;
            l.sink_a = (s.default_flags & flag_sink_a) ? s.default_sink : nullptr;
            l.sink_b = nullptr;
        }
    return 0;
}

int log_control_t::reset_row(uint32_t row) {
    if (row >= rows) return rc::bad_argument;
    auto_lock_t g(this);
    if (!registered(row)) return rc::not_found;
    row_entry& r = rows_[row];
    r.id = 0;
    r.name = "NN/AA";
    r.max_level = 4;
    for (auto& l : r.levels) l = {0, nullptr, nullptr};
    return 0;
}

// Fills only sink_b, so the sink in sink_a keeps receiving records. The new one is served only
// while the level's flags contain flag_sink_b.
int log_control_t::set_row_sink(uint32_t row, uint32_t level, log_it* sink) {
    if (level >= levels || row >= rows) return rc::bad_argument;
    auto_lock_t g(this);
    if (!registered(row)) return rc::not_found;
    rows_[row].levels[level].sink_b = sink;
    return 0;
}

// Remembers the sink for apply_defaults and also stores it in every row at once. When both flags
// are given, only sink_a takes it; the flags already held by the levels are left alone.
void log_control_t::set_default_sink(log_it* sink, uint8_t flags) {
    auto_lock_t g(this);
    control_state_t& s = control_state();
    s.default_sink = sink;
    s.default_flags = flags;
    for (uint32_t r = 0; r < rows; ++r)
        for (auto& l : rows_[r].levels) {
            if (flags & flag_sink_a)
                l.sink_a = sink;
            else if (flags & flag_sink_b)
                l.sink_b = sink;
        }
}

int log_control_t::set_row_flags(uint32_t row, uint32_t flags) {
    if (row >= rows) return rc::bad_argument;
    auto_lock_t g(this);
    if (!registered(row)) return rc::not_found;
    for (auto& l : rows_[row].levels) l.flags = flags;
    return 0;
}

// A level above the row's maximum is dropped and still reported as 0. An explicit sink replaces
// the stored ones and its result is returned, whereas results of stored sinks are ignored. Sinks
// run under the control's lock, so a slow one delays other callers.
int log_control_t::write(uint32_t row, uint32_t level, const char* data, uint32_t length, log_it* sink) {
    if (level >= levels || row >= rows) return rc::bad_argument;
    auto_lock_t g(this);
    if (!registered(row)) return rc::not_found;
    const row_entry& r = rows_[row];
    if (level > r.max_level) return 0;
    if (sink != nullptr) return sink->write(row, level, data, length);
    const level_entry& l = r.levels[level];
    if (l.sink_a != nullptr && (l.flags & flag_sink_a)) l.sink_a->write(row, level, data, length);
    // A sink held in both slots is served through sink_a alone and does not get the record twice.
    if (l.sink_b != nullptr && l.sink_b != l.sink_a && (l.flags & flag_sink_b))
        l.sink_b->write(row, level, data, length);
    return 0;
}

const char* log_control_t::level_name(uint32_t index) {
    if (index >= levels) return nullptr;
    auto_lock_t g(this);
    return level_names_[index].id == index ? level_names_[index].name.c_str() : nullptr;
}

int log_control_t::set_level_name(uint32_t index, const char* name) {
    if (index >= levels) return rc::exhausted;
    auto_lock_t g(this);
    level_names_[index] = {index, name != nullptr ? name : "N/A"};
    return 0;
}

// 255 needs its own switch: as a plain level it would let every level through check_level.
void log_control_t::set_level(uint8_t level) {
    auto_lock_t g(this);
    off_ = level == 255;
    level_ = level;
}

uint8_t log_control_t::get_level() {
    auto_lock_t g(this);
    return off_ ? 255 : level_;
}

const char* log_control_t::row_name(uint32_t row) {
    auto_lock_t g(this);
    return registered(row) ? rows_[row].name.c_str() : nullptr;
}

int32_t log_control_t::row_max_level(uint32_t row) {
    auto_lock_t g(this);
    return registered(row) ? static_cast<int32_t>(rows_[row].max_level) : -1;
}

// ------------------------------------------------- installed file logger ---

namespace {
struct installed_state_t {
    std::mutex lock;
    std::unique_ptr<logger_file> logger;
};
installed_state_t& installed_state() {
    static installed_state_t s;
    return s;
}
}  // namespace

// Destroys the previous logger, so pointers obtained earlier from installed_file_logger become
// invalid.
void install_file_logger(std::unique_ptr<logger_file> logger) {
    installed_state_t& s = installed_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.logger = std::move(logger);
}

logger_file* installed_file_logger() {
    installed_state_t& s = installed_state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.logger.get();
}

void teardown_file_logger() {
    installed_state_t& s = installed_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.logger.reset();
}

// ------------------------------------------------------ monitor writer ---

namespace {

struct monitor_state_t {
    std::mutex lock;
    std::unique_ptr<logger_file> logger;  // lives until the process ends
};

monitor_state_t& monitor_state() {
    static monitor_state_t s;
    return s;
}

}  // namespace

// Returns null until the first monitor record has created the logger.
logger_file* monitor_logger() {
    monitor_state_t& m = monitor_state();
    std::lock_guard<std::mutex> g(m.lock);
    return m.logger.get();
}

void write_monitor_record(const char* text, const uuid_t& identifier) {
    monitor_state_t& m = monitor_state();
    logger_file* logger = nullptr;
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (!m.logger) {
            std::string base = "monitor_" + program_name() + "_" + std::to_string(get_process_id());
            m.logger = std::make_unique<logger_file>(base.c_str());
            // Row 19 must exist before the write below, which would otherwise return not_found. It
            // needs no stored sink because the logger is passed explicitly.
            if (log_control_t* c = log_control_t::instance()) c->register_row(19, "MON", 3, nullptr);
        }
        // The pointer may be used after unlocking because the logger, once created, is not
        // replaced.
        logger = m.logger.get();
    }
    if (logger == nullptr) return;

    char line[2048];
    text_stream_t s(line, sizeof line);
    local_time_t now;
    get_local_time(now, true);
    s << now << ",";
    const bool with_id = !identifier.is_zero();
    if (with_id) s << identifier << ",";
    if (text != nullptr) s << text;
    // The identifier brings its own comma, so the padding is one shorter with it and both forms
    // have equally many separators.
    s << (with_id ? ",,,,,,,,,,,,,,,,," : ",,,,,,,,,,,,,,,,,,") << "\n";
    if (log_control_t* c = log_control_t::instance()) c->write(19, 0, line, s.length(), logger);
}

}  // namespace kpl
