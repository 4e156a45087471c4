// SSE2 forms of the post filters' kernels. The cross smoothing and the
// deringing filters work in 16-bit lanes, eight samples a step, with the
// threshold tests as lane masks; the flattening keeps the window sums in
// 16-bit lanes and the sums of squares in 32-bit lanes, 16 positions a step.
// The in-place passes store each step's results only after the next step has
// read its (unfiltered) inputs, and the column pass keeps the last 16
// unfiltered rows of its strip in a ring, so every result is computed from
// unfiltered samples as in the plain forms. Leftover columns go to the plain
// forms or to scalar code written like them.
#if defined(__x86_64__)
#include "codec/avc/wrapper/post_filter_forms.h"

#include <emmintrin.h>

namespace ns_codec::postk_forms {
namespace {

__m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
__m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i Widen8(const uint8_t* p) { return _mm_unpacklo_epi8(Load8(p), _mm_setzero_si128()); }
__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
int16_t Saturate16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
int32_t AbsInt(int32_t v) { return v < 0 ? -v : v; }

// The cross smoothing of eight centres c with taps a, b (before) and d, e
// (after): the weighted mean when every tap is within t of c, else c.
__m128i Smooth5(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i t) {
    __m128i rough = _mm_cmpgt_epi16(Abs16(_mm_sub_epi16(a, c)), t);
    rough = _mm_or_si128(rough, _mm_cmpgt_epi16(Abs16(_mm_sub_epi16(b, c)), t));
    rough = _mm_or_si128(rough, _mm_cmpgt_epi16(Abs16(_mm_sub_epi16(d, c)), t));
    rough = _mm_or_si128(rough, _mm_cmpgt_epi16(Abs16(_mm_sub_epi16(e, c)), t));
    // |c - c| = 0 <= t fails only for a negative t.
    rough = _mm_or_si128(rough, _mm_cmpgt_epi16(_mm_setzero_si128(), t));
    __m128i sum = _mm_add_epi16(_mm_add_epi16(a, b), _mm_add_epi16(d, e));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_set1_epi16(4)));
    const __m128i mean = _mm_srli_epi16(sum, 3);
    return _mm_or_si128(_mm_and_si128(rough, c), _mm_andnot_si128(rough, mean));
}

int32_t Smooth5Scalar(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t t) {
    const bool flat = 0 <= t && AbsInt(a - c) <= t && AbsInt(b - c) <= t && AbsInt(d - c) <= t && AbsInt(e - c) <= t;
    return flat ? (a + b + 4 * c + d + e + 4) >> 3 : c;
}

__m128i HorizontalStep(const uint8_t* p, __m128i t) {
    return _mm_packus_epi16(Smooth5(Widen8(p - 2), Widen8(p - 1), Widen8(p), Widen8(p + 1), Widen8(p + 2), t),
                            _mm_setzero_si128());
}

// x^2 of the 16-bit lanes 0-3 (lo) or 4-7 (hi) of v, as 32-bit lanes.
__m128i SquareLo(__m128i v) {
    const __m128i w = _mm_unpacklo_epi16(v, _mm_setzero_si128());
    return _mm_madd_epi16(w, w);
}
__m128i SquareHi(__m128i v) {
    const __m128i w = _mm_unpackhi_epi16(v, _mm_setzero_si128());
    return _mm_madd_epi16(w, w);
}

// Flattening of 16 centres c from the window sums s (16-bit, two halves)
// and the sums of squares q (32-bit, four quarters).
__m128i Flatten16(__m128i c, __m128i s_lo, __m128i s_hi, const __m128i q[4], __m128i t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i s2[4] = {SquareLo(s_lo), SquareHi(s_lo), SquareLo(s_hi), SquareHi(s_hi)};
    __m128i pass[4];
    for (int i = 0; i < 4; ++i) {
        const __m128i q15 = _mm_sub_epi32(_mm_slli_epi32(q[i], 4), q[i]);
        pass[i] = _mm_cmplt_epi32(_mm_sub_epi32(q15, s2[i]), t);
    }
    const __m128i mask = _mm_packs_epi16(_mm_packs_epi32(pass[0], pass[1]), _mm_packs_epi32(pass[2], pass[3]));
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i r_lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(s_lo, _mm_unpacklo_epi8(c, zero)), eight), 4);
    const __m128i r_hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(s_hi, _mm_unpackhi_epi8(c, zero)), eight), 4);
    const __m128i r = _mm_packus_epi16(r_lo, r_hi);
    return _mm_or_si128(_mm_and_si128(mask, r), _mm_andnot_si128(mask, c));
}

