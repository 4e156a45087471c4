/*
 * Extracts side information carried in SEI user data. rvcScanBitsInfo searches a raw byte buffer
 * by itself, while ParseSeiPayload works on a bit reader, checks the SEI framing and passes the
 * payload, by its four-byte tag, to the region-of-interest or the video-assist parser. The
 * region-of-interest parser keeps its results in its own members with validity flags, and the Take
 * methods hand them out and clear those flags, so a result counts as new once.
 */
#include "codec/avc/decoder/side_info_parser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t v) { return static_cast<rvcResult>(v); }

// The high half is read in its own statement, which fixes the order of the two reads.
uint32_t Read32(rvcCDecBitstream* r) {
    const uint32_t hi = r->ReadBits(16);
    return hi << 16 | r->ReadBits(16);
}

// A byte-coded value (0xFF bytes adding 255 each, then a last byte), reading
// at most `room` bytes; false when no last byte was found.
bool ReadByteCoded(rvcCDecBitstream* r, int64_t room, uint64_t* value, int64_t* used) {
    // The bytes FF 2D give 255 + 45 = 300 with used = 2. On failure *value is left untouched.
    uint64_t v = 0;
    for (int64_t n = 0; n < room; ++n) {
        const uint32_t b = r->ReadBits(8);
        v += b;
        if (b != 0xFF) {
            *value = v;
            *used = n + 1;
            return true;
        }
    }
    *used = room;
    return false;
}

// The region-of-interest codes of the two mask kinds.
struct MaskCodes {
    uint32_t tooShort, shortHeader, lengthByte, badLength, codedShort, zeroSize, alloc, longRun, badEnd, notCoded,
        padding;
};
// Both tables are filled by position, so their entries must keep the member order of MaskCodes.
// ParseMask picks one table and then shares a single path for both kinds.
constexpr MaskCodes kTwoLevel = {0xfe97ff80, 0xfe89ff80, 0xfe7fff80, 0xfe6fff80, 0xfe63ff80, 0xfe5aff80,
                                 0xfe54fff0, 0xfe3aff80, 0xfe2dff80, 0xfe28ff80, 0xfe14ff80};
constexpr MaskCodes kFourLevel = {0xfdfbff80, 0xfdedff80, 0xfde3ff80, 0xfdd3ff80, 0xfdc7ff80, 0xfdb8ff80,
                                  0xfdb2fff0, 0xfd86ff80, 0xfd73ff80, 0xfd6eff80, 0xfd52ff80};

}  // namespace

// Smallest k with 2^k >= x: 9 gives 4, 8 gives 3, and 0 and 1 give 0. The 64-bit shift keeps k =
// 32 valid for x above 2^31.
int32_t rvcCeilLog2(uint32_t x) {
    int32_t k = 0;
    while (k < 32 && (uint64_t(1) << k) < x) ++k;
    return k;
}

// ---------------------------------------------------------------- video assist

rvcResult rvcCVideoAssistInfoExtParser::Parse(rvcCDecBitstream* reader) {
    if (!reader) return Code(0xffbbffbf);
    // The bytes left in the reader decide what is read, not payloadSize. With 15 or fewer the call
    // succeeds and changes nothing; with 16 to 23 assistRect keeps its earlier values.
    const int64_t a = int64_t(reader->Length()) - reader->BytesConsumed();
    if (a <= 15) return 0;
    for (int32_t& v : assistValue) v = int32_t(reader->ReadBits(16));
    for (uint32_t& w : assistWord) w = Read32(reader);
    if (a > 23)
        for (int32_t& v : assistRect) v = int16_t(uint16_t(reader->ReadBits(16)));
    return 0;
}

// ---------------------------------------------------------------- bits info

