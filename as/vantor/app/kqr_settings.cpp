/*
 * Holds the program's settings, reads them from an ini file under the data root and owns the
 * logger they configure. setup is the entry point: it fixes the paths, loads the file, stamps the
 * start time and opens the logger, in that order because loading needs the path and the logger
 * needs the loaded memory option. Most getters serve cached fields that reload refreshes, while
 * the log indexes go through an ini object on each call. lock_ has to be recursive, since several
 * methods call others that lock it again.
 */
#include "as/vantor/app/kqr_settings.h"

#include "as/vantor/app/kqr_logger.h"
#include "compat/paths/paths.h"
#include "compat/time/local_time.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* section = "AS";
constexpr int32_t settings_logger_threshold = 10485760;

}  // namespace

kqr_settings& kqr_settings::instance() {
    static kqr_settings settings;
    return settings;
}

kqr_settings::~kqr_settings() = default;

kqr_ini_file kqr_settings::ini() {
    std::lock_guard guard(lock_);
    return kqr_ini_file(ini_path_);
}

void kqr_settings::setup(std::string_view module_name, std::string_view module_path, std::string_view data_root) {
    {
        std::lock_guard guard(lock_);
        logger_.reset();
        module_name_ = std::string(module_name);
        module_path_ = std::string(module_path);
    }
    set_data_root(data_root);
    reload();
    stamp_start_time();
    open_logger();
}

void kqr_settings::set_data_root(std::string_view override_root) {
    std::lock_guard guard(lock_);
    if (override_root.empty()) {
        const std::string app_data = compat::app_data_folder();
        // Without an application data folder data_root_ keeps its earlier value; ini_path_ is
        // empty only when no root is known at all, and reload then leaves the fields as they are.
        if (!app_data.empty()) data_root_ = compat::path_join(app_data, "KTXMeetings");
    } else {
        data_root_ = std::string(override_root);
    }
    ini_path_ = data_root_.empty() ? std::string() : compat::path_join(data_root_, "data/Tarnweb.ini");
}

void kqr_settings::reload() {
    std::lock_guard guard(lock_);
    if (ini_path_.empty()) return;
    const kqr_ini_file file(ini_path_);
    // The default for a missing entry is 0, and flags count as on only above 0, so -1 reads as
    // off.
    frame_rate_ = file.get_int(section, "framerate", 0);
    mouse_rate_ = file.get_int(section, "mouserate", 0);
    parse_rect(file.get_string(section, "lastsharerect", ""));
    capture_mode_ = file.get_int(section, "capturemode", 0);
    show_stat_ = file.get_int(section, "showstat", 0) > 0;
    log_enabled_ = file.get_int(section, "log", 0) > 0;
    dump_img_ = file.get_int(section, "dumpimg", 0) > 0;
    dump_audio_ = file.get_int(section, "dumpaudio", 0) > 0;
    log_to_memory_ = file.get_int(section, "log2mem", 0) > 0;
}

void kqr_settings::stamp_start_time() {
    const compat::calendar_time t = compat::local_time(false);
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%04d%02d%02d-%02d%02d%02d]", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::lock_guard guard(lock_);
    start_stamp_ = buf;
}

void kqr_settings::open_logger() {
    std::lock_guard guard(lock_);
    if (!logger_) logger_ = std::make_unique<kqr_logger>();
    // A logger that already exists is closed first, so that memory mode and threshold are set
    // before Open runs.
    logger_->Close();
    logger_->set_memory_mode(log_to_memory_);
    logger_->set_memory_threshold(settings_logger_threshold);
    if (!logger_->IsOpen()) logger_->Open();
}

void kqr_settings::close_logger() {
    std::lock_guard guard(lock_);
    logger_.reset();
}

void kqr_settings::flush_logger() {
    std::lock_guard guard(lock_);
    if (logger_) logger_->Flush();
}

std::string kqr_settings::log_folder() {
    std::lock_guard guard(lock_);
    // The data root is worked out when it is still unknown; a root set up
    // explicitly is kept (recomputing it would move the ini file mid-run).
    if (log_folder_.empty() && data_root_.empty()) set_data_root("");
    return log_folder_;
}

int32_t kqr_settings::log_index(std::string_view name) {
    if (name.empty()) return 0;
    // The name "host" reads the key host_logIndex; a negative stored index comes back as 0, and
    // set_log_index refuses to write one.
    const int32_t n = ini().get_int(section, std::string(name) + "_logIndex", 0);
    return std::max(n, 0);
}

