// Vector forms of the weighted-prediction kernels (weighted_predict.h); each
// gives the samples of rvcWeightBlockC for weights -128..127.
#pragma once

#include <cstdint>

namespace ns_avc::weight_forms {

void rvcCWeightedPredict_kernel0_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset);
void rvcCWeightedPredict_kernel1_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset);
void rvcCWeightedPredict_kernel2_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset);

}  // namespace ns_avc::weight_forms
