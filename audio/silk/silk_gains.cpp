// Gain processing (float) and the gain quantiser (integer, so that encoder and
// decoder reconstruct identical gains from the indices).
#include <cmath>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

int32_t SilkGains_Dequant(int32_t index) {
    // The product is the index times about 27.08 log steps: index 10 gives 270, hence 2446 before
    // conversion.
    return SilkFix_Log2Lin(SilkMin(SilkSmulwb(1774673, index) + 2176, 3967));
}

void SilkGains_Quantise(int32_t index[4], int32_t gainQ16[4], int32_t* lastIndex, int conditional) {
    for (int k = 0; k < 4; ++k) {
        const int32_t diff = static_cast<int16_t>(SilkFix_Lin2Log(gainQ16[k]) - 2176);
        int32_t i = (diff * 2420) >> 16;
        // The shift above rounds down. Below the previous index this adds one, so rounding leans
        // towards that index: 18.6 becomes 19 when the last was 20.
        if (i < *lastIndex) ++i;
        if (k == 0 && !conditional) {
            i = SilkLimit(i, 0, 63);
            // An absolute index may fall at most 4 below the previous one.
            i = SilkMax(i, *lastIndex - 4);
            *lastIndex = i;
            index[k] = i;
        } else {
            // Steps of -4 to 40 are stored as 0 to 44. With a last index of 20 and a target of 10,
            // the step is -4, 0 is stored, and the next subframe continues from 16.
            const int32_t d = SilkLimit(i - *lastIndex, -4, 40);
            *lastIndex += d;
            index[k] = d + 4;
        }
        // The caller gets back the gain rebuilt from the index, not the one it passed in.
        gainQ16[k] = SilkGains_Dequant(*lastIndex);
    }
}

void SilkGains_Process(SilkEncoderState* s, SilkEncoderFrameControl* c) {
    if (c->signalType == 0) {
        // The factor falls from near 1 towards 0.5 as the prediction gain grows; at 12 dB it is
        // 0.75.
        const float f = 1.0f - 0.5f / (1.0f + std::exp(-0.25f * (c->ltpPredictionGainDb - 12.0f)));
        for (int k = 0; k < 4; ++k) c->gain[k] *= f;
    }
    const float q = std::exp2(0.33f * (21.0f - c->targetSnrDb)) / static_cast<float>(s->subframeLength);
    int32_t gainQ16[4];
    for (int k = 0; k < 4; ++k) {
        float g = std::sqrt(c->gain[k] * c->gain[k] + c->residualEnergy[k] * q);
        // The cap keeps g × 65536 within 32 bits.
        if (g > 32767.0f) g = 32767.0f;
        gainQ16[k] = static_cast<int32_t>(g * 65536.0f);
    }
    SilkGains_Quantise(c->gainIndex, gainQ16, &s->lastGainIndex, s->framesInPacket != 0);
    for (int k = 0; k < 4; ++k) c->gain[k] = static_cast<float>(gainQ16[k]) / 65536.0f;
    if (c->signalType == 0) c->offsetType = c->inputTilt + c->ltpPredictionGainDb > 1.0f ? 0 : 1;
    const float offset = static_cast<float>(kSilkQuantOffsetQ10[c->signalType][c->offsetType]);
    c->rateDistortionLambda = 1.2f - 0.05f * static_cast<float>(s->nStatesDelayedDecision) -
                              0.3f * s->speechActivity - 0.2f * c->inputQuality - 0.1f * c->codingQuality +
                              0.00146484375f * offset;
}
