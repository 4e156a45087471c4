// The forms of the luma-guided chroma up-sampler's kernel family
// (chroma_guided_kernels.h). Declarations only.
#pragma once

#include "vpp/chroma_guided_kernels.h"

namespace ns_vpp::kernels::chroma_guided_forms {

extern const chroma_guided::table ref;

// The prediction's coefficients with the SSE4.2 level's arithmetic:
// A = 9 XLC - SL SC, As = 512 A / (VL + 105.3405) and
// Bs = (512 SC - SL x that) x 0.1111111111111111 (unrounded As), both to the
// nearest integer with halves to even.
void even_rounding_coefficients(int32_t vl, int32_t xlc, int32_t sl, int32_t sc, int64_t& A, int64_t& As, int64_t& Bs);

#if defined(__x86_64__)
// Down-sampling 8 outputs a step, the rest of a row one sample at a time
// (position 1, the 2x bilinear up-sampler, takes rvcCDCC_kernel2_sse2 from
// dcc_forms.h).
void fill_sse2(chroma_guided::table& t);
// Statistics 4 columns a step after copying the bordered rows, prediction 4
// samples a step with the level's arithmetic, merge 8 flags a step.
void fill_sse42(chroma_guided::table& t);
#endif

}  // namespace ns_vpp::kernels::chroma_guided_forms
