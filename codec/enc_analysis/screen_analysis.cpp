/*
 * Finds exact repeats of 16x16 blocks inside one picture by hashing blocks, sorting them into
 * buckets and comparing the samples of the chosen candidate. Setup allocates the results, entry
 * grid and item storage and gives the ranges cores that point into them, so the thread mode must
 * be set before it. Run clears the results and queues jobs in which a core builds its buckets and
 * then searches them. In shared mode a job also searches the buckets of the ranges above its own,
 * so the building round ends before the searching round starts.
 */
#include "codec/enc_analysis/screen_analysis.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/enc_analysis/screen_hash_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

// One bucket for each value of the 15 bits that Enter keeps with 0x7FFF; the two must change
// together.
constexpr uint32_t kBuckets = 32768;

struct Crc32cTable {
    uint32_t t[256];
    Crc32cTable() { rvcFillCrc32cTable(t); }
};

const Crc32cTable& Table() {
    static const Crc32cTable table;
    return table;
}

// Relaxed order is enough because the increments need no order among themselves, they just must
// not get lost. The count wraps after 65,535.
void Bump(uint16_t& count) { std::atomic_ref<uint16_t>(count).fetch_add(1, std::memory_order_relaxed); }

// The running value carries over from row to row, so the result equals rvcCrc32c over the same 256
// samples stored without gaps, whatever the stride.
uint32_t BlockCrc(const uint8_t* block, int64_t stride, const uint32_t* t) {
    uint32_t c = 0xFFFFFFFFu;
    for (int64_t y = 0; y < 16; ++y)
        for (int64_t x = 0; x < 16; ++x) c = t[(c ^ block[y * stride + x]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The two parts together hold the whole hash, so equal bucket and rest mean equal hashes. For
// example 0x00018005 gives bucket 5 and rest 3. The count later sizes the bucket's slice of
// storage, so an entry counted here must be appended exactly once.
void Enter(rvcScHashEntry* e, uint32_t hash, uint32_t* histogram) {
    e->bucket = hash & 0x7FFF;
    e->rest = hash >> 15;
    ++histogram[e->bucket];
}

}  // namespace

void rvcFillCrc32cTable(uint32_t table[256]) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // For i = 0x80 the first seven shifts move the bit down to 1 and the eighth yields the
        // polynomial, so table[0x80] is 0x82F63B78.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
}

uint32_t rvcCrc32c(const uint8_t* data, size_t length) {
    const uint32_t* t = Table().t;
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t rvcBlockHash16(const uint8_t* block, int64_t stride) { return BlockCrc(block, stride, Table().t); }

rvcCrc32cFn rvcSelectCrc32c(uint32_t cpuFlags) {
#if defined(__x86_64__)
    if (cpuFlags & ns_util::cpuflag::sse42) return hash_forms::Crc32cSse42;
#else
    (void)cpuFlags;
#endif
    return rvcCrc32c;
}

void rvcCScreenAnalyzeCore_kernel0_c(const uint8_t* block, int64_t stride, int64_t rowStep, rvcScHashEntry* entry,
                                     uint32_t* histogram, const uint32_t* crcTable) {
    // The last block starts at row 15, column 15, so this reads 31 rows of 31 samples. The caller
    // must make sure that the samples to the right and below exist.
    for (int64_t r = 0; r < 16; ++r)
        for (int64_t c = 0; c < 16; ++c)
            Enter(entry + r * rowStep + c, BlockCrc(block + r * stride + c, stride, crcTable), histogram);
}

void rvcCScreenAnalyzeCore_kernel1_c(const uint8_t* block, int64_t stride, rvcScHashEntry* entry, uint32_t* histogram,
                                     const uint32_t* crcTable) {
    Enter(entry, BlockCrc(block, stride, crcTable), histogram);
}

void rvcCScreenAnalyzeCore_kernel2_c(rvcScBucketItem** writePositions, const rvcScHashEntry* entry, int32_t x,
                                     int32_t y, int64_t rowStep) {
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t c = 0; c < 16; ++c) {
            // Appending advances the bucket's write position, so a bucket lists its items in the
            // order the macroblocks are visited. The early stop in Search relies on that.
            const rvcScHashEntry& e = entry[int64_t{r} * rowStep + c];
            *writePositions[e.bucket]++ =
                rvcScBucketItem{e.rest, static_cast<uint16_t>(x + c), static_cast<uint16_t>(y + r)};
        }
}

// ---- Core ----------------------------------------------------------------------

rvcCScreenAnalyzeCore::rvcCScreenAnalyzeCore(int32_t tag, ns_util::rvcResult* error, uint32_t cpuFlags,
                                             const uint8_t* const* mapHolder, rvcScHashEntry* grid,
                                             rvcScMbResult* result, const rvcCEncDistortion* distortion)
    : tag_(tag), mapHolder_(mapHolder), grid_(grid), result_(result), dist_(distortion) {
    if (error != nullptr) *error = 0;
    const auto owner = static_cast<uint32_t>(tag);
    heads_ = static_cast<rvcScBucketItem**>(
        ns_util::rvcAlignedCalloc(sizeof(void*) * kBuckets, ns_util::rvcTag(0x60E, owner)));
    write_ = static_cast<rvcScBucketItem**>(
        ns_util::rvcAlignedCalloc(sizeof(void*) * kBuckets, ns_util::rvcTag(0x60F, owner)));
    histogram_ =
        static_cast<uint32_t*>(ns_util::rvcAlignedCalloc(sizeof(uint32_t) * kBuckets, ns_util::rvcTag(0x610, owner)));
    if (heads_ == nullptr || write_ == nullptr || histogram_ == nullptr) {
        ns_util::rvcAlignedFree(heads_);
        ns_util::rvcAlignedFree(write_);
        ns_util::rvcAlignedFree(histogram_);
        // The destructor still runs on a core whose allocation failed, so the pointers are cleared
        // to keep it from freeing the same memory twice.
        heads_ = write_ = nullptr;
        histogram_ = nullptr;
        if (error != nullptr) *error = sa_error::kCoreMemory;
        return;
    }
#if defined(__x86_64__)
    if (cpuFlags & ns_util::cpuflag::sse42) {
        kernel0 = rvcCScreenAnalyzeCore_kernel0_sse42;
        kernel1 = rvcCScreenAnalyzeCore_kernel1_sse42;
        kernel2 = rvcCScreenAnalyzeCore_kernel2_sse42;
    }
#else
    (void)cpuFlags;
#endif
    rvcFillCrc32cTable(crcTable_);
}

rvcCScreenAnalyzeCore::~rvcCScreenAnalyzeCore() {
    ns_util::rvcAlignedFree(heads_);
    ns_util::rvcAlignedFree(write_);
    ns_util::rvcAlignedFree(histogram_);
}

rvcCScreenAnalyzeCore* rvcCreateScreenAnalyzeCore(int32_t tag, ns_util::rvcResult* error, uint32_t cpuFlags,
                                                  const uint8_t* const* mapHolder, rvcScHashEntry* grid,
                                                  rvcScMbResult* result, const rvcCEncDistortion* distortion) {
    ns_util::rvcResult r = 0;
    auto* core = new (std::nothrow) rvcCScreenAnalyzeCore(tag, &r, cpuFlags, mapHolder, grid, result, distortion);
    if (core == nullptr) r = sa_error::kCoreObject;
    if (error != nullptr) *error = r;
    // The constructor reports failure through r, so a core without its tables is deleted here and
    // the caller gets null plus the code.
    if (core != nullptr && ns_util::rvcFailed(r)) {
        delete core;
        return nullptr;
    }
    return core;
}

// first and last are inclusive macroblock indices. storage needs room for 256 items per macroblock
// of the range, the most BuildHash can append.
void rvcCScreenAnalyzeCore::SetGeometry(int32_t width, int32_t height, int32_t widthMbs, int32_t first, int32_t last,
                                        int32_t shared, rvcScBucketItem* storage, bool enabled) {
    width_ = width;
    height_ = height;
    wMbs_ = widthMbs;
    first_ = first;
    last_ = last;
    count_ = last - first + 1;
    shared_ = shared;
    storage_ = storage;
    enabled_ = enabled ? 1 : 0;
}

void rvcCScreenAnalyzeCore::HashMb(int32_t mb, bool all) {
    const int32_t x0 = 16 * (mb % wMbs_), y0 = 16 * (mb / wMbs_);
    const uint8_t* block = plane_ + int64_t{y0} * stride_ + x0;
    // The grid holds one entry per sample position and its rows are width_ apart, while the
    // plane's rows are stride_ apart.
    rvcScHashEntry* entry = grid_ + int64_t{y0} * width_ + x0;
    if (all)
        kernel0(block, stride_, width_, entry, histogram_, crcTable_);
    else
        kernel1(block, stride_, entry, histogram_, crcTable_);
}

// A counting sort in three passes: hash and count, turn the counts into start positions, then
// place the items. It must finish before a Search on this core, which uses the plane, map and
// bucket positions set here.
void rvcCScreenAnalyzeCore::BuildHash(const uint8_t* plane, int64_t stride) {
    if (!enabled_) return;
    plane_ = plane;
    stride_ = stride;
    map_ = mapHolder_ != nullptr ? *mapHolder_ : nullptr;
    std::memset(histogram_, 0, sizeof(uint32_t) * kBuckets);
    if (map_ == nullptr) return;
    const int32_t lastRow = last_ / wMbs_;
    // In the last column, or the last row of the range, just the aligned block is hashed, because
    // offset blocks would reach up to 15 samples past the picture's width or the range's rows.
    auto all = [&](int32_t mb) { return mb / wMbs_ != lastRow && mb % wMbs_ != wMbs_ - 1; };
    for (int32_t mb = first_; mb <= last_; ++mb)
        if (map_[mb]) HashMb(mb, all(mb));
    rvcScBucketItem* at = storage_;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        // Counts of 2, 0 and 3 start the first three buckets at offsets 0, 2 and 2, and the next
        // one at 5.
        heads_[b] = write_[b] = at;
        at += histogram_[b];
    }
    // Visits the same macroblocks with the same all() choice as the counting pass; a difference
    // would make a bucket run into its neighbour's slots.
    for (int32_t mb = first_; mb <= last_; ++mb) {
        if (!map_[mb]) continue;
        const int32_t x0 = 16 * (mb % wMbs_), y0 = 16 * (mb / wMbs_);
        const rvcScHashEntry* entry = grid_ + int64_t{y0} * width_ + x0;
        if (all(mb)) {
            kernel2(write_, entry, x0, y0, width_);
        } else {
            *write_[entry->bucket]++ =
                rvcScBucketItem{entry->rest, static_cast<uint16_t>(x0), static_cast<uint16_t>(y0)};
        }
    }
}

