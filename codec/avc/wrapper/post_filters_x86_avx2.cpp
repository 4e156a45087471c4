// AVX2 forms of the post filters' cross smoothing and flattening passes and
// of deringing's two block filters: the SSE2 forms' arithmetic on 16 samples
// (smoothing), 32 positions (rows), 32 columns (columns) or two block rows
// (deringing) a step. The flattening widens and narrows bytes within
// each 128-bit half, so the halves' order is kept without lane crossing; the
// smoothing widens 16 bytes across the register and puts the halves back in
// order after packing. Leftover positions take scalar code written like the
// plain form, leftover columns the SSE2 form.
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

// The window sums of 32 positions: S in 16-bit lanes (unpack order, lo and
// hi), 15 Q in 32-bit lanes (q[0..3] the quarters in unpack order).
struct Sums {
    __m256i s_lo, s_hi, q[4];
};

void Clear(Sums* s) {
    s->s_lo = s->s_hi = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i) s->q[i] = s->s_lo;
}

// Adds v to S and its squares to Q (Q unscaled: Scale15 once the window is full).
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

void Scale15(Sums* s) {
    for (int i = 0; i < 4; ++i) s->q[i] = _mm256_sub_epi32(_mm256_slli_epi32(s->q[i], 4), s->q[i]);
}

// 32 centres c flattened where 15 Q - S^2 < t.
inline __attribute__((always_inline)) __m256i Flatten32(__m256i c, const Sums& s, __m256i t) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i s2[4] = {SquareLo(s.s_lo), SquareHi(s.s_lo), SquareLo(s.s_hi), SquareHi(s.s_hi)};
    __m256i pass[4];
    for (int i = 0; i < 4; ++i) pass[i] = _mm256_cmpgt_epi32(t, _mm256_sub_epi32(s.q[i], s2[i]));
    const __m256i mask =
        _mm256_packs_epi16(_mm256_packs_epi32(pass[0], pass[1]), _mm256_packs_epi32(pass[2], pass[3]));
    const __m256i eight = _mm256_set1_epi16(8);
    const __m256i r_lo =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(s.s_lo, _mm256_unpacklo_epi8(c, zero)), eight), 4);
    const __m256i r_hi =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(s.s_hi, _mm256_unpackhi_epi8(c, zero)), eight), 4);
    return _mm256_blendv_epi8(c, _mm256_packus_epi16(r_lo, r_hi), mask);
}

// The flattening test 15 Q - S^2 < t on half gaps: 15 Q - S^2 (the sum of
// the squared differences of every pair in the window) is even, so the test
// is H < ceil(t / 2) with H = (15 Q - S^2) / 2. When the window moves,
// sample `in` entering and `gone` leaving (step = in - gone, S the sum
// before), H changes by step * (7 in + 8 gone - S): both factors fit in 16
// bits (|7 in + 8 gone - S| <= 3825), so the change is one 16-bit multiply
// pair, its low and high halves (GapStepLo, GapStepHi) interleaved into
// 32-bit lanes.
__m256i HalfThreshold(int32_t t) { return _mm256_set1_epi32(int32_t((int64_t(t) + 1) >> 1)); }
// H from Q (unscaled) and S widened to the same 32-bit lanes.
__m256i HalfGap(__m256i q, __m256i s32) {
    return _mm256_srli_epi32(_mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(q, 4), q), _mm256_madd_epi16(s32, s32)), 1);
}
inline __attribute__((always_inline)) __m256i GapFactor(__m256i in, __m256i gone, __m256i sum) {
    return _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(in, _mm256_set1_epi16(7)), _mm256_slli_epi16(gone, 3)), sum);
}
inline __attribute__((always_inline)) __m256i GapStepLo(__m256i in, __m256i gone, __m256i sum, __m256i step) {
    return _mm256_mullo_epi16(step, GapFactor(in, gone, sum));
}
inline __attribute__((always_inline)) __m256i GapStepHi(__m256i in, __m256i gone, __m256i sum, __m256i step) {
    return _mm256_mulhi_epi16(step, GapFactor(in, gone, sum));
}

