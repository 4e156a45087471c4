/*
 * Marks the macroblocks of a picture that match their reference, working from ready-made 8x8
 * statistics and the chroma planes. Configure sizes the buffers and SetThreads then splits its
 * rows into bands, so they run in that order; SetPictureTotal must supply the current total before
 * Update. Update checks its input and calls RunPasses, which hands every band to RunPass twice:
 * MarkCandidates fills records_, then RefineMarks turns the records into map_. The jobs share the
 * members set before they start and keep their counts in their own Job, which RunPasses adds up
 * afterwards. The resulting change level is stored in the picture and sets the chroma threshold
 * when that picture serves as reference.
 */
#include "codec/enc_analysis/background_detect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/enc_analysis/background_detect_forms.h"
#include "codec/enc_analysis/pic_stats.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/aligned_memory.h"

namespace ns_avc {

// The statistics are indexed from the picture's start but the records from the band's start, hence
// m - first. Signed differences of 10, -4, 6 and 0 give abs_diff_sum 12 and diff_range 14.
void rvcCBackgroundDetect_kernel0_c(rvcBgdMbStat* records, const rvcPicStatsData* s, int32_t firstRow, int32_t lastRow,
                                    int32_t mbWidth) {
    const int32_t first = firstRow * mbWidth, end = (lastRow + 1) * mbWidth;
    for (int32_t m = first; m < end; ++m) {
        rvcBgdMbStat& r = records[m - first];
        int32_t diffSum = 0, dMin = INT32_MAX, dMax = INT32_MIN;
        uint32_t sad = 0;
        uint8_t pMax = 0, pMin = 255;
        for (int k = 0; k < 4; ++k) {
            const int32_t d = s->diff8x8[4 * m + k];
            diffSum += d;
            dMin = std::min(dMin, d);
            dMax = std::max(dMax, d);
            sad += s->sad8x8[4 * m + k];
            pMax = std::max(pMax, s->max_diff8x8[4 * m + k]);
            pMin = std::min(pMin, s->max_diff8x8[4 * m + k]);
        }
        r.abs_diff_sum = static_cast<uint16_t>(std::abs(diffSum));
        // With 8-bit samples four 8x8 SADs add up to at most 65280, so the 16-bit field holds the
        // sum.
        r.sad = static_cast<uint16_t>(sad);
        r.diff_range = static_cast<uint16_t>(dMax - dMin);
        r.peak_max = pMax;
        r.peak_min = pMin;
    }
}

namespace {

// The signed sum is kept beside the SAD because their ratio separates noise from a shift. In an
// 8x8 block, half +1 and half -1 gives SAD 64 and sum 0, while +1 everywhere gives 64 for both.
template <int N>
void BlockStat(int32_t* outSad, int32_t* outAbsSum, int32_t* outPeak, int32_t* outCount, const uint8_t* ref,
               const uint8_t* cur, int64_t stride, int32_t threshold) {
    uint32_t sad = 0, peak = 0, count = 0;
    int32_t sum = 0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const int32_t d = int32_t{cur[y * stride + x]} - ref[y * stride + x];
            const auto a = static_cast<uint32_t>(d < 0 ? -d : d);
            sad += a;
            sum += d;
            peak = std::max(peak, a);
            // The unsigned cast turns a negative threshold into a huge one, so nothing is counted
            // then.
            if (a >= static_cast<uint32_t>(threshold)) ++count;
        }
    *outSad = static_cast<int32_t>(sad);
    *outAbsSum = std::abs(sum);
    *outPeak = static_cast<int32_t>(peak);
    *outCount = static_cast<int32_t>(count);
}

}  // namespace

void rvcCBackgroundDetect_kernel1_c(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t*,
                                    const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold) {
    BlockStat<8>(sad, absSum, peak, count, ref, cur, stride, threshold);
}

void rvcBgdDiff16x16(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t*, const uint8_t* ref,
                     const uint8_t* cur, int64_t stride, int32_t threshold) {
    BlockStat<16>(sad, absSum, peak, count, ref, cur, stride, threshold);
}

