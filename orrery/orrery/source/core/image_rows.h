// The row kernels under the graph's plain image operations (image_kernels.h),
// plain C++ reference first, vector forms chosen from the CPU word
// (docs/kernels.md; tests/checkdsp holds every form to the reference).
//
//   reduce32to24       4-byte pixels to their first three bytes
//   reduce32to24_swap  the same with the first and third byte exchanged
//   premultiply32      each of the first three bytes times the fourth, >> 8;
//                      the fourth kept
//   blend_onto32/24    a straight-alpha 4-byte source over a 4- (fourth byte
//                      untouched) or 3-byte destination: for a source alpha
//                      a > 0, d = ((s * a) >> 8) + ((d * (255 - a)) >> 8);
//                      a = 0 leaves the pixel
//   bilinear_h32       one source row of 4-byte pixels sampled at `count`
//                      output columns: out[4j + k] = row[4 x0[j] + k] *
//                      (2048 - w[j]) + row[4 x1[j] + k] * w[j] (w < 2048)
//   bilinear_v         two such weighted rows to bytes: d[n] = ((2048 - wy) *
//                      top[n] + wy * bottom[n]) >> 22 (wy < 2048)
//   rotate32           a plane of 4-byte pixels turned 90, 180 or 270 degrees
//                      clockwise into a plane of the turned size
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace Orrery::kernels::image_rows {

using convert_fn = void (*)(const uint8_t* src, uint8_t* dst, uint32_t width);
using hmix_fn = void (*)(const uint8_t* row, const uint32_t* x0, const uint32_t* x1, const uint32_t* w,
                         uint32_t count, uint32_t* out);
using vmix_fn = void (*)(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t count, uint8_t* dst);
// Source `width` x `height` pixels; the destination is height x width for 90
// and 270, width x height for 180.
using rotate_fn = void (*)(int32_t angle, const uint8_t* src, int64_t src_pitch, uint32_t width, uint32_t height,
                           uint8_t* dst, int64_t dst_pitch);

struct table {
    convert_fn reduce32to24;
    convert_fn reduce32to24_swap;
    convert_fn premultiply32;
    convert_fn blend_onto32;
    convert_fn blend_onto24;
    hmix_fn bilinear_h32;
    vmix_fn bilinear_v;
    rotate_fn rotate32;
};

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace Orrery::kernels::image_rows
