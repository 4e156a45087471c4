// Encoder control: the internal rate (with its hysteresis), the input
// resampler, packet duration, complexity presets, the target SNR for the
// bitrate, the redundancy settings, DTX, and the wide-band input detector.
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

namespace {

constexpr int32_t kRateTable8[8] = {0, 8000, 9000, 11000, 13000, 16000, 22000, 100000};
constexpr int32_t kRateTable12[8] = {0, 10000, 12000, 14000, 17000, 21000, 28000, 100000};
constexpr int32_t kRateTable16[8] = {0, 11000, 14000, 17000, 21000, 26000, 36000, 100000};
constexpr int32_t kRateTable24[8] = {0, 13000, 16000, 19000, 25000, 32000, 46000, 100000};
constexpr int32_t kSnrStepsQ1[8] = {19, 31, 35, 39, 43, 47, 54, 64};

int32_t StepDown(int32_t r) { return r == 24 ? 16 : (r == 16 ? 12 : 8); }
int32_t StepUp(int32_t r) { return r == 8 ? 12 : (r == 12 ? 16 : 24); }

int32_t RedundancyThreshold(int32_t rateKhz) {
    return rateKhz == 8 ? 9000 : rateKhz == 12 ? 12000 : rateKhz == 16 ? 15000 : 18000;
}

}  // namespace

namespace {

void ApplyComplexityPresets(SilkEncoderState* s, int32_t complexity) {
    const int32_t r = s->sampleRateKhz;
    if (complexity == 0) {
        s->pitchComplexity = 0;
        s->pitchThresholdQ16 = 52429;
        s->pitchOrderSetting = 6;
        s->shapingOrder = 8;
        s->shapeLookahead = 3 * r;
        s->nStatesDelayedDecision = 1;
        s->useNlsfInterpolation = 0;
        s->ltpLowComplexity = 1;
        s->nlsfSurvivors = 2;
        s->warpingQ16 = 0;
        s->complexity = 0;
        return;
    }
    s->pitchComplexity = complexity;
    s->pitchThresholdQ16 = complexity == 1 ? 49152 : 45875;
    s->pitchOrderSetting = complexity == 1 ? 12 : 16;
    s->shapingOrder = complexity == 1 ? 12 : 16;
    s->shapeLookahead = 5 * r;
    s->nStatesDelayedDecision = complexity == 1 ? 2 : 4;
    s->useNlsfInterpolation = complexity == 1 ? 0 : 1;
    s->ltpLowComplexity = 0;
    s->nlsfSurvivors = complexity == 1 ? 4 : 16;
    s->warpingQ16 = 983 * r;
    s->complexity = complexity;
}

}  // namespace

int32_t SilkEncoder_SetupComplexity(SilkEncoderState* s, int32_t complexity) {
    int32_t result = 0;
    const int32_t r = s->sampleRateKhz;
    if (complexity >= 0 && complexity <= 2) {
        ApplyComplexityPresets(s, complexity);
    } else {
        result = silk_enc_err::kComplexity;
        // The presets of the complexity the encoder holds (0 after
        // initialisation) stay, applied at the current rate: their look-ahead
        // and warping are counted in samples of the rate. Kept as they were,
        // a refusal right after a rate change would leave the shaping window
        // reaching past the analysis buffer; refused before any presets were
        // in force, the frames the next calls let through would be coded
        // with no shaping, no quantiser states and no NLSF survivors.
        ApplyComplexityPresets(s, s->complexity);
    }
    s->pitchOrder = SilkMin(s->pitchOrderSetting, s->lpcOrder);
    s->shapeWindowLength = 5 * r + 2 * s->shapeLookahead;
    return result;
}

