// The forms of the sinc convolution family, one function each (declarations
// only: vector forms are built with their own instruction-set flags).
#pragma once

namespace simpleWren::kernels::sinc_convolve_forms {

float ref(const float* input, const float* k1, const float* k2, double factor);
#if defined(__x86_64__)
float sse41(const float* input, const float* k1, const float* k2, double factor);
float avx2(const float* input, const float* k1, const float* k2, double factor);
#endif

}  // namespace simpleWren::kernels::sinc_convolve_forms
