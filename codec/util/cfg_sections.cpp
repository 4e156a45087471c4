/*
 * Maps configuration files and command-line options to typed settings for the decoder, encoder,
 * transcoder and video-processing roles. Both sources end as text under "section:key" in parser_;
 * Init loads the file first and then applies the options, so an option replaces the file's value.
 * Int, Real, Word and Bits turn that text into numbers and report text they cannot use as given,
 * once per key. Init or Load must run before a getter, since the getters use parser_ unchecked.
 * LoadSettings calls Load, which starts a new parser, so options given earlier do not reach the
 * settings it fills.
 */
#include "codec/util/cfg_sections.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace ns_util {

namespace {

// Searched by substring in this order, so a word that contains another must come first:
// VIDEOFMT_RGBA4444 stands before VIDEOFMT_RGBA, or it would give 10 instead of 12.
constexpr word_code kVideoFormats[] = {
    {"VIDEOFMT_BGR565", 1},     {"VIDEOFMT_BGR555", 2},     {"VIDEOFMT_BGR444", 3},   {"VIDEOFMT_BGR888", 4},
    {"VIDEOFMT_BGRA", 5},       {"VIDEOFMT_ARGB", 6},       {"VIDEOFMT_PRGBA", 14},   {"VIDEOFMT_PBGRA", 15},
    {"VIDEOFMT_RGB565", 7},     {"VIDEOFMT_RGB555", 8},     {"VIDEOFMT_RGB888", 9},   {"VIDEOFMT_RGBA4444", 12},
    {"VIDEOFMT_RGBA", 10},      {"VIDEOFMT_ABGR", 11},      {"VIDEOFMT_RGB_PLANAR", 13}, {"VIDEOFMT_YUY2", 0x100},
    {"VIDEOFMT_YVYU", 0x200},   {"VIDEOFMT_UYVY", 0x300},   {"VIDEOFMT_I422", 0x400}, {"VIDEOFMT_I420", 0x500},
    {"VIDEOFMT_I444", 0x600},   {"VIDEOFMT_YUYV", 0x700},   {"VIDEOFMT_NV12", 0x800}, {"VIDEOFMT_NV21", 0x900},
    {"VIDEOFMT_YV12", 0xA00},   {"VIDEOFMT_xYUV", 0xB00},
};
// No method has code 0, which rvcParseVppMethod returns for an absent or unknown name.
constexpr word_code kMethods[] = {
    {"color_convert", 1},      {"rotate", 2},           {"downsample", 3},           {"denoise", 4},
    {"upsample", 5},           {"contrast_enhance", 9}, {"sharpen", 10},             {"chroma_upsample", 12},
    {"color_adaption", 13},    {"background_extraction", 14}, {"face_beautification", 15}, {"dcc", 16},
    {"gv_downsample", 17},     {"background_replace", 19}, {"temporal_denoise", 20}, {"face_detect", 23},
    {"bilinear_upsample", 25}, {"special_method", 26},  {"light_adaption", 28},
};
// Shared by the GetProfile of the decoder, encoder and transcoder, each with its own section.
constexpr word_code kProfiles[] = {{"PROFILE_CAMERA_DESKTOP", 0}, {"PROFILE_CAMERA_MOBILE", 1},
                                   {"PROFILE_MOVIE_DESKTOP", 2},  {"PROFILE_MOVIE_MOBILE", 3},
                                   {"PROFILE_SCREEN_DESKTOP", 4}, {"PROFILE_SCREEN_MOBILE", 5}};
constexpr word_code kEncConnect[] = {{"CONNECT_POINT_TO_DEVICE", 0x3000},
                                     {"CONNECT_POINT_TO_RECORDING", CONNECT_POINT_TO_RECORDING},
                                     {"CONNECT_POINT_TO_POINT", CONNECT_POINT_TO_POINT},
                                     {"CONNECT_POINT_TO_MULTIPOINT", CONNECT_POINT_TO_MULTIPOINT}};
// CONNECT_POINT_TO_DEVICE is 0x300 here and 0x3000 in the encoder's table, so the two roles cannot
// share one table.
constexpr word_code kDecConnect[] = {{"CONNECT_POINT_TO_DEVICE", 0x300}, {"CONNECT_POINT_TO_POINT", 2}};
constexpr word_code kSourceLevel[] = {{"SOURCE_LEVEL_LOW_QUALITY", SOURCE_LEVEL_LOW_QUALITY},
                                      {"SOURCE_LEVEL_HIGH_QUALITY", SOURCE_LEVEL_HIGH_QUALITY},
                                      {"SOURCE_LEVEL_HIGH_QUALITY_PROCESSED", SOURCE_LEVEL_HIGH_QUALITY_PROCESSED}};
constexpr word_code kProcLevel[] = {
    {"PROC_LEVEL_LOW_QUALITY", 0}, {"PROC_LEVEL_MEDIUM_QUALITY", 1}, {"PROC_LEVEL_HIGH_QUALITY", 2}};
constexpr word_code kCodecMode[] = {
    {"CODEC_MODE_SOFTWARE", 0}, {"CODEC_MODE_SOFTWARE_WPP", 1}, {"CODEC_MODE_HARDWARE", 2}};
constexpr word_code kDecodeInput[] = {{"DECODE_INPUT_MODE_FRAME", 0}, {"DECODE_INPUT_MODE_NAL", 1}};
constexpr word_code kPostFlag[] = {{"FLAG_NON_POST_PROCESS", 0}, {"FLAG_POST_PROCESS", 1}};
constexpr word_code kProfileIdx[] = {{"PROFILE_IDX_BASELINE", PROFILE_IDX_BASELINE},
                                     {"PROFILE_IDX_MAIN", PROFILE_IDX_MAIN},
                                     {"PROFILE_IDX_HIGH", PROFILE_IDX_HIGH}};
constexpr word_code kQos[] = {{"QOS_LEVEL_LOW_COMPLEXITY", QOS_LEVEL_LOW_COMPLEXITY},
                              {"QOS_LEVEL_SMOOTH_BITRATES", QOS_LEVEL_SMOOTH_BITRATES},
                              {"QOS_LEVEL_HIGH_QUALITY", QOS_LEVEL_HIGH_QUALITY}};
constexpr word_code kComplexity[] = {{"COMPLEXITY_LEVEL_LOW", COMPLEXITY_LEVEL_LOW},
                                     {"COMPLEXITY_LEVEL_MEDIUM", COMPLEXITY_LEVEL_MEDIUM},
                                     {"COMPLEXITY_LEVEL_HIGH", COMPLEXITY_LEVEL_HIGH}};
constexpr word_code kEntropy[] = {{"ENTROPY_CODE_CABAC", ENTROPY_CODE_CABAC},
                                  {"ENTROPY_CODE_CAVLC", ENTROPY_CODE_CAVLC}};
constexpr word_code kTranscode[] = {{"TRANSCODE_FULL_ENCODE", 0}, {"TRANSCODE_FAST_ENCODE", 1}};
constexpr word_code kAngles[] = {{"ANGLE_ZeroD", 0}, {"ANGLE_90D", 1}, {"ANGLE_180D", 2}, {"ANGLE_270D", 3}};

// Compares whole words with case, so a trailing character or a lower-case spelling gives d. A
// caller that must tell this from a word whose code is d has to search again, as Word does.
int32_t exact_word(const char* text, int32_t d, const word_code* words, size_t count) {
    if (!text) return d;
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(text, words[i].word) == 0) return words[i].code;
    return d;
}

