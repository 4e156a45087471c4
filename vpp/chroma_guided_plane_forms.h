// The vector forms of the whole-plane guided chroma routines
// (chroma_guided_plane.h), each with the arguments and the bytes of the plain
// routine of the same name ending in _c. Declarations only.
#pragma once

#include "vpp/chroma_guided_plane.h"

namespace ns_vpp::kernels::chroma_guided_plane {

#if defined(__x86_64__)
// SSE2: square 16 samples a step; product 16, then 4; boxsum8 8; boxsum16,
// spread and coeffs 4; upsample2x32 4 source columns of a row pair;
// replicate2x32 8; the rest of a row one sample at a time.
void rvc_guided_square_sse2(const uint8_t* src, int64_t src_stride, uint16_t* dst, int64_t dst_stride, int32_t width,
                            int32_t height);
void rvc_guided_product_sse2(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride, uint16_t* dst,
                             int64_t dst_stride, int32_t width, int32_t height);
void rvc_guided_boxsum8_sse2(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* dst,
                             int32_t width);
void rvc_guided_boxsum16_sse2(const uint16_t* above, const uint16_t* row, const uint16_t* below, int32_t* dst,
                              int32_t width);
void rvc_guided_spread_sse2(const uint16_t* above, const uint16_t* row, const uint16_t* below, const uint16_t* sums,
                            int32_t* dst, int32_t width);
void rvc_guided_coeffs_sse2(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                            int32_t* slope, int32_t* intercept, int32_t count);
void rvc_upsample2x_bilinear32_sse2(int32_t* dst, int64_t dst_stride, const int32_t* src, int64_t src_stride,
                                    int32_t width, int32_t height);
void rvc_replicate2x_32_sse2(int32_t* dst, int64_t dst_stride, const int32_t* src, int64_t src_stride, int32_t width,
                             int32_t height);
// SSE4.1: apply 8 samples a step; predict 4 chroma samples; the rest one at
// a time.
void rvc_guided_apply_sse41(const uint8_t* luma, int64_t luma_stride, const int32_t* slope, const int32_t* intercept,
                            int64_t coeff_stride, uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height);
void rvc_guided_predict_sse41(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                              const uint8_t* luma, int64_t luma_stride, uint8_t* dst, int64_t dst_stride,
                              int32_t count);
#endif

}  // namespace ns_vpp::kernels::chroma_guided_plane
