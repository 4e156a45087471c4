/*
 * Does the codec's integer arithmetic: bit counting, approximate roots, logarithms and division,
 * signal energy, LPC and biquad filtering, partial sorting and a stability test for predictors.
 * The leading-zero count underlies much of it, since the approximations first normalise a value
 * and then refine a coarse estimate. Callers must track the Q format of each argument, because it
 * is not checked. The filters keep their memory in the caller's state array, which has to be
 * passed on unchanged from block to block.
 */
#include "audio/silk/silk_fix.h"

#include <cstring>

int32_t SilkFix_Clz16(int16_t x) {
    uint32_t v = static_cast<uint16_t>(x);
    // Zero has no set bit, so without this exit the loop below would never end.
    if (v == 0) return 16;
    int32_t n = 0;
    while ((v & 0x8000u) == 0) {
        v <<= 1;
        ++n;
    }
    return n;
}

int32_t SilkFix_Clz32(int32_t x) {
    const uint32_t v = static_cast<uint32_t>(x);
    if ((v >> 16) == 0) return 16 + SilkFix_Clz16(static_cast<int16_t>(v & 0xFFFF));
    return SilkFix_Clz16(static_cast<int16_t>(v >> 16));
}

void SilkFix_ClzFrac(int32_t x, int32_t* lz, int32_t* frac) {
    const int32_t z = SilkFix_Clz32(x);
    *lz = z;
    *frac = static_cast<int32_t>(SilkRotateRight(static_cast<uint32_t>(x), 24 - z) & 0x7F);
}

int32_t SilkFix_SqrtApprox(int32_t x) {
    if (x <= 0) return 0;
    int32_t lz = 0, frac = 0;
    SilkFix_ClzFrac(x, &lz, &frac);
    // An even count means an odd power of two, so the start value carries a factor near the square
    // root of 2. For 10000 the count is 18 and the fraction 28: 46214 >> 9 = 90, and the
    // correction adds 8, giving 98 against a true 100.
    int32_t y = (lz & 1) ? 32768 : 46214;
    y >>= lz >> 1;
    return SilkSmlawb(y, y, 213 * frac);
}

static int32_t ShiftResult(int32_t r, int s) {
    if (s <= 0) return SilkShlSat32(r, -s > 31 ? 31 : -s);
    if (s < 32) return r >> s;
    return 0;
}

// Approximates 2^q / b. With b = 4 and q = 16 it returns 16383, just under the exact 16384.
int32_t SilkFix_Inverse32VarQ(int32_t b, int q) {
    if (b == 0) return INT32_MAX;
    // Headroom; INT32_MIN (whose magnitude does not fit) has none.
    const int32_t h = SilkMax(SilkFix_Clz32(SilkAbs(b)) - 1, 0);
    const int32_t n = SilkShlW(b, h);
    // Normalising puts the magnitude of n >> 16 at 16384 or more, so the quotient is at most 32767
    // and fits the 16-bit operand of the multiply below.
    const int32_t inv = 0x1FFFFFFF / (n >> 16);
    int32_t r = SilkShlW(inv, 16);
    // n times inv is close to 2^29 here, so the shift by 3 wraps the whole part out of 32 bits and
    // leaves just the error of the first estimate.
    const int32_t err = SilkShlW(SilkSubW(0, SilkSmulwb(n, inv)), 3);
    r = SilkAddW(r, SilkSmulww(err, inv));
    return ShiftResult(r, 61 - h - q);
}

// Approximates a * 2^q / b: one estimate from the 16-bit reciprocal, then one correction from the
// remainder. A zero divisor saturates by the sign of a.
int32_t SilkFix_Div32VarQ(int32_t a, int32_t b, int q) {
    if (b == 0) return a >= 0 ? INT32_MAX : INT32_MIN;
    const int32_t ha = SilkMax(SilkFix_Clz32(SilkAbs(a)) - 1, 0);
    const int32_t hb = SilkMax(SilkFix_Clz32(SilkAbs(b)) - 1, 0);
    int32_t an = SilkShlW(a, ha);
    const int32_t bn = SilkShlW(b, hb);
    const int32_t inv = 0x1FFFFFFF / (bn >> 16);
    int32_t r = SilkSmulwb(an, inv);
    an = SilkSubW(an, SilkShlW(SilkSmmul(bn, r), 3));
    r = SilkAddW(r, SilkSmulwb(an, inv));
    return ShiftResult(r, 29 + ha - hb - q);
}

