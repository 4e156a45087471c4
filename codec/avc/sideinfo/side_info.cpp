/*
 * Frames the encoder's side information as SEI messages and NAL units, and reads it back. On the
 * reading side ParseSeiPayload checks the message type and size and hands the payload to a record
 * by its tag, while rvcScanBitsInfo searches raw stream bytes by itself. On the writing side
 * InsertSideInfoNal and AppendSpsNal build a unit in staging_, escape it into output_ and copy it
 * to the caller's buffer once it is known to fit. The stream-layout and bitstream-info records
 * instead go straight to a writer the caller supplies.
 */
#include "codec/avc/sideinfo/side_info.h"

#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// A partly read byte counts as used: at bit 17 of a 10-byte buffer, 3 bytes are gone and 7 are
// left.
int64_t BytesLeft(const ns_avc::rvcCBsReader* r) { return int64_t(r->Length()) - ((r->Position() + 7) >> 3); }

// A SEI varint: 0xFF bytes each adding 255, then a byte below 0xFF. -1 when
// the bytes run out.
int64_t ReadSeiValue(ns_avc::rvcCBsReader* r) {
    // For example 0xFF 0x2D gives 255 + 45 = 300.
    int64_t value = 0;
    while (BytesLeft(r) > 0) {
        const uint32_t b = r->ReadBits(8);
        value += b;
        if (b != 0xFF) return value;
    }
    return -1;
}

uint32_t Read32(ns_avc::rvcCBsReader* r) {
    // The high half is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; two reads in one expression could swap the halves.
    const uint32_t hi = r->ReadBits(16);
    return hi << 16 | r->ReadBits(16);
}

}  // namespace

// ---------------------------------------------------------------- video assist

rvcResult rvcCVideoAssistInfoExtParser::Parse(ns_avc::rvcCBsReader* r) {
    if (r == nullptr) return Code(0xffd0ffbf);
    const int64_t a = BytesLeft(r);
    // Four 16-bit values and two 32-bit words make 16 bytes. A shorter record is not an error: the
    // call succeeds and the fields keep their earlier values.
    if (a <= 15) return 0;
    for (int32_t& v : assistValue) v = int32_t(r->ReadBits(16));
    for (uint32_t& w : assistWord) w = Read32(r);
    if (a > 23)
        for (int32_t& v : assistRect) v = int16_t(r->ReadBits(16));
    return 0;
}

rvcResult rvcCVideoAssistInfoExtWriter::Write(rvcCEncBitstream* w) const {
    if (w == nullptr) return Code(0xffceffbf);
    w->PutBits(8, uint32_t(payloadType));
    // The size of what follows: the tag and all 24 data bytes (a smaller
    // size would leave bytes that SEI parsers read as the next message).
    w->PutBits(8, 28);
    for (char ch : {'T', 'A', 'R', 'N'}) w->PutBits(8, uint8_t(ch));
    for (int32_t v : assistValue) w->PutBits(16, uint32_t(v) & 0xFFFF);
    for (uint32_t v : assistWord) {
        w->PutBits(16, v >> 16);
        w->PutBits(16, v & 0xFFFF);
    }
    for (int32_t v : assistRect) w->PutBits(16, uint32_t(v) & 0xFFFF);
    return 0;
}

// ---------------------------------------------------------------- bits info

