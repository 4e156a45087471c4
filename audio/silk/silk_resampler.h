// Fixed-point sample-rate converter for 16-bit mono audio between any two
// rates of 8,000..192,000 Hz: exact 2x upsampling, a 2x (or ARMA) pre-filter
// followed by a 144-phase interpolator, an AR2 + 12-tap polyphase FIR for the
// common downsampling ratios, or a copy; rates above 48 kHz add 2x/4x stages.
#pragma once

#include <cstdint>

struct SilkResamplerState;
// Main routines return the number of samples they wrote.
using SilkResamplerFn = int32_t (*)(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t inLen);
using SilkResamplerStageFn = void (*)(int32_t* state, int16_t* out, const int16_t* in, int32_t inLen);

struct SilkResamplerState {
    int32_t iir[6];
    int32_t fir[16];
    int32_t down2[2];
    SilkResamplerFn main;
    SilkResamplerStageFn up2;  // 2x upsampler used inside the interpolator
    int32_t batchSize;
    int32_t invRatioQ16;
    int32_t firPhases;
    int32_t doubling;
    const int16_t* coefs;
    int32_t preDown[2];
    int32_t postUp[2];
    SilkResamplerStageFn preStage;
    SilkResamplerStageFn postStage;
    int32_t outerBatch;
    int32_t outerRatioQ16;
    int32_t preStages;
    int32_t postStages;
    int32_t check;
    // Fraction of an input step that the last batch left over (Q16): carried
    // into the next batch so that ratios without a whole number of outputs per
    // batch keep their exact rate.
    int32_t carryQ16;
    // The interpolators' cycle: samples of their work buffer after which the
    // rate pair's outputs fall on a whole sample again (that rate divided by
    // its gcd with the output rate), and how far into the current cycle the
    // input has come. The step is the ratio rounded up, so a position left
    // to run on would drift late by a little per output and, now and then,
    // drop one; at every cycle boundary the position restarts on the exact
    // sample instead.
    int32_t cycle;
    int32_t cycleOffset;
    // An input sample that waits for its partner before the 2x pre-downsampler
    // (batches and calls of odd length).
    int32_t pendingSample;
    int32_t hasPendingSample;
};

inline constexpr int32_t kSilkResamplerCheck = 123456789;

int32_t SilkResampler_Init(SilkResamplerState* s, int32_t inRate, int32_t outRate);
int32_t SilkResampler_Clear(SilkResamplerState* s);
int32_t SilkResampler_Process(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t inLen);
// As Process, and tells how many samples were written (at most
// inLen × out rate / in rate + 1 per 10 ms batch).
int32_t SilkResampler_ProcessCount(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t inLen,
                                   int32_t* written);

// The 2x/4x kernels (exposed for tests).
void SilkResampler_Up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void SilkResampler_Up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void SilkResampler_Down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void SilkResampler_Down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void SilkResampler_Up2HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len);

// The main routines a resampler runs (chosen by SilkResampler_Init), each
// (state, out, in, input length) → output samples written: a plain copy;
// the high-quality 2x upsampler on the IIR state; the 2x upsampler or the
// ARMA filter followed by the 144-phase interpolator; the AR2 section
// followed by the down-FIR of the rate pair's table.
int32_t SilkResampler_Copy(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len);
int32_t SilkResampler_Up2HQWrapper(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len);
int32_t SilkResampler_IirFir(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len);
int32_t SilkResampler_DownFir(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len);
// The down-FIR's AR2 section: per input x, y = state0 + (x << 8) goes to
// outQ8, then state0 = state1 + (y << 2) * c0 and state1 = (y << 2) * c1
// (16-bit coefficient products, Q16).
void SilkResampler_Ar2(int32_t* state, int32_t* outQ8, const int16_t* in, int32_t len, int32_t c0, int32_t c1);
