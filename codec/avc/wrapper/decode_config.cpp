/*
 * Turns the caller's decode settings into the block the decoder core reads and the tool flags that
 * drive post-processing. Store unpacks the settings into members, Validate checks those members,
 * and ApplyIfChanged derives the core block and tools again when a setting differs from the last
 * applied set. DecidePicture then narrows the enabled tools to the active ones for each picture,
 * using its size, flags and quantiser. CheckOutput has to run before DecidePicture, which reads
 * the output format it stores.
 */
#include "codec/avc/wrapper/decode_config.h"

#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"

#include <cstring>

namespace ns_codec {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Parse levels by screen profile and connect type: {first column, second column}.
constexpr uint8_t kParseTable[2][4][2] = {
    {{0, 2}, {4, 2}, {0, 2}, {0, 2}},  // profiles 0 to 3
    {{0, 2}, {0, 2}, {0, 2}, {0, 2}},  // profiles 4 and 5
};
// Default sizes by connect type: {first pair, second pair}.
constexpr int32_t kSizeTable[4][2][2] = {
    {{640, 480}, {640, 480}},
    {{640, 360}, {640, 360}},
    {{640, 480}, {640, 480}},
    {{640, 480}, {640, 480}},
};

// The processor clock, measured once per process.
float ProcessGHz() {
    // A clock that cannot be read counts as 0.5 GHz, which fails both speed tests in
    // DecidePicture. The static is initialised once, even with several threads calling.
    static const float ghz = [] {
        const double g = ns_util::rvcGetCpuGHz();
        return g > 0 ? static_cast<float>(g) : 0.5f;
    }();
    return ghz;
}

}  // namespace

// Derives a first configuration from the member defaults, so the blocks are usable before any
// settings are stored. Test overrides are not applied here; they come in with ApplyIfChanged.
rvcCDecodeConfig::rvcCDecodeConfig(int32_t profile, const ns_util::rvcDecoderInitParam* init, int32_t work_mode,
                                   ns_base::rvcCDecTestControl* test_control, rvcResult* result)
    : profile(profile), work_mode(work_mode), test_control(test_control) {
    if (init) init_record = *init;
    cores = ns_util::rvcGetCoreCount();
    cpu_ghz = ProcessGHz();
    DeriveSettings();
    DeriveTools();
    rebuild = 1;
    if (result) *result = 0;
}

// Unpacks without checking, so Validate has to follow. A connect_mode of 0x3300 gives type 0,
// class 3, subclass 3 and submode 0x33; a codec_mode of 0x0102 gives codec mode 2 and, where
// allowed, screen codec 1.
void rvcCDecodeConfig::Store(const ns_util::rvcDecodeSettings& s) {
    connect_type = s.connect_mode & 0xFF;
    connect_class = static_cast<int16_t>((s.connect_mode >> 8) & 0xF);
    connect_subclass = static_cast<int16_t>((s.connect_mode >> 12) & 0xF);
    connect_submode = static_cast<uint16_t>(s.connect_mode >> 8);
    decode_input_mode = s.decode_input_mode;
    if (sc_allowed) sc_codec = static_cast<uint8_t>(s.codec_mode >> 8);
    codec_mode = s.codec_mode & 0xFF;
    codec_mode_byte = static_cast<uint8_t>(s.codec_mode & 0xFF);
    postproc_level = s.postproc_level;
    postproc_flag = s.postproc_flag;
    hw_mode = s.hw_mode;
}

// Checks the stored members and changes nothing. The first broken rule decides the code, so the
// order of the tests matters when several are broken at once.
rvcResult rvcCDecodeConfig::Validate() const {
    const bool screen = profile == 4 || profile == 5;
    if (connect_type >= 3) return Code(0xFE92FFB8);
    if (decode_input_mode < 0 || decode_input_mode > 1) return Code(0xFE8FFFA2);
    if (work_mode == 3 && decode_input_mode != 0) return Code(0xFE8CFFA2);
    if (sc_codec != 0) return Code(0xFE89FFB7);
    if (codec_mode > 2) return Code(0xFE86FFB7);
    if (work_mode == 3 && codec_mode >= 2) return Code(0xFE83FFB7);
    // Each bit of the mask stands for a level: 0x06 lets profile 0 use levels 1 and 2 but not 0,
    // while 0x01 gives the other profiles level 0.
    const uint8_t mask = profile == 0 ? 0x06 : 0x01;
    if (((mask >> (uint32_t(postproc_level) % 32)) & 1) == 0) return Code(0xFE80FFB6);
    if (postproc_flag < 0 || postproc_flag > 1) return Code(0xFE7DFFA0);
    if (postproc_flag == 1 && (work_mode == 2 || work_mode == 3)) return Code(0xFE7AFFA0);
    if (connect_type == 1) return Code(0xFE72FFB8);
    // Class and subclass may both be set only as 3 and 3, and the next test ties that pair to type
    // 0. So 0x3300 passes, while 0x2100 and 0x3302 are refused.
    if (connect_class > 0 && connect_subclass > 0 && !(connect_class == 3 && connect_subclass == 3))
        return Code(0xFE6FFFB8);
    if (connect_class == 3 && connect_subclass == 3 && connect_type != 0) return Code(0xFE6CFFB8);
    if (connect_class == 0 && connect_subclass != 0 && connect_type == 2) return Code(0xFE69FFB8);
    const bool device4 = connect_type == 0 && connect_class == 4;
    if ((profile == 2 || profile == 3) && codec_mode >= 2 && !device4) return Code(0xFE65FFB7);
    // Type 0 with class 4 needs a non-zero codec mode in every profile, since a screen profile
    // with mode 0 also reaches the else branch. With type 0 and another class the mode must be 0.
    if (screen && codec_mode != 0) {
        if (!device4) return Code(0xFE61FFB7);
    } else {
        if (device4 && codec_mode == 0) return Code(0xFE5BFFB7);
        if (connect_type == 0 && connect_class != 4 && codec_mode != 0) return Code(0xFE58FFB7);
    }
    if (postproc_level == 0 && postproc_flag == 1) return Code(0xFE55FFA0);
    return 0;
}

