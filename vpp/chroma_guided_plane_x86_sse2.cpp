// SSE2 forms of the whole-plane guided chroma routines (chroma_guided_plane.h):
// products in 16-bit lanes, box sums in 16-bit (bytes) or 32-bit (words)
// lanes with the edge columns done one at a time, the coefficients in
// double-precision pairs converted with the processor's rounding (to the
// nearest, halves to even, as the plain routine's), the 32-bit up-sampler's
// weights by shifts and adds in 32-bit lanes. Nothing outside the samples of
// the interface is read or written.
#if defined(__x86_64__)

#include "vpp/chroma_guided_plane_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::chroma_guided_plane {

namespace {

// Handles each row in steps of 4 to 16 samples with unaligned loads and stores, then finishes the
// samples that do not fill a step. The box sums and the spread take their first and last columns
// from the plain routines, because only there does a window reach past the row; the coefficients
// pass their remainder on in the same way, and the other routines end in loops of their own. No
// state is kept between calls. The results chain through the caller's planes: squares and products
// feed the 16-bit box sums and the spread, these feed the coefficients, and the coefficients can
// then be up-sampled or replicated.
__m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
__m128i load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i load4w(const uint16_t* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// Copies exactly 4 bytes, so a 4-sample step at the end of a row does not read the 8 bytes that
// load8w would. The words land in the low half of the vector; the upper four are zero.
__m128i load4b(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// 3x3 box sums of unsigned words at x .. x + 3 (x >= 1, x + 4 < width), in 32-bit lanes.
__m128i box4(const uint16_t* above, const uint16_t* row, const uint16_t* below, int32_t x) {
    const uint16_t* rows[3] = {above, row, below};
    __m128i s = _mm_setzero_si128();
    // The words are widened before they are added: nine values of 65535 make 589815, which no
    // 16-bit lane holds. The last load of a row covers x + 1 .. x + 4, hence the bound on x.
    for (const uint16_t* r : rows)
        s = _mm_add_epi32(s, _mm_add_epi32(_mm_add_epi32(load4w(r + x - 1), load4w(r + x)), load4w(r + x + 1)));
    return s;
}

// 9 v in 32-bit lanes.
__m128i times9(__m128i v) { return _mm_add_epi32(_mm_slli_epi32(v, 3), v); }
// 3 v in 32-bit lanes.
__m128i times3(__m128i v) { return _mm_add_epi32(_mm_slli_epi32(v, 1), v); }

// (9a + 3b + 3e + f + 8) >> 4 in 32-bit lanes.
__m128i inner4(__m128i a, __m128i b, __m128i e, __m128i f) {
    // The first argument is the nearest sample; callers reorder the four to move the weight 9.
    // With a = 100 and the others 20: 900 + 60 + 60 + 20 + 8 = 1048, and 1048 >> 4 = 65. The
    // weights add up to 16, so inputs near 2^27 already use almost the whole signed range.
    const __m128i s = _mm_add_epi32(_mm_add_epi32(times9(a), times3(_mm_add_epi32(b, e))), f);
    return _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(8)), 4);
}

// A source row with every sample doubled, 2w values.
void double_row(int32_t* d, const int32_t* s, int32_t w) {
    int32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        const __m128i v = loadu(s + x);
        storeu(d + 2 * x, _mm_unpacklo_epi32(v, v));
        storeu(d + 2 * x + 4, _mm_unpackhi_epi32(v, v));
    }
    for (; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
}

#include "vpp/chroma_guided_coeffs_sse_body.h"

}  // namespace

void rvc_guided_square_sse2(const uint8_t* src, int64_t ss, uint16_t* dst, int64_t ds, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * ss;
        uint16_t* d = dst + y * ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v = loadu(s + x);
            const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
            // The low 16 bits of the product are the whole product, as 255 x 255 = 65025 fits an
            // unsigned word.
            storeu(d + x, _mm_mullo_epi16(lo, lo));
            storeu(d + x + 8, _mm_mullo_epi16(hi, hi));
        }
        for (; x < w; ++x) d[x] = static_cast<uint16_t>(uint32_t{s[x]} * s[x]);
    }
}

void rvc_guided_product_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, uint16_t* dst, int64_t ds,
                             int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* pa = a + y * as;
        const uint8_t* pb = b + y * bs;
        uint16_t* d = dst + y * ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i va = loadu(pa + x), vb = loadu(pb + x);
            storeu(d + x, _mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)));
            storeu(d + x + 8, _mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
        }
        // Leaves at most 3 samples for the loop below: a width of 23 is done as 16, 4 and 3. Only
        // the low 8 bytes are stored, which are the four results.
        for (; x + 4 <= w; x += 4)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_mullo_epi16(load4b(pa + x), load4b(pb + x)));
        for (; x < w; ++x) d[x] = static_cast<uint16_t>(uint32_t{pa[x]} * pb[x]);
    }
}

