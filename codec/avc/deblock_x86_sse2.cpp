// SSE2 forms of the deblocking filters: every line of an edge in 16-bit
// lanes (eight per register; vertical edges transposed in and out), the
// per-line decisions as lane masks, the results blended with the unfiltered
// samples.
#if defined(__x86_64__)
#include "codec/avc/deblock_forms.h"

#include <emmintrin.h>

namespace ns_avc::deblock_forms {
namespace {

inline __m128i Lo(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i Hi(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return Lo(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i Less(__m128i a, int32_t b) { return _mm_cmplt_epi16(a, _mm_set1_epi16(int16_t(b))); }
inline __m128i Blend(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
inline __m128i Clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

// Eight lines of the luma normal filter; tc0 per lane (negative: not filtered).
struct LumaNormal8 {
    __m128i p1, p0, q0, q1;
    LumaNormal8(__m128i p2, __m128i p1_, __m128i p0_, __m128i q0_, __m128i q1_, __m128i q2, int32_t alpha,
                int32_t beta, __m128i tc0) {
        const __m128i on = _mm_and_si128(
            _mm_and_si128(Less(Abs16(_mm_sub_epi16(p0_, q0_)), alpha), Less(Abs16(_mm_sub_epi16(p1_, p0_)), beta)),
            _mm_and_si128(Less(Abs16(_mm_sub_epi16(q1_, q0_)), beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1))));
        const __m128i ap = Less(Abs16(_mm_sub_epi16(p2, p0_)), beta), aq = Less(Abs16(_mm_sub_epi16(q2, q0_)), beta);
        const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
        const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tc);
        __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0_, p0_), 2), _mm_sub_epi16(p1_, q1_));
        delta = Clamp(_mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3), ntc, tc);
        p0 = Blend(on, _mm_add_epi16(p0_, delta), p0_);
        q0 = Blend(on, _mm_sub_epi16(q0_, delta), q0_);
        const __m128i avg = _mm_avg_epu16(p0_, q0_);  // (p0 + q0 + 1) >> 1
        const __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0);
        const __m128i dp = Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1_, 1)), 1), ntc0, tc0);
        const __m128i dq = Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1_, 1)), 1), ntc0, tc0);
        p1 = Blend(_mm_and_si128(on, ap), _mm_add_epi16(p1_, dp), p1_);
        q1 = Blend(_mm_and_si128(on, aq), _mm_add_epi16(q1_, dq), q1_);
    }
};

// tc0 of a luma lane group: lanes 0-3 segment a, 4-7 segment b; 255 -> -1.
inline __m128i Tc0Lanes(uint8_t a, uint8_t b) {
    const int16_t x = a == 255 ? int16_t(-1) : int16_t(a), y = b == 255 ? int16_t(-1) : int16_t(b);
    return _mm_set_epi16(y, y, y, y, x, x, x, x);
}

// Eight lines of the luma strong filter: p2..p0 and q0..q2 replaced.
struct LumaStrong8 {
    __m128i p2, p1, p0, q0, q1, q2;
    LumaStrong8(__m128i p3, __m128i p2_, __m128i p1_, __m128i p0_, __m128i q0_, __m128i q1_, __m128i q2_, __m128i q3,
                int32_t alpha, int32_t beta) {
        const __m128i ad = Abs16(_mm_sub_epi16(p0_, q0_));
        const __m128i on = _mm_and_si128(_mm_and_si128(Less(ad, alpha), Less(Abs16(_mm_sub_epi16(p1_, p0_)), beta)),
                                         Less(Abs16(_mm_sub_epi16(q1_, q0_)), beta));
        const __m128i small = Less(ad, (alpha >> 2) + 2);
        const __m128i ps = _mm_and_si128(_mm_and_si128(on, small), Less(Abs16(_mm_sub_epi16(p2_, p0_)), beta));
        const __m128i qs = _mm_and_si128(_mm_and_si128(on, small), Less(Abs16(_mm_sub_epi16(q2_, q0_)), beta));
        const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
        const __m128i pq = _mm_add_epi16(p0_, q0_);
        // p side
        const __m128i p0s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2_, _mm_slli_epi16(p1_, 1)), _mm_slli_epi16(pq, 1)),
                          _mm_add_epi16(q1_, four)), 3);
        const __m128i p1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2_, p1_), _mm_add_epi16(pq, two)), 2);
        const __m128i p2s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(_mm_slli_epi16(p2_, 1), p2_)),
                          _mm_add_epi16(_mm_add_epi16(p1_, pq), four)), 3);
        const __m128i p0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1_, 1), p0_), _mm_add_epi16(q1_, two)), 2);
        p0 = Blend(ps, p0s, Blend(on, p0w, p0_));
        p1 = Blend(ps, p1s, p1_);
        p2 = Blend(ps, p2s, p2_);
        // q side
        const __m128i q0s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1_, _mm_slli_epi16(pq, 1)), _mm_slli_epi16(q1_, 1)),
                          _mm_add_epi16(q2_, four)), 3);
        const __m128i q1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(pq, q1_), _mm_add_epi16(q2_, two)), 2);
        const __m128i q2s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_add_epi16(_mm_slli_epi16(q2_, 1), q2_)),
                          _mm_add_epi16(_mm_add_epi16(q1_, pq), four)), 3);
        const __m128i q0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1_, 1), q0_), _mm_add_epi16(p1_, two)), 2);
        q0 = Blend(qs, q0s, Blend(on, q0w, q0_));
        q1 = Blend(qs, q1s, q1_);
        q2 = Blend(qs, q2s, q2_);
    }
};