void AddSamples(__m128i v, __m128i* s_lo, __m128i* s_hi, __m128i q[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    *s_lo = _mm_add_epi16(*s_lo, lo);
    *s_hi = _mm_add_epi16(*s_hi, hi);
    q[0] = _mm_add_epi32(q[0], SquareLo(lo));
    q[1] = _mm_add_epi32(q[1], SquareHi(lo));
    q[2] = _mm_add_epi32(q[2], SquareLo(hi));
    q[3] = _mm_add_epi32(q[3], SquareHi(hi));
}

void RemoveSamples(__m128i v, __m128i* s_lo, __m128i* s_hi, __m128i q[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    *s_lo = _mm_sub_epi16(*s_lo, lo);
    *s_hi = _mm_sub_epi16(*s_hi, hi);
    q[0] = _mm_sub_epi32(q[0], SquareLo(lo));
    q[1] = _mm_sub_epi32(q[1], SquareHi(lo));
    q[2] = _mm_sub_epi32(q[2], SquareLo(hi));
    q[3] = _mm_sub_epi32(q[3], SquareHi(hi));
}

// One flattened position from 15 unfiltered samples around in[0].
int32_t FlattenScalar(const uint8_t* in, int32_t t2) {
    int32_t s1 = 0, s2 = 0;
    for (int32_t k = -7; k <= 7; ++k) {
        s1 += in[k];
        s2 += in[k] * in[k];
    }
    return 15 * s2 - s1 * s1 < t2 ? (s1 + in[0] + 8) >> 4 : in[0];
}

}  // namespace

void rvcCPostDeblockASM_kernel1_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h,
                                     int32_t t1) {
    const int16_t t16 = Saturate16(t1);
    const __m128i t = _mm_set1_epi16(t16);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * ss;
        uint8_t* row = dst + y * ds;
        if (y < 2 || y > h - 3) {
            for (int32_t x = 0; x < w; ++x) row[x] = s[x];
            continue;
        }
        // Down the columns, into the target row.
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            const __m128i v = Smooth5(Widen8(s + x - 2 * ss), Widen8(s + x - ss), Widen8(s + x), Widen8(s + x + ss),
                                      Widen8(s + x + 2 * ss), t);
            Store8(row + x, _mm_packus_epi16(v, v));
        }
        for (; x < w; ++x)
            row[x] = uint8_t(Smooth5Scalar(s[x - 2 * ss], s[x - ss], s[x], s[x + ss], s[x + 2 * ss], t16));
        // Along the row, columns 2..w-3, each step stored after the next has
        // read the values it overlaps.
        __m128i pending = _mm_setzero_si128();
        int32_t pending_x = -1;
        x = 2;
        for (; x + 8 <= w - 2; x += 8) {
            const __m128i r = HorizontalStep(row + x, t);
            if (pending_x >= 0) Store8(row + pending_x, pending);
            pending = r;
            pending_x = x;
        }
        uint8_t tail[16];
        const int32_t from = x - 2, n = w - from;
        for (int32_t i = 0; i < n; ++i) tail[i] = row[from + i];
        if (pending_x >= 0) Store8(row + pending_x, pending);
        for (int32_t p = x; p <= w - 3; ++p) {
            const uint8_t* v = tail + (p - from);
            row[p] = uint8_t(Smooth5Scalar(v[-2], v[-1], v[0], v[1], v[2], t16));
        }
    }
}

void rvcCPostDeblockASM_kernel0_sse2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m128i t = _mm_set1_epi32(t2);
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = plane + y * stride;
        __m128i pending = _mm_setzero_si128();
        int32_t pending_x = -1;
        int32_t x = 8;
        for (; x + 16 <= cols - 8; x += 16) {
            __m128i s_lo = _mm_setzero_si128(), s_hi = s_lo;
            __m128i q[4] = {s_lo, s_lo, s_lo, s_lo};
            for (int32_t k = -7; k <= 7; ++k) AddSamples(Load16(row + x + k), &s_lo, &s_hi, q);
            const __m128i r = Flatten16(Load16(row + x), s_lo, s_hi, q, t);
            if (pending_x >= 0) Store16(row + pending_x, pending);
            pending = r;
            pending_x = x;
        }
        // Positions x..cols-9 read samples x-7..cols-2, kept unfiltered here.
        uint8_t tail[48];
        const int32_t from = x - 7, n = cols - 1 - from;
        for (int32_t i = 0; i < n; ++i) tail[i] = row[from + i];
        if (pending_x >= 0) Store16(row + pending_x, pending);
        for (int32_t p = x; p <= cols - 9; ++p) row[p] = uint8_t(FlattenScalar(tail + (p - from), t2));
    }
}