int16_t Saturate16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
int32_t AbsInt(int32_t v) { return v < 0 ? -v : v; }

// 16 samples widened to 16-bit lanes, in order.
__m256i Widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// 16 lanes narrowed (saturated) to 16 bytes, in order.
void Narrow16(uint8_t* p, __m256i v) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

// The cross smoothing of 16 centres c with taps a, b (before) and d, e
// (after): the weighted mean when every tap is within t of c, else c.
__m256i Smooth5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i t) {
    __m256i rough = _mm256_cmpgt_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, c)), t);
    rough = _mm256_or_si256(rough, _mm256_cmpgt_epi16(_mm256_abs_epi16(_mm256_sub_epi16(b, c)), t));
    rough = _mm256_or_si256(rough, _mm256_cmpgt_epi16(_mm256_abs_epi16(_mm256_sub_epi16(d, c)), t));
    rough = _mm256_or_si256(rough, _mm256_cmpgt_epi16(_mm256_abs_epi16(_mm256_sub_epi16(e, c)), t));
    // |c - c| = 0 <= t fails only for a negative t.
    rough = _mm256_or_si256(rough, _mm256_cmpgt_epi16(_mm256_setzero_si256(), t));
    __m256i sum = _mm256_add_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(d, e));
    sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_slli_epi16(c, 2), _mm256_set1_epi16(4)));
    return _mm256_blendv_epi8(_mm256_srli_epi16(sum, 3), c, rough);
}

// The same for 32 byte centres, the flatness tested on bytes: every tap is
// within t of c when the largest tap is at most c + t and the smallest at
// least c - t, with c + t and c - t saturated to bytes (t clamped to 0..255
// in t8; the caller handles a negative t), which keeps both tests exact;
// the weighted mean formed in bytes.
// With kSmall (t at most 30), where the taps are flat their differences
// from c are within +-30, so their sum is exact in wrapping bytes: the
// mean is c + floor((sum + 4) / 8), the division a 16-bit shift of the sum
// biased by 128 (kept to its byte by a mask).
template <bool kSmall>
inline __attribute__((always_inline)) __m256i Smooth5Bytes(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e,
                                                           __m256i t8) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i most = _mm256_max_epu8(_mm256_max_epu8(a, b), _mm256_max_epu8(d, e));
    const __m256i least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(d, e));
    const __m256i rough = _mm256_or_si256(_mm256_subs_epu8(most, _mm256_adds_epu8(c, t8)),
                                          _mm256_subs_epu8(_mm256_subs_epu8(c, t8), least));
    const __m256i flat = _mm256_cmpeq_epi8(rough, zero);
    if constexpr (kSmall) {
        const __m256i c2 = _mm256_add_epi8(c, c);
        const __m256i sum = _mm256_sub_epi8(_mm256_add_epi8(_mm256_add_epi8(a, b), _mm256_add_epi8(d, e)),
                                            _mm256_add_epi8(c2, c2));
        const __m256i biased = _mm256_add_epi8(sum, _mm256_set1_epi8(static_cast<char>(132)));
        const __m256i eighth = _mm256_and_si256(_mm256_srli_epi16(biased, 3), _mm256_set1_epi8(31));
        const __m256i mean = _mm256_sub_epi8(_mm256_add_epi8(c, eighth), _mm256_set1_epi8(16));
        return _mm256_blendv_epi8(c, mean, flat);
    }
    // (a + b + d + e + 4c + 4) >> 3 in bytes: with q = (a + b + d + e) >> 2 it
    // is (q + c + 1) >> 1, as the two low bits of the sum add less than a
    // half. With x = (a + b) >> 1 and y = (d + e) >> 1 (rounded averages less
    // the odd bit), q = (x + y + 1) >> 1 when both pairs had odd sums, else
    // (x + y) >> 1.
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i ab = _mm256_xor_si256(a, b), de = _mm256_xor_si256(d, e);
    const __m256i x = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(ab, one));
    const __m256i y = _mm256_sub_epi8(_mm256_avg_epu8(d, e), _mm256_and_si256(de, one));
    const __m256i down = _mm256_and_si256(_mm256_andnot_si256(_mm256_and_si256(ab, de), _mm256_xor_si256(x, y)), one);
    const __m256i q = _mm256_sub_epi8(_mm256_avg_epu8(x, y), down);
    return _mm256_blendv_epi8(c, _mm256_avg_epu8(q, c), flat);
}

