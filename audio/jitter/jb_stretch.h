// Turning decoded samples into new history samples: normal play (with a
// smooth return after concealment or comfort noise), merge (joining decoded
// audio to the concealment that bridged a gap), accelerate (one pitch period
// less) and pre-emptive expand (one pitch period more). Each sets the output
// state's mode and statistics.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_output_state.h"

namespace simpleWren {

// The largest output of these operations.
inline constexpr int kJbStretchMaxOut = 14400;

// Returns the count of new samples (n), or -1 for a negative count.
int JbNormal_Play(JbOutputState* state, const int16_t* decoded, int n, int16_t* out, int* outCount);
// Writes into `out` the samples that replace the unplayed history and
// follow it: *replaced of them stand in for history from the play position
// to the end, the rest are new. 0 or -1007.
int JbMerge_Run(JbOutputState* state, const int16_t* decoded, int n, int16_t* out, int* outCount, int* replaced);
// 0, -1007, or -1000 (fewer than 239 x m samples; the input passes through).
int JbAccelerate_Run(JbOutputState* state, const int16_t* samples, int n, int16_t* out, int* outCount,
                     bool noDecoding);
// `played` leading samples are already handed out and stay unchanged.
int JbPreemptiveExpand_Run(JbOutputState* state, const int16_t* samples, int n, int played, int16_t* out,
                           int* outCount, bool noDecoding);
// Decimation to 4 kHz for the pitch search; 0 or -1.
int JbTimeStretch_Downsample(const int16_t* samples, int count, int rate, int16_t* out, int outCount,
                             bool compensateDelay);

}  // namespace simpleWren
