// Frame decoding: rate switching, reconstruction and the per-frame pipeline
// (parse or conceal, glue, comfort noise, high-pass).
#include "audio/silk/silk_decoder.h"

#include <algorithm>
#include <cstring>

#include "audio/silk/silk_fix.h"

void SilkDecoder_ShortTermSynthesis(int32_t* stateQ14, int16_t* out, const int32_t* residual, const int16_t* a,
                                    int order, int n, int32_t gain) {
    // The LPC synthesis filter over `n` samples, newest state first; the
    // state keeps kSilkMaxOrder values before the subframe and moves on.
    for (int i = 0; i < n; ++i) {
        int32_t v = residual[i];
        // Q14 state times Q12 coefficient, shifted down by 16, lands in the Q10 of the residual.
        for (int j = 0; j < order; ++j) v = SilkSmlawb(v, stateQ14[kSilkMaxOrder + i - 1 - j], a[j]);
        // The state is stored before the gain is applied, which is why SilkDecoder_DecodeCore must
        // rescale it whenever the gain changes.
        stateQ14[kSilkMaxOrder + i] = SilkShlW(v, 4);
        out[i] = SilkSat16(SilkRshiftRound(SilkSmulww(v, gain), 10));
    }
    std::memmove(stateQ14, stateQ14 + n, sizeof(int32_t) * kSilkMaxOrder);
}

void SilkDecoder_SetInternalRate(SilkDecoderState* s, int32_t rateKhz) {
    // An unchanged rate keeps all prediction memory, so consecutive packets run on seamlessly; a
    // real change falls through to the reset below.
    if (rateKhz == s->rateKhz) return;
    s->rateKhz = rateKhz;
    s->frameLength = 20 * rateKhz;
    s->subframeLength = 5 * rateKhz;
    if (rateKhz == 8) {
        s->lpcOrder = 10;
        s->nlsfCodebooks[0] = &kSilkNlsfCodebookOrder10Voiced;
        s->nlsfCodebooks[1] = &kSilkNlsfCodebookOrder10Unvoiced;
    } else {
        s->lpcOrder = 16;
        s->nlsfCodebooks[0] = &kSilkNlsfCodebookOrder16Voiced;
        s->nlsfCodebooks[1] = &kSilkNlsfCodebookOrder16Unvoiced;
    }
    const int rateIndex = rateKhz == 8 ? 0 : rateKhz == 12 ? 1 : rateKhz == 16 ? 2 : 3;
    s->highPassDen = kSilkHighPassDen[rateIndex];
    s->highPassNum = kSilkHighPassNum;
    // Only the carried-over part needs clearing, as synthesis writes the entries behind it before
    // reading them.
    std::memset(s->stStateQ14, 0, sizeof(int32_t) * kSilkMaxOrder);
    std::fill(s->outHistory, s->outHistory + kSilkMaxFrameLength, int16_t{0});
    std::memset(s->prevNlsfQ15, 0, sizeof(s->prevNlsfQ15));
    s->prevPitchLag = 100;
    s->prevGainIndex = 1;
    s->prevSignalType = 0;
    // Makes the next parse ignore interpolation, since the previous NLSFs were just zeroed.
    s->firstFrameAfterReset = 1;
}

