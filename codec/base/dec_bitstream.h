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
#include <memory>

#include "codec/util/result.h"

namespace ns_base {

// A payload as a reader takes and reports it.
struct DecBitstreamBuffer {
    const uint8_t* data = nullptr;
    int32_t length = 0;
};

class rvcCDecBitstream {
public:
    rvcCDecBitstream() = default;
    rvcCDecBitstream(const uint8_t* buffer, int32_t length, ns_util::rvcResult* result);
    virtual ~rvcCDecBitstream() = default;

    // Attaches a buffer (the caller keeps it alive); replaces the whole state.
    // A null buffer or negative length gives 0xffacffbf and an empty reader.
    ns_util::rvcResult Attach(const uint8_t* buffer, int32_t length);
    // The same as Attach: the reader starts at the buffer's first bit.
    ns_util::rvcResult Init(const uint8_t* buffer, int32_t length) { return Attach(buffer, length); }
    ns_util::rvcResult Init(const DecBitstreamBuffer& buffer) { return Attach(buffer.data, buffer.length); }
    // A new reader attached to the buffer; null for a null buffer, a negative
    // length or a failed allocation.
    static std::unique_ptr<rvcCDecBitstream> CreateReader(const uint8_t* buffer, int32_t length);
    // Zeroes every field; 0.
    ns_util::rvcResult Reset();
    const uint8_t* GetBuffer(int32_t* length) const;
    // The attached payload into *out (null: 0xffacffbf); 0.
    ns_util::rvcResult GetBuffer(DecBitstreamBuffer* out) const;

    // u(n), 1 <= n <= 16 (0 returns 0).
    uint32_t ReadBits(int n);
    uint32_t ReadBit() { return ReadBits(1); }
    // Drops the next n bits, n >= 0.
    void SkipBits(int n) { pos_ += n > 0 ? n : 0; }
    // The next n (<= 32) bits without consuming them.
    uint32_t PeekBits(int n) const { return n <= 0 ? 0 : static_cast<uint32_t>(Peek64() >> (64 - n)); }
    // The next 57 bits or more, left-aligned (the low bits beyond them zero).
    uint64_t Peek64() const;
    // The next 32 bits.
    uint32_t Read32();
    // Leading zero bits of the next 32 bits (0 to 32).
    int CountLeadingZeros() const;
    // Leading zero bits of the next 16 bits (0 to 16).
    int CountLeadingZeros16() const { return std::countl_zero(static_cast<uint16_t>(PeekBits(16))); }
    // k-th order Exp-Golomb code; codes beyond 32 bits latch a syntax error and give 0.
    uint32_t ReadExpGolombK(int k, int* bitsUsed);
    // Drops bits up to the next byte boundary.
    void ByteAlign();

    // Raw byte access for the arithmetic decoder, which reads the slice data
    // itself: ReadAlignedRaw byte-aligns and returns the next nBytes (1..3)
    // big-endian; FetchRaw16 returns the next two bytes (the position is then
    // byte-aligned); Rewind steps back to n (0..32) bits before the next byte
    // boundary, for the bits the arithmetic decoder fetched but did not use.
    // Bytes past the length come as zeros and the position keeps counting.
    uint32_t ReadAlignedRaw(int nBytes);
    uint32_t FetchRaw16();
    void Rewind(int n);
    // Offset of the first byte not yet read in full.
    int64_t NextOffset() const { return (pos_ + 7) >> 3; }
    int32_t Length() const { return length_; }

    // Stream position in bits (may exceed the length after an overrun).
    int64_t Position() const { return pos_; }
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
    // Peek64 within 8 bytes of the end or past it: byte by byte, zeros past it.
    uint64_t PeekTail() const;

    // Bits read so far. Every read loads the 8 bytes at the position's byte
    // with one unaligned load (no cache to refill, so no branch that depends
    // on the data); within 8 bytes of the end the bytes come one by one.
    int64_t pos_ = 0;
    const uint8_t* start_ = nullptr;
    int32_t length_ = 0;
    bool syntaxError_ = false;
};

// The per-bit operations are inline: every syntax element of a slice goes
// through them.
inline uint64_t rvcCDecBitstream::Peek64() const {
    const int64_t at = pos_ >> 3;
    if (at + 8 > length_) return PeekTail();
    uint64_t word;
    std::memcpy(&word, start_ + at, 8);
    return __builtin_bswap64(word) << (pos_ & 7);
}

inline uint32_t rvcCDecBitstream::FetchRaw16() {
    const int64_t at = (pos_ + 7) >> 3;
    pos_ = 8 * at + 16;
    if (at + 2 <= length_) return (uint32_t(start_[at]) << 8) | start_[at + 1];
    return ((at < length_ ? uint32_t(start_[at]) : 0u) << 8) | (at + 1 < length_ ? start_[at + 1] : 0u);
}

inline uint32_t rvcCDecBitstream::ReadBits(int n) {
    if (n <= 0) return 0;
    if (n > 16) n = 16;
    const uint32_t v = static_cast<uint32_t>(Peek64() >> (64 - n));
    pos_ += n;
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

    // A zeroed, unattached reader; null when allocation fails.
    static std::unique_ptr<rvcCBsReader> Create();
    // A reader attached to the buffer; null for a null buffer, a negative
    // length or a failed allocation.
    static std::unique_ptr<rvcCBsReader> CreateAttached(const uint8_t* buffer, int32_t length);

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
    // The 57 or more peeked bits hold the whole code (2z + 1 bits) when it
    // has at most 15 leading zeros; its value less one is the code number.
    const uint64_t bits = Peek64();
    const int z = std::countl_zero(bits);
    if (z >= 16) {
        syntaxError_ = true;
        return 0xFFFFFFFFu;
    }
    const int len = 2 * z + 1;
    pos_ += len;
    return static_cast<uint32_t>(bits >> (64 - len)) - 1;
}

// Maps a ue code number to its se(v) value.
constexpr int32_t SeFromCodeNum(uint32_t k) {
    return (k & 1u) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
}

}  // namespace ns_avc
