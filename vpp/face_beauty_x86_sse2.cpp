// SSE2 forms of face beautification's own kernels, 16 samples a step in
// 16-bit lanes: the detail add (Y + D - 128 lies in -128..382), the detail
// weight (offset + slope x |mean - Y| fits 16 bits for slopes -128..0 and
// offsets 0..1024, which the settings always give; the weighted difference,
// up to 65280, is formed in 32 bits from the two product halves). Columns
// after the last whole step take the plain forms. Positions 12 to 15 have no
// SSE2 forms: a processor without SSE4.1 runs the plain ones.
#if defined(__x86_64__)

#include "vpp/face_beauty_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::beauty_forms {

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

void rvcCFaceBeautification_kernel7_sse2(const uint8_t* y, int64_t ys, const uint8_t* d, int64_t ds, uint8_t* dst,
                                         int64_t os, int32_t w, int32_t h, int32_t gain) {
    const __m128i zero = _mm_setzero_si128(), k128 = _mm_set1_epi16(128),
                  g = _mm_set1_epi16(static_cast<int16_t>(gain));
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 16) {
            const __m128i a = load(y + r * ys + x), b = load(d + r * ds + x);
            const __m128i lo = _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)), k128);
            const __m128i hi = _mm_sub_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)), k128);
            store(dst + r * os + x, _mm_packus_epi16(_mm_srai_epi16(_mm_mullo_epi16(lo, g), 6),
                                                     _mm_srai_epi16(_mm_mullo_epi16(hi, g), 6)));
        }
    if (whole < w) ref.addDetail(y + whole, ys, d + whole, ds, dst + whole, os, w - whole, h, gain);
}

// Eight samples: clamp(((w (g - y)) >> 8) + 128) as 16-bit lanes.
__m128i weighted8(__m128i g, __m128i y, __m128i m, __m128i slope, __m128i offset) {
    const __m128i diff = _mm_or_si128(_mm_subs_epu16(m, y), _mm_subs_epu16(y, m));
    __m128i wt = _mm_add_epi16(offset, _mm_mullo_epi16(slope, diff));
    wt = _mm_min_epi16(_mm_max_epi16(wt, _mm_setzero_si128()), _mm_set1_epi16(256));
    const __m128i d = _mm_sub_epi16(g, y);
    const __m128i lo = _mm_mullo_epi16(wt, d), hi = _mm_mulhi_epi16(wt, d);
    const __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 8), p1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 8);
    return _mm_add_epi16(_mm_packs_epi32(p0, p1), _mm_set1_epi16(128));
}

void rvcCFaceBeautification_kernel8_sse2(const uint8_t* g, const uint8_t* yh, const uint8_t* mean, int64_t s,
                                         uint8_t* dst, int64_t ds, int32_t w, int32_t h, int32_t slope,
                                         int32_t offset) {
    if (slope < -128 || slope > 0 || offset < 0 || offset > 1024)
        return ref.detailWeight(g, yh, mean, s, dst, ds, w, h, slope, offset);
    const __m128i zero = _mm_setzero_si128();
    const __m128i vs = _mm_set1_epi16(static_cast<int16_t>(slope)), vo = _mm_set1_epi16(static_cast<int16_t>(offset));
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 16) {
            const int64_t i = r * s + x;
            const __m128i a = load(g + i), b = load(yh + i), c = load(mean + i);
            const __m128i lo = weighted8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero), vs, vo);
            const __m128i hi = weighted8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero), vs, vo);
            store(dst + r * ds + x, _mm_packus_epi16(lo, hi));
        }
    if (whole < w)
        ref.detailWeight(g + whole, yh + whole, mean + whole, s, dst + whole, ds, w - whole, h, slope, offset);
}

}  // namespace

void fill_sse2(beauty::table& t) {
    t.addDetail = rvcCFaceBeautification_kernel7_sse2;
    t.detailWeight = rvcCFaceBeautification_kernel8_sse2;
}

}  // namespace ns_vpp::kernels::beauty_forms

#endif
