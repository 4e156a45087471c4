/*
 * Flattens syntax elements into one list of integers, each an operation code followed by its
 * values. No lengths are stored: an operation always takes the same number of entries, so a reader
 * can step through by code alone, and any layout change here must be matched there. Alongside the
 * log runs a rough bit count, raised by 2 for each Put and further by PutLevels for non-zero
 * levels.
 */
#include "codec/enc_core/enc_cabac_row_log.h"

namespace ns_avc {

using ns_util::rvcResult;
using namespace cabac_log;

// Appends exactly n entries whatever the count. A level of 1 or -1 adds 3 to the estimate, a
// larger one 6 and a zero nothing: 5, -1, 0, 1 adds 12, on top of the 2 from the caller's Put.
void rvcCCabacRowRecorder::PutLevels(const int16_t* levels, int n, int count) {
    // A block without levels may hold stale ones: zeros instead (the log,
    // and so the estimate, depends on the coded data only).
    if (count == 0) {
        log_.insert(log_.end(), static_cast<size_t>(n), 0);
        return;
    }
    for (int i = 0; i < n; ++i) {
        log_.push_back(levels[i]);
        if (levels[i] != 0) bits_ += levels[i] == 1 || levels[i] == -1 ? 3 : 6;
    }
}

// Unsigned values are stored as int32_t; casting back to uint32_t restores them.
rvcResult rvcCCabacRowRecorder::WriteMbType(uint32_t type, int32_t isISlice) {
    Put({kMbType, static_cast<int32_t>(type), isISlice});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteCbp(uint32_t v) {
    Put({kCbp, static_cast<int32_t>(v)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteTransform8x8Flag(uint32_t f) {
    Put({kTransform8x8, static_cast<int32_t>(f)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WritePrevIntraPredFlag(uint32_t f) {
    Put({kPrevIntraMode, static_cast<int32_t>(f)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteRemIntraPredMode(uint32_t v) {
    Put({kRemIntraMode, static_cast<int32_t>(v)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteIntraChromaPredMode(uint32_t v) {
    Put({kChromaMode, static_cast<int32_t>(v)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteRefIdx(int32_t cMax, uint32_t refIdx, int32_t partIdx) {
    Put({kRefIdx, cMax, static_cast<int32_t>(refIdx), partIdx});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteSubMbTypes(const uint32_t types[4]) {
    Put({kSubTypes, static_cast<int32_t>(types[0]), static_cast<int32_t>(types[1]), static_cast<int32_t>(types[2]),
         static_cast<int32_t>(types[3])});
    return 0;
}

// Takes 21 entries for each category: the code, four values and 16 levels. With a count of 0 the
// coefficients are not read at all.
rvcResult rvcCCabacRowRecorder::WriteResidualBlock(const int16_t* coeffs, int32_t count, int32_t cat, int32_t blkIdx,
                                                   int32_t unavailCbf) {
    Put({kBlock, cat, blkIdx, unavailCbf, count});
    // Chroma DC has four levels; the others sixteen (an AC block's first unused).
    const int n = cat == 3 ? 4 : 16;
    PutLevels(coeffs, n, count);
    // Fills a chroma DC block up to 16 levels to keep the entry length fixed. These zeros bypass
    // Put and leave the estimate alone.
    for (int i = n; i < 16; ++i) log_.push_back(0);
    return 0;
}

// Takes 67 entries, with all 64 levels in the order the record holds them.
rvcResult rvcCCabacRowRecorder::WriteResidualBlock8x8(const rvcCabacBlockRecord& rec, int32_t first4x4) {
    Put({kBlock8x8, first4x4, rec.count});
    PutLevels(rec.coeffs, 64, rec.count);
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteTextResidualFlag(uint32_t v) {
    Put({kScResidualMode, static_cast<int32_t>(v)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteBlockCopyFlag(uint32_t v) {
    Put({kScBlockCopy, static_cast<int32_t>(v)});
    return 0;
}

rvcResult rvcCCabacRowRecorder::WriteCopySkipFlag(uint32_t v) {
    Put({kScCopySkip, static_cast<int32_t>(v)});
    return 0;
}

// Unlike WriteResidualBlock, this has no shorter category, so 16 levels are taken for each plane
// and the entry is 20 long.
rvcResult rvcCCabacRowRecorder::WriteScResidualBlock(const rvcCabacBlockRecord& rec, int32_t plane, int32_t blkIdx) {
    Put({kScBlock, plane, blkIdx, rec.count});
    PutLevels(rec.coeffs, 16, rec.count);
    return 0;
}

// A flag of 0 is logged just like a 1, so both cost two entries and 2 estimated bits.
rvcResult rvcCCabacRowRecorder::WriteSkipFlag(uint32_t flag) {
    Put({kSkipFlag, static_cast<int32_t>(flag)});
    return 0;
}

}  // namespace ns_avc
