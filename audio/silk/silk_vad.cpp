// Voice activity detector: four bands by half-band all-pass splits, a noise
// level per band, speech activity, per-band quality and spectral tilt. All
// integer arithmetic.
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

namespace {
// Values at multiples of 32 for inputs from 0 up. P serves positive inputs and Q negative ones,
// and both share the slopes in S.
constexpr int32_t kSigmoidP[6] = {16384, 23955, 28861, 31213, 32178, 32548};
constexpr int32_t kSigmoidS[6] = {237, 153, 73, 30, 12, 7};
constexpr int32_t kSigmoidQ[6] = {16384, 8812, 3906, 1554, 589, 219};
constexpr int32_t kTiltWeights[4] = {30000, 6000, -12000, -12000};
}  // namespace

// Piecewise-linear sigmoid of a Q5 input. For x = 40 the segment is 1 and the remainder 8, giving
// 23955 + 153 * 8 = 25179; x = -40 gives 8812 - 1224 = 7588. The early returns at ±192 also keep
// the index within the six entries.
int32_t SilkSigmoidQ15(int32_t x) {
    if (x >= 192) return 32767;
    if (x <= -192) return 0;
    if (x >= 0) return kSigmoidP[x >> 5] + kSigmoidS[x >> 5] * (x & 31);
    const int32_t i = (-x) >> 5;
    const int32_t f = (-x) & 31;
    return kSigmoidQ[i] - kSigmoidS[i] * f;
}

void SilkVad_Init(SilkVadState* v) {
    std::memset(v, 0, sizeof(*v));
    static const int32_t kBias[4] = {50, 25, 16, 12};
    for (int b = 0; b < 4; ++b) {
        v->noiseBias[b] = kBias[b];
        v->noiseLevel[b] = 100 * kBias[b];
        v->inverseNoiseLevel[b] = INT32_MAX / v->noiseLevel[b];
        v->smoothedRatio[b] = 100 * 256;
    }
    // Starting at 15 makes the first minCoef 32767, so the first update moves the inverse level
    // about halfway to the new frame.
    v->frameCount = 15;
}

// Splits the input into two half-rate bands: even and odd samples each pass a first-order
// all-pass, then their sum gives the low band and their difference the high one. The state must
// carry over between frames.
void SilkVad_SplitBands(const int16_t* input, int32_t* state, int16_t* low, int16_t* high, int length) {
    for (int i = 0; i < length / 2; ++i) {
        const int32_t e = SilkShlW(input[2 * i], 10);
        int32_t y = SilkSubW(e, state[0]);
        // The factor 41246 / 65536 exceeds a signed 16-bit multiplier, so it is applied as 1 -
        // 24290 / 65536.
        int32_t x = SilkSmlawb(y, y, -24290);
        const int32_t out1 = SilkAddW(state[0], x);
        state[0] = SilkAddW(e, x);
        const int32_t o = SilkShlW(input[2 * i + 1], 10);
        y = SilkSubW(o, state[1]);
        x = SilkSmulwb(y, 10788);
        const int32_t out2 = SilkAddW(state[1], x);
        state[1] = SilkAddW(o, x);
        low[i] = SilkSat16(((SilkAddW(out2, out1) >> 10) + 1) >> 1);
        high[i] = SilkSat16(((SilkSubW(out2, out1) >> 10) + 1) >> 1);
    }
}

