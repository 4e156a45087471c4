// SSSE3 form of the 4x4 zigzag scan: each half of the output gathered from
// the two halves of the block by byte shuffles (lanes a shuffle does not
// fill come out zero) and joined.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <tmmintrin.h>

namespace ns_avc::tq_forms {

void Zigzag4x4Ssse3(int16_t* dst, const int16_t* src) {
    // Scan order 0, 4, 1, 2, 5, 8, 12, 9 | 6, 3, 7, 10, 13, 14, 11, 15 (coefficient indices).
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    const __m128i firstFromLo = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1);
    const __m128i firstFromHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, 2, 3);
    const __m128i secondFromLo = _mm_setr_epi8(12, 13, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i secondFromHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_shuffle_epi8(lo, firstFromLo), _mm_shuffle_epi8(hi, firstFromHi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8),
                     _mm_or_si128(_mm_shuffle_epi8(lo, secondFromLo), _mm_shuffle_epi8(hi, secondFromHi)));
}

}  // namespace ns_avc::tq_forms
#endif
