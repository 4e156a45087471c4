// Bit reader over one NAL unit (emulation-prevention bytes already removed).
//
// Reads big-endian bit fields and Exp-Golomb codes. The reader is bounded:
// bytes past the attached length are fed as zeros and never loaded from
// memory, and the position keeps counting past the end so that callers see
// an overrun (Overrun()) the moment it happens. Codes beyond a read's reach
// latch a syntax error (SyntaxError()) instead of shifting out of range.
// One reader belongs to one parser on one thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/util/result.h"

namespace ns_base {

class rvcCDecBitstream {
public:
    rvcCDecBitstream() = default;
    rvcCDecBitstream(const uint8_t* buffer, int32_t length, ns_util::rvcResult* result);
    virtual ~rvcCDecBitstream() = default;

    // Attaches a buffer (the caller keeps it alive); replaces the whole state.
    // A null buffer or negative length gives 0xffacffbf and an empty reader.
    ns_util::rvcResult Attach(const uint8_t* buffer, int32_t length);
    // Zeroes every field.
    void Reset();
    const uint8_t* GetBuffer(int32_t* length) const;

    // u(n), 1 <= n <= 16 (0 returns 0).
    uint32_t ReadBits(int n);
    uint32_t ReadBit() { return ReadBits(1); }
    // Drops the next n bits, 0 <= n <= 32.
    void SkipBits(int n);
    // The next n (<= 32) bits without consuming them.
    uint32_t PeekBits(int n) const { return n <= 0 ? 0 : static_cast<uint32_t>(cache_ >> (64 - n)); }
    // The next 32 bits.
    uint32_t Read32();
    // Leading zero bits of the next 32 bits (0 to 32).
    int CountLeadingZeros() const;
    // k-th order Exp-Golomb code; codes beyond 32 bits latch a syntax error and give 0.
    uint32_t ReadExpGolombK(int k, int* bitsUsed);
    // Drops bits up to the next byte boundary.
    void ByteAlign();
    // Refills when fewer than 32 bits are cached; after it at least 32 are.
    void Refill();
    // Shifts n (0..cached bits) bits out of the cache without refilling.
    void DropBits(int n);
    // Makes the cache hold the low n (<= 32) bits of value (empty when
    // n <= 0), then refills when n < 32.
    void SetCache(uint32_t value, int n);

    // Raw byte access for the arithmetic decoder, which reads the slice data
    // itself: ReadAlignedRaw byte-aligns, empties the cache and returns the
    // next nBytes (1..3) big-endian; FetchRaw16 returns the next two bytes.
    // Bytes past the length come as zeros and the position keeps counting.
    uint32_t ReadAlignedRaw(int nBytes);
    uint32_t FetchRaw16() { return Load16(); }
    // Offset of the first byte not yet fetched.
    int64_t NextOffset() const { return nextOff_; }
    int32_t Length() const { return length_; }

    // Stream position in bits (may exceed the length after an overrun).
    int64_t Position() const { return nextOff_ * 8 - cacheBits_; }
    int64_t BitsLeft() const { return int64_t(length_) * 8 - Position(); }
    int32_t BytesConsumed() const { return static_cast<int32_t>(Position() >> 3); }
    // Whether a read went past the attached length.
    bool Overrun() const { return Position() > int64_t(length_) * 8; }
    // Whether a code was beyond its read's reach.
    bool SyntaxError() const { return syntaxError_; }
    // Either of the two: the parse cannot be trusted.
    bool Failed() const { return syntaxError_ || Overrun(); }
    void LatchSyntaxError() { syntaxError_ = true; }

protected:
    // Loads the two bytes at nextOff_ (zeros past the end) and advances.
    uint32_t Load16();
    // Refill byte by byte within 8 bytes of the end (zeros past it), or
    // after bits were read from an empty cache (as zeros).
    void RefillTail();

