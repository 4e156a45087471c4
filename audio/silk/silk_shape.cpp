// Noise-shaping analysis: target SNR and the unquantised gains, the shaping
// filters for the prefilter and the quantiser, low-frequency, tilt and
// harmonic shaping, and the sparseness of unvoiced frames. Float.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"

namespace {

// Runs from the last coefficient down, so each step uses a neighbour that is already changed;
// UndoMonic runs upwards and finds that neighbour still unchanged, which makes it the exact
// inverse. With w = 0.2, {1.0, 0.5} becomes {0.9, 0.5} and back.
void MakeMonic(float* coef, float w, int order) {
    for (int i = order - 1; i > 0; --i) coef[i - 1] -= w * coef[i];
}
void UndoMonic(float* coef, float w, int order) {
    for (int i = 1; i < order; ++i) coef[i - 1] += w * coef[i];
}

}  // namespace

// Correlates the input with the taps of a chain of all-pass sections in place of plain delays; a
// warping of 0 gives ordinary autocorrelation. The loop handles two sections per turn, so order
// must be even, and the arrays limit it to 16. result needs order + 1 entries.
void SilkShape_WarpedAutocorrelation(float* result, const float* input, float warping, int length, int order) {
    double state[17] = {};
    double corr[17] = {};
    const double w = warping;
    for (int n = 0; n < length; ++n) {
        double t1 = input[n];
        double t2;
        for (int i = 0; i < order; i += 2) {
            t2 = state[i] + w * (state[i + 1] - t1);
            state[i] = t1;
            corr[i] += input[n] * t1;
            t1 = state[i + 1] + w * (state[i + 2] - t2);
            state[i + 1] = t2;
            corr[i + 1] += input[n] * t2;
        }
        state[order] = t1;
        corr[order] += input[n] * t1;
    }
    for (int i = 0; i <= order; ++i) result[i] = static_cast<float>(corr[i]);
}

// Solves for prediction coefficients from order + 1 correlations and returns the residual energy.
// The floor keeps the divisor above zero: for silence e is 1e-9 and the coefficients come out as
// 0.
float SilkShape_Levinson(float* coef, const float* r, int order) {
    const double floor = 1e-12 * r[0] + 1e-9;
    double e = r[0] > floor ? r[0] : floor;
    double k = r[1] / e;
    coef[0] = static_cast<float>(k);
    e = e - k * r[1];
    if (e < floor) e = floor;
    for (int i = 1; i < order; ++i) {
        double acc = r[i + 1];
        for (int j = 0; j < i; ++j) acc -= coef[j] * r[i - j];
        k = acc / e;
        // Coefficients are updated in place as mirrored pairs, since both new values need both old
        // ones. With odd i the middle one is its own mirror and follows below.
        for (int j = 0; j < i / 2; ++j) {
            const float a = coef[j];
            const float b = coef[i - 1 - j];
            coef[j] = static_cast<float>(a - k * b);
            coef[i - 1 - j] = static_cast<float>(b - k * a);
        }
        if (i & 1) coef[i / 2] = static_cast<float>(coef[i / 2] - k * coef[i / 2]);
        coef[i] = static_cast<float>(k);
        e = e - k * acc;
        if (e < floor) e = floor;
    }
    return static_cast<float>(e);
}

// Undoes the Levinson recursion from the highest order down and multiplies 1 - k * k along the
// way; a single coefficient of 0.5 gives 0.75. A reflection too close to 1 stops it with a return
// of 1 and the product so far.
int32_t SilkShape_InversePredictionGain(float* invGain, const float* coef, int order) {
    double a[16];
    for (int i = 0; i < order; ++i) a[i] = coef[i];
    double gain = 1.0;
    for (int i = order - 1; i >= 0; --i) {
        const double k = a[i];  // prediction-sign coefficients: the reflection is the last one itself
        if (std::fabs(k) > 0.9999) {
            *invGain = static_cast<float>(gain);
            return 1;
        }
        const double d = 1.0 - k * k;
        gain *= d;
        double tmp[16];
        for (int j = 0; j < i; ++j) tmp[j] = (a[j] + k * a[i - 1 - j]) / d;
        for (int j = 0; j < i; ++j) a[j] = tmp[j];
    }
    *invGain = static_cast<float>(gain);
    return 0;
}