void rvcCDecodeConfig::DeriveSettings() {
    rvcDecodeCoreBlock& b = block;
    b.decode_input_mode = decode_input_mode;
    // Class 3 takes precedence over the parse option, which only chooses between modes 1 and 0.
    b.decode_mode = connect_class == 3 ? 2 : (parse_option == 0 ? 1 : 0);
    b.step_flag = 0;
    // Connect types outside the tables derive as type 0.
    const int32_t type = connect_type <= 3 ? connect_type : 0;
    const int32_t screen = profile == 4 || profile == 5 ? 1 : 0;
    // Work modes 0, 1 and 3 use the first table column, the rest the second. With profile 0 and
    // connect type 1 the parse level is 4 in work mode 0 and 2 in work mode 2, or 1 there if
    // parse_setting is at least 1.
    if (work_mode >= 0 && work_mode <= 3 && work_mode != 2) {
        b.parse_level = kParseTable[screen][type][0];
        b.default_width = kSizeTable[type][0][0];
        b.default_height = kSizeTable[type][0][1];
    } else {
        b.parse_level = parse_setting >= 1 ? 1 : kParseTable[screen][type][1];
        b.default_width = kSizeTable[type][1][0];
        b.default_height = kSizeTable[type][1][1];
    }
    // Threading is left to profiles up to 3 in work modes up to 1. There it is on by default, but
    // where screen content is allowed it needs codec mode 1.
    if (profile > 3 || work_mode > 1) {
        b.thread_mode = 0;
    } else {
        b.thread_mode = sc_allowed ? (codec_mode_byte == 1 ? 1 : 0) : 1;
    }
    // Has to come last, as it copies the fields set above into the core's block.
    SyncCoreBlock();
}

// Must run again whenever thread_mode changes, or the core keeps the old thread request and
// wavefront choice.
void rvcCDecodeConfig::SyncCoreBlock() {
    rvcDecodeCoreBlock& b = block;
    // The core's own block: slice input for NAL-per-call input, worker
    // threads (0 = as many as the pool allows) only in thread mode, the
    // default size as the smallest picture worth threads, and wavefront
    // rows when the caller asked for the wavefront software mode.
    b.core.sliceInput = b.decode_input_mode == 1 ? 1 : 0;
    b.core.nalCheckMode = 1;
    b.core.threadRequest = b.thread_mode ? 0 : 1;
    b.core.minThreadedWidth = uint32_t(b.default_width);
    b.core.minThreadedHeight = uint32_t(b.default_height);
    b.core.wavefront = b.thread_mode && codec_mode_byte == 1 ? 1 : 0;
}

// Sets what the settings permit; whether a tool runs on a given picture is decided later in
// DecidePicture. With the flag at 1, level 1 enables deblocking, contrast and sharpening, and
// level 2 adds de-ringing. With the flag at 0 the same tools are selected but not enabled.
void rvcCDecodeConfig::DeriveTools() {
    for (int i = 0; i < 4; ++i) {
        tools.tools[i].enabled = 0;
        tools.tools[i].selected = 0;
    }
    // The value 2 is what the post-processing chain looks for before it adds a final conversion or
    // upsampling stage.
    tools.tools[tool::kOutput].selected = 2;
    if (profile != 0 || (postproc_level != 1 && postproc_level != 2)) return;
    const int32_t on = postproc_flag != 0 ? 1 : 0;
    tools.tools[tool::kPostDeblock].selected = 1;
    tools.tools[tool::kPostDeblock].enabled = on;
    if (postproc_level == 2) {
        tools.tools[tool::kDeringing].selected = 1;
        tools.tools[tool::kDeringing].enabled = on;
    }
    tools.tools[tool::kContrastEnhance].selected = 1;
    tools.tools[tool::kSharpen].selected = 1;
    tools.tools[tool::kContrastEnhance].enabled = on;
    tools.tools[tool::kSharpen].enabled = on;
}

rvcCDecodeConfig::Applied rvcCDecodeConfig::Current() const {
    return Applied{connect_type, decode_input_mode, codec_mode, postproc_level, postproc_flag, hw_mode,
                   connect_submode};
}