int32_t rvcScanBitsInfo(rvcCBitsInfoExt* record, const uint8_t* buf, int64_t length) {
    if (!record || !buf || length < 7) return 0;
    int64_t zeros = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t b = buf[i];
        if (b == 0) {
            ++zeros;
            continue;
        }
        const bool startCode = b == 1 && zeros >= 2;
        zeros = 0;
        if (!startCode) continue;
        // buf[i + 1] is a NAL header: only the SEI units at the front are searched.
        if (i + 1 >= length || (buf[i + 1] & 31) != 6) return 0;
        const int64_t typeAt = i + 2, start = i + 4;  // payload after one type and one size byte
        // The test on start comes first because it keeps buf[typeAt + 1] inside the buffer. A size
        // byte of 26 or less cannot hold the record, whose last byte read is payload byte 26.
        if (start > length || buf[typeAt] != 5 || buf[typeAt + 1] <= 26) {
            ++i;  // the walk continues after the header byte
            continue;
        }
        // The unit ends at the next start code (or the buffer's end).
        int64_t k = start;
        for (; k + 2 < length; ++k) {
            if (buf[k] == 0 && buf[k + 1] == 0 && ((k + 3 < length && buf[k + 2] == 0 && buf[k + 3] == 1) ||
                                                   (buf[k + 2] == 1 && k > 0 && buf[k - 1] != 0)))
                break;
        }
        const bool atEnd = k + 2 >= length;
        if (atEnd) k = length;
        // When a start code follows, the span includes its first zero byte. The cap at the size of
        // copy bounds the writes below, as n never exceeds span.
        const int64_t span = std::min<int64_t>(atEnd ? k - start : k - start + 1, int64_t(sizeof(record->copy)));
        // Copy with emulation prevention removed.
        int64_t n = 0, z = 0;
        for (int64_t j = start; j < start + span && j < length; ++j) {
            // A 3 after two zeros is dropped and the zero count restarts: 00 00 03 01 is copied as
            // 00 00 01.
            if (buf[j] == 3 && z >= 2) {
                z = 0;
                continue;
            }
            z = buf[j] == 0 ? z + 1 : 0;
            record->copy[n++] = buf[j];
        }
        // More than 26 bytes are needed because u16(21) reads copy[25] and copy[26]. A candidate
        // that fails here has still overwritten copy.
        if (n > 26 && std::memcmp(record->copy, "BSIF", 4) == 0) {
            const uint8_t* p = record->copy + 4;
            auto u16 = [&](int at) { return int32_t(p[at] << 8 | p[at + 1]); };
            record->bitsField0 = p[0];
            record->bitsField1 = u16(1);
            record->bitsField2 = u16(3);
            record->bitrateKbps = u16(5);
            record->bitsField3 = p[7];
            record->bitsField4 = p[8];
            record->bitsField5 = u16(9);
            record->bitsField6 = u16(11);
            record->bitsField7 = u16(13);
            record->bitsField8 = u16(15);
            record->bitsField9 = u16(17);
            // Example: 0x0247 gives keyFrame 1, layerCount 3, bitsFlagA 0, bitsLevel 2, bitsFlagB
            // 1 and bitsFlagC 0.
            const int32_t flags = u16(21);  // the low half of the 32-bit word
            record->keyFrame = flags & 1;
            record->layerCount = (flags >> 1) & 7;
            record->bitsFlagA = (flags >> 4) & 1;
            record->bitsLevel = (flags >> 5) & 15;
            record->bitsFlagB = (flags >> 9) & 1;
            record->bitsFlagC = (flags >> 10) & 1;
            return 1;
        }
        i = start - 1;  // on after the candidate's payload start
    }
    return 0;
}

// ---------------------------------------------------------------- region of interest

rvcCPicRoiInfoExtParser* rvcCPicRoiInfoExtParser::Create(rvcResult* result) {
    auto* p = new (std::nothrow) rvcCPicRoiInfoExtParser();
    if (result) *result = p ? 0 : Code(0xff04ffef);
    return p;
}