int32_t Smooth5Scalar(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t t) {
    const bool flat = 0 <= t && AbsInt(a - c) <= t && AbsInt(b - c) <= t && AbsInt(d - c) <= t && AbsInt(e - c) <= t;
    return flat ? (a + b + 4 * c + d + e + 4) >> 3 : c;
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

namespace {

template <bool kSmall>
void SmoothCrossRows(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h, int32_t t1) {
    const int16_t t16 = Saturate16(t1);
    const __m256i t = _mm256_set1_epi16(t16);
    const __m256i t8 = _mm256_set1_epi8(static_cast<char>(t1 > 255 ? 255 : t1 < 0 ? 0 : t1));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * ss;
        uint8_t* row = dst + y * ds;
        if (y < 2 || y > h - 3) {
            for (int32_t x = 0; x < w; ++x) row[x] = s[x];
            continue;
        }
        // Down the columns, into the target row.
        int32_t x = 0;
        if (t1 >= 0)
            for (; x + 32 <= w; x += 32)
                Store32(row + x, Smooth5Bytes<kSmall>(Load32(s + x - 2 * ss), Load32(s + x - ss), Load32(s + x),
                                              Load32(s + x + ss), Load32(s + x + 2 * ss), t8));
        for (; x + 16 <= w; x += 16)
            Narrow16(row + x, Smooth5(Widen16(s + x - 2 * ss), Widen16(s + x - ss), Widen16(s + x),
                                      Widen16(s + x + ss), Widen16(s + x + 2 * ss), t));
        for (; x < w; ++x)
            row[x] = uint8_t(Smooth5Scalar(s[x - 2 * ss], s[x - ss], s[x], s[x + ss], s[x + 2 * ss], t16));
        // Along the row, columns 2..w-3, each step stored after the next has
        // read the values it overlaps.
        __m256i pending = _mm256_setzero_si256(), pending32 = _mm256_setzero_si256();
        int32_t pending_x = -1, pending32_x = -1;
        x = 2;
        if (t1 >= 0)
            for (; x + 32 <= w - 2; x += 32) {
                const uint8_t* p = row + x;
                const __m256i r = Smooth5Bytes<kSmall>(Load32(p - 2), Load32(p - 1), Load32(p), Load32(p + 1), Load32(p + 2), t8);
                if (pending_x >= 0) Narrow16(row + pending_x, pending);
                if (pending32_x >= 0) Store32(row + pending32_x, pending32);
                pending32 = r;
                pending32_x = x;
                pending_x = -1;
            }
        for (; x + 16 <= w - 2; x += 16) {
            const uint8_t* p = row + x;
            const __m256i r = Smooth5(Widen16(p - 2), Widen16(p - 1), Widen16(p), Widen16(p + 1), Widen16(p + 2), t);
            if (pending32_x >= 0) Store32(row + pending32_x, pending32);
            pending32_x = -1;
            if (pending_x >= 0) Narrow16(row + pending_x, pending);
            pending = r;
            pending_x = x;
        }
        uint8_t tail[32];
        const int32_t from = x - 2, n = w - from;
        for (int32_t i = 0; i < n; ++i) tail[i] = row[from + i];
        if (pending32_x >= 0) Store32(row + pending32_x, pending32);
        if (pending_x >= 0) Narrow16(row + pending_x, pending);
        for (int32_t p = x; p <= w - 3; ++p) {
            const uint8_t* v = tail + (p - from);
            row[p] = uint8_t(Smooth5Scalar(v[-2], v[-1], v[0], v[1], v[2], t16));
        }
    }
    _mm256_zeroupper();
}

}  // namespace