// Takes a base-2 logarithm in Q7. For 448 (3.5) the power is 8 and the corrected fraction 53,
// giving 8 + 3 = 11. From 3968, which is 31 * 128, the result would not fit.
int32_t SilkFix_Log2Lin(int32_t x) {
    if (x < 0) return 0;
    if (x >= 3968) return INT32_MAX;
    const int32_t o = int32_t{1} << (x >> 7);
    const int32_t f = x & 0x7F;
    const int32_t p = SilkSmlawb(f, f * (128 - f), -174);
    // Small powers multiply first to keep precision; large ones divide first, since a power such
    // as 2^30 times the fraction would overflow.
    if (x < 2048) return o + ((o * p) >> 7);
    return SilkAddW(o, SilkMulW(o >> 7, p));
}

// The near inverse, also in Q7: 11 gives 3 * 128 + 48 + 10 = 442. Zero gives -128.
int32_t SilkFix_Lin2Log(int32_t x) {
    int32_t lz = 0, frac = 0;
    SilkFix_ClzFrac(x, &lz, &frac);
    return (31 - lz) * 128 + SilkSmlawb(frac, frac * (128 - frac), 179);
}

void SilkFix_SumSqrShift(int32_t* energy, int32_t* shift, const int16_t* x, int len) {
    int32_t nrg = 0;
    int32_t sh = 0;
    int i = 0;
    if (len > 0 && (reinterpret_cast<uintptr_t>(x) & 3) != 0) {
        nrg = x[0] * x[0];
        i = 1;
    }
    for (; i + 1 < len; i += 2) {
        const uint32_t pair = static_cast<uint32_t>(x[i] * x[i]) + static_cast<uint32_t>(x[i + 1] * x[i + 1]);
        if (sh == 0) {
            nrg = SilkAddW(nrg, static_cast<int32_t>(pair));
            // The old sum is below 2^31 and a pair adds at most 2^31, so the total fits 32
            // unsigned bits and the sign bit shows that it needs scaling. The unsigned shift keeps
            // that bit as magnitude.
            if (nrg < 0) {
                nrg = static_cast<int32_t>(static_cast<uint32_t>(nrg) >> 2);
                sh = 2;
            }
        } else {
            nrg = SilkAddW(nrg, static_cast<int32_t>(pair >> sh));
            if (nrg < 0) {
                nrg = static_cast<int32_t>(static_cast<uint32_t>(nrg) >> 2);
                sh += 2;
            }
        }
    }
    if (i == len - 1) {
        const uint32_t sq = static_cast<uint32_t>(x[i] * x[i]);
        nrg = SilkAddW(nrg, static_cast<int32_t>(sq >> sh));
    }
    // Leaves two clear top bits for the caller. Two samples of 32767 sum to 2147352578, returned
    // as 536838144 with shift 2.
    if ((static_cast<uint32_t>(nrg) & 0xC0000000u) != 0) {
        nrg = static_cast<int32_t>(static_cast<uint32_t>(nrg) >> 2);
        sh += 2;
    }
    *energy = nrg;
    *shift = sh;
}

void SilkFix_BwExpander(int16_t* a, int order, int32_t chirp) {
    int32_t g = chirp;
    // Multiplying by chirp - 1 and adding keeps the product small; 65000 * 65000 would not fit 32
    // bits. A chirp of 32768 turns {4096, 4096} into {2048, 1024}.
    const int32_t step = chirp - 65536;
    for (int i = 0; i < order - 1; ++i) {
        a[i] = static_cast<int16_t>(SilkRshiftRound(SilkMulW(g, a[i]), 16));
        g = SilkAddW(g, SilkRshiftRound(SilkMulW(g, step), 16));
    }
    a[order - 1] = static_cast<int16_t>(SilkRshiftRound(SilkMulW(g, a[order - 1]), 16));
}

void SilkFix_BwExpander32(int32_t* a, int order, int32_t chirp) {
    int32_t g = chirp;
    for (int i = 0; i < order - 1; ++i) {
        a[i] = SilkSmulww(a[i], g);
        g = SilkSmulww(chirp, g);
    }
    a[order - 1] = SilkSmulww(a[order - 1], g);
}

