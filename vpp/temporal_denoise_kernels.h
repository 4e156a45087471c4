// The kernels of the temporal denoise (temporal_denoise.h) and of its
// temporal-spatial core (temporal_spatial_denoise.h), in the positions of
// their tables. Samples are unsigned bytes; planes are a pointer to the
// first processed sample and a stride in bytes; masks hold 0 or 1; a
// threshold map holds one byte per cell of k x k samples (cell (y / k,
// x / k) governs sample (x, y)) and has its own stride. A width or height
// of 0 or less writes nothing. No routine checks its arguments, allocates
// or keeps state.
//
// The core's table (positions 0 .. 14):
//   0 box5        src, dst, colsum (uint16, >= max(stride, width + 16)
//                 entries, scratch), width, height, stride: dst = (S x 2621)
//                 >> 16 with S the 5x5 sum around the sample; reads rows
//                 -2 .. height + 2, columns -2 .. width + 1 (the vector
//                 forms up to width + 13).
//   1 box3        dst, dst_stride, src, src_stride, width, height: the 3x3
//                 sum, at most 255; reads one row and column around the
//                 area; nothing unless width >= 2 and height >= 3.
//   2 plane_sum   src, stride, width, height: the sum of the samples.
//   3 mask_half   dst, dst_stride, src, src_stride, map, map_stride, width,
//                 height: 1 where src > the map cell (k = 2).
//   4 mask_16     dst, dst_stride, a, b, src_stride, map, map_stride, width,
//                 height: 1 where a > t or b > min(9t, 254) (k = 16).
//   5 mask_4      as 4 with k = 4.
//   6 drop_lone   mask, count, stride, width, height: mask = 0 where count
//                 < 3.
//   7 mean4       dst, dst_stride, p0, p1, p2, p3, src_stride, width,
//                 height: (p0 + p1 + p2 + p3 + 2) >> 2.
//   8 median2     dst, dst_stride, prev, cur, src_stride, width, height, T:
//                 cur where |prev - cur| >= T; else the median m of cur and
//                 its four neighbours with prev's four neighbours, and m
//                 where |cur - m| < T. Reads one sample around the area.
//   9 weighted    dst, dst_stride, p0, p1, prev, cur, motion, src_stride,
//                 width, height, T: motion < 20 the mean of the four planes,
//                 < 200 median2, else cur.
//  10 chroma_pick dst, dst_stride, p0, p1, p2, cur, motion, src_stride,
//                 width, height: cur where motion >= 20, else the mean.
//  11 diff16      sum, sqsum, absdiff, a, b, stride: over 16 x 16, d = a - b,
//                 absdiff = |d|, *sum = sum d, *sqsum = sum d^2.
//  12 diff8       the same over 8 x 8.
//  13 max_min     max, min, src, stride, width, height (an empty area gives
//                 0 and 255).
//  14 or4         dst, m0, m1, m2, m3, stride, width, height: 1 where any
//                 is non-zero.
//
// The five-frame routines (positions 15 .. 17; nothing in this build calls
// them, the algorithm sends every picture to the core):
//  15 sad16       a, a_stride, b, b_stride: (sum of |a - b| over 16 x 16) >> 4.
//  16 sad8        the same over 8 x 8, >> 2.
//  17 mean5       the motion-gated weighted mean of five I420 frames
//                 (temporal_denoise_kernels.cpp).
//
// Block statistics of three planes (positions 18 and 19; no table of the
// algorithm holds them and nothing calls them):
//  18 stats4      stats, abs_sr, abs_tr, out_stride, r, s, t, in_stride:
//                 over the 4 x 4 block of r, s and t (sharing in_stride),
//                 abs_sr = |s - r| and abs_tr = |t - r| (sharing
//                 out_stride) and stats = {sum r, sum (s - r), sum (t - r),
//                 sum r^2, sum (s - r)^2, sum (t - r)^2}. The SSE2 form is
//                 rvc_block_diff_stats4x4_sse2.
//  19 stats2      the same over 2 x 2 (rvc_block_diff_stats2x2_sse2).
//
// The vector forms keep to the domain the owner passes: box5 widths that
// are multiples of 16; box3, drop_lone, or4, mean4, median2, weighted and
// chroma_pick at least 32 wide (they finish with an overlapping step);
// mask_16 widths multiples of 32, mask_half and mask_4 even and multiples
// of 4; max_min widths multiples of 64; mean5 widths multiples of 16.
//
// Routines by name: positions 0, 1, 3 .. 14 of the plain table are
// rvcCTemporalSpatialDenoise_kernel0_c, kernel1_c, kernel3_c .. kernel14_c
// (temporal_denoise_kernels.cpp), position 2 is rvc_plane_sum_c of the
// special kernels (rvc_plane_sum_sse2 in the SSE2 and AVX2 tables). The
// SSE2 and AVX2 tables hold rvcCTemporalSpatialDenoise_kernel<n>_sse2 and
// _avx2, position 0 rvcCTemporalDenoise_kernel2_sse2 and _avx2; positions
// 11 and 12 have SSE2 forms only. Positions 15, 16 and 17 are
// rvcCTemporalDenoise_kernel0_c, kernel1_c and kernel3_c with their _sse2
// routines; only 17 has an AVX2 form (rvcCTemporalDenoise_kernel3_avx2).
// Positions 18 and 19 are plain templates with the SSE2 forms
// rvc_block_diff_stats4x4_sse2 and rvc_block_diff_stats2x2_sse2.
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (temporal_denoise_forms.h), equal to the plain one bit for
// bit on that domain. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::temporal_denoise {

