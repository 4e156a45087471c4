// Scene analysis of the screen-content encoder: for every inter picture, per
// macroblock, whether it is unchanged against each reference picture (or,
// inside the picture's regions, found again at the region's displacement),
// and from that a scene-cut flag, a long-term-reference refresh decision and,
// on request, a noise tolerance (0, 1 or 2) for all later comparisons.
//
// Map values: 0 changed, 1 unchanged (within the tolerance) co-located, 2
// found at the region's displacement.
//
// Threads: Analyze runs on the encoder's picture thread; the comparisons of
// the older references run as jobs over bands of macroblock rows, each
// writing only its own rows of the maps and its own job record.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/enc_layer_config.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

struct rvcScStaticInfo {
    uint8_t* map = nullptr;  // one byte per macroblock
    int32_t match_count = 0;
    int32_t mostly_static = 0;
};

struct rvcEncRegion {
    int32_t x = 0, y = 0, width = 0, height = 0;  // luma samples
    int32_t displacement = 0;                    // dx low 16 bits, dy high 16 bits
};

struct rvcEncRegionList {
    int32_t count = 0;
    const rvcEncRegion* regions = nullptr;
};

// A source picture as the analysis reads it.
struct rvcScenePicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int64_t stride = 0;  // luma; chroma is half
    int32_t width = 0, height = 0;
    uint8_t temporal_layer = 0;
    uint8_t type = 0;
    uint8_t ltr_mark = 0;  // 0 none, 1 or 2 long-term
    int32_t picture_id = 0;
    int32_t picture_num = 0;
    rvcScStaticInfo* info = nullptr;
};

namespace scene_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF6DFFEFu);
inline constexpr ns_util::rvcResult kNoManager = static_cast<ns_util::rvcResult>(0xFF41FFBFu);
inline constexpr ns_util::rvcResult kMissing = static_cast<ns_util::rvcResult>(0xFF5EFFBFu);
inline constexpr ns_util::rvcResult kCounters = static_cast<ns_util::rvcResult>(0xFA56FFF2u);
}  // namespace scene_error

class rvcCEncSceneAnalyze : public ns_util::rvcIThreadRoutine {
public:
    rvcCEncSceneAnalyze(int32_t instanceId, ns_util::rvcResult* result, int32_t reserved,
                        ns_util::rvcCThreadMgrWrapper* wrapper, const rvcCEncDistortion* distortion);
    ~rvcCEncSceneAnalyze() override;
    rvcCEncSceneAnalyze(const rvcCEncSceneAnalyze&) = delete;
    rvcCEncSceneAnalyze& operator=(const rvcCEncSceneAnalyze&) = delete;

    ns_util::rvcResult Run(void* job) override;

    ns_util::rvcResult Alloc(int32_t width, int32_t height);
    void FreeBuffers();
    ns_util::rvcResult SetThreads(int32_t a, int32_t b);
    ns_util::rvcResult SetPicture(const rvcEncLtrSettings* ltr, const rvcEncRegionList* regions, int8_t layers,
                                  const rvcScenePicture* current);
    void Analyze(const rvcScenePicture* const* references, int32_t count, int32_t* displacements,
                 const uint8_t* unchanged, int32_t* sceneCut, int32_t* refresh);
    bool DecideTolerance(int32_t* mode, const rvcScenePicture* previous, const rvcScenePicture* current);
    ns_util::rvcResult UpdateLtrCounters(int32_t coded, int32_t sceneCutMode, int32_t request);

    int32_t tolerance_mode() const { return tolerance_; }
    int32_t job_count() const { return jobCount_; }
    int32_t rows_per_job() const { return rowsPerJob_; }
    int32_t changed_any() const { return changedAny_; }
    const uint8_t* any_map() const { return anyMap_; }

private:
    struct Job {
        int32_t firstRow = 0, endRow = 0;
        int32_t matches[16] = {};
        int32_t newAny = 0, newLtr = 0;
        int32_t firstIndex = 0;
        const int32_t* seen = nullptr;
        int32_t refCount = 0;
    };
    void LoadRoutines();
    int32_t MatchPair(int32_t mb, const rvcScenePicture* ref, int32_t dx, int32_t dy) const;
    bool MatchSingle(int32_t mb, const rvcScenePicture* ref, int32_t dx, int32_t dy) const;
    // Against the previous picture (reference 0): co-located and displaced
    // comparisons of the regions, or, with the caller's unchanged map, the
    // displaced comparisons alone.
    void MatchPrevious() { MatchPreviousFrom(nullptr); }
    void MatchPreviousByMap(const uint8_t* unchanged) { MatchPreviousFrom(unchanged); }
    void MatchPreviousFrom(const uint8_t* unchanged);
    // Reference i over a job's rows: every macroblock compared, or (a
    // reference seen by the previous analysis) only those the previous
    // picture's new map and the reference's old map leave open.
    void MatchReference(Job& job, int32_t i) { MatchReferenceWith(job, i, false); }
    void MatchReferenceIncremental(Job& job, int32_t i) { MatchReferenceWith(job, i, true); }
    void MatchReferenceWith(Job& job, int32_t i, bool incremental);
    // The comparison of the other references: one job on this thread, or
    // `jobs` bands handed to the thread manager.
    void RunSingle(int32_t firstIndex, int32_t count);
    void RunJobs(int32_t jobs, int32_t firstIndex, int32_t count);
    void FillJob(int32_t j, int32_t jobs, int32_t firstIndex, int32_t count);
    void Record(Job& job, int32_t i, int32_t mb, uint8_t value);

    int32_t instanceId_;
    int32_t* displacements_ = nullptr;
    int32_t sceneCut_ = 1, refresh_ = 1;
    int32_t w_ = 0, h_ = 0, n_ = 0;
    int32_t rowsPerJob_ = 1, jobCount_ = 1;
    Job jobs_[8];
    const rvcEncLtrSettings* ltr_ = nullptr;
    const rvcEncRegionList* regions_ = nullptr;
    const rvcCEncDistortion* dist_;
    const rvcScenePicture* cur_ = nullptr;
    const rvcScenePicture* const* refs_ = nullptr;
    int8_t layers_ = 1;
    int32_t prevCount_ = 0;
    int32_t prevIds_[16] = {};
    int32_t seen_[16] = {};
    ns_util::rvcCThreadMgrWrapper* wrapper_;
    uint8_t* anyMap_ = nullptr;
    uint8_t* visited_ = nullptr;
    uint8_t* ltrMap_ = nullptr;
    int32_t changedAny_ = 0, changedLtr_ = 0;
    int32_t changeSum_[5] = {}, refreshAge_[5] = {}, pictureCount_[5] = {};
    int32_t ltrPresent_ = 0;
    int64_t thSceneCut_ = 0, thStatic_ = 0, thSmall_ = 0, thLarge_ = 0, thMedium_ = 0;
    ns_util::rvcPairKernel chromaBlock_ = nullptr, chromaPair_ = nullptr, lumaBlock_ = nullptr, lumaPair_ = nullptr;
    int32_t tolerance_ = 0;
};

// A new analyser (tolerance mode 0; *result 0), or null when memory runs out.
rvcCEncSceneAnalyze* rvcCreateEncSceneAnalyze(int32_t instanceId, ns_util::rvcResult* result, int32_t reserved,
                                              ns_util::rvcCThreadMgrWrapper* wrapper,
                                              const rvcCEncDistortion* distortion);

}  // namespace ns_avc