int32_t SilkEncoder_SetInternalRate(SilkEncoderState* s, int32_t r) {
    if (r == s->sampleRateKhz) return 0;
    std::memset(&s->prefilter, 0, sizeof(s->prefilter));
    s->prefilter.prevLag = 100;
    s->meanGain = s->harmBoostSmooth = s->harmShapeSmooth = s->tiltSmooth = 0;
    s->prevLtpGainDb = s->ltpGainHighPass = 0;
    SilkNsq_Init(&s->mainNsq);
    SilkNsq_Init(&s->lbrrNsq);
    for (auto& slot : s->lbrrSlot) {
        slot.use = 0;
        slot.bytes = 0;
    }
    std::memset(s->prevNlsf, 0, sizeof(s->prevNlsf));
    s->transitionCount = s->transitionUp == 1 ? 1 : 0;
    s->inputBufIndex = 0;
    s->framesInPacket = 0;
    s->packetBytes = 0;
    s->oldestLbrrSlot = 0;
    s->targetBitrate = 0;
    s->prevPitchLag = 100;
    s->prevSignalType = 1;
    s->firstFrameAfterReset = 1;
    s->lastGainIndex = 1;
    s->lbrrLastGainIndex = 1;
    s->sampleRateKhz = r;
    s->lpcOrder = r == 8 ? 10 : 16;
    s->nlsfCodebooks[0] = r == 8 ? &kSilkNlsfCodebookOrder10Voiced : &kSilkNlsfCodebookOrder16Voiced;
    s->nlsfCodebooks[1] = r == 8 ? &kSilkNlsfCodebookOrder10Unvoiced : &kSilkNlsfCodebookOrder16Unvoiced;
    s->nlsfCodebooksFloat[0] = SilkNlsf_FloatCodebook(s->nlsfCodebooks[0]);
    s->nlsfCodebooksFloat[1] = SilkNlsf_FloatCodebook(s->nlsfCodebooks[1]);
    s->frameLength = 20 * r;
    s->subframeLength = 5 * r;
    s->pitchLookahead = 2 * r;
    s->minPitchLag = 3 * r;
    s->maxPitchLag = 18 * r;
    s->pitchWindowLength = 24 * r;
    switch (r) {
        case 8: s->ltpRateWeight = 0.03f; s->thresholdUp = 14000; s->thresholdDown = 0; s->rateTable = kRateTable8; break;
        case 12: s->ltpRateWeight = 0.025f; s->thresholdUp = 18000; s->thresholdDown = 10000; s->rateTable = kRateTable12; break;
        case 16: s->ltpRateWeight = 0.02f; s->thresholdUp = 30000; s->thresholdDown = 14000; s->rateTable = kRateTable16; break;
        default: s->ltpRateWeight = 0.016f; s->thresholdUp = INT32_MAX; s->thresholdDown = 25000; s->rateTable = kRateTable24; break;
    }
    s->rateChanged = 1;
    return 0;
}

int32_t SilkEncoder_ControlBandwidth(SilkEncoderState* s, int32_t bitrate) {
    const int32_t api = s->apiRate;
    int32_t r = s->sampleRateKhz;
    if (r == 0) {
        r = bitrate >= 25000 ? 24 : bitrate >= 14000 ? 16 : bitrate >= 10000 ? 12 : 8;
        r = SilkMin(r, api / 1000);
        return SilkMin(r, s->maxRateKhz);
    }
    if (r * 1000 > api || r > s->maxRateKhz) return SilkMin(api / 1000, s->maxRateKhz);
    if (api > 8000) {
        s->bitrateDiff += s->packetMs * (bitrate - s->thresholdDown);
        s->bitrateDiff = SilkMin(s->bitrateDiff, 0);
        if (s->vadFlag == 0) {
            if (s->transitionCount == 0 && (s->bitrateDiff <= -30000000 || (s->swb.wbDetected && r == 24))) {
                s->transitionCount = 1;
                s->transitionUp = 0;
            } else if (s->transitionCount >= 128 && s->transitionUp == 0) {
                s->transitionCount = 0;
                s->bitrateDiff = 0;
                r = StepDown(r);
            }
            if (r * 1000 < api && bitrate >= s->thresholdUp && s->swb.wbDetected * r < 16 &&
                s->maxRateKhz >= StepUp(r) && r < 24 && s->transitionCount == 0) {
                s->transitionUp = 1;
                s->bitrateDiff = 0;
                r = StepUp(r);
            }
        }
    }
    if (s->transitionUp == 1 && s->transitionCount >= 256 && s->vadFlag == 0) {
        s->transitionCount = 0;
        s->transitionState[0] = s->transitionState[1] = 0;
    }
    return r;
}

