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

struct rvcChromaBlockStat {
    uint32_t sad, abs_sum, peak, count;
};

namespace bgd_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF67FFEFu);
inline constexpr ns_util::rvcResult kSetupNoManager = static_cast<ns_util::rvcResult>(0xFF58FFBFu);
inline constexpr ns_util::rvcResult kMismatch = static_cast<ns_util::rvcResult>(0xFF31FFBDu);
inline constexpr ns_util::rvcResult kPassNoManager = static_cast<ns_util::rvcResult>(0xFEFFFFBFu);
inline constexpr ns_util::rvcResult kNullJob = static_cast<ns_util::rvcResult>(0xFF8CFFBFu);
inline constexpr ns_util::rvcResult kNoObject = static_cast<ns_util::rvcResult>(0xFFC9FFEEu);
}  // namespace bgd_error

// The plain kernels: the records of macroblocks [first, first + count) from
// the statistics, and the statistics of one 8x8 chroma block.
void rvcBgdFillRecords(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t first, int32_t count);
void rvcBgdChromaBlock(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold,
                       rvcChromaBlockStat* out);
// The same statistics for a 16x16 block (no caller yet; kept with its SSE2
// form, bgd_forms::Diff16x16Sse2, for a detector that measures luma blocks).
void rvcBgdDiff16x16(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold,
                     rvcChromaBlockStat* out);

// The kernels a CPU word chooses, each on its own: the SSE4.1 records with
// bit 0x8, the SSE2 chroma statistics with bit 0x1 (plain otherwise).
struct rvcBgdKernels {
    void (*fillRecords)(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t first, int32_t count);
    void (*chromaBlock)(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold,
                        rvcChromaBlockStat* out);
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
