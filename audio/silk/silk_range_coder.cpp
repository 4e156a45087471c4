/*
 * Carries symbols through an arithmetic code held in a 32-bit base and a 16-bit range, with one
 * state struct for both directions. Encoding runs Init, EncodeSymbol, then WrapUp; decoding runs
 * Init, DecodeSymbol, then CheckAfterDecoding. The decoder repeats the encoder's range arithmetic
 * step for step, so both sides need the same tables in the same order. An error stays in the state
 * and stops later symbols.
 */
#include "audio/silk/silk_range_coder.h"

#include <cstring>

#include "audio/silk/silk_fix.h"

void SilkRangeEncoder_Init(SilkRangeCoderState* s) {
    s->bufferLength = kSilkMaxPayloadBytes;
    s->position = 0;
    s->base = 0;
    s->range = 0xFFFF;
    s->error = 0;
}

// Adds an overflow of base to the bytes already written: 0xFF wraps to 0 and hands the carry to
// the byte before it, until a byte does not wrap.
static void PropagateCarry(SilkRangeCoderState* s) {
    for (int i = s->position - 1; i >= 0; --i) {
        if (++s->buffer[i] != 0) break;
    }
}

// Narrows the interval to the part between cdf[symbol] and cdf[symbol + 1]. From the initial range
// of 65535, a width of 32768 gives r = 2147450880 and a new range of r >> 16 = 32767, with no byte
// written. A smaller r writes one byte, or two below 65536.
void SilkRangeEncoder_EncodeSymbol(SilkRangeCoderState* s, int symbol, const uint16_t* cdf) {
    if (s->error != 0) return;
    const uint32_t low = cdf[symbol];
    const uint32_t high = cdf[symbol + 1];
    const uint32_t oldBase = s->base;
    uint32_t base = oldBase + s->range * low;
    if (base < oldBase) PropagateCarry(s);
    const uint32_t r = s->range * (high - low);
    if (r >= (1u << 24)) {
        s->range = r >> 16;
        s->base = base;
        return;
    }
    uint32_t range = 0;
    if (r >= (1u << 16)) {
        range = r >> 8;
    } else {
        range = r;
        if (s->position >= s->bufferLength) {
            s->error = silk_rc::kEncoderFull;
            return;
        }
        s->buffer[s->position++] = static_cast<uint8_t>(base >> 24);
        base <<= 8;
    }
    if (s->position >= s->bufferLength) {
        s->error = silk_rc::kEncoderFull;
        return;
    }
    s->buffer[s->position++] = static_cast<uint8_t>(base >> 24);
    s->base = base << 8;
    s->range = range;
}

void SilkRangeEncoder_EncodeMulti(SilkRangeCoderState* s, const int* symbols, const uint16_t* const* cdfs, int count) {
    for (int i = 0; i < count; ++i) SilkRangeEncoder_EncodeSymbol(s, symbols[i], cdfs[i]);
}

static int32_t LeadingZeros32(uint32_t v) { return SilkFix_Clz32(static_cast<int32_t>(v)); }

// Rounds base up to a value of b further bits that stays inside the interval whatever follows,
// then fills the rest of the last byte with ones. A fresh state has range 65535, so z = 16, b = 2
// and v = 0x400000: the byte 0x40 becomes 0x7F.
void SilkRangeEncoder_WrapUp(SilkRangeCoderState* s) {
    if (s->error != 0) return;  // a failed payload is never finished
    const int32_t z = LeadingZeros32(s->range - 1);
    const int32_t nBits = 8 * s->position + z - 14;
    const int32_t nBytes = (nBits + 7) >> 3;
    const int32_t b = z - 14;
    uint32_t v = (s->base >> 8) + (0x800000u >> (b - 1));
    v &= 0xFFFFFFFFu << (24 - b);
    // The mask keeps bit 24, where rounding past 24 bits shows as a carry.
    if (v & (1u << 24)) PropagateCarry(s);
    if (s->position < s->bufferLength) {
        s->buffer[s->position++] = static_cast<uint8_t>(v >> 16);
        if (b > 8 && s->position < s->bufferLength) s->buffer[s->position++] = static_cast<uint8_t>(v >> 8);
    }
    if ((nBits & 7) != 0 && nBytes - 1 >= 0 && nBytes - 1 < s->bufferLength) {
        s->buffer[nBytes - 1] = static_cast<uint8_t>(s->buffer[nBytes - 1] | (0xFFu >> (nBits & 7)));
    }
}

