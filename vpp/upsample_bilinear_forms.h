// The forms of the bilinear up-sampler's kernel family
// (upsample_bilinear_kernels.h): the reference table, and per instruction set
// a routine that overwrites the positions it has. Declarations only.
#pragma once

#include "vpp/upsample_bilinear_kernels.h"

namespace ns_vpp::kernels::upsample_bilinear_forms {

extern const upsample_bilinear::table ref;

#if defined(__x86_64__)
// Exact factor 2 (position 1), 16 input samples a step; exact factors 3 and
// 4 (positions 2, 3), 8 a step; the row passes (4, 5), 8 outputs of one
// input a step; the column passes (6, 7), 16 samples a step.
void fill_sse2(upsample_bilinear::table& t);
// Factor 2 and the column passes 32 samples a step, exact factor 3
// (position 2) 8 input samples a step, exact factor 4 (position 3) 16, and
// the row passes (4, 5), 16 outputs a step.
void fill_avx2(upsample_bilinear::table& t);
// The table-driven position (8), 8 output columns a step after width mod 8
// as 4, 2 and 1.
void fill_table_sse2(upsample_bilinear::table& t);
// gather4 (9) 8 columns a step after width mod 8 as 4, 2 and 1; blend4 (10)
// 16 columns a step after width mod 16 as 8, 4, 2 and 1.
void fill_table_avx2(upsample_bilinear::table& t);
#endif

}  // namespace ns_vpp::kernels::upsample_bilinear_forms
