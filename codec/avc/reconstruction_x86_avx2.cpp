// AVX2 forms of the 8x8 inverse transform and add and of the 8x8 scaling of
// levels, with the arithmetic of the SSE2 forms (reconstruction_x86_sse2.cpp)
// in twice the lanes: the transform in 32-bit lanes, one register per column
// of levels for the horizontal pass and, after an 8x8 transpose, one per
// picture row for the vertical pass; the scaling as exact 32-bit products of
// sixteen signed levels and unsigned table entries, then the plain kernels'
// rounding, shift and int16 truncation.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <immintrin.h>

namespace ns_avc::recon_forms {
namespace {

inline __m256i Widen8(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The 8-point inverse transform over eight vectors d[0..7], lane-wise.
inline void Idct8(__m256i* d) {
    const __m256i a0 = _mm256_add_epi32(d[0], d[4]), a4 = _mm256_sub_epi32(d[0], d[4]);
    const __m256i a2 = _mm256_sub_epi32(_mm256_srai_epi32(d[2], 1), d[6]);
    const __m256i a6 = _mm256_add_epi32(d[2], _mm256_srai_epi32(d[6], 1));
    const __m256i b0 = _mm256_add_epi32(a0, a6), b2 = _mm256_add_epi32(a4, a2);
    const __m256i b4 = _mm256_sub_epi32(a4, a2), b6 = _mm256_sub_epi32(a0, a6);
    const __m256i a1 =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(d[5], d[3]), d[7]), _mm256_srai_epi32(d[7], 1));
    const __m256i a3 =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(d[1], d[7]), d[3]), _mm256_srai_epi32(d[3], 1));
    const __m256i a5 =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_sub_epi32(d[7], d[1]), d[5]), _mm256_srai_epi32(d[5], 1));
    const __m256i a7 =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(d[3], d[5]), d[1]), _mm256_srai_epi32(d[1], 1));
    const __m256i b1 = _mm256_add_epi32(a1, _mm256_srai_epi32(a7, 2));
    const __m256i b7 = _mm256_sub_epi32(a7, _mm256_srai_epi32(a1, 2));
    const __m256i b3 = _mm256_add_epi32(a3, _mm256_srai_epi32(a5, 2));
    const __m256i b5 = _mm256_sub_epi32(_mm256_srai_epi32(a3, 2), a5);
    d[0] = _mm256_add_epi32(b0, b7);
    d[1] = _mm256_add_epi32(b2, b5);
    d[2] = _mm256_add_epi32(b4, b3);
    d[3] = _mm256_add_epi32(b6, b1);
    d[4] = _mm256_sub_epi32(b6, b1);
    d[5] = _mm256_sub_epi32(b4, b3);
    d[6] = _mm256_sub_epi32(b2, b5);
    d[7] = _mm256_sub_epi32(b0, b7);
}

// r[i] lane j becomes r[j] lane i.
inline void Transpose8(__m256i* r) {
    __m256i t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

// Products of sixteen signed levels and sixteen unsigned 16-bit entries,
// exact in 32-bit lanes (lo: values 0-3 and 8-11, hi: 4-7 and 12-15): the
// signed high half corrected by the level wherever the entry has its top bit set.
inline void Product32(__m256i a, __m256i b, __m256i& lo, __m256i& hi) {
    const __m256i l = _mm256_mullo_epi16(a, b);
    const __m256i h = _mm256_add_epi16(_mm256_mulhi_epi16(a, b), _mm256_and_si256(a, _mm256_srai_epi16(b, 15)));
    lo = _mm256_unpacklo_epi16(l, h);
    hi = _mm256_unpackhi_epi16(l, h);
}

// The low 16 bits of each 32-bit lane, back in the order Product32 took them.
inline __m256i Truncate16(__m256i lo, __m256i hi) {
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16),
                              _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16));
}

// levels[k] = int16((levels[k] x row[k] + round) >> shift) for N levels (16 or 64).
template <int Round, int Shift, int N = 64>
inline void ScaleRounded64(int16_t* levels, const uint16_t* row) {
    const __m256i r = _mm256_set1_epi32(Round);
    for (int k = 0; k < N; k += 16) {
        __m256i* p = reinterpret_cast<__m256i*>(levels + k);
        __m256i lo, hi;
        Product32(_mm256_loadu_si256(p), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)), lo, hi);
        _mm256_storeu_si256(p, Truncate16(_mm256_srai_epi32(_mm256_add_epi32(lo, r), Shift),
                                          _mm256_srai_epi32(_mm256_add_epi32(hi, r), Shift)));
    }
}

