// The encoder's input filters: the high-pass whose cutoff follows the
// talker's pitch, and the low-pass that fades the top band out before the
// internal rate is lowered (or back in after it was raised). Both run in
// fixed point through one Q28 biquad.
#include <cmath>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

namespace {
// Q28 numerators, one row per stage of the fade, to be used with the same row of kTransitionA. In
// row 0 the poles nearly cancel the zeros, so almost the whole band passes; row 4 cuts lowest.
constexpr int32_t kTransitionB[5][3] = {{250767114, 501534038, 250767114}, {209867381, 419732057, 209867381},
                                        {170987846, 341967853, 170987846}, {131531482, 263046905, 131531482},
                                        {89306658, 178584282, 89306658}};
constexpr int32_t kTransitionA[5][2] = {{506393414, 239854379}, {411067935, 169683996}, {306733530, 116694253},
                                        {185807084, 77959395},  {35497197, 57401098}};

// The multiplier is a signed 16-bit value, so a fraction of 32768 or more would turn negative. The
// upper half therefore starts at hi and steps back: 49152 becomes hi plus 16384/65536 of (lo -
// hi). Exactly 32768 fits neither way and takes the midpoint.
int32_t InterpolateOne(int32_t lo, int32_t hi, int32_t fraction) {
    if (fraction == 0) return lo;
    if (fraction < 32768) return SilkSmlawb(lo, hi - lo, fraction);
    if (fraction == 32768) return (lo + hi) >> 1;
    return SilkSmlawb(hi, lo - hi, 65536 - fraction);
}
}  // namespace

// Transposed direct form II: two state words carry the filter from call to call. Each input is
// read before its output is written, so out may be in. The feedback coefficients are negated and
// split at 14 bits because one multiply takes only 16 bits of them; the high part fits while a[0]
// stays below 2.0 in magnitude.
void SilkBiquadQ28(const int16_t* in, const int32_t b[3], const int32_t a[2], int32_t state[2], int16_t* out,
                   int length) {
    const int32_t a0Low = (-a[0]) & 0x3FFF;
    const int32_t a0High = (-a[0]) >> 14;
    const int32_t a1Low = (-a[1]) & 0x3FFF;
    const int32_t a1High = (-a[1]) >> 14;
    for (int n = 0; n < length; ++n) {
        const int32_t x = in[n];
        // Q28 times a sample, less 16 bits, is Q12, the format of the states; the shift by 2 makes
        // v Q14.
        const int32_t v = SilkShlW(SilkAddW(state[0], SilkSmulwb(b[0], x)), 2);
        state[0] = SilkAddW(SilkAddW(state[1], (((SilkSmulwb(v, a0Low) >> 13) + 1) >> 1)),
                            SilkAddW(SilkSmulwb(v, a0High), SilkSmulwb(b[1], x)));
        state[1] = SilkAddW(SilkAddW((((SilkSmulwb(v, a1Low) >> 13) + 1) >> 1), SilkSmulwb(v, a1High)),
                            SilkSmulwb(b[2], x));
        // Adding 16383 rounds up: v = 1 gives 1, v = 0 gives 0. The sum is 64-bit so that it
        // cannot wrap near the top of the range.
        out[n] = SilkSat16(static_cast<int32_t>((static_cast<int64_t>(v) + 16383) >> 14));
    }
}

void SilkEncoder_InterpolateTransitionCoef(int32_t b[3], int32_t a[2], int row, int32_t fractionQ16) {
    // Row 4 has no successor to interpolate towards, so it is used as it stands and the fraction
    // is ignored.
    if (row >= 4) {
        for (int i = 0; i < 3; ++i) b[i] = kTransitionB[4][i];
        for (int i = 0; i < 2; ++i) a[i] = kTransitionA[4][i];
        return;
    }
    for (int i = 0; i < 3; ++i) b[i] = InterpolateOne(kTransitionB[row][i], kTransitionB[row + 1][i], fractionQ16);
    for (int i = 0; i < 2; ++i) a[i] = InterpolateOne(kTransitionA[row][i], kTransitionA[row + 1][i], fractionQ16);
}

