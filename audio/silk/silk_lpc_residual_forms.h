// The forms of the LPC analysis-filter kernel family, one function each
// (declarations only: vector forms are built with their own instruction-set
// flags).
#pragma once

namespace silk::kernels::lpc_residual_forms {

void ref(float* residual, const float* coef, const float* input, int length, int order);
#if defined(__x86_64__)
void sse2(float* residual, const float* coef, const float* input, int length, int order);
void avx2(float* residual, const float* coef, const float* input, int length, int order);
#endif

}  // namespace silk::kernels::lpc_residual_forms
