// The SILK decoder's frame-level operations: rate switching, the frame
// parser, reconstruction, concealment, glue and comfort noise.
#pragma once

#include <cstdint>

#include "audio/silk/silk_decoder_state.h"

void SilkDecoder_SetInternalRate(SilkDecoderState* s, int32_t rateKhz);
// Parses one frame from the loaded range decoder. With `fullDecoding` the
// prediction coefficients are computed too.
void SilkDecoder_DecodeParameters(SilkDecoderState* s, SilkFrameParams* p, int32_t* pulses, int fullDecoding);
void SilkDecoder_DecodePulses(SilkRangeCoderState* rc, SilkFrameParams* p, int32_t* pulses, int frameLength);
void SilkDecoder_ShellDecode(int32_t* out16, SilkRangeCoderState* rc, int count);
// The LPC synthesis of one subframe of `n` samples: the filter state (Q14,
// kSilkMaxOrder older values first) runs on, the output is scaled by the
// subframe gain (Q16) and saturated.
void SilkDecoder_ShortTermSynthesis(int32_t* stateQ14, int16_t* out, const int32_t* residual, const int16_t* a,
                                    int order, int n, int32_t gain);
// The subframe gains (Q16) from their symbols; the decoder keeps the last
// gain index across frames.
void SilkDecoder_GainsDequant(SilkDecoderState* s, int32_t* gainsQ16, const int* symbols, int firstFrame);
// The four pitch lags from the lag index and the contour of the rate.
void SilkDecoder_DecodePitch(int32_t* lags, int lagIndex, int contour, int32_t rateKhz);
// The signs of the non-zero pulses.
void SilkDecoder_DecodeSigns(SilkRangeCoderState* rc, int32_t* pulses, int length, int signalType, int offsetType,
                             int rateLevel);
void SilkDecoder_DecodeCore(SilkDecoderState* s, SilkFrameParams* p, int16_t* out, const int32_t* pulses);
// Returns 0, -11 or -12.
int32_t SilkCodec_DecodeFrame(SilkDecoderState* s, int16_t* out, int16_t* outCount, const uint8_t* payload,
                              int32_t length, int lost, int32_t* decodedBytes);

void SilkPlc_Reset(SilkDecoderState* s);
void SilkPlc_CheckRate(SilkDecoderState* s);
void SilkPlc_Update(SilkDecoderState* s, const SilkFrameParams* p);
void SilkPlc_Conceal(SilkDecoderState* s, SilkFrameParams* p, int16_t* out);
void SilkPlc_GlueFrames(SilkDecoderState* s, int16_t* signal, int length);
void SilkPlc_Run(SilkDecoderState* s, SilkFrameParams* p, int16_t* signal, int length, int lost);
void SilkCng_Reset(SilkDecoderState* s);
void SilkCng_Apply(SilkDecoderState* s, const SilkFrameParams* p, int16_t* signal, int length);
void SilkCng_Excitation(int16_t* out, const int32_t* excitationQ10, int32_t gainQ16, int length, int32_t* seed);