void kqr_settings::set_log_index(std::string_view name, int32_t n) {
    if (name.empty() || n < 0) return;
    const std::string key = std::string(name) + "_logIndex";
    ini().set_int(section, key.c_str(), n);
}

void kqr_settings::parse_rect(std::string_view text) {
    std::lock_guard guard(lock_);
    // Cleared first, so text with fewer than four fields gives the zero rectangle and not the
    // previous one.
    last_share_rect_ = kqr_rect{};
    if (std::count(text.begin(), text.end(), ',') < 3) return;
    int32_t v[4] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = text.find(',', pos);
        const std::string part(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        // An empty or non-numeric field parses as 0, and the clamp keeps values beyond 32 bits at
        // the nearest limit.
        const long parsed = std::strtol(part.c_str(), nullptr, 10);
        v[i] = static_cast<int32_t>(std::clamp<long>(parsed, INT32_MIN, INT32_MAX));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
    }
    // Far edges that would not fit 32 bits are clamped.
    const auto edge = [](int32_t start, int32_t extent) {
        return static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + extent, INT32_MIN, INT32_MAX));
    };
    // The text holds origin and size, the field holds edges: "10,20,300,200" becomes left 10, top
    // 20, right 310, bottom 220.
    last_share_rect_ = kqr_rect{v[0], v[1], edge(v[0], v[2]), edge(v[1], v[3])};
}

void kqr_settings::last_share_rect(int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
    std::lock_guard guard(lock_);
    x = last_share_rect_.left;
    y = last_share_rect_.top;
    w = last_share_rect_.right - last_share_rect_.left;
    h = last_share_rect_.bottom - last_share_rect_.top;
}

kqr_rect kqr_settings::share_rect() {
    std::lock_guard guard(lock_);
    return last_share_rect_;
}

void kqr_settings::set_last_share_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%d,%d,%d", x, y, w, h);
    std::lock_guard guard(lock_);
    last_share_rect_ = kqr_rect{x, y, x + w, y + h};
    // Still under lock_, so two callers can't leave different rectangles in memory and in the
    // file; ini() locks again.
    ini().set_string(section, "lastsharerect", buf);
}

int32_t kqr_settings::capture_mode(bool reload_first) {
    if (reload_first) reload();
    std::lock_guard guard(lock_);
    // A negative mode is replaced in the field itself, unlike the rates below, which map it only
    // in the returned value.
    if (capture_mode_ < 0) capture_mode_ = 0;
    return capture_mode_;
}

int32_t kqr_settings::frame_rate() {
    std::lock_guard guard(lock_);
    // 0, the default for a missing entry, is returned as it is; only a negative rate becomes 1.
    return frame_rate_ < 0 ? 1 : frame_rate_;
}

int32_t kqr_settings::mouse_rate() {
    std::lock_guard guard(lock_);
    return mouse_rate_ < 0 ? 50 : mouse_rate_;
}

// Each getter returns a copy taken under the lock. For logger that is the bare pointer, valid only
// until setup or close_logger destroys the object.
#define KQR_SETTINGS_GETTER(type, name, field) \
    type kqr_settings::name() {                \
        std::lock_guard guard(lock_);          \
        return field;                          \
    }
KQR_SETTINGS_GETTER(bool, show_stat, show_stat_)
KQR_SETTINGS_GETTER(bool, log_enabled, log_enabled_)
KQR_SETTINGS_GETTER(bool, dump_img, dump_img_)
KQR_SETTINGS_GETTER(bool, dump_audio, dump_audio_)
KQR_SETTINGS_GETTER(bool, log_to_memory, log_to_memory_)
KQR_SETTINGS_GETTER(std::string, module_name, module_name_)
KQR_SETTINGS_GETTER(std::string, module_path, module_path_)
KQR_SETTINGS_GETTER(std::string, dump_folder, dump_folder_)
KQR_SETTINGS_GETTER(std::string, start_stamp, start_stamp_)
KQR_SETTINGS_GETTER(std::string, data_root, data_root_)
KQR_SETTINGS_GETTER(std::string, ini_path, ini_path_)
KQR_SETTINGS_GETTER(kqr_logger*, logger, logger_.get())
#undef KQR_SETTINGS_GETTER

void kqr_settings_from_module(const char* data_root) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminator, so the string is built from n; on failure (-1) path and name
    // are empty.
    const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A null root becomes empty text, which makes set_data_root look for the application data
    // folder.
    kqr_settings::instance().setup(name, path, data_root != nullptr ? data_root : "");
}
