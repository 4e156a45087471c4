// Pieces shared by the plain and the delayed-decision noise-shaping
// quantisers: the frame's parameters in fixed point and the per-subframe
// re-whitening and rescaling of the states.
#pragma once

#include <cstdint>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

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

// The short-term predictor of subframe k: the second half's set for the
// whole frame when the NLSF vectors are not interpolated (factor 4), else
// the set of the subframe's half.
inline const int16_t* SubframeLpcQ12(const NsqParams* p, const SilkEncoderFrameControl* c, int k) {
    return p->aQ12[c->nlsfInterpQ2 == 4 ? 1 : (k >> 1)];
}

// Ring length of the delayed-decision paths: the longest decision delay.
inline constexpr int kSilkNsqRing = 32;

// One path of the delayed-decision quantiser: its last kSilkNsqRing
// undecided samples in rings indexed by absolute position mod kSilkNsqRing,
// its own filter memories and its accumulated rate-distortion.
struct SilkDelayedDecisionState {
    int32_t seedRing[kSilkNsqRing];
    int32_t qRing[kSilkNsqRing];      // Q10
    int32_t xqRing[kSilkNsqRing];     // Q10
    int32_t predRing[kSilkNsqRing];   // Q16
    int32_t shapeRing[kSilkNsqRing];  // Q10
    int32_t gainRing[kSilkNsqRing];   // Q16
    int32_t arState[kSilkEncMaxOrder];
    int32_t lpcState[32 + kSilkEncMaxSubframe];
    int32_t lfAr;
    int32_t seed;
    int32_t seedInit;
    int32_t rdQ10;
};

// One path becomes a copy of another: every ring and filter memory, and
// the LPC state from `fromIndex` on (the entries before it keep theirs).
void SilkNsq_CopyDelayedState(SilkDelayedDecisionState* destination, const SilkDelayedDecisionState* source,
                              int fromIndex);
inline int32_t Smulwt(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * (b >> 16)) >> 16);
}
inline int32_t Smulbb(int32_t a, int32_t b) { return static_cast<int16_t>(a) * static_cast<int16_t>(b); }

// A subframe's harmonic shaping gain packed for the W x B / W x T products:
// H/4 in the low half (outer taps), H/2 in the high half (centre tap).
inline int32_t HarmonicFir(int32_t harmQ14) {
    return static_cast<int32_t>((static_cast<uint32_t>(harmQ14 >> 1) << 16) |
                                (static_cast<uint32_t>(harmQ14 >> 2) & 0xFFFF));
}
// The long-term prediction (Q14) of sample n: five taps centred on n - lag.
inline int32_t LtpPrediction(const int32_t* ltpQ16, int n, int lag, const int16_t* taps) {
    int32_t ltp = 0;
    for (int j = 0; j < 5; ++j) ltp = SilkSmlawb(ltp, ltpQ16[n - lag + 2 - j], taps[j]);
    return ltp;
}
// The harmonic shaping of sample n from the shaping history around n - lag
// (0 without a lag).
inline int32_t HarmonicShaping(const int32_t* shapeBuf, int n, int lag, int32_t fir) {
    if (lag <= 0) return 0;
    const int32_t fh = SilkSmulwb(SilkAddW(shapeBuf[n - lag + 1], shapeBuf[n - lag - 1]), fir);
    return SilkShlW(SilkAddW(fh, Smulwt(shapeBuf[n - lag], fir)), 6);
}

void Convert(const SilkEncoderState* s, const SilkEncoderFrameControl* c, const float* input, NsqParams* p);
// Re-whitens (voiced subframe 0, and 2 when interpolated) or rescales the
// long-term state exactly as the decoder does, rescales the shaping states to
// the subframe's gain and writes the gain-normalised input xs; returns the
// gain adjustment (Q16, 65,536 for none).
int32_t SilkNsq_ScaleStates(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                            const NsqParams* p, int k, int lag, const int16_t* a, int32_t* ltpQ16, int32_t* xs);
// The plain quantiser's samples of subframe k (after the scaling): pulses,
// output and shaping histories, LPC state and the seed.
void SilkNsq_Subframe(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c, const NsqParams* p,
                      int k, int lag, const int16_t* a, int32_t* ltpQ16, const int32_t* xs, int8_t* pulses);
// The plain quantiser over one frame (every subframe: scaling, then the
// samples), then the histories move back by a frame.
void SilkNsq_Run(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c, const NsqParams* p,
                 int8_t* pulses);
// SilkNsq_ScaleStates, then the same gain adjustment of every path's
// filter memories (lfAr, 32 LPC history entries, arState) and of the last
// `delay` ring entries of their shaping values and, on a voiced subframe
// that was not re-whitened, of their LTP values; returns the adjustment.
int32_t SilkNsq_ScaleDelayedStates(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                                   const NsqParams* p, SilkDelayedDecisionState* states, int stateCount, int k, int lag,
                                   const int16_t* a, int32_t* ltpQ16, int32_t* xs, int delay);
// The samples of subframe k for every path: two candidates each, the winner,
// the penalty for paths that left it `delay` samples back, the worst path
// replaced by the best second choice, and the winner's sample `delay` back
// written out once it lies at or after position `emitFrom`. Ends by moving
// each path's last 32 LPC entries to the front.
void SilkNsq_DelayedSubframe(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                             const NsqParams* p, SilkDelayedDecisionState* states, int stateCount, int k, int lag,
                             const int16_t* a, int32_t* ltpQ16, const int32_t* xs, int delay, int emitFrom,
                             int8_t* pulses);
void SilkNsq_RunDelayedDecision(SilkNsqState* q, const SilkEncoderState* s, SilkEncoderFrameControl* c,
                                const NsqParams* p, int8_t* pulses);

}  // namespace silk_nsq
