// The content detector of the encoder's pre-processing: inside the changed
// regions of a picture it decides per macroblock whether the picture shows
// screen content (few distinct values, sharp edges: text, graphics) and, with
// a reference picture, whether a macroblock is unchanged. Per-macroblock maps
// (class, edge, colour count, static) persist across pictures; the picture
// flag is set when more than 5 % of the macroblocks are classified.
//
// Mode 1 judges each macroblock (luma, then U, then V); mode 2 judges 32x32
// areas of four macroblocks with the block scoring of content_score.cpp.
// Pictures above 640x368 run in jobs of at least 12 macroblock rows on the
// codec worker pool.
//
// Threads: one object per encode session, driven from its thread; the jobs
// of one Process write only the map entries of their own rows.
#pragma once

#include "codec/avc/detect/content_kernels.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/util/vpp_algo_base.h"
#include "codec/util/block_distortion.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_codec {

// GetResult's block: one byte per macroblock in raster order.
struct rvcContentResult {
    uint8_t* class_map = nullptr;   // 255 undetermined, 0 none, >0 screen content
    uint8_t* edge_map = nullptr;
    uint8_t* colour_map = nullptr;
    uint8_t* static_map = nullptr;  // null without a reference picture
    int32_t mb_columns = 0;
    int32_t mb_rows = 0;
};

// The analysis record of one 32x32 area (mode 2).
struct rvcQuadAnalysis {
    uint8_t score[4] = {};
    rvcStepStats h[3][5];  // plane, entry (sub-blocks 0-3, aggregate 4)
    rvcStepStats v[3][5];
    uint8_t colours[3][5] = {};
    int32_t smooth[5] = {};
    int32_t present[4] = {};
    uint8_t edge[4] = {};
    uint8_t flag[4] = {};
    int32_t level = 0, entry = 0, plane = 0;
};

class rvcCContentDetect;
// The classifier for the CPU word; null when it cannot be made (*result,
// when given, 0xFFAEFFF0: no comparison kernels; else 0).
rvcCContentDetect* rvcCreateContentDetect(uint32_t cpu_word, ns_util::rvcResult* result = nullptr);

class rvcCContentDetect final : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kAlgoId = 0x80004;

    // Null when the comparison kernels cannot be made (*result, when given,
    // 0xFFAEFFF0; else 0).
    static rvcCContentDetect* Create(uint32_t cpu_word, ns_util::rvcResult* result = nullptr);
    ~rvcCContentDetect() override;
    rvcCContentDetect(const rvcCContentDetect&) = delete;
    rvcCContentDetect& operator=(const rvcCContentDetect&) = delete;

    // 0 the region list (copied, for the next Process), 1 the mode (int32, 1
    // or 2), 2 the reference picture (kept as a pointer), 3 the tolerance
    // index (int64: 0 exact, 1 differences below 2, 2 below 3), 0x70001 the
    // worker pool to share (rvcCThreadMgrWrapper).
    ns_util::rvcResult SetParam(int32_t type, const void* data) override;
    // 4: the screen-content flag (int32).
    ns_util::rvcResult GetParam(int32_t type, void* out) override;
    // 5: the address of the result block (out: const rvcContentResult**,
    // which may be null).
    ns_util::rvcResult GetResult(int32_t type, void* out) override;
    // Judges `picture` (the second picture is not used).
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* picture, ns_util::rvcVppPicDesc*) override;
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* picture) { return Process(picture, nullptr); }
    // A job's work (on a pool worker or the calling thread).
    ns_util::rvcResult Run(void* job) override;

    // The analysis of one 32x32 area whose present macroblocks are set in
    // `a` (luma area, U and V areas at their top-left samples).
    void AnalyseQuad(rvcQuadAnalysis* a, const uint8_t* y, const uint8_t* u, const uint8_t* v) const;

    // For tests.
    int32_t classified() const { return classified_; }
    int32_t job_count() const { return job_count_; }
    void SetThreadingForTest(int32_t on) { threading_ = on; }

private:
    struct Job {
        int32_t first_region = 0, region_count = 0;
        int32_t first_row = 0;  // in the first region
        int32_t end_row = 0;    // in the last region
        int32_t counter = 0;
        ns_util::rvcResult result = 0;
    };
    struct Planes {
        const uint8_t* p[3] = {};
        int64_t stride[3] = {};
    };
    explicit rvcCContentDetect(uint32_t cpu_word);

    ns_util::rvcResult EnsureMaps(int32_t columns, int32_t rows, int64_t w, int64_t h);
    void SetRegions(int32_t w, int32_t h);
    ns_util::rvcResult RunJobs();
    void RunMode1(Job& job);
    void RunMode2(Job& job);
    bool Mode1Static(int32_t mx, int32_t my) const;
    int32_t ClassifyBlock(const uint8_t* p, int64_t stride, int32_t size, int32_t plane, int32_t* colours_y,
                          int32_t* constant_line, int32_t* edge) const;
    void WriteClass(Job& job, int32_t mb, int32_t cls);

    // Block scoring (content_score.cpp).
    int32_t QuadScore(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const;
    int32_t MbScore(rvcQuadAnalysis* a, int32_t plane, int32_t i) const;
    bool RefineChroma(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const;
    void ColourAnalysis(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const;
    int32_t BlockScore(const rvcQuadAnalysis* a) const;

    uint32_t cpu_word_;
    contk::Kernels kernels_;
    std::unique_ptr<ns_util::rvcCDistortion> distortion_;
    ns_util::rvcPairKernel equal8x8_ = nullptr, equal16x16_ = nullptr;
    ns_util::rvcPairKernel pairs16x8_ = nullptr, pairs32x16_ = nullptr;
    int32_t screen_flag_ = 1;
    rvcContentResult result_;
    std::vector<uint8_t> class_, edge_, colour_, static_;
    int32_t no_reference_ = 1;
    int32_t mode_ = 1;
    std::vector<rvcRegion> regions_;  // the next picture's, then aligned in macroblock units of samples
    int32_t columns_ = 0, rows_ = 0;
    int32_t target_samples_ = 0;
    int32_t classified_ = 0;
    int32_t job_count_ = 1, thread_count_ = 1, threading_ = 1;
    ns_util::rvcCThreadMgrWrapper threads_;
    Job jobs_[8];
    const ns_util::rvcVppPicDesc* reference_ = nullptr;
    int64_t tolerance_ = 0;
    // The picture and reference of the current Process (padded copies when
    // the crop area is not a multiple of 16).
    Planes cur_, ref_;
    std::vector<uint8_t> padded_cur_, padded_ref_;
};

inline rvcCContentDetect* rvcCreateContentDetect(uint32_t cpu_word, ns_util::rvcResult* result) {
    return rvcCContentDetect::Create(cpu_word, result);
}

}  // namespace ns_codec
