// The kernels of face beautification (face_beauty.h) that are its own,
// positions 7 to 15 of its kernel table (0 and 1 are the bilinear family's
// 2:1 and 4:1 box means, 2 the special method's 2x bilinear up-sampler, 3 to
// 5 the guided family's; position 6 is never called and has no routine).
// Planes are a pointer to the first sample and a stride in elements; sizes
// in samples. No kernel checks its arguments or keeps state.
//
//   7 add_detail          y, y_stride, detail, d_stride, dst, dst_stride,
//                         W, H, gain: clamp(((Y + D - 128) gain) >> 6, 0,
//                         255), the shift arithmetic; the algorithm passes
//                         64 (clamp(Y + D - 128)). The vector forms form the
//                         product in 16-bit lanes (the plain bytes while it
//                         fits, so for gains -85..85). dst may be y.
//   8 detail_weight       guided, yh, mean, stride (all three), dst,
//                         dst_stride, W, H, slope, offset: with
//                         w = clamp(offset + slope |mean - Y|, 0, 256),
//                         clamp(((w (G - Y)) >> 8) + 128, 0, 255).
//   9 skin_probability    y, u, v, stride (all three), prob, prob_stride,
//                         W, H, model (nine floats): the face's colour model
//                         at each sample, 0..128.
//  10 mask_falloff        prob, prob_stride, columns (W ints), rows (H ints),
//                         mask, mask_stride, W, H: f = clamp((384 - column -
//                         row) >> 1, 0, 128); mask = max(mask, f prob >> 7).
//  11 guided_coefficients var (16-bit), skin, smooth, stride (all), a, b,
//                         ab_stride, W, H, scale, eps (floats): q =
//                         trunc(V scale / (V + max(eps, 1e-6))), t = q < 256 ?
//                         ((q - 255) w) >> 7 : 0, a = 255 + t, b = (-t S) >> 8.
//  12 transpose_to16      src, src_stride, W, H, guide_t (bytes), gt_stride,
//                         c0, c1 (16-bit), c_stride: the H x W transpose of
//                         src into guide_t, and twice 128 times it.
//  13 edge_recursive      v (16-bit), v_stride, guide, g_stride, W, H, c1,
//                         c2, direction (+1 down the rows, -1 up): for each
//                         row after the first in that direction and each
//                         column, D = guide(cur) - guide(prev), k = c1 - c2 |D|,
//                         e = D < 0 ? 16 : D < 8 ? 16 - 2D : 0; when k >= 0
//                         v(cur) -= (k e (v(cur) - v(prev)) + 16384) >> 15.
//  14 average_transpose   x, y (16-bit), xy_stride, W, H, dst (16-bit),
//                         dst_stride: the H x W transpose of (x + y + 1) >> 1.
//  15 average_to8         x, y (16-bit), xy_stride, W, H, dst, dst_stride:
//                         min(255, (x + y + 128) >> 8).
//                         Both read x and y as unsigned values, any pair.
//
// The 16-bit values of positions 12 to 15 lie in 0..32640 (128 times a
// sample, and averages of such). A kernel family (docs/kernels.md): the
// plain table, then the SSE2 table (face_beauty_forms.h: positions 7 to 11),
// the SSE4.1 table (positions 12 to 15) and the AVX2 table (positions 7 to
// 15), each equal to the plain one byte for byte in the domain above. A
// processor with SSE2 but without SSE4.1 runs the plain forms of 12 to 15.
// Any thread.
//
// The routines: position N of the "sse2" (7 to 11), "sse41" (12 to 15) and
// "avx2" (7 to 15) tables is rvcCFaceBeautification_kernelN_sse2, _sse41
// and _avx2; the plain routines are the algorithm's own. Positions 0 to 6 are
// named in the families that hold them (bilinear_kernels.h,
// special_kernels.h, guided_kernels.h).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ns_vpp::kernels::beauty {

using add_detail_fn = void (*)(const uint8_t* y, int64_t y_stride, const uint8_t* detail, int64_t d_stride,
                               uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height, int32_t gain);
using detail_weight_fn = void (*)(const uint8_t* guided, const uint8_t* yh, const uint8_t* mean, int64_t stride,
                                  uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height, int32_t slope,
                                  int32_t offset);
using skin_probability_fn = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t stride,
                                     uint8_t* prob, int64_t prob_stride, int32_t width, int32_t height,
                                     const float* model);
using mask_falloff_fn = void (*)(const uint8_t* prob, int64_t prob_stride, const int32_t* columns, const int32_t* rows,
                                 uint8_t* mask, int64_t mask_stride, int32_t width, int32_t height);
using guided_coefficients_fn = void (*)(const uint16_t* var, const uint8_t* skin, const uint8_t* smooth,
                                        int64_t stride, uint8_t* a, uint8_t* b, int64_t ab_stride, int32_t width,
                                        int32_t height, float scale, float eps);
using transpose_to16_fn = void (*)(const uint8_t* src, int64_t src_stride, int32_t width, int32_t height,
                                   uint8_t* guide_t, int64_t gt_stride, int16_t* c0, int16_t* c1, int64_t c_stride);
using edge_recursive_fn = void (*)(int16_t* v, int64_t v_stride, const uint8_t* guide, int64_t g_stride,
                                   int32_t width, int32_t height, int32_t c1, int32_t c2, int32_t direction);
using average_transpose_fn = void (*)(const int16_t* x, const int16_t* y, int64_t xy_stride, int32_t width,
                                      int32_t height, int16_t* dst, int64_t dst_stride);
using average_to8_fn = void (*)(const int16_t* x, const int16_t* y, int64_t xy_stride, int32_t width,
                                int32_t height, uint8_t* dst, int64_t dst_stride);

struct table {
    add_detail_fn addDetail;                    // 7
    detail_weight_fn detailWeight;              // 8
    skin_probability_fn skinProbability;        // 9
    mask_falloff_fn maskFalloff;                // 10
    guided_coefficients_fn guidedCoefficients;  // 11
    transpose_to16_fn transposeTo16;            // 12
    edge_recursive_fn edgeRecursive;            // 13
    average_transpose_fn averageTranspose;      // 14
    average_to8_fn averageTo8;                  // 15
};

const table& plain();

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The role of each position of face beautification's kernel table (0 to 6
// are served by the bilinear, special and guided families; 6 is never
// called; this table holds 7 to 15).
enum role : int32_t {
    boxHalve = 0,
    boxQuarter = 1,
    upsample2x = 2,
    integralImages = 3,
    guidedApply = 4,
    boxMeanVariance = 5,
    guidedApplyFloat = 6,
    addDetail = 7,
    detailWeight = 8,
    skinProbability = 9,
    maskFalloff = 10,
    guidedCoefficients = 11,
    transposeTo16 = 12,
    edgeRecursive = 13,
    averageTranspose = 14,
    averageTo8 = 15,
};
static_assert(offsetof(table, addDetail) == (addDetail - addDetail) * sizeof(void*) &&
              offsetof(table, skinProbability) == (skinProbability - addDetail) * sizeof(void*) &&
              offsetof(table, averageTo8) == (averageTo8 - addDetail) * sizeof(void*));

}  // namespace ns_vpp::kernels::beauty
