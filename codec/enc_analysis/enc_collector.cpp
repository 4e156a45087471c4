/*
 * Sums encoding statistics upward: macroblocks are counted into a slice block, slice blocks are
 * added to a job block, and job blocks to the picture block, whose bit total is then checked
 * against the output buffer. Counters are added but the drop word is ORed, so a flag raised by one
 * macroblock reaches the picture.
 */
#include "codec/enc_analysis/enc_collector.h"

#include <new>

namespace ns_avc {

void rvcCEncCollector::CountMacroblock(int32_t mbType, int32_t dropFlag, int32_t screenContent,
                                       int32_t screenCount, uint8_t mark, int32_t refIndex, int32_t sliceType) {
    int32_t* w = stats_.words;
    w[rvcEncStats::kDrop] |= dropFlag;
    w[rvcEncStats::kMbCounted] += 1;
    const bool intra = mbType >= 8 && mbType <= 12;
    // A type outside 0..13, such as -1, still counts as inter here, but gets no histogram word
    // because its index would land outside words 8..21.
    if (!intra) w[rvcEncStats::kInterMbs] += 1;
    if (mbType >= 0 && mbType <= 13) w[rvcEncStats::kMbTypes + mbType] += 1;
    if (!screenContent) return;
    w[rvcEncStats::kScreenCount] += screenCount;
    if (sliceType != 2 && mark == 2) w[rvcEncStats::kScreenMarks] += 1;
    if (!intra && refIndex >= 0 && refIndex < 16) w[rvcEncStats::kRefIndices + refIndex] += 1;
}

rvcCEncCollector* rvcCreateEncCollector() { return new (std::nothrow) rvcCEncCollector(); }

void rvcCollectSlice(rvcEncStats& job, const rvcEncStats& slice, int32_t sliceBits) {
    job.words[rvcEncStats::kSliceUnits] += slice.words[rvcEncStats::kSliceUnits];
    job.words[rvcEncStats::kScreenCount] += slice.words[rvcEncStats::kScreenCount];
    job.words[rvcEncStats::kBits] += sliceBits;
    job.words[rvcEncStats::kSliceRuns] += 1;
    job.words[rvcEncStats::kDrop] |= slice.words[rvcEncStats::kDrop];
}

void rvcCollectJob(rvcEncStats& picture, const rvcEncStats& job, int32_t* runs, int32_t* sliceUnits) {
    picture.words[rvcEncStats::kBits] += job.words[rvcEncStats::kBits];
    picture.words[rvcEncStats::kScreenCount] += job.words[rvcEncStats::kScreenCount];
    picture.words[rvcEncStats::kDrop] |= job.words[rvcEncStats::kDrop];
    if (runs) *runs += job.words[rvcEncStats::kSliceRuns];
    if (sliceUnits) *sliceUnits += job.words[rvcEncStats::kSliceUnits];
}

ns_util::rvcResult rvcCheckOutputSize(const rvcEncStats& picture, uint32_t capacity) {
    if (picture.words[rvcEncStats::kDrop]) return 0;
    // Rounds up to whole bytes: 17 bits give (17 + 7) / 8 = 3. The 64-bit sum keeps the + 7 from
    // overflowing near the int32_t maximum.
    const int64_t need = (int64_t{picture.words[rvcEncStats::kBits]} + 7) / 8;
    return need <= int64_t{capacity} ? 0 : kEncOutputTooSmall;
}

}  // namespace ns_avc
