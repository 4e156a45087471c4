/*
 * Implements the buffer's integer signal arithmetic: extreme searches, fills, scaled vector sums,
 * correlation, filters, predictor analysis and random numbers. Sums of products and FIR filters
 * are handed to the kernel that active() returns, while the remaining operations are plain loops
 * here. The analysis functions build on each other: the peak magnitude sets the energy shift, the
 * shift keeps the autocorrelation within 32 bits, and Levinson-Durbin turns such a correlation
 * into Q12 coefficients of the kind the all-pole filters take. Nothing is remembered between
 * calls, so filter history, precise-filter state and the random seed all live in the caller's
 * memory.
 */
#include "audio/jitter/sig_proc.h"
#include "audio/jitter/sig_proc_dot.h"
#include "audio/jitter/sig_proc_fir.h"
#include "audio/jitter/sig_proc_xcorr.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>

#include "audio/jitter/sig_proc_tables.h"

namespace simpleWren {
namespace {

// Takes 64 bits so that callers can form a whole sum first and clamp once at the end; clamping
// partial sums would give other results.
int16_t Sat16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

int32_t Sat32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Wrapping 32-bit result of a 64-bit value.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Left shifts are done by multiplying, which also suits negative values: -3 with shift -2 gives
// -12. Right shifts round down, so -3 with shift 1 gives -2.
int64_t ShiftBy(int64_t v, int shift) { return shift >= 0 ? (v >> shift) : (v * (int64_t{1} << -shift)); }

}  // namespace

// ---- Vector search and fill ------------------------------------------------

int16_t SigProc_MaxAbs16(const int16_t* x, int n) {
    int m = 0;
    // The magnitude is taken as int because 32768, the magnitude of -32768, does not fit 16 bits;
    // the return then caps it at 32767.
    for (int i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<int>(x[i])));
    return static_cast<int16_t>(std::min(m, 32767));
}

int32_t SigProc_MaxAbs32(const int32_t* x, int n) {
    int64_t m = 0;
    // Widened first, since the magnitude of -2^31 has no 32-bit representation.
    for (int i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<int64_t>(x[i])));
    return static_cast<int32_t>(std::min<int64_t>(m, std::numeric_limits<int32_t>::max()));
}

int SigProc_MaxAbsIndex16(const int16_t* x, int n) {
    if (n < 2) return 0;
    int best = 0, index = 0;
    for (int i = 0; i < n; ++i) {
        const int a = std::abs(static_cast<int>(x[i]));
        // Magnitudes are not capped here, so in {32767, -32768} the second value wins, although
        // SigProc_MaxAbs16 reports 32767 for both. The strict comparison keeps the first of equal
        // peaks.
        if (a > best) {
            best = a;
            index = i;
        }
    }
    return index;
}

namespace {

// `better` must be a strict comparison: equal values then leave the index alone and the first
// extreme is kept. An empty vector gives 0 without a read, so that result alone does not prove
// that x[0] exists.
template <typename T, typename Better>
int ExtremeIndex(const T* x, int n, Better better) {
    int index = 0;
    for (int i = 1; i < n; ++i)
        if (better(x[i], x[index])) index = i;
    return index;
}

}  // namespace

int SigProc_MaxIndex16(const int16_t* x, int n) { return ExtremeIndex(x, n, std::greater<int16_t>()); }
int SigProc_MaxIndex32(const int32_t* x, int n) { return ExtremeIndex(x, n, std::greater<int32_t>()); }
int SigProc_MinIndex16(const int16_t* x, int n) { return ExtremeIndex(x, n, std::less<int16_t>()); }
int SigProc_MinIndex32(const int32_t* x, int n) { return ExtremeIndex(x, n, std::less<int32_t>()); }

