// SSE2 forms of the transform-and-quantisation primitives.
//
// Transforms: 16-bit lanes, as the plain forms compute (every value of the
// 4x4 transform is a sum of residuals with integer weights, so its order of
// passes does not change it modulo 2^16: the vertical butterflies run first,
// on two horizontally adjacent 4x4 blocks at once, then a transpose and the
// horizontal ones; the 8x8 transform keeps the plain order, rows first,
// between 8x8 transposes, and its values stay inside 16 bits for 8-bit
// residuals). Quantisation: |c| + bias with unsigned saturation and the high
// half of an unsigned 16 x 16-bit product, the sign put back by xor and
// subtract. Counts and scans: a mask of the nonzero values (pack to bytes,
// compare with zero), walked with bit scans. Zigzag scans (SSE2 has no byte
// shuffle): each 8-value part of the output built by word inserts straight
// from the source, the indices fixed at compile time. DC transforms and their
// quantisation: 32-bit lanes and unsigned products that wrap at 32 bits, as
// the plain forms compute them, so they agree for any 16-bit input.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <emmintrin.h>

namespace ns_avc::tq_forms {
namespace {

// The cost of a level by the zeros before it (the plain table's values).
constexpr uint8_t kCoeffCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i LoadU16(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Eight residuals src - pred of one row as 16-bit lanes.
inline __m128i Residual8(const uint8_t* s, const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero),
                         _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero));
}

// Four residuals (lanes 0-3; the others 0), reading four bytes of each row.
inline __m128i Residual4(const uint8_t* s, const uint8_t* p) {
    int32_t a, b;
    __builtin_memcpy(&a, s, 4);
    __builtin_memcpy(&b, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a), zero), _mm_unpacklo_epi8(_mm_cvtsi32_si128(b), zero));
}

// The forward 4-point butterfly, lane-wise.
inline void Dct4(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
    const __m128i s03 = _mm_add_epi16(x0, x3), s12 = _mm_add_epi16(x1, x2);
    const __m128i d03 = _mm_sub_epi16(x0, x3), d12 = _mm_sub_epi16(x1, x2);
    x0 = _mm_add_epi16(s03, s12);
    x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    x2 = _mm_sub_epi16(s03, s12);
    x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// The 4x4 transforms of two blocks side by side from their four residual
// rows (lanes 0-3 the left block, 4-7 the right): out[0], out[1] the left
// block's 16 coefficients, out[2], out[3] the right block's.
inline void Dct4x4Pair(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i out[4]) {
    Dct4(v0, v1, v2, v3);  // vertical: v_j lane c = vertical frequency j of column c
    const __m128i a = _mm_unpacklo_epi16(v0, v1), b = _mm_unpacklo_epi16(v2, v3);
    const __m128i c = _mm_unpackhi_epi16(v0, v1), d = _mm_unpackhi_epi16(v2, v3);
    const __m128i l01 = _mm_unpacklo_epi32(a, b), l23 = _mm_unpackhi_epi32(a, b);
    const __m128i r01 = _mm_unpacklo_epi32(c, d), r23 = _mm_unpackhi_epi32(c, d);
    // x_c: column c of the left block (lanes 0-3) and of the right (4-7), lanes by vertical frequency.
    __m128i x0 = _mm_unpacklo_epi64(l01, r01), x1 = _mm_unpackhi_epi64(l01, r01);
    __m128i x2 = _mm_unpacklo_epi64(l23, r23), x3 = _mm_unpackhi_epi64(l23, r23);
    Dct4(x0, x1, x2, x3);  // horizontal: x_u = horizontal frequency u
    out[0] = _mm_unpacklo_epi64(x0, x1);
    out[1] = _mm_unpacklo_epi64(x2, x3);
    out[2] = _mm_unpackhi_epi64(x0, x1);
    out[3] = _mm_unpackhi_epi64(x2, x3);
}

inline void Transpose8(__m128i* r) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The forward 8-point transform, lane-wise, in place.
inline void Dct8(__m128i* x) {
    const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    const __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
    const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
    const __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
    const __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
    const auto plusHalf = [](__m128i v) { return _mm_add_epi16(v, _mm_srai_epi16(v, 1)); };
    const __m128i b4 = _mm_add_epi16(_mm_add_epi16(d16, d25), plusHalf(d07));
    const __m128i b5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), plusHalf(d25));
    const __m128i b6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), plusHalf(d16));
    const __m128i b7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), plusHalf(d34));
    x[0] = _mm_add_epi16(a0, a1);
    x[1] = _mm_add_epi16(b4, _mm_srai_epi16(b7, 2));
    x[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
    x[3] = _mm_add_epi16(b5, _mm_srai_epi16(b6, 2));
    x[4] = _mm_sub_epi16(a0, a1);
    x[5] = _mm_sub_epi16(b6, _mm_srai_epi16(b5, 2));
    x[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
    x[7] = _mm_sub_epi16(_mm_srai_epi16(b4, 2), b7);
}

// Eight quantised coefficients: sign(c) x (((|c| + bias) x mf) >> 16), stored.
inline __m128i Quant8(__m128i c, __m128i mf, __m128i bias) {
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i level = _mm_mulhi_epu16(_mm_adds_epu16(magnitude, bias), mf);
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

inline bool AnyNonzero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xFFFF; }

// The largest unsigned 16-bit lane.
inline uint32_t MaxU16(__m128i v) {
    const auto maxU = [](__m128i a, __m128i b) { return _mm_adds_epu16(_mm_subs_epu16(a, b), b); };
    v = maxU(v, _mm_srli_si128(v, 8));
    v = maxU(v, _mm_srli_si128(v, 4));
    v = maxU(v, _mm_srli_si128(v, 2));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v) & 0xFFFF);
}

