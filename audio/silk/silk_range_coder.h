// The SILK range coder: both sides of the arithmetic, the payload's
// termination and fill bits, the count of bits and bytes used, and the error
// codes that the state carries (sticky until the next initialisation).
#pragma once

#include <cstdint>

inline constexpr int kSilkMaxPayloadBytes = 1024;

namespace silk_rc {
inline constexpr int32_t kEncoderFull = -1;     // write at or past the buffer length
inline constexpr int32_t kPastLastEntry = -2;   // decoder search passed the table's end
inline constexpr int32_t kBaseOverflow = -3;    // renormalisation would lose set bits
inline constexpr int32_t kZeroInterval = -4;    // decoded symbol left an empty interval
inline constexpr int32_t kFillBits = -5;        // fill-bit check failed / payload too short
inline constexpr int32_t kFrameTooLong = -6;    // a frame used more bytes than the payload
inline constexpr int32_t kBadRateIndex = -7;    // internal-rate index above 3
inline constexpr int32_t kPayloadTooLong = -8;  // payload longer than 1,024 bytes
}  // namespace silk_rc

struct SilkRangeCoderState {
    int32_t bufferLength;
    int32_t position;
    uint32_t base;
    uint32_t range;
    int32_t error;
    uint8_t buffer[kSilkMaxPayloadBytes];
};

void SilkRangeEncoder_Init(SilkRangeCoderState* s);
void SilkRangeEncoder_EncodeSymbol(SilkRangeCoderState* s, int symbol, const uint16_t* cdf);
void SilkRangeEncoder_EncodeMulti(SilkRangeCoderState* s, const int* symbols, const uint16_t* const* cdfs, int count);
void SilkRangeEncoder_WrapUp(SilkRangeCoderState* s);
void SilkRangeDecoder_Init(SilkRangeCoderState* s, const uint8_t* payload, int32_t length);
int SilkRangeDecoder_DecodeSymbol(SilkRangeCoderState* s, const uint16_t* cdf, int startIndex);
void SilkRangeDecoder_DecodeMulti(SilkRangeCoderState* s, const uint16_t* const* cdfs, const int* startIndices,
                                  int count, int* out);
// Bits used; the byte count goes to *bytes.
int32_t SilkRangeCoder_GetLength(const SilkRangeCoderState* s, int32_t* bytes);
void SilkRangeDecoder_CheckAfterDecoding(SilkRangeCoderState* s);
