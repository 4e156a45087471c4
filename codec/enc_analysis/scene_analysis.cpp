/*
 * Compares the current source picture with its references macroblock by macroblock and boils the
 * result down to a scene-cut flag and a long-term refresh flag. Alloc comes first, since
 * SetThreads divides the rows it computes; SetPicture then supplies the picture that Analyze works
 * on, and UpdateLtrCounters closes the picture by settling the counters SetPicture advanced.
 * Within Analyze a directly preceding picture is handled first, because its fresh map lets the
 * band jobs skip comparisons with older references. Results land in the maps owned by the
 * references and in two merged maps here, one over the references together and one over the
 * long-term ones.
 */
#include "codec/enc_analysis/scene_analysis.h"

#include <algorithm>
#include <new>
#include <cstdlib>
#include <cstring>

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_instructions.h"

namespace ns_avc {

namespace {
// The displacement packs two signed 16-bit halves, and the casts restore their signs: 0xFFF00008
// is dx 8, dy -16.
int32_t Dx(int32_t d) { return static_cast<int16_t>(d & 0xFFFF); }
int32_t Dy(int32_t d) { return static_cast<int16_t>((static_cast<uint32_t>(d) >> 16) & 0xFFFF); }
}  // namespace

// The distortion table is read at once by LoadRoutines and again whenever the tolerance is
// decided, so it must be non-null and outlive the analyser.
rvcCEncSceneAnalyze::rvcCEncSceneAnalyze(int32_t instanceId, ns_util::rvcResult* result, int32_t /*reserved*/,
                                         ns_util::rvcCThreadMgrWrapper* wrapper, const rvcCEncDistortion* distortion)
    : instanceId_(instanceId), dist_(distortion), wrapper_(wrapper) {
    LoadRoutines();
    if (result != nullptr) *result = 0;
}

rvcCEncSceneAnalyze::~rvcCEncSceneAnalyze() {
    FreeBuffers();
    // The analyser goes with its owner's set-up: a pool the shared holder
    // made for it goes too (the holder makes a new one on its next Acquire);
    // a pool the holder only borrows stays.
    if (wrapper_ != nullptr && wrapper_->owns()) wrapper_->Release();
}

// Binds the four comparison kernels to the current tolerance. Their results have opposite senses:
// a block kernel returns non-zero for a match, while a pair kernel returns a mask with a bit set
// for each half that differs.
void rvcCEncSceneAnalyze::LoadRoutines() {
    switch (tolerance_) {
        case 1:
            chromaBlock_ = dist_->Same8x8Tol1, chromaPair_ = dist_->DiffMask16x8Tol1;
            lumaBlock_ = dist_->Same16x16Tol1, lumaPair_ = dist_->DiffMask32x16Tol1;
            break;
        case 2:
            chromaBlock_ = dist_->Same8x8Tol2, chromaPair_ = dist_->DiffMask16x8Tol2;
            lumaBlock_ = dist_->Same16x16Tol2, lumaPair_ = dist_->DiffMask32x16Tol2;
            break;
        default:
            chromaBlock_ = dist_->Same8x8, chromaPair_ = dist_->DiffMask16x8;
            lumaBlock_ = dist_->Same16x16, lumaPair_ = dist_->DiffMask32x16;
            break;
    }
}

void rvcCEncSceneAnalyze::FreeBuffers() {
    ns_util::rvcAlignedFree(anyMap_);
    ns_util::rvcAlignedFree(visited_);
    ns_util::rvcAlignedFree(ltrMap_);
    // Cleared so that a repeated call, as from Alloc and then the destructor, does not free a
    // buffer twice.
    anyMap_ = visited_ = ltrMap_ = nullptr;
}

ns_util::rvcResult rvcCEncSceneAnalyze::Alloc(int32_t width, int32_t height) {
    FreeBuffers();
    // Only whole macroblocks are analysed: a height of 1080 gives 67 rows, and the last 8 lines
    // are left out.
    w_ = std::max(width >> 4, 0);
    h_ = std::max(height >> 4, 0);
    n_ = w_ * h_;
    // Percentages scaled by the macroblock count, to be compared with a count x 100 without a
    // division. For 1280x720, n_ is 3600 and thStatic_ 324000, so more than 3240 matches pass it.
    thSceneCut_ = 80ll * n_, thStatic_ = 90ll * n_, thSmall_ = 5ll * n_, thLarge_ = 40ll * n_, thMedium_ = 20ll * n_;
    // At least one byte, so that an empty picture does not look like a failed allocation.
    const auto n = static_cast<size_t>(std::max(n_, 1));
    const auto owner = static_cast<uint32_t>(instanceId_);
    anyMap_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(n, ns_util::rvcTag(0x85, owner)));
    visited_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(n, ns_util::rvcTag(0x88, owner)));
    ltrMap_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(n, ns_util::rvcTag(0x8B, owner)));
    if (!anyMap_ || !visited_ || !ltrMap_) {
        FreeBuffers();
        return scene_error::kMemory;
    }
    return 0;
}