std::string layer_section(int32_t layer) { return "section_enc_spatial_" + std::to_string(layer); }
std::string key_of(const std::string& section, const char* key) { return section + ":" + key; }

bool InList(const std::string& key, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

// Shared by the encoder's and the decoder's checks. A key added to section_basic belongs here too,
// or LoadSettings reports it as not read.
bool KnownBasicKey(const std::string& key) {
    return InList(key, {"workdir", "input_file_name", "source_width", "source_height", "source_frame_rate",
                        "source_format", "source_rotate_angle", "output_file_name", "target_width", "target_height",
                        "target_format", "start_frame_num", "max_frame_num_limit", "cpu_num", "gpu_flag"});
}

// The keys the encoder reads: section_basic, section_enc_common and the
// sections of each layer ("section_enc_spatial_<n>" and its sub-sections).
bool KnownEncKey(const std::string& section, const std::string& key) {
    if (section == "section_basic") return KnownBasicKey(key);
    if (section == "section_enc_common")
        return InList(key, {"rec_file_name", "profile", "connect_mode", "source_level", "preproc_level",
                            "spatial_layer_num", "override_bitfield_preproc"});
    const std::string base = "section_enc_spatial_";
    if (section.rfind(base, 0) != 0) return false;
    size_t at = base.size();
    const size_t digits = at;
    while (at < section.size() && section[at] >= '0' && section[at] <= '9') ++at;
    // layer_section writes numbers without leading zeros, so section_enc_spatial_01 would never be
    // looked up; it is refused here so that its keys are reported. A single 0 passes.
    if (at == digits || (section[digits] == '0' && at - digits > 1)) return false;
    const std::string rest = section.substr(at);
    if (rest.empty())
        return InList(key, {"target_width", "target_height", "frame_rate", "codec_mode", "profile_idx", "level_idx",
                            "temporal_layer_num", "bitrate", "fixqp", "qos_level", "complexity_level",
                            "entropy_coding_mode"});
    // These suffixes and keys repeat the kLayer tables further down and the names in the bitfield
    // getters. Change them together, or a key that is read gets reported as unknown.
    if (rest == "_capability_param") return InList(key, {"custom_max_mbps", "max_static_mbps", "tools_control_flag"});
    if (rest == "_random_access") return InList(key, {"period", "type", "fixqp"});
    if (rest == "_reference_frame") return InList(key, {"ref_frame_num", "single_ref_used", "long_term_ref_enabled"});
    if (rest == "_slice_thread_info") return InList(key, {"slice_bytes", "slice_num", "thread_num"});
    if (rest == "_bitfield") return InList(key, {"override_bitfield_analyze", "override_bitfield_enc"});
    const std::string temporal = "_temporal_";
    // Accepts _temporal_ followed by digits under the same rule on leading zeros: _temporal_0 and
    // _temporal_12 pass, _temporal_01 and a bare _temporal_ do not.
    if (rest.rfind(temporal, 0) == 0 && rest.size() > temporal.size() &&
        rest.find_first_not_of("0123456789", temporal.size()) == std::string::npos &&
        (rest[temporal.size()] != '0' || rest.size() == temporal.size() + 1))
        return key == "frame_rate";
    return false;
}

bool KnownDecKey(const std::string& section, const std::string& key) {
    if (section == "section_basic") return KnownBasicKey(key);
    if (section == "section_dec_common")
        return InList(key, {"info_file_name", "profile", "override_bitfield_dec", "override_bitfield_postproc",
                            "connect_mode", "decode_input_mode", "codec_mode", "postproc_level", "postproc_flag"});
    return false;
}

// Option tables.
constexpr rvcCComParseConfig::option kCommonOptions[] = {
    {"workdir", "section_basic", "workdir"},       {"i", "section_basic", "input_file_name"},
    {"sw", "section_basic", "source_width"},       {"sh", "section_basic", "source_height"},
    {"sf", "section_basic", "source_frame_rate"},  {"sc", "section_basic", "source_format"},
    {"sangle", "section_basic", "source_rotate_angle"}, {"o", "section_basic", "output_file_name"},
    {"tw", "section_basic", "target_width"},       {"th", "section_basic", "target_height"},
    {"tc", "section_basic", "target_format"},      {"cpu_num", "section_basic", "cpu_num"},
};
// The names carry no dash, since Walk strips it. A name may repeat in another role's table, as
// profile does, because a run uses the common table and at most one role's tables.
constexpr rvcCComParseConfig::option kDecOptions[] = {
    {"info", "section_dec_common", "info_file_name"},
    {"profile", "section_dec_common", "profile"},
    {"connect_mode", "section_dec_common", "connect_mode"},
    {"decode_input_mode", "section_dec_common", "decode_input_mode"},
    {"codec_mode", "section_dec_common", "codec_mode"},
    {"plevel", "section_dec_common", "postproc_level"},
    {"pflag", "section_dec_common", "postproc_flag"},
    {"obd", "section_dec_common", "override_bitfield_dec"},
    {"obp", "section_dec_common", "override_bitfield_postproc"},
};
constexpr rvcCComParseConfig::option kTrcOptions[] = {
    {"sub_f", "section_trc_common", "input_sub_pic_file_name"},
    {"sub_w", "section_trc_common", "source_sub_pic_width"},
    {"sub_h", "section_trc_common", "source_sub_pic_height"},
    {"sub_x", "section_trc_common", "source_sub_pic_position_x"},
    {"sub_y", "section_trc_common", "source_sub_pic_position_y"},
    {"trdec_o", "section_trc_common", "dec_file_name"},
    {"trdec_t", "section_trc_common", "rec_file_name"},
    {"profile", "section_trc_common", "profile"},
    {"trc_mode", "section_trc_common", "transcode_mode"},
};

// The encoder's table: common keys, then the per-layer options for layers 0..4.
struct enc_layer_option {
    // The option name without its closing layer digit.
    const char* prefix;
    const char* suffix;  // appended to the layer's section
    const char* key;
};
// obp0 ends in a digit but is a whole name here; obp is not a prefix in the layer table, so the
// layer loop passes over it.
constexpr rvcCComParseConfig::option kEncOptions[] = {
    {"rec", "section_enc_common", "rec_file_name"},
    {"profile", "section_enc_common", "profile"},
    {"connect_mode", "section_enc_common", "connect_mode"},
    {"slevel", "section_enc_common", "source_level"},
    {"plevel", "section_enc_common", "preproc_level"},
    {"spatial_layer_num", "section_enc_common", "spatial_layer_num"},
    {"obp0", "section_enc_common", "override_bitfield_preproc"},
};
// The digit makes these different options from the common ones: -tw 640 sets
// section_basic:target_width, -tw1 640 sets section_enc_spatial_1:target_width, and -tc0 sets
// tools_control_flag where -tc sets the target format.
constexpr enc_layer_option kEncLayerOptions[] = {
    {"qp", "", "fixqp"},
    {"bitrate", "", "bitrate"},
    {"tw", "", "target_width"},
    {"th", "", "target_height"},
    {"fr", "", "frame_rate"},
    {"pidx", "", "profile_idx"},
    {"tlyrn", "", "temporal_layer_num"},
    {"ql", "", "qos_level"},
    {"cl", "", "complexity_level"},
    {"ec", "", "entropy_coding_mode"},
    {"tc", "_capability_param", "tools_control_flag"},
    {"per", "_random_access", "period"},
    {"oba", "_bitfield", "override_bitfield_analyze"},
    {"obe", "_bitfield", "override_bitfield_enc"},
};

constexpr size_t kArgLimit = 255;  // texts of the 256-byte buffers

template <size_t N>
bool OptionIn(const char* name, const rvcCComParseConfig::option (&table)[N]) {
    for (const auto& o : table)
        if (std::strcmp(name, o.name) == 0) return true;
    return false;
}

}  // namespace

