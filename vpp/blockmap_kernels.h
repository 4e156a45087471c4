// The kernels of the block map helper (blockmap_helper.h), in the positions
// of its table. Planes are a pointer to the first sample and a stride in
// bytes (position 3's destination: in int16 elements); sizes are counted in
// samples. No kernel checks its arguments, allocates or keeps state; a
// width or height of 0 or less writes nothing and sums to 0. Sums wrap
// modulo 2^32.
//
//   0 downsample   src, src_stride, dst, dst_stride, W, H (of dst): the
//                  rounded 2x2 means (a + b + c + d + 2) >> 2 (the bilinear
//                  scaler's 2:1 box mean, bilinear_kernels.h, in its SSE2
//                  form on the SSE2 level and its AVX2 form on the AVX2 one).
//   1 upsample2x   the shared 2x bilinear up-sampler (special_kernels.h).
//   2 planeSum     the shared plane sum (special_kernels.h).
//   3 absDiff      dst (int16), dst_stride, src, src_stride, value, W, H:
//                  D = |S - (value & 255)|; returns the sum of D.
//   4 linearModel  dst, dst_stride, y, y_stride, u, u_stride, v, v_stride,
//                  model (wY, wU, wV, offset as float), W, H:
//                  t = ((Y wY + U wU) + V wV) + offset in single precision,
//                  truncated to int32; below 8 (or out of the int32 range)
//                  gives 0, above 255 gives 255; returns the sum of the
//                  written samples.
//   5 sumSquares   p, stride, W, H -> sum of S^2.
//   6 sumProducts  a, a_stride, b, b_stride, W, H -> sum of A B.
//   7 min3x3       dst, dst_stride, src, src_stride, W, H: the smallest of
//                  the nine samples around each position; reads one sample
//                  beyond every side of the source. dst must not overlap src.
//   8 mean3x3      as 7 with s = the sum of the nine samples and
//                  D = (28 s + (s >> 1)) >> 8.
//   9 highlightLift p, stride, W, H: in place, d = max(s - 128, 0),
//                  s' = min(255, s + (d*d >> 9)) (160 -> 162, 234 -> 255).
//
// A kernel family (docs/kernels.md): the plain table, then the SSE2 table
// (every position) and the AVX2 table (positions 0 and 3-9 replaced)
// (blockmap_forms.h). Every form gives the plain bytes and sums at every
// size and reads no byte the plain routine does not. Any thread.
//
// The routines: position N of the "ref", "sse2" and "avx2" tables is
// rvcCBlockMapHelper_kernelN_c, _sse2 and _avx2 for N = 3 to 9; position 0
// is rvc_downsample2x_box_c, _sse2 and _avx2, position 1
// rvc_upsample2x_bilinear_c and _sse2, position 2 rvc_plane_sum_c and _sse2
// (the SSE2 forms of 1 and 2 stay on the AVX2 level).
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/special_kernels.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::blockmap {

using abs_diff_fn = uint32_t (*)(int16_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride,
                                 int32_t value, int32_t width, int32_t height);
using model_fn = uint32_t (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* y, int64_t y_stride, const uint8_t* u,
                              int64_t u_stride, const uint8_t* v, int64_t v_stride, const float* model, int32_t width,
                              int32_t height);
using products_fn = uint32_t (*)(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride, int32_t width,
                                 int32_t height);

struct table {
    bilinear::fixed_fn downsample;       // 0
    special::resample_fn upsample2x;     // 1
    special::sum_fn plane_sum;           // 2
    abs_diff_fn abs_diff;                // 3
    model_fn linear_model;               // 4
    special::sum_fn sum_squares;         // 5
    products_fn sum_products;            // 6
    special::resample_fn min3x3;         // 7
    special::resample_fn mean3x3;        // 8
    special::in_place_fn highlight_lift; // 9
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::blockmap
