// The encoder's test control: testing and tuning overrides that force
// pre-processing, analysis and coding tools on or off (a sequence word and
// two per-layer words, set by the encoder's controls 0x70000008, 0x70000009
// and 0x7000000A), a switch that enables them and the settings dump
// (0x70000004), an extra switch (0x70000015), the per-picture block the
// front door clears before every picture, and two debug-file checks.
//
// The debug files ("rvcEnhancedAs.cfg", "vsm.cfg") are looked for only in
// the user's private runtime folder (compat/paths), and only as regular
// files that are not symbolic links, so no other local user can plant them.
//
// Threads: owned by the encoder wrapper and used from its driving thread;
// sessions of several layers only read it while a picture is encoded.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "codec/avc/enc_wrapper/enc_layer_tools.h"
#include "codec/util/encoder_api.h"
#include "codec/util/result.h"

namespace ns_codec {

// The sequence-wide pre-processing and detection switches of the settings
// (named as the dump prints them).
struct rvcEncSequenceTools {
    // Geometry: the 16.16 factor that fits the source (turned for quarter
    // turns 1 and 3) into the last layer's even size, whether that scaling
    // misses the layer's 16-aligned size, and the last layer's even size and
    // its 16-aligned size.
    int32_t source_scale = 65536;
    int32_t scaled_mismatch = 0;
    int32_t top_width = 0, top_height = 0;
    int32_t top_width_aligned = 0, top_height_aligned = 0;
    int32_t rotate = 0;             // the picture is turned
    // Movie and screen profiles: the region mode changed with this
    // derivation (cleared once a picture was coded).
    int32_t layout_changed = 0;
    int32_t color_convert = 2;      // "ColorConvert": 1 region-limited, 2 whole picture
    int32_t color_range = 0;        // "ColorRange"
    int32_t color_adapt = 0;        // "ColorAdapt"
    int32_t color_range2 = 0;       // "ColorRange", the adaptation's
    int32_t content_detect = 0;     // "ContentDetect"
    int32_t detect_complexity = 0;  // "DetectComplx"
    int32_t scroll_detect = 0;      // "ScrollDetect"
    int32_t spatial_denoise = 0;    // "SpatialDenoise"
    int32_t screen_p2p = 0;         // screen profiles in mode 2: point-to-point motion analysis
    // The picture's side record for the last layer (its regions of
    // interest), and whether the picture gave one (cleared with the frame input).
    int32_t side_record_set = 0;
    rvcEncSideRecord side_record;
    // The recording path's word for the picture being coded (cleared with
    // the frame input); each layer's block receives it with its frame type.
    int32_t frame_word = 0;
    // The tool bits (1 << stage type) of the stages a multi-spatial
    // session's shared picture went through; each layer keeps its own.
    int32_t preproc_tools = 0;
};

// What the dump prints of one layer besides its settings and tool block.
struct rvcEncLayerDumpInfo {
    int32_t width = 0, height = 0;
    float frame_rate = 0;
    int32_t codec_type = 0;
};

class rvcCEncTestControl {
public:
    static constexpr int32_t kLayers = 5;

    rvcCEncTestControl(int32_t instance, int32_t profile) : instance_(instance), profile_(profile) {}

