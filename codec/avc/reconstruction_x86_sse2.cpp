// SSE2 forms of the 4x4 and 8x8 inverse transforms and add (32-bit lanes,
// the 8x8 one as four 4x4 quarters between its passes), the scaling of
// levels (exact 32-bit products of signed levels and unsigned table entries,
// then the plain kernels' rounding, shift and int16 truncation) and the
// luma DC transform (32-bit lanes; the scale multiply keeps the
// low 32 bits of the product as the plain kernels' int32 arithmetic does). The levels are stored
// column by column, so the four loaded vectors hold the columns and the
// first (horizontal) pass runs lane-wise over them; a transpose gives the
// rows for the vertical pass, whose outputs are the picture rows.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <emmintrin.h>

namespace ns_avc::recon_forms {
namespace {

inline __m128i Widen(const int16_t* p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}

inline void Butterfly(__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3) {
    const __m128i e0 = _mm_add_epi32(a0, a2), e1 = _mm_sub_epi32(a0, a2);
    const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(a1, 1), a3), e3 = _mm_add_epi32(a1, _mm_srai_epi32(a3, 1));
    a0 = _mm_add_epi32(e0, e3);
    a1 = _mm_add_epi32(e1, e2);
    a2 = _mm_sub_epi32(e1, e2);
    a3 = _mm_sub_epi32(e0, e3);
}

inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// The 8-point inverse transform over eight vectors d[0..7], lane-wise.
inline void Idct8(__m128i* d) {
    const __m128i a0 = _mm_add_epi32(d[0], d[4]), a4 = _mm_sub_epi32(d[0], d[4]);
    const __m128i a2 = _mm_sub_epi32(_mm_srai_epi32(d[2], 1), d[6]), a6 = _mm_add_epi32(d[2], _mm_srai_epi32(d[6], 1));
    const __m128i b0 = _mm_add_epi32(a0, a6), b2 = _mm_add_epi32(a4, a2);
    const __m128i b4 = _mm_sub_epi32(a4, a2), b6 = _mm_sub_epi32(a0, a6);
    const __m128i a1 = _mm_sub_epi32(_mm_sub_epi32(_mm_sub_epi32(d[5], d[3]), d[7]), _mm_srai_epi32(d[7], 1));
    const __m128i a3 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(d[1], d[7]), d[3]), _mm_srai_epi32(d[3], 1));
    const __m128i a5 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(d[7], d[1]), d[5]), _mm_srai_epi32(d[5], 1));
    const __m128i a7 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(d[3], d[5]), d[1]), _mm_srai_epi32(d[1], 1));
    const __m128i b1 = _mm_add_epi32(a1, _mm_srai_epi32(a7, 2)), b7 = _mm_sub_epi32(a7, _mm_srai_epi32(a1, 2));
    const __m128i b3 = _mm_add_epi32(a3, _mm_srai_epi32(a5, 2)), b5 = _mm_sub_epi32(_mm_srai_epi32(a3, 2), a5);
    d[0] = _mm_add_epi32(b0, b7);
    d[1] = _mm_add_epi32(b2, b5);
    d[2] = _mm_add_epi32(b4, b3);
    d[3] = _mm_add_epi32(b6, b1);
    d[4] = _mm_sub_epi32(b6, b1);
    d[5] = _mm_sub_epi32(b4, b3);
    d[6] = _mm_sub_epi32(b2, b5);
    d[7] = _mm_sub_epi32(b0, b7);
}

// Products of eight signed levels and eight unsigned 16-bit table entries,
// exact in two vectors of 32-bit lanes: the signed high half corrected by the
// level wherever the entry has its top bit set.
inline void Product32(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    const __m128i l = _mm_mullo_epi16(a, b);
    const __m128i h = _mm_add_epi16(_mm_mulhi_epi16(a, b), _mm_and_si128(a, _mm_srai_epi16(b, 15)));
    lo = _mm_unpacklo_epi16(l, h);
    hi = _mm_unpackhi_epi16(l, h);
}

// The low 16 bits of each 32-bit lane, packed (the plain kernels' int16 truncation).
inline __m128i Truncate16(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// levels[k] = int16((levels[k] x row[k] + round) >> shift) for n levels (a multiple of 8).
inline void ScaleRounded(int16_t* levels, const uint16_t* row, int n, int32_t round, int shift) {
    const __m128i r = _mm_set1_epi32(round);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < n; k += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(levels + k);
        __m128i lo, hi;
        Product32(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)), lo, hi);
        _mm_storeu_si128(p, Truncate16(_mm_sra_epi32(_mm_add_epi32(lo, r), count), _mm_sra_epi32(_mm_add_epi32(hi, r), count)));
    }
}

// levels[k] = int16(levels[k] x row[k] << shift): the low 16 bits of the product, shifted.
inline void ScaleWrapped(int16_t* levels, const uint16_t* row, int n, int shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < n; k += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(levels + k);
        const __m128i product = _mm_mullo_epi16(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
        _mm_storeu_si128(p, _mm_sll_epi16(product, count));
    }
}

// The low 32 bits of lane-wise 32-bit products (signed or not alike).
inline __m128i MulLo32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)), _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

}  // namespace

void Dequant4x4_sse2(int16_t* levels, const uint16_t* row) { ScaleWrapped(levels, row, 16, 0); }
void Dequant8x8_sse2(int16_t* levels, const uint16_t* row) { ScaleRounded(levels, row, 64, 2, 2); }
void ScreenDequantQm4x4Shr4_sse2(int16_t* levels, const uint16_t* row) { ScaleRounded(levels, row, 16, 8, 4); }

void DequantQm4x4ByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range == 0) ScaleRounded(levels, row, 16, 8, 4);
    else ScaleWrapped(levels, row, 16, range == 1 ? 0 : 4);
}