// Finds the word anywhere in the text, so surrounding characters do not matter. Null or unmatched
// text gives d without a report.
int32_t rvcParseVideoFormat(const char* text, int32_t d) {
    if (!text) return d;
    for (const auto& w : kVideoFormats)
        if (std::strstr(text, w.word)) return w.code;
    return d;
}

int32_t rvcParseVppMethod(const char* text) { return exact_word(text, 0, kMethods, std::size(kMethods)); }

// --- common ---------------------------------------------------------------------

void rvcCComParseConfig::Load(const char* path) {
    // Kept for the messages only; the parser gets the path itself, null included, and reports a
    // file it cannot open.
    path_ = path ? path : "(null)";
    // The new parser starts without reports, so each key may be reported again.
    noted_.clear();
    // Drops all earlier entries, among them values set from the command line.
    parser_ = std::make_unique<rvcCCfgParserBasic>(path);
}

int32_t rvcCComParseConfig::Init(int32_t argc, const char* const* argv) {
    if (argc < 2 || !argv) return 0;
    const char* first = argv[1];
    // The first argument counts as a file when .cfg stands anywhere in it, so x.cfg.bak is loaded
    // as well.
    if (first && std::strlen(first) >= 4 && std::strstr(first, ".cfg")) {
        Load(first);
        // argv[0] now is the file name, and Walk, which begins at index 1, meets the first option.
        ++argv;
        --argc;
    } else {
        // Without a file an empty parser is still needed, because the options are stored in it and
        // the getters read it.
        parser_ = std::make_unique<rvcCCfgParserBasic>();
    }
    ParseArgs(argc, argv);
    return 1;
}

