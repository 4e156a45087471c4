// The forms of the guided-filter kernel family (guided_kernels.h), and the
// plain pieces the vector forms finish with. Declarations only.
#pragma once

#include "vpp/guided_kernels.h"

namespace ns_vpp::kernels::guided_forms {

extern const guided::table ref;

// The box mean and variance with the vector levels' arithmetic: N^2 and the
// reciprocals 1/N and 1/N^2 formed in single precision (the plain routine
// rounds them from double precision), both results to the nearest integer,
// halves to even, and saturated (mean 0..255, variance -32768..32767; the
// plain routine truncates and keeps the low 8 and 16 bits).
void mean_variance_rounded(const uint32_t* sum, const uint64_t* sq, int64_t int_stride, int32_t n, int32_t width,
                           int32_t height, uint8_t* mean, int64_t mean_stride, uint16_t* var, int64_t var_stride);

// The coefficients with the vector levels' arithmetic: the gain's quotient
// (v times scale x 256, by v + eps, eps unchanged) and 256 - gain in single
// precision, then the offset's product, so that
// the offset is one lower than the plain one where M (256 - a) lies within
// a rounding step below a multiple of 256 (the gain is the same).
void coefficients_single(const uint8_t* mean, const uint16_t* var, int32_t width, int32_t height, uint8_t* a,
                         uint8_t* b, int64_t stride, const float* eps, const float* scale);

// The integral images row by row: the zero first row, and in every row the
// zero first column, then out[x] = above[x] + row and out_sq[x] =
// above_sq[x] + row_sq, with row and row_sq the running sums of the row's
// samples up to x. `steps` (a vector form's whole steps over one row;
// none for the plain routine) does the first columns and returns how many,
// leaving the running sums as they stand after them; the rest go one by one.
using integral_steps_fn = int32_t (*)(const uint8_t* in, const uint32_t* above, const uint64_t* above_sq, uint32_t* out,
                                      uint64_t* out_sq, int32_t width, uint32_t& row, uint64_t& row_sq);
void integral_rows(const uint8_t* src, int64_t src_stride, int32_t width, int32_t height, uint32_t* sum, uint64_t* sq,
                   int64_t int_stride, integral_steps_fn steps);

#if defined(__x86_64__)
// Four samples a step for the mean and variance, 8 (apply) and 4
// (coefficients) a step for the rest, 8 for the integral images.
void fill_sse2(guided::table& t);
// Eight samples a step for the mean and variance, 16 (apply), 8
// (coefficients) and 8 in 32-bit lanes (integral images).
void fill_avx2(guided::table& t);
#endif

}  // namespace ns_vpp::kernels::guided_forms
