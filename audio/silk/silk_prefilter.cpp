// Prefilter: turns the current frame into the perceptually weighted signal
// that the noise-shaping quantiser codes (warped short-term analysis, a
// first-order emphasis with the prefilter gain, then harmonic, tilt and
// low-frequency shaping). Float.
#include <cstring>

#include "audio/silk/silk_encoder.h"

// The ring index runs downwards, so pos + lag is the value written lag samples ago; the masks need
// a power-of-two buffer length. A lag of 0 turns the harmonic part off.
void SilkPrefilter_ShapeSubframe(SilkPrefilterState* p, const float* in, float* out, const float fir[3], float tilt,
                                 float lfMa, float lfAr, int lag, int length) {
    for (int i = 0; i < length; ++i) {
        p->harmonicIndex = (p->harmonicIndex - 1) & (kSilkHarmonicBufLength - 1);
        const int pos = p->harmonicIndex;
        float n = 0;
        if (lag > 0) {
            n = fir[0] * p->harmonicBuf[(pos + lag - 1) & (kSilkHarmonicBufLength - 1)] +
                fir[1] * p->harmonicBuf[(pos + lag) & (kSilkHarmonicBufLength - 1)] +
                fir[2] * p->harmonicBuf[(pos + lag + 1) & (kSilkHarmonicBufLength - 1)];
        }
        const float u = in[i] - p->lowFreqArState * tilt;
        const float y = u - (p->lowFreqMaState * lfMa + p->lowFreqArState * lfAr);
        // Stored before the harmonic term is subtracted, so that term is computed from y and does
        // not feed back into itself.
        p->harmonicBuf[pos] = y;
        out[i] = y - n;
        // Both states are replaced only after use: one holds the tilted input u, the other the
        // shaped y.
        p->lowFreqArState = u;
        p->lowFreqMaState = y;
    }
}

// Prediction error over a chain of all-pass sections in place of plain delays; with w = 0 it is an
// ordinary FIR predictor. The loop handles two sections per pass, so order must be even, and st
// holds order + 1 values.
void SilkPrefilter_WarpedAnalysis(float* st, float* residual, const float* coef, const float* input, float w,
                                  int length, int order) {
    for (int n = 0; n < length; ++n) {
        float t2 = st[0] + w * st[1];
        st[0] = input[n];
        float t1 = st[1] + w * (st[2] - t2);
        st[1] = t2;
        float acc = coef[0] * t2;
        for (int i = 2; i < order; i += 2) {
            // Reads st[i + 1] while it still holds the previous sample's value; t1 and t2
            // alternate as section input and output.
            t2 = st[i] + w * (st[i + 1] - t1);
            st[i] = t1;
            acc += coef[i - 1] * t1;
            t1 = st[i + 1] + w * (st[i + 2] - t2);
            st[i + 1] = t2;
            acc += coef[i] * t2;
        }
        st[order] = t1;
        residual[n] = input[n] - (acc + coef[order - 1] * t1);
    }
}

void SilkPrefilter_Run(SilkEncoderState* s, const SilkEncoderFrameControl* c, float* weighted, const float* frame) {
    SilkPrefilterState* p = &s->prefilter;
    const int N = s->subframeLength;
    const int order = s->shapingOrder;
    const float w = static_cast<float>(s->warpingQ16) / 65536.0f;
    for (int k = 0; k < 4; ++k) {
        // An unvoiced frame goes on with the last lag of the frame before.
        const int lag = c->signalType == 0 ? c->pitchLag[k] : p->prevLag;
        const float h = c->harmonicShapeGain[k] * (1.0f - c->harmonicBoost[k]);
        // The taps sum to almost h: h = 0.4 gives about 0.1, 0.2 and 0.1.
        const float fir[3] = {0.25f * h, 0.49998474f * h, 0.25f * h};
        const float* coef = c->shapeAnalysisCoef[k];
        const float* x = frame + k * N;
        float residual[kSilkEncMaxSubframe];
        SilkPrefilter_WarpedAnalysis(p->warpState, residual, coef, x, w, N, order);
        const float b0 = c->prefilterGain[k];
        const float b1 = -c->prefilterGain[k] * (c->harmonicBoost[k] * h + 0.05f + 0.1f * c->codingQuality);
        float v[kSilkEncMaxSubframe];
        // The first sample needs the residual from before this subframe, so lastResidual links
        // subframes and frames.
        v[0] = b0 * residual[0] + b1 * p->lastResidual;
        for (int n = 1; n < N; ++n) v[n] = b0 * residual[n] + b1 * residual[n - 1];
        p->lastResidual = residual[N - 1];
        SilkPrefilter_ShapeSubframe(p, v, weighted + k * N, fir, c->spectralTilt[k], c->lowFreqMaShape[k],
                                    c->lowFreqArShape[k], lag, N);
    }
    // SilkPitch_EstimateCore sets the lags to 0 when it finds no pitch, so a second unvoiced frame
    // in a row gets lag 0.
    p->prevLag = c->pitchLag[3];
}
