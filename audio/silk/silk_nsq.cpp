// Noise-shaping quantiser: quantises the prefiltered frame into excitation
// pulses sample by sample so that the decoder's synthesis (long- and
// short-term prediction with the quantised parameters) reproduces what the
// quantiser reconstructed, while the coding noise follows the shaping filters.
// Integer arithmetic in the decoder's conventions; the float parameters are
// converted once per frame.
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nsq_internal.h"

using silk_nsq::Smulbb;
using silk_nsq::Smulwt;

namespace silk_nsq {

// Scales each float parameter by the power of two in its Q suffix and rounds it, so the sample
// loops work on integers alone. LPC coefficients must lie within ±8 and LTP taps within ±2 to fit
// their 16 bits.
void Convert(const SilkEncoderState* s, const SilkEncoderFrameControl* c, const float* input, NsqParams* p) {
    const int order = s->lpcOrder;
    for (int h = 0; h < 2; ++h)
        for (int i = 0; i < 16; ++i)
            p->aQ12[h][i] = i < order ? static_cast<int16_t>(SilkFlp_FloatToInt(c->lpcCoef[h][i] * 4096.0)) : 0;
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 5; ++i) p->bQ14[k][i] = static_cast<int16_t>(SilkFlp_FloatToInt(c->ltpCoef[k][i] * 16384.0));
        for (int i = 0; i < 16; ++i)
            p->arQ13[k][i] = i < s->shapingOrder ? SilkSat16(SilkFlp_FloatToInt(c->shapeSynthesisCoef[k][i] * 8192.0)) : 0;
        const int32_t ar = SilkFlp_FloatToInt(c->lowFreqArShape[k] * 16384.0);
        const int32_t ma = SilkFlp_FloatToInt(c->lowFreqMaShape[k] * 16384.0);
        // Two signed 16-bit gains share one word: AR in the high half, read through Smulwt, and MA
        // in the low half, read through SilkSmulwb. The mask keeps the sign bits of a negative MA
        // out of the AR half.
        p->lfQ14[k] = static_cast<int32_t>((static_cast<uint32_t>(ar) << 16) | (static_cast<uint32_t>(ma) & 0xFFFF));
        p->tiltQ14[k] = SilkFlp_FloatToInt(c->spectralTilt[k] * 16384.0);
        p->harmQ14[k] = SilkFlp_FloatToInt(c->harmonicShapeGain[k] * 16384.0);
        double g = static_cast<double>(c->gain[k]) * 65536.0;
        // Keeps the product inside int32 before conversion: a gain of 32,768 would be 2^31 in Q16,
        // one past the largest value.
        if (g > 2147483000.0) g = 2147483000.0;
        if (g < -2147483000.0) g = -2147483000.0;
        p->gainQ16[k] = SilkFlp_FloatToInt(g);
    }
    p->lambdaQ10 = SilkFlp_FloatToInt(c->rateDistortionLambda * 1024.0);
    p->ltpScaleQ14 = c->signalType == 0 ? kSilkLtpScales[c->ltpScaleIndex] : 0;
    p->offsetQ10 = kSilkQuantOffsetQ10[c->signalType][c->offsetType];
    for (int i = 0; i < s->frameLength; ++i) p->x[i] = SilkFlp_FloatToShort(input[i]);
}