void rvcCPostDeblockASM_kernel1_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h,
                                     int32_t t1) {
    if (t1 >= 0 && t1 <= 30)
        SmoothCrossRows<true>(src, ss, dst, ds, w, h, t1);
    else
        SmoothCrossRows<false>(src, ss, dst, ds, w, h, t1);
}

namespace {

// One row, 32 positions a step, each window summed from its 15 loads.
void FlattenRowAvx2(uint8_t* row, int32_t cols, int32_t t2, __m256i t) {
    __m256i pending = _mm256_setzero_si256();
    int32_t pending_x = -1;
    int32_t x = 8;
    for (; x + 32 <= cols - 8; x += 32) {
        Sums s;
        Clear(&s);
        for (int32_t k = -7; k <= 7; ++k) Add(Load32(row + x + k), &s);
        Scale15(&s);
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

// 16 rows of 16 bytes into 16 columns of 16 bytes (v[i] lane j <- v[j] lane i).
inline __attribute__((always_inline)) void Transpose16(__m128i v[16]) {
    __m128i a[16], b[16];
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm_unpacklo_epi8(v[2 * i], v[2 * i + 1]);
        a[i + 8] = _mm_unpackhi_epi8(v[2 * i], v[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        b[i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[i + 4] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
        b[i + 8] = _mm_unpacklo_epi16(a[2 * i + 8], a[2 * i + 9]);
        b[i + 12] = _mm_unpackhi_epi16(a[2 * i + 8], a[2 * i + 9]);
    }
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 2; ++i) {
            a[4 * g + i] = _mm_unpacklo_epi32(b[4 * g + 2 * i], b[4 * g + 2 * i + 1]);
            a[4 * g + i + 2] = _mm_unpackhi_epi32(b[4 * g + 2 * i], b[4 * g + 2 * i + 1]);
        }
    // a[4g], a[4g + 1]: columns 4g and 4g + 1 as quadwords, rows 0-7 and
    // rows 8-15; a[4g + 2], a[4g + 3] likewise columns 4g + 2 and 4g + 3.
    for (int g = 0; g < 4; ++g) {
        v[4 * g] = _mm_unpacklo_epi64(a[4 * g], a[4 * g + 1]);
        v[4 * g + 1] = _mm_unpackhi_epi64(a[4 * g], a[4 * g + 1]);
        v[4 * g + 2] = _mm_unpacklo_epi64(a[4 * g + 2], a[4 * g + 3]);
        v[4 * g + 3] = _mm_unpackhi_epi64(a[4 * g + 2], a[4 * g + 3]);
    }
}

}  // namespace

// Strips of 16 rows: each 16x16 block of the strip is transposed, so that
// a window along the rows becomes 15 neighbouring column registers, and the
// window's sums slide along the strip (one column in, one out, for the 16
// rows at once) as the column form's slide down the picture; the results
// are transposed back a block at a time. The unfiltered columns stay in a
// ring of 32 registers (a block is read before the block two places back,
// which the ring slots it reuses held, is needed no more), so the strip is
// filtered in place. Strips need a width that is a multiple of 16 (at least
// 32); other widths and the last rows take the 32-position row steps.
void rvcCPostDeblockASM_kernel0_avx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m256i t = _mm256_set1_epi32(t2);
    int32_t y = 0;
    if (cols >= 32 && cols % 16 == 0) {
        const __m256i zero = _mm256_setzero_si256(), eight = _mm256_set1_epi16(8);
        const __m256i th = HalfThreshold(t2);
        for (; y + 16 <= rows; y += 16) {
            uint8_t* strip = plane + y * stride;
            __m128i ring[32], out[16];
            const auto loadBlock = [&](int32_t b) {
                __m128i v[16];
                for (int r = 0; r < 16; ++r)
                    v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(strip + r * stride + 16 * b));
                Transpose16(v);
                for (int i = 0; i < 16; ++i) ring[(16 * b + i) & 31] = v[i];
            };
            loadBlock(0);
            // Window sums of position 8 (columns 1..15): S in 16-bit lanes by
            // row, and the half gap H = (15 Q - S^2) / 2 in 32-bit lanes in
            // unpack order (rows 0-3, 8-11 | 4-7, 12-15).
            __m256i sum = zero, hlo = zero, hhi = zero;
            for (int32_t k = 1; k <= 15; ++k) {
                const __m256i v = _mm256_cvtepu8_epi16(ring[k]);
                sum = _mm256_add_epi16(sum, v);
                hlo = _mm256_add_epi32(hlo, _mm256_madd_epi16(_mm256_unpacklo_epi16(v, zero), _mm256_unpacklo_epi16(v, zero)));
                hhi = _mm256_add_epi32(hhi, _mm256_madd_epi16(_mm256_unpackhi_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)));
            }
            hlo = HalfGap(hlo, _mm256_unpacklo_epi16(sum, zero));
            hhi = HalfGap(hhi, _mm256_unpackhi_epi16(sum, zero));
            // Position x: flattened when 8 <= x <= cols - 9 (the window
            // moved in first when x > 8), else kept.
            const auto position = [&](int32_t x, bool inner) {
                const __m128i centre = ring[x & 31];
                if (!inner && (x < 8 || x > cols - 9)) {
                    out[x & 15] = centre;
                    return;
                }
                if (inner || x > 8) {
                    const __m256i in = _mm256_cvtepu8_epi16(ring[(x + 7) & 31]);
                    const __m256i gone = _mm256_cvtepu8_epi16(ring[(x - 8) & 31]);
                    const __m256i step = _mm256_sub_epi16(in, gone);
                    const __m256i lo = GapStepLo(in, gone, sum, step), hi = GapStepHi(in, gone, sum, step);
                    hlo = _mm256_add_epi32(hlo, _mm256_unpacklo_epi16(lo, hi));
                    hhi = _mm256_add_epi32(hhi, _mm256_unpackhi_epi16(lo, hi));
                    sum = _mm256_add_epi16(sum, step);
                }
                const __m256i c = _mm256_cvtepu8_epi16(centre);
                const __m256i pass = _mm256_packs_epi32(_mm256_cmpgt_epi32(th, hlo), _mm256_cmpgt_epi32(th, hhi));
                const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, c), eight), 4);
                const __m256i r = _mm256_blendv_epi8(c, mean, pass);
                out[x & 15] = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
            };
            // Block b's 16 positions; block b + 1 comes in once position
            // 16 b + 9 needs column 16 b + 16 (its ring slots held block
            // b - 1, needed last by position 16 b + 7). The blocks between
            // the first and the last have every position inside.
            const int32_t blocks = cols / 16;
            for (int32_t b = 0; b < blocks; ++b) {
                const int32_t base = 16 * b;
                const bool inner = b > 0 && b < blocks - 1;
                if (inner) {
                    for (int32_t i = 0; i < 9; ++i) position(base + i, true);
                } else {
                    for (int32_t i = 0; i < 9; ++i) position(base + i, false);
                }
                if (b + 1 < blocks) loadBlock(b + 1);
                if (inner) {
                    for (int32_t i = 9; i < 16; ++i) position(base + i, true);
                } else {
                    for (int32_t i = 9; i < 16; ++i) position(base + i, false);
                }
                Transpose16(out);
                for (int r = 0; r < 16; ++r)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(strip + r * stride + base), out[r]);
            }
        }
    }
    for (; y < rows; ++y) FlattenRowAvx2(plane + y * stride, cols, t2, t);
    _mm256_zeroupper();
}