rvcBgdKernels rvcSelectBgdKernels(uint32_t cpuWord) {
    rvcBgdKernels k{rvcCBackgroundDetect_kernel0_c, rvcCBackgroundDetect_kernel1_c};
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse41) k.fillRecords = bgd_forms::rvcCBackgroundDetect_kernel0_sse41;
    if (cpuWord & ns_util::cpuflag::sse2) k.chromaBlock = bgd_forms::rvcCBackgroundDetect_kernel1_sse2;
#else
    (void)cpuWord;
#endif
    return k;
}

rvcCBackgroundDetect::rvcCBackgroundDetect(int32_t tag, ns_util::rvcCThreadMgrWrapper* wrapper)
    : tag_(tag), wrapper_(wrapper), kernels_(rvcSelectBgdKernels(ns_util::rvc_cpu_flags())) {}

rvcCBackgroundDetect::~rvcCBackgroundDetect() { ReleaseBuffers(); }

// Clearing the pointers lets Configure, its failure path and the destructor all call this without
// freeing a block twice.
void rvcCBackgroundDetect::ReleaseBuffers() {
    ns_util::rvcAlignedFree(records_);
    ns_util::rvcAlignedFree(map_);
    records_ = nullptr;
    map_ = nullptr;
}

// Pointers taken earlier from map() or records() are invalid after this call. Sizes are cut to
// whole macroblocks, so a height of 1080 gives 67 rows. A null configuration switches detection
// off, and buffers exist only in mode 1.
ns_util::rvcResult rvcCBackgroundDetect::Configure(const rvcEncLayerConfig* config, int32_t width, int32_t height) {
    ReleaseBuffers();
    enabled_ = config != nullptr ? static_cast<int32_t>(config->bgd_mode) : 0;
    w_ = width > 0 ? width >> 4 : 0;
    h_ = height > 0 ? height >> 4 : 0;
    n_ = w_ * h_;
    if (enabled_ != 1) return 0;
    // At least one element is requested, so an empty picture does not ask for zero bytes.
    const size_t n = static_cast<size_t>(n_ > 0 ? n_ : 1);
    // Zeroed, so that no byte is read before it was written.
    records_ = static_cast<rvcBgdMbStat*>(ns_util::rvcAlignedCalloc(n * sizeof(rvcBgdMbStat),
                                                                    ns_util::rvcTag(0x8D, uint32_t(tag_))));
    map_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(n, ns_util::rvcTag(0x90, uint32_t(tag_))));
    if (records_ == nullptr || map_ == nullptr) {
        ReleaseBuffers();
        return bgd_error::kMemory;
    }
    return 0;
}

bool rvcCBackgroundDetect::ActivateManager(ns_util::rvcCThreadMgr** manager) const {
    if (wrapper_ == nullptr || wrapper_->manager() == nullptr) return false;
    const int32_t jobs = wrapper_->job_threads();
    wrapper_->manager()->SetActiveThreads(jobs != 0 ? jobs : wrapper_->threads());
    *manager = wrapper_->manager();
    return *manager != nullptr;
}

// Uses the macroblock size from Configure, so it has to be called again when the picture size
// changes.
ns_util::rvcResult rvcCBackgroundDetect::SetThreads() {
    ns_util::rvcCThreadMgr* m = nullptr;
    if (!ActivateManager(&m)) return bgd_error::kSetupNoManager;
    int32_t count = wrapper_->job_threads() != 0 ? wrapper_->job_threads() : wrapper_->threads();
    // jobs_ has eight entries, one per band.
    if (count > 8) count = 8;
    if (count < 1) count = 1;  // a band count of 0 counts as one band
    bands_.SplitEven(static_cast<uint32_t>(w_), h_, &count, 0);
    bandCount_ = count;
    return 0;
}

void rvcCBackgroundDetect::ClearMap(rvcBgdPicture* picture) {
    if (picture != nullptr) picture->change_level = 0;
    if (enabled_ == 1 && map_ != nullptr) std::memset(map_, 0, static_cast<size_t>(n_));
}

