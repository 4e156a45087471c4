// The forms of background extraction's kernel family (bgx_kernels.h): the
// reference table, and per instruction set a routine that overwrites the
// slots it has. Declarations only.
#pragma once

#include "vpp/bgx/bgx_kernels.h"

namespace ns_vpp::kernels::bgx_forms {

extern const bgx::table ref;

#if defined(__x86_64__)
// Slot 0 (the ten differences in 16-bit lanes), 2 (whole rows), 3 (the
// blend formula at every sample, 16-bit lanes), 4 (one row of 16 a step),
// 11 (groups of 16 columns; the rest of a row is left unwritten).
void fill_sse2(bgx::table& t);
// Slot 3 (16 luma samples a row, U and V of a chroma row together), 4 (one
// row of 16 a step), 11 (groups of 32, then one of 16).
void fill_avx2(bgx::table& t);
#endif

}  // namespace ns_vpp::kernels::bgx_forms
