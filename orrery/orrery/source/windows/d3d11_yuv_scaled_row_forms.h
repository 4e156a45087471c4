// The forms of the scaled YUV row kernel family, one function each
// (declarations only: vector forms are built with their own instruction-set
// flags).
#pragma once

#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row_data.h"

namespace Orrery::kernels::yuv_scaled_row_forms {

void ref(const yuv_scaled_row::row& r, int32_t count, uint8_t* out);
#if defined(__x86_64__)
void sse2(const yuv_scaled_row::row& r, int32_t count, uint8_t* out);
void avx2(const yuv_scaled_row::row& r, int32_t count, uint8_t* out);
#endif

}  // namespace Orrery::kernels::yuv_scaled_row_forms
