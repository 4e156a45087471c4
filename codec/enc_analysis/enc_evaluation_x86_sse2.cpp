// SSE2 form of the evaluation kernel (enc_evaluation_forms.h). Per
// macroblock: the sums of both blocks by PSADBW against zero give the
// rounded means ((sum + 128) >> 8, at most 255), the activities are PSADBW
// against the broadcast means, and the block's squared differences are
// multiply-adds of |a - b| widened to 16 bits (at most 16,646,400 a block,
// so its 32-bit lanes are exact before the 64-bit total). The ratio test is
// the plain form's, in 64-bit arithmetic.
#if defined(__x86_64__)
#include "codec/enc_analysis/enc_evaluation_forms.h"

#include <emmintrin.h>

namespace ns_avc::eval_forms {
namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline uint32_t SadTotal(__m128i s) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

inline uint32_t Sum32(__m128i s) {
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

}  // namespace

uint32_t rvcCEncEvaluation_kernel_sse2(const uint8_t* a, const uint8_t* b, int64_t stride, int32_t mbColumns,
                                       int32_t mbRows, uint64_t* sse) {
    if (mbRows <= 0 || mbColumns <= 0) {
        *sse = 0;
        return 0;
    }
    const __m128i zero = _mm_setzero_si128();
    uint64_t total = 0;
    uint32_t count = 0;
    for (int32_t r = 0; r < mbRows; ++r)
        for (int32_t c = 0; c < mbColumns; ++c) {
            const uint8_t* pa = a + int64_t{r} * 16 * stride + c * 16;
            const uint8_t* pb = b + int64_t{r} * 16 * stride + c * 16;
            __m128i sumA = zero, sumB = zero, sq = zero;
            for (int y = 0; y < 16; ++y) {
                const __m128i va = Load16(pa + y * stride), vb = Load16(pb + y * stride);
                sumA = _mm_add_epi64(sumA, _mm_sad_epu8(va, zero));
                sumB = _mm_add_epi64(sumB, _mm_sad_epu8(vb, zero));
                const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
                const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
                sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
            }
            const __m128i meanA = _mm_set1_epi8(static_cast<char>((SadTotal(sumA) + 128) >> 8));
            const __m128i meanB = _mm_set1_epi8(static_cast<char>((SadTotal(sumB) + 128) >> 8));
            __m128i devA = zero, devB = zero;
            for (int y = 0; y < 16; ++y) {
                devA = _mm_add_epi64(devA, _mm_sad_epu8(Load16(pa + y * stride), meanA));
                devB = _mm_add_epi64(devB, _mm_sad_epu8(Load16(pb + y * stride), meanB));
            }
            total += Sum32(sq);
            const uint64_t actA = SadTotal(devA), actB = SadTotal(devB);
            const uint64_t lhsA = 256ull * (actA + 1), lhsB = 205ull * (actB + 1), hiB = 320ull * (actB + 1);
            if (lhsB < lhsA && lhsA < hiB) ++count;
        }
    *sse = total;
    return count;
}

}  // namespace ns_avc::eval_forms
#endif