// Valid once BuildHash is done, when the write position stands just past the bucket's last item.
uint32_t rvcCScreenAnalyzeCore::BucketSize(uint32_t bucket) const {
    return static_cast<uint32_t>(write_[bucket] - heads_[bucket]);
}

// With wide enough limits, (-16, 0) passes as left and (5, -16) as above. (-8, -8) overlaps the
// macroblock and fails both, and (-20, 3) fails because it reaches below the macroblock.
bool rvcCScreenAnalyzeCore::IsValidVectorWithin(int32_t dx, int32_t dy, int32_t minDx, int32_t maxDx, int32_t minDy) {
    const bool left = dx <= -16 && dx >= minDx && dy >= minDy && dy <= 0;
    const bool above = dy <= -16 && dy >= minDy && dx >= minDx && dx <= maxDx;
    return left || above;
}

bool rvcCScreenAnalyzeCore::IsValidVector(int32_t dx, int32_t dy) const {
    return IsValidVectorWithin(dx, dy, min_dx(), max_dx(), min_dy());
}

bool rvcCScreenAnalyzeCore::PredictVector(int32_t mb, int32_t column, bool hasRowAbove, rvcScVector* vector) const {
    *vector = rvcScVector{};
    // A vector of (0, 0) stands for none, so such a neighbour is passed over.
    auto take = [&](int32_t m) {
        if (result_[m].dx == 0 && result_[m].dy == 0) return false;
        vector->dx = result_[m].dx;
        vector->dy = result_[m].dy;
        return true;
    };
    if (column > 0 && take(mb - 1)) return true;
    // Rows above the searched range can belong to another job that is still writing their vectors,
    // so they are not read.
    if (!hasRowAbove) return false;
    if (take(mb - wMbs_)) return true;
    return column < wMbs_ - 1 && take(mb - wMbs_ + 1);
}