// Hands out both results: the counts become -1 unless a region list was parsed since the last
// take, and the mask is returned or null. The returned pointer refers to maskBlock inside this
// parser, so a later ParseMask overwrites what it shows.
rvcRoiMaskInfo* rvcCPicRoiInfoExtParser::TakeRegionInfo() {
    if (!regionsValid) regionCount = regionCountCopy = -1;
    regionsValid = 0;
    maskInfo = maskAvailable ? &maskBlock : nullptr;
    maskAvailable = 0;
    return maskInfo;
}

// The region half of TakeRegionInfo; a waiting mask stays available.
void rvcCPicRoiInfoExtParser::ClearStaleRegions() {
    if (!regionsValid) regionCount = regionCountCopy = -1;
    regionsValid = 0;
}

rvcRoiMaskInfo* rvcCPicRoiInfoExtParser::TakeMaskInfo() {
    maskInfo = maskAvailable ? &maskBlock : nullptr;
    maskAvailable = 0;
    return maskInfo;
}

rvcResult rvcCPicRoiInfoExtParser::Parse(rvcCDecBitstream* r) {
    if (!r) return Code(0xff03ffbf);
    // payloadSize includes the four tag bytes, which the caller has already read, hence the 32
    // bits taken off. It must be set before this call: a size of 20 leaves 128 bits for the
    // records.
    const int64_t end = r->Position() + int64_t(payloadSize) * 8 - 32;
    while (end - r->Position() > 8) {
        const uint32_t type = r->ReadBits(8);
        rvcResult res = 0;
        switch (type) {
            case 1: res = ParseRegions(r, end); break;
            case 2: res = ParseMask(r, end, false); break;
            case 3: res = ParseMask(r, end, true); break;
            // A record has no general length field, so an unknown type cannot be skipped and ends
            // the parse.
            default: return Code(0xfeb3ffff);
        }
        if (res) return res;
    }
    return 0;
}

rvcResult rvcCPicRoiInfoExtParser::ParseRegions(rvcCDecBitstream* r, int64_t end) {
    const int32_t count = int32_t(r->ReadBits(8));
    regionCount = regionCountCopy = count;
    // A list that cannot be read leaves no count behind: a reader of the
    // record would otherwise walk past the 50 regions it holds.
    auto refuse = [&](uint32_t code) {
        regionCount = regionCountCopy = -1;
        regionsValid = 0;
        return Code(code);
    };
    if (count > 0) {
        if (end - r->Position() < 5 || count > kMaxRegions) return refuse(0xfeedff80);
        sizeCode = int32_t(r->ReadBits(4)) + 1;
        // Coordinates wider than 32 bits cannot be held; such a list is
        // refused like one that does not fit.
        const int64_t n = int64_t(1) << sizeCode;
        // Each region takes four coordinates of n bits. A size field of 3 gives sizeCode 4 and n =
        // 16, so two regions need 2 * 4 * 16 = 128 bits.
        if (n > 32 || int64_t(count) * 4 * n > end - r->Position()) return refuse(0xfee1ff80);
        // Coordinates become fractions of 2^n: with n = 16, 0x8000 is 0.5.
        const double scale = 1.0 / double(uint64_t(1) << n);
        auto coord = [&]() {
            const uint64_t v = n > 16 ? (uint64_t(r->ReadBits(int(n - 16))) << 16 | r->ReadBits(16)) : r->ReadBits(int(n));
            return float(double(v) * scale);
        };
        for (int32_t i = 0; i < count; ++i) {
            rvcRoiRegion& g = region[i];
            g.left = coord();
            g.top = coord();
            g.right = coord();
            g.bottom = coord();
            if (g.left >= g.right || g.top >= g.bottom) return refuse(0xfed0ff80);
        }
    }
    // A count of 0 also gets here and is a valid, empty list, unlike the -1 of no list.
    regionsValid = 1;
    return 0;
}

