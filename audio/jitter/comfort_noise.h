// Comfort noise from RFC 3389 parameter packets (the decoder the jitter
// buffer registers as codec id 13) and the matching encoder that computes such
// parameters from audio. Procedural, on caller-owned instance memory; an
// instance is used by one thread at a time.
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int16_t kCngEncoderNotInitialized = 6120;
inline constexpr int16_t kCngOrderTooHigh = 6130;
inline constexpr int16_t kCngTooManySamples = 6140;
inline constexpr int16_t kCngBadSampleRate = 6150;
inline constexpr int16_t kCngDecoderNotInitialized = 6220;
inline constexpr int kCngMaxOrder = 12;
inline constexpr int kCngMaxSamples = 640;

struct ComfortNoiseDecoder {
    uint32_t seed;
    int32_t targetEnergy;
    int32_t energy;
    int16_t targetReflection[kCngMaxOrder];  // Q15
    int16_t reflection[kCngMaxOrder];
    int16_t stateHigh[kCngMaxOrder];
    int16_t stateLow[kCngMaxOrder];
    int16_t coefficients;     // in the last parameter packet
    int16_t excitationScale;  // of the last generated block, saturated to 16 bits
    int16_t error;
    int16_t initialized;
};

struct ComfortNoiseEncoder {
    int16_t order;
    int32_t sampleRate;
    int16_t intervalMs;
    int32_t elapsedMs;
    int32_t energy;
    int16_t reflection[kCngMaxOrder];
    uint32_t seed;
    int16_t error;
    int16_t initialized;
};

int ComfortNoise_GetDecoderSize();  // 180 bytes
int ComfortNoise_GetEncoderSize();  // 152 bytes
int ComfortNoise_AssignDecoder(ComfortNoiseDecoder** instance, void* memory);
int ComfortNoise_AssignEncoder(ComfortNoiseEncoder** instance, void* memory);
int ComfortNoise_CreateDecoder(ComfortNoiseDecoder** instance);
int ComfortNoise_CreateEncoder(ComfortNoiseEncoder** instance);
void ComfortNoise_FreeDecoder(ComfortNoiseDecoder* instance);
void ComfortNoise_FreeEncoder(ComfortNoiseEncoder* instance);
// Releases an instance made by ComfortNoise_CreateDecoder / _CreateEncoder;
// null is ignored.
void ComfortNoise_Free(ComfortNoiseDecoder* instance);
void ComfortNoise_Free(ComfortNoiseEncoder* instance);
int ComfortNoise_ResetDecoder(ComfortNoiseDecoder* instance);
// Takes a parameter packet; a level index above 93 is played, and written
// back, as 93.
int ComfortNoise_UpdateDecoder(ComfortNoiseDecoder* instance, uint8_t* packet, int length);
// Up to 640 samples; newPeriod moves 40 % toward the packet's parameters,
// otherwise 20 %.
int ComfortNoise_Generate(ComfortNoiseDecoder* instance, int16_t* out, int count, int newPeriod);
int ComfortNoise_InitEncoder(ComfortNoiseEncoder* instance, int sampleRate, int intervalMs, int order);
// The packet's length (order + 1), 0 while the interval has not passed, or -1.
int ComfortNoise_Encode(ComfortNoiseEncoder* instance, const int16_t* samples, int count, uint8_t* packet,
                        int16_t* length, int force);
int ComfortNoise_GetDecoderError(const ComfortNoiseDecoder* instance);
int ComfortNoise_GetEncoderError(const ComfortNoiseEncoder* instance);
// "1.2.0\n" with its terminator; -1 for a buffer under 7 bytes.
int ComfortNoise_GetVersion(char* buffer, int size);

}  // namespace simpleWren
