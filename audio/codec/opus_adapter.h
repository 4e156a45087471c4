// The engine's Opus adapters: plain functions that fit the codec descriptor's
// slots over a libopus decoder at 48 kHz. The adapter keeps the channel count
// it initialised the decoder with, and decodes into its own buffer so that a
// stereo packet or a long concealment never writes past the caller's block.
#pragma once

#include <cstdint>

struct OpusDecoder;

namespace simpleWren {

inline constexpr int kOpusSlotSamples = 5760;  // what one decode may hand back

struct OpusDecoderAdapter {
    OpusDecoder* decoder = nullptr;  // room for two channels
    int channels = 1;
    int16_t buffer[2 * kOpusSlotSamples];
};

// Created for 48 kHz mono; 0, or -1 (nothing kept).
int OpusAdapter_Create(OpusDecoderAdapter** out);
void OpusAdapter_Free(OpusDecoderAdapter* adapter);
int OpusAdapter_Decode(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity);
int OpusAdapter_DecodeLeft(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm, int16_t* speechType);
int OpusAdapter_DecodeRight(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm, int16_t* speechType);
int OpusAdapter_DecodeFecLeft(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm,
                              int16_t* speechType);
int OpusAdapter_DecodeFecRight(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm,
                               int16_t* speechType);
int OpusAdapter_ConcealLeft(void* instance, int16_t* pcm, int16_t frames);
int OpusAdapter_ConcealRight(void* instance, int16_t* pcm, int16_t frames);
// Conceals min(frames × 10 ms, 1.2 s) and hands back at most one slot.
int OpusAdapter_Conceal10ms(void* instance, int16_t* pcm, int16_t frames);
int OpusAdapter_InitMono(void* instance);
int OpusAdapter_InitStereo(void* instance);
int OpusAdapter_QueryFormat(void* instance, int* sampleRate, int* channels);
int OpusAdapter_Version(char* out, int size);

}  // namespace simpleWren
