// The codec's decoder interface and the records it exchanges with its
// callers: decode input (access units as byte streams or NAL arrays), the
// settings record of parameter 7, the 72-byte picture side-information block
// and the creation entry point.
//
// rvcCreateDecoderInterface lives with the decoder wrapper (library
// codec_wrapper). Tests of the codec's callers may install a creator of their
// own with rvcSetDecoderCreator; while one is installed it is used instead of
// the wrapper.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/util/buffer_pool.h"
#include "codec/util/err_help.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

namespace ns_util {

inline constexpr int32_t PROFILE_CAMERA_DESKTOP = 0;
inline constexpr int32_t PROFILE_CAMERA_MOBILE = 1;
inline constexpr int32_t PROFILE_MOVIE_DESKTOP = 2;
inline constexpr int32_t PROFILE_MOVIE_MOBILE = 3;
inline constexpr int32_t PROFILE_SCREEN_DESKTOP = 4;
inline constexpr int32_t PROFILE_SCREEN_MOBILE = 5;

// Decoder parameters and controls.
namespace decparam {
inline constexpr int32_t settings = 7;
inline constexpr int32_t hardware_decode = 8;
inline constexpr int32_t wait_for_idr = 9;     // 1: reset and wait for the next IDR picture
inline constexpr int32_t picture_memory = 10;  // 8 bytes: the picture-memory figures of the last unit
inline constexpr int32_t name = 15;
inline constexpr int32_t parse_sequence_header = 0x70000018;
}  // namespace decparam

struct rvcDecoderInitParam {
    uint64_t reserved0 = 0;
    rvcIBufferCallBack* buffer_callback = nullptr;
    rvcIEventCallBack* event_callback = nullptr;
    uint64_t reserved1 = 0;
    uint64_t reserved2 = 0;
};

// Values of the settings record's fields.
inline constexpr uint16_t CONNECT_POINT_TO_POINT = 2;
inline constexpr uint16_t CONNECT_POINT_TO_DEVICE = 0x300;
inline constexpr int32_t DECODE_INPUT_MODE_FRAME = 0;
inline constexpr int32_t DECODE_INPUT_MODE_NAL = 1;
inline constexpr uint16_t CODEC_MODE_SOFTWARE = 0;
inline constexpr uint16_t CODEC_MODE_SOFTWARE_WPP = 1;
inline constexpr uint16_t CODEC_MODE_HARDWARE = 2;
inline constexpr int32_t PROC_LEVEL_LOW_QUALITY = 0;
inline constexpr int32_t PROC_LEVEL_MEDIUM_QUALITY = 1;
inline constexpr int32_t PROC_LEVEL_HIGH_QUALITY = 2;
inline constexpr int32_t FLAG_NON_POST_PROCESS = 0;
inline constexpr int32_t FLAG_POST_PROCESS = 1;

// The settings record of parameter 7 (64 bytes).
struct rvcDecodeSettings {
    // Low byte: connect type (0 or 2); bits 8-11 connect class; bits 12-15
    // connect subclass.
    uint16_t connect_mode = 0;
    uint16_t pad0 = 0;
    int32_t decode_input_mode = 0;
    // Low byte: CODEC_MODE_*; high byte: screen codec byte.
    uint16_t codec_mode = 0;
    uint16_t pad1 = 0;
    int32_t postproc_level = 0;
    int32_t postproc_flag = 0;
    // Bit 0 copy-back, bits 4-7 API, bit 31 any adapter.
    int32_t hw_mode = 0;
    uint8_t rest[40] = {};
};
static_assert(sizeof(rvcDecodeSettings) == 64);
static_assert(offsetof(rvcDecodeSettings, hw_mode) == 20);

// The side-input block every unit entry of a call points to (the caller's
// per-unit record handed to the core with control 0x800001).
struct rvcDecodeSideInput {
    uint32_t words[9] = {};
};
static_assert(sizeof(rvcDecodeSideInput) == 36);

// One NAL unit of a NAL-array access unit: without start code, still escaped.
// Only the first entry's side record is used.
struct rvcNalEntry {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t length2 = 0;
    rvcDecodeSideInput* side = nullptr;
    uint32_t side_size = 0;
};

// One access unit. Kind 0 or 1: an Annex B byte stream in `single` (kind 1
// also needs length2 == length); kind 2: an array of NAL units in `list`
// (entries, capacity in count, entries used in count2).
struct rvcAccessUnit {
    int32_t kind = 0;
    union {
        struct {
            const uint8_t* data;
            uint32_t length;
            uint32_t length2;
        } single;
        struct {
            rvcNalEntry* entries;
            uint32_t count;
            uint32_t count2;
        } list;
    };
    // Kind 1: the caller's side record for this unit (the screen-share
    // decoders pass a 36-byte rvcDecodeSideInput), or null.
    rvcDecodeSideInput* side = nullptr;
    uint32_t side_size = 0;
};

// One decode call's input: au_count must be 1 and au_kind 1.
struct rvcDecodeInput {
    rvcAccessUnit* au = nullptr;
    uint32_t au_count = 1;
    uint32_t au_kind = 1;
    void* reserved = nullptr;
};

// The 72-byte side-information block the decoder fills about each picture
// (the block the output descriptor's ext points to, extSize 72). This is the
// one statement of its layout. The video range and the screen-share picture
// type are both small codes of the same record: the range keeps byte 16,
// where every reader of the camera stream finds it, and the picture type has
// the byte after it (17), so a screen stream's pictures carry both. The
// picture-ROI record pointer is at byte 56 and the 64-bit word at byte 64 is
// the ROI mask / no-post-processing word, never a pointer.
//
//   off size field
//     0    4 sar_width         sample aspect
//     4    4 sar_height
//     8    4 dar_width         display aspect
//    12    4 dar_height
//    16    1 video_range       1 limited, 2 full, 0 unknown
//    17    1 picture_type      1 non-key, 2 key (screen streams), 0 unknown
//    18    2 reserved
//    20    4 display_width     first value of the video-assist record
//    24    4 display_height    second value of the video-assist record
//    28   16 rect              picture rectangle {x, y, width, height}, int32;
//                              a negative width or height means absent
//    44    4 reserved
//    48    8 surface_ref       hardware pictures: the GPU surface; else 0
//    56    8 roi_record        picture-ROI record, or null
//    64    8 no_postprocess    ROI mask word; non-zero: no post-processing
struct rvcDecodedSideInfo {
    uint32_t sar_width = 0;
    uint32_t sar_height = 0;
    uint32_t dar_width = 0;
    uint32_t dar_height = 0;
    uint8_t video_range = 0;
    uint8_t picture_type = 0;
    uint8_t reserved18[2] = {};
    uint32_t display_width = 0;
    uint32_t display_height = 0;
    int32_t rect_x = 0;
    int32_t rect_y = 0;
    int32_t rect_width = 0;
    int32_t rect_height = 0;
    uint32_t reserved44 = 0;
    uint64_t surface_ref = 0;
    const uint8_t* roi_record = nullptr;
    uint64_t no_postprocess = 0;
};
static_assert(sizeof(rvcDecodedSideInfo) == 72);
static_assert(offsetof(rvcDecodedSideInfo, video_range) == 16);
static_assert(offsetof(rvcDecodedSideInfo, picture_type) == 17);
static_assert(offsetof(rvcDecodedSideInfo, display_width) == 20);
static_assert(offsetof(rvcDecodedSideInfo, display_height) == 24);
static_assert(offsetof(rvcDecodedSideInfo, rect_x) == 28);
static_assert(offsetof(rvcDecodedSideInfo, rect_height) == 40);
static_assert(offsetof(rvcDecodedSideInfo, roi_record) == 56);
static_assert(offsetof(rvcDecodedSideInfo, no_postprocess) == 64);

// The camera decoder's view of the same 72 bytes.
struct rvcDecodedPictureInfo {
    uint32_t sar_num = 0;
    uint32_t sar_den = 0;
    uint64_t value64 = 0;
    uint8_t range_code = 0;  // 1 limited, 2 full
    uint8_t pad[3] = {};
    uint32_t value_a = 0;
    uint32_t value_b = 0;
    int32_t visible_x = 0;
    int32_t visible_y = 0;
    int32_t visible_w = 0;
    int32_t visible_h = 0;
    uint32_t pad2 = 0;
    uint64_t reserved48 = 0;
    void* pointer = nullptr;
    uint64_t value_c = 0;
};
static_assert(sizeof(rvcDecodedPictureInfo) == sizeof(rvcDecodedSideInfo));
static_assert(offsetof(rvcDecodedPictureInfo, sar_num) == offsetof(rvcDecodedSideInfo, sar_width));
static_assert(offsetof(rvcDecodedPictureInfo, sar_den) == offsetof(rvcDecodedSideInfo, sar_height));
static_assert(offsetof(rvcDecodedPictureInfo, range_code) == offsetof(rvcDecodedSideInfo, video_range));
static_assert(offsetof(rvcDecodedPictureInfo, value_a) == offsetof(rvcDecodedSideInfo, display_width));
static_assert(offsetof(rvcDecodedPictureInfo, value_b) == offsetof(rvcDecodedSideInfo, display_height));
static_assert(offsetof(rvcDecodedPictureInfo, visible_x) == offsetof(rvcDecodedSideInfo, rect_x));
static_assert(offsetof(rvcDecodedPictureInfo, visible_h) == offsetof(rvcDecodedSideInfo, rect_height));
static_assert(offsetof(rvcDecodedPictureInfo, pointer) == offsetof(rvcDecodedSideInfo, roi_record));
static_assert(offsetof(rvcDecodedPictureInfo, value_c) == offsetof(rvcDecodedSideInfo, no_postprocess));

class rvcIDecoder {
public:
    virtual ~rvcIDecoder() = default;
    virtual rvcResult Init(const rvcDecoderInitParam* params, int32_t work_mode, void* reserved) = 0;
    virtual rvcResult Uninit() = 0;
    // A null output gives 0xFF17FFBF; otherwise exactly DecodeEx.
    virtual rvcResult Decode(const rvcDecodeInput* input, rvcVppPicDesc* output) {
        if (output == nullptr) return static_cast<rvcResult>(0xFF17FFBFu);
        return DecodeEx(input, output);
    }
    virtual rvcResult DecodeEx(const rvcDecodeInput* input, rvcVppPicDesc* output) = 0;
    virtual rvcResult SetParam(int32_t id, void* data) = 0;
    virtual rvcResult GetParam(int32_t id, void* out) = 0;
    // Two reserved operations: 0, nothing done.
    virtual rvcResult Reserved1(void*, void*) { return 0; }
    virtual rvcResult Reserved2(void*, void*) { return 0; }
    virtual rvcResult Control(int32_t code, void* in, void* out) = 0;
};

using rvcDecoderCreator = rvcResult (*)(rvcIDecoder** out, int32_t profile);

// Installs (or, with null, removes) a creator used instead of the decoder
// wrapper (tests of the codec's callers).
void rvcSetDecoderCreator(rvcDecoderCreator creator);
rvcDecoderCreator rvcInstalledDecoderCreator();
// A decoder for `profile` into *out (0). Null out: 0xFFD3FFBF; no memory:
// -16, nothing stored. Defined by the decoder wrapper's library.
rvcResult rvcCreateDecoderInterface(rvcIDecoder** out, int32_t profile);

class rvcITraceCallBack;
// Installs `sink` (not owned; null turns tracing off) as the codec-wide trace
// sink with every level enabled; the first argument is ignored. Returns 0.
rvcResult rvcRegisterTrace(int32_t ignored, rvcITraceCallBack* sink);
// As rvcRegisterTrace for kind 1; any other kind does nothing. Returns 0.
rvcResult rvcRegisterTraceForKind(int32_t kind, rvcITraceCallBack* sink);

}  // namespace ns_util
