// SSE4.1 forms of the classification kernels (adapt_quant_forms.h). Each
// threshold reached sets a lane to -1 (max(value, t) == value, unsigned);
// the negated sum less 3 (6 for two measures) is the level, packed to bytes
// for eight entries at once; the total is kept in 32-bit lanes.
#if defined(__x86_64__)
#include "codec/enc_analysis/adapt_quant_forms.h"

#include <smmintrin.h>

namespace ns_avc::aq_forms {
namespace {

inline __m128i Load8x16(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Minus the number of the six thresholds each lane's value reaches.
inline __m128i Reached(__m128i v, const __m128i* t) {
    __m128i n = _mm_setzero_si128();
    for (int i = 0; i < 6; ++i) n = _mm_add_epi16(n, _mm_cmpeq_epi16(_mm_max_epu16(v, t[i]), v));
    return n;
}

inline int32_t Sum32(__m128i s) {
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return _mm_cvtsi128_si32(s);
}

inline int32_t Count(uint16_t v, const uint16_t* t) {
    int32_t n = 0;
    for (int i = 0; i < 6; ++i) n += v >= t[i] ? 1 : 0;
    return n;
}

}  // namespace

int32_t rvcCAdaptQuantASM_kernel0_sse41(const uint16_t* values, int8_t* levels, const uint16_t* thresholds,
                                        int32_t count) {
    __m128i t[6];
    for (int i = 0; i < 6; ++i) t[i] = _mm_set1_epi16(static_cast<short>(thresholds[i]));
    const __m128i bias = _mm_set1_epi16(-3), ones = _mm_set1_epi16(1);
    __m128i total = _mm_setzero_si128();
    int32_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const __m128i lv = _mm_sub_epi16(bias, Reached(Load8x16(values + m), t));
        total = _mm_add_epi32(total, _mm_madd_epi16(lv, ones));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + m), _mm_packs_epi16(lv, lv));
    }
    int32_t sum = Sum32(total);
    for (; m < count; ++m) {
        levels[m] = static_cast<int8_t>(Count(values[m], thresholds) - 3);
        sum += levels[m];
    }
    return sum;
}

int32_t rvcCAdaptQuantASM_kernel1_sse41(const uint16_t* a, const uint16_t* b, int8_t* levels, const uint16_t* ta,
                                        const uint16_t* tb, int32_t count) {
    __m128i ua[6], ub[6];
    for (int i = 0; i < 6; ++i) {
        ua[i] = _mm_set1_epi16(static_cast<short>(ta[i]));
        ub[i] = _mm_set1_epi16(static_cast<short>(tb[i]));
    }
    const __m128i bias = _mm_set1_epi16(-6), ones = _mm_set1_epi16(1);
    __m128i total = _mm_setzero_si128();
    int32_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const __m128i n = _mm_add_epi16(Reached(Load8x16(a + m), ua), Reached(Load8x16(b + m), ub));
        const __m128i lv = _mm_sub_epi16(bias, n);
        total = _mm_add_epi32(total, _mm_madd_epi16(lv, ones));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + m), _mm_packs_epi16(lv, lv));
    }
    int32_t sum = Sum32(total);
    for (; m < count; ++m) {
        levels[m] = static_cast<int8_t>(Count(a[m], ta) + Count(b[m], tb) - 6);
        sum += levels[m];
    }
    return sum;
}

}  // namespace ns_avc::aq_forms
#endif
