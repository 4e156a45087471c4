// Pixel byte-order conversions between 3- and 4-byte pixels. Plain C++
// reference forms; the destination must not overlap the source.
#pragma once

#include <cstdint>

namespace Orrery {

// Keeps the first three bytes of every 4-byte pixel: s0 s1 s2 s3 -> s0 s1 s2.
// Rows are `src_pitch` and `dst_pitch` bytes apart.
void Reduce32To24(const uint8_t* src, uint64_t src_pitch, uint8_t* dst, uint64_t dst_pitch, uint32_t width,
                  uint32_t height);

}  // namespace Orrery
