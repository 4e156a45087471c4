// Side information carried beside the video in SEI NAL units whose first
// message is user data unregistered (payload type 5) opened by a 4-byte tag
// instead of a UUID: the video-assist record ("TARN"), the picture
// region-of-interest record ("XQPR": a region list and a run-length coded
// block mask) and the bits-info record ("BSIF", found on request in a whole
// Annex B access unit).
//
// rvcCPacketUnitExtParser frames the first SEI message of a unit and hands
// the tagged payloads to their record parsers; malformed or foreign payloads
// are ignored (result 0) except that the region-of-interest parser reports
// a malformed payload of its own tag.
//
// Threads: one parser belongs to one decoder core and is used on the thread
// that drives it.
#pragma once

#include "codec/base/dec_bitstream.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>

namespace ns_base {

// "TARN" and "XQPR" as 32-bit values (the four bytes in stream order, little-endian).
constexpr uint32_t rvcTagValue(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t rvcVideoAssistTag() { return rvcTagValue("TARN"); }
constexpr uint32_t rvcPicRoiTag() { return rvcTagValue("XQPR"); }

// The video-assist record.
struct rvcCVideoAssistInfoExt {
    int32_t payloadType = 5;
    int32_t payloadSize = 20;
    int32_t assistValue[4] = {};
    uint32_t assistWord[2] = {};
    int32_t assistRect[4] = {0, 0, -1, 0};  // a negative third or fourth value: none received
};

class rvcCVideoAssistInfoExtParser : public rvcCVideoAssistInfoExt {
public:
    // The reader stands after the tag; reads what the unit holds (16 bytes,
    // and the four optional values when more than 23 bytes are left).
    ns_util::rvcResult Parse(rvcCDecBitstream* reader);
};

// The bits-info record (unpacked fields, then a copy of the unescaped payload).
struct rvcCBitsInfoExt {
    int32_t payloadType = 5;
    int32_t payloadSize = 27;
    int32_t bitsField0 = 0, bitsField1 = 0, bitsField2 = 0, bitrateKbps = 0, bitsField3 = 0, bitsField4 = 0,
            bitsField5 = 0, bitsField6 = 0, bitsField7 = 0, bitsField8 = 0, bitsField9 = 0;
    int32_t keyFrame = 0, layerCount = 0, bitsFlagA = 0, bitsLevel = 0, bitsFlagB = 0, bitsFlagC = 0;
    uint8_t copy[200] = {};
};

// 1 when a bits-info SEI was found among the SEI units at the front of the
// Annex B buffer and unpacked into *record, else 0.
int32_t rvcScanBitsInfo(rvcCBitsInfoExt* record, const uint8_t* buffer, int64_t length);

// One region of interest: fractions of the picture's width and height.
struct rvcRoiRegion {
    float left = 0, top = 0, right = 0, bottom = 0;
    int32_t regionValue = 0;
};

// The block mask of the region-of-interest record.
struct rvcRoiMaskInfo {
    int32_t maskArea[4] = {};
    int32_t gridWidth = 0, gridHeight = 0;
    int32_t cellWidth = -1, cellHeight = -1;  // -1: no mask; 0: an empty mask
    uint8_t* mask = nullptr;                  // gridWidth x gridHeight cell values, raster order
    int32_t maskMode = 0;
    int32_t maskValueC = 0;
    int32_t maskValueA = 0, maskValueB = 0;
    uint8_t levelParam[3] = {};
    uint8_t maskKind = 0;  // 0 two-level, 1 four-level
};

struct rvcCPicRoiInfoExt {
    static constexpr int32_t kMaxRegions = 50;
    int32_t payloadType = 5;
    int32_t payloadSize = 4;
    int32_t regionCount = -1;  // -1: no region list
    int32_t sizeCode = 3;
    rvcRoiRegion region[kMaxRegions];
    int32_t regionCountCopy = -1;
    int32_t maskPresent = 0;
    rvcRoiMaskInfo* maskInfo = nullptr;
};

class rvcCPicRoiInfoExtParser : public rvcCPicRoiInfoExt {
public:
    static rvcCPicRoiInfoExtParser* Create(ns_util::rvcResult* result);
    // The reader stands after the tag; payloadSize holds the message's size.
    ns_util::rvcResult Parse(rvcCDecBitstream* reader);
    // Per picture: the regions (or -1 when the last parse carried none) and
    // the mask block when a mask arrived since (else null); clears both flags.
    rvcRoiMaskInfo* TakeRegionInfo();
    void ClearStaleRegions();
    rvcRoiMaskInfo* TakeMaskInfo();

    int32_t regionsValid = 0;
    int32_t maskAvailable = 0;
    rvcRoiMaskInfo maskBlock;

private:
    ns_util::rvcResult ParseRegions(rvcCDecBitstream* r, int64_t end);
    ns_util::rvcResult ParseMask(rvcCDecBitstream* r, int64_t end, bool fourLevel);
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> maskBuffer_;
    int64_t maskCapacity_ = 0;
};

// The smallest k with 2^k >= x (x >= 1; 0 for x <= 1).
int32_t rvcCeilLog2(uint32_t x);

class rvcCPacketUnitExtParser {
public:
    static rvcCPacketUnitExtParser* Create();
    ~rvcCPacketUnitExtParser() { Release(); }

    // Creates the three records (dropping any held); 0 or 0xFFEF's code.
    ns_util::rvcResult Init();
    void Release();
    // The reader stands after the SEI NAL unit's header byte.
    ns_util::rvcResult ParseSeiPayload(rvcCDecBitstream* reader);

    rvcCVideoAssistInfoExtParser* videoAssist() const { return videoAssist_.get(); }
    rvcCBitsInfoExt* bitsInfo() const { return bitsInfo_.get(); }
    rvcCPicRoiInfoExtParser* picRoi() const { return picRoi_.get(); }
    // Whether a video-assist payload has been parsed since Init.
    bool hasVideoAssist() const { return assistSeen_; }

private:
    std::unique_ptr<rvcCVideoAssistInfoExtParser> videoAssist_;
    std::unique_ptr<rvcCBitsInfoExt> bitsInfo_;
    std::unique_ptr<rvcCPicRoiInfoExtParser> picRoi_;
    bool assistSeen_ = false;
};

}  // namespace ns_base
