// The output half of the jitter buffer: the speech history the blocks are
// handed out from, the concealment and background-noise state, and the
// counters of what stretching and concealment did. Part of the instance;
// one thread at a time.
#pragma once

#include <cstdint>

#include "audio/jitter/comfort_noise.h"
#include "audio/jitter/jb_dtmf.h"
#include "audio/jitter/jb_vad.h"

namespace simpleWren {

inline constexpr int kJbHistoryMax = 3390;  // 565 x 6
inline constexpr int kJbMaxVoiced = 750;    // overlap + largest lag at 48 kHz

// What a master tells its slave (24 bytes).
struct JbMasterSlaveRecord {
    int32_t role;   // 1 master, 2 slave
    int32_t extra;  // 1 accelerate not done, 2 pre-emptive expand not done, 3 event with another instruction, 4 event
    int16_t lag1;
    int16_t lag2;
    int16_t bestLag;
    uint32_t playedOut;
    int16_t unplayed;
};
static_assert(sizeof(JbMasterSlaveRecord) == 24);

struct JbExpandState {
    int16_t runCount;
    int16_t lags[3];
    int16_t maxLag;
    int16_t lagIndex;
    int16_t lagDirection;
    int16_t voiced1[kJbMaxVoiced];
    int16_t voiced2[kJbMaxVoiced];
    int16_t lpc[7];  // Q12
    int16_t lpcState[6];
    int32_t unvoicedGain;  // Q13 on the random table
    int16_t voiceMix;      // Q14
    int16_t currentMix;    // Q14
    int16_t mute;          // Q14
    int32_t muteSlope;     // Q20 per sample
    int16_t onset;
    int16_t stopMuting;
    uint32_t seed;
    int16_t increment;
};

struct JbBackgroundNoise {
    int16_t filter[11];  // Q12
    int16_t state[10];
    int32_t scale;  // Q13 on the random table
    int16_t initialized;
    int32_t energy;
    int32_t minTracker;
    uint16_t minFraction;
    int32_t peakTracker;
    int16_t mute;  // Q14
};

struct JbVadHook {
    void* detector;
    JbVadInitFn init;
    JbVadSetModeFn setMode;
    JbVadDetectFn detect;
    int16_t active;
    int16_t mode;
    int16_t speech;          // last decision: 1 speech, 0 none
    int32_t inactiveBlocks;  // blocks since the hook was made inactive
};

struct JbOutputStats {
    uint32_t concealedSamples;
    uint32_t preemptiveSamples;
    uint32_t acceleratedSamples;
    uint32_t concealedVoiceSamples;
    uint32_t concealedNoiseSamples;
    uint32_t alternativeConcealments;
    uint32_t redundantDecodes;
    int32_t stretchCounter;  // samples added by concealment and merge
};

struct JbOutputState {
    int16_t history[kJbHistoryMax];
    int32_t playPosition;
    int32_t endPosition;
    int16_t blockLength;
    int16_t overlap;
    int32_t sampleRate;
    int16_t rateMultiple;
    int16_t lastFrameLength;
    int16_t mode;
    uint32_t playedOut;
    uint32_t playoutTimestamp;
    int16_t outputMute;  // Q14
    JbExpandState expand;
    JbBackgroundNoise noise;
    int16_t backgroundNoiseMode;  // 0 on, 1 fade out after long concealment, 2 off
    ComfortNoiseDecoder* comfortNoise;
    JbDtmfGenerator tone;
    int32_t tonePosition;  // the history holds event tone before this index
    JbVadHook vad;
    JbMasterSlaveRecord* masterSlave;
    JbOutputStats stats;
};

// Rate index 0..3 for 8, 16, 32, 48 kHz.
inline int JbRateIndex(int rateMultiple) {
    return rateMultiple == 1 ? 0 : rateMultiple == 2 ? 1 : rateMultiple == 4 ? 2 : 3;
}

}  // namespace simpleWren
