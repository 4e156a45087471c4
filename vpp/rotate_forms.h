// The forms of the rotate and mirror kernel families (rotate_kernels.h).
// Declarations only.
#pragma once

#include "vpp/rotate_kernels.h"

namespace ns_vpp::kernels::rotate_forms {

void rvcCRotate_kernel90_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);
void rvcCRotate_kernel180_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);
void rvcCRotate_kernel270_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);
void rvcCMirror_kernel0_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);

#if defined(__x86_64__)
// 90 and 270: 16x16 (full size) and 8x8 (chroma) blocks transposed in
// registers; 180: 16 (8) bytes a step. Every entry.
void fill_sse2(rotate::table& t);
// 180 by one byte shuffle (entries 2 and 3).
void fill_ssse3(rotate::table& t);
// Mirror: 16 bytes a step, the leading width mod 16 bytes in pieces of 8, 4, 2, 1.
void rvcCMirror_kernel0_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);
// Mirror: 32 bytes a step, the leading width mod 32 bytes in pieces of 16, 8, 4, 2, 1.
void rvcCMirror_kernel0_avx2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds);
#endif

}  // namespace ns_vpp::kernels::rotate_forms