void rvcCScreenAnalyzeCore::Search(int32_t first, int32_t last) {
    if (!enabled_ || map_ == nullptr) return;
    // The top of the searched range, which differs from this core's own range when a job searches
    // the buckets of a range above.
    const int32_t topRow = first / wMbs_;
    for (int32_t mb = first; mb <= last; ++mb) {
        rvcScMbResult& res = result_[mb];
        // A vector already found is kept, so when a job searches several cores the first one to
        // give a vector wins.
        if (!map_[mb] || res.dx != 0 || res.dy != 0) continue;
        const int32_t col = mb % wMbs_, row = mb / wMbs_;
        const int32_t x = 16 * col, y = 16 * row;
        const rvcScHashEntry own = grid_[int64_t{y} * width_ + x];
        // Nothing to find when the bucket holds no block but this one. (In
        // the lists of another range a single block is a real candidate.)
        const bool ownRange = mb >= first_ && mb <= last_;
        if (BucketSize(own.bucket) <= (ownRange ? 1u : 0u)) continue;
        // Prediction from the left, above or above-right macroblock of the searched range.
        rvcScVector predictedVector;
        const bool predicted = PredictVector(mb, col, row > topRow, &predictedVector);
        const int32_t pdx = predictedVector.dx, pdy = predictedVector.dy;
        int32_t cdx = 0, cdy = 0;
        bool found = false;
        if (predicted) {
            const int32_t px = x + pdx, py = y + pdy;
            // A hash match at the predicted place has distance 0 from the prediction, so the
            // bucket walk can be skipped.
            if (px >= 0 && py >= 0 && px + 16 <= width_ && py + 16 <= height_) {
                // The grid is not cleared between pictures, so a position not hashed this time can
                // hold an old entry; the SAD below settles it.
                const rvcScHashEntry& e = grid_[int64_t{py} * width_ + px];
                if (e.bucket == own.bucket && e.rest == own.rest) {
                    cdx = pdx;
                    cdy = pdy;
                    found = true;
                }
            }
        }
        if (!found) {
            // Without sharing, sources must stay within the searched rows. For row 5 and top row
            // 2, minDy is -48 without sharing and -80 with it; for row 100 with sharing it is held
            // at -1024.
            const int32_t top = shared_ ? 0 : topRow;
            const int16_t minDx = static_cast<int16_t>(std::max(-x, -1024));
            const int16_t maxDx = static_cast<int16_t>(std::min(width_ - x, 1024));
            const int16_t minDy = static_cast<int16_t>(std::max(-16 * (row - top), -1024));
            minDx_.store(minDx, std::memory_order_relaxed);
            maxDx_.store(maxDx, std::memory_order_relaxed);
            minDy_.store(minDy, std::memory_order_relaxed);
            int32_t bestDist = INT32_MAX;
            for (const rvcScBucketItem* it = heads_[own.bucket]; it != write_[own.bucket]; ++it) {
                if (it->rest != own.rest) continue;
                const int32_t dx = int32_t{it->x} - x, dy = int32_t{it->y} - y;
                // This is the macroblock's own item. Those after it start in the same macroblock,
                // further right or in lower rows, so none can meet the placement rule. Another
                // range's lists do not contain it, and there the walk runs to the end.
                if (dx == 0 && dy == 0) break;
                if (!IsValidVectorWithin(dx, dy, minDx, maxDx, minDy)) continue;
                // Without a prediction pdx and pdy are 0, so the source nearest to the macroblock
                // itself wins. With prediction (-32, 0), both (-32, -16) and (-16, 0) score 16,
                // and the strict comparison keeps the one listed first, here (-32, -16) from the
                // row above.
                const int32_t dist = std::abs(dy - pdy) + std::abs(dx - pdx);
                if (dist < bestDist) {
                    bestDist = dist;
                    cdx = dx;
                    cdy = dy;
                    found = true;
                }
            }
        }
        if (!found || (cdx == 0 && cdy == 0)) continue;
        const int32_t sx = x + cdx, sy = y + cdy;
        if (sx < 0 || sy < 0 || sx + 16 > width_ || sy + 16 > height_) continue;
        // Equal hashes do not prove equal samples. On a mismatch this call leaves the macroblock
        // without a vector, as no second candidate is tried.
        if (ns_util::CallSad(*dist_, 6, plane_ + int64_t{y} * stride_ + x, stride_, plane_ + int64_t{sy} * stride_ + sx,
                             stride_) != 0)
            continue;
        const int32_t scol = sx / 16, srow = sy / 16;
        // An unaligned source touches two or four macroblocks, and each is counted. With sx = 24
        // and sy = 32 it covers columns 1 and 2 of row 2. The bounds check above ensures that the
        // extra column or row exists.
        const bool right = sx % 16 != 0, down = sy % 16 != 0;
        Bump(result_[srow * wMbs_ + scol].ref_count);
        if (right) Bump(result_[srow * wMbs_ + scol + 1].ref_count);
        if (down) Bump(result_[(srow + 1) * wMbs_ + scol].ref_count);
        if (right && down) Bump(result_[(srow + 1) * wMbs_ + scol + 1].ref_count);
        res.dx = static_cast<int16_t>(cdx);
        res.dy = static_cast<int16_t>(cdy);
    }
}