// levels[k] = int16(levels[k] x row[k]): the low 16 bits of the product.
inline void ScaleWrapped64(int16_t* levels, const uint16_t* row) {
    for (int k = 0; k < 64; k += 16) {
        __m256i* p = reinterpret_cast<__m256i*>(levels + k);
        _mm256_storeu_si256(p, _mm256_mullo_epi16(_mm256_loadu_si256(p),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k))));
    }
}

// The 4x4 blocks' transforms work on 16 values v[4 q + l] in 32-bit lanes,
// four "quads" q of four lanes l, two quads a register ([quad 0 | quad 1],
// [quad 2 | quad 3]); a pass combines the quads lane-wise, a 4x4 transpose
// swaps the roles of q and l.

// The transpose of quads [a0 | a1], [a3 | a2] (as the passes leave them)
// into [r0 | r1], [r2 | r3], r_l lane q = a_q lane l.
inline void TransposeQuads(__m256i c01, __m256i c32, __m256i& r01, __m256i& r23) {
    const __m256i x = _mm256_permute2x128_si256(c01, c32, 0x30);  // a0 | a2
    const __m256i y = _mm256_permute2x128_si256(c01, c32, 0x21);  // a1 | a3
    r01 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(x, y), 0xD8);
    r23 = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(x, y), 0xD8);
}

// The 4-point Hadamard of the luma DC transform across the quads of
// [q0 | q1], [q2 | q3]: s0 = q0 + q1, s1 = q0 - q1, s2 = q2 + q3, s3 = q2 - q3;
// out [s0 + s2 | s0 - s2], [s1 + s3 | s1 - s3] (quads 0, 1 and 3, 2).
inline void HadamardQuads(__m256i a, __m256i b, __m256i& c01, __m256i& c32) {
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20), y = _mm256_permute2x128_si256(a, b, 0x31);
    const __m256i p = _mm256_add_epi32(x, y), m = _mm256_sub_epi32(x, y);  // s0 | s2, s1 | s3
    const __m256i ps = _mm256_permute2x128_si256(p, p, 0x01), ms = _mm256_permute2x128_si256(m, m, 0x01);
    c01 = _mm256_blend_epi32(_mm256_add_epi32(p, ps), _mm256_sub_epi32(ps, p), 0xF0);
    c32 = _mm256_blend_epi32(_mm256_add_epi32(m, ms), _mm256_sub_epi32(ms, m), 0xF0);
}

// The 4-point inverse transform across the quads of [q0 | q1], [q2 | q3]:
// e0 = q0 + q2, e1 = q0 - q2, e2 = (q1 >> 1) - q3, e3 = q1 + (q3 >> 1);
// out [e0 + e3 | e1 + e2], [e0 - e3 | e1 - e2] (quads 0, 1 and 3, 2).
inline void Idct4Quads(__m256i a, __m256i b, __m256i& c01, __m256i& c32) {
    const __m256i e01 = _mm256_permute2x128_si256(_mm256_add_epi32(a, b), _mm256_sub_epi32(a, b), 0x20);
    const __m256i u = _mm256_permute2x128_si256(a, b, 0x31);  // q1 | q3
    const __m256i us = _mm256_permute2x128_si256(_mm256_srai_epi32(u, 1), _mm256_srai_epi32(u, 1), 0x01);
    const __m256i e32 = _mm256_blend_epi32(_mm256_add_epi32(u, us), _mm256_sub_epi32(us, u), 0xF0);
    c01 = _mm256_add_epi32(e01, e32);
    c32 = _mm256_sub_epi32(e01, e32);
}

}  // namespace

void DequantQm4x4ByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range == 0) {
        ScaleRounded64<8, 4, 16>(levels, row);
    } else {
        __m256i* p = reinterpret_cast<__m256i*>(levels);
        const __m256i product = _mm256_mullo_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
        _mm256_storeu_si256(p, range == 1 ? product : _mm256_slli_epi16(product, 4));
    }
    _mm256_zeroupper();
}

void ScreenDequantQm4x4Shr4_avx2(int16_t* levels, const uint16_t* row) {
    ScaleRounded64<8, 4, 16>(levels, row);
    _mm256_zeroupper();
}