// The two words are for the pool's own set-up; ours sets its active thread
// count alone.
ns_util::rvcResult rvcCEncSceneAnalyze::SetThreads(int32_t, int32_t) {
    if (wrapper_ == nullptr || wrapper_->manager() == nullptr) return scene_error::kNoManager;
    const int32_t t = std::max(1, wrapper_->job_threads() != 0 ? wrapper_->job_threads() : wrapper_->threads());
    wrapper_->manager()->SetActiveThreads(t);
    if (wrapper_->manager() == nullptr) return scene_error::kNoManager;
    jobCount_ = std::min(t, 8);
    // Rounded up so that the bands cover the last row: 45 rows over 8 jobs give bands of 6, the
    // last one holding 3. With 33 rows the bands are 5 high and the eighth starts past the end, so
    // it does nothing.
    rowsPerJob_ = (h_ + jobCount_ - 1) / jobCount_;
    // Thin bands are replaced by bands of 4 rows and fewer jobs: 20 rows over 8 threads would give
    // 3 rows each and become 5 jobs of 4. The job count cannot exceed t here, as at most 4 x t
    // rows lead to this branch.
    if (rowsPerJob_ < 5) {
        rowsPerJob_ = 4;
        jobCount_ = std::min(8, (h_ + 3) / 4);
    }
    if (jobCount_ < 1) jobCount_ = 1;
    return 0;
}

// Keeps the pointers without copying, so the settings, regions and picture must stay valid through
// Analyze and UpdateLtrCounters. In mode 1 the counters advance for the picture's temporal layer
// and those above it; with 3 layers, a picture of layer 1 counts for layers 1 and 2.
ns_util::rvcResult rvcCEncSceneAnalyze::SetPicture(const rvcEncLtrSettings* ltr, const rvcEncRegionList* regions,
                                                   int8_t layers, const rvcScenePicture* current) {
    if (ltr == nullptr || regions == nullptr || current == nullptr) return scene_error::kMissing;
    ltr_ = ltr;
    regions_ = regions;
    layers_ = layers;
    cur_ = current;
    if (ltr->ltr_mode == 1)
        for (int32_t l = current->temporal_layer; l < 5 && l < std::max<int32_t>(layers, 1); ++l) {
            refreshAge_[l] += 1;
            pictureCount_[l] += 1;
        }
    return 0;
}

bool rvcCEncSceneAnalyze::MatchSingle(int32_t mb, const rvcScenePicture* ref, int32_t dx, int32_t dy) const {
    const int32_t col = mb % w_, row = mb / w_;
    const int64_t s = cur_->stride, cs = s / 2;
    const int64_t yo = int64_t{16 * row} * s + 16 * col, co = int64_t{8 * row} * cs + 8 * col;
    // The reference is addressed with the current picture's stride, so both must share one layout.
    // Chroma takes half the luma displacement: with cs 960, dx 4 and dy 2 give (1920 + 4) >> 1 =
    // 962, one chroma row down and two samples across.
    const int64_t ry = yo + int64_t{dy} * s + dx, rc = co + ((int64_t{dy} * cs + dx) >> 1);
    return lumaBlock_(cur_->y + yo, s, ref->y + ry, s) && chromaBlock_(cur_->u + co, cs, ref->u + rc, cs) &&
           chromaBlock_(cur_->v + co, cs, ref->v + rc, cs);
}

