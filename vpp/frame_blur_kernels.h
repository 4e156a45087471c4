// The kernels of frame blur's weighted 5-tap mean, in the positions of its
// table after the 2:1 box down-sampler (slot 0, the bilinear family's down2):
//
//   1 row_pass     P, T, Wt, w, h: for every row r = 0 .. h + 3 and column
//                  i = 0 .. w - 1, T[r][i + 2] = sum(P[r][i + t] x Wt[r][i + t])
//                  / sum(Wt[r][i + t]) over t = 0 .. 4.
//   2 column_pass  O, T, Wt, w, h: for every row y = 0 .. h - 1 and column
//                  i = 0 .. w - 1, O[y][i] = sum(T[y + t][i + 2] x Wt[y + t][i + 2])
//                  / sum(Wt[y + t][i + 2]) over t = 0 .. 4.
//
// P (bytes), Wt (16-bit weights, 1 .. 256) and T (bytes) are (w + 4) x (h + 4)
// with row stride w + 4 elements; O is w x h with stride w. Quotients are
// truncated; a zero weight sum gives 0. w is a multiple of 4 and h at least
// 2; P and Wt keep 8 elements of slack after their end for the AVX2 forms.
// Columns 0, 1, w + 2 and w + 3 of T are neither written nor read.
//
// The routines: plain rvcCFrameBlur_kernel1_c and rvcCFrameBlur_kernel2_c,
// SSE2 rvcCFrameBlur_kernel1_sse2 and rvcCFrameBlur_kernel2_sse2, AVX2
// rvcCFrameBlur_kernel1_avx2 and rvcCFrameBlur_kernel2_avx2.
//
// Plane kernels kept beside the passes (positions 3 to 7; the frame blur
// does not install them and nothing calls them). Planes without a stride
// are groups of 16 bytes back to back: rows x (width >> 4) groups, at least
// one a row.
//
//   3 level_stretch     plane, width, rows: in place, v becomes
//                       min(255, max(0, 53 v - 6144) >> 4) (116 and below
//                       give 0, 193 and above 255). The SSE2 form is
//                       rvc_level_stretch_sse2; rvc_level_stretch_avx2 (groups
//                       of 32, width >> 5 a row) is this position with the
//                       width rounded down to a multiple of 32.
//   4 midrange_split    p, q, width, rows: in place on q, where 14 <= q <=
//                       241, q becomes (q x 19661 >> 16) + (p x 45875 >> 16)
//                       (rvc_midrange_blend_sse2); other bytes stay.
//   5 midrange_weighted as 4, q becomes ((7 p + 3 q) x 6554) >> 16: the AVX2
//                       routine rvc_midrange_blend_avx2 with the width rounded
//                       down to a multiple of 32 (it rounds differently from
//                       position 4: p = q = 100 gives 100 here, 99 there).
//   6 box_mean          dst, dst_stride, src, src_stride, width, height:
//                       (28 S + (S >> 1)) >> 8 with S the 3x3 sum around the
//                       sample, reading one row and one column beyond every
//                       edge (rvc_box3x3_mean_sse2 for widths of 16 and more,
//                       rvc_box3x3_mean_avx2 for 32 and more; narrower planes
//                       or a single row go to the plain form).
//   7 box_mean_in_place scratch, plane, width, height: in place on a plane
//                       whose stride is its width, (S x 7282) >> 16 with the
//                       edge samples repeated outside the plane, through the
//                       scratch buffer of width x height bytes
//                       (rvc_box3x3_mean_inplace_avx2 for widths that are
//                       multiples of 16 from 32, even heights from 4 and a
//                       multiple of 256 samples; other sizes go to the plain
//                       form).
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (frame_blur_forms.h), each equal to the plain one bit for
// bit. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::frame_blur {

using row_fn = void (*)(const uint8_t* p, uint8_t* t, const uint16_t* wt, int32_t w, int32_t h);
using column_fn = void (*)(uint8_t* o, const uint8_t* t, const uint16_t* wt, int32_t w, int32_t h);
using stretch_fn = void (*)(uint8_t* plane, int32_t width, int32_t rows);
using blend_fn = void (*)(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows);
using box_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                        int32_t height);
using box_in_place_fn = void (*)(uint8_t* scratch, uint8_t* plane, int32_t width, int32_t height);

struct table {
    row_fn row_pass;        // 1
    column_fn column_pass;  // 2
    stretch_fn level_stretch;           // 3
    blend_fn midrange_split;            // 4
    blend_fn midrange_weighted;         // 5
    box_fn box_mean;                    // 6
    box_in_place_fn box_mean_in_place;  // 7
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::frame_blur