// Turns both filters into their scaled warped form, then shrinks them together while a coefficient
// of either exceeds 3.999. The shrinking works on the original form, so each pass first takes off
// the gain and then the warping, the reverse of how they were put on. With w = 0 just the limit
// has an effect.
void SilkShape_LimitWarpedCoefs(float* syn, float* ana, float w, int order) {
    MakeMonic(syn, w, order);
    MakeMonic(ana, w, order);
    float gSyn = (1.0f - w * w) / (1.0f + w * syn[0]);
    float gAna = (1.0f - w * w) / (1.0f + w * ana[0]);
    for (int i = 0; i < order; ++i) {
        syn[i] *= gSyn;
        ana[i] *= gAna;
    }
    for (int pass = 0; pass < 10; ++pass) {
        float maxAbs = -1.0f;
        int index = 0;
        for (int i = 0; i < order; ++i) {
            const float a = std::fabs(syn[i]) > std::fabs(ana[i]) ? std::fabs(syn[i]) : std::fabs(ana[i]);
            if (a > maxAbs) {
                maxAbs = a;
                index = i;
            }
        }
        if (maxAbs <= 3.999f) return;
        for (int i = 0; i < order; ++i) {
            syn[i] /= gSyn;
            ana[i] /= gAna;
        }
        UndoMonic(syn, w, order);
        UndoMonic(ana, w, order);
        // A peak of 8 at index 0 in the first pass gives 0.99 - 0.8 * 4.001 / 8, about 0.59. A
        // peak further along gets a value nearer 1.
        const float chirp = 0.99f - (0.8f + 0.1f * static_cast<float>(pass)) * (maxAbs - 3.999f) /
                                        (maxAbs * static_cast<float>(index + 1));
        SilkFlp_BandwidthExpand(syn, order, chirp);
        SilkFlp_BandwidthExpand(ana, order, chirp);
        MakeMonic(syn, w, order);
        MakeMonic(ana, w, order);
        gSyn = (1.0f - w * w) / (1.0f + w * syn[0]);
        gAna = (1.0f - w * w) / (1.0f + w * ana[0]);
        for (int i = 0; i < order; ++i) {
            syn[i] *= gSyn;
            ana[i] *= gAna;
        }
    }
}

float SilkShape_WarpedGain(const float* coef, float warping, int order) {
    float d = coef[order - 1];
    for (int i = order - 2; i >= 0; --i) d = -warping * d + coef[i];
    return 1.0f / (1.0f + warping * d);
}

