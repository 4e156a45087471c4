// Meaning of the codec configuration entries: the sections and keys of each
// codec role, their defaults and enumeration words, the records the decoder
// and encoder front ends load from a file, and the command-line options that
// add to or override a file's entries.
//
// Threads: a configuration object is used by one thread.
#pragma once

#include "codec/util/cfg_parser.h"
#include "codec/util/decoder_api.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace ns_util {

// The picture-format word found anywhere inside `text` (first in table order), else `default_value`.
int32_t rvcParseVideoFormat(const char* text, int32_t default_value);
// The video-processing method id of an exact word, else 0.
int32_t rvcParseVppMethod(const char* text);

// rvcDecodeSettings, the decoder's parameter-7 record, is declared with the
// decoder interface (codec/util/decoder_api.h).

inline constexpr int32_t rvcMaxSpatialLayers = 5;
inline constexpr int32_t rvcMaxTemporalLayers = 5;

// Values of the encoder settings' fields (the decoder's connect-mode words,
// whose device value differs, are in decoder_api.h). An encoder connect mode
// keeps the mode in its low byte and the two variants in its high byte.
inline constexpr uint16_t CONNECT_POINT_TO_RECORDING = 0x2001;
inline constexpr uint16_t CONNECT_POINT_TO_MULTIPOINT = 3;
inline constexpr uint32_t SOURCE_LEVEL_LOW_QUALITY = 0;
inline constexpr uint32_t SOURCE_LEVEL_HIGH_QUALITY = 1;
inline constexpr uint32_t SOURCE_LEVEL_HIGH_QUALITY_PROCESSED = 2;
inline constexpr uint8_t PROFILE_IDX_BASELINE = 0;
inline constexpr uint8_t PROFILE_IDX_MAIN = 1;
inline constexpr uint8_t PROFILE_IDX_HIGH = 2;
inline constexpr int32_t QOS_LEVEL_LOW_COMPLEXITY = 0;
inline constexpr int32_t QOS_LEVEL_SMOOTH_BITRATES = 1;
inline constexpr int32_t QOS_LEVEL_HIGH_QUALITY = 2;
inline constexpr int32_t COMPLEXITY_LEVEL_LOW = 0;
inline constexpr int32_t COMPLEXITY_LEVEL_MEDIUM = 1;
inline constexpr int32_t COMPLEXITY_LEVEL_HIGH = 2;
inline constexpr int32_t ENTROPY_CODE_CABAC = 0;
inline constexpr int32_t ENTROPY_CODE_CAVLC = 1;

struct rvcEncLayerParam {
    int32_t target_width = 0;
    int32_t target_height = 0;
    float frame_rate = 0;
    uint16_t codec_mode = 0;
    uint8_t profile_idx = 0;
    int8_t level_idx = 0;
    int32_t custom_max_mbps = 0;
    int32_t max_static_mbps = 0;
    int32_t tools_control_flag = 0;
    int8_t temporal_layer_num = 0;
    float* temporal_values = nullptr;  // the caller's array of rvcMaxTemporalLayers
    int32_t bitrate = 0;
    int32_t fixqp = 0;
    int32_t qos_level = 0;
    int32_t complexity_level = 0;
    int32_t entropy_coding_mode = 0;
    int32_t ra_period = 0;
    uint8_t ra_type = 0;
    int32_t ra_fixqp = 0;
    uint8_t ref_frame_num = 0;
    int32_t single_ref_used = 0;
    int32_t long_term_ref_enabled = 0;
    int32_t slice_bytes = 0;
    int32_t slice_num = 0;
    int32_t thread_num = 0;
};

struct rvcEncodeSettings {
    float frame_rate = 0;
    float min_frame_rate = 0;
    uint16_t connect_mode = 0;
    uint32_t source_level = 0;
    uint32_t source_level_word = 0;
    int32_t preproc_level = 0;
    int32_t spatial_layer_num = 0;
    rvcEncLayerParam* layers = nullptr;  // the caller's array of rvcMaxSpatialLayers
};

// The three values of one of a layer's sub-sections, in the order of its
// keys: capability (custom_max_mbps low 8 bits, max_static_mbps,
// tools_control_flag), random access (period, type low 8 bits, fixqp),
// reference frames (ref_frame_num low 8 bits, single_ref_used,
// long_term_ref_enabled), slices and threads (slice_bytes, slice_num,
// thread_num).
using rvcEncSectionValues = std::array<int32_t, 3>;
struct rvcEncSubSection;

struct word_code {
    const char* word;
    int32_t code;
};

