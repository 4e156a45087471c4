// The forms of the shifted correlation kernel family, one function each
// (declarations only: vector forms are built with their own instruction-set
// flags).
#pragma once

#include <cstdint>

namespace simpleWren::kernels::cross_correlation_forms {

void ref(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step);
#if defined(__x86_64__)
void sse41(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step);
void avx2(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step);
#endif

}  // namespace simpleWren::kernels::cross_correlation_forms