// Fills the shaping fields of c for four subframes; the pitch, band quality and tilt inputs must
// already be set. The smoothed values and mean gain in s carry over to the next frame, so frames
// must come in order.
void SilkShape_Analyse(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* pitchResidual, const float* frame) {
    const float act = s->speechActivity;
    c->targetSnrDb = s->bitrateSnrDb - 0.05f * s->channelBufferMs;
    if (act > 0.5f) c->targetSnrDb -= s->fecSnrCompensation;
    c->inputQuality = 0.5f * (c->bandQuality[0] + c->bandQuality[1]);
    c->codingQuality = SilkFlp_Sigmoid(0.25f * (c->targetSnrDb - 18.0f));
    // Quiet frames ask for less: with activity 0.5 and both qualities at 1, the target falls by 4
    // * 0.25 = 1 dB.
    float snrAdj = c->targetSnrDb - (2.0f + 2.0f * c->inputQuality) * c->codingQuality * (1.0f - act) * (1.0f - act);

    if (c->signalType != 0) {
        snrAdj += (6.0f - 0.4f * c->targetSnrDb) * (1.0f - c->inputQuality);
        const int block = 2 * s->sampleRateKhz;
        float e[10];
        for (int i = 0; i < 10; ++i) {
            // Adding block keeps the logarithm finite in silence and damps changes between very
            // quiet blocks. Ten equal energies give a sum of 0, hence a sigmoid argument of -2.
            e[i] = std::log2(static_cast<float>(SilkFlp_Energy(pitchResidual + i * block, block)) + static_cast<float>(block));
        }
        float sum = 0;
        for (int i = 1; i < 10; ++i) sum += std::fabs(e[i] - e[i - 1]);
        c->sparseness = SilkFlp_Sigmoid(0.4f * (sum - 5.0f));
        c->offsetType = c->sparseness > 0.75f ? 0 : 1;
        snrAdj += 2.0f * (c->sparseness - 0.5f);
    } else {
        c->offsetType = 0;
        c->sparseness = 0;
        snrAdj += 2.0f * s->pitchCorrelation;
    }

    const float base = 0.95f / (1.0f + 1e-6f * c->pitchLpcGain * c->pitchLpcGain);
    const float delta = 0.01f - 0.0075f * c->codingQuality;
    const float w = s->warpingQ16 > 0 ? static_cast<float>(s->warpingQ16) / 65536.0f + 0.01f * c->codingQuality : 0.0f;
    const int order = s->shapingOrder;
    const int N = s->subframeLength;
    const int la = s->shapeLookahead;
    const int winLen = N + 2 * la;

    for (int k = 0; k < 4; ++k) {
        // The window reaches la samples beyond the subframe on both sides, so frame needs that
        // many readable samples before its start and after its end.
        const float* x = frame + k * N - la;
        float windowed[kSilkEncMaxSubframe + 2 * 5 * 24];
        SilkFlp_SineWindow(windowed, x, 1, la);
        std::memcpy(windowed + la, x + la, sizeof(float) * static_cast<size_t>(N));
        SilkFlp_SineWindow(windowed + la + N, x + la + N, 2, la);
        float r[17];
        if (s->warpingQ16 > 0) {
            SilkShape_WarpedAutocorrelation(r, windowed, w, winLen, order);
        } else {
            SilkFlp_Autocorrelation(r, windowed, winLen, order + 1);
        }
        // A slightly raised r[0] keeps the recursion well conditioned.
        r[0] *= 1.00001f;
        float* syn = c->shapeSynthesisCoef[k];
        float* ana = c->shapeAnalysisCoef[k];
        std::memset(syn, 0, sizeof(float) * 16);
        std::memset(ana, 0, sizeof(float) * 16);
        const float energy = SilkShape_Levinson(syn, r, order);
        c->gain[k] = std::sqrt(energy);
        if (s->warpingQ16 > 0) c->gain[k] *= SilkShape_WarpedGain(syn, w, order);
        SilkFlp_BandwidthExpand(syn, order, base + delta);
        std::memcpy(ana, syn, sizeof(float) * static_cast<size_t>(order));
        // Since ana starts as a copy of syn, this ratio brings its total expansion to base -
        // delta.
        SilkFlp_BandwidthExpand(ana, order, (base - delta) / (base + delta));
        float gSyn = 1, gAna = 1;
        // The gains must be taken before LimitWarpedCoefs rewrites the filters. A ratio gSyn /
        // gAna of 0.8 gives a prefilter gain of 0.86.
        SilkShape_InversePredictionGain(&gSyn, syn, order);
        SilkShape_InversePredictionGain(&gAna, ana, order);
        c->prefilterGain[k] = 1.0f - 0.7f * (1.0f - gSyn / gAna);
        SilkShape_LimitWarpedCoefs(syn, ana, w, order);
    }

    // A rise of 6.25 dB halves the gains.
    const float m = std::exp2(-0.16f * snrAdj);
    // Held fixed so that the four subframes share one offset while the mean itself moves.
    const float meanBefore = s->meanGain;
    for (int k = 0; k < 4; ++k) {
        c->gain[k] = m * c->gain[k] + 1.5583291f + meanBefore / 256.0f;
        s->meanGain += 0.001f * act * (c->gain[k] - s->meanGain);
    }

    float scale = 1.05f + 0.1f * c->codingQuality;
    if (c->signalType != 0 && c->inputTilt <= 0) {
        // Tilt and sparseness - 1 are both at most 0 here, so u is not negative and the scale can
        // just fall: tilt -0.5, activity 1 and sparseness 0.5 give u = 0.25, a factor of about
        // 0.946 at 24 kHz.
        const float u = c->inputTilt * act * (c->sparseness - 1.0f);
        if (s->sampleRateKhz == 24) scale *= std::exp2(-0.32f * u);
        else if (s->sampleRateKhz == 16) scale *= std::exp2(-0.16f * u);
    }
    for (int k = 0; k < 4; ++k) c->prefilterGain[k] *= scale;

    const float strength = 3.0f + 1.5f * (c->bandQuality[0] - 1.0f);
    float tiltTarget;
    if (c->signalType != 0) {
        const float b = 1.3f / static_cast<float>(s->sampleRateKhz);
        for (int k = 0; k < 4; ++k) {
            c->lowFreqMaShape[k] = b - 1.0f;
            c->lowFreqArShape[k] = 1.0f - b - 0.6f * strength * b;
        }
        tiltTarget = -0.3f;
    } else {
        for (int k = 0; k < 4; ++k) {
            // Frames of signal type 0 need a nonzero lag in each subframe.
            const float b = 3.0f / static_cast<float>(c->pitchLag[k]) + 0.2f / static_cast<float>(s->sampleRateKhz);
            c->lowFreqMaShape[k] = b - 1.0f;
            c->lowFreqArShape[k] = 1.0f - b - strength * b;
        }
        tiltTarget = -0.3f - 0.245f * act;
    }
    const float shapeTarget = c->signalType == 0 ? std::sqrt(s->pitchCorrelation) *
                                                       (0.3f + 0.2f * (1.0f - (1.0f - c->codingQuality) * c->inputQuality))
                                                 : 0.0f;
    const float boostTarget = 0.1f * (1.0f - c->codingQuality) * s->pitchCorrelation + 0.1f * (1.0f - c->inputQuality);
    // Four steps of 0.4 cover 1 - 0.6^4, about 87 percent, of the way to a target within one
    // frame, which avoids jumps between frames.
    for (int k = 0; k < 4; ++k) {
        s->harmBoostSmooth += 0.4f * (boostTarget - s->harmBoostSmooth);
        s->harmShapeSmooth += 0.4f * (shapeTarget - s->harmShapeSmooth);
        s->tiltSmooth += 0.4f * (tiltTarget - s->tiltSmooth);
        c->harmonicBoost[k] = s->harmBoostSmooth;
        c->harmonicShapeGain[k] = s->harmShapeSmooth;
        c->spectralTilt[k] = s->tiltSmooth;
    }
}