// Re-whitening and the rescaling of every state to the new subframe gain.
// The long-term part mirrors the decoder exactly.
int32_t SilkNsq_ScaleStates(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c, const NsqParams* p,
                 int k, int lag, const int16_t* a, int32_t* ltpQ16, int32_t* xs) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int order = s->lpcOrder;
    const int pos = L + k * N;
    const int32_t gain = p->gainQ16[k];
    // Inverse gain in Q16, 2^32 / gain: a gain of 4.0 (262,144) gives 16,384. The cap keeps it a
    // positive 16-bit factor, so gains of 2.0 and below share one inverse; the floor of 1 avoids
    // dividing by zero.
    const int32_t inv = SilkMin(SilkFix_Inverse32VarQ(SilkMax(gain, 1), 32), 32767);
    const int32_t adj = inv != q->prevInvGainQ16 ? SilkFix_Div32VarQ(inv, q->prevInvGainQ16, 16) : 65536;
    const bool voiced = c->signalType == 0;
    q->rewhiten = 0;
    if (voiced) {
        if (k == 0 || (k == 2 && c->nlsfInterpQ2 < 4)) {
            // The filter starts from a zero state, so its first `order` outputs are no true
            // residual, and starting early lets the copy below skip them. With lag 100 and order
            // 16 it filters 118 samples and reads indices 117 down to 16, as far back as the five
            // taps reach.
            const int start = L - lag - order - 2;
            int16_t whitened[kSilkEncMaxFrame];
            int32_t zeroState[kSilkEncMaxOrder] = {};
            SilkFix_LpcAnalysis(q->outputHistory + start + k * N, a, zeroState, whitened, L - start, order);
            int32_t scale = SilkShlW(inv, 16);
            // The Q14 scale applies to the first subframe alone; the product drops 16 bits and the
            // shift by 2 restores the format.
            if (k == 0) scale = SilkShlW(SilkSmulwb(scale, p->ltpScaleQ14), 2);
            for (int i = 0; i < lag + 2; ++i) ltpQ16[pos - i - 1] = SilkSmulwb(scale, whitened[L - start - i - 1]);
            q->rewhiten = 1;
        } else if (adj != 65536) {
            for (int i = 0; i < lag + 2; ++i) ltpQ16[pos - i - 1] = SilkSmulww(adj, ltpQ16[pos - i - 1]);
        }
    }
    if (adj != 65536) {
        // These histories are kept relative to the gain, so they must follow each change of it
        // before the next sample mixes them with the new xs.
        for (int i = pos - L; i < pos; ++i) q->shapeBuf[i] = SilkSmulww(adj, q->shapeBuf[i]);
        q->lfArState = SilkSmulww(adj, q->lfArState);
        for (int i = 0; i < 32; ++i) q->lpcState[i] = SilkSmulww(adj, q->lpcState[i]);
        for (int i = 0; i < kSilkEncMaxOrder; ++i) q->arState[i] = SilkSmulww(adj, q->arState[i]);
    }
    const int16_t* x = p->x + k * N;
    // Q0 input times the Q16 inverse, shifted down to Q10: 1,000 at inverse 16,384 becomes
    // 256,000, which is 250.0.
    for (int i = 0; i < N; ++i) xs[i] = static_cast<int32_t>((static_cast<int64_t>(x[i]) * inv) >> 6);
    q->prevInvGainQ16 = inv;
    return adj;
}

}  // namespace silk_nsq

// Rounds the Q10 residual, offset already removed, to a pulse, with lambda widening the range that
// gives zero. With lambda 1,024 and offset 100, residuals from -924 to 1,024 give 0, -1,000 gives
// -1, and 2,100 gives 1,588 / 1,024 rounded, 2.
int32_t SilkNsq_Decide(int32_t r, int32_t lambda, int32_t offset) {
    const int32_t half = lambda >> 1;
    if (r < (Smulbb(lambda, offset) >> 10) - half - 512) {
        return r < -half - 1536 ? SilkRshiftRound(r + half, 10) : -1;
    }
    return r > half + 512 ? SilkRshiftRound(r - half, 10) : 0;
}

