// Vector forms of the picture detectors' kernels (picture_detectors.h,
// namespace detk): the same results as the plain forms for every input, at
// any width and stride (chunks of 16 or 32 samples, then 8, then single
// samples; each reads only the samples the plain form reads).
#pragma once

#include <cstdint>

namespace ns_codec::detk_forms {

// SSE2
int32_t rvcCSceneChangeDetect_kernel0_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                           int32_t h);
uint64_t rvc_block_pixel_sum_sse2(const uint8_t* p, int64_t stride, int32_t w, int32_t h);
// Weights of 16 bits (-32768..32767); others take the plain form.
void rvc_block_weight_scale_sse2(uint8_t* dst, const uint8_t* src, int64_t stride, int32_t w, int32_t h, int32_t weight,
                                 int32_t shift);
int32_t rvc_rows_match_tol1_sse2(const uint8_t* cur, const uint8_t* prev, int32_t length);
int32_t rvc_rows_match_tol2_sse2(const uint8_t* cur, const uint8_t* prev, int32_t length);

// AVX2
int32_t rvcCSceneChangeDetect_kernel0_avx2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                           int32_t h);

}  // namespace ns_codec::detk_forms