ns_util::rvcResult rvcCBackgroundDetect::Update(rvcBgdPicture* cur, const rvcBgdPicture* ref,
                                                const rvcPicStatsData* stats, const rvcEncLayerConfig* config) {
    if (config != nullptr && static_cast<int32_t>(config->bgd_mode) != enabled_) {
        // The size is rebuilt from whole macroblocks, which gives the same grid, so the bands
        // already split still fit.
        const ns_util::rvcResult r = Configure(config, w_ * 16, h_ * 16);
        if (ns_util::rvcFailed(r)) return r;
    }
    // Cleared before the early returns, so that no result of the previous picture survives them.
    percentage_ = 0;
    cur->change_level = 0;
    if (enabled_ != 1) return 0;
    // A copy is background everywhere. Neither reference nor statistics are needed, so this comes
    // before their checks.
    if (cur->type == 4) {
        std::memset(map_, 1, static_cast<size_t>(n_));
        return 0;
    }
    // Equal strides matter because the chroma tests address both pictures with offsets made from
    // the current picture's stride.
    if (ref == nullptr || stats == nullptr || cur->width != ref->width || cur->height != ref->height ||
        cur->strideY != ref->strideY || cur->strideUV != ref->strideUV)
        return bgd_error::kMismatch;
    cur_ = cur;
    ref_ = ref;
    stats_ = stats;
    chromaThreshold_ = rvcCPicStats::ChangeThreshold(ref->change_level);
    const ns_util::rvcResult r = RunPasses();
    if (ns_util::rvcFailed(r)) {
        // No half-made map: nothing counts as background.
        std::memset(map_, 0, static_cast<size_t>(n_));
        percentage_ = 0;
        return r;
    }
    // Without a usable mean from this picture the reference's level is carried on, so the noise
    // estimate is not lost.
    cur->change_level = meanQuietSad_ != 0 ? meanQuietSad_ : ref->change_level;
    return 0;
}

ns_util::rvcResult rvcCBackgroundDetect::RunPasses() {
    ns_util::rvcCThreadMgr* manager = nullptr;
    if (!ActivateManager(&manager)) return bgd_error::kPassNoManager;
    // The mean SAD per macroblock, rounded down: a total of 1000 over 30 macroblocks gives 33.
    // Only macroblocks strictly below it count as quiet.
    quietCap_ = static_cast<uint16_t>(n_ > 0 ? pictureTotal_ / n_ : 0);
    const auto& pairs = bands_.pairs();
    const int32_t bands = bandCount_ > 0 ? bandCount_ : 0;
    // Assigning a fresh Job also clears the counts left from the previous picture.
    for (int32_t i = 0; i < bands; ++i)
        jobs_[i] = Job{static_cast<int32_t>(pairs[size_t(i)].first), static_cast<int32_t>(pairs[size_t(i)].second)};
    // Pass 2 reads candidate marks across band borders, so every band must have finished pass 1
    // before it starts.
    for (int32_t pass = 1; pass <= 2; ++pass) {
        pass_ = pass;
        // A single band runs directly on the caller's thread.
        if (bands == 1) {
            const ns_util::rvcResult r = RunPass(&jobs_[0]);
            if (ns_util::rvcFailed(r)) return r;
            continue;
        }
        for (int32_t i = 0; i < bands; ++i) {
            const ns_util::rvcResult r = manager->Run(this, &jobs_[i]);
            if (ns_util::rvcFailed(r)) {
                // Jobs already started still use jobs_ and the records, so they are waited for
                // before the error is returned.
                manager->WaitAll(-1);
                return r;
            }
        }
        ns_util::rvcResult r = manager->WaitAll(-1);
        if (!ns_util::rvcFailed(r)) r = manager->TakeResult();
        if (ns_util::rvcFailed(r)) return r;
    }
    int64_t quietSum = 0, quietCount = 0, background = 0;
    for (int32_t i = 0; i < bands; ++i) {
        quietSum += jobs_[i].quietSum;
        quietCount += jobs_[i].quietCount;
        background += jobs_[i].backgroundCount;
    }
    // Rounded to nearest: a sum of 101 over 3 macroblocks gives (101 + 1) / 3 = 34.
    meanQuietSad_ = static_cast<uint16_t>(quietCount > 0 ? (quietSum + quietCount / 2) / quietCount : 0);
    // Percentage rounded to nearest in integers: 1 of 8 macroblocks gives (200 + 8) / 16 = 13.
    percentage_ = n_ > 0 ? static_cast<int32_t>((background * 200 + n_) / (2 * int64_t{n_})) : 0;
    return 0;
}