// Each call moves the fade on by one step. At the end of a fade the count holds, and the filter
// keeps running on its last row, until SilkEncoder_ControlBandwidth clears the count in a frame
// without voice activity.
void SilkEncoder_BandwidthTransitionFilter(SilkEncoderState* s, int16_t* out, const int16_t* in, int length) {
    const int32_t c = s->transitionCount;
    if (c <= 0) {
        if (out != in) for (int i = 0; i < length; ++i) out[i] = in[i];
        return;
    }
    int row = 0;
    int32_t fraction = 0;
    if (s->transitionUp == 1) {
        if (c >= 256) {
            row = 0;
        } else {
            // Fading in walks the rows backwards, 64 calls per row: c = 100 gives 156 * 1024 =
            // 159744, which is row 2 with fraction 28672.
            row = ((256 - c) * 1024) >> 16;
            fraction = (256 - c) * 1024 - row * 65536;
            s->transitionCount = c + 1;
        }
    } else {
        if (c >= 128) {
            row = 4;
        } else {
            // Fading out takes 32 calls per row, twice as fast: c = 100 gives row 3 with fraction
            // 4 * 2048 = 8192.
            row = c >> 5;
            fraction = (c & 31) * 2048;
            s->transitionCount = c + 1;
        }
    }
    int32_t b[3], a[2];
    SilkEncoder_InterpolateTransitionCoef(b, a, row, fraction);
    SilkBiquadQ28(in, b, a, s->transitionState, out, length);
}

// Reads the band quality and speech activity that SilkEncoder_RunVad stores, so the detector has
// to run on the frame first.
void SilkEncoder_HighPassVariableCutoff(SilkEncoderState* s, SilkEncoderFrameControl* c, int16_t* out,
                                        const int16_t* in) {
    if (s->prevSignalType == 0 && s->prevPitchLag > 0) {
        const float f = std::log2(1000.0f * static_cast<float>(s->sampleRateKhz) / static_cast<float>(s->prevPitchLag));
        const float q = c->bandQuality[0];
        // The target is the pitch in log2 Hz, drawn towards 80 Hz (6.321928) as the lowest band's
        // quality rises. At 16 kHz, lag 100 is 160 Hz, or 7.32; quality 0.5 makes the target 7.12.
        float d = f - q * q * (f - 6.321928f) + 0.5f * (0.6f - q) - s->cutoffSmooth1;
        // Downward moves weigh three times as much, so the cutoff gives way quickly when the pitch
        // falls.
        if (d < 0) d *= 3.0f;
        d = d < -0.4f ? -0.4f : (d > 0.4f ? 0.4f : d);
        s->cutoffSmooth1 += 0.1f * s->speechActivity * d;
    }
    // The second smoother runs in unvoiced frames too and closes 1.5 % of the gap per call.
    s->cutoffSmooth2 += 0.015f * (s->cutoffSmooth1 - s->cutoffSmooth2);
    float cutoff = std::exp2(s->cutoffSmooth2);
    cutoff = cutoff < 80.0f ? 80.0f : (cutoff > 150.0f ? 150.0f : cutoff);
    c->highPassCutoffHz = cutoff;
    // Single precision throughout, as the rest of the analysis.
    const float fc = cutoff * 2.8274333133295944f / (1000.0f * static_cast<float>(s->sampleRateKhz));
    const float r = 1.0f - 0.92f * fc;
    int32_t b[3], a[2];
    // The numerator r * (1, -2, 1) sums to zero, which removes DC.
    b[0] = SilkFlp_FloatToInt(r * 268435456.0f);
    b[2] = b[0];
    b[1] = SilkFlp_FloatToInt(-r * 536870912.0f);
    // The poles have radius r and an angle of about fc, since 1 - fc * fc / 2 approximates its
    // cosine.
    a[0] = SilkFlp_FloatToInt(-r * 536870912.0f * (1.0f - 0.5f * fc * fc));
    a[1] = SilkFlp_FloatToInt((r * 268435456.0f) * r);
    SilkBiquadQ28(in, b, a, s->highPassState, out, s->frameLength);
}
