// Fixed-point signal processing of the jitter buffer: 16-bit samples, 32-bit
// accumulators, stateless functions on (pointer, count) vectors. Q12 filters
// use 4096 = 1.0, Q14 factors 16384 = 1.0, Q15 coefficients 32768 = 1.0.
// These are the plain reference forms; nothing here allocates or locks, so the
// audio thread may call any of them.
#pragma once

#include <cstdint>

namespace simpleWren {

// ---- Vector search and fill ------------------------------------------------

// Largest magnitude, at most 32767 (0 for an empty vector).
int16_t SigProc_MaxAbs16(const int16_t* x, int n);
// Largest magnitude, at most 2^31 - 1.
int32_t SigProc_MaxAbs32(const int32_t* x, int n);
// Index of the first largest magnitude (0 for fewer than 2 values).
int SigProc_MaxAbsIndex16(const int16_t* x, int n);
// Index of the first maximum / minimum (0 for an empty vector).
int SigProc_MaxIndex16(const int16_t* x, int n);
int SigProc_MaxIndex32(const int32_t* x, int n);
int SigProc_MinIndex16(const int16_t* x, int n);
int SigProc_MinIndex32(const int32_t* x, int n);
// The extreme value itself (the type's opposite limit for an empty vector).
int16_t SigProc_MaxValue16(const int16_t* x, int n);
int32_t SigProc_MaxValue32(const int32_t* x, int n);
int16_t SigProc_MinValue16(const int16_t* x, int n);
int32_t SigProc_MinValue32(const int32_t* x, int n);

void SigProc_Fill16(int16_t* x, int16_t value, int n);
void SigProc_Fill32(int32_t* x, int32_t value, int n);
int SigProc_Ones16(int16_t* x, int n);
int SigProc_Ones32(int32_t* x, int n);
int SigProc_Zero16(int16_t* x, int n);
int SigProc_Zero32(int32_t* x, int n);
// Copies the n values that end at index `end` (in[end - n + 1 .. end]).
void SigProc_CopyEnding(const int16_t* in, int end, int n, int16_t* out);
// out[i] = in[n - 1 - i].
void SigProc_CopyReversed(const int16_t* in, int n, int16_t* out);

// ---- Arithmetic --------------------------------------------------------------

// Left shifts that bring the top bit of a signed value to bit 30 (0 for 0;
// negative values use their complement, so -1 gives 31).
int SigProc_Norm32(int32_t a);
// Left shifts that bring the top bit of an unsigned value to bit 31 (0 for 0).
int SigProc_NormU32(uint32_t a);
// Significant bits (0 for 0).
int SigProc_BitCount(uint32_t a);
// num / low 16 bits of den; all ones for a zero divisor.
uint32_t SigProc_DivU32U16(uint32_t num, uint32_t den);
// num / den; 2^31 - 1 for a zero divisor.
int32_t SigProc_DivW32W16(int32_t num, int16_t den);
// The same as a 16-bit result (truncated); 32767 for a zero divisor.
int16_t SigProc_DivW32W16Res16(int32_t num, int16_t den);
// num / den where den = (high << 16) + (low << 1) is a normalised positive
// Q31 value split as Levinson-Durbin keeps it; the quotient in Q31,
// saturated. Exact (64-bit division) rather than a reciprocal estimate.
int32_t SigProc_DivW32HiLow(int32_t num, int16_t denHigh, int16_t denLow);
// 31-bit fraction num / den by bitwise long division, sign from the operands;
// +-(2^31 - 1) when |num| >= |den| or den is 0.
int32_t SigProc_DivFraction(int32_t num, int32_t den);
int32_t SigProc_AddSat32(int32_t a, int32_t b);
// Square root of a non-negative value, rounded to the nearest integer (at
// most 46341; 0 for 0 and for negative input).
int32_t SigProc_Sqrt(int32_t value);

// ---- Vector arithmetic (final arithmetic right shifts) -----------------------

// Sum of (x[i] * y[i]) >> shift, in wrapping 32-bit arithmetic.
int32_t SigProc_DotProduct(const int16_t* x, const int16_t* y, int n, int shift);
int64_t SigProc_DotProduct64(const int16_t* x, const int16_t* y, int n);
// The automatic shift of an energy sum: max(0, bits(n) - norm(maxabs^2)).
int SigProc_EnergyShift(const int16_t* x, int n);
// Sum of x^2 >> shift with that shift, reported in *shift.
int32_t SigProc_Energy(const int16_t* x, int n, int* shift);
// out = (factor * x) >> shift (16-bit truncation).
void SigProc_Scale(int16_t* out, const int16_t* x, int16_t factor, int n, int shift);
// The same, saturated to 16 bits.
void SigProc_ScaleSat(int16_t* out, const int16_t* x, int16_t factor, int n, int shift);
// out = (offset + factor * x) >> shift.
void SigProc_ScaleRound(int16_t* out, const int16_t* x, int16_t factor, int32_t offset, int shift, int n);
// out = (x * y) >> shift.
void SigProc_Multiply(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift);
// out[i] = (x[-i] * y[i]) >> shift; x points at the last value of its vector.
void SigProc_MultiplyReversed(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift);
// out = ((1 << shift) / 2 + a * x + b * y) >> shift.
void SigProc_WeightedSum(int16_t* out, const int16_t* x, int16_t a, const int16_t* y, int16_t b, int shift, int n);
// out = (a * x >> s1) + (b * y >> s2).
void SigProc_ScaledSum(int16_t* out, const int16_t* x, int16_t a, int s1, const int16_t* y, int16_t b, int s2, int n);
// x += (offset + a * y) >> shift.
void SigProc_AddScaled(int16_t* x, const int16_t* y, int16_t a, int32_t offset, int shift, int n);
// out = (x + y) >> shift.
void SigProc_Average(int16_t* out, const int16_t* x, const int16_t* y, int n, int shift);
// Shift right by a positive amount, left by a negative one (in place allowed).
void SigProc_Shift16(int16_t* out, const int16_t* in, int n, int shift);
void SigProc_Shift32(int32_t* out, const int32_t* in, int n, int shift);
// 32-bit values to 16 bits, shifted right (left when the shift is negative).
void SigProc_Narrow32To16(int16_t* out, const int32_t* in, int n, int shift);

// ---- Correlation and filters -------------------------------------------------

// Sums of products go through kernel families chosen from the CPU word
// (sig_proc_xcorr.h: the shifted correlations, 0 <= shift <= 31;
// sig_proc_fir.h: FIR filtering and decimation); every form equals these
// descriptions exactly. The all-pole filters stay plain (each output depends
// on the previous ones).
// out[i] = sum over j < length of (x[j] * y[j + i * step]) >> shift, i < count.
void SigProc_CrossCorrelation(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift,
                              int step);
// out[i] = sum over j < n - i of (x[j] * x[j + i]) >> s for i = 0..order with
// the automatic energy shift s (0 for an all-zero signal), reported in *shift.
// Returns order + 1.
int SigProc_AutoCorrelation(const int16_t* x, int n, int order, int32_t* out, int* shift);
// FIR: out[i] = (sum b[k] * x[i - k] + 2048) >> 12, saturated. x needs
// taps - 1 values of history in front of x[0].
void SigProc_FilterMa(const int16_t* x, int16_t* out, const int16_t* b, int taps, int count);
// All-pole: out[i] = (a[0] * x[i] - sum k>=1 a[k] * out[i - k] + 2048) >> 12,
// saturated; out needs taps - 1 values of state in front of out[0].
void SigProc_FilterAr(const int16_t* x, int16_t* out, const int16_t* a, int taps, int count);
// 1/A(z) with the output kept as a 16-bit high part and a 12-bit low part.
// The state arrays hold the last kFilterArPreciseState outputs, oldest first,
// and are updated. taps - 1 must not exceed that.
inline constexpr int kFilterArPreciseState = 12;
void SigProc_FilterArPrecise(const int16_t* a, int taps, const int16_t* x, int count, int16_t* stateHigh,
                             int16_t* stateLow, int16_t* outHigh, int16_t* outLow);
// Decimation: out[j] = (sum f[k] * x[delay + j * factor - k] + 2048) >> 12,
// saturated. x needs taps - 1 values of history in front of x[0]. Fails with
// -1 (writing nothing) when n < factor * (count - 1) + delay + 1.
int SigProc_Downsample(const int16_t* x, int n, int16_t* out, int count, const int16_t* filter, int taps,
                       int factor, int delay);
// Levinson-Durbin on R[0..order]: A in Q12 (A[0] = 4096, order + 1 values),
// reflection coefficients K in Q15 (order values). Returns 1, or 0 as soon as
// a reflection coefficient's magnitude would exceed 32750 (or R[0] <= 0).
int SigProc_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, int order);
// Step-up recursion from Q15 reflection coefficients to Q12 A (order + 1 values).
void SigProc_ReflectionToLpc(const int16_t* k, int order, int16_t* a);
// Rising half of a Hanning window of 2n points (Q14), n up to 1024.
void SigProc_HanningHalf(int16_t* out, int n);

// ---- Random numbers: seed = (seed * 69069 + 1) mod 2^31 ----------------------

uint32_t SigProc_Random(uint32_t* seed);
int16_t SigProc_Random15(uint32_t* seed);
void SigProc_RandomVector(int16_t* out, int n, uint32_t* seed);
// Advances the seed; the excitation table's entry at the seed's top 8 bits.
int16_t SigProc_RandomGauss(uint32_t* seed);

}  // namespace simpleWren