void FilterColumnsAvx2(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    const __m256i th = HalfThreshold(t2), zero = _mm256_setzero_si256(), eight = _mm256_set1_epi16(8);
    int32_t x = 0;
    if (rows >= 17) {
        for (; x + 32 <= cols; x += 32) {
            uint8_t* col = plane + x;
            // ring[r & 15]: row r of the strip, unfiltered.
            __m256i ring[16];
            ring[0] = zero;
            Sums s;
            Clear(&s);
            for (int32_t r = 1; r <= 15; ++r) {
                ring[r & 15] = Load32(col + r * stride);
                Add(ring[r & 15], &s);
            }
            // The half gaps of the four quarters (unpack order).
            __m256i h[4] = {HalfGap(s.q[0], _mm256_unpacklo_epi16(s.s_lo, zero)),
                            HalfGap(s.q[1], _mm256_unpackhi_epi16(s.s_lo, zero)),
                            HalfGap(s.q[2], _mm256_unpacklo_epi16(s.s_hi, zero)),
                            HalfGap(s.q[3], _mm256_unpackhi_epi16(s.s_hi, zero))};
            for (int32_t r = 8; r <= rows - 9; ++r) {
                if (r > 8) {
                    const __m256i enter = Load32(col + (r + 7) * stride), leave = ring[(r - 8) & 15];
                    ring[(r + 7) & 15] = enter;
                    const __m256i in_lo = _mm256_unpacklo_epi8(enter, zero), in_hi = _mm256_unpackhi_epi8(enter, zero);
                    const __m256i g_lo = _mm256_unpacklo_epi8(leave, zero), g_hi = _mm256_unpackhi_epi8(leave, zero);
                    const __m256i step_lo = _mm256_sub_epi16(in_lo, g_lo), step_hi = _mm256_sub_epi16(in_hi, g_hi);
                    const __m256i a = GapStepLo(in_lo, g_lo, s.s_lo, step_lo), b = GapStepHi(in_lo, g_lo, s.s_lo, step_lo);
                    const __m256i c = GapStepLo(in_hi, g_hi, s.s_hi, step_hi), d = GapStepHi(in_hi, g_hi, s.s_hi, step_hi);
                    h[0] = _mm256_add_epi32(h[0], _mm256_unpacklo_epi16(a, b));
                    h[1] = _mm256_add_epi32(h[1], _mm256_unpackhi_epi16(a, b));
                    h[2] = _mm256_add_epi32(h[2], _mm256_unpacklo_epi16(c, d));
                    h[3] = _mm256_add_epi32(h[3], _mm256_unpackhi_epi16(c, d));
                    s.s_lo = _mm256_add_epi16(s.s_lo, step_lo);
                    s.s_hi = _mm256_add_epi16(s.s_hi, step_hi);
                }
                const __m256i centre = ring[r & 15];
                const __m256i mask = _mm256_packs_epi16(
                    _mm256_packs_epi32(_mm256_cmpgt_epi32(th, h[0]), _mm256_cmpgt_epi32(th, h[1])),
                    _mm256_packs_epi32(_mm256_cmpgt_epi32(th, h[2]), _mm256_cmpgt_epi32(th, h[3])));
                const __m256i r_lo = _mm256_srli_epi16(
                    _mm256_add_epi16(_mm256_add_epi16(s.s_lo, _mm256_unpacklo_epi8(centre, zero)), eight), 4);
                const __m256i r_hi = _mm256_srli_epi16(
                    _mm256_add_epi16(_mm256_add_epi16(s.s_hi, _mm256_unpackhi_epi8(centre, zero)), eight), 4);
                Store32(col + r * stride, _mm256_blendv_epi8(centre, _mm256_packus_epi16(r_lo, r_hi), mask));
            }
        }
    }
    _mm256_zeroupper();
    if (x < cols) FilterColumnsSse2(plane + x, stride, rows, cols - x, t2);
}