rvcResult rvcCBitsInfoExtWriter::Write(rvcCEncBitstream* w) const {
    if (w == nullptr) return Code(0xff99ffbf);
    const rvcBitsInfo& b = info;
    w->PutBits(8, 5);
    // The 4 tag bytes plus 23 data bytes: 19 for the fields up to bitsField9 and 4 for the flags
    // word.
    w->PutBits(8, 27);
    for (char ch : {'B', 'S', 'I', 'F'}) w->PutBits(8, uint8_t(ch));
    w->PutBits(8, uint32_t(b.bitsField0) & 0xFF);
    w->PutBits(16, uint32_t(b.bitsField1) & 0xFFFF);
    w->PutBits(16, uint32_t(b.bitsField2) & 0xFFFF);
    // Sixteen bits hold at most 65535 kbit/s; higher bits of the rate are dropped.
    w->PutBits(16, uint32_t(b.bitrateKbps) & 0xFFFF);
    w->PutBits(8, uint32_t(b.bitsField3) & 0xFF);
    w->PutBits(8, uint32_t(b.bitsField4) & 0xFF);
    w->PutBits(16, uint32_t(b.bitsField5) & 0xFFFF);
    for (int32_t v : {b.bitsField6, b.bitsField7, b.bitsField8, b.bitsField9}) w->PutBits(16, uint32_t(v) & 0xFFFF);
    // Bit 0 is keyFrame, bits 1-3 layerCount, bit 4 bitsFlagA, bits 5-8 bitsLevel, bit 9 bitsFlagB
    // and bit 10 bitsFlagC. A key frame with 3 layers and level 2 gives 1 + 6 + 64 = 0x47.
    // bitsFlagA has no mask of its own, so it must be 0 or 1 to stay out of bitsLevel.
    // rvcScanBitsInfo unpacks the same positions.
    const uint32_t flags = (uint32_t(b.bitsFlagA) | (uint32_t(b.bitsLevel) & 0xF) << 1) << 4 |
                           (uint32_t(b.layerCount) << 1 & 0xF) |
                           ((uint32_t(b.bitsFlagC) << 1 & 2) | (uint32_t(b.bitsFlagB) & 1)) << 9 |
                           (uint32_t(b.keyFrame) & 1);
    w->PutBits(16, flags >> 16);
    w->PutBits(16, flags & 0xFFFF);
    return 0;
}