// Takes the arguments in pairs and stores those that this table names or that use the generic
// form; others are passed over silently, since another table may know them. Returns 1 once it
// could walk, even when nothing was stored, and 0 without arguments or parser.
int32_t rvcCComParseConfig::Walk(int32_t argc, const char* const* argv, const option* table, size_t count) {
    if (argc < 2 || !parser_) return 0;
    // Steps by two, so a value may begin with a dash: in -sw -3 the -3 is taken as the value.
    for (int32_t i = 1; i < argc; i += 2) {
        const char* opt = argv[i];
        // The first argument in option position without a dash ends the walk, and the pairs after
        // it are not read.
        if (!opt || opt[0] != '-') break;
        if (i + 1 >= argc) {
            // A last option without its value is malformed: refused, nothing stored.
            arg_error_ = std::string("option ") + opt + " has no value";
            break;
        }
        const char* value = argv[i + 1];
        const char* name = opt + 1;
        std::string section, key;
        // The generic form names the slot itself: -dsection_basic:cpu_num 4 gives section
        // section_basic and key cpu_num. It is not lowercased, so it has to be written as the
        // getters spell it. A name that starts with d but has no colon goes to the table.
        const char* colon = name[0] == 'd' ? std::strchr(name, ':') : nullptr;
        if (colon) {
            section.assign(name + 1, colon);
            key = colon + 1;
        } else {
            for (size_t t = 0; t < count; ++t)
                if (std::strcmp(name, table[t].name) == 0) {
                    section = table[t].section;
                    key = table[t].key;
                    break;
                }
            if (section.empty()) continue;  // not an option of this table
        }
        const std::string joined = section + ":" + key;
        // The joined text counts its colon too, so section and key may hold 254 characters
        // together. Other pairs are still stored.
        if (section.size() > kArgLimit || key.size() > kArgLimit || joined.size() > kArgLimit ||
            std::strlen(value) > kArgLimit) {
            // Texts beyond the fixed buffers: skipped, never cut.
            arg_error_ = std::string("argument too long: ") + opt;
            continue;
        }
        parser_->SetValue(joined.c_str(), value);
    }
    return 1;
}

int32_t rvcCComParseConfig::ParseArgs(int32_t argc, const char* const* argv) {
    const int32_t r = Walk(argc, argv, kCommonOptions, std::size(kCommonOptions));
    if (r) ReportUnknownOptions(argc, argv);
    return r;
}

// Reports a value once per key until the next Load, since getters may read the same key many
// times. It returns for an empty value before the key is marked, so a later nonempty value can
// still be reported.
void rvcCComParseConfig::Note(const char* key, const std::string& what) const {
    if (!parser_ || !key) return;
    const char* value = parser_->GetString(key, "");
    // An empty value ("key =") is written on purpose: it reads as 0 or the default.
    if (value[0] == '\0' || !noted_.insert(key).second) return;
    // A positive line means the entry came from the file; SetValue leaves 0, hence the
    // command-line wording.
    const int32_t line = parser_->LineOf(key);
    if (line > 0)
        parser_->Report("%s = %s in %s (%d): %s\n", key, value, path_.c_str(), line, what.c_str());
    else
        parser_->Report("%s = %s (command line): %s\n", key, value, what.c_str());
}

// The result is GetInt's, already clamped; the text is parsed a second time just to see whether
// all of it was used. 08 gives 0 with a report, since base 0 reads it as octal and stops at the 8,
// and 4294967296 gives 2147483647.
int32_t rvcCComParseConfig::Int(const char* key, int32_t d) const {
    const char* text = parser_->GetString(key, nullptr);
    const int32_t v = parser_->GetInt(key, d);
    if (!text) return v;
    // strtoll sets errno but does not clear it, so an older ERANGE would look like one from this
    // call.
    errno = 0;
    char* end = nullptr;
    const long long wide = std::strtoll(text, &end, 0);
    const bool range = errno == ERANGE || wide > INT32_MAX || wide < INT32_MIN;
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text || (end && *end != '\0'))
        Note(key, "not a whole number; " + std::to_string(v) + " is used");
    else if (range)
        Note(key, "beyond the 32-bit range; " + std::to_string(v) + " is used");
    return v;
}

// Returns the full number, not the narrowed one; callers cut it to 8 bits and this only reports
// what will be left. Unsigned 300 is reported as 44 and signed 200 as -56. An absent key returns
// the default unchecked.
int32_t rvcCComParseConfig::Int8(const char* key, int32_t d, bool is_signed) const {
    const int32_t v = Int(key, d);
    if (!parser_->GetString(key, nullptr)) return v;
    const bool fits = is_signed ? v >= -128 && v <= 127 : v >= 0 && v <= 255;
    if (!fits) {
        const int32_t kept = is_signed ? static_cast<int8_t>(v) : static_cast<uint8_t>(v);
        Note(key, "does not fit its 8-bit field; " + std::to_string(kept) + " is kept");
    }
    return v;
}

// Works as Int does: 30fps gives 30 and a report, and text without a number gives 0.
double rvcCComParseConfig::Real(const char* key, double d) const {
    const char* text = parser_->GetString(key, nullptr);
    const double v = parser_->GetDouble(key, d);
    if (!text) return v;
    char* end = nullptr;
    std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text || (end && *end != '\0')) {
        char shown[64];
        // %g rounds the number in the message to six significant digits; the returned value is not
        // rounded.
        std::snprintf(shown, sizeof shown, "%g", v);
        Note(key, std::string("not a number; ") + shown + " is used");
    }
    return v;
}

int32_t rvcCComParseConfig::Word(const char* key, int32_t d, const word_code* words, size_t count) const {
    const char* text = parser_->GetString(key, nullptr);
    const int32_t v = exact_word(text, d, words, count);
    // v equal to d can mean an unknown word or the word that has code d. The second search tells
    // them apart, so that writing the default out is not reported.
    if (text && v == d) {
        bool matched = false;
        for (size_t i = 0; i < count && !matched; ++i) matched = std::strcmp(text, words[i].word) == 0;
        if (!matched) Note(key, "not a word of this key; " + std::to_string(d) + " is used");
    }
    return v;
}

