// The utility library's process-wide settings: the program file, the user's
// data root and the product ini file below it, the library's keys of section
// "AS", the start stamp, and the library's own logger.
//
// Paths are UTF-8. The data root is the application-data folder
// (compat::app_data_folder, i.e. XDG_DATA_HOME) + "KTXMeetings"; the ini file
// is "<data root>/data/Tarnweb.ini".
#pragma once

#include "as/vantor/app/kqr_ini_file.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class kqr_logger;

struct kqr_rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class kqr_settings {
public:
    static kqr_settings& instance();
    ~kqr_settings();

    void setup(std::string_view module_name, std::string_view module_path, std::string_view data_root);
    // An empty override: the application-data folder + "KTXMeetings" (left as
    // it was when that folder is unknown). The ini path follows the data root.
    void set_data_root(std::string_view override_root);
    // Reads the keys of section "AS" (nothing without an ini path).
    void reload();
    void stamp_start_time();
    void open_logger();
    void close_logger();
    void flush_logger();

    // Empty unless set; asking recomputes the data root first (as the system does).
    std::string log_folder();
    // The rolling index of file logger `name` (key name + "_logIndex"; negative reads as 0).
    int32_t log_index(std::string_view name);
    void set_log_index(std::string_view name, int32_t n);

    // Four comma-separated integers x, y, w, h; anything with fewer than
    // three commas leaves the rectangle zero.
    void parse_rect(std::string_view text);
    void last_share_rect(int32_t& x, int32_t& y, int32_t& w, int32_t& h);
    void set_last_share_rect(int32_t x, int32_t y, int32_t w, int32_t h);
    kqr_rect share_rect();

    int32_t capture_mode(bool reload_first);
    int32_t frame_rate();   // negative reads as 1
    int32_t mouse_rate();   // negative reads as 50
    bool show_stat();
    bool log_enabled();
    bool dump_img();
    bool dump_audio();
    bool log_to_memory();

    std::string module_name();
    std::string module_path();
    std::string dump_folder();
    std::string start_stamp();
    std::string data_root();
    std::string ini_path();
    kqr_logger* logger();

private:
    kqr_settings() = default;
    kqr_ini_file ini();

    std::recursive_mutex lock_;
    int32_t frame_rate_ = 0;
    int32_t mouse_rate_ = 0;
    kqr_rect last_share_rect_;
    std::string dump_folder_, module_name_, module_path_, start_stamp_, data_root_, ini_path_, log_folder_;
    int32_t capture_mode_ = 0;
    bool show_stat_ = false, log_enabled_ = false, dump_img_ = false, dump_audio_ = false, log_to_memory_ = false;
    std::unique_ptr<kqr_logger> logger_;
};

// Settings of the program this code runs in (/proc/self/exe), with `data_root`
// (null or empty: the default).
void kqr_settings_from_module(const char* data_root);