// Returns a mask of changed macroblocks: bit 0 for mb, bit 1 for mb + 1. The caller must make sure
// that mb + 1 lies in the same row.
int32_t rvcCEncSceneAnalyze::MatchPair(int32_t mb, const rvcScenePicture* ref, int32_t dx, int32_t dy) const {
    const int32_t col = mb % w_, row = mb / w_;
    const int64_t s = cur_->stride, cs = s / 2;
    const int64_t yo = int64_t{16 * row} * s + 16 * col, co = int64_t{8 * row} * cs + 8 * col;
    const int64_t ry = yo + int64_t{dy} * s + dx, rc = co + ((int64_t{dy} * cs + dx) >> 1);
    const uint32_t h = lumaPair_(cur_->y + yo, s, ref->y + ry, s);
    auto cb = [&](int k) { return chromaBlock_(cur_->u + co + 8 * k, cs, ref->u + rc + 8 * k, cs) != 0; };
    auto cr = [&](int k) { return chromaBlock_(cur_->v + co + 8 * k, cs, ref->v + rc + 8 * k, cs) != 0; };
    // Chroma is compared only for the halves not yet known to differ. If luma changed on the left
    // (1), the left bit is settled and the right half alone needs its two chroma checks.
    switch (h) {
        case 0: {
            const uint32_t m = chromaPair_(cur_->u + co, cs, ref->u + rc, cs);
            if (m == 0) return static_cast<int32_t>(chromaPair_(cur_->v + co, cs, ref->v + rc, cs));
            if (m == 1) return cr(1) ? 1 : 3;
            if (m == 2) return cr(0) ? 2 : 3;
            return 3;
        }
        case 1: return cb(1) && cr(1) ? 1 : 3;
        case 2: return cb(0) && cr(0) ? 2 : 3;
        default: return 3;
    }
}

