// SSE4.1 form of the 4x4 zigzag scan: one byte shuffle of each half of the
// block brings the values of both output halves into place (the first
// half's from lanes 0-4 of the low shuffle and 5-7 of the high one, the
// second's from the rest), a word blend joins each pair and a byte rotation
// puts the second half in order.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <smmintrin.h>

namespace ns_avc::tq_forms {

void rvcCEncTransQuant_kernel11_sse41(int16_t* dst, const int16_t* src) {
    // Scan order 0, 4, 1, 2, 5, 8, 12, 9 | 6, 3, 7, 10, 13, 14, 11, 15 (coefficient indices).
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    // lo as values 0, 4, 1, 2, 5 | 6, 3, 7; hi as 10, 13, 14, 11, 15 | 8, 12, 9.
    const __m128i x = _mm_shuffle_epi8(lo, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15));
    const __m128i y = _mm_shuffle_epi8(hi, _mm_setr_epi8(4, 5, 10, 11, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3));
    const __m128i first = _mm_blend_epi16(x, y, 0xE0);   // 0, 4, 1, 2, 5, 8, 12, 9
    const __m128i second = _mm_blend_epi16(x, y, 0x1F);  // 10, 13, 14, 11, 15, 6, 3, 7
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_alignr_epi8(second, second, 10));
}

}  // namespace ns_avc::tq_forms
#endif