void rvc_guided_boxsum8_sse2(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* dst, int32_t w) {
    if (w <= 0) return;
    uint16_t head[2];
    // The plain routine is told the row has at most 2 columns, enough for the sum at column 0. Its
    // second sum would count column 1 twice as an edge, so only head[0] is used.
    rvc_guided_boxsum8_c(above, row, below, head, w < 2 ? w : 2);
    dst[0] = head[0];
    int32_t x = 1;
    // The load at x + 1 reads up to column x + 8, which must still lie in the row. The loop
    // therefore stops before the last column, and for a width of 2 or more the tail below has at
    // least that column to do. A sum is at most 9 x 255 = 2295, well inside 16 bits.
    for (; x + 9 <= w; x += 8) {
        const uint8_t* rows[3] = {above, row, below};
        __m128i s = _mm_setzero_si128();
        for (const uint8_t* r : rows)
            s = _mm_add_epi16(s, _mm_add_epi16(_mm_add_epi16(load8w(r + x - 1), load8w(r + x)), load8w(r + x + 1)));
        storeu(dst + x, s);
    }
    // The rest, the last column among them, by the plain routine on the
    // columns from x - 1 on (its first sum there is not an edge sum).
    if (x < w) {
        uint16_t tail[10];
        // At most 8 columns remain, plus the one before them that serves as left neighbour, so n
        // is at most 9. The result for that extra column is dropped by starting the copy at k = 1.
        const int32_t n = w - x + 1;
        rvc_guided_boxsum8_c(above + x - 1, row + x - 1, below + x - 1, tail, n);
        for (int32_t k = 1; k < n; ++k) dst[x - 1 + k] = tail[k];
    }
}

void rvc_guided_boxsum16_sse2(const uint16_t* above, const uint16_t* row, const uint16_t* below, int32_t* dst,
                              int32_t w) {
    if (w <= 0) return;
    int32_t head[2];
    rvc_guided_boxsum16_c(above, row, below, head, w < 2 ? w : 2);
    dst[0] = head[0];
    int32_t x = 1;
    // box4 reads up to column x + 4, so the last column is again left to the tail, where n is at
    // most 5.
    for (; x + 5 <= w; x += 4) storeu(dst + x, box4(above, row, below, x));
    if (x < w) {
        int32_t tail[6];
        const int32_t n = w - x + 1;
        rvc_guided_boxsum16_c(above + x - 1, row + x - 1, below + x - 1, tail, n);
        for (int32_t k = 1; k < n; ++k) dst[x - 1 + k] = tail[k];
    }
}

void rvc_guided_spread_sse2(const uint16_t* above, const uint16_t* row, const uint16_t* below, const uint16_t* sums,
                            int32_t* dst, int32_t w) {
    if (w <= 0) return;
    int32_t head[2];
    rvc_guided_spread_c(above, row, below, sums, head, w < 2 ? w : 2);
    dst[0] = head[0];
    int32_t x = 1;
    for (; x + 5 <= w; x += 4) {
        // Sums are at most 9 x 255, so a word multiply-add against (s, 0) squares them.
        const __m128i s = load4w(sums + x);
        // A flat area gives 0: with luma 10 the squares sum to 900, 9 x 900 = 8100, and the sum 90
        // squared is 8100 too.
        storeu(dst + x, _mm_sub_epi32(times9(box4(above, row, below, x)), _mm_madd_epi16(s, s)));
    }
    if (x < w) {
        int32_t tail[6];
        const int32_t n = w - x + 1;
        // sums moves along with the three rows, so that each sum still meets the box of its own
        // column.
        rvc_guided_spread_c(above + x - 1, row + x - 1, below + x - 1, sums + x - 1, tail, n);
        for (int32_t k = 1; k < n; ++k) dst[x - 1 + k] = tail[k];
    }
}

void rvc_guided_coeffs_sse2(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                            int32_t* slope, int32_t* intercept, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i s, b;
        guided_coeffs4(loadu(vl + i), loadu(xlc + i), load4w(sl + i), load4w(sc + i), s, b);
        storeu(slope + i, s);
        storeu(intercept + i, b);
    }
    // Takes the last 0 to 3 samples, and also a count of 0 or less, for which the plain routine
    // writes nothing.
    rvc_guided_coeffs_c(vl + i, xlc + i, sl + i, sc + i, slope + i, intercept + i, count - i);
}

