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
// A kernel family (docs/kernels.md): the plain table first, vector forms
// of the exact passes, the row passes and the column passes beside it
// (upsample_bilinear_forms.h). Any thread. Kernel names: the plain exact
// pass is rvc_upsample_bilinear_c; position 1 (factor 2) of the "sse2" and
// "avx2" tables is rvcCLightAdaption_kernel7_sse2 and _avx2, position 3
// (factor 4) rvcCLightAdaption_kernel8_sse2 and _avx2.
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

struct table {
    exact_fn exact[4];      // factor 1, 2, 3, 4
    rows_fn rows[2];        // integer, half-integer
    columns_fn columns[2];  // integer, half-integer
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
};
static_assert(offsetof(table, exact) == upCopy * sizeof(void*) && offsetof(table, rows) == upRowsInteger * sizeof(void*) &&
              offsetof(table, columns) == upColumnsInteger * sizeof(void*));

}  // namespace ns_vpp::kernels::upsample_bilinear
