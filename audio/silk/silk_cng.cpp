// Comfort noise: learns the background's spectrum and level from frames
// without voice activity and adds it to concealed frames.
#include <cstring>

#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"

void SilkCng_Reset(SilkDecoderState* s) {
    SilkCngState& cng = s->cng;
    const int order = s->lpcOrder;
    // Evenly spaced values stand for a flat spectrum: order 16 gives 1927, 3854 and on to 30832.
    // With the gain at 0 the excitation is silent until a frame has been learned.
    const int32_t step = 32767 / (order + 1);
    for (int i = 0; i < kSilkMaxOrder; ++i) cng.smoothNlsfQ15[i] = i < order ? (i + 1) * step : 0;
    cng.smoothGainQ16 = 0;
    cng.seed = 3176576;
}

void SilkCng_Excitation(int16_t* out, const int32_t* excitationQ10, int32_t gainQ16, int length, int32_t* seed) {
    // Halved until it is no more than length, which bounds the random index into the history: 160
    // samples give 127.
    int32_t mask = 255;
    while (mask > length) mask >>= 1;
    int32_t r = *seed;
    for (int i = 0; i < length; ++i) {
        r = SilkRand(r);
        const int index = (r >> 24) & mask;
        // Q10 times a Q16 gain leaves Q10, and the rounding shift by 10 gives whole samples: 2048
        // at gain 65536 becomes 2.
        out[i] = SilkSat16(SilkRshiftRound(SilkSmulww(excitationQ10[index], gainQ16), 10));
    }
    *seed = r;
}

void SilkCng_Apply(SilkDecoderState* s, const SilkFrameParams* p, int16_t* signal, int length) {
    SilkCngState& cng = s->cng;
    const int order = s->lpcOrder;
    const int N = s->subframeLength;
    // Values learned at another rate describe another frequency range, so learning starts over.
    if (cng.rateKhz != s->rateKhz) {
        SilkCng_Reset(s);
        cng.rateKhz = s->rateKhz;
    }
    if (s->lossCount == 0) {
        if (s->vadFlag == 0) {
            for (int i = 0; i < order; ++i) {
                // Moves about a quarter of the way: from 4000 towards 8000 gives 4997.
                cng.smoothNlsfQ15[i] = SilkSmlawb(cng.smoothNlsfQ15[i], SilkSubW(s->prevNlsfQ15[i], cng.smoothNlsfQ15[i]), 16348);
            }
            int loudest = 0;
            int32_t maxGain = 0;
            for (int k = 0; k < kSilkSubframes; ++k) {
                if (p->gainsQ16[k] > maxGain) {
                    maxGain = p->gainsQ16[k];
                    loudest = k;
                }
            }
            // The newest subframe goes in front, where the masked index can reach it, and the
            // oldest drops out; the ranges overlap, hence memmove.
            std::memmove(cng.excitationQ10 + N, cng.excitationQ10, sizeof(int32_t) * static_cast<size_t>(3 * N));
            std::memcpy(cng.excitationQ10, s->excitationQ10 + loudest * N, sizeof(int32_t) * static_cast<size_t>(N));
            for (int k = 0; k < kSilkSubframes; ++k) {
                cng.smoothGainQ16 = SilkSmlawb(cng.smoothGainQ16, SilkSubW(p->gainsQ16[k], cng.smoothGainQ16), 4634);
            }
        }
        // Clears the filter memory on received frames, so a run of losses starts from silence and
        // carries its state from one concealed frame to the next.
        std::memset(cng.synthState, 0, sizeof(cng.synthState));
        return;
    }
    int16_t noise[kSilkMaxFrameLength];
    SilkCng_Excitation(noise, cng.excitationQ10, cng.smoothGainQ16, length, &cng.seed);
    int16_t lpc[kSilkMaxOrder];
    SilkNlsf_ToLpcStable(lpc, cng.smoothNlsfQ15, order);
    int16_t filtered[kSilkMaxFrameLength];
    if (order == 16) {
        SilkFix_LpcSynthesisOrder16(noise, lpc, 1 << 26, cng.synthState, filtered, length);
    } else {
        SilkFix_LpcSynthesis(noise, lpc, 1 << 26, cng.synthState, filtered, length, order);
    }
    for (int i = 0; i < length; ++i) signal[i] = SilkSat16(signal[i] + filtered[i]);
}