    // Control 0x70000004: non-zero enables the overrides and the dump.
    void SetSwitch(int32_t v) { switch_ = v; }
    int32_t switch_value() const { return switch_; }
    bool enabled() const { return switch_ != 0; }
    // Control 0x70000008: the sequence override bits.
    void SetStoredValue(int32_t v) { stored_ = v; }
    int32_t stored_value() const { return stored_; }
    // Control 0x70000015: the extra switch (1 after construction).
    void SetTestWord(int32_t v) { test_word_ = v; }
    int32_t test_word() const { return test_word_; }
    // Element `index` of the analysis (array 0, control 0x70000009) or
    // encoding (array 1, control 0x7000000A) override words; false (nothing
    // stored) for an index outside 0..4.
    bool SetOverride(int32_t array, int32_t index, int32_t value);
    int32_t override_value(int32_t array, int32_t index) const;
    // The down-sampler word ApplyOverrides wrote for a layer.
    int32_t downsampler_allowed(int32_t layer) const { return downsampler_[static_cast<size_t>(layer & 7) % kLayers]; }
    // The per-test area (1536 bytes): its last 1424 bytes, which hold one
    // analysis record (136 bytes) and one override record (120 bytes) per
    // layer, are cleared at the start of every Encode.
    static constexpr size_t kTestAreaBytes = 1536;
    static constexpr size_t kPictureBlockBytes = 1424;
    static constexpr size_t kAnalysisRecordBytes = 136;
    static constexpr size_t kOverrideRecordBytes = 120;
    void ClearPictureBlock() { std::fill(test_area_.end() - kPictureBlockBytes, test_area_.end(), uint8_t{0}); }
    // A layer's analysis record (the pre-processing hands it to the
    // detectors) and override record (the session gives it to the core);
    // null for an index outside 0..4.
    uint8_t* TestAnalysisRecord(int32_t layer) {
        return layer >= 0 && layer < kLayers
                   ? test_area_.data() + kAnalysisOffset + kAnalysisRecordBytes * static_cast<size_t>(layer)
                   : nullptr;
    }
    uint8_t* TestOverrideRecord(int32_t layer) {
        return layer >= 0 && layer < kLayers
                   ? test_area_.data() + kOverrideOffset + kOverrideRecordBytes * static_cast<size_t>(layer)
                   : nullptr;
    }
    int32_t profile() const { return profile_; }
    int32_t instance() const { return instance_; }

    // Writes the override words into the sequence tools and the layers'
    // blocks (layer_count of them); nothing unless enabled.
    void ApplyOverrides(int32_t layer_count, rvcEncSequenceTools* sequence, rvcEncLayerTools* layers);
    // Prints the applied settings to the dump sink (standard output unless
    // set); nothing unless enabled.
    void DumpSettings(const ns_util::rvcEncSettings& settings, int32_t source_width, int32_t source_height,
                      const rvcEncSequenceTools& sequence, const rvcEncLayerTools* layers,
                      const rvcEncLayerDumpInfo* info) const;
    void SetDumpSink(std::FILE* sink) { sink_ = sink; }

    // Screen profiles in conference modes, at most once per 5 seconds: when
    // "rvcEnhancedAs.cfg" exists in the runtime folder, every layer's tools
    // flag becomes 4. Answers whether the file was found this time.
    bool CheckEnhancedAsFile(ns_util::rvcEncSettings* settings);
    // Unless *switch_word is already 2: reads one decimal integer from
    // "vsm.cfg" in the runtime folder into *switch_word.
    void ReadVsmFile(int32_t* switch_word) const;
    // The folder both checks look in (the runtime folder unless set, for tests).
    void SetDebugFolder(std::string folder) { debug_folder_ = std::move(folder); }

private:
    std::string DebugFile(const char* name) const;

    int32_t instance_;
    int32_t profile_;
    int32_t switch_ = 0;
    int32_t stored_ = 0;
    int32_t test_word_ = 1;
    std::array<std::array<int32_t, kLayers>, 2> overrides_{};
    std::array<int32_t, kLayers> downsampler_{};
    static constexpr size_t kAnalysisOffset = kTestAreaBytes - kPictureBlockBytes;
    static constexpr size_t kOverrideOffset = kAnalysisOffset + kAnalysisRecordBytes * static_cast<size_t>(kLayers);
    static_assert(kOverrideOffset + kOverrideRecordBytes * static_cast<size_t>(kLayers) <= kTestAreaBytes);
    std::array<uint8_t, kTestAreaBytes> test_area_{};
    int32_t enhanced_marker_ = 0;
    int64_t last_enhanced_check_us_ = 0;
    int32_t enhanced_checked_ = 0;
    std::FILE* sink_ = nullptr;
    std::string debug_folder_;
};

// The encoder's test control, with the values after construction; null
// when it cannot be made.
inline rvcCEncTestControl* rvcCreateEncTestControl(int32_t instance, int32_t profile) {
    return new (std::nothrow) rvcCEncTestControl(instance, profile);
}

}  // namespace ns_codec
