/*
 * Rebuilds NLSF vectors from codebook stages, keeps them ordered and spaced, and turns them into
 * Q12 prediction coefficients. Decoding sums one vector per stage and ends in the stabiliser,
 * since the sum may break the spacing. The stable conversion runs the plain one, then expands
 * bandwidth until the inverse-gain check passes. No state is kept between calls.
 */
#include "audio/silk/silk_nlsf.h"

#include "audio/silk/silk_fix.h"

// d has order + 1 entries: d[0] is the least first value, d[order] the least distance from the
// last value to 32768. Each pass repairs only the worst gap, since moving a pair can narrow its
// neighbours.
void SilkNlsf_Stabilize(int32_t* nlsf, const int32_t* d, int order) {
    const int L = order;
    for (int pass = 0; pass < 20; ++pass) {
        int32_t minMargin = nlsf[0] - d[0];
        int index = 0;
        for (int i = 1; i < L; ++i) {
            const int32_t m = nlsf[i] - nlsf[i - 1] - d[i];
            if (m < minMargin) {
                minMargin = m;
                index = i;
            }
        }
        const int32_t last = 32768 - nlsf[L - 1] - d[L];
        if (last < minMargin) {
            minMargin = last;
            index = L;
        }
        if (minMargin >= 0) return;
        if (index == 0) {
            nlsf[0] = d[0];
        } else if (index == L) {
            nlsf[L - 1] = 32768 - d[L];
        } else {
            // lo and hi leave room for the spacings of all values below and above the pair. A pair
            // 1000, 1020 with spacing 100 has centre 1010 and, inside those bounds, becomes 960,
            // 1060.
            int32_t lo = 0;
            for (int k = 0; k < index; ++k) lo += d[k];
            lo += d[index] >> 1;
            int32_t hi = 32768;
            for (int k = L; k > index; --k) hi -= d[k];
            hi -= d[index] - (d[index] >> 1);
            int32_t centre = SilkRshiftRound(nlsf[index - 1] + nlsf[index], 1);
            centre = lo <= hi ? SilkLimit(centre, lo, hi) : SilkLimit(centre, hi, lo);
            nlsf[index - 1] = centre - (d[index] >> 1);
            nlsf[index] = nlsf[index - 1] + d[index];
        }
    }
    // Still unsettled after 20 passes: sort, push values up from the bottom, then down from the
    // top. The sort must come first, as both sweeps assume rising order.
    SilkFix_InsertionSortIncreasingAll(nlsf, L);
    nlsf[0] = SilkMax(nlsf[0], d[0]);
    for (int i = 1; i < L; ++i) nlsf[i] = SilkMax(nlsf[i], nlsf[i - 1] + d[i]);
    nlsf[L - 1] = SilkMin(nlsf[L - 1], 32768 - d[L]);
    for (int i = L - 2; i >= 0; --i) nlsf[i] = SilkMin(nlsf[i], nlsf[i + 1] - d[i + 1]);
}

void SilkNlsf_MsvqDecode(int32_t* nlsf, const SilkNlsfCodebook* cb, const int* indices, int order) {
    const int16_t* first = cb->stage[0].values + indices[0] * order;
    for (int i = 0; i < order; ++i) nlsf[i] = first[i];
    for (int s = 1; s < cb->stages; ++s) {
        const int16_t* v = cb->stage[s].values + indices[s] * order;
        for (int i = 0; i < order; ++i) nlsf[i] += v[i];
    }
    SilkNlsf_Stabilize(nlsf, cb->minSpacing, order);
}

static constexpr int kPolyMax = 9;

