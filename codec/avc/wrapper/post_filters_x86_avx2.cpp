// AVX2 forms of the post filters' flattening passes: the SSE2 forms'
// arithmetic on 32 positions (rows) or 32 columns (columns) a step. Bytes are
// widened and narrowed within each 128-bit half, so the halves' order is
// kept without lane crossing. Leftover positions take scalar code written
// like the plain form, leftover columns the SSE2 form.
#if defined(__x86_64__)
#include "codec/avc/wrapper/post_filter_forms.h"

#include <immintrin.h>

namespace ns_codec::postk_forms {
namespace {

__m256i Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void Store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

__m256i SquareLo(__m256i v) {
    const __m256i w = _mm256_unpacklo_epi16(v, _mm256_setzero_si256());
    return _mm256_madd_epi16(w, w);
}
__m256i SquareHi(__m256i v) {
    const __m256i w = _mm256_unpackhi_epi16(v, _mm256_setzero_si256());
    return _mm256_madd_epi16(w, w);
}

struct Sums {
    __m256i s_lo, s_hi, q[4];
};

void Clear(Sums* s) {
    s->s_lo = s->s_hi = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i) s->q[i] = s->s_lo;
}

void Add(__m256i v, Sums* s) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi8(v, zero), hi = _mm256_unpackhi_epi8(v, zero);
    s->s_lo = _mm256_add_epi16(s->s_lo, lo);
    s->s_hi = _mm256_add_epi16(s->s_hi, hi);
    s->q[0] = _mm256_add_epi32(s->q[0], SquareLo(lo));
    s->q[1] = _mm256_add_epi32(s->q[1], SquareHi(lo));
    s->q[2] = _mm256_add_epi32(s->q[2], SquareLo(hi));
    s->q[3] = _mm256_add_epi32(s->q[3], SquareHi(hi));
}

void Remove(__m256i v, Sums* s) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi8(v, zero), hi = _mm256_unpackhi_epi8(v, zero);
    s->s_lo = _mm256_sub_epi16(s->s_lo, lo);
    s->s_hi = _mm256_sub_epi16(s->s_hi, hi);
    s->q[0] = _mm256_sub_epi32(s->q[0], SquareLo(lo));
    s->q[1] = _mm256_sub_epi32(s->q[1], SquareHi(lo));
    s->q[2] = _mm256_sub_epi32(s->q[2], SquareLo(hi));
    s->q[3] = _mm256_sub_epi32(s->q[3], SquareHi(hi));
}

// 32 centres c flattened where 15 Q - S^2 < t.
__m256i Flatten32(__m256i c, const Sums& s, __m256i t) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i s2[4] = {SquareLo(s.s_lo), SquareHi(s.s_lo), SquareLo(s.s_hi), SquareHi(s.s_hi)};
    __m256i pass[4];
    for (int i = 0; i < 4; ++i) {
        const __m256i q15 = _mm256_sub_epi32(_mm256_slli_epi32(s.q[i], 4), s.q[i]);
        pass[i] = _mm256_cmpgt_epi32(t, _mm256_sub_epi32(q15, s2[i]));
    }
    const __m256i mask =
        _mm256_packs_epi16(_mm256_packs_epi32(pass[0], pass[1]), _mm256_packs_epi32(pass[2], pass[3]));
    const __m256i eight = _mm256_set1_epi16(8);
    const __m256i r_lo =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(s.s_lo, _mm256_unpacklo_epi8(c, zero)), eight), 4);
    const __m256i r_hi =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(s.s_hi, _mm256_unpackhi_epi8(c, zero)), eight), 4);
    return _mm256_blendv_epi8(c, _mm256_packus_epi16(r_lo, r_hi), mask);
}

int32_t FlattenScalar(const uint8_t* in, int32_t t2) {
    int32_t s1 = 0, s2 = 0;
    for (int32_t k = -7; k <= 7; ++k) {
        s1 += in[k];
        s2 += in[k] * in[k];
    }
    return 15 * s2 - s1 * s1 < t2 ? (s1 + in[0] + 8) >> 4 : in[0];
}

}  // namespace

void FlattenRowsAvx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m256i t = _mm256_set1_epi32(t2);
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = plane + y * stride;
        __m256i pending = _mm256_setzero_si256();
        int32_t pending_x = -1;
        int32_t x = 8;
        for (; x + 32 <= cols - 8; x += 32) {
            Sums s;
            Clear(&s);
            for (int32_t k = -7; k <= 7; ++k) Add(Load32(row + x + k), &s);
            const __m256i r = Flatten32(Load32(row + x), s, t);
            if (pending_x >= 0) Store32(row + pending_x, pending);
            pending = r;
            pending_x = x;
        }
        // Positions x..cols-9 read samples x-7..cols-2, kept unfiltered here.
        uint8_t tail[64];
        const int32_t from = x - 7, n = cols - 1 - from;
        for (int32_t i = 0; i < n; ++i) tail[i] = row[from + i];
        if (pending_x >= 0) Store32(row + pending_x, pending);
        for (int32_t p = x; p <= cols - 9; ++p) row[p] = uint8_t(FlattenScalar(tail + (p - from), t2));
    }
    _mm256_zeroupper();
}

void FilterColumnsAvx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m256i t = _mm256_set1_epi32(t2);
    int32_t x = 0;
    if (rows >= 17) {
        for (; x + 32 <= cols; x += 32) {
            uint8_t* col = plane + x;
            // ring[r & 15]: row r of the strip, unfiltered.
            __m256i ring[16];
            ring[0] = _mm256_setzero_si256();
            Sums s;
            Clear(&s);
            for (int32_t r = 1; r <= 15; ++r) {
                ring[r & 15] = Load32(col + r * stride);
                Add(ring[r & 15], &s);
            }
            for (int32_t r = 8; r <= rows - 9; ++r) {
                if (r > 8) {
                    const __m256i enter = Load32(col + (r + 7) * stride);
                    Remove(ring[(r - 8) & 15], &s);
                    ring[(r + 7) & 15] = enter;
                    Add(enter, &s);
                }
                Store32(col + r * stride, Flatten32(ring[r & 15], s, t));
            }
        }
    }
    _mm256_zeroupper();
    if (x < cols) FilterColumnsSse2(plane + x, stride, rows, cols - x, t2);
}

}  // namespace ns_codec::postk_forms
#endif
