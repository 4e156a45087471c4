// AVX2 forms of the transform-and-quantisation primitives: the 8x8
// transform in the plain order (rows, then columns) on registers of two
// vectors, between 8x8 transposes; the 8x8 area as four 4x4 transforms with
// rows r and r + 4 in the two 128-bit halves (the SSE2 scheme,
// transquant_x86_sse2.cpp, on both halves at once), sixteen
// coefficients a step for the quantisations (|c| by the absolute-value
// instruction, the sign put back by xor and subtract so that a zero
// coefficient keeps the plain result) and the unit-level tests.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <immintrin.h>

namespace ns_avc::tq_forms {
namespace {

inline __m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i LoadU16(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Residuals of row r (lanes 0-7) and row r + 4 (lanes 8-15) of an 8-wide area.
inline __m256i ResidualRows(const uint8_t* s, int64_t srcStride, const uint8_t* p, int64_t predStride) {
    const __m128i sa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    const __m128i sb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * srcStride));
    const __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i pb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * predStride));
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(sa, sb)),
                            _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pa, pb)));
}

inline void Dct4(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
    const __m256i s03 = _mm256_add_epi16(x0, x3), s12 = _mm256_add_epi16(x1, x2);
    const __m256i d03 = _mm256_sub_epi16(x0, x3), d12 = _mm256_sub_epi16(x1, x2);
    x0 = _mm256_add_epi16(s03, s12);
    x1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
    x2 = _mm256_sub_epi16(s03, s12);
    x3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// An 8x8 transpose of 16-bit values held two rows a register: rows
// (0 | 4), (1 | 5), (2 | 6), (3 | 7) in, columns (0 | 1), (2 | 3), (4 | 5),
// (6 | 7) out.
inline void Transpose8x8(__m256i v[4]) {
    const __m256i ab0 = _mm256_unpacklo_epi16(v[0], v[1]), ab1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const __m256i cd0 = _mm256_unpacklo_epi16(v[2], v[3]), cd1 = _mm256_unpackhi_epi16(v[2], v[3]);
    // Quarters: column k of rows 0-3, column k + 1 of rows 0-3, then rows 4-7.
    v[0] = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(ab0, cd0), _MM_SHUFFLE(3, 1, 2, 0));
    v[1] = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(ab0, cd0), _MM_SHUFFLE(3, 1, 2, 0));
    v[2] = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(ab1, cd1), _MM_SHUFFLE(3, 1, 2, 0));
    v[3] = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(ab1, cd1), _MM_SHUFFLE(3, 1, 2, 0));
}

