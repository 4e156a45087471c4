// SSE2 forms of frame blur's kernels. Products of a sample and its weight
// fit 16-bit lanes (at most 255 x 256); numerators and weight sums are
// exact in single precision, and a quotient that is not whole lies at least
// 1/1280 below the next integer, so the truncated float quotient is the
// integer quotient. A zero weight sum gives NaN, which converts and packs to 0.
#if defined(__x86_64__)

#include "vpp/frame_blur_forms.h"

#include <emmintrin.h>

#include <cstring>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

__m128i load_bytes8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i load_bytes4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}
__m128i load_words8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load_words4(const uint16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Four truncated quotients, stored as 4 bytes.
void store_quotients(uint8_t* dst, __m128i num, __m128i den) {
    const __m128i q = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(num), _mm_cvtepi32_ps(den)));
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const int32_t v = _mm_cvtsi128_si32(b);
    std::memcpy(dst, &v, 4);
}

// The 5-tap window sums of outputs i .. i + 3 from the 8 samples and weights
// at i .. i + 7 (16-bit lanes).
void window4(__m128i s, __m128i wt, __m128i& num, __m128i& den) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i prod = _mm_mullo_epi16(s, wt);
    const __m128i lo = _mm_unpacklo_epi16(prod, zero), hi = _mm_unpackhi_epi16(prod, zero);
    num = _mm_add_epi32(_mm_add_epi32(lo, _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12))),
                        _mm_add_epi32(_mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8)),
                                      _mm_or_si128(_mm_srli_si128(lo, 12), _mm_slli_si128(hi, 4))));
    num = _mm_add_epi32(num, hi);
    const __m128i ws = _mm_add_epi16(_mm_add_epi16(wt, _mm_srli_si128(wt, 2)),
                                     _mm_add_epi16(_mm_add_epi16(_mm_srli_si128(wt, 4), _mm_srli_si128(wt, 6)),
                                                   _mm_srli_si128(wt, 8)));
    den = _mm_unpacklo_epi16(ws, zero);
}

void rvcCFrameBlur_kernel1_sse2(const uint8_t* p, uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    for (int32_t r = 0; r < h + 4; ++r) {
        const uint8_t* pr = p + r * stride;
        const uint16_t* wr = wt + r * stride;
        uint8_t* tr = t + r * stride;
        for (int32_t i = 0; i < w; i += 4) {
            __m128i num, den;
            window4(load_bytes8(pr + i), load_words8(wr + i), num, den);
            store_quotients(tr + i + 2, num, den);
        }
    }
}

// Products and weights of 4 columns of one row, in 32-bit lanes.
void column_terms(const uint8_t* tr, const uint16_t* wr, __m128i& prod, __m128i& wt) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w16 = load_words4(wr);
    prod = _mm_unpacklo_epi16(_mm_mullo_epi16(load_bytes4(tr), w16), zero);
    wt = _mm_unpacklo_epi16(w16, zero);
}

void rvcCFrameBlur_kernel2_sse2(uint8_t* o, const uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    for (int32_t i = 0; i < w; i += 4) {
        const uint8_t* tc = t + i + 2;
        const uint16_t* wc = wt + i + 2;
        __m128i num = _mm_setzero_si128(), den = _mm_setzero_si128(), p, q;
        for (int32_t k = 0; k < 5; ++k) {
            column_terms(tc + k * stride, wc + k * stride, p, q);
            num = _mm_add_epi32(num, p);
            den = _mm_add_epi32(den, q);
        }
        store_quotients(o + i, num, den);
        for (int32_t y = 1; y < h; ++y) {
            column_terms(tc + (y - 1) * stride, wc + (y - 1) * stride, p, q);
            num = _mm_sub_epi32(num, p);
            den = _mm_sub_epi32(den, q);
            column_terms(tc + (y + 4) * stride, wc + (y + 4) * stride, p, q);
            num = _mm_add_epi32(num, p);
            den = _mm_add_epi32(den, q);
            store_quotients(o + y * static_cast<int64_t>(w) + i, num, den);
        }
    }
}

}  // namespace

void fill_sse2(frame_blur::table& t) {
    t.row_pass = rvcCFrameBlur_kernel1_sse2;
    t.column_pass = rvcCFrameBlur_kernel2_sse2;
}

}  // namespace ns_vpp::kernels::frame_blur_forms

#endif
