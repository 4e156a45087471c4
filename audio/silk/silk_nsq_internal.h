// Pieces shared by the plain and the delayed-decision noise-shaping
// quantisers: the frame's parameters in fixed point and the per-subframe
// re-whitening and rescaling of the states.
#pragma once

#include <cstdint>

#include "audio/silk/silk_encoder.h"

namespace silk_nsq {

struct NsqParams {
    int16_t aQ12[2][16];
    int16_t bQ14[4][5];
    int16_t arQ13[4][16];
    int32_t lfQ14[4];
    int32_t tiltQ14[4];
    int32_t harmQ14[4];
    int32_t lambdaQ10;
    int32_t gainQ16[4];
    int32_t ltpScaleQ14;
    int32_t offsetQ10;
    int16_t x[kSilkEncMaxFrame];
};

inline int32_t Smulwt(int32_t a, int32_t b) { return static_cast<int32_t>((static_cast<int64_t>(a) * (b >> 16)) >> 16); }
inline int32_t Smulbb(int32_t a, int32_t b) { return static_cast<int16_t>(a) * static_cast<int16_t>(b); }

void Convert(const SilkEncoderState* s, const SilkEncoderFrameControl* c, const float* input, NsqParams* p);
// Re-whitens (voiced subframe 0, and 2 when interpolated) or rescales the
// long-term state exactly as the decoder does, rescales the shaping states to
// the subframe's gain and writes the gain-normalised input xs; returns the
// gain adjustment (Q16, 65,536 for none).
int32_t SilkNsq_ScaleStates(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c, const NsqParams* p,
                    int k, int lag, const int16_t* a, int32_t* ltpQ16, int32_t* xs);
void SilkNsq_RunDelayedDecision(SilkNsqState* q, const SilkEncoderState* s, SilkEncoderFrameControl* c, const NsqParams* p,
                        int8_t* pulses);

}  // namespace silk_nsq
