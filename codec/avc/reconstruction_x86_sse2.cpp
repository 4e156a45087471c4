// SSE2 form of the 4x4 inverse transform and add. The levels are stored
// column by column, so the four loaded vectors hold the columns and the
// first (horizontal) pass runs lane-wise over them; a transpose gives the
// rows for the vertical pass, whose outputs are the picture rows.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <emmintrin.h>

namespace ns_avc::recon_forms {
namespace {

inline __m128i Widen(const int16_t* p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}

inline void Butterfly(__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3) {
    const __m128i e0 = _mm_add_epi32(a0, a2), e1 = _mm_sub_epi32(a0, a2);
    const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(a1, 1), a3), e3 = _mm_add_epi32(a1, _mm_srai_epi32(a3, 1));
    a0 = _mm_add_epi32(e0, e3);
    a1 = _mm_add_epi32(e1, e2);
    a2 = _mm_sub_epi32(e1, e2);
    a3 = _mm_sub_epi32(e0, e3);
}

inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

}  // namespace

void Idct4x4AddSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    // Columns x = 0..3, lanes = rows y.
    __m128i c0 = Widen(levels), c1 = Widen(levels + 4), c2 = Widen(levels + 8), c3 = Widen(levels + 12);
    Butterfly(c0, c1, c2, c3);  // horizontal pass: c_j now holds output column j of every row
    Transpose(c0, c1, c2, c3);  // r_i: row i across the columns
    Butterfly(c0, c1, c2, c3);  // vertical pass: c_i is picture row i
    const __m128i round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
    __m128i rows[4] = {c0, c1, c2, c3};
    for (int r = 0; r < 4; ++r) {
        int32_t p;
        __builtin_memcpy(&p, pred + r * predStride, 4);
        const __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero), zero);
        const __m128i v = _mm_add_epi32(px, _mm_srai_epi32(_mm_add_epi32(rows[r], round), 6));
        const __m128i s16 = _mm_packs_epi32(v, v);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(s16, s16));
        __builtin_memcpy(dst + r * dstStride, &out, 4);
    }
}

}  // namespace ns_avc::recon_forms
#endif