void SilkDecoder_DecodeCore(SilkDecoderState* s, SilkFrameParams* p, int16_t* out, const int32_t* pulses) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int order = s->lpcOrder;
    const int32_t offset = kSilkQuantOffsetQ10[p->signalType & 1][p->offsetType & 1];

    int32_t seed = p->seed;
    for (int i = 0; i < L; ++i) {
        // The generator's sign decides whether each excitation sample is flipped, and the pulse is
        // added to the seed afterwards. Both steps must keep this order, or every later sign in
        // the frame can change.
        seed = SilkRand(seed);
        int32_t e = SilkAddW(SilkMulW(pulses[i], 1024), offset);
        if (seed < 0) e = SilkSubW(0, e);
        s->excitationQ10[i] = e;
        seed = SilkAddW(seed, pulses[i]);
    }
    const bool interpolated = p->nlsfInterpQ2 < 4;

    for (int k = 0; k < kSilkSubframes; ++k) {
        const int16_t* a = p->predCoefQ12[k >> 1];
        const int16_t* taps = p->ltpTapsQ14[k];
        const int32_t gain = p->gainsQ16[k];
        // A gain of 4.0 (262144 in Q16) gives about 16384, or 0.25. The lower bound avoids a
        // division by zero, and the cap of 32767 lets the value be shifted left by 16 further down
        // without overflow.
        const int32_t inv = SilkMin(SilkFix_Inverse32VarQ(SilkMax(gain, 1), 32), 32767);
        // The ratio of new to old inverse gain in Q16: going from 16384 to 8192 gives 32768, which
        // halves the stored states. 65536 means no change.
        const int32_t adj = inv != s->prevInvGainQ16 ? SilkFix_Div32VarQ(inv, s->prevInvGainQ16, 16) : 65536;

        bool voiced = p->signalType == 0;
        int32_t lag = p->pitchLags[k];
        static const int16_t kTransitionTaps[kSilkLtpOrder] = {0, 0, 4096, 0, 0};
        // When an unvoiced frame follows a loss and the last signal type was voiced, the first two
        // subframes use the long-term path with the previous lag and a single centre tap of 4096,
        // or 0.25 in Q14.
        if (s->lossCount != 0 && s->prevSignalType == 0 && p->signalType == 1 && k < 2) {
            voiced = true;
            taps = kTransitionTaps;
            lag = s->prevPitchLag;
            p->pitchLags[k] = lag;
        }
        const int pos = L + k * N;
        if (voiced) {
            // The long-term history is rebuilt from past output whenever the LPC filter changes:
            // at the frame start, and at subframe 2 if the first half used interpolated
            // coefficients.
            if (k == 0 || (k == 2 && interpolated)) {
                // The filter starts from a zero state, so its first `order` outputs are warm-up
                // and go unused. With L 320, lag 100 and order 16, start is 202: 118 samples are
                // filtered and the last 102 kept. The longest decoded lag still fits: at 8 kHz,
                // 160 - 144 - 10 - 2 = 4.
                const int start = L - lag - order - 2;
                int16_t whitened[kSilkMaxFrameLength];
                int32_t zeroState[kSilkMaxOrder] = {};
                SilkFix_LpcAnalysis(s->outHistory + start + k * N, a, zeroState, whitened, L - start, order);
                int32_t scale = SilkShlW(inv, 16);
                // Applied only at the frame start, where the history comes entirely from the
                // previous frame. The shift by 2 makes up for the Q14 factor.
                if (k == 0) scale = SilkShlW(SilkSmulwb(scale, p->ltpScaleQ14), 2);
                for (int i = 0; i < lag + 2; ++i) {
                    s->ltpStateQ16[pos - i - 1] = SilkSmulwb(scale, whitened[L - start - i - 1]);
                }
            } else if (adj != 65536) {
                // The filter is unchanged here, so rescaling the history to the new gain is
                // enough.
                for (int i = 0; i < lag + 2; ++i) {
                    s->ltpStateQ16[pos - i - 1] = SilkSmulww(adj, s->ltpStateQ16[pos - i - 1]);
                }
            }
        }
        // Needed for unvoiced subframes too, and before the new inverse gain is stored, because
        // `adj` relates the state to the old one.
        for (int i = 0; i < kSilkMaxOrder; ++i) s->stStateQ14[i] = SilkSmulww(adj, s->stStateQ14[i]);
        s->prevInvGainQ16 = inv;

        int32_t* residual = s->residualQ10 + k * N;
        const int32_t* exc = s->excitationQ10 + k * N;
        if (voiced) {
            for (int i = 0; i < N; ++i) {
                const int n = pos + i;
                int32_t pred = 0;
                // The five taps are centred on the lag and reach from n - lag + 2 back to n - lag
                // - 2, hence the lag + 2 history entries prepared above.
                for (int j = 0; j < kSilkLtpOrder; ++j) pred = SilkSmlawb(pred, s->ltpStateQ16[n - lag + 2 - j], taps[j]);
                residual[i] = SilkAddW(exc[i], SilkRshiftRound(pred, 4));
                s->ltpStateQ16[n] = SilkShlW(residual[i], 6);
            }
        } else {
            std::memcpy(residual, exc, sizeof(int32_t) * static_cast<size_t>(N));
        }

        // Output goes behind the previous frame in `outHistory`, because the rebuild at subframe 2
        // reads the first two subframes from there.
        SilkDecoder_ShortTermSynthesis(s->stStateQ14, s->outHistory + L + k * N, residual, a, order, N, gain);
    }
    std::memcpy(out, s->outHistory + L, sizeof(int16_t) * static_cast<size_t>(L));
}