// Reads binary digits: 1011 gives 11, and with is_signed -101 gives 0xFFFFFFFB. Reading stops at
// the first other character, so 102 gives 2 with a report. An absent key gives 0.
uint32_t rvcCComParseConfig::Bits(const char* key, bool is_signed) const {
    const char* text = parser_->GetString(key, nullptr);
    if (!text) return 0;
    uint64_t v = 0;
    const uint64_t limit = is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // Without is_signed a sign is not consumed, so -1 has no digits and gives 0 with a report.
    if (is_signed && (*p == '-' || *p == '+')) negative = *p++ == '-';
    const char* digits = p;
    for (; *p == '0' || *p == '1'; ++p) {
        v = v * 2 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v never exceeds twice the limit plus one and cannot overflow
        // 64 bits. Too many digits saturate: 33 ones without is_signed give 0xFFFFFFFF.
        if (v > limit) {
            const uint32_t used = is_signed && negative ? 0x80000000u : static_cast<uint32_t>(limit);
            Note(key, "beyond " + std::string(is_signed ? "31" : "32") + " bits; " + std::to_string(used) + " is used");
            return used;
        }
    }
    const uint32_t used = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    const char* rest = p;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (p == digits || *rest != '\0') Note(key, "not a base-2 number; " + std::to_string(used) + " is used");
    return used;
}

// A name that starts with d and has a colon counts as known, whatever section it names.
bool rvcCComParseConfig::KnownOption(const char* name) const {
    return (name[0] == 'd' && std::strchr(name, ':')) || OptionIn(name, kCommonOptions);
}

// Walks the arguments once for each table, the common one first. Unknown options are reported
// after both walks, since each walk passes over the names of the other table.
int32_t rvcCComParseConfig::WalkRole(int32_t argc, const char* const* argv, const option* table, size_t count) {
    if (argc < 2) return 0;
    Walk(argc, argv, kCommonOptions, std::size(kCommonOptions));
    const int32_t r = Walk(argc, argv, table, count);
    if (r) ReportUnknownOptions(argc, argv);
    return r;
}

void rvcCComParseConfig::ReportUnknownOptions(int32_t argc, const char* const* argv) const {
    if (!parser_) return;
    // Steps as Walk does, so both agree on which arguments are options. A last option without a
    // value is left out, as Walk has put it in arg_error_.
    for (int32_t i = 1; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        if (!opt || opt[0] != '-') break;
        if (!KnownOption(opt + 1)) parser_->Report("unknown option %s: skipped with its value\n", opt);
    }
}

// Looks only at sections that start with one of the prefixes. That leaves the other roles'
// sections alone but still catches a misspelled one: section_dec_comon matches the prefix
// section_dec_, and known then refuses it. A key in a section that no prefix covers is not
// reported.
void rvcCComParseConfig::ReportUnknownKeys(const char* const* prefixes, size_t count,
                                           bool (*known)(const std::string& section, const std::string& key)) const {
    if (!parser_) return;
    for (const auto& [joined, value] : parser_->entries()) {
        const size_t colon = joined.find(':');
        if (colon == std::string::npos) continue;
        const std::string section = joined.substr(0, colon), key = joined.substr(colon + 1);
        bool owned = false;
        for (size_t i = 0; i < count && !owned; ++i) owned = section.rfind(prefixes[i], 0) == 0;
        if (!owned || known(section, key)) continue;
        const int32_t line = parser_->LineOf(joined.c_str());
        if (line > 0)
            parser_->Report("unknown key %s in %s (%d): not read\n", joined.c_str(), path_.c_str(), line);
        else
            parser_->Report("unknown key %s (command line): not read\n", joined.c_str());
    }
}

int32_t rvcCComParseConfig::GetSourceFormat() const {
    // 0x500 is VIDEOFMT_I420, the format used when the key is absent or unknown.
    return rvcParseVideoFormat(parser_->GetString("section_basic:source_format", nullptr), 0x500);
}
int32_t rvcCComParseConfig::GetSourceRotateAngle(int32_t d) const {
    return Word("section_basic:source_rotate_angle", d, kAngles, std::size(kAngles));
}
int32_t rvcCComParseConfig::GetTargetFormat(int32_t d) const {
    return rvcParseVideoFormat(parser_->GetString("section_basic:target_format", nullptr), d);
}

// --- decoder --------------------------------------------------------------------

int32_t rvcCDecParseConfig::ParseArgs(int32_t argc, const char* const* argv) {
    return WalkRole(argc, argv, kDecOptions, std::size(kDecOptions));
}
bool rvcCDecParseConfig::KnownOption(const char* name) const {
    return rvcCComParseConfig::KnownOption(name) || OptionIn(name, kDecOptions);
}
int32_t rvcCDecParseConfig::GetProfile(int32_t d) const {
    return Word("section_dec_common:profile", d, kProfiles, std::size(kProfiles));
}
int32_t rvcCDecParseConfig::GetConnectMode() const {
    // The default 2 is CONNECT_POINT_TO_POINT.
    return Word("section_dec_common:connect_mode", 2, kDecConnect, std::size(kDecConnect));
}
int32_t rvcCDecParseConfig::GetDecodeInputMode() const {
    return Word("section_dec_common:decode_input_mode", 0, kDecodeInput, std::size(kDecodeInput));
}
int32_t rvcCDecParseConfig::GetCodecMode() const {
    return Word("section_dec_common:codec_mode", 0, kCodecMode, std::size(kCodecMode));
}
int32_t rvcCDecParseConfig::GetPostprocLevel() const {
    return Word("section_dec_common:postproc_level", 2, kProcLevel, std::size(kProcLevel));
}
int32_t rvcCDecParseConfig::GetPostprocFlag() const {
    return Word("section_dec_common:postproc_flag", 0, kPostFlag, std::size(kPostFlag));
}

