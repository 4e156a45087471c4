// The forms of matting's kernel family (matting_kernels.h). Declarations only.
#pragma once

#include "vpp/matting_kernels.h"

namespace ns_vpp::kernels::matting_forms {

extern const matting::table ref;
extern const matting::table ref_truncating;

#if defined(__x86_64__)
// Entry 1, 16 luma columns of two rows a step, rounded chroma alpha.
void fill_sse2(matting::table& t);
// Entries 0 and 1, 32 luma columns of two rows a step, truncated chroma alpha.
void fill_avx2(matting::table& t);
#endif

}  // namespace ns_vpp::kernels::matting_forms
