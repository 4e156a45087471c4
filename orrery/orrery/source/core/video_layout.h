// Byte layout of video pictures in memory by frame pixel format (the
// `VideoFormat` codes): row bytes of the first plane and the bytes a whole
// picture occupies. 24-bit rows are padded to a multiple of 4 bytes; 4:2:0
// pictures have even sizes. Sums are 64-bit, so no size wraps.
#pragma once

#include <cstdint>

namespace Orrery {

// Bytes of a 24-bit row: (width x 24 + 31) / 8, rounded down to a multiple of 4.
inline uint64_t Stride24(uint32_t width) { return ((uint64_t{width} * 24 + 31) / 8) & ~uint64_t{3}; }

// Bytes of a row of the first plane; 0 for a format without a layout here.
uint64_t VideoRowBytes(int32_t format, uint32_t width);
// Bytes of the whole picture (all planes); 0 for a format without a layout here.
uint64_t VideoPictureBytes(int32_t format, uint32_t width, uint32_t height);
// 4:2:0 formats (I420, YV12, NV12, NV21 and I420 with alpha).
bool IsVideoFormat420(int32_t format);
// Packed 4:2:2 formats (YUY2, UYVY).
bool IsVideoFormat422(int32_t format);
// 24-bit formats stored bottom-up (the picture's top row is stored last).
inline bool IsVideoFormatBottomUp(int32_t format) { return format == 6 || format == 8; }

}  // namespace Orrery
