// The forms of the float inner-product kernel family, one function each
// (declarations only: vector forms are built with their own instruction-set
// flags).
#pragma once

namespace silk::kernels::inner_product_forms {

double ref(const float* a, const float* b, int n);
#if defined(__x86_64__)
double sse2(const float* a, const float* b, int n);
double avx2(const float* a, const float* b, int n);
#endif

}  // namespace silk::kernels::inner_product_forms
