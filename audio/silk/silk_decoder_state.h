// The SILK decoder's records: frame parameters, concealment and comfort-noise
// state, and the decoder state that carries a packet across calls and the
// synthesis memories across packets. Plain records; the caller allocates them.
#pragma once

#include <cstdint>

#include "audio/silk/silk_range_coder.h"
#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"

inline constexpr int kSilkMaxFrameLength = 480;
inline constexpr int kSilkMaxSubframeLength = 120;
inline constexpr int kSilkSubframes = 4;
inline constexpr int kSilkMaxOrder = 16;
inline constexpr int kSilkMaxFramesPerPacket = 5;
inline constexpr int kSilkLtpOrder = 5;

struct SilkFrameParams {
    int32_t pitchLags[kSilkSubframes];
    int32_t gainsQ16[kSilkSubframes];
    int32_t seed;
    int16_t predCoefQ12[2][kSilkMaxOrder];
    int16_t ltpTapsQ14[kSilkSubframes][kSilkLtpOrder];
    int32_t ltpScaleQ14;
    int32_t periodicity;
    int32_t rateLevel;
    int32_t offsetType;
    int32_t signalType;  // 0 voiced, 1 unvoiced
    int32_t nlsfInterpQ2;
};

struct SilkPlcState {
    int32_t pitchLagQ8;
    int16_t ltpTapsQ14[kSilkLtpOrder];
    int16_t prevLpcQ12[kSilkMaxOrder];
    int32_t lastFrameLost;
    int32_t noiseSeed;
    int16_t noiseScaleQ14;
    int32_t concEnergy;
    int32_t concEnergyShift;
    int16_t prevLtpScaleQ14;
    int32_t prevGainsQ16[kSilkSubframes];
    int32_t rateKhz;
};

struct SilkCngState {
    int32_t excitationQ10[kSilkMaxFrameLength];
    int32_t smoothNlsfQ15[kSilkMaxOrder];
    int32_t synthState[kSilkMaxOrder];
    int32_t smoothGainQ16;
    int32_t seed;
    int32_t rateKhz;
};

struct SilkDecoderState {
    SilkRangeCoderState rc;
    int32_t prevInvGainQ16;
    // Long-term history: previous frame, current frame, and two guard entries
    // that concealment's sub-sample lags may touch (always zero taps there).
    int32_t ltpStateQ16[2 * kSilkMaxFrameLength + 2];
    int32_t stStateQ14[kSilkMaxOrder + kSilkMaxSubframeLength];
    int32_t excitationQ10[kSilkMaxFrameLength];
    int32_t residualQ10[kSilkMaxFrameLength];
    int16_t outHistory[2 * kSilkMaxFrameLength];
    int32_t prevPitchLag;
    int32_t prevGainIndex;
    int32_t prevTypeOffset;
    int32_t highPassState[2];
    const int32_t* highPassDen;
    const int32_t* highPassNum;
    int32_t rateKhz;
    int32_t prevApiRate;
    int32_t frameLength;
    int32_t subframeLength;
    int32_t lpcOrder;
    int32_t prevNlsfQ15[kSilkMaxOrder];
    int32_t firstFrameAfterReset;
    int32_t bytesLeft;
    int32_t framesDecoded;
    int32_t framesInPacket;
    int32_t moreFrames;
    int32_t terminator;
    SilkResamplerState resampler;
    const SilkNlsfCodebook* nlsfCodebooks[2];  // [signal type]
    int32_t vadFlag;
    int32_t framesWithoutRedundancy;
    int32_t redundancyOffset;
    SilkCngState cng;
    int32_t lossCount;
    int32_t prevSignalType;
    SilkPlcState plc;
};
