// Screen analysis: for every selected macroblock of a screen picture, a
// 16x16 block elsewhere in the same picture that is identical to it and lies
// wholly above it, or wholly to its left on rows not below it, at most 1,024
// samples away: the copy vector per macroblock and, per macroblock, how many
// copies take their source from it. Blocks are hashed with CRC-32C into
// 32,768 buckets; a candidate needs the same 32-bit hash, the one nearest to
// a predicted vector wins, and a SAD of 0 confirms it.
//
// The driver splits the picture into up to eight ranges of macroblock rows
// and runs one job per range on the encoder's thread manager; each range has
// its own core with its own buckets.
//
// Threads: Run on the core's thread; jobs touch their own core's buckets and
// their own macroblocks' vectors; copy counts of source macroblocks are
// incremented atomically, as searches of different ranges may share a source.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/screen_hash_forms.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

// CRC-32C (Castagnoli, reflected 0x82F63B78, start 0xFFFFFFFF, complemented).
uint32_t rvcCrc32c(const uint8_t* data, size_t length);
// The hash of the 16x16 block at `block`: its 256 samples row by row.
uint32_t rvcBlockHash16(const uint8_t* block, int64_t stride);
// The byte-string form for a CPU word: the plain one above, or the SSE4.2
// form (screen_hash_forms.h) when the word has SSE4.2 (0x10). Same values.
using rvcCrc32cFn = uint32_t (*)(const uint8_t* data, size_t length);
rvcCrc32cFn rvcSelectCrc32c(uint32_t cpuFlags);

#pragma pack(push, 2)
struct rvcScMbResult {
    uint16_t ref_count;
    int16_t dx;
    int16_t dy;
};
#pragma pack(pop)
static_assert(sizeof(rvcScMbResult) == 6);

namespace sa_error {
inline constexpr ns_util::rvcResult kCoreMemory = static_cast<ns_util::rvcResult>(0xF9E6FFEFu);
inline constexpr ns_util::rvcResult kCoreObject = static_cast<ns_util::rvcResult>(0xFA10FFEEu);
inline constexpr ns_util::rvcResult kSetup = static_cast<ns_util::rvcResult>(0xF7F6FFEFu);
inline constexpr ns_util::rvcResult kNoManager = static_cast<ns_util::rvcResult>(0xF7E0FFBFu);
}  // namespace sa_error

// A copy vector in whole samples.
struct rvcScVector {
    int32_t dx = 0, dy = 0;
};

class rvcCScreenAnalyzeCore {
public:
    rvcCScreenAnalyzeCore(int32_t tag, ns_util::rvcResult* error, uint32_t cpuFlags, const uint8_t* const* mapHolder,
                          rvcScHashEntry* grid, rvcScMbResult* result, const rvcCEncDistortion* distortion);
    virtual ~rvcCScreenAnalyzeCore();
    rvcCScreenAnalyzeCore(const rvcCScreenAnalyzeCore&) = delete;
    rvcCScreenAnalyzeCore& operator=(const rvcCScreenAnalyzeCore&) = delete;

    void SetGeometry(int32_t width, int32_t height, int32_t widthMbs, int32_t first, int32_t last, int32_t shared,
                     rvcScBucketItem* storage, bool enabled);
    void BuildHash(const uint8_t* plane, int64_t stride);
    void Search(int32_t first, int32_t last);
    // The placement rule of Search with the limits it last set: a source
    // wholly to the left on rows not below (dx <= -16, dx >= min_dx, min_dy
    // <= dy <= 0) or wholly above (dy <= -16, dy >= min_dy, min_dx <= dx <=
    // max_dx).
    bool IsValidVector(int32_t dx, int32_t dy) const;
    // The neighbour rule of Search: the vector of the left macroblock (column
    // above 0), else with a row above in the searched range that of the
    // macroblock above, else (not in the last column) above-right. False,
    // with (0, 0), when none of them has one.
    bool PredictVector(int32_t mb, int32_t column, bool hasRowAbove, rvcScVector* vector) const;
    // Limits set for the macroblock Search looked at last (jobs search row
    // ranges at once: each search checks against its own limits and only
    // records them here).
    int16_t min_dx() const { return minDx_.load(std::memory_order_relaxed); }
    int16_t max_dx() const { return maxDx_.load(std::memory_order_relaxed); }
    int16_t min_dy() const { return minDy_.load(std::memory_order_relaxed); }
    bool enabled() const { return enabled_ != 0; }
    int32_t first_mb() const { return first_; }
    int32_t last_mb() const { return last_; }
    const uint32_t* crc_table() const { return crcTable_; }

