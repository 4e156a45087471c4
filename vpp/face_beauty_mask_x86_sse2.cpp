// SSE2 forms of face beautification's skin-mask and coefficient kernels
// (positions 9 to 11), 16 samples a step (8 for the coefficients); columns
// after the last whole step take the plain forms.
//
// Skin probability: the model's integer bounds are checked once per call so
// that every term and their sum fit signed 16-bit lanes (|bound| <= 4096:
// each term stays within 8704, the sum within 26112); the product with the
// gain is formed in 32 bits and narrowed with saturation, which the final
// clamp to 0..128 does not notice. Other models go to the plain form.
// Mask fall-off: the weights in 32-bit lanes, the product with the
// probability (at most 128 x 255) in 16 bits. Coefficients: single-precision
// lanes with the plain form's operations in its order (a product, a sum, a
// quotient, each rounded once), so the same values; a quotient of 256 or more
// is told by comparing the float, not its conversion.
#if defined(__x86_64__)

#include "vpp/face_beauty_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::beauty_forms {

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// The model's integer bounds, as the plain form takes them.
struct skin_bounds {
    int32_t m3, m4, m5, m6, m7, m8;
};

skin_bounds bounds_of(const float* m) {
    skin_bounds b;
    const float lo = m[3], hi = m[4];
    b.m3 = static_cast<int32_t>(lo) - (static_cast<float>(static_cast<int32_t>(lo)) > lo ? 1 : 0);  // floor
    b.m4 = static_cast<int32_t>(hi) + (static_cast<float>(static_cast<int32_t>(hi)) < hi ? 1 : 0);  // ceil
    b.m5 = static_cast<int32_t>(m[5]);
    b.m6 = static_cast<int32_t>(m[6]);
    b.m7 = static_cast<int32_t>(m[7]);
    b.m8 = static_cast<int32_t>(m[8]);
    return b;
}

bool fits(float v, float limit) { return v >= -limit && v <= limit; }

// Eight samples of Y, U, V as 16-bit lanes: the probability, 16-bit lanes.
__m128i probability8(__m128i y, __m128i u, __m128i v, const skin_bounds& b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v101 = _mm_mullo_epi16(v, _mm_set1_epi16(101)), y72 = _mm_mullo_epi16(y, _mm_set1_epi16(72));
    const __m128i rr = _mm_sub_epi16(_mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(b.m5)), _mm_srli_epi16(v101, 7)), u);
    const __m128i positive = _mm_cmpgt_epi16(rr, zero);
    const __m128i t = _mm_or_si128(_mm_and_si128(positive, _mm_add_epi16(rr, _mm_set1_epi16(static_cast<int16_t>(b.m3)))),
                                   _mm_andnot_si128(positive, _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(-b.m4)), rr)));
    // 101 V + 72 Y reaches 44115: an unsigned sum, shifted logically.
    const __m128i uu = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(b.m7)), _mm_srli_epi16(_mm_add_epi16(v101, y72), 7));
    const __m128i vv = _mm_add_epi16(_mm_add_epi16(_mm_srli_epi16(y72, 7), u), _mm_set1_epi16(static_cast<int16_t>(b.m6)));
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_max_epi16(t, zero), _mm_max_epi16(uu, zero)), _mm_max_epi16(vv, zero));
    const __m128i gain = _mm_set1_epi16(static_cast<int16_t>(b.m8));
    const __m128i lo = _mm_mullo_epi16(sum, gain), hi = _mm_mulhi_epi16(sum, gain);
    const __m128i p = _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
    return _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(p, _mm_set1_epi16(128)), zero), _mm_set1_epi16(128));
}

void rvcCFaceBeautification_kernel9_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t s, uint8_t* prob,
                                         int64_t ps, int32_t w, int32_t h, const float* m) {
    if (!fits(m[3], 4096) || !fits(m[4], 4096) || !fits(m[5], 4096) || !fits(m[6], 4096) || !fits(m[7], 4096) ||
        !fits(m[8], 32767))
        return ref.skinProbability(y, u, v, s, prob, ps, w, h, m);
    const skin_bounds b = bounds_of(m);
    const __m128i zero = _mm_setzero_si128();
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 16) {
            const int64_t i = r * s + x;
            const __m128i a = load(y + i), c = load(u + i), d = load(v + i);
            const __m128i lo = probability8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero), b);
            const __m128i hi = probability8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero), b);
            store(prob + r * ps + x, _mm_packus_epi16(lo, hi));
        }
    if (whole < w) ref.skinProbability(y + whole, u + whole, v + whole, s, prob + whole, ps, w - whole, h, m);
}

// clamp(x, lo, hi) of 32-bit lanes.
__m128i clamp32(__m128i x, __m128i lo, __m128i hi) {
    const __m128i below = _mm_cmplt_epi32(x, lo), above = _mm_cmpgt_epi32(x, hi);
    x = _mm_or_si128(_mm_and_si128(below, lo), _mm_andnot_si128(below, x));
    return _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, x));
}