int16_t SigProc_MaxValue16(const int16_t* x, int n) {
    // The count is tested first because the index search answers 0 even for an empty vector, and
    // x[0] would then be read out of range.
    return n > 0 ? x[SigProc_MaxIndex16(x, n)] : std::numeric_limits<int16_t>::min();
}
int32_t SigProc_MaxValue32(const int32_t* x, int n) {
    return n > 0 ? x[SigProc_MaxIndex32(x, n)] : std::numeric_limits<int32_t>::min();
}
int16_t SigProc_MinValue16(const int16_t* x, int n) {
    return n > 0 ? x[SigProc_MinIndex16(x, n)] : std::numeric_limits<int16_t>::max();
}
int32_t SigProc_MinValue32(const int32_t* x, int n) {
    return n > 0 ? x[SigProc_MinIndex32(x, n)] : std::numeric_limits<int32_t>::max();
}

void SigProc_Fill16(int16_t* x, int16_t value, int n) {
    for (int i = 0; i < n; ++i) x[i] = value;
}
void SigProc_Fill32(int32_t* x, int32_t value, int n) {
    for (int i = 0; i < n; ++i) x[i] = value;
}
int SigProc_Ones16(int16_t* x, int n) {
    SigProc_Fill16(x, 1, n);
    // Returns the number of values written; a negative n writes nothing and reports 0.
    return std::max(n, 0);
}
int SigProc_Ones32(int32_t* x, int n) {
    SigProc_Fill32(x, 1, n);
    return std::max(n, 0);
}
int SigProc_Zero16(int16_t* x, int n) {
    SigProc_Fill16(x, 0, n);
    return std::max(n, 0);
}
int SigProc_Zero32(int32_t* x, int n) {
    SigProc_Fill32(x, 0, n);
    return std::max(n, 0);
}

void SigProc_CopyEnding(const int16_t* in, int end, int n, int16_t* out) {
    // `end` is inclusive: end 9 and n 4 copy in[6] to in[9]. The caller keeps end - n + 1 inside
    // the input.
    for (int i = 0; i < n; ++i) out[i] = in[end - n + 1 + i];
}

