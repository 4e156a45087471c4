// The decoder's statistics collector: a per-picture statistics record and,
// when the owner enables it, two buffers filled while the picture decodes —
// the reference block (list 0 of the picture's slices) and one analysis
// record per macroblock (what the macroblock was, how it was predicted, its
// levels and the bits its syntax used).
//
// Threads: the core owns one and fills the statistics on its own thread;
// slice jobs on other threads write the analysis records of their own
// (disjoint) macroblocks. The owner reads everything after Decode returns.
#pragma once

#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_avc {

// The reference block: whether the picture is a reference and the frame_num
// of each list-0 entry of its last P slice.
struct rvcDecRefBlock {
    uint8_t isReference = 0;
    uint8_t refCount = 0;
    int32_t frameNums[16] = {};
};

// One macroblock's analysis record.
struct rvcMbAnalysisRecord {
    uint32_t mbAddr;
    uint32_t mbX;
    uint32_t mbY;
    uint32_t sliceId;        // first_mb_in_slice + 1
    uint8_t kind;            // mbkind:: code
    int8_t intraModes[16];   // raster order; I_NxN kinds only (else 0)
    uint8_t cbpLuma;
    uint8_t cbpChroma;
    uint8_t qp;              // QP_Y as stored for the macroblock
    uint8_t chromaQp;
    int16_t mvs[16][2];      // raster order, quarter samples
    int16_t refIdx[4];       // per quadrant, -1 for intra kinds
    uint8_t lumaPred[256];   // inter kinds and I_16x16: the prediction before the residual
    uint8_t cbPred[64];      // the same for the chroma planes (inter kinds and I_16x16)
    uint8_t crPred[64];
    int16_t lumaCoeffs[256];   // levels as parsed: 16 blocks in blkIdx order (8x8: 64 levels per quadrant)
    int16_t chromaCoeffs[128]; // AC levels: Cb blocks 0-3, then Cr blocks 0-3
    uint8_t reservedA[512];
    uint8_t reservedB[256];
    // Screen-content decoders: the luma plane record of the latest decoded
    // text macroblock (byte 0 lineMode, bytes 2-3 lineMask, bytes 6-9
    // lineCount widened to 32 bits, bytes 10-13 firstLine, shareNeighbour,
    // flatLines, oneColour; native byte order); zero in plain decoders.
    uint8_t textFields[14];
    uint64_t bitsUsed;       // bits of the slice data this macroblock's syntax read
};
static_assert(offsetof(rvcMbAnalysisRecord, textFields) == 2030, "the text fields sit at byte 2030");

// The picture statistics.
struct rvcDecPictureStats {
    uint16_t frameNum = 0;
    uint8_t sliceKind = 0;      // slice_type % 5 of the first slice; bit 3 when the picture became long-term
    int32_t byteTotal = 0;      // bytes of the picture's slice NAL units
    uint32_t mbCount = 0;       // PicSizeInMbs
    uint32_t scCount = 0;       // macroblocks with the screen-content flag
    int32_t qpSum = 0;
    rvcDecRefBlock* refBlock = nullptr;
    rvcMbAnalysisRecord* analysis = nullptr;
};

inline constexpr uint8_t kStatsLongTerm = 8;

class rvcCDecCollector {
public:
    explicit rvcCDecCollector(uint32_t instanceId) : instanceId_(instanceId) {}
    static rvcCDecCollector* Create(uint32_t instanceId, ns_util::rvcResult* result);
    ~rvcCDecCollector() { FreeBuffers(); }
    rvcCDecCollector(const rvcCDecCollector&) = delete;
    rvcCDecCollector& operator=(const rvcCDecCollector&) = delete;

    // Frees both buffers and clears the record.
    void SetEnabled(int32_t flag);
    int32_t enabled() const { return enabled_; }
    // Frees both buffers; when enabled, allocates the reference block and
    // mbCount analysis records, zero-filled (0xFFEF when either fails).
    ns_util::rvcResult AllocBuffers(uint32_t mbCount);
    void FreeBuffers();

    rvcDecPictureStats& stats() { return stats_; }
    const rvcDecPictureStats& stats() const { return stats_; }
    uint32_t recordCount() const { return recordCount_; }

private:
    uint32_t instanceId_;
    rvcDecPictureStats stats_;
    int32_t enabled_ = 0;
    std::unique_ptr<rvcDecRefBlock, ns_util::rvcAlignedDeleter> refBlock_;
    std::unique_ptr<rvcMbAnalysisRecord, ns_util::rvcAlignedDeleter> analysis_;
    uint32_t recordCount_ = 0;
};

}  // namespace ns_avc