    // The hash routines (screen_hash_forms.h): the plain ones, replaced by
    // the SSE4.2 forms when the CPU word has bit 0x10.
    rvcScHashMbKernel kernel0 = rvcCScreenAnalyzeCore_kernel0_c;
    rvcScHashBlockKernel kernel1 = rvcCScreenAnalyzeCore_kernel1_c;
    rvcScAppendKernel kernel2 = rvcCScreenAnalyzeCore_kernel2_c;

private:
    void HashMb(int32_t mb, bool all);
    uint32_t BucketSize(uint32_t bucket) const;
    static bool IsValidVectorWithin(int32_t dx, int32_t dy, int32_t minDx, int32_t maxDx, int32_t minDy);

    int32_t tag_;
    uint32_t crcTable_[256];
    const uint8_t* const* mapHolder_;
    rvcScHashEntry* grid_;
    rvcScMbResult* result_;
    const rvcCEncDistortion* dist_;
    rvcScBucketItem** heads_ = nullptr;
    rvcScBucketItem** write_ = nullptr;
    uint32_t* histogram_ = nullptr;
    int32_t enabled_ = 1, shared_ = 1;
    int32_t width_ = 0, height_ = 0, wMbs_ = 0, first_ = 0, last_ = -1, count_ = 0;
    rvcScBucketItem* storage_ = nullptr;
    const uint8_t* map_ = nullptr;
    const uint8_t* plane_ = nullptr;
    int64_t stride_ = 0;
    std::atomic<int16_t> minDx_{0}, maxDx_{0}, minDy_{0};  // max_dy is 0
};

rvcCScreenAnalyzeCore* rvcCreateScreenAnalyzeCore(int32_t tag, ns_util::rvcResult* error, uint32_t cpuFlags,
                                                  const uint8_t* const* mapHolder, rvcScHashEntry* grid,
                                                  rvcScMbResult* result, const rvcCEncDistortion* distortion);

class rvcCScreenMeAnalyze : public ns_util::rvcIThreadRoutine {
public:
    rvcCScreenMeAnalyze(ns_util::rvcCThreadMgrWrapper* wrapper, const rvcCEncDistortion* distortion,
                        const uint8_t* const* mapHolder, uint32_t cpuFlags, int32_t tag);
    ~rvcCScreenMeAnalyze() override;
    rvcCScreenMeAnalyze(const rvcCScreenMeAnalyze&) = delete;
    rvcCScreenMeAnalyze& operator=(const rvcCScreenMeAnalyze&) = delete;

    ns_util::rvcResult Run(void* job) override { return RunJob(job); }
    virtual ns_util::rvcResult RunJob(void* job);

    ns_util::rvcResult SetThreadMode(int32_t mode);
    // enable: the configuration's screen-analysis switch (1 on).
    ns_util::rvcResult Setup(int32_t enable, int32_t widthMbs, int32_t heightMbs);
    ns_util::rvcResult Run(const uint8_t* luma, int64_t stride, int32_t enable);
    void FreeBuffers();

    const rvcScMbResult* result() const { return result_; }
    int32_t range_count() const { return rangeCount_; }
    const rvcCScreenAnalyzeCore* core(int32_t i) const { return cores_[i]; }

private:
    struct Job {
        int32_t type = 0;
        int32_t range = 0;
        int64_t stride = 0;
        const uint8_t* plane = nullptr;
    };

    int32_t enabled_ = 0;
    int32_t wMbs_ = 0, hMbs_ = 0;
    ns_util::rvcCThreadMgrWrapper* wrapper_;
    int32_t rangeCount_ = 1, shared_ = 1;
    const rvcCEncDistortion* dist_;
    const uint8_t* const* mapHolder_;
    uint32_t cpuFlags_;
    int32_t tag_;
    rvcScMbResult* result_ = nullptr;
    rvcScHashEntry* grid_ = nullptr;
    rvcScBucketItem* storage_ = nullptr;
    ns_util::rvcCPairList ranges_;
    rvcCScreenAnalyzeCore* cores_[8] = {};
    Job jobs_[8];
};

}  // namespace ns_avc
