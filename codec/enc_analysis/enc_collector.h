// The encoder's statistics block and its collector. The encoder keeps one
// block per slice encoder (filled macroblock by macroblock), one per slice job
// (summed from the slices the job codes) and one for the picture (summed from
// the jobs); the helpers below are those summing steps.
//
// Threads: a slice block is written by its slice thread, a job block by its
// job, the picture block on the picture thread after every job is done.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {

// 38 words; the names give each word's index.
struct rvcEncStats {
    enum Word : int32_t {
        kSliceUnits = 0,     // slice NAL units written
        kSliceRuns = 1,      // slice encoder runs
        kBits = 2,           // bits written
        kScreenCount = 3,    // screen-content count of the macroblocks
        kDrop = 4,           // OR of the macroblock encoders' drop flags
        kMbCounted = 5,
        kInterMbs = 6,       // counted macroblocks of types other than 8..12
        kScreenMarks = 7,    // screen-content macroblocks marked 2 (non-intra slices)
        kMbTypes = 8,        // words 8..21: macroblock types 0..13
        kRefIndices = 22,    // words 22..37: reference indices 0..15
        kWords = 38,
    };
    int32_t words[kWords] = {};
};

inline constexpr ns_util::rvcResult kEncOutputTooSmall = static_cast<ns_util::rvcResult>(0xFC90FF80u);

class rvcCEncCollector {
public:
    rvcCEncCollector() = default;
    virtual ~rvcCEncCollector() = default;
    rvcCEncCollector(const rvcCEncCollector&) = delete;
    rvcCEncCollector& operator=(const rvcCEncCollector&) = delete;

    rvcEncStats& stats() { return stats_; }
    const rvcEncStats& stats() const { return stats_; }
    void Clear() { stats_ = rvcEncStats{}; }

    // One counted macroblock of a slice: its type (0..13), whether the slice
    // data is screen content, its count value, mark byte, reference index and
    // the slice type (2 intra).
    void CountMacroblock(int32_t mbType, int32_t dropFlag, int32_t screenContent, int32_t screenCount,
                         uint8_t mark, int32_t refIndex, int32_t sliceType);

private:
    rvcEncStats stats_;
};

// A new collector with a zero block, or null when memory runs out.
rvcCEncCollector* rvcCreateEncCollector();

// A slice job takes one slice's block after the slice: adds its slice units
// and screen-content count, the slice's bits, counts the run and ORs the drop
// flag.
void rvcCollectSlice(rvcEncStats& job, const rvcEncStats& slice, int32_t sliceBits);
// The picture takes a job's block: bits and screen-content count added, drop
// flag ORed; the job's runs and slice units go to the caller's two counters.
void rvcCollectJob(rvcEncStats& picture, const rvcEncStats& job, int32_t* runs, int32_t* sliceUnits);
// 0 when an output buffer of `capacity` bytes holds the picture's bits,
// else kEncOutputTooSmall. A dropped picture needs nothing.
ns_util::rvcResult rvcCheckOutputSize(const rvcEncStats& picture, uint32_t capacity);

}  // namespace ns_avc