void SigProc_CopyReversed(const int16_t* in, int n, int16_t* out) {
    for (int i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// ---- Arithmetic --------------------------------------------------------------

int SigProc_Norm32(int32_t a) {
    if (a == 0) return 0;
    // The complement maps negative values to a non-negative one with the same number of spare sign
    // bits: -1 becomes 0, whose 32 leading zeros give 31, and -2^31 becomes 2^31 - 1, which gives
    // 0.
    const uint32_t u = static_cast<uint32_t>(a < 0 ? ~a : a);
    return std::countl_zero(u) - 1;
}

// Zero needs its own case because countl_zero(0) is 32, which is not a usable shift of a 32-bit
// value.
int SigProc_NormU32(uint32_t a) { return a == 0 ? 0 : std::countl_zero(a); }

int SigProc_BitCount(uint32_t a) { return 32 - std::countl_zero(a); }

uint32_t SigProc_DivU32U16(uint32_t num, uint32_t den) {
    // A divisor such as 0x10000 has a zero low half and therefore counts as a zero divisor.
    const uint32_t d = den & 0xFFFFu;
    return d == 0 ? 0xFFFFFFFFu : num / d;
}

int32_t SigProc_DivW32W16(int32_t num, int16_t den) {
    if (den == 0) return std::numeric_limits<int32_t>::max();
    // The one quotient that overflows is -2^31 / -1; the 64-bit division yields 2^31 and the clamp
    // makes it 2^31 - 1.
    return Sat32(static_cast<int64_t>(num) / den);
}

int16_t SigProc_DivW32W16Res16(int32_t num, int16_t den) {
    if (den == 0) return 32767;
    return static_cast<int16_t>(static_cast<int64_t>(num) / den);
}

int32_t SigProc_DivW32HiLow(int32_t num, int16_t denHigh, int16_t denLow) {
    // With high 16384 and low 0 the divisor is 2^30, or 0.5 in Q31; a numerator of 2^29 (0.25)
    // then gives 2^30, again 0.5. A divisor of zero or below returns the limit that has the
    // numerator's sign.
    const int64_t den = (static_cast<int64_t>(denHigh) << 16) + (static_cast<int64_t>(denLow) << 1);
    if (den <= 0) return num >= 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
    return Sat32((static_cast<int64_t>(num) << 31) / den);
}

int32_t SigProc_DivFraction(int32_t num, int32_t den) {
    const bool negative = (num < 0) != (den < 0);
    uint64_t n = static_cast<uint64_t>(std::abs(static_cast<int64_t>(num)));
    const uint64_t d = static_cast<uint64_t>(std::abs(static_cast<int64_t>(den)));
    // Past this test n < d, which the loop relies on: one subtraction per doubled remainder is
    // enough, and the quotient stays below 1.0.
    if (d == 0 || n >= d) return negative ? -std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::max();
    int32_t result = 0;
    // Each round yields one quotient bit, highest first. For 1 / 2 the first doubling reaches 2,
    // sets a bit and leaves 0, and the 30 further shifts bring that bit to 2^30, or 0.5. Remaining
    // digits are dropped, so the magnitude rounds down.
    for (int bit = 0; bit < 31; ++bit) {
        n <<= 1;
        result <<= 1;
        if (n >= d) {
            n -= d;
            result |= 1;
        }
    }
    return negative ? -result : result;
}

int32_t SigProc_AddSat32(int32_t a, int32_t b) { return Sat32(static_cast<int64_t>(a) + b); }

int32_t SigProc_Sqrt(int32_t value) {
    if (value <= 0) return 0;
    // Digit-by-digit integer square root, then round to nearest.
    uint32_t v = static_cast<uint32_t>(value);
    uint32_t root = 0;
    // Starts at the largest power of four in range, as each root digit accounts for two bits of
    // the value.
    uint32_t bit = 1u << 30;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        // For 13 the steps are: bit 4 leaves v = 9 and root = 4, then bit 1 subtracts 5, leaving v
        // = 4 and root = 3. Since 4 > 3 the result is rounded up to 4, while 12 ends with v = 3
        // and stays at 3.
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    // v is now value - root^2; round up when value > root^2 + root.
    if (v > root) ++root;
    return static_cast<int32_t>(root);
}

// ---- Vector arithmetic -------------------------------------------------------

int32_t SigProc_DotProduct(const int16_t* x, const int16_t* y, int n, int shift) {
    int32_t sum = 0;
    // A dot product is a cross-correlation with a single lag, so the step is irrelevant and passed
    // as 0.
    kernels::cross_correlation::active().fn(&sum, x, y, n, 1, shift, 0);
    return sum;
}

int64_t SigProc_DotProduct64(const int16_t* x, const int16_t* y, int n) {
    return kernels::dot_product64::active().fn(x, y, n);
}

int SigProc_EnergyShift(const int16_t* x, int n) {
    const int32_t m = SigProc_MaxAbs16(x, n);
    // The cap at 32767 in SigProc_MaxAbs16 keeps m * m inside 32 bits.
    const int norm = SigProc_Norm32(m * m);
    // Example: peak 32767 and n = 160 give norm 1 and 8 count bits, so the shift is 7; 160 terms
    // of at most 2^23 then stay below 2^31. A negative n is treated as 0 rather than as a huge
    // unsigned count.
    return std::max(0, SigProc_BitCount(static_cast<uint32_t>(std::max(n, 0))) - norm);
}

int32_t SigProc_Energy(const int16_t* x, int n, int* shift) {
    const int s = SigProc_EnergyShift(x, n);
    if (shift != nullptr) *shift = s;
    return SigProc_DotProduct(x, x, n, s);
}

void SigProc_Scale(int16_t* out, const int16_t* x, int16_t factor, int n, int shift) {
    // Results beyond 16 bits wrap: factor 16384, x 30000 and shift 13 make 60000, stored as -5536.
    // SigProc_ScaleSat stores 32767 for the same input.
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((static_cast<int32_t>(factor) * x[i]) >> shift);
}

void SigProc_ScaleSat(int16_t* out, const int16_t* x, int16_t factor, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = Sat16((static_cast<int32_t>(factor) * x[i]) >> shift);
}

void SigProc_ScaleRound(int16_t* out, const int16_t* x, int16_t factor, int32_t offset, int shift, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>((static_cast<int64_t>(offset) + static_cast<int32_t>(factor) * x[i]) >> shift);
}

void SigProc_Multiply(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((static_cast<int32_t>(x[i]) * y[i]) >> shift);
}

void SigProc_MultiplyReversed(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift) {
    // x is walked backwards, so x[-(n - 1)] to x[0] must be readable.
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((static_cast<int32_t>(x[-i]) * y[i]) >> shift);
}

void SigProc_WeightedSum(int16_t* out, const int16_t* x, int16_t a, const int16_t* y, int16_t b, int shift, int n) {
    // Half of one output step, for rounding to nearest; written as a division so that shift 0
    // gives 0. With a = b = 8192 and shift 14, the values 100 and 201 give 151.
    const int64_t half = (int64_t{1} << shift) / 2;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(
            (half + static_cast<int64_t>(a) * x[i] + static_cast<int64_t>(b) * y[i]) >> shift);
}

void SigProc_ScaledSum(int16_t* out, const int16_t* x, int16_t a, int s1, const int16_t* y, int16_t b, int s2, int n) {
    // Each product is rounded down on its own before the addition: two products of 1 with shifts
    // of 1 give 0, where a joint shift would give 1.
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(((static_cast<int32_t>(a) * x[i]) >> s1) + ((static_cast<int32_t>(b) * y[i]) >> s2));
}

void SigProc_AddScaled(int16_t* x, const int16_t* y, int16_t a, int32_t offset, int shift, int n) {
    // Only the scaled term is shifted; x[i] enters at full size and the sum wraps to 16 bits.
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<int16_t>(x[i] + ((static_cast<int64_t>(offset) + static_cast<int32_t>(a) * y[i]) >> shift));
}

void SigProc_Average(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((static_cast<int32_t>(x[i]) + y[i]) >> shift);
}

void SigProc_Shift16(int16_t* out, const int16_t* in, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(ShiftBy(in[i], shift));
}

void SigProc_Shift32(int32_t* out, const int32_t* in, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = Wrap32(ShiftBy(in[i], shift));
}

void SigProc_Narrow32To16(int16_t* out, const int32_t* in, int n, int shift) {
    // No saturation here: the caller picks a shift that brings the values into 16 bits, otherwise
    // the upper bits are lost.
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(ShiftBy(in[i], shift));
}

// ---- Correlation and filters -------------------------------------------------

void SigProc_CrossCorrelation(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift,
                              int step) {
    kernels::cross_correlation::active().fn(out, x, y, length, count, shift, step);
}

int SigProc_AutoCorrelation(const int16_t* x, int n, int order, int32_t* out, int* shift) {
    // For silence SigProc_EnergyShift would still report the bit count of n, for example 8 for 160
    // samples, so the shift is set to 0 explicitly.
    const int s = SigProc_MaxAbs16(x, n) == 0 ? 0 : SigProc_EnergyShift(x, n);
    if (shift != nullptr) *shift = s;
    const auto correlate = kernels::cross_correlation::active().fn;
    for (int i = 0; i <= order; ++i) {
        out[i] = 0;
        // The shift found for lag 0 also serves the other lags, which sum fewer products of the
        // same peak size and must share one scale to be comparable. Lags of n or more have no
        // overlap and stay 0.
        if (i < n) correlate(&out[i], x, x + i, n - i, 1, s, 0);
    }
    return order + 1;
}

void SigProc_FilterMa(const int16_t* x, int16_t* out, const int16_t* b, int taps, int count) {
    // Plain FIR filtering is decimation by a factor of 1.
    kernels::fir_decimate::active().fn(x, out, count, b, taps, 1);
}

void SigProc_FilterAr(const int16_t* x, int16_t* out, const int16_t* a, int taps, int count) {
    for (int i = 0; i < count; ++i) {
        int64_t sum = static_cast<int32_t>(a[0]) * x[i];
        // Reads outputs already written, after rounding and saturation, so samples must be
        // computed in ascending order. For i = 0 it reaches back to out[1 - taps].
        for (int k = 1; k < taps; ++k) sum -= static_cast<int32_t>(a[k]) * out[i - k];
        out[i] = Sat16((sum + 2048) >> 12);
    }
}

void SigProc_FilterArPrecise(const int16_t* a, int taps, const int16_t* x, int count, int16_t* stateHigh,
                             int16_t* stateLow, int16_t* outHigh, int16_t* outLow) {
    constexpr int S = kFilterArPreciseState;
    // The limit keeps i - k at -12 or later, the oldest value in the state arrays.
    taps = std::clamp(taps, 1, S + 1);
    // Work on a joined history: S state values then the new outputs.
    auto high = [&](int i) -> int32_t { return i < 0 ? stateHigh[S + i] : outHigh[i]; };
    auto low = [&](int i) -> int32_t { return i < 0 ? stateLow[S + i] : outLow[i]; };
    for (int i = 0; i < count; ++i) {
        int64_t sumHigh = 0, sumLow = 0;
        for (int k = 1; k < taps; ++k) {
            sumHigh += static_cast<int64_t>(a[k]) * high(i - k);
            sumLow += static_cast<int64_t>(a[k]) * low(i - k);
        }
        // a[0] is not read; the input is weighted by 4096, which is 1.0 in Q12. Low parts are 12
        // bits finer than high parts, hence the extra shift of their sum.
        const int64_t acc = static_cast<int64_t>(x[i]) * 4096 - sumHigh - (sumLow >> 12);
        const int16_t h = Sat16((acc + 2048) >> 12);
        outHigh[i] = h;
        // The low part is what rounding removed: acc 10000 gives high 2 and low 10000 - 8192 =
        // 1808. Without saturation it lies in -2048..2047, so the clamp acts only when the high
        // part was limited.
        outLow[i] = static_cast<int16_t>(std::clamp<int64_t>(acc - static_cast<int64_t>(h) * 4096, -32768, 32767));
    }
    // The last S outputs (or the old state shifted along) become the state.
    int16_t newHigh[S], newLow[S];
    // With fewer than 12 new outputs the newest old values move to the front: count 5 keeps
    // stateHigh[5] to stateHigh[11] and then appends the five outputs. A count of 0 leaves the
    // state as it was.
    for (int j = 0; j < S; ++j) {
        const int i = count - S + j;
        newHigh[j] = static_cast<int16_t>(high(i));
        newLow[j] = static_cast<int16_t>(low(i));
    }
    for (int j = 0; j < S; ++j) {
        stateHigh[j] = newHigh[j];
        stateLow[j] = newLow[j];
    }
}

int SigProc_Downsample(const int16_t* x, int n, int16_t* out, int count, const int16_t* filter, int taps,
                       int factor, int delay) {
    if (count <= 0) return 0;
    // The last output reads x[delay + factor * (count - 1)], so factor 4, 40 outputs and delay 0
    // need 157 samples. The 64-bit product cannot overflow; the history before x[0] is not checked
    // and is up to the caller.
    if (factor <= 0 || static_cast<int64_t>(n) < static_cast<int64_t>(factor) * (count - 1) + delay + 1) return -1;
    kernels::fir_decimate::active().fn(x + delay, out, count, filter, taps, factor);
    return 0;
}

int SigProc_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, int order) {
    // Normalised autocorrelation in Q31, predictor in Q28, reflection in Q31,
    // all with 64/128-bit intermediates.
    constexpr int kMaxOrder = 20;
    if (order < 1 || order > kMaxOrder || r[0] <= 0) return 0;
    const int norm = SigProc_Norm32(r[0]);
    int64_t rn[kMaxOrder + 1];
    // All lags are scaled by the same power of two, which brings R[0] to at least 2^30 and leaves
    // the ratios between lags unchanged.
    for (int i = 0; i <= order; ++i) rn[i] = static_cast<int64_t>(r[i]) * (int64_t{1} << norm);  // Q31
    int64_t pred[kMaxOrder + 1] = {int64_t{1} << 28};
    int64_t err = rn[0];
    for (int i = 1; i <= order; ++i) {
        // The prediction error at lag i, R[i] plus the sum of pred[j] * R[i - j]. With R = {1000,
        // 500} the first reflection is -0.5, so k[0] = -16384 and a[1] = -2048.
        __int128 acc = static_cast<__int128>(rn[i]) << 28;
        for (int j = 1; j < i; ++j) acc += static_cast<__int128>(pred[j]) * rn[i - j];
        // acc is Q59; err Q31: refl = -acc / err in Q31.
        const __int128 refl = -(acc << 3) / err;
        const __int128 q15 = (refl + (1 << 15)) >> 16;
        // A failure here leaves the earlier k entries written and `a` untouched, so callers must
        // check the result before using either array.
        if (q15 > 32750 || q15 < -32750) return 0;
        k[i - 1] = static_cast<int16_t>(q15);
        // Each new coefficient needs the old pred[i - j], so the update is collected separately;
        // writing in place would mix old and new values. It uses the full-precision reflection,
        // not the rounded k.
        int64_t next[kMaxOrder + 1];
        for (int j = 1; j < i; ++j)
            next[j] = pred[j] + static_cast<int64_t>((refl * pred[i - j] + (__int128{1} << 30)) >> 31);
        next[i] = static_cast<int64_t>(refl >> 3);
        for (int j = 1; j <= i; ++j) pred[j] = next[j];
        // The remaining error shrinks by 1 - refl^2, so a reflection of 0.5 leaves 75 percent. It
        // is the next round's divisor and must stay positive.
        err = static_cast<int64_t>((static_cast<__int128>(err) * ((__int128{1} << 62) - refl * refl)) >> 62);
        if (err <= 0) return 0;
    }
    a[0] = 4096;
    for (int j = 1; j <= order; ++j) a[j] = Sat16((pred[j] + (1 << 15)) >> 16);
    return 1;
}

void SigProc_ReflectionToLpc(const int16_t* k, int order, int16_t* a) {
    constexpr int kMaxOrder = 20;
    order = std::clamp(order, 0, kMaxOrder);
    a[0] = 4096;
    if (order == 0) return;
    // Q15 to Q12 with rounding. k = {-16384, 8192} first gives a[1] = -2048; the next stage turns
    // that into -2560 and adds a[2] = 1024.
    a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
    for (int i = 1; i < order; ++i) {
        int16_t old[kMaxOrder + 1];
        // A snapshot is needed because a[j] and a[i + 1 - j] update each other. Every stage rounds
        // to Q12, so the result can differ slightly from SigProc_LevinsonDurbin, which keeps Q28
        // until the end.
        for (int j = 0; j <= i; ++j) old[j] = a[j];
        for (int j = 1; j <= i; ++j)
            a[j] = static_cast<int16_t>(old[j] + ((static_cast<int32_t>(k[i]) * old[i + 1 - j] + 16384) >> 15));
        a[i + 1] = static_cast<int16_t>((k[i] + 4) >> 3);
    }
}

void SigProc_HanningHalf(int16_t* out, int n) {
    if (n <= 0) return;
    const int64_t step = (int64_t{1} << 30) / n;
    // An index step is 2^22, so the offset is half a table entry, or a quarter for n above 512.
    // There the step can drop to 2^20 at n = 1024, and the larger offset would make the first
    // index negative. For n = 256 the indices are exactly 0 to 255.
    const int64_t offset = n <= 512 ? (int64_t{1} << 21) : (int64_t{1} << 20);
    for (int i = 0; i < n; ++i) {
        const int64_t index = ((i + 1) * step - offset) >> 22;
        out[i] = kHanningHalf256[std::clamp<int64_t>(index, 0, 255)];
    }
}

// ---- Random numbers ----------------------------------------------------------

uint32_t SigProc_Random(uint32_t* seed) {
    *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
    return *seed;
}

// The seed has 31 bits, so its top 15 give 0..32767, never a negative number. The upper bits are
// used because the low bits of a generator with a power-of-two modulus repeat quickly.
int16_t SigProc_Random15(uint32_t* seed) { return static_cast<int16_t>(SigProc_Random(seed) >> 16); }

void SigProc_RandomVector(int16_t* out, int n, uint32_t* seed) {
    // Advances the seed once per value, so the output equals n single calls in a row.
    for (int i = 0; i < n; ++i) out[i] = SigProc_Random15(seed);
}

// Shifting the 31-bit seed by 23 leaves 0..255, which matches the table's 256 entries without a
// range check.
int16_t SigProc_RandomGauss(uint32_t* seed) { return kGaussExcitation256[SigProc_Random(seed) >> 23]; }

}  // namespace simpleWren