// Compares just the settings gathered by Current. A change to anything else, such as the override
// words, takes effect only when one of those settings changes too.
rvcResult rvcCDecodeConfig::ApplyIfChanged() {
    const Applied now = Current();
    if (now == applied_) return 0;
    DeriveSettings();
    DeriveTools();
    if (test_control && test_control->enable) {
        int32_t* enables[4] = {&tools.tools[0].enabled, &tools.tools[1].enabled, &tools.tools[2].enabled,
                               &tools.tools[3].enabled};
        test_control->ApplyOverrides(&block.thread_mode, enables);
        // DeriveSettings already filled the core block with the thread mode from before the
        // override, so it is filled again.
        SyncCoreBlock();
        const int32_t values[4] = {tools.tools[0].enabled, tools.tools[1].enabled, tools.tools[2].enabled,
                                   tools.tools[3].enabled};
        test_control->PrintSettings(codec_mode, block.thread_mode, postproc_flag, postproc_level, values);
    }
    applied_ = now;
    return 0;
}

void rvcCDecodeConfig::CheckInput() {
    if (!sc_allowed) sc_codec = 0;
    // Latches the rebuild request: a change of screen codec sets it, and nothing here clears it.
    // The comparison must come before sc_codec_prev is updated below.
    if (rebuild == 1 || sc_codec != sc_codec_prev) rebuild = 1;
    if (sc_codec != 0 && codec_mode_byte == 2) codec_mode_byte = 0;
    sc_codec_prev = sc_codec;
    if (test_control) test_control->codec_type = sc_codec;
}

rvcResult rvcCDecodeConfig::CheckOutput(int32_t format) {
    // A refused format leaves the previous out_format in place.
    if (!sc_allowed && work_mode != 2 && format != 0x500) return Code(0xFE1FFFBB);
    out_format = format;
    return 0;
}

// Works out the active flags anew from the enabled ones, so a tool dropped for one picture can
// return with the next.
void rvcCDecodeConfig::DecidePicture(int32_t w, int32_t h, uint32_t flags, uint8_t picture_class, int32_t q,
                                     uint64_t no_post, uint32_t memory_flag) {
    rvcPostTool& deblock = tools.tools[tool::kPostDeblock];
    rvcPostTool& dering = tools.tools[tool::kDeringing];
    rvcPostTool& clahe = tools.tools[tool::kContrastEnhance];
    rvcPostTool& sharpen = tools.tools[tool::kSharpen];
    deblock.active = deblock.enabled && sc_codec == 0 ? 1 : 0;
    dering.active = dering.enabled ? 1 : 0;
    clahe.active = clahe.enabled && (flags & 0x200) == 0 ? 1 : 0;
    sharpen.active = sharpen.enabled && (flags & 0x400) == 0 ? 1 : 0;
    // Stops the four filters but not the output tool, which is decided at the end regardless.
    if (no_post != 0) deblock.active = dering.active = clahe.active = sharpen.active = 0;
    // The product is taken in 64 bits, since 65536x32768 would already overflow 32.
    const int64_t area = int64_t(w) * h;
    if (deblock.active) {
        // Above the area of 640x360 deblocking is off, and at a width up to 320 or a height up to
        // 180 it runs at strength q. Between them the last table row that fits sets a threshold:
        // 480x270 uses the second row, so q 26 switches the filter off and q 27 runs it at
        // strength 27.
        if (area > 230400) {
            deblock.active = 0;
        } else if (w <= 320 || h <= 180) {
            deblock.strength = q;
        } else {
            static constexpr int32_t kRows[3][3] = {{160, 90, 24}, {320, 180, 26}, {640, 360, 28}};
            int32_t row = 0;
            for (int32_t i = 0; i < 3; ++i)
                if (w >= kRows[i][0] && h >= kRows[i][1]) row = i;
            if (q <= kRows[row][2])
                deblock.active = 0;
            else
                deblock.strength = q;
        }
    }
    // The limit is the area of 1280x720. A picture of exactly that size can still get de-ringing,
    // and it is also large enough for sharpening below.
    if (dering.active && (picture_class == 2 || picture_class == 3 || area > 921600)) dering.active = 0;
    if (sharpen.active && !((w == 640 && h == 480) || area >= 921600)) sharpen.active = 0;
    int32_t flag = 0;
    if (out_format == 0x600) {
        // Allowed screen content always gets the flag. Otherwise the machine must be fast enough:
        // four cores at 2.4 GHz pass alone, two cores at 2.1 GHz only with memory_flag set.
        if (sc_allowed)
            flag = 1;
        else if ((cores >= 4 && cpu_ghz > 2.3f) || (cores >= 2 && cpu_ghz > 2.0f && memory_flag != 0))
            flag = 1;
    }
    output_444 = flag;
    tools.tools[tool::kOutput].enabled = flag;
}

// Clears requests meant to act once, so call it after they have been used. The rebuild flag is not
// among them.
void rvcCDecodeConfig::ClearOneShots() {
    block.step_flag = 0;
    wait_for_idr = 0;
    p12_set = p13_set = p14_set = 0;
}

}  // namespace ns_codec