// |x| of stored 16-bit values as unsigned lanes (32768 for -32768).
inline __m128i Magnitude(__m128i x) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    return _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
}

// Bit k set where value k of sixteen is nonzero.
inline uint32_t NonzeroMask16(const int16_t* p) {
    const __m128i packed = _mm_packs_epi16(Load(p), Load(p + 8));  // saturation keeps zero and nonzero apart
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xFFFF;
}

inline uint32_t NonzeroMask4(const int16_t* p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i packed = _mm_packs_epi16(v, _mm_setzero_si128());
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xF;
}

inline uint64_t NonzeroMask64(const int16_t* p) {
    return uint64_t{NonzeroMask16(p)} | uint64_t{NonzeroMask16(p + 16)} << 16 | uint64_t{NonzeroMask16(p + 32)} << 32 |
           uint64_t{NonzeroMask16(p + 48)} << 48;
}

// Bits set, by halving sums (SSE2 has no bit-count instruction, and the
// library call the compiler would make instead costs more).
inline int32_t BitCount(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int32_t>((x * 0x0101010101010101ull) >> 56);
}

inline int32_t LastAndCount(int32_t* last, uint64_t mask) {
    if (mask == 0) {
        *last = 0;
        return 0;
    }
    *last = 63 - __builtin_clzll(mask);
    return BitCount(mask);
}

// The eight 16-bit values of v in reverse order.
inline __m128i Reverse8(__m128i v) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B), 0x4E);
}

// Bit j set where value 15 - j of sixteen is nonzero (the walk from the
// last value down then takes the lowest bit, which is off the chain).
inline uint32_t NonzeroMask16Reversed(const int16_t* p) {
    const __m128i packed = _mm_packs_epi16(Reverse8(Load(p + 8)), Reverse8(Load(p)));
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xFFFF;
}


// Levels from the last nonzero value down, with the zeros below each one;
// bit j of `reversed` stands for value n - 1 - j.
inline int32_t RunLevel(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned, uint64_t reversed,
                        int32_t n) {
    if (reversed == 0) return 0;
    int32_t prev = n - 1 - __builtin_ctzll(reversed);
    *last = prev;
    int32_t count = 0;
    levels[count++] = scanned[prev];
    reversed &= reversed - 1;
    while (reversed != 0) {
        const int32_t k = n - 1 - __builtin_ctzll(reversed);
        runs[count - 1] = static_cast<uint8_t>(prev - k - 1);
        levels[count++] = scanned[k];
        prev = k;
        reversed &= reversed - 1;
    }
    runs[count - 1] = static_cast<uint8_t>(prev);
    for (int32_t k = count; k < 3; ++k) levels[k] = 2;
    return count;
}

