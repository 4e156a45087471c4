// SSE2 forms of directional cubic conversion's kernels. Gradients: 16
// columns of each map a step from columns 1 .. W-17, the first column, the
// rest and the last row one entry at a time. Interpolation: 8 source columns
// a step (dcc_interp_sse_body.h, shared with the SSE4.1 form). The 2x
// bilinear up-sampler: the first and last output rows 16 source samples a
// step, each pair of source rows 7 source columns a step (8 loaded from each
// row and 8 more one column on, 16 output bytes stored in each of the two
// output rows, advancing by 14), the rest of a row pair one source column at
// a time, then its first and last output columns. Nothing outside the maps'
// and planes' rows is read; only the output rows' samples are written.
#if defined(__x86_64__)

#include "vpp/dcc_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::dcc_forms {

namespace {

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

uint8_t absdiff1(int a, int b) { return static_cast<uint8_t>(a > b ? a - b : b - a); }

void gradient_entries(const uint8_t* row, const uint8_t* next, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh,
                      int32_t x, int32_t w) {
    const int32_t l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : x;
    m45[x] = absdiff1(row[x], next[l]);
    m135[x] = absdiff1(row[x], next[r]);
    mv[x] = absdiff1(row[x], next[x]);
    mh[x] = absdiff1(row[x], row[r]);
}

void rvcCDCC_kernel0_sse2(const uint8_t* s, int64_t ss, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh,
                          int32_t w, int32_t h) {
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = s + i * ss;
        const uint8_t* next = s + (i + 1 < h ? i + 1 : i) * ss;
        const int64_t at = int64_t{i} * w;
        int32_t x = 0;
        if (w > 0) gradient_entries(row, next, m45 + at, m135 + at, mv + at, mh + at, x++, w);
        if (i + 1 < h)
            for (; x + 17 <= w; x += 16) {
                const __m128i c = loadu(row + x);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m45 + at + x), absdiff(c, loadu(next + x - 1)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m135 + at + x), absdiff(c, loadu(next + x + 1)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mv + at + x), absdiff(c, loadu(next + x)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mh + at + x), absdiff(c, loadu(row + x + 1)));
            }
        for (; x < w; ++x) gradient_entries(row, next, m45 + at, m135 + at, mv + at, mh + at, x, w);
    }
}

// The eight sums of four neighbouring map entries.
__m128i window4(const uint8_t* m) {
    return _mm_add_epi16(_mm_add_epi16(load8w(m), load8w(m + 1)), _mm_add_epi16(load8w(m + 2), load8w(m + 3)));
}

#include "vpp/dcc_interp_sse_body.h"

void rvcCDCC_kernel1_sse2(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds,
                          int32_t w, int32_t h) {
    interpolate(maps, p, s, ss, d, ds, w, h);
}

void storeu(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
uint8_t u8(int v) { return static_cast<uint8_t>(v); }

// (3a + b) in 16-bit lanes.
__m128i mix31(__m128i a, __m128i b) { return _mm_add_epi16(_mm_add_epi16(a, _mm_slli_epi16(a, 1)), b); }

// A source row with every sample doubled, 2w bytes.
void double_row(uint8_t* d, const uint8_t* s, int32_t w) {
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i v = loadu(s + x);
        storeu(d + 2 * x, _mm_unpacklo_epi8(v, v));
        storeu(d + 2 * x + 16, _mm_unpackhi_epi8(v, v));
    }
    for (; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
}

}  // namespace

void rvcCDCC_kernel2_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    double_row(dst, src, w);
    double_row(dst + (2 * h - 1) * ds, src + (h - 1) * ss, w);
    const __m128i eight = _mm_set1_epi16(8);
    for (int32_t i = 0; i + 1 < h; ++i) {
        const uint8_t* q = src + i * ss;
        const uint8_t* p = q + ss;
        uint8_t* up = dst + (2 * i + 1) * ds;
        uint8_t* lo = up + ds;
        int32_t k = 0;
        // Columns k .. k + 8 are read; the eighth pair's outputs (2k + 15,
        // 2k + 16) are right too and are written again by the next step.
        for (; k + 9 <= w; k += 7) {
            const __m128i q0 = load8w(q + k), q1 = load8w(q + k + 1), p0 = load8w(p + k), p1 = load8w(p + k + 1);
            const __m128i qa = mix31(q0, q1), qb = mix31(q1, q0), pa = mix31(p0, p1), pb = mix31(p1, p0);
            const __m128i ue = _mm_srli_epi16(_mm_add_epi16(mix31(qa, pa), eight), 4);
            const __m128i uo = _mm_srli_epi16(_mm_add_epi16(mix31(qb, pb), eight), 4);
            const __m128i le = _mm_srli_epi16(_mm_add_epi16(mix31(pa, qa), eight), 4);
            const __m128i lodd = _mm_srli_epi16(_mm_add_epi16(mix31(pb, qb), eight), 4);
            const __m128i ub = _mm_packus_epi16(ue, uo), lb = _mm_packus_epi16(le, lodd);
            storeu(up + 2 * k + 1, _mm_unpacklo_epi8(ub, _mm_srli_si128(ub, 8)));
            storeu(lo + 2 * k + 1, _mm_unpacklo_epi8(lb, _mm_srli_si128(lb, 8)));
        }
        for (; k + 1 < w; ++k) {
            up[2 * k + 1] = u8((9 * q[k] + 3 * q[k + 1] + 3 * p[k] + p[k + 1] + 8) >> 4);
            up[2 * k + 2] = u8((3 * q[k] + 9 * q[k + 1] + p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 1] = u8((3 * q[k] + q[k + 1] + 9 * p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 2] = u8((q[k] + 3 * q[k + 1] + 3 * p[k] + 9 * p[k + 1] + 8) >> 4);
        }
        up[0] = u8((3 * q[0] + p[0] + 2) >> 2);
        lo[0] = u8((3 * p[0] + q[0] + 2) >> 2);
        up[2 * w - 1] = u8((3 * q[w - 1] + p[w - 1] + 2) >> 2);
        lo[2 * w - 1] = u8((3 * p[w - 1] + q[w - 1] + 2) >> 2);
    }
}

void fill_sse2(dcc::table& t) {
    t.gradients = rvcCDCC_kernel0_sse2;
    t.interpolate = rvcCDCC_kernel1_sse2;
    t.upsample2x = rvcCDCC_kernel2_sse2;
}

}  // namespace ns_vpp::kernels::dcc_forms

#endif
