// The per-frame record of the SILK encoder: the coded indices that the frame
// writer puts into the bitstream, and the analysis values that the stages of
// the frame pipeline hand each other (filled in pipeline order, then read by
// the quantiser and the writer). Lives on the stack for one frame.
#pragma once

#include <cstdint>

struct SilkEncoderFrameControl {
    int32_t pitchLagIndex;
    int32_t pitchContourIndex;
    int32_t ltpCodebookIndex;
    int32_t ltpVectorIndex[4];
    int32_t nlsfStageIndex[10];
    int32_t nlsfInterpQ2;   // 0..4; 4 = no interpolation
    int32_t gainIndex[4];
    int32_t ditherSeed;     // 0..3
    int32_t ltpScaleIndex;  // 0..2
    int32_t pulseRateLevel; // out: chosen by the writer
    int32_t offsetType;
    int32_t signalType;     // 0 voiced, 1 unvoiced
    int32_t pitchLag[4];
    int32_t redundancyUse;
    float gain[4];
    float lpcCoef[2][16];
    float ltpCoef[4][5];
    float ltpScale;
    float shapeAnalysisCoef[4][16];
    float shapeSynthesisCoef[4][16];
    float lowFreqMaShape[4];
    float lowFreqArShape[4];
    float prefilterGain[4];
    float harmonicBoost[4];
    float spectralTilt[4];
    float harmonicShapeGain[4];
    float rateDistortionLambda;
    float inputQuality;
    float codingQuality;
    float highPassCutoffHz;
    float targetSnrDb;
    float sparseness;
    float pitchLpcGain;
    float ltpPredictionGainDb;
    float bandQuality[4];
    float inputTilt;
    float residualEnergy[4];
};
