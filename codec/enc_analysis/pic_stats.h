// Picture statistics: for every 16x16 luma macroblock, how the picture
// compares with a second picture (8x8 SADs, SSD, signed difference sums,
// largest differences, changed-sample counts) and how busy it is (sum and sum
// of squares), plus the picture total of the 8x8 SADs. One computation fills
// a fixed combination of arrays (its mode) in one pass; the work runs as one
// job per band of macroblock rows on the encoder's thread manager.
//
// Threads: Compute runs on the caller's thread and hands bands to workers;
// bands write disjoint rows and their own totals, summed after WaitAll. One
// Compute at a time per object.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_layer_config.h"
#include "codec/enc_analysis/pic_stats_data.h"
#include "codec/enc_analysis/pic_stats_forms.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

// The luma plane of a source picture as the statistics read it, with the
// change level of its analysis record.
struct rvcStatsPicture {
    const uint8_t* luma = nullptr;
    int64_t stride = 0;
    uint16_t change_level = 0;
};

struct rvcPicStatsJob {
    int32_t firstRow = 0, lastRow = 0;
    int32_t mode = 0;
    const rvcStatsPicture* current = nullptr;
    const rvcStatsPicture* reference = nullptr;
    int32_t total = 0;
};

namespace ps_error {
inline constexpr ns_util::rvcResult kNoObject = static_cast<ns_util::rvcResult>(0xFFC5FFEEu);
inline constexpr ns_util::rvcResult kNoRecord = static_cast<ns_util::rvcResult>(0xFFAFFFEEu);
inline constexpr ns_util::rvcResult kArrays = static_cast<ns_util::rvcResult>(0xFF53FFEFu);
inline constexpr ns_util::rvcResult kSetupNoManager = static_cast<ns_util::rvcResult>(0xFF86FFBFu);
inline constexpr ns_util::rvcResult kRealloc = static_cast<ns_util::rvcResult>(0xFE9BFFF7u);
inline constexpr ns_util::rvcResult kNotAllocated = static_cast<ns_util::rvcResult>(0xFE95FF9Bu);
inline constexpr ns_util::rvcResult kComputeNoManager = static_cast<ns_util::rvcResult>(0xFE89FFBFu);
inline constexpr ns_util::rvcResult kNullJob = static_cast<ns_util::rvcResult>(0xFE53FFBFu);
}  // namespace ps_error

// Array bits of the record and request bits of the callers.
namespace ps_bits {
inline constexpr uint32_t kSad8x8 = 0x01, kSsd = 0x02, kSum = 0x04, kSumSq = 0x08, kDiff8x8 = 0x10,
                          kMaxDiff8x8 = 0x20, kChanged = 0x40;
}  // namespace ps_bits

// The plain routine of every mode over rows [firstRow, lastRow]; the band's
// SAD total goes to *total (0 for modes without 8x8 SADs).
void rvcPicStatsC(int32_t mode, const uint8_t* cur, int64_t curStride, const uint8_t* ref, int64_t refStride,
                  int32_t firstRow, int32_t lastRow, int32_t widthMbs, const rvcPicStatsData* record, int32_t* total,
                  uint16_t changeLevel);
using rvcPicStatsFn = void (*)(int32_t mode, const uint8_t* cur, int64_t curStride, const uint8_t* ref,
                               int64_t refStride, int32_t firstRow, int32_t lastRow, int32_t widthMbs,
                               const rvcPicStatsData* record, int32_t* total, uint16_t changeLevel);
// The band routine a CPU word selects for the modes 1, 12, 15, 113, 125 and 127:
// the SSE2 form with SSE2 (0x1), the AVX2 form with AVX2 (0x100), else the
// plain one (pic_stats_forms.h; the same arrays and totals).
rvcPicStatsFn rvcSelectPicStats(uint32_t cpuWord);