class rvcCComParseConfig {
public:
    rvcCComParseConfig() = default;
    virtual ~rvcCComParseConfig() = default;
    // Loads "argv[1]" when it names a .cfg file, then the options; 0 when argc < 2.
    int32_t Init(int32_t argc, const char* const* argv);
    virtual int32_t ParseArgs(int32_t argc, const char* const* argv);

    // "section_basic"
    const char* GetWorkDir() const { return Text("section_basic:workdir"); }
    const char* GetInputFileName() const { return Text("section_basic:input_file_name"); }
    const char* GetOutputFileName() const { return Text("section_basic:output_file_name"); }
    int32_t GetSourceWidth() const { return Int("section_basic:source_width", 0); }
    int32_t GetSourceHeight() const { return Int("section_basic:source_height", 0); }
    float GetSourceFrameRate(float d) const {
        return static_cast<float>(parser_->GetDouble("section_basic:source_frame_rate", d));
    }
    int32_t GetSourceFormat() const;
    int32_t GetSourceRotateAngle(int32_t d) const;
    int32_t GetTargetWidth(int32_t d) const { return Int("section_basic:target_width", d); }
    int32_t GetTargetHeight(int32_t d) const { return Int("section_basic:target_height", d); }
    int32_t GetTargetFormat(int32_t d) const;
    int32_t GetStartFrameNum(int32_t d) const { return Int("section_basic:start_frame_num", d); }
    int32_t GetMaxFrameNumLimit(int32_t d) const { return Int("section_basic:max_frame_num_limit", d); }
    int32_t GetCpuNum(int32_t d) const { return Int("section_basic:cpu_num", d); }
    int32_t GetGpuFlag(int32_t d) const { return Int("section_basic:gpu_flag", d); }

    rvcCCfgParserBasic* parser() const { return parser_.get(); }
    // Command-line arguments that were refused (too long, or an option without value).
    const std::string& ArgError() const { return arg_error_; }

    // One command-line option: "-name value" stores value under section:key.
    struct option {
        const char* name;
        const char* section;
        const char* key;
    };

protected:
    // Walks option-value pairs with `table` (and the generic -d<section>:<key>).
    int32_t Walk(int32_t argc, const char* const* argv, const option* table, size_t count);
    // A role's ParseArgs: the common options, then the role's table, then
    // the report of the options neither knows.
    int32_t WalkRole(int32_t argc, const char* const* argv, const option* table, size_t count);
    // Whether "-name" is an option of this class (the generic form included).
    virtual bool KnownOption(const char* name) const;
    // Reports every option this class does not know; it was skipped with its value.
    void ReportUnknownOptions(int32_t argc, const char* const* argv) const;
    // Reports the entries of the sections this reader owns (their names
    // begin with one of `prefixes`) whose key `known` does not accept.
    void ReportUnknownKeys(const char* const* prefixes, size_t count,
                           bool (*known)(const std::string& section, const std::string& key)) const;
    void Load(const char* path);
    const char* Text(const char* key) const { return parser_->GetString(key, nullptr); }
    // The typed readers: the value as the lookup gives it; a value that is
    // present but cannot be used as written (not a number, beyond the range,
    // not a word of the key) is reported once, naming what is used instead.
    int32_t Int(const char* key, int32_t d) const;
    // An 8-bit field: the low 8 bits of the number are kept (reported when
    // the number does not fit a signed or unsigned byte).
    int32_t Int8(const char* key, int32_t d, bool is_signed) const;
    double Real(const char* key, double d) const;
    int32_t Word(const char* key, int32_t d, const word_code* words, size_t count) const;
    uint32_t Bits(const char* key, bool is_signed) const;
    // One report per key (the parser writes it to standard error and keeps it).
    void Note(const char* key, const std::string& what) const;

    std::unique_ptr<rvcCCfgParserBasic> parser_;
    std::string arg_error_;
    std::string path_;  // the file loaded (empty: none)
    mutable std::set<std::string> noted_;
};

class rvcCDecParseConfig : public rvcCComParseConfig {
public:
    int32_t ParseArgs(int32_t argc, const char* const* argv) override;
    bool KnownOption(const char* name) const override;
    void LoadSettings(rvcDecodeSettings* settings, const char* path);

    const char* GetInfoFileName() const { return Text("section_dec_common:info_file_name"); }
    int32_t GetProfile(int32_t d) const;
    uint32_t GetOverrideBitfieldDec() const { return Bits("section_dec_common:override_bitfield_dec", false); }
    uint32_t GetOverrideBitfieldPostproc() const {
        return Bits("section_dec_common:override_bitfield_postproc", false);
    }
    int32_t GetConnectMode() const;
    int32_t GetDecodeInputMode() const;
    int32_t GetCodecMode() const;
    int32_t GetPostprocLevel() const;
    int32_t GetPostprocFlag() const;
};