// Walks the start codes of a raw byte stream and returns 1 once a bits-info record has been
// decoded into record->info, otherwise 0. In each SEI unit it looks at the first message alone.
// record->copy serves as scratch space and may change even when nothing is found.
int32_t rvcScanBitsInfo(rvcCBitsInfoExt* record, const uint8_t* buf, int32_t length) {
    if (record == nullptr || buf == nullptr || length < 7) return 0;
    int32_t zeros = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = buf[i];
        // Two or more zeros before the 1 accept start codes of three and four bytes alike.
        if (b == 0x01 && zeros >= 2) {
            zeros = 0;
            const int32_t h = i + 1;
            if (h >= length) return 0;
            // The first unit that is not SEI (type 6) ends the search, so the record is found only
            // among SEI units that lead the buffer.
            if ((buf[h] & 31) != 6) return 0;
            if (h + 2 >= length) return 0;
            const int32_t payload = h + 3;  // after the type and size bytes
            // The record needs a size byte of at least 27. Other messages are passed over and the
            // scan goes on behind the NAL header.
            if (buf[h + 1] != 5 || buf[h + 2] <= 26) {
                i = h;
                continue;
            }
            // The NAL unit ends at the next start code.
            int32_t k = payload;
            for (; k < length; ++k) {
                if (k + 3 < length && buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 0 && buf[k + 3] == 1) break;
                // A three-byte start code counts here only after a nonzero byte; one with a zero
                // in front is the four-byte form tested above.
                if (k + 2 < length && buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 1 && k > 0 && buf[k - 1] != 0)
                    break;
            }
            const int32_t available = k - payload;
            int32_t n = 0, z = 0;
            for (int32_t j = 0; j < available && n < int32_t(sizeof(record->copy)); ++j) {
                const uint8_t c = buf[payload + j];
                // Undoes the escaping of the NAL unit: 00 00 03 01 becomes 00 00 01. The zero
                // count restarts after a dropped 3, as it does after any nonzero byte.
                if (c == 0x03 && z == 2) {
                    z = 0;
                    continue;
                }
                record->copy[n++] = c;
                z = c == 0 ? z + 1 : 0;
            }
            // Tag and data make 27 bytes, counted after the escapes are removed, so a unit cut
            // short is not decoded.
            if (n > 26 && std::memcmp(record->copy, "BSIF", 4) == 0) {
                const uint8_t* p = record->copy + 4;
                const int32_t avail = n - 4;
                auto u8 = [&](int32_t at) { return at < avail ? int32_t(p[at]) : 0; };
                auto u16 = [&](int32_t at) { return u8(at) << 8 | u8(at + 1); };
                rvcBitsInfo& f = record->info;
                f.bitsField0 = u8(0);
                f.bitsField1 = u16(1);
                f.bitsField2 = u16(3);
                f.bitrateKbps = u16(5);
                f.bitsField3 = u8(7);
                f.bitsField4 = u8(8);
                f.bitsField5 = u16(9);
                f.bitsField6 = u16(11);
                f.bitsField7 = u16(13);
                f.bitsField8 = u16(15);
                f.bitsField9 = u16(17);
                // The flags word lies at offsets 19 to 22, and every flag sits in its low 11 bits.
                const uint32_t flags = uint32_t(u16(21));  // the low half of the flags word
                f.keyFrame = int32_t(flags & 1);
                f.layerCount = int32_t(flags >> 1 & 7);
                f.bitsFlagA = int32_t(flags >> 4 & 1);
                f.bitsLevel = int32_t(flags >> 5 & 0xF);
                f.bitsFlagB = int32_t(flags >> 9 & 1);
                f.bitsFlagC = int32_t(flags >> 10 & 1);
                return 1;
            }
            // The loop's increment brings i back to the first payload byte, so that the next start
            // code is still found.
            i = payload - 1;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return 0;
}

// ---------------------------------------------------------------- framing

rvcCPacketUnitExtParser* rvcCPacketUnitExtParser::Create() {
    auto* p = new (std::nothrow) rvcCPacketUnitExtParser();
    // A parser missing one of its records is destroyed, so callers get a complete object or null.
    if (p && ns_util::rvcFailed(p->Init())) {
        delete p;
        p = nullptr;
    }
    return p;
}

// May be called again: Release drops the old records first. The three allocations are checked
// together, and a code reported by the region parser takes precedence over the general one.
rvcResult rvcCPacketUnitExtParser::Init() {
    Release();
    rvcResult r = 0;
    bits_.reset(new (std::nothrow) rvcCBitsInfoExtParser());
    roi_.reset(rvcCPicRoiInfoExtParser::Create(&r));
    assist_.reset(new (std::nothrow) rvcCVideoAssistInfoExtParser());
    if (!bits_ || !roi_ || !assist_) {
        Release();
        return ns_util::rvcFailed(r) ? r : Code(0xFF0BFFEF);
    }
    return 0;
}

rvcResult rvcCPacketUnitExtParser::Release() {
    assist_.reset();
    bits_.reset();
    roi_.reset();
    return 0;
}

// Reads one SEI message. Other payload types, unknown tags and sizes that do not fit the remaining
// bytes return 0, so foreign SEI data is skipped without an error; failures come from the record
// parsers alone.
rvcResult rvcCPacketUnitExtParser::ParseSeiPayload(ns_avc::rvcCBsReader* r) {
    if (r == nullptr || !roi_ || !assist_) return 0;
    if (BytesLeft(r) <= 0) return 0;
    if (ReadSeiValue(r) != 5) return 0;
    const int64_t size = ReadSeiValue(r);
    if (size <= 4 || size > BytesLeft(r)) return 0;
    uint32_t tag = 0;
    // The first byte lands in the lowest bits, so the tag XQPR becomes 0x52505158. The tag
    // constants have to use the same order.
    for (int i = 0; i < 4; ++i) tag |= r->ReadBits(8) << (8 * i);
    if (tag == rvcPicRoiTag()) {
        // Must be set before Parse, which derives its bit budget from it.
        roi_->payloadSize = int32_t(size);
        return roi_->Parse(r);
    }
    if (tag == rvcVideoAssistTag()) {
        assist_->payloadSize = int32_t(size);
        has_assist_ = true;
        return assist_->Parse(r);
    }
    return 0;
}

// ---------------------------------------------------------------- writing

int32_t rvcPackageNal(const uint8_t* staged, int32_t n, uint8_t* out, int32_t capacity) {
    int32_t w = 0;
    auto put = [&](uint8_t b) {
        if (w >= capacity) return false;
        out[w++] = b;
        return true;
    };
    for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(1)})
        if (!put(b)) return -1;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t b = staged[i];
        // Puts a 3 before a byte of 0 to 3 that follows two zeros, since the payload could
        // otherwise imitate a start code. The test looks at the output, so an inserted 3 breaks
        // the run of zeros: 00 00 00 00 becomes 00 00 03 00 00.
        if (i >= 2 && b <= 3 && out[w - 1] == 0 && out[w - 2] == 0 && !put(3)) return -1;
        if (!put(b)) return -1;
    }
    return w;
}