    // Offset of the first byte not yet loaded into the cache (kept as an
    // offset so that it may run past the end without forming a wild pointer).
    int64_t nextOff_ = 0;
    // Left-aligned; the bits below the valid ones are zero. Every operation
    // but DropBits leaves at least 32 valid bits, so that a read or peek of
    // up to 32 bits never refills in its middle.
    uint64_t cache_ = 0;
    int32_t cacheBits_ = 0;
    const uint8_t* start_ = nullptr;
    int32_t length_ = 0;
    bool syntaxError_ = false;
};

// The per-bit operations are inline: every syntax element of a slice goes
// through them.
inline uint32_t rvcCDecBitstream::Load16() {
    const int64_t at = nextOff_;
    nextOff_ += 2;
    if (at + 2 <= length_) return uint32_t(start_[at]) << 8 | start_[at + 1];
    return ((at < length_ ? uint32_t(start_[at]) : 0u) << 8) | (at + 1 < length_ ? start_[at + 1] : 0u);
}

inline void rvcCDecBitstream::Refill() {
    if (cacheBits_ >= 32) return;
    if (cacheBits_ < 0 || nextOff_ + 8 > length_) {
        RefillTail();
        return;
    }
    // Whole bytes that fit below the valid bits (4 to 8), in one load.
    uint64_t word;
    std::memcpy(&word, start_ + nextOff_, 8);
    word = __builtin_bswap64(word);
    const int bytes = (64 - cacheBits_) >> 3;
    word = (word >> (64 - 8 * bytes)) << (64 - 8 * bytes);
    cache_ |= word >> cacheBits_;
    nextOff_ += bytes;
    cacheBits_ += 8 * bytes;
}

inline void rvcCDecBitstream::SkipBits(int n) {
    if (n <= 0) return;
    cache_ <<= n;
    cacheBits_ -= n;
    Refill();
}

inline uint32_t rvcCDecBitstream::ReadBits(int n) {
    if (n <= 0) return 0;
    if (n > 16) n = 16;
    const uint32_t v = static_cast<uint32_t>(cache_ >> (64 - n));
    cache_ <<= n;
    cacheBits_ -= n;
    Refill();
    return v;
}

}  // namespace ns_base

namespace ns_avc {

class rvcCBsReader : public ns_base::rvcCDecBitstream {
public:
    rvcCBsReader() = default;
    // 0 or, for a null buffer, 0xffc3ffbf.
    rvcCBsReader(const uint8_t* buffer, int32_t length, ns_util::rvcResult* result);
    ~rvcCBsReader() override = default;

    // ue(v) with at most 15 leading zeros; beyond: 0xFFFFFFFF and a syntax error.
    uint32_t ReadUe();
    // se(v) with the same reach; beyond: INT32_MIN and a syntax error.
    int32_t ReadSe();
    // ue(v) with at most 30 leading zeros (values up to 2^31 - 2).
    uint32_t ReadUeLong();
    int32_t ReadSeLong();
    // te(v): range < 2 reads the inverted bit, else ue(v).
    uint32_t ReadTe(int range);
    // more_rbsp_data(): the attached length ends at the byte with the stop bit.
    bool MoreRbspData() const;
    // More than 3072 unread bits.
    bool HasManyBitsLeft() const { return BitsLeft() > 3072; }

private:
    uint32_t ReadUeReach(int maxZeros);
};

inline uint32_t rvcCBsReader::ReadUe() {
    // The 32 or more cached bits hold the whole code (2z + 1 bits) when it
    // has at most 15 leading zeros; its value less one is the code number.
    const int z = std::countl_zero(cache_);
    if (z >= 16) {
        syntaxError_ = true;
        return 0xFFFFFFFFu;
    }
    const int len = 2 * z + 1;
    const uint32_t v = static_cast<uint32_t>(cache_ >> (64 - len));
    cache_ <<= len;
    cacheBits_ -= len;
    Refill();
    return v - 1;
}

// Maps a ue code number to its se(v) value.
constexpr int32_t SeFromCodeNum(uint32_t k) {
    return (k & 1u) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
}

}  // namespace ns_avc
