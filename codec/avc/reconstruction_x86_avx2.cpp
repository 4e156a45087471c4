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

// levels[k] = int16((levels[k] x row[k] + round) >> shift) for 64 levels.
template <int Round, int Shift>
inline void ScaleRounded64(int16_t* levels, const uint16_t* row) {
    const __m256i r = _mm256_set1_epi32(Round);
    for (int k = 0; k < 64; k += 16) {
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

}  // namespace

void ScaleFlat8x8Avx2(int16_t* levels, const uint16_t* row) {
    ScaleRounded64<2, 2>(levels, row);
    _mm256_zeroupper();
}

void ScaleMatrix8x8Avx2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range == 0) ScaleRounded64<32, 6>(levels, row);
    else if (range == 1) ScaleRounded64<4, 3>(levels, row);
    else ScaleWrapped64(levels, row);
    _mm256_zeroupper();
}

void Idct8x8AddAvx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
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
