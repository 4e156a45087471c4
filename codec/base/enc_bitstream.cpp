/*
 * Gathers bit fields into bytes and turns finished payloads into start-code NAL units. New bits
 * enter acc_ at the low end; once 32 are there, StoreWord puts them into the buffer and curOff_
 * moves on, so the buffer is complete only after FlushToByte. Alignment, rewinding and the
 * Exp-Golomb codes of rvcCBsWriter work on this same state. EndNalUnit closes a payload and marks
 * its end, and PackNalsByMarks can then split the buffer at such marks and escape each piece into
 * a separate output. Overflow is latched, so a caller can write a whole unit and test once.
 */
#include "codec/base/enc_bitstream.h"

#include <bit>
#include <cstring>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

rvcCEncBitstream::rvcCEncBitstream(uint8_t* buffer, uint32_t size, rvcResult* result) {
    rvcResult r = static_cast<rvcResult>(0xffc1ffbfu);
    if (buffer) r = Attach(buffer, size);
    if (result) *result = r;
}

std::unique_ptr<rvcCEncBitstream> rvcCEncBitstream::Create() {
    return std::unique_ptr<rvcCEncBitstream>(new (std::nothrow) rvcCEncBitstream());
}

std::unique_ptr<rvcCEncBitstream> rvcCEncBitstream::CreateOnBuffer(uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) return nullptr;
    auto writer = Create();
    if (writer) writer->Attach(buffer, size);
    return writer;
}

rvcResult rvcCEncBitstream::Attach(uint8_t* buffer, uint32_t size) {
    markStore_.clear();
    markCount_ = 0;
    bufStart_ = buffer;
    // A null buffer gets size 0, so later writes find no room: their bytes are dropped and
    // overflow_ is raised.
    bufSize_ = buffer ? size : 0;
    curOff_ = 0;
    acc_ = 0;
    freeBits_ = 32;
    overflow_ = false;
    return 0;
}

rvcResult rvcCEncBitstream::Detach() {
    curOff_ = 0;
    acc_ = 0;
    freeBits_ = 32;
    bufStart_ = nullptr;
    bufSize_ = 0;
    markCount_ = 0;
    overflow_ = false;
    return 0;
}

rvcResult rvcCEncBitstream::GetBuffer(BitstreamBuffer* out) const {
    if (out) {
        out->data = bufStart_;
        out->size = bufSize_;
    }
    return 0;
}

void rvcCEncBitstream::StoreWord(uint32_t word) {
    // curOff_ need not be a multiple of 4 after a flush or rewind, hence the memcpy. The swap puts
    // the earliest bit into the first byte on a little-endian host.
    if (curOff_ >= 0 && curOff_ + 4 <= int64_t(bufSize_)) {
        const uint32_t be = __builtin_bswap32(word);
        std::memcpy(bufStart_ + curOff_, &be, 4);
        return;
    }
    // Near the end only the bytes that fit are kept: with bufSize_ 10 and curOff_ 8, the top two
    // bytes of the word are stored and the other two dropped.
    for (int i = 0; i < 4; ++i) {
        const int64_t at = curOff_ + i;
        if (at >= 0 && at < int64_t(bufSize_)) bufStart_[at] = static_cast<uint8_t>(word >> (24 - 8 * i));
    }
}

void rvcCEncBitstream::CheckCapacity() {
    // BitPosition includes pending bits, so the latch rises even while the excess is still in
    // acc_. Only Attach, Detach and RewindTo lower it.
    if (BitPosition() > int64_t(bufSize_) * 8) overflow_ = true;
}

