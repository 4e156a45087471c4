// The forms of the FIR kernel family, one function each (declarations only:
// vector forms are built with their own instruction-set flags).
#pragma once

#include <cstdint>

namespace simpleWren::kernels::fir_decimate_forms {

void ref(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor);
// True when the vector forms' 32-bit sums are exact for this filter and its
// window fits their 16 taps.
bool vector_fits(const int16_t* filter, int taps);
#if defined(__x86_64__)
void sse41(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor);
void avx2(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor);
#endif

}  // namespace simpleWren::kernels::fir_decimate_forms