namespace {

// Rows p and p + stride as 16 16-bit lanes (row p in the low half).
__m256i Widen2Rows(const uint8_t* p, int64_t stride) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

// The two rows of v, clipped to bytes, to p and p + stride.
void Store2Rows(uint8_t* p, int64_t stride, __m256i v) {
    const __m256i bytes = _mm256_packus_epi16(v, v);  // per half: the half's row twice
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm256_extracti128_si256(bytes, 1));
}

}  // namespace

// Row i of the block added, moved up by i lanes, into the line sums: its
// samples (low half) and its mirrored samples (high half) to lines 0-7
// (`lo`) and 8-15 (`hi`).
template <int I>
inline __attribute__((always_inline)) void AddDiagonalRow(__m256i v, __m256i* lo, __m256i* hi) {
    *lo = _mm256_add_epi16(*lo, _mm256_slli_si256(v, 2 * I));
    if constexpr (I > 0) *hi = _mm256_add_epi16(*hi, _mm256_srli_si256(v, 16 - 2 * I));
}

// The direction search. The anti-diagonal sums are the diagonal sums of the
// block mirrored left to right, in reverse order, and the line weights are
// symmetric, so one register holds the block's rows in its low half and the
// mirrored rows in its high half, and each row moves into both line sums
// with the same lane shift. Every weight is a product a * b with s * a and
// s * b within 16 bits for the largest line sum s of its length (840 = 28 *
// 30 for single samples ... 105 = 7 * 15 for full lines), so the weighted
// squares come from two 16-bit multiplies and one multiply-add, and their
// totals wrap in 32-bit lanes as the plain unsigned sums do.
void FindDirectionAvx2(const uint8_t* b, int64_t stride, int32_t* direction, int32_t* contrast) {
    const __m256i spread = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1,  //
                                            7, -1, 6, -1, 5, -1, 4, -1, 3, -1, 2, -1, 1, -1, 0, -1);
    const __m128i zero = _mm_setzero_si128();
    __m128i bytes[8];
    for (int32_t i = 0; i < 8; ++i) bytes[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i * stride));
    __m256i v[8];
    for (int32_t i = 0; i < 8; ++i) v[i] = _mm256_shuffle_epi8(_mm256_broadcastq_epi64(bytes[i]), spread);
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    AddDiagonalRow<0>(v[0], &lo, &hi);
    AddDiagonalRow<1>(v[1], &lo, &hi);
    AddDiagonalRow<2>(v[2], &lo, &hi);
    AddDiagonalRow<3>(v[3], &lo, &hi);
    AddDiagonalRow<4>(v[4], &lo, &hi);
    AddDiagonalRow<5>(v[5], &lo, &hi);
    AddDiagonalRow<6>(v[6], &lo, &hi);
    AddDiagonalRow<7>(v[7], &lo, &hi);
    const __m256i cols = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(v[0], v[1]), _mm256_add_epi16(v[2], v[3])),
                                          _mm256_add_epi16(_mm256_add_epi16(v[4], v[5]), _mm256_add_epi16(v[6], v[7])));
    // Row sums: two rows to a sum of absolute differences, packed to lanes 0-7.
    const auto pairSums = [&](int32_t i) { return _mm_sad_epu8(_mm_unpacklo_epi64(bytes[i], bytes[i + 1]), zero); };
    const __m128i rows = _mm_packs_epi32(_mm_packs_epi32(pairSums(0), pairSums(2)), _mm_packs_epi32(pairSums(4), pairSums(6)));
    const __m256i rowsCols = _mm256_inserti128_si256(_mm256_castsi128_si256(rows), _mm256_castsi256_si128(cols), 1);
    const __m256i aLo = _mm256_setr_epi16(28, 20, 14, 14, 12, 10, 10, 7, 28, 20, 14, 14, 12, 10, 10, 7);
    const __m256i bLo = _mm256_setr_epi16(30, 21, 20, 15, 14, 14, 12, 15, 30, 21, 20, 15, 14, 14, 12, 15);
    const __m256i aHi = _mm256_setr_epi16(10, 10, 12, 14, 14, 20, 28, 0, 10, 10, 12, 14, 14, 20, 28, 0);
    const __m256i bHi = _mm256_setr_epi16(12, 14, 14, 15, 20, 21, 30, 0, 12, 14, 14, 15, 20, 21, 30, 0);
    const auto weighed = [](__m256i sums, __m256i a, __m256i b) {
        return _mm256_madd_epi16(_mm256_mullo_epi16(sums, a), _mm256_mullo_epi16(sums, b));
    };
    // Per half: the diagonal (low) or anti-diagonal (high) cost in four parts;
    // the row (low) or column (high) cost in four parts.
    const __m256i lines = _mm256_add_epi32(weighed(lo, aLo, bLo), weighed(hi, aHi, bHi));
    const __m256i straight = weighed(rowsCols, _mm256_set1_epi16(7), _mm256_set1_epi16(15));
    const __m256i x = _mm256_hadd_epi32(lines, straight);
    const __m256i y = _mm256_hadd_epi32(x, x);  // low half: cost 0, cost 1; high half: cost 2, cost 3
    const __m128i total = _mm_unpacklo_epi64(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm256_zeroupper();
    // The first direction of the largest cost (none when every cost is 0),
    // and the gap to the cost of the direction across it, without branches
    // on the costs.
    __m128i most = _mm_max_epu32(total, _mm_shuffle_epi32(total, 0x4E));
    most = _mm_max_epu32(most, _mm_shuffle_epi32(most, 0xB1));
    const uint32_t best_cost = uint32_t(_mm_cvtsi128_si32(most));
    const uint32_t at = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(total, most))));
    alignas(16) uint32_t gap[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(gap), _mm_sub_epi32(total, _mm_shuffle_epi32(total, 0x4E)));
    const int32_t best = __builtin_ctz(at | 16u);
    *direction = best_cost == 0 ? -1 : best;
    *contrast = best_cost == 0 ? -1 : int32_t(gap[best & 3] >> 10);
}