ns_util::rvcResult rvcCBackgroundDetect::RunPass(void* arg) {
    auto* job = static_cast<Job*>(arg);
    if (job == nullptr) return bgd_error::kNullJob;
    if (pass_ == 1)
        MarkCandidates(*job);
    else
        RefineMarks(*job);
    return 0;
}

void rvcCBackgroundDetect::MarkCandidates(Job& job) {
    job.quietSum = 0;
    job.quietCount = 0;
    kernels_.fillRecords(records_ + int64_t{job.firstRow} * w_, stats_, job.firstRow, job.lastRow, w_);
    for (int32_t row = job.firstRow; row <= job.lastRow; ++row)
        for (int32_t col = 0; col < w_; ++col) {
            const int32_t m = row * w_ + col;
            rvcBgdMbStat& r = records_[m];
            // Counted before any rejection, so the change level does not depend on which
            // macroblocks become candidates.
            if (r.sad < quietCap_) {
                job.quietSum += r.sad;
                job.quietCount = static_cast<uint16_t>(job.quietCount + 1);
            }
            // Each continue below leaves this 0 standing.
            r.candidate = 0;
            // Macroblocks rejected before the chroma test count as chroma unchanged.
            r.chroma_changed = 0;
            if (r.peak_max > 63 || stats_->changed[m] >= 16) continue;
            bool chroma = r.peak_max <= 3 && r.sad <= 256;
            if (!chroma) {
                // Below a SAD of 1024 an eighth of it is at most 127, so there the limit of 128
                // alone decides.
                if (r.diff_range > (r.sad >> 3) && r.diff_range > 128) continue;
                if (r.sad >= 1024) continue;
                if (r.sad <= 128) {
                    chroma = true;
                } else {
                    // Passes when the signed differences largely cancel, as noise does; a pure
                    // shift has abs_diff_sum equal to sad and fails. At SAD 400 the sum must be
                    // below 300, and at SAD 600 also below 300.
                    const bool drift = r.sad < 512 ? r.abs_diff_sum < ((3u * r.sad) >> 2) : 2u * r.abs_diff_sum < r.sad;
                    if (!drift) continue;
                    chroma = true;
                }
            }
            const int64_t off = int64_t{8 * row} * cur_->strideUV + 8 * col;
            rvcChromaBlockStat su{}, sv{};
            uint8_t scratch[16];
            kernels_.chromaBlock(&su.sad, &su.abs_sum, &su.peak, &su.count, scratch, ref_->u + off, cur_->u + off,
                                 cur_->strideUV, chromaThreshold_);
            kernels_.chromaBlock(&sv.sad, &sv.abs_sum, &sv.peak, &sv.count, scratch, ref_->v + off, cur_->v + off,
                                 cur_->strideUV, chromaThreshold_);
            // True when nearly all differences of a plane have one sign: at SAD 64 the absolute
            // sum must exceed 62. The other two limits keep faint differences from counting.
            auto uniform = [](const rvcChromaBlockStat& s) {
                return s.abs_sum > ((31 * s.sad) >> 5) && s.sad > 32 && s.peak > 3;
            };
            uint8_t cand;
            if (uniform(su) || uniform(sv))
                cand = 0;
            else if ((su.sad > 2 * sv.sad || sv.sad > 2 * su.sad) && su.count + sv.count > 0)
                cand = 0;
            else
                cand = 1;
            // chroma_changed becomes 1 only here, and it bars pass 2 from promoting the
            // macroblock.
            r.candidate = cand;
            r.chroma_changed = static_cast<uint8_t>(1 - cand);
        }
}

// False when uneven peaks suggest that a changed neighbour reaches into this macroblock. With
// peaks 10 and 4, a non-candidate neighbour peak of 17 fails the first test (17 > 16). A
// non-candidate peak of 8 beside a candidate peak of 4 fails the second (10 > 8 and 10 <= 12).
bool rvcCBackgroundDetect::PeakCheck(int32_t m, const int32_t nb[4]) const {
    const rvcBgdMbStat& r = records_[m];
    if (!(r.peak_max > 2 * r.peak_min)) return true;
    int32_t nonCand = 0, cand = 0;
    for (int i = 0; i < 4; ++i) {
        const rvcBgdMbStat& o = records_[nb[i]];
        if (o.candidate)
            cand = std::max<int32_t>(cand, o.peak_max);
        else
            nonCand = std::max<int32_t>(nonCand, o.peak_max);
    }
    if (nonCand > 4 * r.peak_min) return false;
    if (r.peak_max > 2 * cand && r.peak_max <= ((3 * nonCand) >> 1)) return false;
    return true;
}

