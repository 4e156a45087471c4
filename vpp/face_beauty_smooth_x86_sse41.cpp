// SSE4.1 forms of face beautification's edge-aware smoothing kernels
// (positions 12 to 15; the recursive pass also uses SSSE3's absolute value
// and rounding high multiply, which every SSE4.1 processor has).
//
// The transposes go by 8 x 8 tiles, bytes widened with pmovzxbw; the rows
// and columns beyond the last whole tile take the plain forms. The recursive
// pass takes 16 columns of a row a step, rows in order, the columns after the
// last whole step by the plain form (columns are independent).
//
// The recursive pass in 16-bit lanes: k = max(c1 - c2 |D|, 0) by unsigned
// saturation, the product c2 |D| being seen as too large when its high half
// is not 0; e = clamp(16 - 2D, 0, 16); k e is at most 32768 for c1 <= 2048,
// and (k e d + 16384) >> 15 is exactly the rounding high multiply of k e and
// d, with k e = 32768 (which the 16-bit lane holds as -32768) giving -d, so
// those lanes are negated back. The values are sample x 128 (0..32640), so
// their differences fit 16 bits; other coefficients go to the plain form.
// The averages: (x + y + 1) >> 1 is the unsigned rounding average, and
// x + y + 128 fits 16 unsigned bits for values up to 32640.
#if defined(__x86_64__)

#include "vpp/face_beauty_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::beauty_forms {

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// Transposes eight rows of eight 16-bit values in place.
void transpose8x8(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

void rvcCFaceBeautification_kernel12_sse41(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint8_t* gt,
                                           int64_t gs, int16_t* c0, int16_t* c1, int64_t cs) {
    const int32_t wt = w - w % 8, ht = h - h % 8;
    for (int32_t r = 0; r < ht; r += 8)
        for (int32_t c = 0; c < wt; c += 8) {
            __m128i t[8];
            for (int i = 0; i < 8; ++i) t[i] = _mm_cvtepu8_epi16(load8(src + (r + i) * ss + c));
            transpose8x8(t);
            for (int i = 0; i < 8; ++i) {
                const int64_t o = (c + i) * cs + r;
                store8(gt + (c + i) * gs + r, _mm_packus_epi16(t[i], t[i]));
                const __m128i v = _mm_slli_epi16(t[i], 7);
                store(c0 + o, v);
                store(c1 + o, v);
            }
        }
    // Columns right of the tiles (all rows), then rows below them (tile columns).
    if (wt < w) ref.transposeTo16(src + wt, ss, w - wt, h, gt + wt * gs, gs, c0 + wt * cs, c1 + wt * cs, cs);
    if (ht < h && wt > 0) ref.transposeTo16(src + ht * ss, ss, wt, h - ht, gt + ht, gs, c0 + ht, c1 + ht, cs);
}

// Eight columns of one row of the recursive pass.
__m128i recursive8(__m128i x, __m128i prev, __m128i gc, __m128i gp, __m128i base, __m128i slope) {
    const __m128i zero = _mm_setzero_si128(), k16 = _mm_set1_epi16(16);
    const __m128i D = _mm_sub_epi16(gc, gp);
    const __m128i absd = _mm_abs_epi16(D);
    const __m128i small = _mm_cmpeq_epi16(_mm_mulhi_epu16(slope, absd), zero);
    const __m128i k = _mm_and_si128(small, _mm_subs_epu16(base, _mm_mullo_epi16(slope, absd)));
    const __m128i e = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(k16, _mm_add_epi16(D, D)), zero), k16);
    const __m128i ke = _mm_mullo_epi16(k, e);  // 0..32768, 32768 held as -32768
    const __m128i d = _mm_sub_epi16(x, prev);
    const __m128i full = _mm_cmpeq_epi16(ke, _mm_set1_epi16(-32768));
    const __m128i step = _mm_sub_epi16(_mm_xor_si128(_mm_mulhrs_epi16(ke, d), full), full);
    return _mm_sub_epi16(x, step);
}