void FilterColumnsSse2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m128i t = _mm_set1_epi32(t2);
    int32_t x = 0;
    if (rows >= 17) {
        for (; x + 16 <= cols; x += 16) {
            uint8_t* col = plane + x;
            // ring[r & 15]: row r of the strip, unfiltered.
            __m128i ring[16];
            ring[0] = _mm_setzero_si128();
            __m128i s_lo = _mm_setzero_si128(), s_hi = s_lo;
            __m128i q[4] = {s_lo, s_lo, s_lo, s_lo};
            for (int32_t r = 1; r <= 15; ++r) {
                ring[r & 15] = Load16(col + r * stride);
                AddSamples(ring[r & 15], &s_lo, &s_hi, q);
            }
            for (int32_t r = 8; r <= rows - 9; ++r) {
                if (r > 8) {
                    const __m128i enter = Load16(col + (r + 7) * stride);
                    RemoveSamples(ring[(r - 8) & 15], &s_lo, &s_hi, q);
                    ring[(r + 7) & 15] = enter;
                    AddSamples(enter, &s_lo, &s_hi, q);
                }
                Store16(col + r * stride, Flatten16(ring[r & 15], s_lo, s_hi, q, t));
            }
        }
    }
    if (x < cols) postk::FilterColumnsC(plane + x, stride, rows, cols - x, t2);
}

void rvcCDering_kernel0_sse2(const uint8_t* b, int64_t stride, int32_t* direction, int32_t* contrast) {
    const __m128i zero = _mm_setzero_si128();
    __m128i r[8], bytes[8];
    __m128i cols = zero;
    for (int32_t i = 0; i < 8; ++i) {
        bytes[i] = Load8(b + i * stride);
        r[i] = _mm_unpacklo_epi8(bytes[i], zero);
        cols = _mm_add_epi16(cols, r[i]);
    }
    // Row sums: two rows to a sum of absolute differences, packed to lanes 0-7.
    const auto pairSums = [&](int32_t i) { return _mm_sad_epu8(_mm_unpacklo_epi64(bytes[i], bytes[i + 1]), zero); };
    const __m128i rows =
        _mm_packs_epi32(_mm_packs_epi32(pairSums(0), pairSums(2)), _mm_packs_epi32(pairSums(4), pairSums(6)));
    // Lines i + k (diagonal) and i - k + 7 (anti-diagonal) as lanes 0..14 of
    // two registers: row i moved up by i, or by 7 - i, lanes.
    __m128i dlo = r[0], dhi = zero, alo = _mm_slli_si128(r[0], 14), ahi = _mm_srli_si128(r[0], 2);
#define VANTOR_DIAG_ROW(i)                                                  \
    dlo = _mm_add_epi16(dlo, _mm_slli_si128(r[i], 2 * (i)));                \
    dhi = _mm_add_epi16(dhi, _mm_srli_si128(r[i], 16 - 2 * (i)));           \
    alo = _mm_add_epi16(alo, _mm_slli_si128(r[i], 2 * (7 - (i))));          \
    ahi = _mm_add_epi16(ahi, _mm_srli_si128(r[i], 16 - 2 * (7 - (i))));
    VANTOR_DIAG_ROW(1)
    VANTOR_DIAG_ROW(2)
    VANTOR_DIAG_ROW(3)
    VANTOR_DIAG_ROW(4)
    VANTOR_DIAG_ROW(5)
    VANTOR_DIAG_ROW(6)
#undef VANTOR_DIAG_ROW
    alo = _mm_add_epi16(alo, r[7]);
    dlo = _mm_add_epi16(dlo, _mm_slli_si128(r[7], 14));
    dhi = _mm_add_epi16(dhi, _mm_srli_si128(r[7], 2));
    // The weighted squares: every weight is a product a * b with s * a and
    // s * b within 16 bits for the largest line sum s of its length (840 =
    // 28 * 30 for single samples ... 105 = 7 * 15 for full lines), so two
    // 16-bit multiplies and a multiply-add give them in 32-bit lanes, whose
    // totals wrap as the plain unsigned sums do.
    const __m128i aLo = _mm_setr_epi16(28, 20, 14, 14, 12, 10, 10, 7), bLo = _mm_setr_epi16(30, 21, 20, 15, 14, 14, 12, 15);
    const __m128i aHi = _mm_setr_epi16(10, 10, 12, 14, 14, 20, 28, 0), bHi = _mm_setr_epi16(12, 14, 14, 15, 20, 21, 30, 0);
    const __m128i a105 = _mm_set1_epi16(7), b105 = _mm_set1_epi16(15);
    const auto weighed = [](__m128i sums, __m128i wa, __m128i wb) {
        return _mm_madd_epi16(_mm_mullo_epi16(sums, wa), _mm_mullo_epi16(sums, wb));
    };
    const __m128i d4 = _mm_add_epi32(weighed(dlo, aLo, bLo), weighed(dhi, aHi, bHi));
    const __m128i a4 = _mm_add_epi32(weighed(alo, aLo, bLo), weighed(ahi, aHi, bHi));
    const __m128i r4 = weighed(rows, a105, b105), c4 = weighed(cols, a105, b105);
    // The four totals side by side: cost 0 (diagonals), 1 (rows), 2, 3 (columns).
    const __m128i dr = _mm_add_epi32(_mm_unpacklo_epi32(d4, r4), _mm_unpackhi_epi32(d4, r4));
    const __m128i ac = _mm_add_epi32(_mm_unpacklo_epi32(a4, c4), _mm_unpackhi_epi32(a4, c4));
    const __m128i total = _mm_add_epi32(_mm_unpacklo_epi64(dr, ac), _mm_unpackhi_epi64(dr, ac));
    alignas(16) uint32_t cost[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(cost), total);
    int32_t best = -1;
    uint32_t best_cost = 0;
    for (int32_t d = 0; d < 4; ++d)
        if (cost[d] > best_cost) {
            best = d;
            best_cost = cost[d];
        }
    *direction = best;
    *contrast = best < 0 ? -1 : int32_t((best_cost - cost[(best + 2) & 3]) >> 10);
}

