// SSSE3 forms of the 4x4 and 8x8 zigzag scans: each 8-value part of the
// output gathered from the parts of the block that hold its values by byte
// shuffles (lanes a shuffle does not fill come out zero) and joined.
//
// The 8x8 quantisation takes |c| by the absolute-value instruction and puts
// the sign back with the sign instruction applied with c | 1: that operand
// is never zero, so a zero coefficient keeps the level its bias gives it (as
// the plain form; the sign instruction applied with c itself would zero it),
// and a negative one is negated modulo 2^16 as the plain form's int16
// conversion does. The unit-level tests OR the absolute values (32768 for
// -32768, read unsigned) and look for a lane above 1 by an unsigned
// saturating subtraction of 1.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <tmmintrin.h>

namespace ns_avc::tq_forms {

void rvcCEncTransQuant_kernel11_ssse3(int16_t* dst, const int16_t* src) {
    // Scan order 0, 4, 1, 2, 5, 8, 12, 9 | 6, 3, 7, 10, 13, 14, 11, 15 (coefficient indices).
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    const __m128i firstFromLo = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1);
    const __m128i firstFromHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, 2, 3);
    const __m128i secondFromLo = _mm_setr_epi8(12, 13, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i secondFromHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_shuffle_epi8(lo, firstFromLo), _mm_shuffle_epi8(hi, firstFromHi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8),
                     _mm_or_si128(_mm_shuffle_epi8(lo, secondFromLo), _mm_shuffle_epi8(hi, secondFromHi)));
}

namespace {

// The 8x8 scans as byte shuffles: output vector o (values 8o .. 8o + 7)
// gathers from each source vector (values 8i .. 8i + 7) that holds one of
// its values, with a shuffle whose constant is worked out at compile time
// from the scan table; lanes a shuffle does not fill come out zero.
struct ScanShuffles {
    alignas(16) uint8_t index[8][8][16];  // [output vector][source vector]
    bool used[8][8];
};

constexpr ScanShuffles MakeScanShuffles(const uint8_t (&scan)[64]) {
    ScanShuffles s{};
    for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 8; ++i)
            for (int lane = 0; lane < 8; ++lane) {
                const int from = scan[8 * o + lane];
                const bool here = from / 8 == i;
                s.index[o][i][2 * lane] = here ? static_cast<uint8_t>(2 * (from % 8)) : 0x80;
                s.index[o][i][2 * lane + 1] = here ? static_cast<uint8_t>(2 * (from % 8) + 1) : 0x80;
                s.used[o][i] = s.used[o][i] || here;
            }
    return s;
}

constexpr uint8_t kZigzag8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr ScanShuffles kZigzagShuffles = MakeScanShuffles(kZigzag8x8);

inline void Scan(const ScanShuffles& shuffles, int16_t* dst, const int16_t* src, __m128i out[8]) {
    __m128i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
    // Unrolled, so that the shuffles a scan does not use drop out at compile time.
#pragma GCC unroll 8
    for (int o = 0; o < 8; ++o) {
        out[o] = _mm_setzero_si128();
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            if (shuffles.used[o][i])
                out[o] = _mm_or_si128(out[o], _mm_shuffle_epi8(v[i], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                         shuffles.index[o][i]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * o), out[o]);
    }
}

}  // namespace

void rvcCEncTransQuant_kernel12_ssse3(int16_t* dst, const int16_t* src) {
    __m128i out[8];
    Scan(kZigzagShuffles, dst, src, out);
}

int32_t rvcCEncTransQuant_kernel10_ssse3(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    const __m128i one = _mm_set1_epi16(1);
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + k));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + k));
        const __m128i level = _mm_mulhi_epu16(_mm_adds_epu16(_mm_abs_epi16(c), b), m);
        const __m128i q = _mm_sign_epi16(level, _mm_or_si128(c, one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coefs + k), q);
        any = _mm_or_si128(any, q);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF ? 1 : 0;
}

namespace {

// 0 when some value lies outside -1..1, else 1 when some value is nonzero.
inline int32_t AllUnit(const int16_t* levels, int n) {
    __m128i magnitudes = _mm_setzero_si128();
    for (int k = 0; k < n; k += 8)
        magnitudes = _mm_or_si128(magnitudes,
                                  _mm_abs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + k))));
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(magnitudes, _mm_set1_epi16(1)), zero)) != 0xFFFF) return 0;
    return _mm_movemask_epi8(_mm_cmpeq_epi16(magnitudes, zero)) != 0xFFFF ? 1 : 0;
}

}  // namespace

int32_t rvcCEncTransQuant_kernel26_ssse3(const int16_t* levels) { return AllUnit(levels, 16); }
int32_t rvcCEncTransQuant_kernel27_ssse3(const int16_t* levels) { return AllUnit(levels, 64); }

}  // namespace ns_avc::tq_forms
#endif