int32_t SilkCodec_DecodeFrame(SilkDecoderState* s, int16_t* out, int16_t* outCount, const uint8_t* payload,
                              int32_t length, int lost, int32_t* decodedBytes) {
    int L = s->frameLength;
    SilkFrameParams p;
    std::memset(&p, 0, sizeof(p));
    *decodedBytes = 0;
    int32_t result = 0;
    bool conceal = lost != 0;
    if (!conceal) {
        const int32_t r0 = s->rateKhz;
        // Only the first frame of a packet loads the payload; later frames continue with the same
        // range decoder state. A null payload counts as empty.
        if (s->framesDecoded == 0) SilkRangeDecoder_Init(&s->rc, payload, payload != nullptr ? length : 0);
        int32_t pulses[kSilkMaxFrameLength];
        SilkDecoder_DecodeParameters(s, &p, pulses, 1);
        if (s->rc.error != 0) {
            s->bytesLeft = 0;
            // The failed parse may already have switched the rate. Going back restores the frame
            // length for concealment, though the memories cleared by the switch stay cleared.
            SilkDecoder_SetInternalRate(s, r0);
            *decodedBytes = length;
            result = s->rc.error == silk_rc::kPayloadTooLong ? -11 : -12;
            // Concealment must not start from a half-parsed frame.
            std::memset(&p, 0, sizeof(p));
            conceal = true;
        } else {
            *decodedBytes = length - s->bytesLeft;
            ++s->framesDecoded;
            // The parse may have changed the rate, so the length read on entry can be stale.
            L = s->frameLength;
            SilkDecoder_DecodeCore(s, &p, out, pulses);
            SilkPlc_CheckRate(s);
            SilkPlc_Update(s, &p);
            // Cleared only now, because the parser and SilkDecoder_DecodeCore both use the count
            // to treat the first frame after a loss differently.
            s->lossCount = 0;
            s->prevSignalType = p.signalType;
            s->firstFrameAfterReset = 0;
        }
    }
    if (conceal) {
        L = s->frameLength;
        SilkPlc_CheckRate(s);
        SilkPlc_Conceal(s, &p, out);
        ++s->lossCount;
    }
    // Saved before glue, comfort noise and the high-pass alter `out`, so that the next frame
    // predicts from the plain synthesis.
    std::memcpy(s->outHistory, out, sizeof(int16_t) * static_cast<size_t>(L));
    SilkPlc_GlueFrames(s, out, L);
    SilkCng_Apply(s, &p, out, L);
    SilkFix_Biquad(out, s->highPassNum, s->highPassDen, s->highPassState, out, L);
    *outCount = static_cast<int16_t>(L);
    // Also runs for concealed frames, so a following frame picks up the lag that concealment left
    // in `p`.
    s->prevPitchLag = p.pitchLags[3];
    return result;
}
