// Writes one frame's indices and pulses into a range encoder in the frame
// syntax that SilkDecoder_DecodeParameters reads.
#pragma once

#include <cstdint>

#include "audio/silk/silk_range_coder.h"

// The coded indices of one frame (the analysis values of the encoder's frame
// record are not needed to write a frame).
struct SilkEncoderFrameControl {
    int32_t pitchLagIndex;
    int32_t pitchContourIndex;
    int32_t ltpCodebookIndex;
    int32_t ltpVectorIndex[4];
    int32_t nlsfStageIndex[10];
    int32_t nlsfInterpQ2;
    int32_t gainIndex[4];
    int32_t ditherSeed;
    int32_t ltpScaleIndex;
    int32_t pulseRateLevel;  // out: chosen by the writer
    int32_t offsetType;
    int32_t signalType;
};

// framesInPacket: 0 for a packet's first frame. prevTypeOffset is read and
// updated. The frame terminator is written by the caller.
void SilkEncoder_WriteParameters(SilkRangeCoderState* rc, SilkEncoderFrameControl* control, const int8_t* pulses,
                                 int framesInPacket, int32_t* prevTypeOffset, int vadFlag, int rateKhz);
// Returns the rate level chosen.
int32_t SilkEncoder_WritePulses(SilkRangeCoderState* rc, int signalType, int offsetType, const int8_t* pulses,
                                int length);
void SilkEncoder_ShellEncode(SilkRangeCoderState* rc, const int32_t* absolutePulses16);
void SilkEncoder_WriteSigns(SilkRangeCoderState* rc, const int8_t* pulses, int length, int signalType, int offsetType,
                            int rateLevel);
int SilkEncoder_CombineAndCheck(int32_t* sums, const int32_t* values, int limit, int count);