namespace {

// The analysis buffer's samples (two frames and 5 ms of look-ahead: 45 ms)
// at the old internal rate c, carried over to the new rate n through the API
// rate A: a temporary resampler takes them from c to A (unless c is A), and
// the re-initialised input resampler from A to n (unless n is A), which
// primes its state with the past signal. The first 45 x n samples come back
// as float (zeros after a conversion that came out shorter). Between frames
// the first 25 ms hold the signal (the previous frame and the look-ahead);
// the rest is overwritten by the next frame's input.
int32_t ConvertLookahead(SilkEncoderState* s, int32_t c, int32_t n) {
    constexpr int32_t kMs = 45;
    constexpr int32_t kMaxApiKhz = 48;
    constexpr int32_t kSlack = 16;  // the resamplers' rounding per 10-ms batch
    int32_t result = 0;
    const int32_t api = s->apiRate;
    const int32_t count = kMs * c;
    int16_t old[kMs * 24];
    for (int32_t i = 0; i < count; ++i) old[i] = SilkFlp_FloatToShort(s->analysisBuf[i]);

    int16_t atApi[kMs * kMaxApiKhz + kSlack];
    int32_t apiCount = count;
    if (c * 1000 == api) {
        for (int32_t i = 0; i < count; ++i) atApi[i] = old[i];
    } else {
        SilkResamplerState temporary;
        result += SilkResampler_Init(&temporary, c * 1000, api);
        apiCount = 0;
        SilkResampler_ProcessCount(&temporary, atApi, old, count, &apiCount);
        apiCount = SilkMin(apiCount, static_cast<int32_t>(sizeof(atApi) / sizeof(atApi[0])));
    }

    int16_t atNew[kMs * 24 + kSlack];
    const int16_t* converted = atApi;
    int32_t newCount = apiCount;
    if (n * 1000 != api) {
        result += SilkResampler_Init(&s->inputResampler, api, n * 1000);
        newCount = 0;
        SilkResampler_ProcessCount(&s->inputResampler, atNew, atApi, apiCount, &newCount);
        newCount = SilkMin(newCount, static_cast<int32_t>(sizeof(atNew) / sizeof(atNew[0])));
        converted = atNew;
    }

    const int32_t target = kMs * n;
    const int32_t take = SilkMin(newCount, target);
    for (int i = 0; i < kSilkAnalysisBufLength; ++i) s->analysisBuf[i] = 0.0f;
    for (int32_t i = 0; i < take; ++i) s->analysisBuf[i] = static_cast<float>(converted[i]);
    return result;
}

}  // namespace

int32_t SilkEncoder_SetupResamplers(SilkEncoderState* s, int32_t n) {
    int32_t result = 0;
    const int32_t c = s->sampleRateKhz;
    if (n == c && s->apiRate == s->prevApiRate) return 0;
    if (c == 0) {
        if (n * 1000 != s->apiRate) result += SilkResampler_Init(&s->inputResampler, s->apiRate, n * 1000);
    } else {
        result += ConvertLookahead(s, c, n);
    }
    s->prevApiRate = s->apiRate;
    return result;
}

void SilkEncoder_LbrrUsage(const SilkEncoderState* s, SilkEncoderFrameControl* c) {
    c->redundancyUse = 0;
    if (!s->redundancyEnabled || s->speechActivity <= 0.5f) return;
    if (s->lossPercent > 5) {
        c->redundancyUse = 2;
    } else if (s->lossPercent > 1) {
        c->redundancyUse = 1;
    }
}

int32_t SilkEncoder_SetupPacketSize(SilkEncoderState* s, int32_t packetMs) {
    // 20 to 100 ms in steps of 20; a new duration forgets both redundancy
    // slots. Any other duration keeps the old one: -3.
    if (packetMs != 20 && packetMs != 40 && packetMs != 60 && packetMs != 80 && packetMs != 100)
        return silk_enc_err::kPacketSize;
    if (packetMs != s->packetMs) {
        s->lbrrSlot[0].use = 0;
        s->lbrrSlot[1].use = 0;
    }
    s->packetMs = packetMs;
    return 0;
}

void SilkEncoder_SetupRate(SilkEncoderState* s, int32_t bitrate) {
    // A new target bitrate: the SNR it buys, interpolated in the rate table
    // of the internal rate.
    if (bitrate != s->targetBitrate) {
        s->targetBitrate = bitrate;
        const int32_t* table = s->rateTable;
        // The interpolation below covers rates under the table's last entry.
        // The top of the accepted range (100,000 bit/s) is that entry: it
        // takes the last step's SNR, not whatever SNR an earlier rate left
        // (0 dB on a new encoder, which would code the highest rate as a
        // few kbit/s of noise).
        if (bitrate >= table[7]) s->bitrateSnrDb = 0.5f * static_cast<float>(kSnrStepsQ1[7]);
        for (int k = 1; k < 8; ++k) {
            if (bitrate < table[k]) {
                const float frac = static_cast<float>(bitrate - table[k - 1]) / static_cast<float>(table[k] - table[k - 1]);
                s->bitrateSnrDb = 0.5f * (static_cast<float>(kSnrStepsQ1[k - 1]) +
                                          frac * static_cast<float>(kSnrStepsQ1[k] - kSnrStepsQ1[k - 1]));
                break;
            }
        }
    }
}

