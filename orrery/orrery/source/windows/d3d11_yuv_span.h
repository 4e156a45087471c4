// The YUV 4:2:0 row kernel family of the Direct3D 11 drawers' span form: one
// output row of an unscaled, unturned quad, luma texel for texel, chroma
// bilinear at the weights the clamped linear sampler takes there (1/4 and 3/4
// in both directions), converted to 8-bit RGB in fixed point.
//
// For pixel i of the row, at column a = phase + i (relative to the chroma
// pointers' column 0, which holds the chroma of luma columns 0 and 1):
//   m = a / 2, far = (a even) ? m - 1 : m + 1
//   c(col) = 3 * near[col] + far_row[col]          (vertical, quarters)
//   C = 3 * c(m) + c(far)                          (0..4080: sixteenths)
//   d = C - 2040                                   (the chroma less 127.5, in sixteenths)
//   s = 16 * Y - luma_offset                       (sixteenths of the luma)
//   R = (luma * s + rv * dv + 2^15) >> 16
//   G = (luma * s + gu * du + gv * dv + 2^15) >> 16
//   B = (luma * s + bu * du + 2^15) >> 16,         each clamped to 0..255,
// the coefficients in Q12 of the float conversions (within 1 of them).
// Readable: y[0 .. count-1], the chroma rows at columns -1 .. (phase + count - 1) / 2 + 1.
//
//   ref   plain C++ (the reference)
//   sse2  16 pixels a step
//   avx2  32 pixels a step
//   avx512icl  16 pixels a register (AVX-512 with VBMI and VNNI)
//
// Every form gives the reference's bytes (integer arithmetic, 16-bit
// multiply-adds into 32-bit sums that cannot overflow).
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "orrery/orrery/source/windows/d3d11_yuv_span_row.h"

#include <cstdint>
#include <span>

namespace Orrery::kernels::yuv_span {

using fn = void (*)(const row& r, int32_t count, uint8_t* out);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace Orrery::kernels::yuv_span