class rvcCEncParseConfig : public rvcCComParseConfig {
public:
    int32_t ParseArgs(int32_t argc, const char* const* argv) override;
    bool KnownOption(const char* name) const override;
    // Writes at most rvcMaxSpatialLayers layers and rvcMaxTemporalLayers
    // temporal values per layer, whatever the file asks for.
    void LoadSettings(rvcEncodeSettings* settings, const char* path);
    rvcEncLayerParam ReadLayer(int32_t index, rvcEncLayerParam* layer) const;

    const char* GetRecFileName() const { return Text("section_enc_common:rec_file_name"); }
    int32_t GetProfile(int32_t d) const;
    int32_t GetConnectMode() const;
    uint64_t GetSourceLevel() const;
    int32_t GetPreprocLevel() const;
    int32_t GetSpatialLayerNum() const { return Int("section_enc_common:spatial_layer_num", 1); }
    int32_t GetOverrideBitfieldPreproc() const {
        return static_cast<int32_t>(Bits("section_enc_common:override_bitfield_preproc", true));
    }
    // The keys of "section_enc_spatial_<layer>"; layer 0's size and frame
    // rate default to those of "section_basic", other layers' to 0.
    int32_t GetLayerTargetWidth(int32_t layer) const;
    int32_t GetLayerTargetHeight(int32_t layer) const;
    float GetLayerFrameRate(int32_t layer) const;
    int32_t GetLayerCodecMode(int32_t layer) const;
    int32_t GetLayerProfileIdx(int32_t layer) const;
    int32_t GetLayerLevelIdx(int32_t layer) const;          // 8 bits kept, default -1
    int32_t GetLayerTemporalLayerNum(int32_t layer) const;  // 8 bits kept, default 1
    int32_t GetLayerBitrate(int32_t layer) const;
    int32_t GetLayerFixQp(int32_t layer) const;
    int32_t GetLayerQosLevel(int32_t layer) const;
    int32_t GetLayerComplexityLevel(int32_t layer) const;
    int32_t GetLayerEntropyCodingMode(int32_t layer) const;
    // The sub-sections of a layer, given the layer's section name
    // ("section_enc_spatial_<n>").
    rvcEncSectionValues GetCapabilityParam(const char* layer_section) const;
    rvcEncSectionValues GetRandomAccess(const char* layer_section) const;
    rvcEncSectionValues GetReferenceFrame(const char* layer_section) const;
    rvcEncSectionValues GetSliceThreadInfo(const char* layer_section) const;
    uint32_t GetOverrideBitfieldAnalyze(int32_t layer) const;
    uint32_t GetOverrideBitfieldEnc(int32_t layer) const;
    float GetTemporalFrameRate(int32_t layer, int32_t temporal) const;

private:
    rvcEncSectionValues ReadSubSection(const char* layer_section, const rvcEncSubSection& sub) const;
};

class rvcCTrcParseConfig : public rvcCComParseConfig {
public:
    int32_t ParseArgs(int32_t argc, const char* const* argv) override;
    bool KnownOption(const char* name) const override;
    const char* GetInputSubPicFileName() const { return Text("section_trc_common:input_sub_pic_file_name"); }
    const char* GetDecFileName() const { return Text("section_trc_common:dec_file_name"); }
    const char* GetRecFileName() const { return Text("section_trc_common:rec_file_name"); }
    int32_t GetSourceSubPicWidth(int32_t d) const { return Int("section_trc_common:source_sub_pic_width", d); }
    int32_t GetSourceSubPicHeight(int32_t d) const { return Int("section_trc_common:source_sub_pic_height", d); }
    int32_t GetSourceSubPicPositionX(int32_t d) const { return Int("section_trc_common:source_sub_pic_position_x", d); }
    int32_t GetSourceSubPicPositionY(int32_t d) const { return Int("section_trc_common:source_sub_pic_position_y", d); }
    int32_t GetTranscodeMode(int32_t d) const;
    int32_t GetProfile(int32_t d) const;
};

class rvcCVppParseConfig : public rvcCComParseConfig {
public:
    int32_t GetPassNum(int32_t d) const { return Int("section_vpp_common:pass_num", d); }
    int32_t GetMethod(int32_t pass) const;
    int32_t GetPassTargetWidth(int32_t pass, int32_t d) const;
    int32_t GetPassTargetHeight(int32_t pass, int32_t d) const;
    int32_t GetPassTargetFormat(int32_t pass, int32_t d) const;
};

}  // namespace ns_util
