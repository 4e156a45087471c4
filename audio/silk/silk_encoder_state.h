// The SILK encoder's state records: voice-activity detector, prefilter,
// noise-shaping quantiser, wide-band input detector and the encoder state that
// lives as long as the encoder. Plain records; the caller allocates the
// encoder state and the codec allocates nothing. Analysis values are float,
// the quantiser, detector and coders are integer.
#pragma once

#include <cstdint>

#include "audio/silk/silk_encoder_frame_control.h"
#include "audio/silk/silk_nlsf_codebook_float.h"
#include "audio/silk/silk_range_coder.h"
#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"

inline constexpr int kSilkEncMaxFrame = 480;     // 20 ms at 24 kHz
inline constexpr int kSilkEncMaxSubframe = 120;  // 5 ms at 24 kHz
inline constexpr int kSilkEncMaxOrder = 16;
inline constexpr int kSilkEncMaxDelayedStates = 4;
inline constexpr int kSilkHarmonicBufLength = 512;
// Previous frame, current frame and 5 ms of look-ahead at 24 kHz.
inline constexpr int kSilkAnalysisBufLength = 2 * kSilkEncMaxFrame + 5 * 24;

struct SilkVadState {
    int32_t splitState[3][2];
    int32_t lastSubframeEnergy[4];
    int32_t smoothedRatio[4];  // Q8
    int16_t lowBandState;
    int32_t noiseLevel[4];
    int32_t inverseNoiseLevel[4];
    int32_t noiseBias[4];
    int32_t frameCount;
};

struct SilkSwbDetector {
    int32_t biquadState[3][2];
    int32_t samplesAbove;
    int32_t activeSpeechMs;
    int32_t swbDetected;
    int32_t wbDetected;
};

struct SilkPrefilterState {
    float harmonicBuf[kSilkHarmonicBufLength];
    int32_t harmonicIndex;
    float warpState[kSilkEncMaxOrder + 1];
    float lowFreqArState;
    float lowFreqMaState;
    float lastResidual;
    int32_t prevLag;
};

struct SilkNsqState {
    int16_t outputHistory[2 * kSilkEncMaxFrame];
    int32_t shapeBuf[2 * kSilkEncMaxFrame];    // Q10
    int32_t lpcState[32 + kSilkEncMaxSubframe];  // Q14
    int32_t arState[kSilkEncMaxOrder];          // Q14
    int32_t lfArState;                          // Q12
    int32_t lagPrev;
    int32_t ltpIndex;
    int32_t shapeIndex;
    int32_t seed;
    int32_t prevInvGainQ16;
    int32_t rewhiten;
};

struct SilkLbrrSlot {
    uint8_t payload[kSilkMaxPayloadBytes];
    int32_t bytes;
    int32_t use;  // 0 none, 1 next packet, 2 each of the next two packets
};

struct SilkEncoderState {
    SilkRangeCoderState rangeEncoder;
    SilkRangeCoderState lbrrEncoder;

    // Settings (control).
    int32_t apiRate;
    int32_t prevApiRate;
    int32_t sampleRateKhz;  // 0 until the first control
    int32_t maxRateKhz;
    int32_t packetMs;
    int32_t targetBitrate;
    int32_t lossPercent;
    int32_t complexity;
    float bitrateSnrDb;
    int32_t inbandFecFlag;
    int32_t redundancyEnabled;
    int32_t redundancyGainStep;
    float fecSnrCompensation;
    int32_t dtxEnabled;
    int32_t controlledSinceLastPayload;
    int32_t bitrateDiff;  // never above 0
    int32_t transitionCount;
    int32_t transitionUp;
    int32_t transitionState[2];
    int32_t thresholdUp;
    int32_t thresholdDown;
    const int32_t* rateTable;
    SilkSwbDetector swb;

    // Complexity presets.
    int32_t pitchComplexity;
    int32_t pitchThresholdQ16;
    int32_t pitchOrderSetting;
    int32_t pitchOrder;
    int32_t shapingOrder;
    int32_t shapeLookahead;
    int32_t shapeWindowLength;
    int32_t nStatesDelayedDecision;
    int32_t useNlsfInterpolation;
    int32_t ltpLowComplexity;
    int32_t nlsfSurvivors;
    int32_t warpingQ16;

    // Per internal rate.
    int32_t frameLength;
    int32_t subframeLength;
    int32_t lpcOrder;
    int32_t pitchLookahead;
    int32_t minPitchLag;
    int32_t maxPitchLag;
    int32_t pitchWindowLength;
    float ltpRateWeight;
    const SilkNlsfCodebook* nlsfCodebooks[2];            // [signal type]
    const SilkNlsfCodebookFloat* nlsfCodebooksFloat[2];  // their float forms
    int32_t rateChanged;

    // Input buffering and resampling.
    SilkResamplerState inputResampler;
    int16_t inputBuf[kSilkEncMaxFrame + 64];
    int32_t inputBufIndex;

    // Frame pipeline.
    int32_t frameCounter;
    int32_t framesInPacket;
    int32_t packetBytes;
    int32_t prevSignalType;
    int32_t prevPitchLag;
    int32_t firstFrameAfterReset;
    int32_t prevTypeOffset;
    float analysisBuf[kSilkAnalysisBufLength];
    SilkLbrrSlot lbrrSlot[2];
    int32_t oldestLbrrSlot;
    int32_t noSpeechFrames;
    int32_t inDtx;
    int32_t vadFlag;
    float channelBufferMs;
    float speechActivity;
    float pitchCorrelation;

    // Filters ahead of the analysis.
    int32_t highPassState[2];
    float cutoffSmooth1;
    float cutoffSmooth2;

    // Analysis memories.
    SilkVadState vad;
    SilkPrefilterState prefilter;
    float meanGain;
    float harmBoostSmooth;
    float harmShapeSmooth;
    float tiltSmooth;
    float prevNlsf[kSilkEncMaxOrder];
    float prevLtpGainDb;
    float ltpGainHighPass;

    // Quantisers.
    SilkNsqState mainNsq;
    SilkNsqState lbrrNsq;
    int32_t lastGainIndex;
    int32_t lbrrLastGainIndex;
    int8_t pulses[kSilkEncMaxFrame];
    int8_t lbrrPulses[kSilkEncMaxFrame];
};
