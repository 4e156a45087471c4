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

}  // namespace simpleWren
