// SSE2 forms of face beautification's edge-aware smoothing kernels
// (positions 12 to 14). The transposes go by 8 x 8 tiles (bytes and 16-bit
// values regrouped by unpacking), the rows and columns beyond the last whole
// tile by the plain forms. The recursive pass takes 8 columns of a row a
// step, rows in order; the columns after the last whole step go to the plain
// form (columns are independent of each other).
//
// The recursive pass in 16-bit lanes: k = max(c1 - c2 |D|, 0) by unsigned
// saturation, the product c2 |D| being seen as too large when its high half
// is not 0; e = clamp(16 - 2D, 0, 16) (16 for every falling step, 0 from a
// rise of 8); as e is even, (k e d + 16384) >> 15 = (k (e / 2) d + 8192) >> 14,
// with k (e / 2) at most 16384 for c1 <= 2048, and k (e / 2) d formed in 32
// bits. The values are sample x 128 (0..32640), so their differences fit
// 16 bits; other coefficients go to the plain form. The averages: values of
// 0..32640, whose (x + y + 1) >> 1 is the unsigned rounding average.
#if defined(__x86_64__)

#include "vpp/face_beauty_forms.h"

#include <emmintrin.h>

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

void transpose_to16(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint8_t* gt, int64_t gs, int16_t* c0,
                    int16_t* c1, int64_t cs) {
    const int32_t wt = w - w % 8, ht = h - h % 8;
    const __m128i zero = _mm_setzero_si128();
    for (int32_t r = 0; r < ht; r += 8)
        for (int32_t c = 0; c < wt; c += 8) {
            __m128i t[8];
            for (int i = 0; i < 8; ++i) t[i] = _mm_unpacklo_epi8(load8(src + (r + i) * ss + c), zero);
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

void edge_recursive(int16_t* v, int64_t vs, const uint8_t* g, int64_t gs, int32_t w, int32_t h, int32_t c1,
                    int32_t c2, int32_t dir) {
    if (c1 < 0 || c1 > 2048 || c2 < 0 || c2 > 65535) return ref.edgeRecursive(v, vs, g, gs, w, h, c1, c2, dir);
    const int32_t whole = w - w % 8;
    const __m128i zero = _mm_setzero_si128(), base = _mm_set1_epi16(static_cast<int16_t>(c1));
    const __m128i slope = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(c2)));
    const __m128i k16 = _mm_set1_epi16(16), round = _mm_set1_epi32(8192);
    const int32_t first = dir > 0 ? 1 : h - 2, end = dir > 0 ? h : -1;
    for (int32_t r = first; r != end; r += dir) {
        int16_t* cur = v + r * vs;
        const int16_t* prev = v + (r - dir) * vs;
        const uint8_t* gc = g + r * gs;
        const uint8_t* gp = g + (r - dir) * gs;
        for (int32_t c = 0; c < whole; c += 8) {
            const __m128i D = _mm_sub_epi16(_mm_unpacklo_epi8(load8(gc + c), zero), _mm_unpacklo_epi8(load8(gp + c), zero));
            const __m128i absd = _mm_max_epi16(D, _mm_sub_epi16(zero, D));
            const __m128i lo = _mm_mullo_epi16(slope, absd);
            const __m128i small = _mm_cmpeq_epi16(_mm_mulhi_epu16(slope, absd), zero);
            const __m128i k = _mm_and_si128(small, _mm_subs_epu16(base, lo));
            const __m128i e = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(k16, _mm_add_epi16(D, D)), zero), k16);
            const __m128i ke = _mm_mullo_epi16(k, _mm_srli_epi16(e, 1));  // 0..16384
            const __m128i x = load(cur + c);
            const __m128i d = _mm_sub_epi16(x, load(prev + c));
            const __m128i plo = _mm_mullo_epi16(ke, d), phi = _mm_mulhi_epi16(ke, d);
            const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(plo, phi), round), 14);
            const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(plo, phi), round), 14);
            store(cur + c, _mm_sub_epi16(x, _mm_packs_epi32(p0, p1)));
        }
    }
    if (whole < w) ref.edgeRecursive(v + whole, vs, g + whole, gs, w - whole, h, c1, c2, dir);
}

void average_transpose(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h, int16_t* dst,
                       int64_t ds) {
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

}  // namespace

void fill_sse2_smooth(beauty::table& t) {
    t.transposeTo16 = transpose_to16;
    t.edgeRecursive = edge_recursive;
    t.averageTranspose = average_transpose;
}

}  // namespace ns_vpp::kernels::beauty_forms

#endif