bool rvcCBackgroundDetect::ChromaEdgeCheck(int32_t row, int32_t col, const int32_t nb[4]) const {
    // nb: left, right, above, below.
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* c = (plane == 0 ? cur_->v : cur_->u) + int64_t{8 * row} * cur_->strideUV + 8 * col;
        const uint8_t* p = (plane == 0 ? ref_->v : ref_->u) + int64_t{8 * row} * cur_->strideUV + 8 * col;
        const int64_t s = cur_->strideUV;
        for (int dir = 0; dir < 4; ++dir) {
            // Only sides facing a non-candidate are tested. At the picture border the neighbour
            // index is the macroblock itself, a candidate whenever this is called, so that side is
            // skipped.
            if (records_[nb[dir]].candidate) continue;
            int32_t sum = 0;
            for (int i = 0; i < 8; ++i) {
                int64_t at;
                switch (dir) {
                    case 0: at = i * s; break;          // left column
                    case 1: at = i * s + 7; break;      // right column
                    case 2: at = i; break;              // top row
                    default: at = 7 * s + i; break;     // bottom row
                }
                sum += int32_t{c[at]} - p[at];
            }
            // Eight differences of 4 sum to 32 and pass; eight of 5 sum to 40 and fail.
            if (std::abs(sum) > 32) return false;
        }
    }
    return true;
}

void rvcCBackgroundDetect::RefineMarks(Job& job) {
    job.backgroundCount = 0;
    for (int32_t row = job.firstRow; row <= job.lastRow; ++row)
        for (int32_t col = 0; col < w_; ++col) {
            const int32_t m = row * w_ + col;
            const rvcBgdMbStat& r = records_[m];
            auto at = [&](int32_t dr, int32_t dc) {
                // Clamping makes a border macroblock its own neighbour. A non-candidate there can
                // therefore never have all eight neighbours marked, and in a corner it has at most
                // two of four, too few to be promoted.
                const int32_t rr = std::clamp(row + dr, 0, h_ - 1), cc = std::clamp(col + dc, 0, w_ - 1);
                return rr * w_ + cc;
            };
            const int32_t nb[4] = {at(0, -1), at(0, 1), at(-1, 0), at(1, 0)};
            int32_t k = 0, s = 0;
            for (int32_t i : nb)
                if (records_[i].candidate) {
                    ++k;
                    s += records_[i].sad;
                }
            uint8_t mark = r.candidate;
            // Candidates with a SAD up to 128 keep their mark unexamined, as do those with four
            // candidate neighbours.
            if (r.candidate && r.sad > 128) {
                if (k <= 1)
                    mark = 0;
                else if (k <= 3)
                    mark = PeakCheck(m, nb) && ChromaEdgeCheck(row, col, nb) ? 1 : 0;
            } else if (!r.candidate && r.chroma_changed == 0 && r.diff_range <= 128) {
                // Compares the SAD with one and a half times the mean of the candidate neighbours,
                // without dividing by a k that may be 0. Four neighbours with a sum of 400 allow a
                // SAD up to 150.
                if (int64_t{r.sad} * k <= (3 * int64_t{s}) >> 1) {
                    bool all = true;
                    for (int32_t dr = -1; dr <= 1 && all; ++dr)
                        for (int32_t dc = -1; dc <= 1; ++dc)
                            if ((dr || dc) && !records_[at(dr, dc)].candidate) {
                                all = false;
                                break;
                            }
                    if (all)
                        mark = 1;
                    else if (k >= 3 && PeakCheck(m, nb))
                        mark = 1;
                }
            }
            // The decision goes to the map and never back into the records, so neighbours still
            // see the pass 1 marks whatever the order of visits.
            map_[m] = mark;
            job.backgroundCount += mark;
        }
}

}  // namespace ns_avc