// Reads a fixed header, a byte-coded length, then either run-length coded cells or a single flag,
// then two 16-bit words and padding up to the length. Sizes are checked against the payload end
// before the reads they cover.
rvcResult rvcCPicRoiInfoExtParser::ParseMask(rvcCDecBitstream* r, int64_t end, bool four) {
    const MaskCodes& c = four ? kFourLevel : kTwoLevel;
    auto left = [&]() { return end - r->Position(); };
    if (left() <= 96) return Code(c.tooShort);
    rvcRoiMaskInfo& m = maskBlock;
    for (int32_t& v : m.maskArea) v = int32_t(r->ReadBits(16));
    m.maskValueA = int32_t(r->ReadBits(16));
    m.maskValueB = int32_t(r->ReadBits(16));
    maskPresent = int32_t(r->ReadBits(1));
    m.maskMode = int32_t(r->ReadBits(3));
    if (left() <= 10) return Code(c.shortHeader);
    uint64_t maskLength = 0;
    for (;;) {
        if (left() < 8) return Code(c.lengthByte);
        const uint32_t b = r->ReadBits(8);
        maskLength += b;
        if (b != 0xFF) break;
    }
    const int64_t lengthEnd = r->Position();
    // The cell size also tells the outcome: positive for a coded grid, 0 when the flag read in its
    // place is 0, and -1 when that flag is 1.
    m.cellWidth = m.cellHeight = -1;
    bool coded = false;
    if (maskPresent) {
        if (maskLength < 3 || int64_t(maskLength) * 8 > left() || left() <= 16) return Code(c.badLength);
        m.maskValueC = int32_t(r->ReadBits(16));
        // 34 bits are the coded flag, 32 bits of grid and cell sizes and the first 1-bit value.
        // The four-level kind also has levelParam and a 2-bit value.
        if (left() < (four ? 59 : 34)) return Code(c.codedShort);
        coded = r->ReadBits(1) != 0;
    }
    if (coded) {
        if (four)
            for (uint8_t& v : m.levelParam) v = uint8_t(r->ReadBits(8));
        m.gridWidth = int32_t(r->ReadBits(10));
        m.gridHeight = int32_t(r->ReadBits(10));
        m.cellWidth = int32_t(r->ReadBits(6));
        m.cellHeight = int32_t(r->ReadBits(6));
        if (m.gridWidth == 0 || m.gridHeight == 0 || m.cellWidth == 0 || m.cellHeight == 0) return Code(c.zeroSize);
        const int64_t cells = int64_t(m.gridWidth) * m.gridHeight;
        // The buffer only grows and is reused for smaller grids, so growth invalidates a mask
        // pointer taken earlier. After a failed allocation the capacity is 0, which makes the next
        // coded mask try again.
        if (cells > maskCapacity_) {
            maskBuffer_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(size_t(cells), ns_util::rvcTag(0xfe54))));
            maskCapacity_ = maskBuffer_ ? cells : 0;
            m.mask = maskBuffer_.get();
            if (!maskBuffer_) return Code(c.alloc);
        }
        m.mask = maskBuffer_.get();
        uint32_t value = r->ReadBits(four ? 2 : 1);
        const int32_t K = rvcCeilLog2(uint32_t(m.gridHeight));
        int64_t filled = 0;
        while (filled < cells) {
            // Every code reads at least one bit, so the payload bounds the loop.
            if (left() <= 0) return Code(c.badEnd);
            int64_t run = 0;
            if (four) {
                // The run code's order depends on the value and the grid height. A height of 9
                // gives K = 4, so value 1 uses order 0, value 2 order 2, and values 0 and 3 order
                // 3.
                const int32_t order = value == 1 ? 0 : value == 2 ? K - 2 : K - 1;
                run = int64_t(r->ReadExpGolombK(std::max(order, 0), nullptr)) + 1;
            } else {
                // Two-level runs may be 0, and the value flips after each run: a start value of 0
                // with runs 0 and 5 begins with five ones.
                run = int64_t(r->ReadExpGolombK(std::max(K - 1, 0), nullptr));
            }
            // Checked before the memset, which would otherwise write past the last cell.
            if (r->SyntaxError() || run > cells - filled) return Code(c.longRun);
            std::memset(m.mask + filled, int(value), size_t(run));
            filled += run;
            if (filled < cells) value = four ? r->ReadBits(2) : value ^ 1;
        }
        if (left() < 32) return Code(c.badEnd);
    } else {
        if (left() < 33) return Code(c.notCoded);
        if (r->ReadBits(1) == 0) m.cellWidth = m.cellHeight = 0;
    }
    const uint32_t first = r->ReadBits(16);
    r->ReadBits(16);
    // Only the copy is cleared; regionCount keeps the parsed count.
    if (four && first == 0xFFFF) regionCountCopy = -1;
    // What the length still covers after the bits read since lengthEnd. A length of 40 bytes with
    // 300 bits read leaves 20, skipped as 16 and 4; a negative result means the mask ran past its
    // own length.
    const int64_t padding = int64_t(maskLength) * 8 - (r->Position() - lengthEnd);
    if (padding < 0 || padding > left()) return Code(c.padding);
    for (int64_t p = padding; p > 0; p -= std::min<int64_t>(p, 16)) r->ReadBits(int(std::min<int64_t>(p, 16)));
    maskAvailable = 1;
    m.maskKind = four ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------- framing

