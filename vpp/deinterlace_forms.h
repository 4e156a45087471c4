// The forms of the deinterlace and nearest kernel families
// (deinterlace_kernels.h). Declarations only.
#pragma once

#include "vpp/deinterlace_kernels.h"

namespace ns_vpp::kernels::deinterlace_forms {

void rvcCDeinterlace_kernel0_c(const uint8_t* src, uint8_t* dst, int64_t src_stride, int32_t width);
void rvcCNearest_kernel0_c(uint8_t* dst, int32_t width, int32_t height, int64_t dst_stride, int64_t src_step,
                           const uint8_t* src);

#if defined(__x86_64__)
// 16 bytes a step by two byte averages.
void rvcCDeinterlace_kernel0_sse2(const uint8_t* src, uint8_t* dst, int64_t src_stride, int32_t width);
// 16 source samples, 4 outputs a step (byte interleaving).
void rvcCNearest_kernel0_sse2(uint8_t* dst, int32_t width, int32_t height, int64_t dst_stride, int64_t src_step,
                              const uint8_t* src);
// The same by one byte shuffle.
void rvcCNearest_kernel0_ssse3(uint8_t* dst, int32_t width, int32_t height, int64_t dst_stride, int64_t src_step,
                               const uint8_t* src);
// 32 source samples, 8 outputs a step.
void rvcCNearest_kernel0_avx2(uint8_t* dst, int32_t width, int32_t height, int64_t dst_stride, int64_t src_step,
                              const uint8_t* src);
#endif

}  // namespace ns_vpp::kernels::deinterlace_forms