// ---- Driver --------------------------------------------------------------------

rvcCScreenMeAnalyze::rvcCScreenMeAnalyze(ns_util::rvcCThreadMgrWrapper* wrapper, const rvcCEncDistortion* distortion,
                                         const uint8_t* const* mapHolder, uint32_t cpuFlags, int32_t tag)
    : wrapper_(wrapper), dist_(distortion), mapHolder_(mapHolder), cpuFlags_(cpuFlags), tag_(tag) {}

rvcCScreenMeAnalyze::~rvcCScreenMeAnalyze() { FreeBuffers(); }

void rvcCScreenMeAnalyze::FreeBuffers() {
    ns_util::rvcAlignedFree(result_);
    ns_util::rvcAlignedFree(grid_);
    ns_util::rvcAlignedFree(storage_);
    result_ = nullptr;
    grid_ = nullptr;
    storage_ = nullptr;
    // The cores hold pointers to the buffers just freed, so they must go too.
    for (auto*& c : cores_) {
        delete c;
        c = nullptr;
    }
}

// A mode above 1 makes independent ranges that search just their own rows. Other values take the
// range count from the configured threads and let a range search the ones above it.
ns_util::rvcResult rvcCScreenMeAnalyze::SetThreadMode(int32_t mode) {
    if (mode > 1) {
        shared_ = 0;
        rangeCount_ = std::min(mode, 8);  // eight cores at most
        return 0;
    }
    if (wrapper_ == nullptr || wrapper_->manager() == nullptr) return sa_error::kNoManager;
    const int32_t configured = wrapper_->job_threads() != 0 ? wrapper_->job_threads() : wrapper_->threads();
    wrapper_->manager()->SetActiveThreads(configured);
    shared_ = 1;
    rangeCount_ = std::clamp(configured, 1, 8);
    return 0;
}

