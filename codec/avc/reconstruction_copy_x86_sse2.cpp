// SSE2 forms of the block copies: each row one load and one store of exactly
// its 4, 8 or 16 bytes (unaligned; no alignment is asked of the blocks), the
// row read before it is written.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <emmintrin.h>

#include <cstring>

namespace ns_avc::recon_forms {
namespace {

inline void Row4(uint8_t* dst, const uint8_t* src) {
    uint32_t w;
    std::memcpy(&w, src, 4);
    std::memcpy(dst, &w, 4);
}
inline void Row8(uint8_t* dst, const uint8_t* src) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
}
inline void Row16(uint8_t* dst, const uint8_t* src) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

}  // namespace

void CopyBlock4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    for (int32_t r = 0; r < 4; ++r) Row4(dst + r * dstStride, src + r * srcStride);
}
void CopyBlock8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    for (int32_t r = 0; r < 8; ++r) Row8(dst + r * dstStride, src + r * srcStride);
}
void CopyBlock16x16_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    for (int32_t r = 0; r < 16; ++r) Row16(dst + r * dstStride, src + r * srcStride);
}
void CopyBlock16x16FromPitch32_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src) {
    for (int32_t r = 0; r < 16; ++r) Row16(dst + r * dstStride, src + 32 * r);
}
void GatherBlock16x16_sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride) {
    for (int32_t r = 0; r < 16; ++r) Row16(dst + 16 * r, src + r * srcStride);
}
void GatherBlock8x8_sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride) {
    for (int32_t r = 0; r < 8; ++r) Row8(dst + 8 * r, src + r * srcStride);
}

}  // namespace ns_avc::recon_forms
#endif