rvcCPacketUnitExtWriter* rvcCPacketUnitExtWriter::Create(rvcIEncoderCore* encoderCore,
                                                         ns_avc::rvcCNalHdrWriter* seiHeaderWriter, rvcResult* result) {
    auto* w = new (std::nothrow) rvcCPacketUnitExtWriter();
    rvcResult r = 0;
    if (w) {
        w->encoderCore = encoderCore;
        w->seiHeaderWriter = seiHeaderWriter;
        // Both buffers must exist before Init, which attaches writer_ to staging_. Each failure
        // keeps its own code, and the half-built object is deleted so that the caller receives
        // null.
        w->staging_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(kStagingBytes, ns_util::rvcTag(0x54)));
        w->output_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(kOutputBytes, ns_util::rvcTag(0x55)));
        if (!w->staging_) {
            r = Code(0xfcf3ffef);
        } else if (!w->output_) {
            r = Code(0xfcf0ffef);
        } else {
            r = w->Init();
        }
        if (ns_util::rvcFailed(r)) {
            delete w;
            w = nullptr;
        }
    } else {
        r = Code(0xfcf6ffef);
    }
    if (result) *result = r;
    return w;
}

rvcResult rvcCPacketUnitExtWriter::Init() {
    Release();
    rvcResult r = 0;
    roi.reset(rvcCPicRoiInfoExtWriter::Create(&r));
    if (!roi) return ns_util::rvcFailed(r) ? r : Code(0xfcedffef);
    writer_.Attach(staging_, kStagingBytes);
    return 0;
}

// Puts the records back to their defaults, which also restarts the running refFrameCount. The two
// buffers stay until the destructor, so Init can follow directly.
rvcResult rvcCPacketUnitExtWriter::Release() {
    roi.reset();
    assist = rvcCVideoAssistInfoExtWriter();
    bits = rvcCBitsInfoExtWriter();
    streamLayout = rvcCStreamLayoutExtWriter();
    bitstreamInfo = rvcCBitstreamInfoExtWriter();
    return 0;
}

rvcCPacketUnitExtWriter::~rvcCPacketUnitExtWriter() {
    ns_util::rvcAlignedFree(staging_);
    ns_util::rvcAlignedFree(output_);
}

// Due for picture types 2 and 3, and otherwise when more than 1000 ms have passed since the last
// record; exactly 1000 is not enough. A positive answer restarts the interval at once, so this is
// no plain query and should be asked once per picture.
bool rvcCPacketUnitExtWriter::IsBitsInfoDue(int32_t picture_type) {
    if (!bitsInfoSwitch) return false;
    const bool due = picture_type == 2 || picture_type == 3 || clockMs - lastBitsInfoMs > 1000;
    if (due) lastBitsInfoMs = clockMs;
    return due;
}