void rvcCDecParseConfig::LoadSettings(rvcDecodeSettings* s, const char* path) {
    Load(path);
    // Keys of the decoder's sections it does not read (the other roles'
    // sections are theirs to read).
    static const char* const kOwned[] = {"section_basic", "section_dec_"};
    ReportUnknownKeys(kOwned, std::size(kOwned), KnownDecKey);
    // With a null s the file is still loaded and its unknown keys reported, and the getters can be
    // used afterwards.
    if (!s) return;
    s->connect_mode = static_cast<uint16_t>(GetConnectMode());
    s->decode_input_mode = GetDecodeInputMode();
    s->codec_mode = static_cast<uint16_t>(GetCodecMode() & 0xFF);
    s->postproc_level = GetPostprocLevel();
    s->postproc_flag = GetPostprocFlag();
    s->hw_mode = 0;
}

// --- encoder --------------------------------------------------------------------

int32_t rvcCEncParseConfig::ParseArgs(int32_t argc, const char* const* argv) {
    if (argc < 2) return 0;
    // The same arguments are walked three times: common names, encoder names, then names with a
    // layer digit. parser_ must exist by now, since the layer loop stores into it directly.
    Walk(argc, argv, kCommonOptions, std::size(kCommonOptions));
    // The common keys (and the generic option) through the table walk, then
    // the per-layer options, whose names end in the layer digit 0..4.
    Walk(argc, argv, kEncOptions, std::size(kEncOptions));
    for (int32_t i = 1; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        if (!opt || opt[0] != '-') break;
        const std::string name(opt + 1);
        if (name.size() < 2) continue;
        const char digit = name.back();
        // Layers above 4 have no short option; the generic form can still set them.
        if (digit < '0' || digit > '4') continue;
        const std::string prefix = name.substr(0, name.size() - 1);
        for (const auto& o : kEncLayerOptions) {
            if (prefix != o.prefix) continue;
            // For -per2 60 the digit is 2 and the prefix per, which makes
            // section_enc_spatial_2_random_access:period.
            const std::string joined = layer_section(digit - '0') + o.suffix + ":" + o.key;
            // Only the value needs the length test, as the joined key is built from the table.
            if (std::strlen(argv[i + 1]) > kArgLimit) {
                arg_error_ = std::string("argument too long: ") + opt;
                break;
            }
            parser_->SetValue(joined.c_str(), argv[i + 1]);
            break;
        }
    }
    ReportUnknownOptions(argc, argv);
    return 1;
}

// Mirrors what ParseArgs accepts, the digits 0 to 4 included. Change both together, or an option
// that was stored is reported as unknown.
bool rvcCEncParseConfig::KnownOption(const char* name) const {
    if (rvcCComParseConfig::KnownOption(name) || OptionIn(name, kEncOptions)) return true;
    const size_t n = std::strlen(name);
    if (n < 2 || name[n - 1] < '0' || name[n - 1] > '4') return false;
    const std::string prefix(name, n - 1);
    for (const auto& o : kEncLayerOptions)
        if (prefix == o.prefix) return true;
    return false;
}

int32_t rvcCEncParseConfig::GetProfile(int32_t d) const {
    return Word("section_enc_common:profile", d, kProfiles, std::size(kProfiles));
}
int32_t rvcCEncParseConfig::GetConnectMode() const {
    return Word("section_enc_common:connect_mode", 3, kEncConnect, std::size(kEncConnect));
}
uint64_t rvcCEncParseConfig::GetSourceLevel() const {
    const int32_t level = Word("section_enc_common:source_level", 0, kSourceLevel, std::size(kSourceLevel));
    // Level 2 puts 0x8000 in the upper 32 bits, giving 0x0000800000000002; LoadSettings splits the
    // halves into source_level_word and source_level.
    const uint64_t word = level == 2 ? 0x8000 : 0;
    return (word << 32) | static_cast<uint32_t>(level);
}
int32_t rvcCEncParseConfig::GetPreprocLevel() const {
    return Word("section_enc_common:preproc_level", 2, kProcLevel, std::size(kProcLevel));
}
uint32_t rvcCEncParseConfig::GetOverrideBitfieldAnalyze(int32_t layer) const {
    return Bits(key_of(layer_section(layer) + "_bitfield", "override_bitfield_analyze").c_str(), false);
}
uint32_t rvcCEncParseConfig::GetOverrideBitfieldEnc(int32_t layer) const {
    return Bits(key_of(layer_section(layer) + "_bitfield", "override_bitfield_enc").c_str(), false);
}
// Layer 0 and temporal layer 1 read section_enc_spatial_0_temporal_1:frame_rate; an absent key
// gives 0.
float rvcCEncParseConfig::GetTemporalFrameRate(int32_t layer, int32_t temporal) const {
    const std::string s = layer_section(layer) + "_temporal_" + std::to_string(temporal);
    return static_cast<float>(Real(key_of(s, "frame_rate").c_str(), 0.0));
}

namespace {
std::string layer_key(int32_t layer, const char* key) { return key_of(layer_section(layer), key); }
}  // namespace