inline __m256i SwapHalves(__m256i v) { return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// The forward 8-point transform of the plain form, lane-wise, on inputs
// (x0 | x1), (x2 | x3), (x4 | x5), (x6 | x7); outputs (y0 | y4), (y1 | y5),
// (y2 | y6), (y3 | y7), which is the transpose's input order. The halves are
// paired so that each step is one 256-bit operation: sums and differences
// of (x0 | x1) with (x7 | x6) and of (x3 | x2) with (x4 | x5), and the terms
// whose sign differs between the halves through a sign operation.
inline void Dct8Pairs(__m256i v[4]) {
    const __m256i plusMinus = _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i minusPlus = _mm256_setr_epi16(-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m256i p = v[0], q = SwapHalves(v[3]), r = SwapHalves(v[1]), s = v[2];
    const __m256i s0716 = _mm256_add_epi16(p, q), d0716 = _mm256_sub_epi16(p, q);  // (s07 | s16), (d07 | d16)
    const __m256i s3425 = _mm256_add_epi16(r, s), d3425 = _mm256_sub_epi16(r, s);  // (s34 | s25), (d34 | d25)
    const __m256i a01 = _mm256_add_epi16(s0716, s3425), a23 = _mm256_sub_epi16(s0716, s3425);
    const __m256i a10 = SwapHalves(a01), a32 = SwapHalves(a23);
    const auto plusHalf = [](__m256i x) { return _mm256_add_epi16(x, _mm256_srai_epi16(x, 1)); };
    const __m256i h0716 = plusHalf(d0716), h3425 = plusHalf(d3425);
    // (b4 | b6) = (d16 + d25 + h07 | d07 + d34 - h16); (b5 | b7) = (d07 - d34 - h25 | d16 - d25 + h34).
    const __m256i b46 = _mm256_add_epi16(_mm256_add_epi16(SwapHalves(d0716), SwapHalves(d3425)),
                                         _mm256_sign_epi16(h0716, plusMinus));
    const __m256i b57 = _mm256_add_epi16(_mm256_sub_epi16(d0716, d3425), _mm256_sign_epi16(SwapHalves(h3425), minusPlus));
    // y0 = a0 + a1, y4 = a0 - a1; y2 = a2 + (a3 >> 1), y6 = (a2 >> 1) - a3.
    v[0] = _mm256_permute2x128_si256(_mm256_add_epi16(a01, a10), _mm256_sub_epi16(a01, a10), 0x20);
    v[2] = _mm256_permute2x128_si256(_mm256_add_epi16(a23, _mm256_srai_epi16(a32, 1)),
                                     _mm256_sub_epi16(_mm256_srai_epi16(a23, 1), a32), 0x20);
    // y1 = b4 + (b7 >> 2), y5 = b6 - (b5 >> 2); y3 = b5 + (b6 >> 2), y7 = (b4 >> 2) - b7.
    v[1] = _mm256_add_epi16(b46, _mm256_sign_epi16(_mm256_srai_epi16(SwapHalves(b57), 2), plusMinus));
    v[3] = _mm256_add_epi16(_mm256_sign_epi16(b57, plusMinus), _mm256_srai_epi16(SwapHalves(b46), 2));
}

inline __m256i Quant16(__m256i c, __m256i mf, __m256i bias) {
    const __m256i sign = _mm256_srai_epi16(c, 15);
    const __m256i level = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(c), bias), mf);
    return _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
}

inline bool AnyNonzero(__m256i v) { return !_mm256_testz_si256(v, v); }

// The largest unsigned 16-bit lane of |x| over sixteen stored values.
inline uint32_t MaxMagnitude(__m256i x) {
    const __m256i m = _mm256_abs_epi16(x);
    __m128i v = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    v = _mm_max_epu16(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu16(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu16(v, _mm_srli_si128(v, 2));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v) & 0xFFFF);
}

inline int32_t AllUnit(const int16_t* levels, int n) {
    const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
    __m256i outside = _mm256_setzero_si256(), any = _mm256_setzero_si256();
    for (int k = 0; k < n; k += 16) {
        const __m256i v = Load(levels + k);
        outside = _mm256_or_si256(outside, _mm256_subs_epu16(_mm256_add_epi16(v, one), two));
        any = _mm256_or_si256(any, v);
    }
    const int32_t result = AnyNonzero(outside) ? 0 : AnyNonzero(any) ? 1 : 0;
    _mm256_zeroupper();
    return result;
}

}  // namespace

void rvcCEncTransQuant_kernel4_avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride) {
    __m256i v0 = ResidualRows(src, srcStride, pred, predStride);
    __m256i v1 = ResidualRows(src + srcStride, srcStride, pred + predStride, predStride);
    __m256i v2 = ResidualRows(src + 2 * srcStride, srcStride, pred + 2 * predStride, predStride);
    __m256i v3 = ResidualRows(src + 3 * srcStride, srcStride, pred + 3 * predStride, predStride);
    Dct4(v0, v1, v2, v3);  // vertical, in both halves (upper blocks | lower blocks)
    const __m256i a = _mm256_unpacklo_epi16(v0, v1), b = _mm256_unpacklo_epi16(v2, v3);
    const __m256i c = _mm256_unpackhi_epi16(v0, v1), d = _mm256_unpackhi_epi16(v2, v3);
    const __m256i l01 = _mm256_unpacklo_epi32(a, b), l23 = _mm256_unpackhi_epi32(a, b);
    const __m256i r01 = _mm256_unpacklo_epi32(c, d), r23 = _mm256_unpackhi_epi32(c, d);
    __m256i x0 = _mm256_unpacklo_epi64(l01, r01), x1 = _mm256_unpackhi_epi64(l01, r01);
    __m256i x2 = _mm256_unpacklo_epi64(l23, r23), x3 = _mm256_unpackhi_epi64(l23, r23);
    Dct4(x0, x1, x2, x3);  // horizontal
    // Per half: left block = (x0, x1 low quarters), (x2, x3 low); right block the high quarters.
    const __m256i left01 = _mm256_unpacklo_epi64(x0, x1), left23 = _mm256_unpacklo_epi64(x2, x3);
    const __m256i right01 = _mm256_unpackhi_epi64(x0, x1), right23 = _mm256_unpackhi_epi64(x2, x3);
    Store(coefs, _mm256_permute2x128_si256(left01, left23, 0x20));
    Store(coefs + 16, _mm256_permute2x128_si256(right01, right23, 0x20));
    Store(coefs + 32, _mm256_permute2x128_si256(left01, left23, 0x31));
    Store(coefs + 48, _mm256_permute2x128_si256(right01, right23, 0x31));
    _mm256_zeroupper();
}

