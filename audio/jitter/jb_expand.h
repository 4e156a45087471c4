// Concealment of lost packets and the background-noise estimate under it:
// pitch periods of the recent history mixed with noise shaped by a
// linear-prediction model, muted progressively over a run, with background
// noise that is refreshed from quiet decoded audio. Works on the output state.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_output_state.h"

namespace simpleWren {

inline constexpr int kJbBackgroundOnlyMax = 750;

// One concealment period. Writes overlap + period samples into `out` (room
// for kJbMaxVoiced + 30): the first overlap samples replace the history's
// held-back tail, the rest are new; *length receives the new samples. With
// `backgroundOnly`, *length on entry is the wanted count (120 x m when 0, at
// most 750) and the output is background noise alone, with no overlap part.
// 0, -1007 without a usable master/slave record, -1000 when the history is
// too short for the lags.
int JbExpand_Run(JbOutputState* state, int16_t* out, int* length, bool backgroundOnly);
// Background-only concealment until `length` samples are made; returns them.
int JbExpand_Fill(JbOutputState* state, int16_t* out, int length);
// Refreshes the background-noise model from the newest 256 history samples.
void JbBackgroundNoise_Update(JbOutputState* state);

// Supporting operations.
// Three (or one) peaks of a correlation at 4 kHz refined to the full rate
// (multiple k): lags and values.
void JbExpand_FindPeaks(int16_t* correlation, int length, int count, int k, int16_t* lags, int32_t* values);
// Parabolic refinement around index `lag` with neighbours l, c, r.
void JbExpand_ParabolicFit(const int16_t* lcr, int k, int lag, int16_t* position, int32_t* value);
// The lag in [first, last] with the smallest sum of |x[i] - x[i - lag]| over
// the `length` samples ending at x (exclusive); -1 and INT32_MAX when empty.
int JbExpand_MinDistortion(const int16_t* end, int first, int last, int length, int32_t* minimum);
void JbExpand_RandomVector(uint32_t* seed, int16_t* out, int length, int increment);
// The newest `outLength` x d samples ending at `end` (exclusive) decimated by
// d (2, 4, 8, 12 for rate multiples 1, 2, 4, 6) to 4 kHz with the rate's
// low-pass filter (Q12, rounded, saturated); 0, or -1 for another multiple or
// a failed filter.
int JbExpand_Downsample(const int16_t* end, int rateMultiple, int16_t* out, int outLength);
// out = (a x f + b x (16384 - f) + 8192) >> 14, f (Q14) falling by `step`
// after each sample; *factor keeps the last f.
void JbExpand_CrossFade(int16_t* out, const int16_t* a, const int16_t* b, int16_t* factor, int16_t step,
                        int length);
// out = (in x f + 8192) >> 14; then f moves by `slope` through a Q6
// accumulator (f x 64 + 32 + slope, at least 0, >> 6, at most 16384).
void JbExpand_MuteRamp(const int16_t* in, int16_t* factor, int16_t* out, int32_t slope, int length);
// Fades the samples in place: the Q14 factor starts at 16384 (Q6 accumulator
// 16384 x 64 + 32) and falls by `slope` per sample, never below 0.
void JbExpand_FadeOut(int16_t* samples, int32_t slope, int length);

}  // namespace simpleWren