int32_t rvcCEncParseConfig::GetLayerTargetWidth(int32_t n) const {
    // Layer 0 falls back to the source width, higher layers to 0. The fallback is an argument, so
    // source_width is read, and reported if unusable, even when target_width is set.
    return Int(layer_key(n, "target_width").c_str(), n == 0 ? Int("section_basic:source_width", 0) : 0);
}
int32_t rvcCEncParseConfig::GetLayerTargetHeight(int32_t n) const {
    return Int(layer_key(n, "target_height").c_str(), n == 0 ? Int("section_basic:source_height", 0) : 0);
}
float rvcCEncParseConfig::GetLayerFrameRate(int32_t n) const {
    // Layer 0 inherits the source frame rate, or 30 when that is absent too; higher layers get 0.
    const double d = n == 0 ? Real("section_basic:source_frame_rate", 30.0) : 0.0;
    return static_cast<float>(Real(layer_key(n, "frame_rate").c_str(), d));
}
int32_t rvcCEncParseConfig::GetLayerCodecMode(int32_t n) const {
    return Word(layer_key(n, "codec_mode").c_str(), 0, kCodecMode, std::size(kCodecMode));
}
int32_t rvcCEncParseConfig::GetLayerProfileIdx(int32_t n) const {
    return Word(layer_key(n, "profile_idx").c_str(), 2, kProfileIdx, std::size(kProfileIdx));
}
int32_t rvcCEncParseConfig::GetLayerLevelIdx(int32_t n) const {
    // The cast does the narrowing that Int8 reported, so 200 becomes -56 here. The default is -1.
    return static_cast<int8_t>(Int8(layer_key(n, "level_idx").c_str(), -1, true));
}
int32_t rvcCEncParseConfig::GetLayerTemporalLayerNum(int32_t n) const {
    return static_cast<int8_t>(Int8(layer_key(n, "temporal_layer_num").c_str(), 1, true));
}
int32_t rvcCEncParseConfig::GetLayerBitrate(int32_t n) const { return Int(layer_key(n, "bitrate").c_str(), 0); }
int32_t rvcCEncParseConfig::GetLayerFixQp(int32_t n) const { return Int(layer_key(n, "fixqp").c_str(), 24); }
int32_t rvcCEncParseConfig::GetLayerQosLevel(int32_t n) const {
    return Word(layer_key(n, "qos_level").c_str(), 2, kQos, std::size(kQos));
}
int32_t rvcCEncParseConfig::GetLayerComplexityLevel(int32_t n) const {
    return Word(layer_key(n, "complexity_level").c_str(), 2, kComplexity, std::size(kComplexity));
}
int32_t rvcCEncParseConfig::GetLayerEntropyCodingMode(int32_t n) const {
    return Word(layer_key(n, "entropy_coding_mode").c_str(), 0, kEntropy, std::size(kEntropy));
}

// A layer sub-section: its suffix and its three keys with their defaults;
// byte keys keep the low 8 bits of the number.
struct rvcEncSubSection {
    const char* suffix;
    // ReadSubSection indexes this array up to the size of rvcEncSectionValues, so it must have at
    // least that many elements.
    struct {
        const char* key;
        int32_t d;
        bool byte;
    } keys[3];
};

namespace {
// The order of the keys is a contract: ReadLayer picks the values by index, so swapping two rows
// swaps two settings.
constexpr rvcEncSubSection kLayerCapabilitySection = {
    "_capability_param",
    {{"custom_max_mbps", 0, true}, {"max_static_mbps", 0, false}, {"tools_control_flag", 0, false}}};
constexpr rvcEncSubSection kLayerRandomAccessSection = {
    "_random_access", {{"period", 320, false}, {"type", 0, true}, {"fixqp", 0, false}}};
constexpr rvcEncSubSection kLayerReferenceFrameSection = {
    "_reference_frame",
    {{"ref_frame_num", 16, true}, {"single_ref_used", 0, false}, {"long_term_ref_enabled", 0, false}}};
constexpr rvcEncSubSection kLayerSliceThreadSection = {
    "_slice_thread_info", {{"slice_bytes", 0, false}, {"slice_num", 0, false}, {"thread_num", 0, false}}};
}  // namespace

rvcEncSectionValues rvcCEncParseConfig::ReadSubSection(const char* layer_section_name,
                                                       const rvcEncSubSection& sub) const {
    const std::string section = std::string(layer_section_name) + sub.suffix;
    rvcEncSectionValues v{};
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string key = key_of(section, sub.keys[i].key);
        // Byte keys are masked to 0..255 after Int8 has reported a misfit: ref_frame_num = 300 is
        // stored as 44 and -1 as 255.
        v[i] = sub.keys[i].byte ? Int8(key.c_str(), sub.keys[i].d, false) & 0xFF : Int(key.c_str(), sub.keys[i].d);
    }
    return v;
}

rvcEncSectionValues rvcCEncParseConfig::GetCapabilityParam(const char* layer_section_name) const {
    return ReadSubSection(layer_section_name, kLayerCapabilitySection);
}
rvcEncSectionValues rvcCEncParseConfig::GetRandomAccess(const char* layer_section_name) const {
    return ReadSubSection(layer_section_name, kLayerRandomAccessSection);
}
rvcEncSectionValues rvcCEncParseConfig::GetReferenceFrame(const char* layer_section_name) const {
    return ReadSubSection(layer_section_name, kLayerReferenceFrameSection);
}
rvcEncSectionValues rvcCEncParseConfig::GetSliceThreadInfo(const char* layer_section_name) const {
    return ReadSubSection(layer_section_name, kLayerSliceThreadSection);
}

// Fills the struct behind layer, which must not be null, and returns a copy of it. The
// temporal_values pointer is left as it was; LoadSettings fills what it points to.
rvcEncLayerParam rvcCEncParseConfig::ReadLayer(int32_t n, rvcEncLayerParam* layer) const {
    rvcEncLayerParam& l = *layer;
    l.target_width = GetLayerTargetWidth(n);
    l.target_height = GetLayerTargetHeight(n);
    l.frame_rate = GetLayerFrameRate(n);
    l.codec_mode = static_cast<uint16_t>(GetLayerCodecMode(n) & 0xFF);
    l.profile_idx = static_cast<uint8_t>(GetLayerProfileIdx(n));
    l.level_idx = static_cast<int8_t>(GetLayerLevelIdx(n));
    l.temporal_layer_num = static_cast<int8_t>(GetLayerTemporalLayerNum(n));
    l.bitrate = GetLayerBitrate(n);
    l.fixqp = GetLayerFixQp(n);
    l.qos_level = GetLayerQosLevel(n);
    l.complexity_level = GetLayerComplexityLevel(n);
    l.entropy_coding_mode = GetLayerEntropyCodingMode(n);
    const std::string s = layer_section(n);
    const rvcEncSectionValues cap = GetCapabilityParam(s.c_str());
    l.custom_max_mbps = cap[0];
    l.max_static_mbps = cap[1];
    l.tools_control_flag = cap[2];
    const rvcEncSectionValues ra = GetRandomAccess(s.c_str());
    l.ra_period = ra[0];
    l.ra_type = static_cast<uint8_t>(ra[1]);
    l.ra_fixqp = ra[2];
    const rvcEncSectionValues ref = GetReferenceFrame(s.c_str());
    l.ref_frame_num = static_cast<uint8_t>(ref[0]);
    l.single_ref_used = ref[1];
    l.long_term_ref_enabled = ref[2];
    const rvcEncSectionValues st = GetSliceThreadInfo(s.c_str());
    l.slice_bytes = st[0];
    l.slice_num = st[1];
    l.thread_num = st[2];
    return l;
}