void FilterDirectionalAvx2(uint8_t* out, int64_t os, const uint8_t* src, int64_t ss, int32_t t, int32_t d) {
    if (d < 0) return;
    static constexpr int32_t kDx[4] = {1, 1, 1, 0}, kDy[4] = {-1, 0, 1, 1};
    const int64_t step = kDy[d] * ss + kDx[d];
    const __m256i limit = _mm256_set1_epi16(Saturate16(t));
    const __m256i weight[3] = {_mm256_set1_epi16(3), _mm256_set1_epi16(2), _mm256_set1_epi16(1)};
    for (int32_t y = 0; y < 8; y += 2) {
        const uint8_t* p = src + y * ss;
        const __m256i c = Widen2Rows(p, ss);
        __m256i sum = _mm256_setzero_si256();
        for (int32_t k = 1; k <= 3; ++k)
            for (int32_t sign = -1; sign <= 1; sign += 2) {
                const __m256i diff = _mm256_sub_epi16(Widen2Rows(p + sign * k * step, ss), c);
                const __m256i inside = _mm256_cmpgt_epi16(limit, _mm256_abs_epi16(diff));
                sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(weight[k - 1], _mm256_and_si256(inside, diff)));
            }
        Store2Rows(out + y * os, os, _mm256_add_epi16(c, _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(8)), 4)));
    }
    _mm256_zeroupper();
}