void rvcCEncSceneAnalyze::MatchPreviousFrom(const uint8_t* unchanged) {
    const rvcScenePicture* prev = refs_[0];
    uint8_t* map = prev->info->map;
    // Without a caller's map, macroblocks outside the regions count as unchanged; the loop below
    // compares the ones inside.
    if (unchanged != nullptr)
        std::memcpy(map, unchanged, size_t(n_));
    else
        std::memset(map, 1, size_t(n_));
    int32_t regionFailed = 0, regionZero = 0;
    for (int32_t r = 0; r < regions_->count; ++r) {
        const rvcEncRegion& g = regions_->regions[r];
        // The region grows outwards to whole macroblocks and is cut to the picture: x 20 with
        // width 30 becomes 16 to 64. The tests on 16 also bring negative origins to 0.
        int32_t left = (g.x >> 4) << 4, top = (g.y >> 4) << 4;
        if (g.x < 16) left = 0;
        if (g.y < 16) top = 0;
        const int32_t right = std::min(((std::min(g.x + g.width, cur_->width) + 15) >> 4) << 4, 16 * w_);
        const int32_t bottom = std::min(((std::min(g.y + g.height, cur_->height) + 15) >> 4) << 4, 16 * h_);
        const int32_t dx = Dx(g.displacement), dy = Dy(g.displacement);
        for (int32_t y = top; y < bottom; y += 16)
            for (int32_t x = left; x < right;) {
                const int32_t mb = (y / 16) * w_ + x / 16;
                // Where regions overlap, the first one in the list decides the macroblock and
                // later ones skip it.
                if (visited_[mb]) {
                    x += 16;
                    continue;
                }
                const bool pair = x + 32 <= right && !visited_[mb + 1];
                const int32_t k = pair ? 2 : 1;
                bool ok[2] = {false, false};
                for (int32_t j = 0; j < k; ++j) displacements_[mb + j] = 0;
                if (unchanged == nullptr) {
                    if (pair) {
                        const int32_t m = MatchPair(mb, prev, 0, 0);
                        ok[0] = !(m & 1);
                        ok[1] = !(m & 2);
                    } else {
                        ok[0] = MatchSingle(mb, prev, 0, 0);
                    }
                    for (int32_t j = 0; j < k; ++j) map[mb + j] = ok[j] ? 1 : 0;
                } else {
                    for (int32_t j = 0; j < k; ++j) ok[j] = map[mb + j] != 0;
                }
                // Counts co-located failures before the displaced search, because mostly_static
                // below must not credit content that moved.
                for (int32_t j = 0; j < k; ++j) regionFailed += ok[j] ? 0 : 1;
                // The displaced search also runs for macroblocks that matched in place, and a hit
                // replaces their 1 by 2.
                if (g.displacement != 0) {
                    const int32_t sx = x + dx, sy = y + dy;
                    // The displaced block must lie wholly inside the same region, which also keeps
                    // the reads inside the reference picture.
                    const bool yIn = sy >= top && sy <= bottom - 16;
                    const bool pairFits = pair && sx >= left && sx <= right - 32 && yIn;
                    const bool leftFits = sx >= left && sx <= right - 16 && yIn;
                    if (pairFits) {
                        const int32_t m = MatchPair(mb, prev, dx, dy);
                        for (int32_t j = 0; j < 2; ++j)
                            if (!(m & (1 << j))) {
                                map[mb + j] = 2;
                                displacements_[mb + j] = g.displacement;
                            }
                    } else if (leftFits && MatchSingle(mb, prev, dx, dy)) {
                        map[mb] = 2;
                        displacements_[mb] = g.displacement;
                    }
                }
                for (int32_t j = 0; j < k; ++j) {
                    visited_[mb + j] = 1;
                    regionZero += map[mb + j] == 0 ? 1 : 0;
                }
                x += 16 * k;
            }
    }
    // Here a displaced match does count. With 3600 macroblocks, 300 co-located failures and 200 of
    // those found displaced, match_count is 3500, while mostly_static is judged on 3300.
    prev->info->match_count = n_ - regionZero;
    changedAny_ = n_ - prev->info->match_count;
    // Seeds the merged maps, so that the jobs add only macroblocks this reference did not explain.
    std::memcpy(anyMap_, map, size_t(n_));
    if (prev->ltr_mark == 1 || prev->ltr_mark == 2) {
        std::memcpy(ltrMap_, map, size_t(n_));
        changedLtr_ = changedAny_;
    }
    prev->info->mostly_static = int64_t(n_ - regionFailed) * 100 > thStatic_ ? 1 : 0;
}

// Stores one result and counts it for the reference. The merged maps take the first match alone,
// so a macroblock found in several references lowers the changed counts once. No lock is needed,
// as a job touches just the macroblocks of its own rows.
void rvcCEncSceneAnalyze::Record(Job& job, int32_t i, int32_t mb, uint8_t value) {
    const rvcScenePicture* ref = refs_[i];
    ref->info->map[mb] = value;
    if (!value) return;
    job.matches[i] += 1;
    if (anyMap_[mb] == 0) {
        anyMap_[mb] = value;
        job.newAny += 1;
    }
    if ((ref->ltr_mark == 1 || ref->ltr_mark == 2) && ltrMap_[mb] == 0) {
        ltrMap_[mb] = value;
        job.newLtr += 1;
    }
}

void rvcCEncSceneAnalyze::MatchReferenceWith(Job& job, int32_t i, bool incremental) {
    const rvcScenePicture* ref = refs_[i];
    const uint8_t* prevMap = refs_[0]->info->map;
    for (int32_t row = job.firstRow; row < job.endRow; ++row)
        for (int32_t col = 0; col < w_;) {
            const int32_t mb = row * w_ + col;
            if (incremental) {
                // w compares the current picture with the previous one, and a is left from the
                // last analysis, when that previous picture was the current one. Two matches chain
                // to a match, and exactly one match with one change means changed. If both
                // changed, old content may have come back, so the samples are compared; a
                // displaced 2 is compared too. The old entry must be read before Record overwrites
                // it.
                const uint8_t w = prevMap[mb], a = ref->info->map[mb];
                uint8_t v;
                if (w == 1 && a == 1)
                    v = 1;
                else if ((w == 1 && a == 0) || (w == 0 && a == 1))
                    v = 0;
                else
                    v = MatchSingle(mb, ref, 0, 0) ? 1 : 0;
                Record(job, i, mb, v);
                ++col;
                continue;
            }
            // Pairs start at column 0 of a row; an odd width leaves the last column to the single
            // comparison.
            if (col + 1 < w_) {
                const int32_t m = MatchPair(mb, ref, 0, 0);
                Record(job, i, mb, (m & 1) ? 0 : 1);
                Record(job, i, mb + 1, (m & 2) ? 0 : 1);
                col += 2;
            } else {
                Record(job, i, mb, MatchSingle(mb, ref, 0, 0) ? 1 : 0);
                ++col;
            }
        }
}

