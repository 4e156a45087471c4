// The engine's SILK adapters: plain functions that fit the codec descriptor's
// slots over a SILK decoder state and its control record.
#pragma once

#include <cstdint>

#include "audio/silk/silk_codec.h"

namespace simpleWren {

struct SilkDecoderAdapter {
    SilkDecoderState* state = nullptr;
    SilkDecoderControl control{};
};

// 0, or -1 (nothing kept) when an allocation fails.
int SilkAdapter_CreateDecoder(SilkDecoderAdapter** out);
void SilkAdapter_FreeDecoder(SilkDecoderAdapter* adapter);
int SilkAdapter_InitDecoder8000(void* instance);
int SilkAdapter_InitDecoder16000(void* instance);
int SilkAdapter_InitDecoder32000(void* instance);
// Decodes every frame of a packet; the total samples, 0 for an empty or
// overlong (> 1,920 bytes) payload, -1 on a decoder failure.
int SilkAdapter_DecodeWithType(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm,
                               int16_t* speechType);
// As above; stops with -1 before writing past `capacity` samples.
int SilkAdapter_Decode(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity);
// Conceals `frames` 20 ms frames; the total samples, -1 on failure.
int SilkAdapter_Conceal(void* instance, int16_t* pcm, int16_t frames);
int SilkAdapter_QueryFormat(void* instance, int* sampleRate, int* channels);
// Copies "0.1.0" into `out` (at least 6 bytes); -1 when it is too small.
int SilkAdapter_Version(char* out, int size);

}  // namespace simpleWren
