// The scaled YUV row kernel family of the Direct3D 11 drawers' span form: one
// output row of a planar (I420/YV12) or NV12 quad drawn scaled, each plane
// read bilinearly (or nearest) at weights the caller worked out as the
// device's sampler takes them, converted to 8-bit RGB in fixed point.
//
// In two steps, with s(top, bottom, wy) the plane's two texel rows:
//   blend:  b[x] = (top[x] * (256 - wy) + bottom[x] * wy + 8) >> 4      (0..4080, sixteenths)
//           for x in 0 .. columns - 1 (NV12: U and V taken apart), b[columns] = 0
//   pixel:  Q = (b[i] * (w & 0xFFFF) + b[i + 1] * (w >> 16) + 128) >> 8 (sixteenths)
//           with i, w the pixel's tap; Y = Q of the luma, du = Q(U) - 2040, dv = Q(V) - 2040
//           s = luma * (Y - luma_offset) + 2^15
//           R = (s + rv * dv) >> 16, G = (s + gu * du + gv * dv) >> 16, B = (s + bu * du) >> 16,
//           each clamped to 0..255,
// the coefficients those of the unscaled row family (d3d11_yuv_span_row.h).
// The two roundings to sixteenths keep every channel within about 0.2 of
// the float conversion of the exact filtered values.
//
//   ref   plain C++ (the reference)
//   sse2  blends 16 texels, converts 4 pixels a step (taps read one by one)
//   avx2  blends 32 texels, converts 8 pixels a step (taps gathered)
//
// Every form gives the reference's bytes (integer arithmetic, 16-bit
// multiply-adds into 32-bit sums that cannot overflow).
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row_data.h"

#include <cstdint>
#include <span>

namespace Orrery::kernels::yuv_scaled_row {

using fn = void (*)(const row& r, int32_t count, uint8_t* out);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace Orrery::kernels::yuv_scaled_row