void SilkVad_UpdateNoiseLevels(const int32_t energy[4], SilkVadState* v) {
    // A floor that shrinks with the frame count lets the levels settle quickly at first; from
    // frame 1000 on it is zero.
    const int32_t minCoef = v->frameCount < 1000 ? 32767 / ((v->frameCount >> 4) + 1) : 0;
    for (int b = 0; b < 4; ++b) {
        const int32_t level = v->noiseLevel[b];
        int32_t e = SilkAddW(energy[b], v->noiseBias[b]);
        // A negative sum means the addition wrapped. The positive bias also keeps the divisor
        // below from being zero for silent input.
        if (e < 0) e = INT32_MAX;
        const int32_t inv = INT32_MAX / e;
        int32_t coef;
        if (e > SilkShlW(level, 3)) {
            coef = 128;
        } else if (e < level) {
            coef = 1024;
        } else {
            // Works out to about 1024 * level / e, so it joins both other cases: 1024 at e =
            // level, 512 at twice the level, 128 at eight times.
            coef = SilkSmulwb(SilkSmulww(inv, level), 2048);
        }
        coef = SilkMax(coef, minCoef);
        // Smoothing runs on the inverse, so loud frames, whose inverse is near zero, pull the
        // level up only slowly.
        v->inverseNoiseLevel[b] = SilkSmlawb(v->inverseNoiseLevel[b], inv - v->inverseNoiseLevel[b], coef);
        const int32_t newLevel = v->inverseNoiseLevel[b] > 0 ? INT32_MAX / v->inverseNoiseLevel[b] : 0xFFFFFF;
        v->noiseLevel[b] = SilkMin(newLevel, 0xFFFFFF);
    }
    ++v->frameCount;
}