inline void Store16(uint8_t* p, __m128i lo, __m128i hi) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
}
inline void Store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

// The chroma decision and new p0 / q0 of eight lines (16-bit lanes).
inline void ChromaCore(__m128i p1, __m128i p0, __m128i q0, __m128i q1, int32_t alpha, int32_t beta, bool strong,
                       __m128i tc0, __m128i* np0, __m128i* nq0) {
    __m128i on = _mm_and_si128(_mm_and_si128(Less(Abs16(_mm_sub_epi16(p0, q0)), alpha), Less(Abs16(_mm_sub_epi16(p1, p0)), beta)),
                               Less(Abs16(_mm_sub_epi16(q1, q0)), beta));
    __m128i a, b;
    const __m128i two = _mm_set1_epi16(2);
    if (strong) {
        a = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
        b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
    } else {
        on = _mm_and_si128(on, _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
        const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
        const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tc);
        __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
        delta = Clamp(_mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3), ntc, tc);
        a = _mm_add_epi16(p0, delta);
        b = _mm_sub_epi16(q0, delta);
    }
    *np0 = Blend(on, a, p0);
    *nq0 = Blend(on, b, q0);
}

// Eight chroma lines across a horizontal edge (one plane).
inline void Chroma8(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, bool strong, __m128i tc0) {
    const __m128i p1 = Load8(pix - 2 * stride), p0 = Load8(pix - stride), q0 = Load8(pix), q1 = Load8(pix + stride);
    __m128i np0, nq0;
    ChromaCore(p1, p0, q0, q1, alpha, beta, strong, tc0, &np0, &nq0);
    Store8(pix - stride, np0);
    Store8(pix, nq0);
}

inline __m128i Load4(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &x, 4);
}

// Eight chroma lines across a vertical edge: the four samples p1 p0 q0 q1 of
// each line transposed into lanes and back.
inline void Chroma8V(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, bool strong, __m128i tc0) {
    uint8_t* base = pix - 2;
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = Load4(base + i * stride);
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpacklo_epi16(a2, a3);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b1), c1 = _mm_unpackhi_epi32(b0, b1);  // p1 | p0, q0 | q1
    const __m128i p1 = Lo(c0), p0 = Hi(c0), q0 = Lo(c1), q1 = Hi(c1);
    __m128i np0, nq0;
    ChromaCore(p1, p0, q0, q1, alpha, beta, strong, tc0, &np0, &nq0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i d0 = _mm_unpacklo_epi8(_mm_packus_epi16(p1, zero), _mm_packus_epi16(np0, zero));
    const __m128i d1 = _mm_unpacklo_epi8(_mm_packus_epi16(nq0, zero), _mm_packus_epi16(q1, zero));
    const __m128i e0 = _mm_unpacklo_epi16(d0, d1), e1 = _mm_unpackhi_epi16(d0, d1);
    Store4(base, e0);
    Store4(base + stride, _mm_srli_si128(e0, 4));
    Store4(base + 2 * stride, _mm_srli_si128(e0, 8));
    Store4(base + 3 * stride, _mm_srli_si128(e0, 12));
    Store4(base + 4 * stride, e1);
    Store4(base + 5 * stride, _mm_srli_si128(e1, 4));
    Store4(base + 6 * stride, _mm_srli_si128(e1, 8));
    Store4(base + 7 * stride, _mm_srli_si128(e1, 12));
}