void rvcCPacketUnitExtWriter::FillBitsInfo() {
    rvcBitsInfo& b = bits.info;
    b.bitsField0 = bitsLayer.field0;
    b.bitsField1 = bitsLayer.field1;
    b.bitsField2 = bitsLayer.field2;
    b.bitsField4 = bitsLayer.field4;
    b.bitsField5 = bitsLayer.field5;
    b.layerCount = bitsLayer.temporalLayers;
    b.bitsFlagA = bitsLayer.flagA;
    b.bitsLevel = bitsLayer.level;
    // Whole kbit/s, rounded down: 2499999 bit/s becomes 2499.
    b.bitrateKbps = int32_t(bitsLayer.targetBitrateBps / 1000);
    b.keyFrame = pictureType == 2 ? 1 : 0;
    b.bitsField3 = bitsStats.field3;
    b.bitsField6 = bitsStats.field6;
    b.bitsField7 = bitsStats.field7;
    b.bitsField8 = bitsStats.field8;
    b.bitsField9 = bitsStats.field9;
    b.bitsFlagB = bitsStats.flagB;
    b.bitsFlagC = bitsStats.flagC;
}

// The first four stream parameters fill the 16-bit values and the next two the 32-bit words.
void rvcCPacketUnitExtWriter::FillVideoAssist() {
    for (int i = 0; i < 4; ++i) assist.assistValue[i] = streamParams[i];
    for (int i = 0; i < 2; ++i) assist.assistWord[i] = uint32_t(streamParams[4 + i]);
    for (int i = 0; i < 4; ++i) assist.assistRect[i] = assistBlock[i];
}

// Prefers the encoder core, then the supplied header writer. With neither, it writes the single
// header byte for reference level 0 and unit type 6.
rvcResult rvcCPacketUnitExtWriter::WriteSeiHeader() {
    if (encoderCore != nullptr) return encoderCore->WriteSeiHeader(&writer_, seiHeaderWriter);
    if (seiHeaderWriter != nullptr) {
        seiHeaderWriter->SetHeader(0, 6);
        return seiHeaderWriter->Process(&writer_);
    }
    writer_.PutBits(8, 0x06);
    return 0;
}

// Builds one SEI unit and places it in front of the bytes already in the buffer. Kind 0 is video
// assist, 1 bits info and 2 the region record; other kinds, and a bits-info record that is not
// due, return 0 and leave the buffer untouched.
rvcResult rvcCPacketUnitExtWriter::InsertSideInfoNal(int32_t kind, uint8_t* buffer, int32_t* length,
                                                     int32_t capacity) {
    if (buffer == nullptr || length == nullptr || *length < 0 || capacity < *length) return Code(0xFCECFFBF);
    if (kind < 0 || kind > 2) return 0;
    if (kind == 1 && !IsBitsInfoDue(pictureType)) return 0;
    if (kind == 2 && !roi) return Code(0xFCEBFFBF);
    writer_.Attach(staging_, kStagingBytes);
    rvcResult r = WriteSeiHeader();
    if (ns_util::rvcFailed(r)) return r;
    if (kind == 0) {
        FillVideoAssist();
        r = assist.Write(&writer_);
    } else if (kind == 1) {
        FillBitsInfo();
        r = bits.Write(&writer_);
    } else {
        r = roi->Write(&writer_);
    }
    if (ns_util::rvcFailed(r)) return r;
    // A record's size counts whole bytes: a record that ends inside a byte
    // (a region list alone ends 4 bits short) is completed with zero bits,
    // so that the stop bit follows the declared payload.
    while (!writer_.ByteAligned()) writer_.PutBits(1, 0);
    writer_.PutBits(1, 1);
    writer_.FlushToByte();
    // Tested once after all writes, before the staged bytes are used.
    if (writer_.Overflowed()) return Code(0xFCEAFFBA);
    const int32_t staged = int32_t(writer_.BytesWritten());
    const int32_t packaged = rvcPackageNal(staging_, staged, output_, kOutputBytes);
    // The caller's bytes move up only when the whole unit fits its buffer.
    if (packaged < 0 || int64_t(*length) + packaged > capacity) return Code(0xFCE9FFBA);
    // The old and new positions can overlap, which memcpy does not allow. With 1000 bytes present
    // and a unit of 40, the old bytes move to offset 40 and the length becomes 1040.
    std::memmove(buffer + packaged, buffer, size_t(*length));
    std::memcpy(buffer, output_, size_t(packaged));
    *length += packaged;
    return 0;
}