void FilterCrossAvx2(uint8_t* dst, int64_t ds, const uint8_t* copy, int64_t cs, const uint8_t* src, int64_t ss,
                     int32_t t, int32_t d) {
    if (d < 0) return;
    const int64_t step = d == 1 ? cs : 1;
    const int16_t t16 = Saturate16(t);
    const __m256i limit = _mm256_set1_epi16(t16);
    const __m256i base = _mm256_set1_epi16(int16_t((3 * int32_t(t16)) >> 3));
    for (int32_t y = 0; y < 8; y += 2) {
        const uint8_t* p = copy + y * cs;
        const __m256i v = Widen2Rows(p, cs);
        const __m256i a = _mm256_min_epi16(
            limit, _mm256_add_epi16(base, _mm256_abs_epi16(_mm256_sub_epi16(v, Widen2Rows(src + y * ss, ss)))));
        __m256i sum = _mm256_setzero_si256();
        for (int32_t k = -2; k <= 2; ++k) {
            if (k == 0) continue;
            const __m256i diff = _mm256_sub_epi16(Widen2Rows(p + k * step, cs), v);
            sum = _mm256_add_epi16(sum, _mm256_and_si256(_mm256_cmpgt_epi16(a, _mm256_abs_epi16(diff)), diff));
        }
        const __m256i three = _mm256_add_epi16(_mm256_add_epi16(sum, sum), sum);
        Store2Rows(dst + y * ds, ds, _mm256_add_epi16(v, _mm256_srai_epi16(_mm256_add_epi16(three, _mm256_set1_epi16(8)), 4)));
    }
    _mm256_zeroupper();
}

}  // namespace ns_codec::postk_forms
#endif