namespace silk_nsq {

void SilkNsq_Subframe(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c, const NsqParams* p,
                   int k, int lag, const int16_t* a, int32_t* ltpQ16, const int32_t* xs, int8_t* pulses) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int order = s->lpcOrder;
    const int shOrder = s->shapingOrder;
    const bool voiced = c->signalType == 0;
    const int32_t gain = p->gainQ16[k];
    const int32_t offset = p->offsetQ10;
    const int32_t lambda = p->lambdaQ10;
    const int32_t fir = silk_nsq::HarmonicFir(p->harmQ14[k]);
    const int32_t lf = p->lfQ14[k];
    const int32_t tilt = p->tiltQ14[k];
    const int16_t* ar = p->arQ13[k];
    const int16_t* taps = p->bQ14[k];
    int32_t* lpc = q->lpcState;
    const int pos = L + k * N;
    int32_t seed = q->seed;
    for (int i = 0; i < N; ++i) {
        const int n = pos + i;
        seed = SilkRand(seed);
        int32_t pred = 0;
        for (int j = 0; j < order; ++j) pred = SilkSmlawb(pred, lpc[32 + i - 1 - j], a[j]);
        const int32_t ltp = voiced ? silk_nsq::LtpPrediction(ltpQ16, n, lag, taps) : 0;
        for (int j = shOrder - 1; j > 0; --j) q->arState[j] = q->arState[j - 1];
        q->arState[0] = lpc[32 + i - 1];
        int32_t fs = 0;
        for (int j = 0; j < shOrder; ++j) fs = SilkSmlawb(fs, q->arState[j], ar[j]);
        // The Q14 history times Q13 coefficients leaves Q11, so the sum is halved to Q10 before
        // the Q10 tilt term joins it.
        fs = SilkAddW(fs >> 1, SilkSmulwb(q->lfArState, tilt));
        const int32_t fl = SilkAddW(SilkShlW(SilkSmulwb(q->shapeBuf[n - 1], lf), 2), Smulwt(q->lfArState, lf));
        const int32_t fh = silk_nsq::HarmonicShaping(q->shapeBuf, n, lag, fir);
        int32_t r = SilkAddW(SilkSubW(SilkSubW(xs[i], pred), SilkSubW(ltp, fh) >> 4), SilkAddW(fs, fl));
        // The seed's sign flips the residual here and the excitation below, so the decoder can
        // undo the dither from the seed alone.
        if (seed < 0) r = SilkSubW(0, r);
        // Limits the residual to ±64 pulses in Q10, which keeps the result within the int8_t
        // output for a non-negative lambda.
        r = SilkLimit(SilkSubW(r, offset), -65536, 65536);
        const int32_t qv = SilkNsq_Decide(r, lambda, offset);
        pulses[i] = static_cast<int8_t>(qv);
        int32_t e = qv * 1024 + offset;
        if (seed < 0) e = -e;
        const int32_t excitation = SilkAddW(e, SilkRshiftRound(ltp, 4));
        const int32_t y = SilkAddW(excitation, pred);
        q->outputHistory[n] = SilkSat16(SilkRshiftRound(SilkSmulww(y, gain), 10));
        lpc[32 + i] = SilkShlW(y, 4);
        q->lfArState = SilkShlW(SilkSubW(y, fs), 2);
        q->shapeBuf[n] = SilkSubW(SilkSubW(y, fs), fl);
        ltpQ16[n] = SilkShlW(excitation, 6);
        // The pulse feeds the generator, so every later sign depends on the pulses before it; the
        // decoder must add the same values.
        seed = SilkAddW(seed, qv);
    }
    q->seed = seed;
    // The next subframe reads its predictor history from the 32 entries in front of its own
    // samples.
    std::memmove(lpc, lpc + N, sizeof(int32_t) * 32);
}

}  // namespace silk_nsq

void silk_nsq::SilkNsq_Run(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                           const NsqParams* p, int8_t* pulses) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    int32_t ltpQ16[2 * kSilkEncMaxFrame + 2] = {};
    q->seed = c->ditherSeed;
    q->ltpIndex = L;
    q->shapeIndex = L;
    for (int k = 0; k < 4; ++k) {
        const int16_t* a = silk_nsq::SubframeLpcQ12(p, c, k);
        // Unvoiced frames still shape harmonically, using the last lag stored by the previous
        // frame; lagPrev is therefore replaced only after the loop.
        const int lag = c->signalType == 0 ? c->pitchLag[k] : q->lagPrev;
        int32_t xs[kSilkEncMaxSubframe];
        silk_nsq::SilkNsq_ScaleStates(q, s, c, p, k, lag, a, ltpQ16, xs);
        SilkNsq_Subframe(q, s, c, p, k, lag, a, ltpQ16, xs, pulses + k * N);
    }
    q->lagPrev = c->pitchLag[3];
    std::memmove(q->outputHistory, q->outputHistory + L, sizeof(int16_t) * static_cast<size_t>(L));
    std::memmove(q->shapeBuf, q->shapeBuf + L, sizeof(int32_t) * static_cast<size_t>(L));
}

// prevInvGainQ16 starts at 1.0 because SilkNsq_ScaleStates divides by it, and a cleared field
// would be a zero divisor.
void SilkNsq_Init(SilkNsqState* q) {
    std::memset(q, 0, sizeof(*q));
    q->lagPrev = 100;
    q->prevInvGainQ16 = 65536;
}

// The redundant pass has its own state, so it leaves the main histories untouched. Warping selects
// the delayed-decision quantiser even for a single path, because only that one has the warped
// filter. It may rewrite ditherSeed, so the parameters must be written after this call.
void SilkEncoder_Quantise(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* input, int8_t* pulses,
                          int useRedundantState) {
    SilkNsqState* q = useRedundantState ? &s->lbrrNsq : &s->mainNsq;
    silk_nsq::NsqParams p;
    silk_nsq::Convert(s, c, input, &p);
    if (s->nStatesDelayedDecision > 1 || s->warpingQ16 > 0)
        silk_nsq::SilkNsq_RunDelayedDecision(q, s, c, &p, pulses);
    else
        silk_nsq::SilkNsq_Run(q, s, c, &p, pulses);
}
