// Bit writer into a caller-owned buffer of a fixed capacity.
//
// Appends fields most-significant bit first. Every write is bounded by the
// capacity given at attach: bytes that would land past it are never stored,
// the writer latches an overflow (Overflowed()), and the caller fails the NAL
// unit. Marks record the byte-aligned ends of NAL units. One writer belongs to
// one encoder object on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/result.h"

namespace ns_base {

struct BitstreamBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
};

class rvcCEncBitstream {
public:
    rvcCEncBitstream() = default;
    // 0 or, for a null buffer, 0xffc1ffbf (the writer stays detached).
    rvcCEncBitstream(uint8_t* buffer, uint32_t size, ns_util::rvcResult* result);
    virtual ~rvcCEncBitstream() = default;

    // A detached writer; null when it cannot be allocated.
    static std::unique_ptr<rvcCEncBitstream> Create();
    // A writer attached to the buffer; null for a null buffer.
    static std::unique_ptr<rvcCEncBitstream> CreateOnBuffer(uint8_t* buffer, uint32_t size);

    ns_util::rvcResult Attach(uint8_t* buffer, uint32_t size);
    ns_util::rvcResult Attach(const BitstreamBuffer& b) { return Attach(b.data, b.size); }
    ns_util::rvcResult Detach();
    ns_util::rvcResult GetBuffer(BitstreamBuffer* out) const;

    // Appends the n (0..32) low bits of value. The common case (the bits fit
    // the accumulator and its word lies inside the buffer, so nothing can
    // overflow) is inline; the rest stores a word and checks the capacity.
    void PutBits(int n, uint32_t value) {
        if (n > 0 && n < freeBits_ && curOff_ + 4 <= int64_t(bufSize_)) {
            acc_ = (acc_ << n) | (value & ((1u << n) - 1u));
            freeBits_ -= n;
            return;
        }
        PutBitsStoring(n, value);
    }
    void PutBit(uint32_t value) { PutBits(1, value & 1u); }
    void PutOneBit() { PutBits(1, 1); }
    // Stores the pending bits and moves to the next byte boundary (zero fill);
    // returns the number of bytes the output position advanced.
    int FlushToByte();
    void AlignWithOnes();
    void AlignWithZeros();
    void AlignWithStopBit();
    // Makes bitPos (not beyond the current position) the write position.
    void RewindTo(int64_t bitPos);
    // Flushes, steps back two bytes and returns them big-endian (the CABAC
    // engine's start); 0 when fewer than two bytes were written.
    uint32_t TakeBackLastTwoBytes();
    // Byte-aligned stores with an empty accumulator; bounded like every write.
    void PutByteAligned(uint8_t b) { PutBits(8, b); }
    void PutU16Aligned(uint16_t v) { PutBits(16, v); }
    // Copies len bytes; 0xff0effba without writing when they do not fit.
    ns_util::rvcResult PutBytesAligned(const uint8_t* src, uint32_t len);
    // rbsp_trailing_bits, flush and a mark: the end of one NAL unit.
    void EndNalUnit();

    // Copy len bytes from / to the start of the attached buffer (the write
    // position does not move); len 0 does nothing. 0xfe8fffbf for a null
    // pointer or a detached writer (a null source's destination is zero-
    // filled, within the buffer), 0xfe8dffba when len exceeds the buffer
    // size (nothing copied).
    ns_util::rvcResult CopyOut(uint8_t* dst, uint32_t len) const;
    ns_util::rvcResult CopyIn(const uint8_t* src, uint32_t len);

    // Bits written since the buffer start.
    int64_t BitPosition() const { return curOff_ * 8 + 32 - freeBits_; }
    bool ByteAligned() const { return (freeBits_ & 7) == 0; }
    bool Overflowed() const { return overflow_; }
    // Bytes fully or partly written (after FlushToByte: the output length).
    uint32_t BytesWritten() const { return static_cast<uint32_t>((BitPosition() + 7) >> 3); }

