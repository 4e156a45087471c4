// The routines of the bilinear up-sampler (upsample_bilinear.h), in the
// positions of its kernel table. Sample positions are anchored at the
// top-left corner: output x reads input x / factor; fractions are cut to
// 1/16 and results truncated. Sources are edge-padded: one more column and
// one more row repeating the last ones are readable.
//
//   exact    (positions 0..3) factor 1 copies; 2, 3, 4 interpolate in one pass
//   rows     (4, 5) horizontal pass into 16-bit samples (factor halved when `half`)
//   columns  (6, 7) vertical pass out of the 16-bit samples
//
// Table-driven positions (no processing path calls them):
//   table_driven (8, the up-sampler's slot 9) src, src_stride, dst, dst_stride,
//            width, rows (output), xi (source column per output column), yo
//            (byte offset of the upper source row per output row), xw, yw
//            (1/16 weights per output column and row): output (i, j) from A =
//            src[yo[i] + xi[j]], B the byte after it, C and D the same one
//            src_stride further, offsets formed in 32 bits, unsigned. The
//            SSE2 form is rvcCUpSampleBilinear_kernel9_sse2 (8 columns a step).
//   gather4  (9) src, src_stride, width, rows, planes, column, row: for output
//            (i, j), offset = src_stride x row[i] + column[j] in 32 bits; A,
//            B, C (offset + src_stride) and D into the four dense planes of
//            width x rows bytes back to back, at i x width + j
//            (rvc_bilinear_gather4_avx2).
//   blend4   (10) dst, dst_stride, width, rows, planes, xw, yw: the bilinear
//            value of the four planes' samples at i x width + j
//            (rvc_bilinear_blend4_avx2).
// Every bilinear value is ((16 - wy)((16 - wx) A + wx B) + wy((16 - wx) C +
// wx D)) >> 8; a width or row count of 0 or less writes nothing.
//
// The routines: the plain table holds rvcCUpSampleBilinear_kernel1_c
// (positions 0 to 3), rvcCUpSampleBilinear_kernel5_c (4, 5),
// rvcCUpSampleBilinear_kernel7_c (6, 7) and rvcCUpSampleBilinear_kernel9_c
// (8). SSE2: rvcCLightAdaption_kernel7_sse2 (1), rvcCLightAdaption_kernel8_sse2
// (3), rvcCUpSampleBilinear_kernel3_sse2 (2), rvcCUpSampleBilinear_kernel5_sse2
// and rvcCUpSampleBilinear_kernel6_sse2 (4, 5), rvcCUpSampleBilinear_kernel7_sse2
// and rvcCUpSampleBilinear_kernel8_sse2 (6, 7), rvcCUpSampleBilinear_kernel9_sse2
// (8). AVX2:
// rvcCLightAdaption_kernel7_avx2 (1), rvcCUpSampleBilinear_kernel3_avx2 (2),
// rvcCUpSampleBilinear_kernel5_avx2 and rvcCUpSampleBilinear_kernel6_avx2
// (4, 5), rvcCUpSampleBilinear_kernel7_avx2 and rvcCUpSampleBilinear_kernel8_avx2
// (6, 7), rvcCLightAdaption_kernel8_avx2 (3).
//
// A kernel family (docs/kernels.md): the plain table first, vector forms
// of the exact passes, the row passes and the column passes beside it
// (upsample_bilinear_forms.h). Any thread. The plain exact pass, which
// light adaption and face beautification also call as their 2x and 4x
// up-sampler, is rvcCUpSampleBilinear_kernel1_c.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ns_vpp::kernels::upsample_bilinear {

using exact_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t in_w,
                          int32_t in_rows, int32_t factor);
using rows_fn = void (*)(int16_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t in_w,
                         int32_t rows, int32_t factor, const int16_t* column_fractions, bool half);
using columns_fn = void (*)(uint8_t* dst, int64_t dst_stride, const int16_t* src, int64_t src_stride,
                            int32_t samples, int32_t in_rows, int32_t factor, const int16_t* row_fractions,
                            bool half);

using table_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t width,
                          int32_t rows, const int32_t* xi, const int32_t* yo, const int16_t* xw, const int16_t* yw);
using gather_fn = void (*)(const uint8_t* src, int32_t src_stride, int32_t width, int32_t rows, uint8_t* planes,
                           const int32_t* column, const int32_t* row);
using blend_fn = void (*)(uint8_t* dst, int64_t dst_stride, int32_t width, int32_t rows, const uint8_t* planes,
                          const int16_t* xw, const int16_t* yw);

struct table {
    exact_fn exact[4];      // factor 1, 2, 3, 4
    rows_fn rows[2];        // integer, half-integer
    columns_fn columns[2];  // integer, half-integer
    table_fn table_driven;  // 8
    gather_fn gather4;      // 9
    blend_fn blend4;        // 10
};

// The plain table (the reference).
const table& plain();

using fn = const table*;
// Every form this processor can run, the reference first (kernel_choice.h:
// a vector form is made only where its instruction sets exist).
std::span<const kpl::kernels::form<fn>> forms();
// The form chosen for the CPU word (at first use).
const kpl::kernels::form<fn>& active();
// Chooses again (after the CPU mask changed).
void reselect();

// The 1/16 fraction of output position i for a ratio: truncate((i / ratio -
// truncate(i / ratio)) x 16), in doubles.
int16_t fraction16(int32_t i, double ratio);

// The role of each position of the table.
enum role : int32_t {
    upCopy = 0,
    up2x = 1,
    up3x = 2,
    up4x = 3,
    upRowsInteger = 4,
    upRowsHalf = 5,
    upColumnsInteger = 6,
    upColumnsHalf = 7,
    upTableDriven = 8,
};
static_assert(offsetof(table, exact) == upCopy * sizeof(void*) &&
              offsetof(table, rows) == upRowsInteger * sizeof(void*) &&
              offsetof(table, columns) == upColumnsInteger * sizeof(void*) &&
              offsetof(table, table_driven) == upTableDriven * sizeof(void*));

}  // namespace ns_vpp::kernels::upsample_bilinear
