// The jitter buffer's playout decision: once per 10-ms block, from the buffer
// level, the delay estimator's optimal and filtered levels and what the last
// block was, choose normal play, a time-scale operation, concealment, merge,
// comfort noise or a telephone event. Part of the jitter-buffer instance.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_delay_estimator.h"

namespace simpleWren {

enum JbDecision : int16_t {
    kJbDecideNormal = 0,
    kJbDecideAccelerate = 1,
    kJbDecideMerge = 2,
    kJbDecideExpand = 3,
    kJbDecideStart = 4,  // start decoding from the available packet
    kJbDecideComfortNoise = 5,
    kJbDecideComfortNoiseContinued = 6,
    kJbDecideDecoderComfortNoise = 7,
    kJbDecidePreemptiveExpand = 8,
    kJbDecideResetThenNormal = 9,
    kJbDecideTelephoneEvent = 10,
    kJbDecideAlternativeConcealment = 11,
    kJbDecideAlternativeConcealmentAdvance = 12,
    kJbDecideAudioRepetition = 13,
    kJbDecideAudioRepetitionAdvance = 14,
    kJbDecideWarmUp = 15,
};

// Output modes of the last block that the decision looks at.
enum JbOutputMode : int16_t {
    kJbModeNormal = 0,
    kJbModeExpand = 1,
    kJbModeMerge = 2,
    kJbModeAccelerated = 3,
    kJbModeAccelerateNotDone = 4,
    kJbModeComfortNoise = 5,
    kJbModeAcceleratedQuiet = 6,
    kJbModeTelephoneEvent = 7,
    kJbModeOneDescription = 8,
    kJbModeDecoderComfortNoise = 9,
    kJbModePreemptiveExpanded = 10,
    kJbModePreemptiveNotDone = 11,
    kJbModePreemptiveQuiet = 12,
    kJbModeFadeToBackground = 13,
    kJbModeError = 16,
};

struct JbDecisionState {
    int16_t comfortNoise;  // 0 none, 1 from parameter packets, 2 the decoder's own
    int16_t previousNotConcealment;
    int32_t samplesSinceLastPacket;
    uint16_t averagedLevel;  // 16 x buffer level, weight 511/512
    uint16_t peakLevel;      // ms
    int16_t expandCount;
};

struct JbDecisionInput {
    int packetLength;      // samples
    int bufferLevel8k;     // unplayed + buffered samples at 8 kHz
    uint32_t playedOut;    // timestamp after the newest history sample
    uint32_t available;    // timestamp of the packet found
    bool noPacket;
    bool comfortNoisePacket;
    int lastMode;          // without flags
    int playoutMode;
    int samplesPerBlock;
    int expandCount;
    int rateMultiple;
    bool lastWithoutDecoding;
    bool telephoneEvent;
};

int JbControl_Decide(JbDecisionState* state, JbDelayEstimator* estimator, const JbDecisionInput& in);

}  // namespace simpleWren