    // Marks: byte-aligned ends of NAL units, as bit positions.
    void MarkPosition();
    ns_util::rvcResult RemoveMark(uint32_t value);
    int32_t MarkCount() const { return markCount_; }
    const uint32_t* Marks() const { return markStore_.data(); }

    static uint32_t SwapBytes32(uint32_t x) { return __builtin_bswap32(x); }

private:
    void PutBitsStoring(int n, uint32_t value);

protected:
    // Stores the accumulator word (bytes past the capacity are dropped).
    void StoreWord(uint32_t word);
    void CheckCapacity();

    int64_t curOff_ = 0;  // where the next accumulator word is stored
    uint32_t acc_ = 0;    // pending bits, right-aligned
    int32_t freeBits_ = 32;
    std::vector<uint32_t> markStore_;
    uint8_t* bufStart_ = nullptr;
    uint32_t bufSize_ = 0;
    int32_t markCount_ = 0;
    bool overflow_ = false;
};

// Writes a start code and the payload with emulation prevention into out,
// never more than outCap bytes. 0, 0xfeb9ffbf (null pointer), 0xfeb6ffbd
// (empty payload) or 0xff0effba (output too small, outLen unchanged).
ns_util::rvcResult PackSingleNal(uint8_t* out, uint32_t outCap, const uint8_t* rbsp, uint32_t* outLen, int32_t len);

// Where one packed NAL unit's payload (the bytes after its start code) lies.
struct NalDescriptor {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t lengthCopy = 0;  // the same value
};
struct NalTable {
    NalDescriptor* entries = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;
};

// Packs the bytes of a writer's buffer into NAL units by its marks: NAL i runs
// from the previous one's end (bufStart for the first) to marks[i] / 8 and is
// written with a start code and emulation prevention. A mark not past the
// previous end gives no NAL unit (an Annex-B NAL unit is never empty). With
// nalTable, each NAL unit written is described in it (the table's count
// grows; reaching its capacity stops with 0xfe6bffbd). Never writes more than
// outCap bytes nor reads past bufStart + bufLen. 0, 0xfe94ffbf (null out or
// bufStart), 0xfe91ffbd (no marks), 0xfe8dffba (a mark past bufLen) or
// 0xff0effba (output too small); outLen is the number of bytes written.
ns_util::rvcResult PackNalsByMarks(const uint32_t* marks, int32_t count, uint8_t* out, uint32_t outCap,
                                   const uint8_t* bufStart, uint32_t bufLen, uint32_t* outLen, NalTable* nalTable);

}  // namespace ns_base

namespace ns_avc {

class rvcCBsWriter : public ns_base::rvcCEncBitstream {
public:
    rvcCBsWriter() = default;
    // 0 or, for a null buffer, 0xffc2ffbf.
    rvcCBsWriter(uint8_t* buffer, uint32_t size, ns_util::rvcResult* result);
    ~rvcCBsWriter() override = default;

    static std::unique_ptr<rvcCBsWriter> Create();
    static std::unique_ptr<rvcCBsWriter> CreateOnBuffer(uint8_t* buffer, uint32_t size);

    // ue(v) for any 32-bit code number below 2^32 - 1.
    void WriteUe(uint32_t k);
    void WriteUeLong(uint32_t k) { WriteUe(k); }
    // se(v) for any value whose code number fits 32 bits.
    void WriteSe(int32_t v);
    void WriteSeLong(int32_t v) { WriteSe(v); }
    // te(v): range <= 1 writes !v, else ue(v).
    void WriteTe(int range, uint32_t v);

    static int UeLength(uint32_t k);
    static int SeLength(int32_t v);
    static int TeLength(int range, uint32_t v) { return range <= 1 ? 1 : UeLength(v); }
};

// se(v) code number of a value.
constexpr uint32_t CodeNumFromSe(int32_t v) {
    return v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 2u * (0u - static_cast<uint32_t>(v));
}

}  // namespace ns_avc