// Builds a parameter-set unit like InsertSideInfoNal, but puts it behind the existing bytes, so
// nothing has to move.
rvcResult rvcCPacketUnitExtWriter::AppendSpsNal(const ns_avc::rvcCSpsWriter& parameters, uint8_t* buffer,
                                                int32_t* length, int32_t capacity) {
    if (buffer == nullptr || length == nullptr || *length < 0 || capacity < *length) return Code(0xFCE8FFBF);
    writer_.Attach(staging_, kStagingBytes);
    if (encoderCore != nullptr && seiHeaderWriter != nullptr) {
        // The core writes the whole NAL unit, stop bit included.
        if (rvcResult r = encoderCore->WriteSps(&writer_, seiHeaderWriter, &parameters); ns_util::rvcFailed(r))
            return r;
    } else {
        ns_avc::rvcCNalHdrWriter header;
        // Reference level 3 and unit type 7 form the header byte 0x67. On this path the stop bit
        // has to be added here.
        header.nal_ref_idc = 3;
        header.nal_unit_type = 7;
        if (rvcResult r = header.Process(&writer_); ns_util::rvcFailed(r)) return r;
        if (rvcResult r = parameters.Process(&writer_); ns_util::rvcFailed(r)) return r;
        writer_.PutBits(1, 1);
        writer_.FlushToByte();
    }
    if (writer_.Overflowed()) return Code(0xFCE7FFBA);
    const int32_t staged = int32_t(writer_.BytesWritten());
    const int32_t packaged = rvcPackageNal(staging_, staged, output_, kOutputBytes);
    if (packaged < 0 || int64_t(*length) + packaged > capacity) return Code(0xFCE7FFBA);
    std::memcpy(buffer + *length, output_, size_t(packaged));
    *length += packaged;
    return 0;
}

rvcResult rvcCPacketUnitExtWriter::WriteStreamLayout(ns_avc::rvcCBsWriter* writer, uint64_t firstSize,
                                                     uint64_t secondSize) {
    if (writer == nullptr) return kStreamLayoutNullWriter;
    // Refilled on each call, so changes of layer count or target rate in bitsLayer take effect.
    // firstSize is the coded and secondSize the display size, both packed as rvcLayoutSize does.
    rvcFillStreamLayout(&streamLayout, bitsLayer.temporalLayers, bitsLayer.targetBitrateBps, firstSize, secondSize);
    if (rvcResult r = streamLayout.Write(writer); ns_util::rvcFailed(r)) return r;
    writer->FlushToByte();
    // Marked after the flush so that the bits which complete the last byte are included.
    writer->MarkPosition();
    return 0;
}

rvcResult rvcCPacketUnitExtWriter::WriteBitstreamInfo(ns_avc::rvcCBsWriter* writer, bool countUp, int32_t nalCount) {
    if (writer == nullptr) return kBitstreamInfoNullWriter;
    // The count runs on across calls and is raised before writing, so the record includes the
    // current frame. A null writer is refused earlier and does not advance it, but a failed write
    // does not take the step back. nalCount is simply replaced.
    if (countUp) ++bitstreamInfo.refFrameCount;
    bitstreamInfo.nalCount = nalCount;
    if (rvcResult r = bitstreamInfo.Write(writer); ns_util::rvcFailed(r)) return r;
    writer->FlushToByte();
    writer->MarkPosition();
    return 0;
}

}  // namespace ns_base