class rvcCPicStats : public ns_util::rvcIThreadRoutine {
public:
    // An rvcCPicStatsASM when the word's family field (bits 24..27) is 1 or 2
    // and it has SSE2, else the plain object.
    static rvcCPicStats* Create(uint32_t cpuWord, ns_util::rvcCThreadMgrWrapper* wrapper, ns_util::rvcResult* result);
    rvcCPicStats(ns_util::rvcCThreadMgrWrapper* wrapper, ns_util::rvcResult* result);
    ~rvcCPicStats() override;
    rvcCPicStats(const rvcCPicStats&) = delete;
    rvcCPicStats& operator=(const rvcCPicStats&) = delete;

    ns_util::rvcResult Run(void* job) override;
    virtual ns_util::rvcResult Compute(const rvcStatsPicture* current, const rvcStatsPicture* reference,
                                       const rvcEncLayerConfig* config, uint32_t needed, uint32_t wanted);

    ns_util::rvcResult Alloc(uint32_t arrayMask, int32_t width, int32_t height);
    ns_util::rvcResult AllocArrays(uint32_t arrayMask, int32_t mbCount);
    ns_util::rvcResult Free();
    void ClearArrays(int32_t mbCount);
    ns_util::rvcResult SetupThreads();

    // The plain routine of each mode over the macroblock rows [firstRow,
    // lastRow] into the object's record (sized by Alloc); *total gets the
    // band's 8x8 SADs (0 for VarStatsC, which reads no reference). The
    // change level is the reference's; the routine derives the threshold.
    void SadStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
                   int32_t* total, uint16_t changeLevel) const;
    void VarStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
                   int32_t* total, uint16_t changeLevel) const;
    void SadVarStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,
                      int32_t lastRow, int32_t* total, uint16_t changeLevel) const;
    void DiffStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
                    int32_t* total, uint16_t changeLevel) const;
    void DiffVarStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,
                       int32_t lastRow, int32_t* total, uint16_t changeLevel) const;
    void AllStatsC(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
                   int32_t* total, uint16_t changeLevel) const;

    static uint32_t AvailableStats(const rvcEncLayerConfig* config);
    static uint32_t ArraysForStats(uint32_t request);
    // T = (3 x level) >> 7 limited to 6..255.
    static int32_t ChangeThreshold(uint16_t level);

    const rvcPicStatsData* record() const { return record_; }
    int32_t total() const { return total_; }
    uint32_t allocated() const { return allocated_; }
    int32_t band_count() const { return bandCount_; }
    const ns_util::rvcCPairList& bands() const { return bands_; }
    int32_t width_mbs() const { return wMbs_; }
    int32_t height_mbs() const { return hMbs_; }

protected:
    ns_util::rvcResult ActivateManager(ns_util::rvcCThreadMgr** manager) const;
    rvcPicStatsData* mutable_record() const { return record_; }

private:

    uint32_t allocated_ = 0;
    int32_t wMbs_ = 0, hMbs_ = 0;
    rvcPicStatsData* record_ = nullptr;
    int32_t total_ = 0;
    ns_util::rvcCThreadMgrWrapper* wrapper_;
    rvcPicStatsJob jobs_[8];
    ns_util::rvcCPairList bands_;
    int32_t bandCount_ = 0;
};

// The vector variant: the same arrays and totals through six kernel slots
// (SSE2, replaced by AVX2 where the word has it; pic_stats_forms.h), each
// called with the band's planes and arrays positioned at its first row.
// Built only where SSE2 exists.
class rvcCPicStatsASM : public rvcCPicStats {
public:
    rvcCPicStatsASM(ns_util::rvcCThreadMgrWrapper* wrapper, uint32_t cpuWord, ns_util::rvcResult* result);
    ~rvcCPicStatsASM() override = default;

    ns_util::rvcResult Run(void* job) override;

    rvcPsSadStatsKernel SadStats = nullptr;
    rvcPsVarStatsKernel VarStats = nullptr;
    rvcPsSadVarStatsKernel SadVarStats = nullptr;
    rvcPsDiffStatsKernel DiffStats = nullptr;
    rvcPsDiffVarStatsKernel DiffVarStats = nullptr;
    rvcPsAllStatsKernel AllStats = nullptr;
};

namespace ps_error {
inline constexpr ns_util::rvcResult kNullJobAsm = static_cast<ns_util::rvcResult>(0xFDEDFFBFu);
}  // namespace ps_error

}  // namespace ns_avc