ns_util::rvcResult rvcCScreenMeAnalyze::Setup(int32_t enable, int32_t widthMbs, int32_t heightMbs) {
    FreeBuffers();
    enabled_ = enable;
    wMbs_ = std::max(widthMbs, 0);
    hMbs_ = std::max(heightMbs, 0);
    if (enabled_ != 1) return 0;
    const size_t mbs = static_cast<size_t>(wMbs_) * static_cast<size_t>(hMbs_);
    const auto owner = static_cast<uint32_t>(tag_);
    result_ = static_cast<rvcScMbResult*>(
        ns_util::rvcAlignedCalloc(std::max<size_t>(mbs, 1) * sizeof(rvcScMbResult), ns_util::rvcTag(0x7EB, owner)));
    grid_ = static_cast<rvcScHashEntry*>(
        ns_util::rvcAlignedCalloc(std::max<size_t>(mbs, 1) * 256 * 8, ns_util::rvcTag(0x7EF, owner)));
    // 256 positions of 8 bytes per macroblock, so 120 by 68 macroblocks take 16,711,680 bytes. The
    // memory needs no clearing because BuildHash writes the items before Search reads them.
    storage_ = static_cast<rvcScBucketItem*>(
        ns_util::rvcAlignedMalloc(std::max<size_t>(mbs, 1) * 256 * 8, ns_util::rvcTag(0x7F2, owner)));
    if (result_ == nullptr || grid_ == nullptr || storage_ == nullptr) {
        FreeBuffers();
        return sa_error::kSetup;
    }
    int32_t count = std::clamp(rangeCount_, 1, 8);
    ranges_.SplitEven(static_cast<uint32_t>(wMbs_), hMbs_, &count, 0);
    rangeCount_ = count;
    for (int32_t i = 0; i < rangeCount_; ++i) {
        const auto& p = ranges_.pairs()[size_t(i)];
        const int32_t first = static_cast<int32_t>(p.first) * wMbs_;
        const int32_t last = (static_cast<int32_t>(p.second) + 1) * wMbs_ - 1;
        // last is 0 when the range is macroblock 0 alone, which has nothing before it to copy
        // from. Its slot stays null, and Run and RunJob skip it.
        if (last == 0) continue;
        if (cores_[i] == nullptr) {
            ns_util::rvcResult r = 0;
            cores_[i] = rvcCreateScreenAnalyzeCore(tag_, &r, cpuFlags_, mapHolder_, grid_, result_, dist_);
            if (cores_[i] == nullptr) {
                FreeBuffers();
                return sa_error::kSetup;
            }
        }
        const int32_t n = last - first + 1;
        // A range is analysed when it has at least an eighth of the picture and ten rows. With 120
        // by 68 macroblocks the eighth is 1,020, so nine rows (1,080) pass the first test but fail
        // the second. The width test must precede the division.
        const bool on = int64_t{n} >= int64_t{wMbs_} * hMbs_ / 8 && wMbs_ > 0 && n / wMbs_ >= 10;
        cores_[i]->SetGeometry(wMbs_ * 16, hMbs_ * 16, wMbs_, first, last, shared_, storage_ + size_t(first) * 256, on);
    }
    return 0;
}