inline int32_t BlockCost(uint32_t mask) {
    int32_t cost = 0, next = 0;
    while (mask != 0) {
        const int32_t k = __builtin_ctz(mask);
        cost += kCoeffCost[k - next];
        next = k + 1;
        mask &= mask - 1;
    }
    return cost;
}

// 0 when some value lies outside -1..1, else 1 when some value is nonzero.
inline int32_t AllUnit(const int16_t* levels, int n) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), zero = _mm_setzero_si128();
    __m128i outside = zero, any = zero;
    for (int k = 0; k < n; k += 8) {
        const __m128i v = Load(levels + k);
        outside = _mm_or_si128(outside, _mm_subs_epu16(_mm_add_epi16(v, one), two));  // v + 1 above 2, unsigned
        any = _mm_or_si128(any, v);
    }
    if (AnyNonzero(outside)) return 0;
    return AnyNonzero(any) ? 1 : 0;
}

// 32-bit lanes: the DC transforms sum sixteen values, beyond 16 bits.
inline __m128i Widen32(__m128i v16) { return _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16); }
inline __m128i Abs32(__m128i v) {
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// The four chroma DC combinations c0+c1+c2+c3, c0-c1+c2-c3, c0+c1-c2-c3,
// c0-c1-c2+c3 of four stored values, as 32-bit lanes.
inline __m128i ChromaDcTransform(const int16_t* dc) {
    const __m128i c = Widen32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc)));
    const __m128i c1032 = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1));
    // (c0 + c1, c1 + c0, c2 + c3, c3 + c2) and (c0 - c1, .., c2 - c3, ..).
    const __m128i sums = _mm_add_epi32(c, c1032), diffs = _mm_sub_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1)));
    // a = (s01, d01, s01, d01), b = (s23, d23, s23, d23) -> a + (b, b, -b, -b).
    const __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi32(sums, diffs), _mm_unpackhi_epi32(sums, diffs));
    const __m128i a = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(1, 0, 1, 0)), b = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128i negateHigh = _mm_setr_epi32(0, 0, -1, -1);
    return _mm_add_epi32(a, _mm_sub_epi32(_mm_xor_si128(b, negateHigh), negateHigh));
}

// ((|c| + bias) x mf) mod 2^32 >> 16 per 32-bit lane, as the plain form's
// unsigned 32-bit arithmetic gives it, with the sign of c put back (levels
// are then at most 16 bits); `any` collects the magnitudes.
inline __m128i QuantDc(__m128i c, __m128i mf, __m128i bias, __m128i* any) {
    const __m128i a = _mm_add_epi32(Abs32(c), bias);
    const __m128i even = _mm_mul_epu32(a, mf), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), mf);
    const __m128i low16 = _mm_set_epi32(0, 0xFFFF, 0, 0xFFFF);
    const __m128i level = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(even, 16), low16),
                                       _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(odd, 16), low16), 32));
    *any = _mm_or_si128(*any, level);
    const __m128i sign = _mm_srai_epi32(c, 31);
    return _mm_sub_epi32(_mm_xor_si128(level, sign), sign);
}

// Four 32-bit lanes to their low 16 bits, as the plain form's cast.
inline __m128i Truncate16(__m128i v, __m128i w) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_srai_epi32(_mm_slli_epi32(w, 16), 16));
}

inline int32_t AnyLane32(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) != 0xFFFF ? 1 : 0; }

}  // namespace

int32_t rvcCEncTransQuant_kernel0_sse2(const int16_t* dc, int32_t threshold) {
    return AnyLane32(_mm_cmpgt_epi32(Abs32(ChromaDcTransform(dc)), _mm_set1_epi32(threshold)));
}

