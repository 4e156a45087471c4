// The forms of the YUV 4:2:0 row kernel family, one function each
// (declarations only: vector forms are built with their own instruction-set
// flags).
#pragma once

#include "orrery/orrery/source/windows/d3d11_yuv_span_row.h"

namespace Orrery::kernels::yuv_span_forms {

void ref(const yuv_span::row& r, int32_t count, uint8_t* out);
// Converts an odd first pixel of `at` by the reference and moves `at`, `count`
// and `out` on to the next (even) column; does nothing on an even start.
void start_even(yuv_span::row& at, int32_t& count, uint8_t*& out);
#if defined(__x86_64__)
void sse2(const yuv_span::row& r, int32_t count, uint8_t* out);
void avx2(const yuv_span::row& r, int32_t count, uint8_t* out);
void avx512icl(const yuv_span::row& r, int32_t count, uint8_t* out);
#endif

}  // namespace Orrery::kernels::yuv_span_forms
