// The kernels of the luma-guided chroma up-sampler (I420 to I444), in the
// positions of its table. For every chroma sample a linear model
// chroma = a x luma + b is fitted over the 3x3 neighbourhood of chroma
// samples and of 2x2-averaged luma samples (the plane D) and predicts the
// four full-resolution chroma samples under it; a poor fit falls back to
// the 2x bilinear up-sampling of the block, a flat block is replicated.
// Blocks are at most 8x8 chroma samples; statistics arrays have rows of 8
// entries whatever the block width.
//
//   0 downsample  dst, dst_stride, src, src_stride, W, H (of dst): the
//                 rounded 2x2 means (a + b + c + d + 2) >> 2.
//   1 upsample2x  the shared 2x bilinear up-sampler (special_kernels.h).
//   2 activity    block, stride, W, H -> 1 when max - min > 4 and (max > 160
//                 or min < 96), else 0.
//   3 predict     VL, EC, XLC, SL, SC, row_length (8), W, H, luma,
//                 luma_stride, dst, dst_stride, flags -> non-zero when a
//                 sample failed the fit test. Per sample A = 9 XLC - SL SC,
//                 a = A / (VL + 105.3405), b = (SC - a SL) / 9 (double),
//                 As, Bs = 512 a, 512 b to the nearest integer (halves away
//                 from zero); each of the four outputs (As Y + Bs + 256) >> 9
//                 clamped; the fit passes when VL > 5625, As = 0 or
//                 As A > 192 VC + 20225 (VC = 9 EC - SC^2); the flag is 1
//                 when it passes and no output needed clamping.
//   4 merge       dst, dst_stride, tile, tile_stride, flags, flags_row_length,
//                 W, H: the tile's 2x2 samples where the flag is 0.
//   5 replicate   dst, dst_stride, src, src_stride, W, H: each sample to 2x2.
//   6 statistics  luma_block, luma_stride, chroma_block, chroma_stride, SL,
//                 VL, SC, EC, XLC, W, H: 3x3 sums of D and of the chroma
//                 around each sample (the one-sample border is read):
//                 SL, SC (16-bit), VL = 9 sum L^2 - SL^2, EC = sum C^2,
//                 XLC = sum L C (32-bit).
//   7 statistics8 the same for a whole 8x8 block.
//
// The routines: plain rvcCChromaUpsample_kernel0_c, rvc_upsample2x_bilinear_c
// (1), rvcCChromaUpsample_kernel2_c .. rvcCChromaUpsample_kernel5_c and
// rvcCChromaUpsample_kernel6_c (6 and 7); rvcCChromaUpsample_kernel0_sse2 and
// rvcCDCC_kernel2_sse2 (1) in the SSE2 table; rvcCChromaUpsample_kernel2_sse42
// .. rvcCChromaUpsample_kernel7_sse42 (2 to 7) in the SSE4.2 table. The
// whole-plane form of the same model, which no table installs (rvc_guided_*,
// rvc_upsample2x_bilinear32_sse2, rvc_replicate2x_32_sse2), is in
// chroma_guided_plane.h.
//
// A kernel family (docs/kernels.md): the plain table, then the SSE2 table
// (position 0) and the SSE4.2 table (positions 2 to 7 on top)
// (chroma_guided_forms.h). Every form gives the plain bytes, except that the
// SSE4.2 prediction computes its coefficients as 512 A / (VL + 105.3405) and
// (512 SC - SL x that) x 0.1111111111111111 and rounds halves to even; on
// that level this is the requirement (even_rounding_reference). The two
// differ only where a coefficient lies on or within the last bit of a half.
// Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/special_kernels.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::chroma_guided {

using activity_fn = uint8_t (*)(const uint8_t* block, int64_t stride, int32_t width, int32_t height);
using predict_fn = int32_t (*)(const int32_t* vl, const int32_t* ec, const int32_t* xlc, const uint16_t* sl,
                               const uint16_t* sc, int32_t row_length, int32_t width, int32_t height,
                               const uint8_t* luma, int64_t luma_stride, uint8_t* dst, int64_t dst_stride,
                               uint8_t* flags);
using merge_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* tile, int64_t tile_stride,
                          const uint8_t* flags, int32_t flags_row_length, int32_t width, int32_t height);
using stats_fn = void (*)(const uint8_t* luma_block, int64_t luma_stride, const uint8_t* chroma_block,
                          int64_t chroma_stride, uint16_t* sl, int32_t* vl, uint16_t* sc, int32_t* ec, int32_t* xlc,
                          int32_t width, int32_t height);

inline constexpr int32_t kRowLength = 8;

struct table {
    special::resample_fn downsample;  // 0
    special::resample_fn upsample2x;  // 1
    activity_fn activity;             // 2
    predict_fn predict;               // 3
    merge_fn merge;                   // 4
    special::resample_fn replicate;   // 5
    stats_fn statistics;              // 6
    stats_fn statistics8;             // 7
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
// The plain routines with the SSE4.2 level's prediction arithmetic: the
// reference of the SSE4.2 form.
const table& even_rounding_reference();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::chroma_guided