// Steps the predictor down one order at a time, multiplying up 1 - r^2 for each reflection
// coefficient r. It returns 1, leaving the output unwritten, once a coefficient's magnitude
// exceeds 65520/65536. The two rows alternate by parity, so input must sit in rows[order & 1],
// with order from 1 to 16. A single Q16 coefficient of 32768 (0.5) yields about 0.75 in Q30.
static int32_t InversePredGainQ16(int32_t* invGainQ30, int32_t rows[2][16], int order) {
    constexpr int32_t kLimit = 65520;
    int32_t* a = rows[order & 1];
    int32_t inv = int32_t{1} << 30;
    int32_t r = 0;
    for (int k = order - 1; k > 0; --k) {
        if (SilkAbs(a[k]) > kLimit) return 1;
        r = SilkSubW(0, SilkShlW(a[k], 15));
        const int32_t m1 = SilkSubW(0x3FFFFFFF, SilkSmmul(r, r));
        int32_t m2 = SilkFix_Inverse32VarQ(m1, 46);
        inv = SilkShlW(SilkSmmul(inv, m1), 2);
        const int32_t h = SilkFix_Clz32(m2) - 1;
        m2 = SilkShlW(m2, h);
        int32_t* next = rows[k & 1];
        for (int n = 0; n < k; ++n) {
            // Reads a from both ends, which is why the lower-order result goes to the other row
            // instead of being written in place.
            const int32_t t = SilkSubW(a[n], SilkShlW(SilkSmmul(a[k - n - 1], r), 1));
            const int64_t prod = static_cast<int64_t>(t) * m2;
            // high product shifted left by (16 - h); a negative count shifts right.
            const int32_t hp = static_cast<int32_t>(prod >> 32);
            next[n] = (16 - h) >= 0 ? SilkShlW(hp, 16 - h) : hp >> (h - 16);
        }
        a = next;
    }
    if (SilkAbs(a[0]) > kLimit) return 1;
    const int32_t r0 = SilkSubW(0, SilkShlW(a[0], 15));
    inv = SilkShlW(SilkSmmul(inv, SilkSubW(0x3FFFFFFF, SilkSmmul(r0, r0))), 2);
    *invGainQ30 = inv;
    return 0;
}

int32_t SilkFix_LpcInversePredGain(int32_t* invGainQ30, const int16_t* aQ12, int order) {
    int32_t rows[2][16] = {};
    int32_t dummy = 0;
    for (int k = 0; k < order; ++k) rows[order & 1][k] = SilkShlW(aQ12[k], 4);
    return InversePredGainQ16(invGainQ30 != nullptr ? invGainQ30 : &dummy, rows, order);
}

int32_t SilkFix_LpcInversePredGainQ16(int32_t* invGainQ30, const int32_t* aQ16, int order) {
    int32_t rows[2][16] = {};
    int32_t dummy = 0;
    for (int k = 0; k < order; ++k) rows[order & 1][k] = aQ16[k];
    return InversePredGainQ16(invGainQ30 != nullptr ? invGainQ30 : &dummy, rows, order);
}

int32_t SilkFix_LpcInversePredGainQ24(int32_t* invGainQ30, const int32_t* aQ24, int order) {
    int32_t rows[2][16] = {};
    int32_t dummy = 0;
    for (int k = 0; k < order; ++k) rows[order & 1][k] = SilkRshiftRound(aQ24[k], 8);
    return InversePredGainQ16(invGainQ30 != nullptr ? invGainQ30 : &dummy, rows, order);
}

void SilkFix_Biquad(const int16_t* in, const int32_t* b, const int32_t* a, int32_t* s, int16_t* out, int len) {
    int32_t s0 = s[0], s1 = s[1];
    const int32_t na0 = -a[0], na1 = -a[1];
    for (int k = 0; k < len; ++k) {
        const int32_t x = in[k];
        const int32_t y = SilkAddW(s0, x * b[0]);
        // The feedback product is shifted down 16 and up 3, a net 13 bits, so the coefficients are
        // Q13 and must fit 16 bits when negated.
        s0 = SilkAddW(SilkAddW(s1, x * b[1]), SilkShlW(SilkSmulwb(y, na0), 3));
        s1 = SilkAddW(SilkShlW(SilkSmulwb(y, na1), 3), x * b[2]);
        out[k] = SilkSat16(SilkAddW(SilkRshiftRound(y, 13), 1));
    }
    s[0] = s0;
    s[1] = s1;
}

void SilkFix_LpcAnalysis(const int16_t* in, const int16_t* bQ12, int32_t* s, int16_t* out, int len, int order) {
    for (int k = 0; k < len; ++k) {
        const int32_t x = in[k];
        out[k] = SilkSat16(SilkRshiftRound(SilkSubW(x * 4096, s[0]), 12));
        // Each state entry holds a partial prediction for a coming sample, not a past input. With
        // one coefficient of 2048 and zero state, inputs 100, 100 give 100, 50.
        for (int j = 0; j < order - 1; ++j) s[j] = SilkAddW(s[j + 1], x * bQ12[j]);
        s[order - 1] = x * bQ12[order - 1];
    }
}