int32_t SilkEncoder_SetupFec(SilkEncoderState* s, int32_t bitrate, int32_t lossPercent) {
    // In-band redundancy only above the rate's threshold and with loss.
    int32_t result = 0;
    s->redundancyEnabled = s->inbandFecFlag;
    if (s->inbandFecFlag > 1) result = silk_enc_err::kInbandFec;
    if (bitrate >= RedundancyThreshold(s->sampleRateKhz)) {
        s->redundancyGainStep = SilkMax(8 - lossPercent / 2, 0);
        if (s->redundancyEnabled && lossPercent > 1) {
            s->fecSnrCompensation = 6.0f - 0.5f * static_cast<float>(s->redundancyGainStep);
        } else {
            s->fecSnrCompensation = 0;
            s->redundancyEnabled = 0;
        }
    } else {
        s->fecSnrCompensation = 0;
        s->redundancyEnabled = 0;
    }
    return result;
}

int32_t SilkEncoder_Control(SilkEncoderState* s, int32_t packetMs, int32_t bitrate, int32_t lossPercent, int32_t dtx,
                            int32_t complexity) {
    if (s->controlledSinceLastPayload) {
        if (s->apiRate != s->prevApiRate && s->sampleRateKhz > 0) return SilkEncoder_SetupResamplers(s, s->sampleRateKhz);
        return 0;
    }
    const int32_t r = SilkEncoder_ControlBandwidth(s, bitrate);
    int32_t result = SilkEncoder_SetupResamplers(s, r);
    result += SilkEncoder_SetupPacketSize(s, packetMs);
    SilkEncoder_SetInternalRate(s, r);
    result += SilkEncoder_SetupComplexity(s, complexity);

    SilkEncoder_SetupRate(s, bitrate);
    s->lossPercent = lossPercent;
    if (lossPercent < 0 || lossPercent > 100) result = silk_enc_err::kLoss;

    result += SilkEncoder_SetupFec(s, bitrate, lossPercent);
    s->dtxEnabled = dtx;
    if (dtx > 1) result = silk_enc_err::kDtx;
    s->controlledSinceLastPayload = 1;
    return result;
}

void SilkSwbDetector_Update(SilkSwbDetector* d, const int16_t* input, int32_t count) {
    static const int32_t kNum[3][3] = {{575, -948, 575}, {575, -221, 575}, {575, 104, 575}};
    static const int32_t kDen[3][2] = {{14613, 6868}, {12883, 7337}, {11586, 7911}};
    const int n = SilkLimit(count, 0, 480);
    int16_t buf[480];
    std::memcpy(buf, input, sizeof(int16_t) * static_cast<size_t>(n));
    for (int i = 0; i < 3; ++i) SilkFix_Biquad(buf, kNum[i], kDen[i], d->biquadState[i], buf, n);
    int32_t energy = 0, shift = 0;
    SilkFix_SumSqrShift(&energy, &shift, buf, n);
    if (energy > ((10 * n) >> shift)) {
        d->samplesAbove += count;
        if (d->samplesAbove > 7200) d->swbDetected = 1;
    } else {
        d->samplesAbove = SilkMax(d->samplesAbove - count, 0);
    }
    if (d->activeSpeechMs > 15000 && d->swbDetected == 0) d->wbDetected = 1;
}

void SilkEncoder_InitDefaults(SilkEncoderState* s) {
    std::memset(s, 0, sizeof(*s));
    s->cutoffSmooth1 = s->cutoffSmooth2 = 6.129283f;
    s->firstFrameAfterReset = 1;
    SilkNsq_Init(&s->mainNsq);
    SilkNsq_Init(&s->lbrrNsq);
    SilkVad_Init(&s->vad);
    s->prevSignalType = 1;
    s->prevPitchLag = 100;
    s->prefilter.prevLag = 100;
    s->lastGainIndex = 1;
    s->lbrrLastGainIndex = 1;
}
