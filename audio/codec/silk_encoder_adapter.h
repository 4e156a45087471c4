// The engine's SILK encoder adapter: plain functions that fit the codec
// descriptor's encoder slots over a SILK encoder state and its control record.
// Nothing in the engine calls them yet; they are part of the SILK set.
#pragma once

#include <cstdint>

#include "audio/silk/silk_codec.h"

namespace simpleWren {

struct SilkEncoderAdapter {
    SilkEncoderState* state = nullptr;
    SilkEncoderControl control{};
};

// Bytes the encode slot may write into its output.
inline constexpr int kSilkEncoderAdapterBudget = 1250;

// 0, or -1 (nothing kept) when an allocation fails.
int SilkAdapter_CreateEncoder(SilkEncoderAdapter** out);
void SilkAdapter_FreeEncoder(SilkEncoderAdapter* adapter);
// Resets the encoder and takes the rate (8,000, 16,000 or 32,000 Hz, else
// 16,000), the packet size in samples (40, 60 or 80 ms of the rate, else
// 20 ms) and the bit rate (5,000..100,000 bit/s, -1 for "unset"); -1 for a
// null adapter or a bit rate out of range (the other settings are taken).
int SilkAdapter_InitEncoder(void* instance, int bitRate, int apiRate, int packetSize);
// Encodes `samples` samples into `out` (room for kSilkEncoderAdapterBudget
// bytes); the bytes of a finished packet, 0 while one is gathered, on a
// failure or for null arguments.
int SilkAdapter_Encode(void* instance, const int16_t* pcm, int samples, uint8_t* out);
// Takes each setting that is valid (rate > 0, capped at 24,000; loss <= 100;
// FEC >= 0; bit rate > 0; DTX >= 0); 0, -1 for a null adapter.
int SilkAdapter_SetEncoderParameters(void* instance, int maxInternalRate, int packetLoss, int inBandFec, int bitRate,
                                     int dtx);
// The API rate, -1 for a null adapter.
int SilkAdapter_EncoderApiRate(void* instance);

}  // namespace simpleWren
