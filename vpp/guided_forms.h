// The forms of the guided-filter kernel family (guided_kernels.h), and the
// plain pieces the vector forms finish with. Declarations only.
#pragma once

#include "vpp/guided_kernels.h"

namespace ns_vpp::kernels::guided_forms {

extern const guided::table ref;

// The box mean and variance with the vector levels' rounding: both to the
// nearest integer, halves to even (the plain routine truncates).
void mean_variance_rounded(const uint32_t* sum, const uint64_t* sq, int64_t int_stride, int32_t n, int32_t width,
                           int32_t height, uint8_t* mean, int64_t mean_stride, uint16_t* var, int64_t var_stride);

#if defined(__x86_64__)
// Two samples a step in double precision for the mean and variance, 8 (apply)
// and 4 (coefficients) a step for the rest, 8 for the integral images.
void fill_sse2(guided::table& t);
// Four samples a step in double precision, 16 (apply), 8 (coefficients) and
// 8 in 32-bit lanes (integral images).
void fill_avx2(guided::table& t);
#endif

}  // namespace ns_vpp::kernels::guided_forms
