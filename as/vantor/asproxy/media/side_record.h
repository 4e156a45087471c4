// The two side records the screen-share decoders exchange with the codec:
//
// - the 36-byte record given with each access unit (rvcDecodeSideInput; the
//   codec reads it with the unit), and
// - the 72-byte record the codec fills about each decoded picture
//   (rvcDecodedSideInfo, the block the output descriptor's ext points to).
//
// This header is the one statement of the 72-byte layout. The video range
// and the screen-share picture type are both small codes of the same record:
// the range keeps byte 16, where every reader of the camera stream finds it,
// and the picture type has the byte after it (17), so a screen stream's
// pictures carry both. The picture-ROI record pointer is at byte 56 and the
// 64-bit word at byte 64 is the ROI mask / no-post-processing word, never a
// pointer.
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
//    48    8 reserved          the core leaves it 0
//    56    8 roi_record        picture-ROI record, or null
//    64    8 no_postprocess    ROI mask word; non-zero: no post-processing
//
// The 36-byte unit record: bytes 0-1 the frame number (little-endian),
// byte 3 the layer, bytes 12-15 the value 1, everything else 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/util/decoder_api.h"

namespace ns_util {

inline constexpr uint8_t kSidePictureNonKey = 1;
inline constexpr uint8_t kSidePictureKey = 2;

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
    uint64_t reserved48 = 0;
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

// The camera decoder's view of the same block reads the same bytes.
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

// In the picture-ROI record: the 32-bit word the application-share decoder
// hands on (the record's twelfth word).
inline constexpr size_t kRoiRecordMixWordOffset = 44;

// The unit record of one screen-share access unit.
inline void FillShareUnitSide(rvcDecodeSideInput* side, uint16_t frame_number, uint8_t layer) {
    *side = rvcDecodeSideInput{};
    uint8_t bytes[sizeof(rvcDecodeSideInput)] = {};
    std::memcpy(bytes, &frame_number, sizeof(frame_number));
    bytes[3] = layer;
    const uint32_t one = 1;
    std::memcpy(bytes + 12, &one, sizeof(one));
    std::memcpy(static_cast<void*>(side), bytes, sizeof(bytes));
}

inline uint16_t ShareUnitFrameNumber(const rvcDecodeSideInput& side) {
    uint16_t value = 0;
    std::memcpy(&value, &side, sizeof(value));
    return value;
}

inline uint8_t ShareUnitLayer(const rvcDecodeSideInput& side) {
    uint8_t bytes[sizeof(rvcDecodeSideInput)];
    std::memcpy(bytes, &side, sizeof(bytes));
    return bytes[3];
}

}  // namespace ns_util