ns_util::rvcResult rvcCScreenMeAnalyze::Run(const uint8_t* luma, int64_t stride, int32_t enable) {
    // A changed switch frees and rebuilds the buffers with the stored size, so a pointer taken
    // earlier from result() becomes invalid.
    if (enable != enabled_) {
        const ns_util::rvcResult r = Setup(enable, wMbs_, hMbs_);
        if (ns_util::rvcFailed(r)) return r;
    }
    if (enabled_ != 1) return 0;
    // Search skips macroblocks that have a vector and adds to the counts, so the previous
    // picture's results must be cleared first.
    std::memset(result_, 0, sizeof(rvcScMbResult) * size_t(wMbs_) * size_t(hMbs_));
    ns_util::rvcResult r = 0;
    ns_util::rvcCThreadMgr* manager = wrapper_ != nullptr ? wrapper_->Acquire(1, &r) : nullptr;
    if (manager == nullptr) return ns_util::rvcFailed(r) ? r : sa_error::kNoManager;
    auto runAll = [&](int32_t type) -> ns_util::rvcResult {
        for (int32_t i = 0; i < rangeCount_; ++i) {
            if (cores_[i] == nullptr) continue;
            jobs_[i] = Job{type, i, stride, luma};
            const ns_util::rvcResult rr = manager->Run(this, &jobs_[i]);
            if (ns_util::rvcFailed(rr)) {
                // Jobs already queued use jobs_ and the buffers, so they must end before control
                // returns to the caller.
                manager->WaitAll(-1);
                return rr;
            }
        }
        ns_util::rvcResult rr = manager->WaitAll(-1);
        if (!ns_util::rvcFailed(rr)) rr = manager->TakeResult();
        return rr;
    };
    if (shared_) {
        r = runAll(1);
        if (ns_util::rvcFailed(r)) return r;
        return runAll(2);
    }
    return runAll(0);
}

ns_util::rvcResult rvcCScreenMeAnalyze::RunJob(void* arg) {
    auto* job = static_cast<Job*>(arg);
    if (job == nullptr || job->range < 0 || job->range >= 8 || cores_[job->range] == nullptr) return 0;
    rvcCScreenAnalyzeCore* own = cores_[job->range];
    switch (job->type) {
        case 0:
            own->BuildHash(job->plane, job->stride);
            own->Search(own->first_mb(), own->last_mb());
            break;
        case 1: own->BuildHash(job->plane, job->stride); break;
        default:
            // Own buckets come first, then the ranges above from the nearest up; ranges below
            // cannot hold a permitted source. Several jobs may search one core at once, since
            // Search changes nothing in the core but the atomic limits.
            for (int32_t j = job->range; j >= 0; --j)
                if (cores_[j] != nullptr) cores_[j]->Search(own->first_mb(), own->last_mb());
            break;
    }
    return 0;
}

}  // namespace ns_avc