void rvc_upsample2x_bilinear32_sse2(int32_t* dst, int64_t ds, const int32_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    // The loop below fills rows 2i + 1 and 2i + 2 from source rows i and i + 1, which leaves out
    // the first and the last output row. With h = 1 the loop does not run and these two calls
    // write both rows.
    double_row(dst, src, w);
    double_row(dst + (2 * h - 1) * ds, src + (h - 1) * ss, w);
    const __m128i two = _mm_set1_epi32(2);
    for (int32_t i = 0; i + 1 < h; ++i) {
        const int32_t* q = src + i * ss;
        const int32_t* p = q + ss;
        int32_t* up = dst + (2 * i + 1) * ds;
        int32_t* lo = up + ds;
        int32_t k = 0;
        // Column pairs k .. k + 3 read columns k .. k + 4.
        for (; k + 5 <= w; k += 4) {
            const __m128i a = loadu(q + k), b = loadu(q + k + 1), e = loadu(p + k), f = loadu(p + k + 1);
            // The upper output row is nearest to q and the lower to p; output column 2k + 1 is
            // nearest to source column k and 2k + 2 to k + 1. The unpacks below interleave the two
            // kinds of column into output order, starting at column 2k + 1.
            const __m128i ue = inner4(a, b, e, f), uo = inner4(b, a, f, e);
            const __m128i le = inner4(e, f, a, b), lodd = inner4(f, e, b, a);
            storeu(up + 2 * k + 1, _mm_unpacklo_epi32(ue, uo));
            storeu(up + 2 * k + 5, _mm_unpackhi_epi32(ue, uo));
            storeu(lo + 2 * k + 1, _mm_unpacklo_epi32(le, lodd));
            storeu(lo + 2 * k + 5, _mm_unpackhi_epi32(le, lodd));
        }
        for (; k + 1 < w; ++k) {
            const __m128i a = _mm_cvtsi32_si128(q[k]), b = _mm_cvtsi32_si128(q[k + 1]);
            const __m128i e = _mm_cvtsi32_si128(p[k]), f = _mm_cvtsi32_si128(p[k + 1]);
            up[2 * k + 1] = _mm_cvtsi128_si32(inner4(a, b, e, f));
            up[2 * k + 2] = _mm_cvtsi128_si32(inner4(b, a, f, e));
            lo[2 * k + 1] = _mm_cvtsi128_si32(inner4(e, f, a, b));
            lo[2 * k + 2] = _mm_cvtsi128_si32(inner4(f, e, b, a));
        }
        // The first and last columns: (3a + b + 2) >> 2, lanes up, lo, up, lo.
        const __m128i ca = _mm_set_epi32(p[w - 1], q[w - 1], p[0], q[0]);
        // _mm_set_epi32 takes the highest lane first, so lane 0 is q[0] in ca and p[0] in cb. With
        // q[0] = 100 and p[0] = 20, up[0] = (300 + 20 + 2) >> 2 = 80 and lo[0] = (60 + 100 + 2) >>
        // 2 = 40. For w = 1 both output columns come from the one source column.
        const __m128i cb = _mm_set_epi32(q[w - 1], p[w - 1], q[0], p[0]);
        const __m128i edge = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(times3(ca), cb), two), 2);
        alignas(16) int32_t e4[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(e4), edge);
        up[0] = e4[0], lo[0] = e4[1], up[2 * w - 1] = e4[2], lo[2 * w - 1] = e4[3];
    }
}

void rvc_replicate2x_32_sse2(int32_t* dst, int64_t ds, const int32_t* src, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const int32_t* s = src + y * ss;
        int32_t* d0 = dst + 2 * y * ds;
        int32_t* d1 = d0 + ds;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8)
            for (int32_t half = 0; half < 8; half += 4) {
                const __m128i v = loadu(s + x + half);
                // Interleaving a vector with itself doubles each sample: (a, b, c, d) becomes (a,
                // a, b, b) and (c, c, d, d). The same pair goes to both output rows.
                const __m128i lo = _mm_unpacklo_epi32(v, v), hi = _mm_unpackhi_epi32(v, v);
                storeu(d0 + 2 * (x + half), lo), storeu(d0 + 2 * (x + half) + 4, hi);
                storeu(d1 + 2 * (x + half), lo), storeu(d1 + 2 * (x + half) + 4, hi);
            }
        for (; x < w; ++x) d0[2 * x] = d0[2 * x + 1] = d1[2 * x] = d1[2 * x + 1] = s[x];
    }
}

}  // namespace ns_vpp::kernels::chroma_guided_plane

#endif