int32_t rvcCEncTransQuant_kernel2_sse2(int16_t* dc, int32_t mf, int32_t bias) {
    __m128i any = _mm_setzero_si128();
    const __m128i level = QuantDc(ChromaDcTransform(dc), _mm_set1_epi32(mf), _mm_set1_epi32(bias), &any);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dc), Truncate16(level, level));
    return AnyLane32(any);
}

int32_t rvcCEncTransQuant_kernel1_sse2(int16_t* dc, int32_t mf, int32_t bias) {
    // Rows r as 32-bit lanes by column; the transform is integer sums, so
    // its order of passes does not change it: vertical first (v_j lane x),
    // a transpose, then horizontal (h_k lane j), which is output row k.
    const __m128i r0 = Widen32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc)));
    const __m128i r1 = Widen32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc + 4)));
    const __m128i r2 = Widen32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc + 8)));
    const __m128i r3 = Widen32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc + 12)));
    const auto hadamard = [](__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i out[4]) {
        const __m128i s01 = _mm_add_epi32(x0, x1), d01 = _mm_sub_epi32(x0, x1);
        const __m128i s23 = _mm_add_epi32(x2, x3), d23 = _mm_sub_epi32(x2, x3);
        out[0] = _mm_add_epi32(s01, s23);  // x0 + x1 + x2 + x3
        out[1] = _mm_sub_epi32(s01, s23);  // x0 + x1 - x2 - x3
        out[2] = _mm_sub_epi32(d01, d23);  // x0 - x1 - x2 + x3
        out[3] = _mm_add_epi32(d01, d23);  // x0 - x1 + x2 - x3
    };
    __m128i v[4], h[4];
    hadamard(r0, r1, r2, r3, v);
    const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpacklo_epi32(v[2], v[3]);
    const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
    // c_x lane j: vertical combination j of column x.
    hadamard(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
             _mm_unpackhi_epi64(t2, t3), h);
    const __m128i mfv = _mm_set1_epi32(mf), biasv = _mm_set1_epi32(bias), one = _mm_set1_epi32(1);
    __m128i any = _mm_setzero_si128(), level[4];
    for (int k = 0; k < 4; ++k) level[k] = QuantDc(_mm_srai_epi32(_mm_add_epi32(h[k], one), 1), mfv, biasv, &any);
    Store(dc, Truncate16(level[0], level[1]));
    Store(dc + 8, Truncate16(level[2], level[3]));
    return AnyLane32(any);
}

void rvcCEncTransQuant_kernel3_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride) {
    __m128i out[4];
    Dct4x4Pair(Residual4(src, pred), Residual4(src + srcStride, pred + predStride),
               Residual4(src + 2 * srcStride, pred + 2 * predStride), Residual4(src + 3 * srcStride, pred + 3 * predStride),
               out);
    Store(coefs, out[0]);
    Store(coefs + 8, out[1]);
}

void rvcCEncTransQuant_kernel4_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride) {
    for (int half = 0; half < 2; ++half) {
        const uint8_t* s = src + 4 * half * srcStride;
        const uint8_t* p = pred + 4 * half * predStride;
        __m128i out[4];
        Dct4x4Pair(Residual8(s, p), Residual8(s + srcStride, p + predStride), Residual8(s + 2 * srcStride, p + 2 * predStride),
                   Residual8(s + 3 * srcStride, p + 3 * predStride), out);
        int16_t* c = coefs + 32 * half;
        Store(c, out[0]);
        Store(c + 8, out[1]);
        Store(c + 16, out[2]);
        Store(c + 24, out[3]);
    }
}

void rvcCEncTransQuant_kernel6_sse2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride) {
    rvcCEncTransQuant_kernel4_sse2(coefs, src, 16, pred, predStride);
    rvcCEncTransQuant_kernel4_sse2(coefs + 64, src + 8, 16, pred + 8, predStride);
    rvcCEncTransQuant_kernel4_sse2(coefs + 128, src + 128, 16, pred + 8 * predStride, predStride);
    rvcCEncTransQuant_kernel4_sse2(coefs + 192, src + 136, 16, pred + 8 * predStride + 8, predStride);
}