// Entry point of a band job, called by a pool worker or directly on the calling thread.
ns_util::rvcResult rvcCEncSceneAnalyze::Run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    if (job == nullptr) return 0;
    for (int32_t i = job->firstIndex; i < job->refCount; ++i) {
        // seen_ is refreshed only when reference 0 is the directly preceding picture. Otherwise it
        // may hold flags of an earlier call and there is no fresh map to chain from, so the full
        // comparison is used.
        if (job->firstIndex == 1 && job->seen[i])
            MatchReferenceIncremental(*job, i);
        else
            MatchReference(*job, i);
    }
    return 0;
}

void rvcCEncSceneAnalyze::FillJob(int32_t j, int32_t jobs, int32_t firstIndex, int32_t count) {
    // A single job takes the whole picture, whatever rowsPerJob_ says.
    jobs_[j].firstRow = jobs == 1 ? 0 : j * rowsPerJob_;
    jobs_[j].endRow = jobs == 1 ? h_ : std::min((j + 1) * rowsPerJob_, h_);
    jobs_[j].firstIndex = firstIndex;
    jobs_[j].seen = seen_;
    jobs_[j].refCount = count;
}

void rvcCEncSceneAnalyze::RunSingle(int32_t firstIndex, int32_t count) {
    FillJob(0, 1, firstIndex, count);
    Run(&jobs_[0]);
}

void rvcCEncSceneAnalyze::RunJobs(int32_t jobs, int32_t firstIndex, int32_t count) {
    ns_util::rvcResult r = 0;
    ns_util::rvcCThreadMgr* m = wrapper_ != nullptr ? wrapper_->Acquire(jobs, &r) : nullptr;
    int32_t handed = 0;
    if (m != nullptr) {
        for (; handed < jobs; ++handed) {
            // The record must be complete before it is handed over, as a worker may start on it at
            // once.
            FillJob(handed, jobs, firstIndex, count);
            if (ns_util::rvcFailed(m->Run(this, &jobs_[handed]))) break;
        }
    }
    // Bands the pool could not take are matched here: left out, they
    // would count as changed and read as a scene cut.
    for (int32_t j = handed; j < jobs; ++j) {
        FillJob(j, jobs, firstIndex, count);
        Run(&jobs_[j]);
    }
    // Without a time limit the wait returns once every worker is idle.
    if (handed > 0) m->WaitAll(-1);
}