void FilterDirectionalSse2(uint8_t* out, int64_t os, const uint8_t* src, int64_t ss, int32_t t, int32_t d) {
    if (d < 0) return;
    static constexpr int32_t kDx[4] = {1, 1, 1, 0}, kDy[4] = {-1, 0, 1, 1};
    const int64_t step = kDy[d] * ss + kDx[d];
    const __m128i limit = _mm_set1_epi16(Saturate16(t));
    for (int32_t y = 0; y < 8; ++y) {
        const uint8_t* p = src + y * ss;
        const __m128i c = Widen8(p);
        __m128i sum = _mm_setzero_si128();
        for (int32_t k = 1; k <= 3; ++k) {
            const __m128i w = _mm_set1_epi16(int16_t(4 - k));
            for (int32_t sign = -1; sign <= 1; sign += 2) {
                const __m128i diff = _mm_sub_epi16(Widen8(p + sign * k * step), c);
                const __m128i inside = _mm_cmpgt_epi16(limit, Abs16(diff));
                sum = _mm_add_epi16(sum, _mm_mullo_epi16(w, _mm_and_si128(inside, diff)));
            }
        }
        const __m128i v = _mm_add_epi16(c, _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(8)), 4));
        Store8(out + y * os, _mm_packus_epi16(v, v));
    }
}

void FilterCrossSse2(uint8_t* dst, int64_t ds, const uint8_t* copy, int64_t cs, const uint8_t* src, int64_t ss,
                     int32_t t, int32_t d) {
    if (d < 0) return;
    const int64_t step = d == 1 ? cs : 1;
    const int16_t t16 = Saturate16(t);
    const __m128i limit = _mm_set1_epi16(t16);
    const __m128i base = _mm_set1_epi16(int16_t((3 * int32_t(t16)) >> 3));
    for (int32_t y = 0; y < 8; ++y) {
        const uint8_t* p = copy + y * cs;
        const __m128i v = Widen8(p);
        const __m128i a = _mm_min_epi16(limit, _mm_add_epi16(base, Abs16(_mm_sub_epi16(v, Widen8(src + y * ss)))));
        __m128i sum = _mm_setzero_si128();
        for (int32_t k = -2; k <= 2; ++k) {
            if (k == 0) continue;
            const __m128i diff = _mm_sub_epi16(Widen8(p + k * step), v);
            sum = _mm_add_epi16(sum, _mm_and_si128(_mm_cmpgt_epi16(a, Abs16(diff)), diff));
        }
        const __m128i three = _mm_add_epi16(_mm_add_epi16(sum, sum), sum);
        const __m128i r = _mm_add_epi16(v, _mm_srai_epi16(_mm_add_epi16(three, _mm_set1_epi16(8)), 4));
        Store8(dst + y * ds, _mm_packus_epi16(r, r));
    }
}

void rvc_copy_block8x8_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds) {
    for (int32_t y = 0; y < 8; ++y)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)));
}

}  // namespace ns_codec::postk_forms
#endif