// Sixteen lines of eight samples (p3 .. q3) at base, transposed into eight
// vectors of sixteen lines, and back.
inline void Load16x8(const uint8_t* base, int64_t stride, __m128i col[8]) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 2 * i * stride)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + (2 * i + 1) * stride)));
    __m128i b[8];
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    const __m128i c0 = _mm_unpacklo_epi32(b[0], b[2]), c1 = _mm_unpackhi_epi32(b[0], b[2]);
    const __m128i c2 = _mm_unpacklo_epi32(b[1], b[3]), c3 = _mm_unpackhi_epi32(b[1], b[3]);
    const __m128i c4 = _mm_unpacklo_epi32(b[4], b[6]), c5 = _mm_unpackhi_epi32(b[4], b[6]);
    const __m128i c6 = _mm_unpacklo_epi32(b[5], b[7]), c7 = _mm_unpackhi_epi32(b[5], b[7]);
    col[0] = _mm_unpacklo_epi64(c0, c4);
    col[1] = _mm_unpackhi_epi64(c0, c4);
    col[2] = _mm_unpacklo_epi64(c1, c5);
    col[3] = _mm_unpackhi_epi64(c1, c5);
    col[4] = _mm_unpacklo_epi64(c2, c6);
    col[5] = _mm_unpackhi_epi64(c2, c6);
    col[6] = _mm_unpacklo_epi64(c3, c7);
    col[7] = _mm_unpackhi_epi64(c3, c7);
}

inline void Store16x8(uint8_t* base, int64_t stride, const __m128i col[8]) {
    const __m128i a0 = _mm_unpacklo_epi8(col[0], col[1]), a1 = _mm_unpackhi_epi8(col[0], col[1]);
    const __m128i a2 = _mm_unpacklo_epi8(col[2], col[3]), a3 = _mm_unpackhi_epi8(col[2], col[3]);
    const __m128i a4 = _mm_unpacklo_epi8(col[4], col[5]), a5 = _mm_unpackhi_epi8(col[4], col[5]);
    const __m128i a6 = _mm_unpacklo_epi8(col[6], col[7]), a7 = _mm_unpackhi_epi8(col[6], col[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi16(a4, a6), b3 = _mm_unpackhi_epi16(a4, a6);
    const __m128i b4 = _mm_unpacklo_epi16(a1, a3), b5 = _mm_unpackhi_epi16(a1, a3);
    const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
    const __m128i c[8] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3), _mm_unpacklo_epi32(b4, b6), _mm_unpackhi_epi32(b4, b6),
                          _mm_unpacklo_epi32(b5, b7), _mm_unpackhi_epi32(b5, b7)};
    for (int i = 0; i < 8; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(base + 2 * i * stride), c[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(base + (2 * i + 1) * stride), _mm_srli_si128(c[i], 8));
    }
}

inline __m128i ChromaTc0(const uint8_t* tc0) {
    int16_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = tc0[i] == 255 ? int16_t(-1) : int16_t(tc0[i]);
    return _mm_set_epi16(v[3], v[3], v[2], v[2], v[1], v[1], v[0], v[0]);
}

}  // namespace

void LumaNormalHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const __m128i p2 = Load16(pix - 3 * stride), p1 = Load16(pix - 2 * stride), p0 = Load16(pix - stride);
    const __m128i q0 = Load16(pix), q1 = Load16(pix + stride), q2 = Load16(pix + 2 * stride);
    const LumaNormal8 lo(Lo(p2), Lo(p1), Lo(p0), Lo(q0), Lo(q1), Lo(q2), alpha, beta, Tc0Lanes(tc0[0], tc0[1]));
    const LumaNormal8 hi(Hi(p2), Hi(p1), Hi(p0), Hi(q0), Hi(q1), Hi(q2), alpha, beta, Tc0Lanes(tc0[2], tc0[3]));
    Store16(pix - 2 * stride, lo.p1, hi.p1);
    Store16(pix - stride, lo.p0, hi.p0);
    Store16(pix, lo.q0, hi.q0);
    Store16(pix + stride, lo.q1, hi.q1);
}

void LumaStrongHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta) {
    const __m128i p3 = Load16(pix - 4 * stride), p2 = Load16(pix - 3 * stride), p1 = Load16(pix - 2 * stride);
    const __m128i p0 = Load16(pix - stride), q0 = Load16(pix), q1 = Load16(pix + stride);
    const __m128i q2 = Load16(pix + 2 * stride), q3 = Load16(pix + 3 * stride);
    const LumaStrong8 lo(Lo(p3), Lo(p2), Lo(p1), Lo(p0), Lo(q0), Lo(q1), Lo(q2), Lo(q3), alpha, beta);
    const LumaStrong8 hi(Hi(p3), Hi(p2), Hi(p1), Hi(p0), Hi(q0), Hi(q1), Hi(q2), Hi(q3), alpha, beta);
    Store16(pix - 3 * stride, lo.p2, hi.p2);
    Store16(pix - 2 * stride, lo.p1, hi.p1);
    Store16(pix - stride, lo.p0, hi.p0);
    Store16(pix, lo.q0, hi.q0);
    Store16(pix + stride, lo.q1, hi.q1);
    Store16(pix + 2 * stride, lo.q2, hi.q2);
}

void LumaNormalVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    __m128i col[8];
    Load16x8(pix - 4, stride, col);
    const LumaNormal8 lo(Lo(col[1]), Lo(col[2]), Lo(col[3]), Lo(col[4]), Lo(col[5]), Lo(col[6]), alpha, beta,
                         Tc0Lanes(tc0[0], tc0[1]));
    const LumaNormal8 hi(Hi(col[1]), Hi(col[2]), Hi(col[3]), Hi(col[4]), Hi(col[5]), Hi(col[6]), alpha, beta,
                         Tc0Lanes(tc0[2], tc0[3]));
    col[2] = _mm_packus_epi16(lo.p1, hi.p1);
    col[3] = _mm_packus_epi16(lo.p0, hi.p0);
    col[4] = _mm_packus_epi16(lo.q0, hi.q0);
    col[5] = _mm_packus_epi16(lo.q1, hi.q1);
    Store16x8(pix - 4, stride, col);
}

void LumaStrongVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta) {
    __m128i col[8];
    Load16x8(pix - 4, stride, col);
    const LumaStrong8 lo(Lo(col[0]), Lo(col[1]), Lo(col[2]), Lo(col[3]), Lo(col[4]), Lo(col[5]), Lo(col[6]), Lo(col[7]),
                         alpha, beta);
    const LumaStrong8 hi(Hi(col[0]), Hi(col[1]), Hi(col[2]), Hi(col[3]), Hi(col[4]), Hi(col[5]), Hi(col[6]), Hi(col[7]),
                         alpha, beta);
    col[1] = _mm_packus_epi16(lo.p2, hi.p2);
    col[2] = _mm_packus_epi16(lo.p1, hi.p1);
    col[3] = _mm_packus_epi16(lo.p0, hi.p0);
    col[4] = _mm_packus_epi16(lo.q0, hi.q0);
    col[5] = _mm_packus_epi16(lo.q1, hi.q1);
    col[6] = _mm_packus_epi16(lo.q2, hi.q2);
    Store16x8(pix - 4, stride, col);
}

void ChromaStrongVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta) {
    Chroma8V(cb, stride, alpha, beta, true, _mm_setzero_si128());
    Chroma8V(cr, stride, alpha, beta, true, _mm_setzero_si128());
}

void ChromaNormalVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const __m128i t = ChromaTc0(tc0);
    Chroma8V(cb, stride, alpha, beta, false, t);
    Chroma8V(cr, stride, alpha, beta, false, t);
}

void ChromaStrongHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta) {
    Chroma8(cb, stride, alpha, beta, true, _mm_setzero_si128());
    Chroma8(cr, stride, alpha, beta, true, _mm_setzero_si128());
}

void ChromaNormalHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const __m128i t = ChromaTc0(tc0);
    Chroma8(cb, stride, alpha, beta, false, t);
    Chroma8(cr, stride, alpha, beta, false, t);
}

}  // namespace ns_avc::deblock_forms
#endif
