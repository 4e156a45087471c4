// The two side records the screen-share decoders exchange with the codec:
//
// - the 36-byte record given with each access unit (rvcDecodeSideInput; the
//   codec reads it with the unit), and
// - the 72-byte record the codec fills about each decoded picture
//   (rvcDecodedSideInfo, whose layout codec/util/decoder_api.h states).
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
