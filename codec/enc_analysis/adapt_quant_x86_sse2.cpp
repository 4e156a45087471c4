// SSE2 forms of the variance kernels (adapt_quant_forms.h): per macroblock
// uint16(uint16(squares >> 8) - uint16(mean * mean)), mean = sum >> 8. The
// 32-bit squares are shifted and cut to their low 16 bits (shift left 16,
// arithmetic shift right 16, signed pack: exact), the square of the mean is
// the low half of a 16-bit multiply (the mean is at most 1023), and the
// difference wraps in 16 bits as the plain cast does; the total adds the
// values widened to 32 bits, wrapping like the plain sum.
#if defined(__x86_64__)
#include "codec/enc_analysis/adapt_quant_forms.h"

#include <emmintrin.h>

namespace ns_avc::aq_forms {
namespace {

inline __m128i Load(const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The low 16 bits of (x >> 8) of eight 32-bit values, as eight 16-bit lanes.
inline __m128i Low16Shr8(const uint32_t* p) {
    const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srli_epi32(Load(p), 8), 16), 16);
    const __m128i hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srli_epi32(Load(p + 4), 8), 16), 16);
    return _mm_packs_epi32(lo, hi);
}

// Sums of the four 16-bit SADs of four macroblocks, as 32-bit lanes.
inline __m128i QuadSums(const uint16_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x0 = Load(p), x1 = Load(p + 8);
    const __m128i a = _mm_unpacklo_epi16(x0, zero), b = _mm_unpackhi_epi16(x0, zero);
    const __m128i c = _mm_unpacklo_epi16(x1, zero), d = _mm_unpackhi_epi16(x1, zero);
    const __m128i u = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));  // a02 b02 a13 b13
    const __m128i v = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(u, v), _mm_unpackhi_epi64(u, v));
}

inline __m128i Widen(__m128i total, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi32(total, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
}

inline uint32_t Sum32(__m128i s) {
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline uint16_t Value(uint32_t sum, uint32_t squares) {
    const uint16_t mean = static_cast<uint16_t>(sum >> 8);
    return static_cast<uint16_t>(static_cast<uint16_t>(squares >> 8) - static_cast<uint16_t>(mean * mean));
}

}  // namespace

uint32_t rvcCAdaptQuantASM_kernel2_sse2(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count) {
    __m128i total = _mm_setzero_si128();
    int32_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const __m128i mean = _mm_srli_epi16(Load(sums + m), 8);
        const __m128i v = _mm_sub_epi16(Low16Shr8(squares + m), _mm_mullo_epi16(mean, mean));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m), v);
        total = Widen(total, v);
    }
    uint32_t sum = Sum32(total);
    for (; m < count; ++m) {
        out[m] = Value(sums[m], squares[m]);
        sum += out[m];
    }
    return sum;
}

uint32_t rvcCAdaptQuantASM_kernel3_sse2(const uint16_t* sads, const uint32_t* ssd, uint16_t* out, int32_t count) {
    __m128i total = _mm_setzero_si128();
    int32_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const __m128i lo = _mm_srli_epi32(QuadSums(sads + 4 * m), 8), hi = _mm_srli_epi32(QuadSums(sads + 4 * m + 16), 8);
        const __m128i mean = _mm_packs_epi32(lo, hi);  // at most 1023
        const __m128i v = _mm_sub_epi16(Low16Shr8(ssd + m), _mm_mullo_epi16(mean, mean));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m), v);
        total = Widen(total, v);
    }
    uint32_t sum = Sum32(total);
    for (; m < count; ++m) {
        const uint32_t s = uint32_t{sads[4 * m]} + sads[4 * m + 1] + sads[4 * m + 2] + sads[4 * m + 3];
        out[m] = Value(s, ssd[m]);
        sum += out[m];
    }
    return sum;
}

}  // namespace ns_avc::aq_forms
#endif