rvcCPacketUnitExtParser* rvcCPacketUnitExtParser::Create() {
    auto* p = new (std::nothrow) rvcCPacketUnitExtParser();
    if (p && p->Init() != 0) {
        delete p;
        p = nullptr;
    }
    return p;
}

rvcResult rvcCPacketUnitExtParser::Init() {
    // A repeated Init starts from nothing, and a partial failure below releases everything, so the
    // parsers exist together or not at all.
    Release();
    bitsInfo_.reset(new (std::nothrow) rvcCBitsInfoExt());
    rvcResult r = 0;
    picRoi_.reset(rvcCPicRoiInfoExtParser::Create(&r));
    videoAssist_.reset(new (std::nothrow) rvcCVideoAssistInfoExtParser());
    if (!bitsInfo_ || !picRoi_ || !videoAssist_) {
        Release();
        return Code(0xff05ffef);
    }
    return 0;
}

void rvcCPacketUnitExtParser::Release() {
    videoAssist_.reset();
    bitsInfo_.reset();
    picRoi_.reset();
    assistSeen_ = false;
}

// Looks at the first SEI message only. Broken framing, another payload type or an unknown tag
// returns 0 and is ignored; errors come from null arguments or absent parsers, and from the parser
// chosen by the tag.
rvcResult rvcCPacketUnitExtParser::ParseSeiPayload(rvcCDecBitstream* reader) {
    if (!reader || !videoAssist_ || !picRoi_) return Code(0xff06ffbf);
    int64_t left = int64_t(reader->Length()) - reader->BytesConsumed();
    if (left <= 0) return 0;
    uint64_t type = 0, size = 0;
    int64_t used = 0;
    if (!ReadByteCoded(reader, left, &type, &used)) return 0;
    left -= used;
    if (type != 5) return 0;
    if (!ReadByteCoded(reader, left, &size, &used)) return 0;
    left -= used;
    if (size <= 4 || int64_t(size) > left) return 0;
    const uint32_t tag = Read32(reader);
    // Reverses the byte order so that the first byte read becomes the lowest: 11 22 33 44 is read
    // as 0x11223344 and compared as 0x44332211.
    const uint32_t value = (tag >> 24) | (tag >> 8 & 0xFF00) | (tag << 8 & 0xFF0000) | tag << 24;
    if (value == rvcPicRoiTag()) {
        picRoi_->payloadSize = int32_t(size);
        return picRoi_->Parse(reader);
    }
    if (value == rvcVideoAssistTag()) {
        videoAssist_->payloadSize = int32_t(size);
        assistSeen_ = true;
        return videoAssist_->Parse(reader);
    }
    return 0;
}

}  // namespace ns_base
