// The forms of the correlation kernel family, one function each (declarations
// only: vector forms are built with their own instruction-set flags).
#pragma once

#include <cstdint>

namespace simpleWren::kernels::dot_product64_forms {

int64_t ref(const int16_t* x, const int16_t* y, int n);
#if defined(__x86_64__)
int64_t sse41(const int16_t* x, const int16_t* y, int n);
int64_t avx2(const int16_t* x, const int16_t* y, int n);
#endif

}  // namespace simpleWren::kernels::dot_product64_forms
