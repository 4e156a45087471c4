// Forms of the post filters' kernels (post_filters.h, namespace postk): the
// plain forms the vector forms hand their leftovers to, and the vector forms,
// each with exactly the plain form's results for every input.
#pragma once

#include <cstdint>

namespace ns_codec::postk {

// Plain (post_filters.cpp).
void SmoothCrossC(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t w, int32_t h,
                  int32_t t1);
void FlattenRowsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
void FilterColumnsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);

}  // namespace ns_codec::postk

namespace ns_codec::postk_forms {

// SSE2. The flattening forms take 16 columns (or window positions) a step
// and the plain form for what is left; the deringing forms one block row a
// step in 16-bit lanes, thresholds saturated to 16 bits (the same decisions,
// as differences of samples never exceed 255).
void rvcCPostDeblockASM_kernel1_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                     int32_t w, int32_t h, int32_t t1);
void rvcCPostDeblockASM_kernel0_sse2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
void FilterColumnsSse2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
void rvcCDering_kernel0_sse2(const uint8_t* block, int64_t stride, int32_t* direction, int32_t* contrast);
void FilterDirectionalSse2(uint8_t* out, int64_t out_stride, const uint8_t* src, int64_t src_stride, int32_t t,
                           int32_t d);
void FilterCrossSse2(uint8_t* dst, int64_t dst_stride, const uint8_t* copy, int64_t copy_stride, const uint8_t* src,
                     int64_t src_stride, int32_t t, int32_t d);
// Eight 8-byte row moves.
void rvc_copy_block8x8_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride);

// AVX2: the cross smoothing, 16 samples a step, the flattening passes, 32
// positions or columns a step, and deringing's primary and secondary block
// filters, two block rows a step, and its direction search (the block and
// its mirror image in one register, the weights as 16-bit factor pairs).
void rvcCPostDeblockASM_kernel1_avx2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                     int32_t w, int32_t h, int32_t t1);
void rvcCPostDeblockASM_kernel0_avx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
void FilterColumnsAvx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
void FindDirectionAvx2(const uint8_t* block, int64_t stride, int32_t* direction, int32_t* contrast);
void FilterDirectionalAvx2(uint8_t* out, int64_t out_stride, const uint8_t* src, int64_t src_stride, int32_t t,
                           int32_t d);
void FilterCrossAvx2(uint8_t* dst, int64_t dst_stride, const uint8_t* copy, int64_t copy_stride, const uint8_t* src,
                     int64_t src_stride, int32_t t, int32_t d);

}  // namespace ns_codec::postk_forms