void rvcCFaceBeautification_kernel10_sse2(const uint8_t* prob, int64_t ps, const int32_t* cols, const int32_t* rows,
                                          uint8_t* mask, int64_t ms, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128(), k128 = _mm_set1_epi32(128);
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r) {
        const __m128i base = _mm_set1_epi32(384 - rows[r]);
        for (int32_t x = 0; x < whole; x += 16) {
            __m128i f[4];
            for (int q = 0; q < 4; ++q)
                f[q] = clamp32(_mm_srai_epi32(_mm_sub_epi32(base, load(cols + x + 4 * q)), 1), zero, k128);
            const __m128i p = load(prob + r * ps + x);
            const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_packs_epi32(f[0], f[1]), _mm_unpacklo_epi8(p, zero)), 7);
            const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_packs_epi32(f[2], f[3]), _mm_unpackhi_epi8(p, zero)), 7);
            uint8_t* m = mask + r * ms + x;
            store(m, _mm_max_epu8(load(m), _mm_packus_epi16(lo, hi)));
        }
    }
    if (whole < w) ref.maskFalloff(prob + whole, ps, cols + whole, rows, mask + whole, ms, w - whole, h);
}

// Four variances (32-bit lanes): the gain term t = ((q - 255) skin) >> 7
// where the quotient is below 256, else 0.
__m128i gain_term4(__m128i var, __m128i skin, __m128 scale, __m128 eps) {
    const __m128 V = _mm_cvtepi32_ps(var);
    const __m128 quot = _mm_div_ps(_mm_mul_ps(V, scale), _mm_add_ps(V, eps));
    const __m128i small = _mm_castps_si128(_mm_cmplt_ps(quot, _mm_set1_ps(256.0f)));
    const __m128i q = _mm_sub_epi32(_mm_cvttps_epi32(quot), _mm_set1_epi32(255));  // -255..0 where small
    // (q - 255) x skin: -255..0 times 0..255, from the 16-bit halves.
    const __m128i q16 = _mm_packs_epi32(q, q), s16 = _mm_packs_epi32(skin, skin);
    const __m128i prod = _mm_unpacklo_epi16(_mm_mullo_epi16(q16, s16), _mm_mulhi_epi16(q16, s16));
    return _mm_and_si128(small, _mm_srai_epi32(prod, 7));
}

void rvcCFaceBeautification_kernel11_sse2(const uint16_t* var, const uint8_t* skin, const uint8_t* smooth, int64_t s,
                                          uint8_t* a, uint8_t* b, int64_t abs_, int32_t w, int32_t h, float scale,
                                          float eps) {
    // The conversion to the gain's integer is defined only for quotients in
    // range, which a non-negative finite scale gives.
    if (!(scale >= 0.0f && scale <= 3.0e38f))
        return ref.guidedCoefficients(var, skin, smooth, s, a, b, abs_, w, h, scale, eps);
    const __m128 vs = _mm_set1_ps(scale), ve = _mm_set1_ps(eps < 0.000001f ? 0.000001f : eps);  // as std::max
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xff);
    const int32_t whole = w - w % 8;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 8) {
            const int64_t i = r * s + x;
            const __m128i v16 = load(var + i);
            const __m128i sk = _mm_unpacklo_epi8(load8(skin + i), zero), sm = _mm_unpacklo_epi8(load8(smooth + i), zero);
            const __m128i t0 = gain_term4(_mm_unpacklo_epi16(v16, zero), _mm_unpacklo_epi16(sk, zero), vs, ve);
            const __m128i t1 = gain_term4(_mm_unpackhi_epi16(v16, zero), _mm_unpackhi_epi16(sk, zero), vs, ve);
            const __m128i t = _mm_packs_epi32(t0, t1);  // -508..0
            // Both results keep their low byte, as the plain form's conversion does.
            const __m128i av = _mm_and_si128(_mm_add_epi16(t, _mm_set1_epi16(255)), low);
            const __m128i nt = _mm_sub_epi16(zero, t);
            const __m128i plo = _mm_mullo_epi16(nt, sm), phi = _mm_mulhi_epi16(nt, sm);
            const __m128i b0 = _mm_srli_epi32(_mm_unpacklo_epi16(plo, phi), 8), b1 = _mm_srli_epi32(_mm_unpackhi_epi16(plo, phi), 8);
            const __m128i bv = _mm_and_si128(_mm_packs_epi32(_mm_and_si128(b0, _mm_set1_epi32(0xff)), _mm_and_si128(b1, _mm_set1_epi32(0xff))), low);
            store8(a + r * abs_ + x, _mm_packus_epi16(av, av));
            store8(b + r * abs_ + x, _mm_packus_epi16(bv, bv));
        }
    if (whole < w)
        ref.guidedCoefficients(var + whole, skin + whole, smooth + whole, s, a + whole, b + whole, abs_, w - whole, h,
                               scale, eps);
}

}  // namespace

void fill_sse2_mask(beauty::table& t) {
    t.skinProbability = rvcCFaceBeautification_kernel9_sse2;
    t.maskFalloff = rvcCFaceBeautification_kernel10_sse2;
    t.guidedCoefficients = rvcCFaceBeautification_kernel11_sse2;
}

}  // namespace ns_vpp::kernels::beauty_forms

#endif