// P (or Q) from every other cosine, c[2k].
static void BuildPolynomial(int32_t* out, const int32_t* c, int half) {
    out[0] = 1 << 20;
    out[1] = -c[0];
    for (int k = 1; k < half; ++k) {
        const int32_t x = c[2 * k];
        // Multiplies by 1 - x z + z^2. The polynomial is symmetric, so only its first half is
        // stored, and the missing out[k + 1] equals out[k - 1]; hence the factor 2.
        out[k + 1] = static_cast<int32_t>(2 * static_cast<int64_t>(out[k - 1]) -
                                          SilkRshiftRound64(static_cast<int64_t>(x) * out[k], 20));
        // Runs downwards, with out[1] last, so each step still reads the old lower coefficients.
        for (int n = k; n > 1; --n) {
            out[n] = static_cast<int32_t>(out[n] + static_cast<int64_t>(out[n - 2]) -
                                          SilkRshiftRound64(static_cast<int64_t>(x) * out[n - 1], 20));
        }
        out[1] -= x;
    }
}

void SilkNlsf_ToLpc(int16_t* aQ12, const int32_t* nlsf, int order) {
    int32_t cosQ20[16];
    for (int k = 0; k < order; ++k) {
        const int32_t n = SilkLimit(nlsf[k], 0, 32767);
        const int32_t i = n >> 8;
        const int32_t f = n & 255;
        // Interpolates between table entries: 300 gives i = 1, f = 44. The clamp above keeps i at
        // 127 or less, so entry 128 is the last one read.
        cosQ20[k] = kSilkCosineQ12[i] * 256 + f * (kSilkCosineQ12[i + 1] - kSilkCosineQ12[i]);
    }
    const int half = order / 2;
    int32_t even[kPolyMax], odd[kPolyMax];
    BuildPolynomial(even, cosQ20, half);      // c[0], c[2], ...
    BuildPolynomial(odd, cosQ20 + 1, half);   // c[1], c[3], ...
    int32_t a[16];
    for (int k = 0; k < half; ++k) {
        const int32_t sp = SilkAddW(even[k + 1], even[k]);
        const int32_t dq = SilkSubW(odd[k + 1], odd[k]);
        // The shift of 9 is 8 for Q20 to Q12 and 1 for halving the sum of the two polynomials.
        a[k] = -SilkRshiftRound(SilkAddW(sp, dq), 9);
        a[order - k - 1] = SilkRshiftRound(SilkSubW(dq, sp), 9);
    }
    int pass = 0;
    for (; pass < 10; ++pass) {
        int32_t maxAbs = 0;
        int index = 0;
        for (int k = 0; k < order; ++k) {
            const int32_t v = SilkAbs(a[k]);
            if (v > maxAbs) {
                maxAbs = v;
                index = k;
            }
        }
        if (maxAbs <= 32767) break;
        // The cap bounds the product below at 16367 * 65602 = 1073707934, which fits 32 bits. A
        // peak of 40000 at index 3 gives a chirp of 65470 - 2959 = 62511.
        maxAbs = SilkMin(maxAbs, 98369);
        const int32_t chirp = 65470 - (16367 * (maxAbs - 32767)) / ((maxAbs * (index + 1)) >> 2);
        SilkFix_BwExpander32(a, order, chirp);
    }
    // Ten expansions were not enough, so the values are clipped to 16 bits before the narrowing
    // cast.
    if (pass == 10) {
        for (int k = 0; k < order; ++k) a[k] = SilkSat16(a[k]);
    }
    for (int k = 0; k < order; ++k) aQ12[k] = static_cast<int16_t>(a[k]);
}

void SilkNlsf_ToLpcStable(int16_t* aQ12, const int32_t* nlsf, int order) {
    SilkNlsf_ToLpc(aQ12, nlsf, order);
    for (int i = 0; i < 20; ++i) {
        int32_t invGain = 0;
        if (SilkFix_LpcInversePredGain(&invGain, aQ12, order) == 0) return;
        // Each round works on the already expanded coefficients, with a stronger factor: 65525 for
        // i = 1, 64985 for i = 19.
        SilkFix_BwExpander(aQ12, order, 65536 - (i + 10) * i);
    }
    // No round passed the check; all-zero coefficients predict nothing.
    for (int k = 0; k < order; ++k) aQ12[k] = 0;
}
