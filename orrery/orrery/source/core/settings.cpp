/*
 * Turns the text switches of an ini file into small numbers and builds the paths of the product's
 * files. Load looks each value up in a word list and stores its position, with 0 for a missing or
 * unknown word, then replaces the whole record at the end. The static writers change the file
 * only, so a loaded record keeps its old values until Load runs again. Settings access gets its
 * path from GetDataFilePath, and a path that cannot be built reads like a missing key.
 */
#include "orrery/orrery/source/core/settings.h"

#include <cctype>
#include <cstdlib>

#include "compat/paths/paths.h"
#include "compat/profile/private_profile.h"

namespace Orrery {

namespace {

constexpr const char* kSettingsFile = "orrery.ini";

// Compares whole words without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool SameWord(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    // Both strings must end together, so "d3" does not match "d3d".
    return i == a.size() && b[i] == '\0';
}

// The index + 1 of the first word that matches; 0 for none.
int32_t WordValue(const std::string& text, std::initializer_list<const char*> words) {
    // With the words "ds" and "mf", "MF" gives 2. The text "not set" matches no word in the lists
    // used here, which is how a missing key becomes 0.
    int32_t value = 1;
    for (const char* word : words) {
        if (SameWord(text, word)) return value;
        ++value;
    }
    return 0;
}

std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part, so the result has
// at least one element.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "*" -> any; digits -> the number (empty reads 0); anything else fails.
bool ParseDimension(const std::string& field, bool* any, uint32_t* value) {
    // A wildcard leaves *value untouched, so callers must look at *any first.
    if (field == "*") {
        *any = true;
        return true;
    }
    uint64_t number = 0;
    for (char ch : field) {
        if (ch < '0' || ch > '9') return false;
        number = number * 10 + static_cast<uint64_t>(ch - '0');
        // Checking after each digit keeps the number within 32 bits before the next
        // multiplication, so the 64-bit sum cannot wrap however long the field is. 4294967295
        // passes and 4294967296 fails.
        if (number > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

std::vector<DeviceRules> ReadFormatList(const std::string& section) {
    std::vector<DeviceRules> list;
    // A device whose rules are all malformed still gets an entry, with an empty rule list.
    for (const auto& [device, value] : ReadSection(section)) list.push_back({device, ParseFormatRules(value)});
    return list;
}

int32_t ReadSwitch(const char* section, const char* key) {
    return WordValue(ReadSetting(section, key), {"enable", "disable"});
}

}  // namespace

bool GetProductFolder(std::string* out) {
    const std::string data = compat::app_data_folder();
    if (data.empty() || out == nullptr) return false;
    *out = compat::path_join(data, "KTXMeetings");
    return true;
}

bool GetDataFilePath(const std::string& folder, const std::string& file, std::string* out) {
    std::string product;
    // Both names must pass the component check before they are joined to the product folder; on
    // failure *out is left as it was.
    if (!GetProductFolder(&product) || !compat::is_safe_component(folder) || !compat::is_safe_component(file)) {
        return false;
    }
    *out = compat::path_join(compat::path_join(product, folder), file);
    return true;
}

bool GetLogFilePath(const std::string& file, std::string* out) { return GetDataFilePath("logs", file, out); }

bool GetTempFilePath(const std::string& file, std::string* out) {
    if (out == nullptr || !compat::is_safe_component(file)) return false;
    // TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
    // "/tmp".
    const char* temp = std::getenv("TMPDIR");
    *out = compat::path_join(temp != nullptr && temp[0] == '/' ? temp : "/tmp", file);
    return true;
}

std::string ReadSetting(const std::string& section, const std::string& key) {
    std::string path;
    if (!GetDataFilePath("data", kSettingsFile, &path)) return kNotSet;
    return compat::read_profile_string(path, section, key).value_or(kNotSet);
}

bool WriteSetting(const std::string& section, const std::string& key, const char* value) {
    std::string path;
    return GetDataFilePath("data", kSettingsFile, &path) && compat::write_profile_string(path, section, key, value);
}

std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& section) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string path;
    if (!GetDataFilePath("data", kSettingsFile, &path)) return pairs;
    bool truncated = false;
    const auto lines = compat::read_profile_section(path, section, kSectionCapacity, &truncated);
    if (truncated) return pairs;  // a section too long for the buffer is ignored as a whole
    for (const std::string& line : lines) {
        // Only the first '=' separates, so a value may itself contain '='. A line without one is
        // skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        pairs.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
    return pairs;
}

int32_t PixelFormatFromName(const std::string& name) {
    // Several names may share a number, as "i420" and "iyuv" do. The "mjpg" value is negative once
    // cast to int32_t, so a found format must be tested with != 0 and not with > 0.
    static const std::pair<const char*, int32_t> kNames[] = {
        {"i420", 1}, {"iyuv", 1}, {"yv12", 2},  {"yuy2", 3},       {"uyvy", 4},  {"bgr24", 5},
        {"bgr24vflip", 6}, {"rgb24", 7}, {"rgb24vflip", 8}, {"rgba32", 9}, {"bgra32", 10}, {"nv12", 11},
        {"nv21", 12}, {"mjpg", static_cast<int32_t>(0x80000000)},
    };
    for (const auto& [word, format] : kNames) {
        if (SameWord(name, word)) return format;
    }
    return 0;
}

std::vector<FormatRule> ParseFormatRules(const std::string& value) {
    std::vector<FormatRule> rules;
    for (const std::string& text : Split(value, ';')) {
        const std::vector<std::string> fields = Split(text, ',');
        // A trailing ';' yields an empty text with a single field, which is dropped here. Fields
        // are not trimmed, so a space after a comma makes a method, format or number fail to
        // match.
        if (fields.size() != 4) continue;
        FormatRule rule;
        // WordValue counts from 1 but a rule stores 0 for "ds" and 1 for "mf", hence the
        // subtraction. For "mf,*,640,480" the rule holds method 1, any format and 640 by 480.
        if (fields[0] == "*") rule.any_method = true;
        else if (const int32_t method = WordValue(fields[0], {"ds", "mf"}); method != 0) rule.method = method - 1;
        else continue;
        if (fields[1] == "*") rule.any_format = true;
        else if ((rule.format = PixelFormatFromName(fields[1])) == 0) continue;
        // An empty dimension is accepted as 0, not as a wildcard; a field with any other non-digit
        // drops the whole rule.
        if (!ParseDimension(fields[2], &rule.any_width, &rule.width) ||
            !ParseDimension(fields[3], &rule.any_height, &rule.height)) {
            continue;
        }
        rules.push_back(rule);
    }
    return rules;
}

bool CSettings::Load() {
    // Filled as a local and moved into record_ at the end, so nothing from an earlier load
    // survives, not even list entries.
    SettingsRecord r;
    r.capture_method = WordValue(ReadSetting("video capture", "method"), {"ds", "mf"});
    r.mjpeg_decoder = WordValue(ReadSetting("video capture", "mjpg decode"), {"tj", "ms"});
    for (const auto& [device, value] : ReadSection("video capture method")) {
        // Device methods are stored from 0, where 0 already means "ds", so there is no number left
        // for "not set" and unknown words must be dropped.
        if (const int32_t method = WordValue(value, {"ds", "mf"}); method != 0) {
            r.device_methods.emplace_back(device, method - 1);
        }
    }
    r.format_white_list = ReadFormatList("video capture format white list");
    r.format_black_list = ReadFormatList("video capture format black list");
    r.render_method = WordValue(ReadSetting("render", "method"), {"d3d", "gdi"});
    const std::string d3d = ReadSetting("render", "d3dapi");
    // Compared exactly, so "9" gives 1, "11" gives 2, and everything else, such as "10" or "not
    // set", gives 0.
    r.d3d_version = d3d == "9" ? 1 : d3d == "11" ? 2 : 0;
    r.dc_upsample = ReadSwitch("render", "dccupsample");
    r.mipmap = ReadSwitch("render", "mipmap");
    r.custom_blt = ReadSwitch("render", "customblt");
    r.flip_render = ReadSwitch("render", "fliprender");
    r.presenter = WordValue(ReadSetting("render", "presenter"), {"filters", "luma", "gdi"});
    r.light_cursor_mode = ReadSwitch("as view", "lightcursormode");
    r.force_std_preset = ReadSwitch("camera control", "forceorrerystdpreset");
    r.force_std_iz = ReadSwitch("camera control", "forceorrerystdiz");
    r.force_std_pc = ReadSwitch("camera control", "forceorrerystdpc");
    r.force_std_wb = ReadSwitch("camera control", "forceorrerystdwb");
    record_ = std::move(r);
    return true;
}

bool CSettings::WriteCaptureMethod(int32_t method) {
    // Takes the numbering of capture_method, not that of device_methods: 2 writes "mf", which a
    // later Load reads back as 2.
    return WriteSetting("video capture", "method", method == 1 ? "ds" : method == 2 ? "mf" : nullptr);
}

bool CSettings::WriteRenderMethod(int32_t method) {
    return WriteSetting("render", "method", method == 1 ? "d3d" : method == 2 ? "gdi" : nullptr);
}

bool CSettings::WriteD3dVersion(int32_t version) {
    return WriteSetting("render", "d3dapi", version == 1 ? "9" : version == 2 ? "11" : nullptr);
}

bool CSettings::WriteRenderSwitch(const char* key, int32_t value) {
    return WriteSetting("render", key, value == 1 ? "enable" : value == 2 ? "disable" : nullptr);
}

}  // namespace Orrery