void rvcCEncTransQuant_kernel5_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride) {
    __m128i v[8];
    for (int r = 0; r < 8; ++r) v[r] = Residual8(src + r * srcStride, pred + r * predStride);
    Transpose8(v);  // v[c]: column c, lanes by row
    Dct8(v);        // row transforms: v[k] lane r = horizontal frequency k of row r
    Transpose8(v);  // v[r]: row r, lanes by horizontal frequency
    Dct8(v);        // column transforms: v[j] lane k = coefficient (k, j)
    Transpose8(v);  // v[k]: horizontal frequency k, lanes by vertical frequency
    for (int k = 0; k < 8; ++k) Store(coefs + 8 * k, v[k]);
}

int32_t rvcCEncTransQuant_kernel7_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    const __m128i a = Quant8(Load(coefs), LoadU16(mf), LoadU16(bias));
    const __m128i b = Quant8(Load(coefs + 8), LoadU16(mf + 8), LoadU16(bias + 8));
    Store(coefs, a);
    Store(coefs + 8, b);
    return AnyNonzero(_mm_or_si128(a, b)) ? 1 : 0;
}

int32_t rvcCEncTransQuant_kernel8_sse2(int16_t* coefs, int32_t*, const uint16_t* mf, const uint16_t* bias) {
    int32_t mask = 0;
    for (int k = 0; k < 4; ++k) mask |= rvcCEncTransQuant_kernel7_sse2(coefs + 16 * k, mf, bias) << k;
    return mask;
}

int32_t rvcCEncTransQuant_kernel9_sse2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias) {
    const __m128i mf0 = LoadU16(mf), mf1 = LoadU16(mf + 8), bias0 = LoadU16(bias), bias1 = LoadU16(bias + 8);
    int32_t any = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t* c = coefs + 16 * k;
        const __m128i a = Quant8(Load(c), mf0, bias0), b = Quant8(Load(c + 8), mf1, bias1);
        Store(c, a);
        Store(c + 8, b);
        const __m128i m0 = Magnitude(a), m1 = Magnitude(b);
        out[k] = static_cast<int32_t>(MaxU16(_mm_adds_epu16(_mm_subs_epu16(m0, m1), m1)));
        any |= out[k];
    }
    return any;
}

int32_t rvcCEncTransQuant_kernel10_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 8) {
        const __m128i q = Quant8(Load(coefs + k), LoadU16(mf + k), LoadU16(bias + k));
        Store(coefs + k, q);
        any = _mm_or_si128(any, q);
    }
    return AnyNonzero(any) ? 1 : 0;
}

int32_t rvcCEncTransQuant_kernel14_sse2(int32_t* last, const int16_t* s) { return LastAndCount(last, NonzeroMask4(s)); }
int32_t rvcCEncTransQuant_kernel15_sse2(int32_t* last, const int16_t* s) {
    return LastAndCount(last, NonzeroMask16(s - 1) >> 1);
}
int32_t rvcCEncTransQuant_kernel16_sse2(int32_t* last, const int16_t* s) {
    return LastAndCount(last, NonzeroMask16(s));
}
int32_t rvcCEncTransQuant_kernel17_sse2(int32_t* last, const int16_t* s) {
    return LastAndCount(last, NonzeroMask64(s));
}

int32_t rvcCEncTransQuant_kernel19_sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    // Values s[-1] .. s[14]: bit 15 stands for s[-1], which is not part of the block.
    return RunLevel(levels, runs, last, s, NonzeroMask16Reversed(s - 1) & 0x7FFF, 15);
}
int32_t rvcCEncTransQuant_kernel20_sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    return RunLevel(levels, runs, last, s, NonzeroMask16Reversed(s), 16);
}

int32_t rvcCEncTransQuant_kernel22_sse2(const int16_t* s) { return BlockCost(NonzeroMask16(s)); }
int32_t rvcCEncTransQuant_kernel23_sse2(const int16_t* s) { return BlockCost(NonzeroMask16(s - 1) >> 1); }

int32_t rvcCEncTransQuant_kernel26_sse2(const int16_t* levels) { return AllUnit(levels, 16); }
int32_t rvcCEncTransQuant_kernel27_sse2(const int16_t* levels) { return AllUnit(levels, 64); }