void rvcCEncBitstream::PutBitsStoring(int n, uint32_t value) {
    if (n <= 0) return;
    if (n < 32) value &= (1u << n) - 1u;
    if (n < freeBits_) {
        acc_ = (acc_ << n) | value;
        freeBits_ -= n;
    } else {
        const int f = freeBits_;
        // Shifting a 32-bit value by 32 is undefined, so an empty accumulator is handled apart.
        // freeBits_ stays within 1..32, which keeps rest within 0..31 for n up to 32.
        const uint32_t high = f == 32 ? 0 : acc_ << f;
        const int rest = n - f;
        const uint32_t word = high | (rest >= 32 ? 0 : uint32_t(uint64_t(value) >> rest));
        StoreWord(word);
        curOff_ += 4;
        freeBits_ = 32 - rest;
        // Bits of value that were already stored remain above the pending ones; later shifts by
        // freeBits_ push them out. With freeBits_ 4, n 8 and value 0xAB, 0xA ends the stored word,
        // freeBits_ becomes 28, and acc_ << 28 later gives 0xB0000000.
        acc_ = value;
    }
    CheckCapacity();
}

int rvcCEncBitstream::FlushToByte() {
    if (freeBits_ == 32) return 0;
    // Stores a full word although fewer bytes may count, so bytes after the new position can be
    // zeroed. With 13 pending bits freeBits_ is 19 and the position advances 4 - 19 / 8 = 2 bytes.
    StoreWord(acc_ << freeBits_);
    const int adv = 4 - freeBits_ / 8;
    curOff_ += adv;
    acc_ = 0;
    freeBits_ = 32;
    CheckCapacity();
    return adv;
}

void rvcCEncBitstream::AlignWithOnes() {
    // Words start on byte boundaries and 32 is a multiple of 8, so this is the number of bits left
    // in the current byte; 0 writes nothing.
    const int k = freeBits_ % 8;
    PutBits(k, (1u << k) - 1u);
}

void rvcCEncBitstream::AlignWithZeros() { PutBits(freeBits_ % 8, 0); }

void rvcCEncBitstream::AlignWithStopBit() {
    const int k = freeBits_ % 8;
    // A 1 followed by zeros up to the boundary: k = 3 writes 100. At a boundary nothing is
    // written, unlike EndNalUnit.
    if (k) PutBits(k, 1u << (k - 1));
}

void rvcCEncBitstream::RewindTo(int64_t p) {
    const int64_t pos = BitPosition();
    if (p < 0 || p > pos) return;
    const int64_t q = p / 8;
    // The target lies in stored bytes, so the kept bits of its byte are reloaded and the pending
    // ones discarded. For p = 21, q is 2 and r is 5: the top five bits of byte 2 return to acc_
    // and freeBits_ becomes 27.
    if (q < curOff_) {
        const int r = static_cast<int>(p % 8);
        curOff_ = q;
        freeBits_ = 32 - r;
        acc_ = (r && q < int64_t(bufSize_)) ? uint32_t(bufStart_[q] >> (8 - r)) : 0u;
    } else {
        const int d = static_cast<int>(pos - p);
        acc_ = d >= 32 ? 0 : acc_ >> d;
        freeBits_ += d;
    }
    // Dropping the excess bits makes the output valid again, so a caller can rewind after an
    // overflow and go on.
    if (BitPosition() <= int64_t(bufSize_) * 8) overflow_ = false;
}

uint32_t rvcCEncBitstream::TakeBackLastTwoBytes() {
    FlushToByte();
    // Past the capacity the last bytes were never stored, so there is nothing to read back.
    if (curOff_ < 2 || curOff_ > int64_t(bufSize_)) return 0;
    curOff_ -= 2;
    return (uint32_t(bufStart_[curOff_]) << 8) | bufStart_[curOff_ + 1];
}

rvcResult rvcCEncBitstream::PutBytesAligned(const uint8_t* src, uint32_t len) {
    if (!src && len) return static_cast<rvcResult>(0xff0effbfu);
    FlushToByte();
    // The flush above comes first because it moves curOff_, which this test and the copy below
    // rely on.
    if (curOff_ + int64_t(len) > int64_t(bufSize_)) return static_cast<rvcResult>(0xff0effbau);
    for (uint32_t i = 0; i < len; ++i) bufStart_[curOff_ + i] = src[i];
    curOff_ += len;
    return 0;
}