void SilkRangeDecoder_Init(SilkRangeCoderState* s, const uint8_t* payload, int32_t length) {
    // A refused payload still leaves an empty, consistent state behind: the
    // caller may go on to decode (every symbol answers 0) and check the length.
    s->bufferLength = 0;
    s->position = 0;
    s->base = 0;
    s->range = 0xFFFF;
    // The unsigned comparison also refuses a negative length.
    if (static_cast<uint32_t>(length) > static_cast<uint32_t>(kSilkMaxPayloadBytes)) {
        s->error = silk_rc::kPayloadTooLong;
        return;
    }
    if (length > 0) std::memcpy(s->buffer, payload, static_cast<size_t>(length));
    s->bufferLength = length;
    uint32_t base = 0;
    // position stays 0 after these four bytes, which is why NextByte reads at 4 + position.
    for (int i = 0; i < 4; ++i) base = (base << 8) | (i < length ? s->buffer[i] : 0u);
    s->base = base;
    s->range = 0xFFFF;
    s->error = 0;
}

// Supplies zeros past the end but still advances position up to the length, so that reading too
// far shows in CheckAfterDecoding.
static uint32_t NextByte(const SilkRangeCoderState* s, int32_t* position) {
    if (*position < s->bufferLength) {
        const int32_t index = 4 + *position;
        ++*position;
        return index < s->bufferLength ? s->buffer[index] : 0u;
    }
    return 0;
}

// Walks from startIndex to the entry whose interval holds base. Downwards it relies on cdf[0]
// being 0, upwards on a closing 65535. The 0 returned on failure is also a valid symbol, so
// callers must look at error.
int SilkRangeDecoder_DecodeSymbol(SilkRangeCoderState* s, const uint16_t* cdf, int startIndex) {
    if (s->error != 0) return 0;
    const uint32_t range = s->range;
    uint32_t base = s->base;
    int j = startIndex;
    if (base < range * cdf[j]) {
        do {
            --j;
        } while (base < range * cdf[j]);
    } else {
        while (base >= range * cdf[j + 1]) {
            if (cdf[j + 1] == 65535) {
                s->error = silk_rc::kPastLastEntry;
                return 0;
            }
            ++j;
        }
    }
    base -= range * cdf[j];
    const uint32_t r = range * (static_cast<uint32_t>(cdf[j + 1]) - cdf[j]);
    uint32_t newRange = 0;
    int32_t position = s->position;
    if (r >= (1u << 24)) {
        newRange = r >> 16;
    } else if (r >= (1u << 16)) {
        if (base >= (1u << 24)) {
            s->error = silk_rc::kBaseOverflow;
            return 0;
        }
        newRange = r >> 8;
        base = (base << 8) | NextByte(s, &position);
    } else {
        if (base >= (1u << 16)) {
            s->error = silk_rc::kBaseOverflow;
            return 0;
        }
        newRange = r;
        base = (base << 8) | NextByte(s, &position);
        base = (base << 8) | NextByte(s, &position);
    }
    if (newRange == 0) {
        s->error = silk_rc::kZeroInterval;
        return 0;
    }
    // Stored after the checks, so a failed symbol leaves the last good position and range for
    // GetLength.
    s->base = base;
    s->range = newRange;
    s->position = position;
    return j;
}

void SilkRangeDecoder_DecodeMulti(SilkRangeCoderState* s, const uint16_t* const* cdfs, const int* startIndices,
                                  int count, int* out) {
    for (int i = 0; i < count; ++i) out[i] = SilkRangeDecoder_DecodeSymbol(s, cdfs[i], startIndices[i]);
}

// Uses WrapUp's formula. On the encoder it must run before WrapUp, which moves position past the
// final bytes.
int32_t SilkRangeCoder_GetLength(const SilkRangeCoderState* s, int32_t* bytes) {
    const int32_t nBits = 8 * s->position + LeadingZeros32(s->range - 1) - 14;
    if (bytes != nullptr) *bytes = (nBits + 7) >> 3;
    return nBits;
}

void SilkRangeDecoder_CheckAfterDecoding(SilkRangeCoderState* s) {
    if (s->error != 0) return;  // the first error stays
    int32_t nBytes = 0;
    const int32_t nBits = SilkRangeCoder_GetLength(s, &nBytes);
    if (nBytes > s->bufferLength) {
        s->error = silk_rc::kFillBits;
        return;
    }
    if ((nBits & 7) != 0) {
        const uint32_t mask = 0xFFu >> (nBits & 7);
        if (nBytes < 1 || (s->buffer[nBytes - 1] & mask) != mask) s->error = silk_rc::kFillBits;
    }
}