void SilkFix_LpcAnalysis16(const int16_t* in, const int16_t* bQ12, int16_t* s, int16_t* out, int len, int order) {
    for (int k = 0; k < len; ++k) {
        int32_t pred = 0;
        for (int j = 0; j < order; ++j) pred = SilkAddW(pred, s[j] * bQ12[j]);
        const int32_t y = SilkSat32(static_cast<int64_t>(in[k]) * 4096 - pred);
        out[k] = SilkSat16(SilkRshiftRound(y, 12));
        // Here the state is the past inputs, newest first, so it cannot be exchanged with that of
        // the 32-bit form.
        std::memmove(s + 1, s, sizeof(int16_t) * static_cast<size_t>(order - 1));
        s[0] = in[k];
    }
}

void SilkFix_LpcSynthesis(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* s, int16_t* out, int len,
                          int order) {
    for (int k = 0; k < len; ++k) {
        int32_t p = 0;
        // The state is Q14 with the newest sample last; times Q12 and down 16 that makes Q10,
        // matching the gain term. A gain of 2^26 is unity.
        for (int j = 0; j < order; ++j) p = SilkSmlawb(p, s[order - 1 - j], aQ12[j]);
        const int32_t y = SilkAddSat32(p, SilkSmulwb(gainQ26, in[k]));
        out[k] = SilkSat16(SilkRshiftRound(y, 10));
        std::memmove(s, s + 1, sizeof(int32_t) * static_cast<size_t>(order - 1));
        s[order - 1] = SilkShlSat32(y, 4);
    }
}

void SilkFix_LpcSynthesisOrder16(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* s, int16_t* out,
                                 int len) {
    SilkFix_LpcSynthesis(in, aQ12, gainQ26, s, out, len, 16);
}

// Sorts just the k smallest values into the front, with their original positions in index; k must
// be from 1 to len. {5, 3, 9, 1} with k = 2 starts {1, 3} with index {3, 1}. Values pushed out of
// the front are lost, so a is no longer a permutation of its input.
void SilkFix_InsertionSortIncreasing(int32_t* a, int32_t* index, int len, int k) {
    for (int i = 0; i < k; ++i) index[i] = i;
    for (int i = 1; i < k; ++i) {
        const int32_t v = a[i];
        int j = i - 1;
        for (; j >= 0 && v < a[j]; --j) {
            a[j + 1] = a[j];
            index[j + 1] = index[j];
        }
        a[j + 1] = v;
        index[j + 1] = i;
    }
    for (int i = k; i < len; ++i) {
        const int32_t v = a[i];
        if (v < a[k - 1]) {
            int j = k - 2;
            for (; j >= 0 && v < a[j]; --j) {
                a[j + 1] = a[j];
                index[j + 1] = index[j];
            }
            a[j + 1] = v;
            index[j + 1] = i;
        }
    }
}

void SilkFix_InsertionSortDecreasing16(int16_t* a, int32_t* index, int len, int k) {
    for (int i = 0; i < k; ++i) index[i] = i;
    for (int i = 1; i < k; ++i) {
        const int16_t v = a[i];
        int j = i - 1;
        for (; j >= 0 && v > a[j]; --j) {
            a[j + 1] = a[j];
            index[j + 1] = index[j];
        }
        a[j + 1] = v;
        index[j + 1] = i;
    }
    for (int i = k; i < len; ++i) {
        const int16_t v = a[i];
        // The strict comparison keeps the earlier of two equal values ahead, so a tie with the
        // last kept entry changes nothing.
        if (v > a[k - 1]) {
            int j = k - 2;
            for (; j >= 0 && v > a[j]; --j) {
                a[j + 1] = a[j];
                index[j + 1] = index[j];
            }
            a[j + 1] = v;
            index[j + 1] = i;
        }
    }
}

void SilkFix_InsertionSortIncreasingAll(int32_t* a, int len) {
    for (int i = 1; i < len; ++i) {
        const int32_t v = a[i];
        int j = i - 1;
        for (; j >= 0 && v < a[j]; --j) a[j + 1] = a[j];
        a[j + 1] = v;
    }
}

int32_t SilkFix_Gcd(int32_t a, int32_t b) {
    while (b > 0) {
        // This is the remainder of a / b. For 24000 and 16000 the pairs run (16000, 8000), (8000,
        // 0), giving 8000; if a is the smaller, the first pass just swaps them.
        const int32_t t = a - b * (a / b);
        a = b;
        b = t;
    }
    return a;
}
