// Vector forms of the adaptive quantisation's kernels (adapt_quant.h): the
// same levels, values and totals as the plain routines for every count and
// every 16-bit value (thresholds 0-5 only, the pads never counted), with
// unaligned loads, a plain tail, and nothing read or written past the count.
#pragma once

#include <cstdint>

namespace ns_avc::aq_forms {

// SSE4.1: eight values a step, value >= threshold as max(value, t) == value.
int32_t rvcCAdaptQuantASM_kernel0_sse41(const uint16_t* values, int8_t* levels, const uint16_t* thresholds,
                                        int32_t count);
int32_t rvcCAdaptQuantASM_kernel1_sse41(const uint16_t* a, const uint16_t* b, int8_t* levels, const uint16_t* ta,
                                        const uint16_t* tb, int32_t count);

// SSE2: eight macroblocks a step; the 16-bit truncations of the plain
// formula by 16-bit multiplies and by sign-extending packs of 32-bit lanes.
uint32_t rvcCAdaptQuantASM_kernel2_sse2(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count);
uint32_t rvcCAdaptQuantASM_kernel3_sse2(const uint16_t* sads, const uint32_t* ssd, uint16_t* out, int32_t count);

}  // namespace ns_avc::aq_forms
