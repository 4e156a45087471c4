// The picture region-of-interest record (tag "XQPR"): a list of rectangular
// regions as fractions of the picture and a block mask of two or four levels,
// run-length coded with Exp-Golomb codes. The parser reads it from an SEI
// payload; the writer writes a whole SEI message from a region and mask source.
//
// Threads: a record belongs to one parser or writer on one thread.
#pragma once

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_base {

inline constexpr int32_t rvcMaxRoiRegions = 50;

struct rvcRoiRegion {
    float left = 0, top = 0, right = 0, bottom = 0;
    int32_t value = 0;  // carried with the region, not coded
};

// The mask block (the parser's, or the writer's source).
struct rvcRoiMaskInfo {
    int32_t maskArea[4] = {};
    int32_t gridWidth = -1;
    int32_t gridHeight = -1;
    int32_t cellWidth = -1;
    int32_t cellHeight = -1;
    uint8_t* mask = nullptr;  // gridWidth x gridHeight cells in raster order
    int32_t maskMode = 0;
    int32_t maskValueC = 0;
    int32_t maskValueA = 0;
    int32_t maskValueB = 0;
    uint8_t levelParam[3] = {};
    uint8_t maskKind = 0;  // 0 two-level, 1 four-level
};

// The smallest k with 2^k >= x (x >= 1).
int32_t rvcCeilLog2(uint32_t x);
// The k-th order Exp-Golomb code of value: the code's bits (right-aligned,
// leading zeros implied) and its length; 0 length when it needs more than 32 bits.
uint32_t rvcExpGolombKCode(int32_t k, uint32_t value, int32_t* length);

class rvcCPicRoiInfoExt {
public:
    virtual ~rvcCPicRoiInfoExt() = default;
    int32_t payloadType = 5;
    int32_t payloadSize = 4;
    int32_t regionCount = -1;
    int32_t sizeCode = 3;
    rvcRoiRegion region[rvcMaxRoiRegions];
    int32_t regionCountCopy = -1;
    int32_t maskPresent = 0;
    rvcRoiMaskInfo* maskInfo = nullptr;
};

class rvcCPicRoiInfoExtParser : public rvcCPicRoiInfoExt {
public:
    static rvcCPicRoiInfoExtParser* Create(ns_util::rvcResult* result);
    ~rvcCPicRoiInfoExtParser() override;

    // Reads the sub-records after the tag (payloadSize set by the framing).
    virtual ns_util::rvcResult Parse(ns_avc::rvcCBsReader* reader);
    rvcRoiMaskInfo* TakeRegionInfo();
    void ClearStaleRegions();
    rvcRoiMaskInfo* TakeMaskInfo();

    int32_t regionsValid = 0;
    int32_t maskAvailable = 0;
    rvcRoiMaskInfo block;

private:
    ns_util::rvcResult ParseMask(ns_avc::rvcCBsReader* r, int64_t* a, bool four);
    ns_util::rvcResult EnsureMask(int64_t cells);
    int64_t capacity_ = 0;
};

class rvcCPicRoiInfoExtWriter : public rvcCPicRoiInfoExt {
public:
    static rvcCPicRoiInfoExtWriter* Create(ns_util::rvcResult* result);

    // Copies up to 50 regions.
    void SetRegions(const rvcRoiRegion* regions, int32_t count);
    // Writes the whole SEI message; null writer 0xff52ffbf.
    virtual ns_util::rvcResult Write(rvcCEncBitstream* writer);

private:
    struct RunCode {
        uint32_t bits;
        int32_t length;
        int32_t value_bits;  // 2-bit next value after the run (four-level), -1 none
        uint32_t next_value;
    };
    bool BuildRuns(const rvcRoiMaskInfo& m, bool four);
    std::vector<RunCode> runs_;
};

}  // namespace ns_base
