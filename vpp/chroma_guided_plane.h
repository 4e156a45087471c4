// The whole-plane form of the luma-guided chroma model (chroma_guided_kernels.h
// has the block form the chroma up-sampler runs): the statistics live in full
// planes instead of 8x8 arrays, the Q9 slope and intercept planes are
// up-sampled to full resolution before they are applied, and there is no fit
// test and no fallback. No algorithm calls these routines yet; each has a
// plain reference here and a vector form (chroma_guided_plane_forms.h) that
// gives its bytes. Planes of 16- and 32-bit values have strides in elements;
// 8-bit planes in bytes. A width, height or count of 0 or less writes
// nothing. Any thread.
//
//   square      dst16 = src^2 for every byte of a plane.
//   product     dst16 = a x b, byte by byte, of two planes.
//   boxsum8     one row of 3x3 box sums of a byte plane (the rows above, at
//               and below), into 16 bits; column -1 and column width are the
//               edge columns again, so the first and last sums count them
//               twice.
//   boxsum16    the same for three rows of unsigned 16-bit values, into 32
//               bits.
//   spread      one row of 9 x (3x3 box sum of a 16-bit plane) - sums^2, the
//               box sum as in boxsum16, sums a 16-bit row (the luma spread of
//               a whole row when the plane holds the squares of the luma and
//               sums its box sums).
//   coeffs      per sample, the Q9 slope (4608 XLC - 512 SL SC) / (VL +
//               105.3405) and the intercept (512 SC - SL x slope) / 9 (the
//               unrounded slope), in double precision, each to the nearest
//               integer with halves to even.
//   upsample2x32  the 2x bilinear up-sampler of a 32-bit plane, with the
//               weights of the 8-bit one (special_kernels.h, position 1):
//               rows 0 and 2h - 1 repeat the first and last source rows,
//               inner samples 9:3:3:1 + 8 >> 4, edge columns 3:1 + 2 >> 2,
//               shifts arithmetic. Values must stay within +-2^27.
//   replicate2x32 each 32-bit sample to the 2x2 samples under it.
//   apply       out = clamp((slope x Y + intercept + 256) >> 9, 0, 255) per
//               sample, from full-resolution coefficient planes (one stride
//               for both); slope x Y + intercept must fit 32 bits.
//   predict     coeffs fused with the 2x2 prediction of two output rows: for
//               chroma sample i the outputs (r, 2i + c), r and c in {0, 1},
//               from the luma at the same places.
#pragma once

#include <cstdint>

namespace ns_vpp::kernels::chroma_guided_plane {

void rvc_guided_square_c(const uint8_t* src, int64_t src_stride, uint16_t* dst, int64_t dst_stride, int32_t width,
                         int32_t height);
void rvc_guided_product_c(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride, uint16_t* dst,
                          int64_t dst_stride, int32_t width, int32_t height);
void rvc_guided_boxsum8_c(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* dst, int32_t width);
void rvc_guided_boxsum16_c(const uint16_t* above, const uint16_t* row, const uint16_t* below, int32_t* dst,
                           int32_t width);
void rvc_guided_spread_c(const uint16_t* above, const uint16_t* row, const uint16_t* below, const uint16_t* sums,
                         int32_t* dst, int32_t width);
void rvc_guided_coeffs_c(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc, int32_t* slope,
                         int32_t* intercept, int32_t count);
void rvc_upsample2x_bilinear32_c(int32_t* dst, int64_t dst_stride, const int32_t* src, int64_t src_stride,
                                 int32_t width, int32_t height);
void rvc_replicate2x_32_c(int32_t* dst, int64_t dst_stride, const int32_t* src, int64_t src_stride, int32_t width,
                          int32_t height);
void rvc_guided_apply_c(const uint8_t* luma, int64_t luma_stride, const int32_t* slope, const int32_t* intercept,
                        int64_t coeff_stride, uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height);
void rvc_guided_predict_c(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                          const uint8_t* luma, int64_t luma_stride, uint8_t* dst, int64_t dst_stride, int32_t count);

}  // namespace ns_vpp::kernels::chroma_guided_plane
