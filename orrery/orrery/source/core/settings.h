// The media graph's switches from "orrery.ini" in the product's data folder,
// read once when the runtime starts. A missing file or key leaves a setting
// at 0 ("not set"). Also the paths of the product's data, log and temporary
// files. Loaded on the initialising thread, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Orrery {

// One rule of a capture format list.
struct FormatRule {
    bool any_method = false;
    int32_t method = 0;  // 0 "ds", 1 "mf"
    bool any_format = false;
    int32_t format = 0;  // a VideoFormat
    bool any_width = false;
    uint32_t width = 0;
    bool any_height = false;
    uint32_t height = 0;
};

struct DeviceRules {
    std::string device;
    std::vector<FormatRule> rules;
};

struct SettingsRecord {
    int32_t capture_method = 0;                              // "ds" 1, "mf" 2
    std::vector<std::pair<std::string, int32_t>> device_methods;  // "ds" 0, "mf" 1
    std::vector<DeviceRules> format_white_list;
    std::vector<DeviceRules> format_black_list;
    int32_t mjpeg_decoder = 0;    // "tj" 1, "ms" 2
    int32_t render_method = 0;    // "d3d" 1, "gdi" 2
    int32_t d3d_version = 0;      // 9 -> 1, 11 -> 2
    int32_t dc_upsample = 0;      // "enable" 1, "disable" 2 (below too)
    int32_t mipmap = 0;
    int32_t custom_blt = 0;
    int32_t flip_render = 0;
    int32_t presenter = 0;        // "filters" 1, "luma" 2, "gdi" 3
    int32_t light_cursor_mode = 0;
    int32_t force_std_preset = 0;
    int32_t force_std_iz = 0;
    int32_t force_std_pc = 0;
    int32_t force_std_wb = 0;
};

// A section whose lines with their terminators take this many characters or
// more is ignored (it does not fit the 16,384-character reading buffer).
inline constexpr size_t kSectionCapacity = 16382;
// The value a missing key reads as.
inline constexpr const char* kNotSet = "not set";

// The product folder: the application-data folder + "KTXMeetings".
bool GetProductFolder(std::string* out);
bool GetDataFilePath(const std::string& folder, const std::string& file, std::string* out);
bool GetLogFilePath(const std::string& file, std::string* out);
bool GetTempFilePath(const std::string& file, std::string* out);

// From "<product>/data/orrery.ini"; "not set" when missing.
std::string ReadSetting(const std::string& section, const std::string& key);
// A null value removes the key.
bool WriteSetting(const std::string& section, const std::string& key, const char* value);
// (key, value) pairs of a section in file order; empty when the section is too long.
std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& section);

// "i420" -> 1 … "mjpg" -> 0x80000000; 0 for anything else.
int32_t PixelFormatFromName(const std::string& name);
// Splits "ds,i420,640,480;mf,*,*,*" into rules; malformed rules are dropped.
std::vector<FormatRule> ParseFormatRules(const std::string& value);

class CSettings {
public:
    // Reads every switch; always true.
    bool Load();
    const SettingsRecord& Record() const { return record_; }

    // Writers of the switches that have one (any other value removes the key).
    static bool WriteCaptureMethod(int32_t method);
    static bool WriteRenderMethod(int32_t method);
    static bool WriteD3dVersion(int32_t version);
    static bool WriteRenderSwitch(const char* key, int32_t value);

private:
    SettingsRecord record_;
};

}  // namespace Orrery