namespace {
constexpr rvcResult kCopyNull = static_cast<rvcResult>(0xfe8fffbfu);
constexpr rvcResult kCopyTooLong = static_cast<rvcResult>(0xfe8dffbau);
}  // namespace

rvcResult rvcCEncBitstream::CopyOut(uint8_t* dst, uint32_t len) const {
    if (len == 0) return 0;
    if (dst == nullptr) return kCopyNull;
    if (bufStart_ == nullptr) {
        std::memset(dst, 0, len);
        return kCopyNull;
    }
    if (len > bufSize_) return kCopyTooLong;
    // Reads stored bytes only; bits still in acc_ are missing until FlushToByte.
    std::memcpy(dst, bufStart_, len);
    return 0;
}

rvcResult rvcCEncBitstream::CopyIn(const uint8_t* src, uint32_t len) {
    if (len == 0) return 0;
    if (bufStart_ == nullptr) return kCopyNull;
    if (len > bufSize_) return kCopyTooLong;
    // Tested after the length, so that the zero fill cannot run past the buffer.
    if (src == nullptr) {
        std::memset(bufStart_, 0, len);
        return kCopyNull;
    }
    std::memcpy(bufStart_, src, len);
    return 0;
}

void rvcCEncBitstream::EndNalUnit() {
    // The 1 is written even at a byte boundary, where it takes a whole 0x80 byte. The mark must
    // follow the flush, since PackNalsByMarks divides it by 8 and would lose a partial byte.
    PutBits(1, 1);
    FlushToByte();
    MarkPosition();
}

void rvcCEncBitstream::MarkPosition() {
    const uint32_t pos = static_cast<uint32_t>(BitPosition());
    // RemoveMark lowers markCount_ without shrinking the vector, so old slots are reused before it
    // grows. Entries from markCount_ on are stale.
    if (markCount_ < static_cast<int32_t>(markStore_.size()))
        markStore_[markCount_] = pos;
    else
        markStore_.push_back(pos);
    ++markCount_;
}

rvcResult rvcCEncBitstream::RemoveMark(uint32_t value) {
    if (markStore_.empty()) return static_cast<rvcResult>(0xfed3ffbfu);
    for (int32_t i = 0; i < markCount_; ++i) {
        if (markStore_[i] == value) {
            // Closes the gap so that the marks keep their order. Only the first match goes, and a
            // value that is not found still gives 0.
            for (int32_t j = i; j + 1 < markCount_; ++j) markStore_[j] = markStore_[j + 1];
            --markCount_;
            break;
        }
    }
    return 0;
}

namespace {

// Start code and emulation-prevented payload, bounded by the output capacity.
struct NalPacker {
    uint8_t* out;
    uint32_t cap;
    uint32_t n = 0;