void rvcCEncParseConfig::LoadSettings(rvcEncodeSettings* s, const char* path) {
    Load(path);
    // Keys of the encoder's sections it does not read (the other roles'
    // sections are theirs to read).
    static const char* const kOwned[] = {"section_basic", "section_enc_"};
    ReportUnknownKeys(kOwned, std::size(kOwned), KnownEncKey);
    if (!s) return;
    s->frame_rate = static_cast<float>(Real("section_basic:source_frame_rate", 30.0));
    // No key of its own is read: the minimum is set to the configured source rate.
    s->min_frame_rate = s->frame_rate;
    s->connect_mode = static_cast<uint16_t>(GetConnectMode());
    const uint64_t level = GetSourceLevel();
    s->source_level = static_cast<uint32_t>(level);
    s->source_level_word = static_cast<uint32_t>(level >> 32);
    s->preproc_level = GetPreprocLevel();
    s->spatial_layer_num = GetSpatialLayerNum();
    // Without layers or an array for them the entries stay untouched, though the common settings
    // above are already filled.
    if (s->spatial_layer_num <= 0 || !s->layers) return;
    // Counts beyond the caller's arrays are clamped to them, and said so.
    const char* file = path ? path : "(null)";
    // s->spatial_layer_num keeps the configured number; only the loop is cut, so a reader of s
    // must apply the same limit.
    const int32_t layers = s->spatial_layer_num < rvcMaxSpatialLayers ? s->spatial_layer_num : rvcMaxSpatialLayers;
    if (layers < s->spatial_layer_num)
        parser_->Report("spatial_layer_num %d in %s: only %d layers are read\n", s->spatial_layer_num, file, layers);
    for (int32_t n = 0; n < layers; ++n) {
        rvcEncLayerParam& l = s->layers[n];
        ReadLayer(n, &l);
        // A zero or negative count passes unclamped, and the loop below then runs no times.
        const int32_t temporal = l.temporal_layer_num < rvcMaxTemporalLayers ? l.temporal_layer_num
                                                                              : rvcMaxTemporalLayers;
        if (temporal < l.temporal_layer_num)
            parser_->Report("temporal_layer_num %d of section_enc_spatial_%d in %s: only %d frame rates are read\n",
                            l.temporal_layer_num, n, file, temporal);
        // The caller provides the array for each layer; without one the rates are not read. It
        // needs room for rvcMaxTemporalLayers values or for the layer's count, whichever is
        // smaller.
        if (!l.temporal_values) continue;
        for (int32_t t = 0; t < temporal; ++t) l.temporal_values[t] = GetTemporalFrameRate(n, t);
    }
}

// --- transcoder and video processing ------------------------------------------------

int32_t rvcCTrcParseConfig::ParseArgs(int32_t argc, const char* const* argv) {
    return WalkRole(argc, argv, kTrcOptions, std::size(kTrcOptions));
}
bool rvcCTrcParseConfig::KnownOption(const char* name) const {
    return rvcCComParseConfig::KnownOption(name) || OptionIn(name, kTrcOptions);
}
int32_t rvcCTrcParseConfig::GetTranscodeMode(int32_t d) const {
    return Word("section_trc_common:transcode_mode", d, kTranscode, std::size(kTranscode));
}
int32_t rvcCTrcParseConfig::GetProfile(int32_t d) const {
    // The transcoder reads its own profile key, not the encoder's or the decoder's.
    return Word("section_trc_common:profile", d, kProfiles, std::size(kProfiles));
}

namespace {
// Pass 3 and target_width give section_vpp_pass_3:target_width. The fixed part is 17 characters
// and an int32_t takes at most 11, so 64 bytes are enough.
std::string pass_key(int32_t pass, const char* key) {
    char section[64];
    std::snprintf(section, sizeof section, "section_vpp_pass_%d", pass);
    return std::string(section) + ":" + key;
}
}  // namespace

int32_t rvcCVppParseConfig::GetMethod(int32_t pass) const {
    // An absent and an unknown method both give 0, without a report, because this does not go
    // through Word.
    return rvcParseVppMethod(parser_->GetString(pass_key(pass, "method_name").c_str(), nullptr));
}
int32_t rvcCVppParseConfig::GetPassTargetWidth(int32_t pass, int32_t d) const {
    return Int(pass_key(pass, "target_width").c_str(), d);
}
int32_t rvcCVppParseConfig::GetPassTargetHeight(int32_t pass, int32_t d) const {
    return Int(pass_key(pass, "target_height").c_str(), d);
}
int32_t rvcCVppParseConfig::GetPassTargetFormat(int32_t pass, int32_t d) const {
    // As with the method, an unknown format is not reported; d is returned.
    return rvcParseVideoFormat(parser_->GetString(pass_key(pass, "target_format").c_str(), nullptr), d);
}

}  // namespace ns_util