// Runs the comparisons, merges the job counts and takes the two decisions. With no references, or
// no current picture, everything stays counted as changed, so a non-empty picture is reported as a
// scene cut.
void rvcCEncSceneAnalyze::Analyze(const rvcScenePicture* const* references, int32_t count, int32_t* displacements,
                                  const uint8_t* unchanged, int32_t* sceneCut, int32_t* refresh) {
    // The per-reference arrays hold 16 entries.
    count = std::clamp(count, 0, 16);
    refs_ = references;
    displacements_ = displacements;
    // Starts from fully changed; matches are subtracted as they are found.
    changedAny_ = changedLtr_ = n_;
    if (displacements_ != nullptr) std::memset(displacements_, 0, sizeof(int32_t) * size_t(n_));
    std::memset(anyMap_, 0, size_t(n_));
    std::memset(ltrMap_, 0, size_t(n_));
    sceneCut_ = refresh_ = ltrPresent_ = 0;
    if (count > 0 && cur_ != nullptr) {
        int32_t firstIndex = 0;
        if (references[0]->picture_num == cur_->picture_num - 1) {
            firstIndex = 1;
            std::memset(visited_, 0, size_t(n_));
            if (unchanged != nullptr)
                MatchPreviousByMap(unchanged);
            else
                MatchPrevious();
            for (int32_t i = 1; i < count; ++i) {
                seen_[i] = 0;
                for (int32_t k = 0; k < prevCount_; ++k)
                    if (prevIds_[k] == references[i]->picture_id) seen_[i] = 1;
            }
        }
        // Records accumulate with +=, so counts of the last picture must be cleared first.
        for (auto& j : jobs_) j = Job{};
        const int32_t jobs = std::max(1, std::min(jobCount_, 8));
        if (jobs > 1)
            RunJobs(jobs, firstIndex, count);
        else
            RunSingle(firstIndex, count);
        // Starts at firstIndex because a preceding picture has already had its totals set, with
        // displaced matches included.
        for (int32_t i = firstIndex; i < count; ++i) {
            int32_t sum = 0;
            for (int32_t j = 0; j < jobs; ++j) sum += jobs_[j].matches[i];
            references[i]->info->match_count = sum;
            references[i]->info->mostly_static = int64_t{sum} * 100 > thStatic_ ? 1 : 0;
        }
        for (int32_t j = 0; j < jobs; ++j) {
            changedAny_ -= jobs_[j].newAny;
            changedLtr_ -= jobs_[j].newLtr;
        }
    }
    // Remembered for the next call, which may chain through the maps these references now hold.
    prevCount_ = count;
    for (int32_t i = 0; i < count; ++i) {
        prevIds_[i] = references[i]->picture_id;
        if (references[i]->ltr_mark == 1 || references[i]->ltr_mark == 2) ltrPresent_ = 1;
    }
    ns_util::rvc_emms();  // the comparison kernels are done; the decisions below are plain arithmetic
    const auto b = static_cast<uint32_t>(changedAny_), e = static_cast<uint32_t>(changedLtr_);
    const auto n = static_cast<uint32_t>(n_);
    sceneCut_ = uint64_t{b} * 100 > uint64_t{80} * n ? 1 : 0;
    if (ltr_ != nullptr && ltr_->ltr_mode == 1 && cur_ != nullptr) {
        if (cur_->ltr_mark == 1 || cur_->ltr_mark == 2) {
            refresh_ = 1;
        } else if (ltrPresent_) {
            const int32_t t = std::clamp<int32_t>(cur_->temporal_layer, 0, 4);
            // Refresh on any of three signs, with b changed against the references together and e
            // against the long-term ones: more than 40% changed; long-term references nearly as
            // good as the full set, yet above 5% change, after at least two pictures; or
            // accumulated change outweighing e. For 3600 macroblocks, b 200 and e 205 meet the
            // second (20500 is below 21000 and above 18000). b 800, e 900 and a sum of 2000 meet
            // the third (2800 is above 2700).
            refresh_ = (uint64_t{b} * 100 > uint64_t{40} * n) ||
                               (uint64_t{e} * 100 < uint64_t{b} * 105 && refreshAge_[t] > 1 &&
                                uint64_t{e} * 100 > uint64_t{5} * n) ||
                               (uint64_t{b} + static_cast<uint32_t>(changeSum_[t]) > 3ull * e &&
                                uint64_t{b} * 100 > uint64_t{20} * n)
                           ? 1
                           : 0;
        }
    }
    if (sceneCut != nullptr) *sceneCut = sceneCut_;
    if (refresh != nullptr) *refresh = refresh_;
}

