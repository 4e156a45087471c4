// SSSE3 forms of the horizontal intra kernels (16x16 luma and 8x8 chroma,
// packed and into a picture): each left sample broadcast across its row by
// a byte shuffle with an all-zero index.
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <tmmintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;

inline __m128i Broadcast(const uint8_t* src, int y) {
    return _mm_shuffle_epi8(_mm_cvtsi32_si128(src[y * kW - 1]), _mm_setzero_si128());
}

void Horizontal16(uint8_t* dst, int64_t stride, const uint8_t* src) {
    for (int y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), Broadcast(src, y));
}
void HorizontalChroma(uint8_t* dst, int64_t stride, const uint8_t* src) {
    for (int y = 0; y < 8; ++y) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), Broadcast(src, y));
}
void Horizontal16Packed(uint8_t* dst, const uint8_t* src) { Horizontal16(dst, 16, src); }
void HorizontalChromaPacked(uint8_t* dst, const uint8_t* src) { HorizontalChroma(dst, 8, src); }

}  // namespace

void InstallSsse3(rvcIntraKernelRow& row) {
    row.pred16x16[1] = &Horizontal16Packed;
    row.predChroma[1] = &HorizontalChromaPacked;
    row.pred16x16Strided[1] = &Horizontal16;
    row.predChromaStrided[1] = &HorizontalChroma;
}

}  // namespace ns_avc::intra_forms
#endif
