// Integer primitives of the SILK codec: 32-bit wrapping arithmetic, the
// multiply-and-shift conventions, leading zeros, square root, reciprocal and
// division in a chosen Q format, log/linear conversion, energy, bandwidth
// expansion, the LPC stability test and the small filters.
//
// "Wrapping" means modulo 2^32 on the two's-complement value; it is done on
// unsigned types so that no signed overflow (undefined in C++) ever happens.
#pragma once

#include <cstdint>

// 32-bit wrapping add, subtract, multiply and left shift.
inline int32_t SilkAddW(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t SilkSubW(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t SilkMulW(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t SilkShlW(int32_t a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a) << n); }

// W×B: a times the low 16 bits of b (signed), shifted right by 16.
inline int32_t SilkSmulwb(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
// a + W×B(b, c), wrapping.
inline int32_t SilkSmlawb(int32_t a, int32_t b, int32_t c) { return SilkAddW(a, SilkSmulwb(b, c)); }
// Rounded right shift, n >= 1.
inline int32_t SilkRshiftRound(int32_t x, int n) {
    return n == 1 ? SilkAddW(x >> 1, x & 1) : SilkAddW(x >> (n - 1), 1) >> 1;
}
inline int64_t SilkRshiftRound64(int64_t x, int n) { return ((x >> (n - 1)) + 1) >> 1; }
// W×W: W×B(a, b) + a × (b >> 16, rounded), wrapping.
inline int32_t SilkSmulww(int32_t a, int32_t b) { return SilkAddW(SilkSmulwb(a, b), SilkMulW(a, SilkRshiftRound(b, 16))); }
inline int32_t SilkSmlaww(int32_t a, int32_t b, int32_t c) { return SilkAddW(a, SilkSmulww(b, c)); }
// Upper 32 bits of the 64-bit product.
inline int32_t SilkSmmul(int32_t a, int32_t b) { return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32); }
inline int16_t SilkSat16(int32_t x) { return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x)); }
inline int32_t SilkSat32(int64_t x) {
    return static_cast<int32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
}
inline int32_t SilkAddSat32(int32_t a, int32_t b) { return SilkSat32(static_cast<int64_t>(a) + b); }
inline int32_t SilkShlSat32(int32_t a, int n) { return SilkSat32(static_cast<int64_t>(a) * (int64_t{1} << n)); }
inline int32_t SilkMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t SilkMax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t SilkLimit(int32_t x, int32_t lo, int32_t hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline int32_t SilkAbs(int32_t x) { return x < 0 ? SilkSubW(0, x) : x; }
inline uint32_t SilkRotateRight(uint32_t x, int n) {
    n &= 31;
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}
// The codec's linear congruential generator.
inline int32_t SilkRand(int32_t seed) { return SilkAddW(907633515, SilkMulW(seed, 196314165)); }

int32_t SilkFix_Clz16(int16_t x);
int32_t SilkFix_Clz32(int32_t x);
void SilkFix_ClzFrac(int32_t x, int32_t* lz, int32_t* frac);
int32_t SilkFix_SqrtApprox(int32_t x);
int32_t SilkFix_Inverse32VarQ(int32_t b, int q);
int32_t SilkFix_Div32VarQ(int32_t a, int32_t b, int q);
int32_t SilkFix_Log2Lin(int32_t x);
int32_t SilkFix_Lin2Log(int32_t x);
// Energy of `x` with automatic down-shift; pairs start at the first sample when
// it lies on a 4-byte boundary, else at the second.
void SilkFix_SumSqrShift(int32_t* energy, int32_t* shift, const int16_t* x, int len);
void SilkFix_BwExpander(int16_t* a, int order, int32_t chirp);
void SilkFix_BwExpander32(int32_t* a, int order, int32_t chirp);
// 1 if unstable, else 0 with the inverse prediction gain (Q30).
int32_t SilkFix_LpcInversePredGain(int32_t* invGainQ30, const int16_t* aQ12, int order);
int32_t SilkFix_LpcInversePredGainQ16(int32_t* invGainQ30, const int32_t* aQ16, int order);
int32_t SilkFix_LpcInversePredGainQ24(int32_t* invGainQ30, const int32_t* aQ24, int order);
void SilkFix_Biquad(const int16_t* in, const int32_t* b, const int32_t* a, int32_t* s, int16_t* out, int len);
void SilkFix_LpcAnalysis(const int16_t* in, const int16_t* bQ12, int32_t* s, int16_t* out, int len, int order);
void SilkFix_LpcAnalysis16(const int16_t* in, const int16_t* bQ12, int16_t* s, int16_t* out, int len, int order);
void SilkFix_LpcSynthesis(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* s, int16_t* out, int len,
                          int order);
void SilkFix_LpcSynthesisOrder16(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* s, int16_t* out,
                                 int len);
void SilkFix_InsertionSortIncreasing(int32_t* a, int32_t* index, int len, int k);
void SilkFix_InsertionSortDecreasing16(int16_t* a, int32_t* index, int len, int k);
void SilkFix_InsertionSortIncreasingAll(int32_t* a, int len);
int32_t SilkFix_Gcd(int32_t a, int32_t b);