void rvcCScEncTransQuant_kernel_sse2(int16_t* out, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                     int64_t predStride) {
    for (int y = 0; y < 4; y += 2) {
        const __m128i r = _mm_unpacklo_epi64(Residual4(src + y * srcStride, pred + y * predStride),
                                             Residual4(src + (y + 1) * srcStride, pred + (y + 1) * predStride));
        Store(out + 4 * y, _mm_slli_epi16(r, 2));
    }
}

namespace {

constexpr uint8_t kScan4x4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
constexpr uint8_t kScan8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                  33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                  28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                  23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kScan8x8Cavlc[64] = {0, 9,  10, 18, 33, 5,  27, 56, 28, 15, 43, 51, 23, 52, 46, 61,
                                       8, 16, 3,  25, 26, 6,  34, 49, 21, 22, 50, 44, 31, 59, 39, 62,
                                       1, 24, 4,  32, 19, 13, 41, 42, 14, 29, 57, 37, 38, 60, 47, 55,
                                       2, 17, 11, 40, 12, 20, 48, 35, 7,  36, 58, 30, 45, 53, 54, 63};

// Output values 8o .. 8o + 7 of a scan, each inserted from its source place.
template <const uint8_t* Scan, int O>
inline __m128i Gather8(const int16_t* s) {
    __m128i v = _mm_cvtsi32_si128(static_cast<uint16_t>(s[Scan[8 * O]]));
    v = _mm_insert_epi16(v, s[Scan[8 * O + 1]], 1);
    v = _mm_insert_epi16(v, s[Scan[8 * O + 2]], 2);
    v = _mm_insert_epi16(v, s[Scan[8 * O + 3]], 3);
    v = _mm_insert_epi16(v, s[Scan[8 * O + 4]], 4);
    v = _mm_insert_epi16(v, s[Scan[8 * O + 5]], 5);
    v = _mm_insert_epi16(v, s[Scan[8 * O + 6]], 6);
    return _mm_insert_epi16(v, s[Scan[8 * O + 7]], 7);
}

template <const uint8_t* Scan>
inline void Scan8x8(int16_t* dst, const int16_t* src, __m128i out[8]) {
    out[0] = Gather8<Scan, 0>(src);
    out[1] = Gather8<Scan, 1>(src);
    out[2] = Gather8<Scan, 2>(src);
    out[3] = Gather8<Scan, 3>(src);
    out[4] = Gather8<Scan, 4>(src);
    out[5] = Gather8<Scan, 5>(src);
    out[6] = Gather8<Scan, 6>(src);
    out[7] = Gather8<Scan, 7>(src);
    for (int o = 0; o < 8; ++o) Store(dst + 8 * o, out[o]);
}

}  // namespace

void rvcCEncTransQuant_kernel11_sse2(int16_t* dst, const int16_t* src) {
    const __m128i first = Gather8<kScan4x4, 0>(src), second = Gather8<kScan4x4, 1>(src);
    Store(dst, first);
    Store(dst + 8, second);
}

void rvcCEncTransQuant_kernel12_sse2(int16_t* dst, const int16_t* src) {
    __m128i out[8];
    Scan8x8<kScan8x8>(dst, src, out);
}

void rvcCEncTransQuant_kernel13_sse2(int16_t* dst, const int16_t* src, int32_t* groupFlags) {
    __m128i out[8];
    Scan8x8<kScan8x8Cavlc>(dst, src, out);
    // Each group's flag ORs in its 16 values sign-extended, which is the
    // OR of the 16-bit values sign-extended.
    for (int g = 0; g < 4; ++g) {
        __m128i v = _mm_or_si128(out[2 * g], out[2 * g + 1]);
        v = _mm_or_si128(v, _mm_srli_si128(v, 8));
        v = _mm_or_si128(v, _mm_srli_si128(v, 4));
        v = _mm_or_si128(v, _mm_srli_si128(v, 2));
        groupFlags[g] |= static_cast<int16_t>(_mm_cvtsi128_si32(v));
    }
}

}  // namespace ns_avc::tq_forms
#endif