void rvcCEncTransQuant_kernel5_avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride) {
    __m256i v[4];
    for (int r = 0; r < 4; ++r) v[r] = ResidualRows(src + r * srcStride, srcStride, pred + r * predStride, predStride);
    Transpose8x8(v);  // columns: lanes by row
    Dct8Pairs(v);     // row transforms: (k | k + 4) lanes by row
    Transpose8x8(v);  // rows: lanes by horizontal frequency
    Dct8Pairs(v);     // column transforms: (j | j + 4) lanes by horizontal frequency
    Transpose8x8(v);  // horizontal frequencies: lanes by vertical frequency
    for (int k = 0; k < 4; ++k) Store(coefs + 16 * k, v[k]);
    _mm256_zeroupper();
}

void rvcCEncTransQuant_kernel6_avx2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride) {
    rvcCEncTransQuant_kernel4_avx2(coefs, src, 16, pred, predStride);
    rvcCEncTransQuant_kernel4_avx2(coefs + 64, src + 8, 16, pred + 8, predStride);
    rvcCEncTransQuant_kernel4_avx2(coefs + 128, src + 128, 16, pred + 8 * predStride, predStride);
    rvcCEncTransQuant_kernel4_avx2(coefs + 192, src + 136, 16, pred + 8 * predStride + 8, predStride);
}

int32_t rvcCEncTransQuant_kernel7_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    const __m256i q = Quant16(Load(coefs), LoadU16(mf), LoadU16(bias));
    Store(coefs, q);
    const int32_t nz = AnyNonzero(q) ? 1 : 0;
    _mm256_zeroupper();
    return nz;
}

int32_t rvcCEncTransQuant_kernel8_avx2(int16_t* coefs, int32_t*, const uint16_t* mf, const uint16_t* bias) {
    const __m256i m = LoadU16(mf), b = LoadU16(bias);
    int32_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m256i q = Quant16(Load(coefs + 16 * k), m, b);
        Store(coefs + 16 * k, q);
        mask |= (AnyNonzero(q) ? 1 : 0) << k;
    }
    _mm256_zeroupper();
    return mask;
}

int32_t rvcCEncTransQuant_kernel9_avx2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias) {
    const __m256i m = LoadU16(mf), b = LoadU16(bias);
    int32_t any = 0;
    for (int k = 0; k < 4; ++k) {
        const __m256i q = Quant16(Load(coefs + 16 * k), m, b);
        Store(coefs + 16 * k, q);
        out[k] = static_cast<int32_t>(MaxMagnitude(q));
        any |= out[k];
    }
    _mm256_zeroupper();
    return any;
}

int32_t rvcCEncTransQuant_kernel10_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    __m256i any = _mm256_setzero_si256();
    for (int k = 0; k < 64; k += 16) {
        const __m256i q = Quant16(Load(coefs + k), LoadU16(mf + k), LoadU16(bias + k));
        Store(coefs + k, q);
        any = _mm256_or_si256(any, q);
    }
    const int32_t nz = AnyNonzero(any) ? 1 : 0;
    _mm256_zeroupper();
    return nz;
}

int32_t rvcCEncTransQuant_kernel26_avx2(const int16_t* levels) { return AllUnit(levels, 16); }
int32_t rvcCEncTransQuant_kernel27_avx2(const int16_t* levels) { return AllUnit(levels, 64); }

}  // namespace ns_avc::tq_forms
#endif
