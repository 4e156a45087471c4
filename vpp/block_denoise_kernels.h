// The kernels of block denoise (block_denoise.h), in the positions of its
// table. Samples are bytes; every routine reads the source through one row
// pointer and the source stride (rows above and below) and writes its own
// destination bytes.
//
//   0 sigma8     src, dst, stride: 8 consecutive luma pixels; each neighbour
//                n of the 3x3 window weighs w = (32 - |n - c|)^2 >> 5 when
//                |n - c| < 32, else 0; with W the sum of the eight weights
//                the result is (c x (256 - W) + sum n x w) >> 8. Reads rows
//                -1 .. +1, columns -1 .. 8.
//   1 smooth8    src, dst, stride: 8 consecutive chroma pixels, the 5x5
//                window weighted 1 1 2 1 1 / 1 2 4 2 1 / 2 4 20 4 2 /
//                1 2 4 2 1 / 1 1 2 1 1, summed and shifted right by 6.
//                Reads rows -2 .. +2, columns -2 .. 9.
//   2 luma_row   src_row, dst_row, stride, width: column 0 copied,
//                m = (w - 2) >> 3 sigma blocks over columns 1 .. 8m, the
//                binomial tail (4c + 2(N + S + W + E) + diagonals) >> 4 over
//                8m + 1 .. w - 2, column w - 1 copied.
//   3 chroma_row src_row, dst_row, stride, width: columns 0 and 1 copied,
//                m = (w - 4) >> 3 5x5 blocks over 2 .. 8m + 1, the binomial
//                tail over 8m + 2 .. w - 3, columns w - 2 and w - 1 copied.
// Rows narrower than the copied borders are copied; no routine reads a
// column outside 0 .. width - 1 of its rows or writes outside its row.
//
// The routines: plain rvcCDenoise_kernel0_c .. rvcCDenoise_kernel3_c;
// SSE2 rvcCDenoiseASM_kernel0_sse2 .. rvcCDenoiseASM_kernel3_sse2, whose row
// filters run their blocks through rvcCDenoiseASM_kernel2_sse2_rows and
// rvcCDenoiseASM_kernel3_sse2_rows; AVX2 rvcCDenoiseASM_kernel0_avx2 ..
// rvcCDenoiseASM_kernel3_avx2 with rvcCDenoiseASM_kernel2_avx2_rows and
// rvcCDenoiseASM_kernel3_avx2_rows (16 pixels an iteration).
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (block_denoise_forms.h), equal to the plain one bit for
// bit. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::block_denoise {

using block_fn = void (*)(const uint8_t* src, uint8_t* dst, int64_t stride);
using row_fn = void (*)(const uint8_t* src_row, uint8_t* dst_row, int64_t stride, int32_t width);

struct table {
    block_fn sigma8;      // 0
    block_fn smooth8;     // 1
    row_fn luma_row;      // 2
    row_fn chroma_row;    // 3
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::block_denoise
