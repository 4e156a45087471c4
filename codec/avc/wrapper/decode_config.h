// The settings of one decoder wrapper: what the caller chose (profile, work
// mode, the parameter-7 record and the stored parameters and controls), the
// values derived from them for the decoder core (the decoder-settings block)
// and the post-processing tool block. Validates the caller's choices,
// derives again whenever they change and decides when the core is rebuilt.
//
// Threads: owned by one decoder wrapper, used from the decoding thread.
#pragma once

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/wrapper/dec_test_control.h"
#include "codec/util/decoder_api.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_codec {

// One post-processing tool record (24 words).
struct rvcPostTool {
    int32_t enabled = 0;
    int32_t active = 0;
    int32_t strength = 0;  // PostDeblock: the first word of its parameter block
    int32_t params[13] = {};
    int32_t selected = 0;  // the output conversion record: 2 = convert
    int32_t tail[7] = {};
};
static_assert(sizeof(rvcPostTool) == 96);

// Post-processing tools in their order.
namespace tool {
inline constexpr int kPostDeblock = 0, kDeringing = 1, kContrastEnhance = 2, kSharpen = 3, kOutput = 4;
}

struct rvcPostToolBlock {
    rvcPostTool tools[5];
};

// The decoder-settings block: the core's own block (which the core reads)
// and the derived values the wrapper keeps beside it.
struct rvcDecodeCoreBlock {
    ns_avc::rvcDecoderCoreSettings core;
    int32_t decode_input_mode = 0;
    int32_t decode_mode = 0;  // 2 for connect class 3, else 1 (parse option 0) or 0
    int32_t parse_level = 0;
    int32_t default_width = 0;
    int32_t default_height = 0;
    int32_t thread_mode = 0;  // 1: the core may use worker threads
    int32_t step_flag = 0;    // per-unit flag word, cleared after every successful unit
};

class rvcCDecodeConfig {
public:
    // Sets the fields, takes the core count and clock and derives the
    // settings; *result = 0.
    rvcCDecodeConfig(int32_t profile, const ns_util::rvcDecoderInitParam* init, int32_t work_mode,
                     ns_base::rvcCDecTestControl* test_control, ns_util::rvcResult* result);

    // Stores a parameter-7 record field by field (invalid values stay).
    void Store(const ns_util::rvcDecodeSettings& settings);
    // The validation rules on the stored values: 0 or the first failing code (raw).
    ns_util::rvcResult Validate() const;
    // Re-derives when one of the seven applied values changed; always 0.
    ns_util::rvcResult ApplyIfChanged();
    // Per-unit screen-codec bookkeeping after the input checks passed.
    void CheckInput();
    // The output format check: 0 or 0xFE1FFFBB (raw).
    ns_util::rvcResult CheckOutput(int32_t format);
    // The per-picture post-processing decisions for a picture rectangle of
    // w x h: the tools' active flags, the deblocking strength and the 4:4:4
    // output flag. `memory_flag` is the core's second picture-memory value.
    void DecidePicture(int32_t w, int32_t h, uint32_t assist_flags, uint8_t picture_class, int32_t mean_qp,
                       uint64_t no_post, uint32_t memory_flag);
    // Clears the one-shot values after a successful unit.
    void ClearOneShots();

    // What the caller chose.
    int32_t cores = 1;
    float cpu_ghz = 0.5f;
    ns_util::rvcDecoderInitParam init_record;
    int32_t profile;
    int32_t work_mode;
    int32_t out_format = 0x500;
    uint16_t connect_type = 0;
    int32_t decode_input_mode = 0;
    uint16_t codec_mode = 0;
    int32_t postproc_level = 0;
    int32_t postproc_flag = 0;
    int32_t hw_mode = 0;
    uint16_t connect_submode = 0;
    int16_t connect_class = 0;
    int16_t connect_subclass = 0;
    uint16_t parse_setting = 0;
    uint8_t parse_option = 0;
    uint8_t sc_codec = 0;
    uint8_t sc_codec_prev = 0;
    int32_t rebuild = 1;
    uint8_t codec_mode_byte = 0;
    int32_t sc_allowed = 0;
    uint8_t p11[32] = {};
    int32_t p12_set = 0, p13_set = 0, p14_set = 0;
    uint8_t p12[16] = {}, p13[16] = {}, p14[16] = {};
    int32_t wait_for_idr = 0;  // the last value of decparam::wait_for_idr
    int32_t c4_value = 0;
    void* transcoder_sink = nullptr;
    int32_t output_444 = 0;  // the 4:4:4 output flag of the current picture

    // What is derived.
    rvcDecodeCoreBlock block;
    rvcPostToolBlock tools;
    ns_base::rvcCDecTestControl* test_control;

private:
    struct Applied {
        uint16_t connect_type = 0;
        int32_t decode_input_mode = 0;
        uint16_t codec_mode = 0;
        int32_t postproc_level = 0;
        int32_t postproc_flag = 0;
        int32_t hw_mode = 0;
        uint16_t connect_submode = 0;
        bool operator==(const Applied&) const = default;
    };
    Applied Current() const;
    void DeriveSettings();
    // Writes the core's own block from the derived values.
    void SyncCoreBlock();
    void DeriveTools();

    Applied applied_;
};

}  // namespace ns_codec