using box5_fn = void (*)(const uint8_t* src, uint8_t* dst, uint16_t* colsum, int32_t width, int32_t height,
                         int64_t stride);
using box3_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                         int32_t height);
using sum_fn = uint32_t (*)(const uint8_t* src, int64_t stride, int32_t width, int32_t height);
using mask1_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, const uint8_t* map,
                          int64_t map_stride, int32_t width, int32_t height);
using mask2_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* a, const uint8_t* b, int64_t src_stride,
                          const uint8_t* map, int64_t map_stride, int32_t width, int32_t height);
using drop_fn = void (*)(uint8_t* mask, const uint8_t* count, int64_t stride, int32_t width, int32_t height);
using mean4_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                          const uint8_t* p3, int64_t src_stride, int32_t width, int32_t height);
using median_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* prev, const uint8_t* cur,
                           int64_t src_stride, int32_t width, int32_t height, int32_t threshold);
using weighted_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1,
                             const uint8_t* prev, const uint8_t* cur, const uint8_t* motion, int64_t src_stride,
                             int32_t width, int32_t height, int32_t threshold);
using pick_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                         const uint8_t* cur, const uint8_t* motion, int64_t src_stride, int32_t width, int32_t height);
using diff_fn = void (*)(int32_t* sum, int32_t* sqsum, uint8_t* absdiff, const uint8_t* a, const uint8_t* b,
                         int64_t stride);
using maxmin_fn = void (*)(uint8_t* max_out, uint8_t* min_out, const uint8_t* src, int64_t stride, int32_t width,
                           int32_t height);
using or4_fn = void (*)(uint8_t* dst, const uint8_t* m0, const uint8_t* m1, const uint8_t* m2, const uint8_t* m3,
                        int64_t stride, int32_t width, int32_t height);
using stats_fn = void (*)(int32_t* stats, uint8_t* abs_sr, uint8_t* abs_tr, int64_t out_stride, const uint8_t* r,
                          const uint8_t* s, const uint8_t* t, int64_t in_stride);
using sad_fn = uint32_t (*)(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride);
// The five frames of a plane, element 0 the current one, then the older
// ones, the most recent first.
using frame_set = const uint8_t* [5];
using mean5_fn = void (*)(frame_set& y_avg, frame_set& u_avg, frame_set& v_avg, frame_set& y_cmp, frame_set& u_cmp,
                          frame_set& v_cmp, int64_t luma_stride, int64_t chroma_stride, const uint8_t* y_thr,
                          const uint8_t* u_thr, const uint8_t* v_thr, int64_t thr_stride, uint8_t* y_dst,
                          uint8_t* u_dst, uint8_t* v_dst, int64_t y_dst_stride, int64_t u_dst_stride,
                          int64_t v_dst_stride, int32_t width, int32_t height, const int32_t* recip);

struct table {
    box5_fn box5;          // 0
    box3_fn box3;          // 1
    sum_fn plane_sum;      // 2
    mask1_fn mask_half;    // 3
    mask2_fn mask_16;      // 4
    mask2_fn mask_4;       // 5
    drop_fn drop_lone;     // 6
    mean4_fn mean4;        // 7
    median_fn median2;     // 8
    weighted_fn weighted;  // 9
    pick_fn chroma_pick;   // 10
    diff_fn diff16;        // 11
    diff_fn diff8;         // 12
    maxmin_fn max_min;     // 13
    or4_fn or4;            // 14
    sad_fn sad16;          // 15
    sad_fn sad8;           // 16
    mean5_fn mean5;        // 17
    stats_fn stats4;       // 18
    stats_fn stats2;       // 19
};

// floor(65536 / W) for the total weights W = 4 .. 14 of mean5; 0 below.
extern const int32_t kMean5Reciprocals[15];

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::temporal_denoise
