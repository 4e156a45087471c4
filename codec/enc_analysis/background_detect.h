// Background detection: for every macroblock of a source picture, whether it
// shows unchanged background against the reference picture, allowing for
// camera noise and small uniform brightness drifts. Outputs per picture: the
// background map (1 byte per macroblock, 1 = background), the background
// percentage and the picture's change level (the mean SAD of its quiet
// macroblocks), which sets the next picture's noise threshold.
//
// Two passes over bands of macroblock rows on the encoder's thread manager:
// pass 1 marks candidates from the picture statistics and a chroma test,
// pass 2 decides each macroblock from its mark and its eight neighbours.
//
// Threads: Update runs on the caller's thread; pass jobs write only their
// band's records, map bytes and job record; all pass-1 jobs end before pass 2.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_layer_config.h"
#include "codec/enc_analysis/pic_stats_data.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

// A source picture as the detection reads it.
struct rvcBgdPicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int64_t strideY = 0, strideUV = 0;
    int32_t width = 0, height = 0;
    uint8_t type = 0;  // 4: a copy of its reference
    uint16_t change_level = 0;
};

#pragma pack(push, 1)
struct rvcBgdMbStat {
    uint16_t abs_diff_sum;
    uint16_t sad;
    uint16_t diff_range;
    uint8_t peak_max;
    uint8_t peak_min;
    uint8_t candidate;
    uint8_t chroma_changed;
};
#pragma pack(pop)
static_assert(sizeof(rvcBgdMbStat) == 10);

// The four statistics of a block, as the block kernels write them.
struct rvcChromaBlockStat {
    int32_t sad, abs_sum, peak, count;
};

namespace bgd_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF67FFEFu);
inline constexpr ns_util::rvcResult kSetupNoManager = static_cast<ns_util::rvcResult>(0xFF58FFBFu);
inline constexpr ns_util::rvcResult kMismatch = static_cast<ns_util::rvcResult>(0xFF31FFBDu);
inline constexpr ns_util::rvcResult kPassNoManager = static_cast<ns_util::rvcResult>(0xFEFFFFBFu);
inline constexpr ns_util::rvcResult kNullJob = static_cast<ns_util::rvcResult>(0xFF8CFFBFu);
inline constexpr ns_util::rvcResult kNoObject = static_cast<ns_util::rvcResult>(0xFFC9FFEEu);
}  // namespace bgd_error

// Slot 0, per-macroblock records of a band: for every macroblock of rows
// firstRow..lastRow (inclusive) of a picture `mbWidth` macroblocks wide, the
// record's abs_diff_sum, sad, diff_range, peak_max and peak_min from the
// macroblock's four 8x8 values in `stats`; `records` is the record of the
// band's first macroblock. candidate and chroma_changed are left as they are.
using rvcBgdRecordsKernel = void (*)(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t firstRow,
                                     int32_t lastRow, int32_t mbWidth);
// Slot 1, difference statistics of an 8x8 block: with d = cur - ref over its
// 64 samples, *sad = sum |d|, *absSum = |sum d|, *peak = max |d| and *count =
// the samples with |d| >= threshold (none for a threshold outside 0..255).
// The 16 scratch bytes are not used; the caller zeroes the four outputs.
using rvcBgdBlockKernel = void (*)(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t* scratch,
                                   const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold);

// The plain kernels of the two slots.
void rvcCBackgroundDetect_kernel0_c(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t firstRow,
                                    int32_t lastRow, int32_t mbWidth);
void rvcCBackgroundDetect_kernel1_c(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t* scratch,
                                    const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold);
// The same statistics for a 16x16 block (no slot holds it; the plain form of
// rvcCBackgroundDetect_diff16x16_sse2, for a detector that measures luma blocks).
void rvcBgdDiff16x16(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t* scratch, const uint8_t* ref,
                     const uint8_t* cur, int64_t stride, int32_t threshold);

// The kernels a CPU word chooses, each slot on its own: the SSE4.1 records
// with bit 0x8, the SSE2 block statistics with bit 0x1 (plain otherwise).
struct rvcBgdKernels {
    rvcBgdRecordsKernel fillRecords;
    rvcBgdBlockKernel chromaBlock;
};
rvcBgdKernels rvcSelectBgdKernels(uint32_t cpuWord);

class rvcCBackgroundDetect : public ns_util::rvcIThreadRoutine {
public:
    rvcCBackgroundDetect(int32_t tag, ns_util::rvcCThreadMgrWrapper* wrapper);
    ~rvcCBackgroundDetect() override;
    rvcCBackgroundDetect(const rvcCBackgroundDetect&) = delete;
    rvcCBackgroundDetect& operator=(const rvcCBackgroundDetect&) = delete;

    ns_util::rvcResult Run(void* job) override { return RunPass(job); }
    virtual ns_util::rvcResult RunPass(void* job);

    ns_util::rvcResult Configure(const rvcEncLayerConfig* config, int32_t width, int32_t height);
    ns_util::rvcResult SetThreads();
    // The picture total (sum of its 8x8 SADs) comes from the statistics.
    void SetPictureTotal(int32_t total) { pictureTotal_ = total; }
    ns_util::rvcResult Update(rvcBgdPicture* current, const rvcBgdPicture* reference, const rvcPicStatsData* stats,
                              const rvcEncLayerConfig* config);
    void ClearMap(rvcBgdPicture* picture);
    void ReleaseBuffers();

    const uint8_t* map() const { return map_; }
    int32_t percentage() const { return percentage_; }
    const rvcBgdMbStat* records() const { return records_; }
    int32_t band_count() const { return bandCount_; }
    int32_t mb_width() const { return w_; }
    int32_t mb_height() const { return h_; }

private:
    struct Job {
        int32_t firstRow = 0, lastRow = 0;
        int32_t quietSum = 0;
        uint16_t quietCount = 0;
        int32_t backgroundCount = 0;
    };
    ns_util::rvcResult RunPasses();
    bool ActivateManager(ns_util::rvcCThreadMgr** manager) const;
    void MarkCandidates(Job& job);
    void RefineMarks(Job& job);
    bool PeakCheck(int32_t m, const int32_t nb[4]) const;
    bool ChromaEdgeCheck(int32_t row, int32_t col, const int32_t nb[4]) const;

    int32_t tag_;
    ns_util::rvcCThreadMgrWrapper* wrapper_;
    rvcBgdKernels kernels_;  // from the process-wide CPU word at construction
    int32_t enabled_ = 0;
    int32_t w_ = 0, h_ = 0, n_ = 0;
    rvcBgdMbStat* records_ = nullptr;
    uint8_t* map_ = nullptr;
    ns_util::rvcCPairList bands_;
    int32_t bandCount_ = 0;
    Job jobs_[8];
    int32_t pass_ = 1;
    const rvcBgdPicture* cur_ = nullptr;
    const rvcBgdPicture* ref_ = nullptr;
    const rvcPicStatsData* stats_ = nullptr;
    int32_t pictureTotal_ = 0;
    uint16_t quietCap_ = 0;
    int32_t chromaThreshold_ = 6;
    uint16_t meanQuietSad_ = 0;
    int32_t percentage_ = 0;
};

}  // namespace ns_avc