    bool Put(uint8_t b) {
        if (n >= cap) return false;
        out[n++] = b;
        return true;
    }
    // The first two payload bytes go out as they are; a later byte <= 3 that
    // follows two zero output bytes gets a 03 before it.
    bool Nal(const uint8_t* rbsp, uint32_t len) {
        if (!(Put(0) && Put(0) && Put(0) && Put(1))) return false;
        // The start code ends in 1, so counting begins afresh. Payload 00 00 01 becomes 00 00 03
        // 01; the inserted 03 resets the count, so four zeros become 00 00 03 00 00.
        int zeros = 0;
        for (uint32_t i = 0; i < len; ++i) {
            const uint8_t b = rbsp[i];
            if (i >= 2 && zeros >= 2 && b <= 3) {
                if (!Put(3)) return false;
                zeros = 0;
            }
            if (!Put(b)) return false;
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return true;
    }
};

}  // namespace

rvcResult PackSingleNal(uint8_t* out, uint32_t outCap, const uint8_t* rbsp, uint32_t* outLen, int32_t len) {
    if (!out || !rbsp) return static_cast<rvcResult>(0xfeb9ffbfu);
    if (len <= 0) return static_cast<rvcResult>(0xfeb6ffbdu);
    NalPacker p{out, outCap};
    // On failure out may already hold part of the unit.
    if (!p.Nal(rbsp, static_cast<uint32_t>(len))) return static_cast<rvcResult>(0xff0effbau);
    if (outLen) *outLen = p.n;
    return 0;
}

rvcResult PackNalsByMarks(const uint32_t* marks, int32_t count, uint8_t* out, uint32_t outCap, const uint8_t* bufStart,
                          uint32_t bufLen, uint32_t* outLen, NalTable* nalTable) {
    if (!out || !bufStart) return static_cast<rvcResult>(0xfe94ffbfu);
    if (!marks || count <= 0) return static_cast<rvcResult>(0xfe91ffbdu);
    NalPacker p{out, outCap};
    uint32_t start = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Marks are bit positions: 40 and 88 give the byte ranges 0..5 and 5..11.
        const uint32_t end = marks[i] / 8;
        if (end > bufLen) return static_cast<rvcResult>(0xfe8dffbau);
        if (end <= start) continue;
        // Checked before anything is written, so a full table leaves the output ending at a whole
        // NAL unit.
        if (nalTable && nalTable->count >= nalTable->capacity) return static_cast<rvcResult>(0xfe6bffbdu);
        const uint32_t at = p.n + 4;
        if (!p.Nal(bufStart + start, end - start)) return static_cast<rvcResult>(0xff0effbau);
        if (nalTable) {
            NalDescriptor& d = nalTable->entries[nalTable->count++];
            d.data = out + at;
            // Counts inserted 03 bytes but not the start code. Entries are appended after those
            // already in the table.
            d.length = d.lengthCopy = p.n - at;
        }
        start = end;
    }
    if (outLen) *outLen = p.n;
    return 0;
}

}  // namespace ns_base

namespace ns_avc {

using ns_util::rvcResult;

std::unique_ptr<rvcCBsWriter> rvcCBsWriter::Create() {
    return std::unique_ptr<rvcCBsWriter>(new (std::nothrow) rvcCBsWriter());
}

std::unique_ptr<rvcCBsWriter> rvcCBsWriter::CreateOnBuffer(uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) return nullptr;
    auto writer = Create();
    if (writer) writer->Attach(buffer, size);
    return writer;
}

rvcCBsWriter::rvcCBsWriter(uint8_t* buffer, uint32_t size, rvcResult* result) {
    rvcResult r = static_cast<rvcResult>(0xffc2ffbfu);
    if (buffer) r = Attach(buffer, size);
    if (result) *result = r;
}

void rvcCBsWriter::WriteUe(uint32_t k) {
    // Widened to 64 bits because k + 1 would wrap for the largest k. For k = 4 the code is 5
    // (binary 101), zeros is 2, and five bits holding 5 give 00101.
    const uint64_t code = uint64_t(k) + 1;
    const int width = std::bit_width(code);  // 1..33
    const int zeros = width - 1;
    if (2 * zeros + 1 <= 32) {
        PutBits(2 * zeros + 1, static_cast<uint32_t>(code));
        return;
    }
    // Codes from 65536 up need more than the 32 bits one PutBits call takes, so prefix, leading
    // one and suffix go out separately.
    PutBits(zeros, 0);
    PutBits(1, 1);
    PutBits(zeros, static_cast<uint32_t>(code));  // the suffix below the leading one
}

// Positive values take the odd code numbers and the rest the even ones: 3 becomes 5, -3 becomes 6.
void rvcCBsWriter::WriteSe(int32_t v) { WriteUe(CodeNumFromSe(v)); }

void rvcCBsWriter::WriteTe(int range, uint32_t v) {
    if (range <= 1)
        PutBits(1, v ? 0u : 1u);
    else
        WriteUe(v);
}

// Must agree with WriteUe: k = 4 gives width 3 and length 5.
int rvcCBsWriter::UeLength(uint32_t k) { return 2 * (std::bit_width(uint64_t(k) + 1) - 1) + 1; }

int rvcCBsWriter::SeLength(int32_t v) { return UeLength(CodeNumFromSe(v)); }

}  // namespace ns_avc