void LumaDcInverseByShift_avx2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift) {
    // Quad q = block column, lane l = block row: the first pass combines the
    // columns, the transpose makes the quads block rows for the second.
    __m256i c01, c32, r01, r23;
    HadamardQuads(Widen8(levels), Widen8(levels + 8), c01, c32);
    TransposeQuads(c01, c32, r01, r23);
    HadamardQuads(r01, r23, c01, c32);  // output rows 0 | 1 and 3 | 2
    const __m256i s = _mm256_set1_epi32(scale), r = _mm256_set1_epi32(round);
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i rows01 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c01, s), r), count);
    const __m256i rows23 = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_permute2x128_si256(c32, c32, 0x01), s), r), count);
    // Packing interleaves the halves: rows 0, 2 | 1, 3, put back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(Truncate16(rows01, rows23), 0xD8));
    _mm256_zeroupper();
}

void IdctAdd4x4_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    // Quad q = horizontal frequency, lane l = row: the horizontal pass, the
    // transpose (quads: rows), the vertical pass gives picture rows.
    __m256i c01, c32, r01, r23;
    Idct4Quads(Widen8(levels), Widen8(levels + 8), c01, c32);
    TransposeQuads(c01, c32, r01, r23);
    Idct4Quads(r01, r23, c01, c32);  // picture rows 0 | 1 and 3 | 2
    int32_t p[4];
    for (int y = 0; y < 4; ++y) __builtin_memcpy(&p[y], pred + y * predStride, 4);
    const __m256i round = _mm256_set1_epi32(32);
    const __m256i p01 = _mm256_cvtepu8_epi32(_mm_setr_epi32(p[0], p[1], 0, 0));
    const __m256i p32 = _mm256_cvtepu8_epi32(_mm_setr_epi32(p[3], p[2], 0, 0));
    const __m256i v01 = _mm256_add_epi32(p01, _mm256_srai_epi32(_mm256_add_epi32(c01, round), 6));
    const __m256i v32 = _mm256_add_epi32(p32, _mm256_srai_epi32(_mm256_add_epi32(c32, round), 6));
    // Words: rows 0, 3 | 1, 2; bytes with saturation, each half's two rows in its low 8 bytes.
    const __m256i s16 = _mm256_packs_epi32(v01, v32);
    const __m256i bytes = _mm256_packus_epi16(s16, s16);
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    const int32_t out[4] = {_mm_cvtsi128_si32(lo), _mm_cvtsi128_si32(hi), _mm_extract_epi32(hi, 1), _mm_extract_epi32(lo, 1)};
    _mm256_zeroupper();
    for (int y = 0; y < 4; ++y) __builtin_memcpy(dst + y * dstStride, &out[y], 4);
}

void Dequant8x8_avx2(int16_t* levels, const uint16_t* row) {
    ScaleRounded64<2, 2>(levels, row);
    _mm256_zeroupper();
}

void DequantQm8x8ByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range == 0) ScaleRounded64<32, 6>(levels, row);
    else if (range == 1) ScaleRounded64<4, 3>(levels, row);
    else ScaleWrapped64(levels, row);
    _mm256_zeroupper();
}

void IdctAdd8x8_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    // d[x]: horizontal frequency x of rows 0..7 (levels are stored column by
    // column, 8 x + row); after the horizontal pass d[c] is output column c.
    __m256i d[8];
    for (int x = 0; x < 8; ++x) d[x] = Widen8(levels + 8 * x);
    Idct8(d);
    Transpose8(d);  // d[y]: row y across the columns
    Idct8(d);       // vertical pass: d[y] is picture row y
    const __m256i round = _mm256_set1_epi32(32);
    for (int y = 0; y < 8; y += 2) {
        __m256i v[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i px =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + (y + k) * predStride)));
            v[k] = _mm256_add_epi32(px, _mm256_srai_epi32(_mm256_add_epi32(d[y + k], round), 6));
        }
        // Words: row y columns 0-3, row y + 1 columns 0-3 | row y 4-7, row y + 1 4-7; reorder the
        // quarters to row y | row y + 1, then bytes with saturation (each row in its lane's low half).
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i bytes = _mm256_packus_epi16(words, words);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + 1) * dstStride), _mm256_extracti128_si256(bytes, 1));
    }
    _mm256_zeroupper();
}

}  // namespace ns_avc::recon_forms
#endif