void rvcCFaceBeautification_kernel13_sse41(int16_t* v, int64_t vs, const uint8_t* g, int64_t gs, int32_t w, int32_t h,
                                           int32_t c1, int32_t c2, int32_t dir) {
    if (c1 < 0 || c1 > 2048 || c2 < 0 || c2 > 65535) return ref.edgeRecursive(v, vs, g, gs, w, h, c1, c2, dir);
    const int32_t whole = w - w % 16;
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>(c1));
    const __m128i slope = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(c2)));
    const int32_t first = dir > 0 ? 1 : h - 2, end = dir > 0 ? h : -1;
    for (int32_t r = first; r != end; r += dir) {
        int16_t* cur = v + r * vs;
        const int16_t* prev = v + (r - dir) * vs;
        const uint8_t* gc = g + r * gs;
        const uint8_t* gp = g + (r - dir) * gs;
        for (int32_t c = 0; c < whole; c += 16) {
            const __m128i gcv = load(gc + c), gpv = load(gp + c);
            const __m128i lo = recursive8(load(cur + c), load(prev + c), _mm_cvtepu8_epi16(gcv),
                                          _mm_cvtepu8_epi16(gpv), base, slope);
            const __m128i hi = recursive8(load(cur + c + 8), load(prev + c + 8), _mm_cvtepu8_epi16(_mm_srli_si128(gcv, 8)),
                                          _mm_cvtepu8_epi16(_mm_srli_si128(gpv, 8)), base, slope);
            store(cur + c, lo);
            store(cur + c + 8, hi);
        }
    }
    if (whole < w) ref.edgeRecursive(v + whole, vs, g + whole, gs, w - whole, h, c1, c2, dir);
}

void rvcCFaceBeautification_kernel14_sse41(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h,
                                           int16_t* dst, int64_t ds) {
    const int32_t wt = w - w % 8, ht = h - h % 8;
    for (int32_t r = 0; r < ht; r += 8)
        for (int32_t c = 0; c < wt; c += 8) {
            __m128i t[8];
            for (int i = 0; i < 8; ++i) t[i] = _mm_avg_epu16(load(x + (r + i) * s + c), load(y + (r + i) * s + c));
            transpose8x8(t);
            for (int i = 0; i < 8; ++i) store(dst + (c + i) * ds + r, t[i]);
        }
    if (wt < w) ref.averageTranspose(x + wt, y + wt, s, w - wt, h, dst + wt * ds, ds);
    if (ht < h && wt > 0) ref.averageTranspose(x + ht * s, y + ht * s, s, wt, h - ht, dst + ht, ds);
}

// (x + y + 128) >> 8 for unsigned 16-bit x, y: the rounded-up average less
// the odd bit is floor((x + y) / 2), and (that + 64) >> 7, the addition
// saturating (a saturated sum gives 511, which the pack makes 255), is the
// value for every pair.
__m128i average_to8_lanes(__m128i x, __m128i y) {
    const __m128i half = _mm_sub_epi16(_mm_avg_epu16(x, y), _mm_and_si128(_mm_xor_si128(x, y), _mm_set1_epi16(1)));
    return _mm_srli_epi16(_mm_adds_epu16(half, _mm_set1_epi16(64)), 7);
}

void rvcCFaceBeautification_kernel15_sse41(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h,
                                           uint8_t* dst, int64_t ds) {
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < whole; c += 16) {
            const int64_t i = r * s + c;
            const __m128i lo = average_to8_lanes(load(x + i), load(y + i));
            const __m128i hi = average_to8_lanes(load(x + i + 8), load(y + i + 8));
            store(dst + r * ds + c, _mm_packus_epi16(lo, hi));
        }
    if (whole < w) ref.averageTo8(x + whole, y + whole, s, w - whole, h, dst + whole, ds);
}

}  // namespace

void fill_sse41_smooth(beauty::table& t) {
    t.transposeTo16 = rvcCFaceBeautification_kernel12_sse41;
    t.edgeRecursive = rvcCFaceBeautification_kernel13_sse41;
    t.averageTranspose = rvcCFaceBeautification_kernel14_sse41;
    t.averageTo8 = rvcCFaceBeautification_kernel15_sse41;
}

}  // namespace ns_vpp::kernels::beauty_forms

#endif
