// Writes one frame's indices and pulses into a range encoder in the frame
// syntax that SilkDecoder_DecodeParameters reads.
#pragma once

#include <cstdint>

#include "audio/silk/silk_encoder_frame_control.h"
#include "audio/silk/silk_encoder_state.h"
#include "audio/silk/silk_range_coder.h"

// One frame into `encoder` (the main or the redundant one), in the frame's
// place of the open packet: the state gives the frames already in it (0: the
// first, which also carries the rate), the internal rate and its NLSF
// codebooks, the voice-activity flag, and the last type/offset symbol, which
// is read and updated. The frame terminator is written by the caller.
void SilkEncoder_WriteParameters(SilkEncoderState* state, SilkEncoderFrameControl* control,
                                 SilkRangeCoderState* encoder, const int8_t* pulses);
// Returns the rate level chosen.
int32_t SilkEncoder_WritePulses(SilkRangeCoderState* rc, int signalType, int offsetType, const int8_t* pulses,
                                int length);
void SilkEncoder_ShellEncode(SilkRangeCoderState* rc, const int32_t* absolutePulses16);
void SilkEncoder_WriteSigns(SilkRangeCoderState* rc, const int8_t* pulses, int length, int signalType, int offsetType,
                            int rateLevel);
// The counterpart of the decoder's split: the first half's count `left` of
// `total` with the split table of level `table` (0: 16, 1: 8, 2: 4, 3: 2
// positions); nothing for a total of 0.
void SilkRangeEncoder_EncodeSplit(SilkRangeCoderState* rc, int left, int total, int table);
// Sums of neighbouring pairs: out[i] = in[2i] + in[2i + 1] for `count` sums.
void SilkShell_CombinePulses(int32_t* out, const int32_t* in, int count);
int SilkEncoder_CombineAndCheck(int32_t* sums, const int32_t* values, int limit, int count);