// Builds a histogram of the largest sample differences between two pictures and picks the
// tolerance that dominates it. Without a decision the earlier tolerance stays in force.
bool rvcCEncSceneAnalyze::DecideTolerance(int32_t* mode, const rvcScenePicture* prev, const rvcScenePicture* cur) {
    int64_t hist[3] = {0, 0, 0};
    if (prev != nullptr && cur != nullptr && cur->height >= 16) {
        const int64_t s = cur->stride, cs = s / 2;
        for (int32_t row = 0; row < h_; ++row)
            for (int32_t col = 0; col < w_; ++col) {
                const int64_t yo = int64_t{16 * row} * s + 16 * col, co = int64_t{8 * row} * cs + 8 * col;
                const uint32_t l = dist_->MaxAbsDiff16x16(cur->y + yo, s, prev->y + yo, s);
                if (l > 2) continue;
                const uint32_t u = dist_->MaxAbsDiff8x8(cur->u + co, cs, prev->u + co, cs);
                const uint32_t v = dist_->MaxAbsDiff8x8(cur->v + co, cs, prev->v + co, cs);
                if (u > 2 || v > 2) continue;
                // Luma weighs 4 and the chroma planes 1 each: differences of 1, 0 and 0 add 4 to
                // bin 1 and 2 to bin 0.
                hist[l] += 4;
                hist[u] += 1;
                hist[v] += 1;
            }
    }
    bool decided = false;
    // A macroblock adds 6, so this asks for more than half of them to differ by at most 2. A bin
    // must then outweigh the other two together; otherwise the tolerance returns to 0.
    if (hist[0] + hist[1] + hist[2] > 3 * int64_t{n_}) {
        decided = true;
        if (hist[1] > hist[0] + hist[2])
            tolerance_ = 1;
        else if (hist[2] > hist[0] + hist[1])
            tolerance_ = 2;
        else
            tolerance_ = 0;
    }
    LoadRoutines();
    if (mode != nullptr) *mode = tolerance_;
    return decided;
}

// Settles the layer counters once the outcome for the picture is known. A long-term picture
// restarts them; otherwise n_ - coded is added as its change.
ns_util::rvcResult rvcCEncSceneAnalyze::UpdateLtrCounters(int32_t coded, int32_t sceneCutMode, int32_t request) {
    if (cur_ == nullptr) return 0;
    // Forgetting the previous references makes the next analysis compare in full instead of
    // chaining through old maps.
    if (cur_->type == 2) prevCount_ = 0;
    if (ltr_ == nullptr || ltr_->ltr_mode == 0) return 0;
    const int32_t top = std::min<int32_t>(std::max<int32_t>(layers_, 1), 5);
    for (int32_t l = cur_->temporal_layer; l < top; ++l) {
        if (cur_->ltr_mark == 1 || cur_->ltr_mark == 2) {
            changeSum_[l] = refreshAge_[l] = pictureCount_[l] = 0;
            continue;
        }
        const int32_t changed = n_ - coded;
        // A picture with at most 5% change cannot start a sum, but it does count once a sum is
        // running.
        const bool counted = (sceneCutMode == 1 || request == 1) &&
                             !(int64_t{changed} * 100 <= 5ll * n_ && changeSum_[l] == 0);
        if (!counted) {
            // Takes back the step SetPicture added, so that the average below covers counted
            // pictures only.
            pictureCount_[l] -= 1;
            continue;
        }
        changeSum_[l] += changed;
        if (pictureCount_[l] == 0) return scene_error::kCounters;
        // The sum restarts when the average change drops below 5% or after 100 pictures. With 3600
        // macroblocks, a sum of 450 over 3 pictures gives 15000, below 18000, and is cleared.
        if (int64_t{changeSum_[l]} * 100 / pictureCount_[l] < 5ll * n_ || pictureCount_[l] == 100)
            changeSum_[l] = pictureCount_[l] = 0;
    }
    return 0;
}

rvcCEncSceneAnalyze* rvcCreateEncSceneAnalyze(int32_t instanceId, ns_util::rvcResult* result, int32_t reserved,
                                              ns_util::rvcCThreadMgrWrapper* wrapper,
                                              const rvcCEncDistortion* distortion) {
    // The caller owns the analyser. If memory runs out the constructor does not run, so *result
    // keeps its old value and the null pointer is the sign of failure.
    return new (std::nothrow) rvcCEncSceneAnalyze(instanceId, result, reserved, wrapper, distortion);
}

}  // namespace ns_avc