void DequantQm8x8ByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range == 0) ScaleRounded(levels, row, 64, 32, 6);
    else if (range == 1) ScaleRounded(levels, row, 64, 4, 3);
    else ScaleWrapped(levels, row, 64, 0);
}

void LumaDcInverseByShift_sse2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift) {
    // Storage index 4 blockColumn + blockRow: vector k holds column k of the
    // four block rows; the first pass combines columns (lane-wise), the
    // transpose turns lanes into columns for the second.
    __m128i c0 = Widen(levels), c1 = Widen(levels + 4), c2 = Widen(levels + 8), c3 = Widen(levels + 12);
    const auto hadamard = [](__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3) {
        const __m128i s0 = _mm_add_epi32(a0, a1), s1 = _mm_sub_epi32(a0, a1);
        const __m128i s2 = _mm_add_epi32(a2, a3), s3 = _mm_sub_epi32(a2, a3);
        a0 = _mm_add_epi32(s0, s2);
        a1 = _mm_sub_epi32(s0, s2);
        a2 = _mm_sub_epi32(s1, s3);
        a3 = _mm_add_epi32(s1, s3);
    };
    hadamard(c0, c1, c2, c3);  // c_j: output column j of block rows 0..3 (lanes)
    Transpose(c0, c1, c2, c3);  // c_r: block row r across the columns
    hadamard(c0, c1, c2, c3);  // c_r: output row r (lanes: columns)
    const __m128i s = _mm_set1_epi32(scale), r = _mm_set1_epi32(round), count = _mm_cvtsi32_si128(shift);
    __m128i rows[4] = {c0, c1, c2, c3};
    for (int i = 0; i < 4; ++i) rows[i] = _mm_sra_epi32(_mm_add_epi32(MulLo32(rows[i], s), r), count);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Truncate16(rows[0], rows[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), Truncate16(rows[2], rows[3]));
}

void IdctAdd8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    // lo[x] / hi[x]: horizontal frequency x of rows 0..3 / 4..7 (levels are
    // stored column by column, 8 x + row).
    __m128i lo[8], hi[8];
    for (int x = 0; x < 8; ++x) {
        lo[x] = Widen(levels + 8 * x);
        hi[x] = Widen(levels + 8 * x + 4);
    }
    Idct8(lo);  // horizontal pass: lo[c] / hi[c] hold output column c of rows 0..3 / 4..7
    Idct8(hi);
    // Transpose into r[y][half]: row y, columns 0..3 (half 0) and 4..7 (half 1).
    __m128i r[8][2];
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 2; ++bx) {
            __m128i a = (by ? hi : lo)[4 * bx], b = (by ? hi : lo)[4 * bx + 1];
            __m128i c = (by ? hi : lo)[4 * bx + 2], d = (by ? hi : lo)[4 * bx + 3];
            Transpose(a, b, c, d);  // a: row 4 by + 0, columns 4 bx .. 4 bx + 3
            r[4 * by][bx] = a;
            r[4 * by + 1][bx] = b;
            r[4 * by + 2][bx] = c;
            r[4 * by + 3][bx] = d;
        }
    // Vertical pass over the rows, per half of the columns.
    for (int half = 0; half < 2; ++half) {
        __m128i v[8];
        for (int y = 0; y < 8; ++y) v[y] = r[y][half];
        Idct8(v);
        for (int y = 0; y < 8; ++y) r[y][half] = v[y];
    }
    const __m128i round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) {
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * predStride)), zero);
        const __m128i p0 = _mm_unpacklo_epi16(px, zero), p1 = _mm_unpackhi_epi16(px, zero);
        const __m128i v0 = _mm_add_epi32(p0, _mm_srai_epi32(_mm_add_epi32(r[y][0], round), 6));
        const __m128i v1 = _mm_add_epi32(p1, _mm_srai_epi32(_mm_add_epi32(r[y][1], round), 6));
        const __m128i s16 = _mm_packs_epi32(v0, v1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_packus_epi16(s16, s16));
    }
}

void IdctAdd4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    // Columns x = 0..3, lanes = rows y.
    __m128i c0 = Widen(levels), c1 = Widen(levels + 4), c2 = Widen(levels + 8), c3 = Widen(levels + 12);
    Butterfly(c0, c1, c2, c3);  // horizontal pass: c_j now holds output column j of every row
    Transpose(c0, c1, c2, c3);  // r_i: row i across the columns
    Butterfly(c0, c1, c2, c3);  // vertical pass: c_i is picture row i
    const __m128i round = _mm_set1_epi32(32), zero = _mm_setzero_si128();
    __m128i rows[4] = {c0, c1, c2, c3};
    for (int r = 0; r < 4; ++r) {
        int32_t p;
        __builtin_memcpy(&p, pred + r * predStride, 4);
        const __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero), zero);
        const __m128i v = _mm_add_epi32(px, _mm_srai_epi32(_mm_add_epi32(rows[r], round), 6));
        const __m128i s16 = _mm_packs_epi32(v, v);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(s16, s16));
        __builtin_memcpy(dst + r * dstStride, &out, 4);
    }
}

void AddResidual4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                         const int16_t* values) {
    // pred + value with 16-bit saturation, then the unsigned pack clips to
    // 0..255: a saturated sum lies on the same side of the range as the true one.
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 4; ++r) {
        int32_t p;
        __builtin_memcpy(&p, pred + r * predStride, 4);
        const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero);
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + 4 * r));
        const __m128i s16 = _mm_adds_epi16(px, v);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(s16, s16));
        __builtin_memcpy(dst + r * dstStride, &out, 4);
    }
}

}  // namespace ns_avc::recon_forms
#endif
