/*
 * Turns an attached byte buffer into bit fields, Exp-Golomb values and raw bytes for a parser. All
 * reads work from one bit position, pos_, which moves forward even past the end, so a caller can
 * read several elements and then test for failure once. A buffer must be attached first, since a
 * fresh or reset reader has length zero and yields only zeros. The derived reader adds the signed,
 * unsigned and truncated codes on the same position and the same latched error flag.
 */
#include "codec/base/dec_bitstream.h"

#include <bit>
#include <climits>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

rvcCDecBitstream::rvcCDecBitstream(const uint8_t* buffer, int32_t length, rvcResult* result) {
    const rvcResult r = Attach(buffer, length);
    if (result) *result = r;
}

rvcResult rvcCDecBitstream::Attach(const uint8_t* buffer, int32_t length) {
    // Resetting before the check means a rejected buffer also drops the previous payload, position
    // and latched error.
    Reset();
    if (!buffer || length < 0) return static_cast<rvcResult>(0xffacffbfu);
    start_ = buffer;
    length_ = length;
    return 0;
}

std::unique_ptr<rvcCDecBitstream> rvcCDecBitstream::CreateReader(const uint8_t* buffer, int32_t length) {
    if (!buffer || length < 0) return nullptr;
    std::unique_ptr<rvcCDecBitstream> reader(new (std::nothrow) rvcCDecBitstream());
    if (reader) reader->Attach(buffer, length);
    return reader;
}

rvcResult rvcCDecBitstream::Reset() {
    pos_ = 0;
    start_ = nullptr;
    length_ = 0;
    syntaxError_ = false;
    return 0;
}

const uint8_t* rvcCDecBitstream::GetBuffer(int32_t* length) const {
    if (length) *length = length_;
    return start_;
}

rvcResult rvcCDecBitstream::GetBuffer(DecBitstreamBuffer* out) const {
    if (out == nullptr) return static_cast<rvcResult>(0xffacffbfu);
    out->data = start_;
    out->length = length_;
    return 0;
}

uint64_t rvcCDecBitstream::PeekTail() const {
    const int64_t at = pos_ >> 3;
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | (at + i < length_ ? start_[at + i] : 0u);
    // Shifting out the bits already read in the first byte leaves at least 57 usable bits; at
    // position 13 the load starts at byte 1 and shifts by 5.
    return word << (pos_ & 7);
}

uint32_t rvcCDecBitstream::ReadAlignedRaw(int nBytes) {
    ByteAlign();
    uint32_t v = 0;
    for (int i = 0; i < nBytes; ++i) {
        const int64_t at = (pos_ >> 3) + i;
        v = (v << 8) | (at < length_ ? start_[at] : 0u);
    }
    pos_ += 8 * int64_t(nBytes);
    return v;
}

void rvcCDecBitstream::Rewind(int n) {
    // The boundary is the position rounded up to a byte: at position 37 with n = 9 it is 40, so
    // reading resumes at bit 31.
    const int64_t boundary = NextOffset() * 8;
    pos_ = boundary - (n <= 0 ? 0 : n > 32 ? 32 : n);
    if (pos_ < 0) pos_ = 0;
}

uint32_t rvcCDecBitstream::Read32() {
    // ReadBits gives at most 16 bits a call, and the separate statement makes sure the high half
    // is read first.
    const uint32_t hi = ReadBits(16);
    return (hi << 16) | ReadBits(16);
}

int rvcCDecBitstream::CountLeadingZeros() const { return std::countl_zero(PeekBits(32)); }

uint32_t rvcCDecBitstream::ReadExpGolombK(int k, int* bitsUsed) {
    int z = 0;
    while (ReadBit() == 0) {
        // Keeping z + k at 31 or less bounds both the suffix length and the shifts below.
        if (++z + k > 31 || Overrun()) {
            syntaxError_ = true;
            if (bitsUsed) *bitsUsed = z;
            return 0;
        }
    }
    const int n = z + k;
    uint32_t f = 0;
    if (n > 16) f = ReadBits(n - 16) << 16, f |= ReadBits(16);
    else f = ReadBits(n);
    if (bitsUsed) *bitsUsed = k + 2 * z + 1;
    // For k = 1 the bits 0110 give z = 1, n = 2 and f = 2, so the value is 4 - 2 + 2 = 4 with 4
    // bits used.
    return static_cast<uint32_t>((uint64_t(1) << n) - (uint64_t(1) << k) + f);
}

void rvcCDecBitstream::ByteAlign() { pos_ = (pos_ + 7) & ~int64_t(7); }

}  // namespace ns_base

namespace ns_avc {

using ns_util::rvcResult;

rvcCBsReader::rvcCBsReader(const uint8_t* buffer, int32_t length, rvcResult* result) {
    const rvcResult r = buffer ? Attach(buffer, length) : static_cast<rvcResult>(0xffc3ffbfu);
    if (result) *result = r;
}

std::unique_ptr<rvcCBsReader> rvcCBsReader::Create() {
    return std::unique_ptr<rvcCBsReader>(new (std::nothrow) rvcCBsReader());
}

std::unique_ptr<rvcCBsReader> rvcCBsReader::CreateAttached(const uint8_t* buffer, int32_t length) {
    if (buffer == nullptr || length < 0) return nullptr;
    auto reader = Create();
    if (reader && reader->Attach(buffer, length) != 0) return nullptr;
    return reader;
}

uint32_t rvcCBsReader::ReadUeReach(int maxZeros) {
    int z = CountLeadingZeros();
    if (z < 16) {
        // The terminating one bit lies within the next 32 bits.
        SkipBits(z + 1);
        // For 00101, z is 2, three bits are skipped and the suffix 01 gives 3 + 1 = 4.
        return (1u << z) - 1 + ReadBits(z);
    }
    // Long prefix: count the zeros bit by bit, bounded by the reach.
    z = 0;
    // The earlier count only peeked, so the prefix is still unread and is counted again from zero.
    while (ReadBit() == 0) {
        if (++z > maxZeros || Overrun()) {
            syntaxError_ = true;
            return 0xFFFFFFFFu;
        }
    }
    const uint32_t f = z > 16 ? ((ReadBits(z - 16) << 16) | ReadBits(16)) : ReadBits(z);
    return static_cast<uint32_t>((uint64_t(1) << z) - 1 + f);
}

int32_t rvcCBsReader::ReadSe() {
    const uint32_t k = ReadUe();
    // INT32_MIN cannot be a decoded value, as code numbers here stop at 65534; 3 maps to 2 and 4
    // to -2.
    return k == 0xFFFFFFFFu ? INT32_MIN : SeFromCodeNum(k);
}

uint32_t rvcCBsReader::ReadUeLong() { return ReadUeReach(30); }

int32_t rvcCBsReader::ReadSeLong() {
    const uint32_t k = ReadUeLong();
    return k == 0xFFFFFFFFu ? INT32_MIN : SeFromCodeNum(k);
}

uint32_t rvcCBsReader::ReadTe(int range) { return range < 2 ? 1u - ReadBit() : ReadUe(); }

bool rvcCBsReader::MoreRbspData() const {
    const int64_t r = BitsLeft();
    if (r <= 0) return false;
    if (r > 8) return true;
    // Left-aligning the last bits lets one compare find a lone stop bit: with three left, 100
    // becomes 0x80 (no more data) and 101 becomes 0xA0.
    const uint32_t bits = PeekBits(static_cast<int>(r)) << (8 - r);
    return bits != 0x80u;
}

}  // namespace ns_avc
