// The SILK speech codec's interface: decoder creation, packet decoding with
// concealment and resampling to the caller's rate, the search for in-band
// redundant copies of earlier packets, and the table-of-contents parse.
// No operation allocates memory or keeps global state; distinct states may be
// used from distinct threads.
#pragma once

#include <cstdint>

#include "audio/silk/silk_decoder_state.h"
#include "audio/silk/silk_encoder_state.h"

namespace silk_err {
inline constexpr int32_t kApiRate = -10;         // API rate outside 8,000..48,000
inline constexpr int32_t kPayloadTooLong = -11;  // payload longer than 1,024 bytes
inline constexpr int32_t kCorrupt = -12;         // corrupt payload (the frame is concealed)
}  // namespace silk_err

struct SilkDecoderControl {
    int32_t apiSampleRate;    // in: output rate, 8,000..48,000
    int32_t frameSize;        // out: samples per 20 ms frame at the API rate
    int32_t framesPerPacket;  // out: frames of the last completely decoded packet
    int32_t moreFrames;       // out: 1 while the current packet still holds frames
    int32_t fecOffset;        // out: redundancy offset, 0, 1 or 2
};

struct SilkTocInfo {
    int32_t framesInPacket;
    int32_t rateKhz;
    int32_t redundancy;
    int32_t corrupt;
    int32_t vadFlags[kSilkMaxFramesPerPacket];
    int32_t signalTypes[kSilkMaxFramesPerPacket];
};

inline constexpr int32_t kSilkDecoderStateSize = static_cast<int32_t>(sizeof(SilkDecoderState));

int32_t SilkCodec_GetDecoderSize(int32_t* size);
int32_t SilkCodec_InitDecoder(SilkDecoderState* s);
// Decodes (or, with `lost` 1, conceals) one 20 ms frame into `out`, which
// needs room for apiSampleRate / 50 samples.
int32_t SilkCodec_Decode(SilkDecoderState* s, SilkDecoderControl* control, int lost, const uint8_t* payload,
                         int32_t length, int16_t* out, int16_t* sampleCount);
// For lostOffset 1 or 2 writes the redundant copy of the packet that many
// packets back (up to 1,024 bytes) and its length; 0 when there is none.
void SilkCodec_SearchForLbrr(const uint8_t* payload, int32_t length, int lostOffset, uint8_t* redundancy,
                             int16_t* redundancyLength);
void SilkCodec_GetTocInfo(const uint8_t* payload, int32_t length, SilkTocInfo* toc);
const char* SilkCodec_GetVersion();

// The encoder's settings (every field int32).
struct SilkEncoderControl {
    int32_t apiSampleRate;    // 8,000, 12,000, 16,000, 24,000, 32,000, 44,100 or 48,000
    int32_t maxInternalRate;  // 8,000, 12,000, 16,000 or 24,000
    int32_t packetSize;       // samples at the API rate: 20, 40, 60, 80 or 100 ms
    int32_t bitRate;          // bit/s, used within 5,000..100,000
    int32_t packetLossPercent;
    int32_t complexity;  // 0, 1 or 2
    int32_t inBandFec;   // 0 or 1
    int32_t dtx;         // 0 or 1
};

inline constexpr int32_t kSilkEncoderStateSize = static_cast<int32_t>(sizeof(SilkEncoderState));

int32_t SilkCodec_GetEncoderSize(int32_t* size);
int32_t SilkCodec_InitEncoder(SilkEncoderState* s, SilkEncoderControl* control);
int32_t SilkCodec_QueryEncoder(const SilkEncoderState* s, SilkEncoderControl* control);
// Buffers `count` samples (whole 10 ms blocks at the API rate, at most one
// packet) and writes a packet when one completes during the call; the payload
// length is then its size, else 0. `payloadLength` in: the byte budget.
int32_t SilkCodec_Encode(SilkEncoderState* s, const SilkEncoderControl* control, const int16_t* input, int32_t count,
                         uint8_t* payload, int16_t* payloadLength);