int32_t SilkVad_GetSpeechActivity(SilkVadState* v, int32_t* activityQ8, int32_t* snrQ7Out, int32_t bandQualityQ15[4],
                                  int32_t* tiltQ15, const int16_t* input, int frameLength) {
    const int N = frameLength;
    int16_t band3[kSilkEncMaxFrame / 2], low1[kSilkEncMaxFrame / 2];
    int16_t band2[kSilkEncMaxFrame / 4], low2[kSilkEncMaxFrame / 4];
    int16_t band1[kSilkEncMaxFrame / 8], band0[kSilkEncMaxFrame / 8];
    SilkVad_SplitBands(input, v->splitState[0], low1, band3, N);
    SilkVad_SplitBands(low1, v->splitState[1], low2, band2, N / 2);
    SilkVad_SplitBands(low2, v->splitState[2], band0, band1, N / 4);

    const int n0 = N / 8;
    // Halve and difference the lowest band to suppress its slow drift. Going backwards keeps each
    // predecessor undifferenced until it has been used; the halved last sample is saved for the
    // next frame.
    band0[n0 - 1] = static_cast<int16_t>(band0[n0 - 1] >> 1);
    const int16_t last = band0[n0 - 1];
    for (int i = n0 - 1; i > 0; --i) {
        band0[i - 1] = static_cast<int16_t>(band0[i - 1] >> 1);
        band0[i] = static_cast<int16_t>(band0[i] - band0[i - 1]);
    }
    band0[0] = static_cast<int16_t>(band0[0] - v->lowBandState);
    v->lowBandState = last;

    const int16_t* bands[4] = {band0, band1, band2, band3};
    const int lengths[4] = {N / 8, N / 8, N / 4, N / 2};
    int32_t energy[4];
    for (int b = 0; b < 4; ++b) {
        const int sub = lengths[b] / 4;
        int32_t total = v->lastSubframeEnergy[b];
        for (int s = 0; s < 4; ++s) {
            int32_t sum = 0;
            for (int i = 0; i < sub; ++i) {
                const int32_t x = bands[b][s * sub + i] >> 3;
                sum = SilkAddSat32(sum, x * x);
            }
            if (s < 3) {
                total = SilkAddSat32(total, sum);
            } else {
                // The last subframe counts half here and in full in the next frame's total.
                total = SilkAddSat32(total, sum >> 1);
                v->lastSubframeEnergy[b] = sum;
            }
        }
        energy[b] = total;
    }
    SilkVad_UpdateNoiseLevels(energy, v);

    int32_t sumSq = 0;
    int32_t tilt = 0;
    int32_t ratioQ8[4];
    for (int b = 0; b < 4; ++b) {
        const int32_t d = energy[b] - v->noiseLevel[b];
        if (d > 0) {
            // Above this limit energy << 8 would overflow, so the noise level is scaled down
            // instead.
            if (energy[b] > 0x7FFFFF) {
                ratioQ8[b] = energy[b] / ((v->noiseLevel[b] >> 8) + 1);
            } else {
                ratioQ8[b] = (energy[b] << 8) / (v->noiseLevel[b] + 1);
            }
            // Log2 in Q7 relative to a ratio of 1: energy 8000 over noise 1999 gives 1024, hence
            // 1280 - 1024 = 256, two octaves.
            int32_t snrQ7 = SilkFix_Lin2Log(ratioQ8[b]) - 1024;
            sumSq = SilkAddW(sumSq, snrQ7 * snrQ7);
            // Weak bands count less towards the tilt only, since sumSq is already updated. The
            // factor reaches 1 at d = 2^20 and is one half at 2^18.
            if (d < (1 << 20)) snrQ7 = SilkSmulwb(SilkFix_SqrtApprox(d) << 6, snrQ7);
            tilt = SilkSmlawb(tilt, kTiltWeights[b], snrQ7);
        } else {
            ratioQ8[b] = 256;
        }
    }
    // Root mean square over the four bands; 3 converts octaves of energy to roughly decibels,
    // still Q7.
    const int32_t snr = static_cast<int16_t>(3 * SilkFix_SqrtApprox(sumSq / 4));
    if (snrQ7Out != nullptr) *snrQ7Out = snr;
    int32_t activity = SilkSigmoidQ15(SilkSmulwb(45000, snr) - 128);

    int32_t power = 0;
    for (int b = 0; b < 4; ++b) power = SilkAddW(power, (b + 1) * ((energy[b] - v->noiseLevel[b]) >> 4));
    if (power <= 0) {
        activity >>= 1;
    } else if (power < 32768) {
        // Scales from one half up to 1 as power nears 32768; power 8192 gives 49152 / 65536 =
        // 0.75.
        activity = SilkSmulwb(SilkFix_SqrtApprox(power << 15) + 32768, activity);
    }
    *activityQ8 = SilkMin(activity >> 7, 255);
    *tiltQ15 = 2 * SilkSigmoidQ15(tilt) - 32768;

    // Grows with the square of activity, up to 1023 / 65536, so the smoothed ratios hardly move in
    // silence.
    const int32_t coef = (SilkSmulwb(activity, activity) * 4096) >> 16;
    for (int b = 0; b < 4; ++b) {
        v->smoothedRatio[b] = SilkSmlawb(v->smoothedRatio[b], ratioQ8[b] - v->smoothedRatio[b], coef);
        const int32_t snrQ7 = 3 * (SilkFix_Lin2Log(v->smoothedRatio[b]) - 1024);
        // Quality is one half at 2048, which is 16 dB in Q7.
        bandQualityQ15[b] = SilkSigmoidQ15((snrQ7 - 2048) >> 4);
    }
    return 0;
}

// Runs the detector on one frame and stores its fixed-point results as floats; activity peaks at
// 255 / 256. The frame length must not exceed kSilkEncMaxFrame, which sizes the band buffers.
void SilkEncoder_RunVad(SilkEncoderState* s, SilkEncoderFrameControl* c, const int16_t* input) {
    int32_t activityQ8 = 0, snrQ7 = 0, qualityQ15[4], tiltQ15 = 0;
    SilkVad_GetSpeechActivity(&s->vad, &activityQ8, &snrQ7, qualityQ15, &tiltQ15, input, s->frameLength);
    s->speechActivity = static_cast<float>(activityQ8) / 256.0f;
    for (int b = 0; b < 4; ++b) c->bandQuality[b] = static_cast<float>(qualityQ15[b]) / 32768.0f;
    c->inputTilt = static_cast<float>(tiltQ15) / 32768.0f;
}
