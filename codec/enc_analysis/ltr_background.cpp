/*
 * Keeps a copy of the luma plane as background and decides, picture by picture, which 64x64 blocks
 * of it to renew. Update asks for a full refresh, leaves things as they are, or runs
 * AnalyseBlocks, which classifies blocks as stable from SADs, motion and a per-macroblock map, and
 * then SelectRefresh, which picks among them. The choice stays in state_ until CopyToBackground
 * copies those blocks and marks them in inLtr_, so that call belongs between one Update and the
 * next. qpOffset_ and refreshFlag_ spread the same choice over 16x16 macroblocks.
 */
#include "codec/enc_analysis/ltr_background.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/util/aligned_memory.h"

namespace ns_avc {

namespace {
// {new, renewal} by temporal-layer count.
constexpr int32_t kThresholds[5][2] = {{100, 0}, {4, 8}, {3, 4}, {2, 3}, {1, 2}};
int64_t Clamp64(int64_t x, int64_t a, int64_t b) { return x < a ? a : (x > b ? b : x); }
template <class T>
T* Zeroed(size_t count, uint32_t site, int32_t tag) {
    // At least one element is requested, so an empty picture does not turn into a zero-byte
    // allocation that Resize could mistake for a failure.
    return static_cast<T*>(ns_util::rvcAlignedCalloc(sizeof(T) * (count > 0 ? count : 1),
                                                     ns_util::rvcTag(site, static_cast<uint32_t>(tag))));
}
}  // namespace

// Update uses period_ - 1 as a bit mask, which is a modulo only for powers of two; a period of
// zero or less becomes 1, making the mask 0.
rvcCLtrBackground::rvcCLtrBackground(int32_t tag, uint32_t /*cpuFlags*/, int32_t period,
                                     const rvcCEncDistortion* distortion)
    : tag_(tag), period_(period > 0 ? period : 1), dist_(distortion) {}

rvcCLtrBackground::~rvcCLtrBackground() { Free(); }

// The pointers are cleared after release because the destructor, Resize and its failure path can
// each come here for the same object.
void rvcCLtrBackground::Free() {
    for (void* p : {static_cast<void*>(state_), static_cast<void*>(inLtr_), static_cast<void*>(stable_),
                    static_cast<void*>(run_), static_cast<void*>(score_), static_cast<void*>(bgCount_),
                    static_cast<void*>(changed_), static_cast<void*>(moving_), static_cast<void*>(top_),
                    static_cast<void*>(qpOffset_), static_cast<void*>(refreshFlag_), static_cast<void*>(copy_)})
        ns_util::rvcAlignedFree(p);
    state_ = inLtr_ = stable_ = run_ = score_ = top_ = refreshFlag_ = nullptr;
    bgCount_ = changed_ = moving_ = copy_ = nullptr;
    qpOffset_ = nullptr;
}

ns_util::rvcResult rvcCLtrBackground::Resize(int32_t width, int32_t height, int32_t enable) {
    Free();
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    // Blocks round up so a partial edge is covered, while macroblocks round down to whole ones.
    // 1920x1080 gives 30x17 = 510 blocks but 120x67 macroblocks.
    bw_ = (width_ + 63) >> 6;
    bh_ = (height_ + 63) >> 6;
    nb_ = bw_ * bh_;
    w_ = width_ >> 4;
    h_ = height_ >> 4;
    // The most blocks one partial refresh may take: a thirtieth of the picture rounded up, so 510
    // blocks allow 17.
    k_ = (nb_ + 29) / 30;
    enabled_ = enable;
    if (!enable) return 0;
    resetPending_ = 0;
    const auto nb = static_cast<size_t>(nb_), mbs = static_cast<size_t>(w_ * h_);
    state_ = Zeroed<int32_t>(nb, 0x81, tag_);
    inLtr_ = Zeroed<int32_t>(nb, 0x84, tag_);
    score_ = Zeroed<int32_t>(nb, 0x87, tag_);
    run_ = Zeroed<int32_t>(nb, 0x8A, tag_);
    stable_ = Zeroed<int32_t>(nb, 0x8D, tag_);
    bgCount_ = Zeroed<uint8_t>(nb, 0x90, tag_);
    changed_ = Zeroed<uint8_t>(nb, 0x93, tag_);
    moving_ = Zeroed<uint8_t>(nb, 0x96, tag_);
    // Holds k_ pairs of priority and block index, hence twice the count.
    top_ = Zeroed<int32_t>(2 * static_cast<size_t>(k_), 0x99, tag_);
    qpOffset_ = Zeroed<int8_t>(mbs, 0x77, tag_);
    refreshFlag_ = Zeroed<int32_t>(mbs, 0x7A, tag_);
    copy_ = Zeroed<uint8_t>(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0x9C, tag_);
    // Allocation is all or nothing: one failure releases the rest and turns the feature off, so
    // later code need not test single arrays.
    if (!state_ || !inLtr_ || !score_ || !run_ || !stable_ || !bgCount_ || !changed_ || !moving_ || !top_ ||
        !qpOffset_ || !refreshFlag_ || !copy_) {
        Free();
        enabled_ = 0;
        return ltr_error::kMemory;
    }
    return 0;
}

ns_util::rvcResult rvcCLtrBackground::Update(const rvcLtrPicture* cur, int32_t cut, const rvcPicStatsData* stats,
                                             const rvcLtrPicture* ref, int32_t layers, int32_t enable,
                                             int32_t allowed, int32_t percent, const uint8_t* map) {
    if (enable != enabled_) {
        const ns_util::rvcResult r = Resize(width_, height_, enable);
        if (ns_util::rvcFailed(r)) return r;
        // Set after Resize, which clears it. The first eligible picture after switching on then
        // takes the full refresh, since copy_ holds zeros until a picture is copied in.
        if (enable) resetPending_ = 1;
    }
    if (enabled_ && cur != nullptr && cur->temporal_layer == 0 && allowed) {
        if (cur->type == 2 || cur->type == 3 || percent < 20 || cut || resetPending_) {
            resetPending_ = 0;
            fullRefresh_ = 1;
            refreshedTotal_ = 0;
            // Block history restarts with a full refresh. inLtr_ is cleared too, so blocks must
            // earn their place again under the "new" threshold although copy_ will hold the whole
            // picture.
            for (int32_t b = 0; b < nb_; ++b) inLtr_[b] = run_[b] = score_[b] = 0;
            return 0;
        }
        // With one layer, ref must directly precede cur, with frame numbers wrapping at period_:
        // for a period of 16, 15 is followed by (15 + 1) & 15 = 0. With more layers a missing ref
        // alone counts as a gap.
        const bool gap = ref == nullptr || (((ref->frame_num + 1) & (period_ - 1)) != cur->frame_num && layers == 1);
        if (!gap && percent <= 98 && cur->type != 4 && stats != nullptr && stats->sad8x8 != nullptr &&
            map != nullptr) {
            luma_ = cur->luma;
            stride_ = cur->stride;
            // Keeps the index into kThresholds within rows 1 to 4.
            layers_ = std::clamp(layers, 1, 4);
            sad_ = stats->sad8x8;
            map_ = map;
            mvs_ = ref->mvs;
            AnalyseBlocks();
            SelectRefresh();
            return 0;
        }
    }
    fullRefresh_ = refreshSome_ = 0;
    return 0;
}

// Whole macroblocks the block has in this direction, 0 to 4. At height 1080 the last block row has
// 67 - 64 = 3; at 1032 it has 64 - 64 = 0, and such a block cannot pass IsBlockStable.
int32_t rvcCLtrBackground::BlockMbCols(int32_t bx) const { return std::max(0, std::min(4, w_ - 4 * bx)); }
int32_t rvcCLtrBackground::BlockMbRows(int32_t by) const { return std::max(0, std::min(4, h_ - 4 * by)); }

void rvcCLtrBackground::AnalyseBlocks() {
    int64_t sum = 0, count = 0;
    for (int32_t m = 0; m < w_ * h_; ++m)
        if (map_[m]) {
            sum += int64_t{sad_[4 * m]} + sad_[4 * m + 1] + sad_[4 * m + 2] + sad_[4 * m + 3];
            ++count;
        }
    // Sixteen times the mean SAD of the macroblocks set in map_, or 0 if none is set. A mean of
    // 300 gives 4800; the limits below scale with it, so they follow the picture's noise level.
    l_ = count > 0 ? 16 * sum / count : 0;
    for (int32_t b = 0; b < nb_; ++b) stable_[b] = IsBlockStable(b) ? 1 : 0;
    SmoothBlocks();
}

bool rvcCLtrBackground::IsBlockStable(int32_t b) {
    const int32_t bx = b % bw_, by = b / bw_;
    const int32_t mw = BlockMbCols(bx), mh = BlockMbRows(by);
    // The clamps bound the limits to 320..512 per 8x8 SAD and 768..1152 per macroblock SAD. With
    // l_ = 4800 they are 21600 / 64 = 337.5 and 14400 / 16 = 900.
    const int64_t t8 = Clamp64((9 * l_) >> 1, 20480, 32768), t16 = Clamp64(3 * l_, 12288, 18432);
    int32_t count = 0;
    bool changed = false, moving = false;
    for (int32_t r = 0; r < mh && !changed && !moving; ++r)
        for (int32_t c = 0; c < mw; ++c) {
            const int32_t m = (4 * by + r) * w_ + 4 * bx + c;
            // A macroblock set in map_ skips the SAD test but still has to pass the motion test
            // below.
            if (map_[m]) {
                ++count;
            } else {
                int64_t s = 0;
                bool big = false;
                for (int k = 0; k < 4; ++k) {
                    s += sad_[4 * m + k];
                    big = big || int64_t{sad_[4 * m + k]} * 64 >= t8;
                }
                if (big || s * 16 >= t16) {
                    changed = true;
                    break;
                }
            }
            if (mvs_ != nullptr && (std::abs(mvs_[2 * m]) >= 10 || std::abs(mvs_[2 * m + 1]) >= 10)) {
                moving = true;
                break;
            }
        }
    // The count is partial if the scan stopped early; that does no harm, because changed_ or
    // moving_ then bars the block from promotion in SmoothBlocks.
    bgCount_[b] = static_cast<uint8_t>(count);
    changed_[b] = changed ? 1 : 0;
    moving_[b] = moving ? 1 : 0;
    // Strictly more than 80 percent must be set in map_: 13 of 16 macroblocks pass (130 > 128), 12
    // do not.
    return 10 * count > 8 * mw * mh && !changed && !moving;
}

bool rvcCLtrBackground::Inside(int32_t bx, int32_t by) const { return bx >= 0 && by >= 0 && bx < bw_ && by < bh_; }

// Stable neighbours among the four adjacent blocks, scaled to a base of 4 at picture edges and
// rounded down: 2 of 3 gives 8 / 3 = 2.
int32_t rvcCLtrBackground::NeighbourShare(int32_t bx, int32_t by, int32_t* inside) const {
    const int32_t nx[4] = {bx - 1, bx + 1, bx, bx}, ny[4] = {by, by, by - 1, by + 1};
    int32_t f = 0, s = 0;
    for (int i = 0; i < 4; ++i)
        if (Inside(nx[i], ny[i])) {
            ++f;
            s += stable_[ny[i] * bw_ + nx[i]];
        }
    if (inside != nullptr) *inside = f;
    if (f == 0) return 0;
    return f == 4 ? s : (s * 4) / f;
}

void rvcCLtrBackground::SmoothBlocks() {
    if (bw_ < 2 || bh_ < 2) {
        // One block row or column: the neighbourhood that vouches for a block
        // is missing, so no block counts as stable.
        for (int32_t b = 0; b < nb_; ++b) stable_[b] = 0;
        return;
    }
    // stable_ is edited in place in raster order, so a block sees the final verdict of its left
    // and upper neighbours but the raw one of those right and below. Changing the scan order
    // changes the result.
    for (int32_t b = 0; b < nb_; ++b) {
        const int32_t bx = b % bw_, by = b / bw_;
        int32_t f = 0;
        const int32_t g = NeighbourShare(bx, by, &f);
        if (stable_[b]) {
            if (g == 0) {
                stable_[b] = 0;
            } else if (f == 4 && g == 1) {
                // A lone stable neighbour vouches only when it is well
                // surrounded itself.
                const int32_t nx[4] = {bx - 1, bx + 1, bx, bx}, ny[4] = {by, by, by - 1, by + 1};
                // The neighbour's own share includes this block, so an interior neighbour needs
                // two further stable ones to reach 3.
                for (int i = 0; i < 4; ++i)
                    if (stable_[ny[i] * bw_ + nx[i]] && NeighbourShare(nx[i], ny[i], nullptr) < 3) stable_[b] = 0;
            }
        } else if (f == 4 && g == 4 && !changed_[b] && !moving_[b]) {
            // Edge blocks are not promoted by their neighbours.
            const int32_t mw = BlockMbCols(bx), mh = BlockMbRows(by);
            if (bgCount_[b] > (mw * mh) / 2) {
                int64_t sum = 0;
                for (int32_t r = 0; r < mh; ++r)
                    for (int32_t c = 0; c < mw; ++c) {
                        const int32_t m = (4 * by + r) * w_ + 4 * bx + c;
                        sum += int64_t{sad_[4 * m]} + sad_[4 * m + 1] + sad_[4 * m + 2] + sad_[4 * m + 3];
                    }
                const int64_t wb = std::min(64, width_ - 64 * bx), hb = std::min(64, height_ - 64 * by);
                // Four neighbours exist here, so the block is a full 64x64 and the test reduces to
                // sum < the clamped value. With l_ = 4800 the limit is 12000, 2.5 times the mean
                // SAD over 16 macroblocks.
                if (4096 * sum < wb * hb * Clamp64((5 * l_) >> 1, 11468, 16384)) stable_[b] = 1;
            }
        }
    }
}

// Set flags among the up to eight surrounding blocks, scaled to a base of 8: a corner block with 2
// of 3 set gives 16 / 3 = 5.
int32_t rvcCLtrBackground::Scaled8(int32_t b, const int32_t* flags) const {
    const int32_t bx = b % bw_, by = b / bw_;
    int32_t count = 0, set = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            if (!dx && !dy) continue;
            const int32_t x = bx + dx, y = by + dy;
            if (x < 0 || y < 0 || x >= bw_ || y >= bh_) continue;
            ++count;
            set += flags[y * bw_ + x] ? 1 : 0;
        }
    return count > 0 ? set * 8 / count : 0;
}

// Compares the current luma with copy_, whose pitch is width_. A full block differs if its mean
// absolute difference exceeds 5, or exceeds 8 in one 32x32 quarter, which catches a local change
// that the whole block would average away.
bool rvcCLtrBackground::DiffersFromBackground(int32_t b) const {
    const int32_t bx = b % bw_, by = b / bw_;
    const int32_t wb = std::min(64, width_ - 64 * bx), hb = std::min(64, height_ - 64 * by);
    const uint8_t* cur = luma_ + int64_t{64 * by} * stride_ + 64 * bx;
    const uint8_t* bg = copy_ + int64_t{64 * by} * width_ + 64 * bx;
    if (wb == 64 && hb == 64) {
        int64_t all = 0;
        bool quarter = false;
        for (int q = 0; q < 4; ++q) {
            int64_t s = 0;
            for (int i = 0; i < 4; ++i) {
                const int32_t x = 32 * (q & 1) + 16 * (i & 1), y = 32 * (q >> 1) + 16 * (i >> 1);
                s += ns_util::CallSad(*dist_, 6, cur + int64_t{y} * stride_ + x, stride_, bg + int64_t{y} * width_ + x,
                                      width_);
            }
            quarter = quarter || s > 2 * 64 * 64;
            all += s;
        }
        return quarter || all > 5 * 64 * 64;
    }
    // A partial edge block is measured by the 8x8 tiles that fit inside it, without the quarter
    // test.
    int64_t s = 0;
    for (int32_t y = 0; y + 8 <= hb; y += 8)
        for (int32_t x = 0; x + 8 <= wb; x += 8)
            s += ns_util::CallSad(*dist_, 3, cur + int64_t{y} * stride_ + x, stride_, bg + int64_t{y} * width_ + x,
                                  width_);
    return s > 5 * int64_t{wb} * hb;
}

// run_ counts consecutive qualifying passes and score_ sums the stable surroundings over them, so
// score_ / run_ is a mean out of 8. A break in the streak zeroes both. Blocks already in the
// background build a run only while they differ from it.
int32_t rvcCLtrBackground::ScoreBlocks() {
    int32_t qualifying = 0;
    const int32_t tNew = kThresholds[layers_][0], tRenew = kThresholds[layers_][1];
    for (int32_t b = 0; b < nb_; ++b) {
        state_[b] = 0;
        const int32_t c8 = Scaled8(b, stable_);
        bool q = false;
        if (inLtr_[b]) {
            if (!stable_[b]) {
                run_[b] = score_[b] = 0;
            } else if (DiffersFromBackground(b)) {
                run_[b] += 1;
                score_[b] += c8;
                q = run_[b] >= tRenew;
            } else {
                run_[b] = score_[b] = 0;
            }
        } else if (stable_[b]) {
            run_[b] += 1;
            score_[b] += c8;
            q = run_[b] >= tNew;
        } else {
            run_[b] = score_[b] = 0;
        }
        // refreshedTotal_ counts renewals as well as new blocks since the last full refresh. Once
        // it passes half the picture, a block must adjoin one already in the background.
        if (q && refreshedTotal_ > nb_ / 2) {
            const int32_t bx = b % bw_, by = b / bw_;
            bool touch = false;
            const int32_t nx[4] = {bx - 1, bx + 1, bx, bx}, ny[4] = {by, by, by - 1, by + 1};
            for (int i = 0; i < 4; ++i)
                if (nx[i] >= 0 && ny[i] >= 0 && nx[i] < bw_ && ny[i] < bh_ && inLtr_[ny[i] * bw_ + nx[i]]) touch = true;
            if (!touch) q = false;
        }
        if (!q) continue;
        state_[b] = 1;
        ++qualifying;
        // The mean score rounded to nearest: run 4 and score 26 give (4 + 52) / 8 = 7.
        int64_t j = (int64_t{run_[b]} + 2 * int64_t{score_[b]}) / (2 * int64_t{run_[b]});
        if (refreshedTotal_ >= nb_ / 2) j += 16 * Scaled8(b, inLtr_);
        // Orders by j, then by bgCount_, which is at most 16 and so stays below the factor 128,
        // then by lower block index, as long as nb_ does not exceed 16384.
        const int64_t priority64 = (128 * j + bgCount_[b]) * 16384 + nb_ - b;
        const auto priority = static_cast<int32_t>(std::min<int64_t>(priority64, INT32_MAX - 1));
        // top_ is sorted ascending with the weakest entry in slot 0. Inserting drops that entry
        // and shifts smaller ones down: 10, 20, 30 with 25 becomes 20, 25, 30.
        if (k_ > 0 && priority >= top_[0]) {
            int32_t i = 0;
            while (i + 1 < k_ && top_[2 * (i + 1)] <= priority) {
                top_[2 * i] = top_[2 * (i + 1)];
                top_[2 * i + 1] = top_[2 * (i + 1) + 1];
                ++i;
            }
            top_[2 * i] = priority;
            top_[2 * i + 1] = b;
        }
    }
    return qualifying;
}

void rvcCLtrBackground::SelectRefresh() {
    refreshSome_ = fullRefresh_ = 0;
    // ScoreBlocks relies on this seed: priority 0 loses to real candidates, and the out-of-range
    // block index marks an unused slot.
    for (int32_t i = 0; i < k_; ++i) {
        top_[2 * i] = 0;
        top_[2 * i + 1] = INT32_MAX;
    }
    const int32_t a = ScoreBlocks();
    // Too many candidates: the marks from ScoreBlocks are dropped and rebuilt from top_. Blocks
    // left out keep run_ and score_, so they can compete again at the next pass.
    if (a > k_) {
        for (int32_t b = 0; b < nb_; ++b) state_[b] = 0;
        for (int32_t i = 0; i < k_; ++i) {
            const int32_t b = top_[2 * i + 1];
            if (b < 0 || b >= nb_) continue;
            // A mean score above 5 gives state 1, otherwise 2: run 4 with score 26 gives 1 (20 <
            // 26), with score 20 gives 2. This must be read before the counters are cleared.
            state_[b] = 5 * run_[b] < score_[b] ? 1 : 2;
            run_[b] = score_[b] = 0;
        }
        refreshedTotal_ += k_;
        refreshSome_ = k_ > 0 ? 1 : 0;
    } else if (a > 0) {
        for (int32_t b = 0; b < nb_; ++b) {
            if (state_[b] != 1) continue;
            if (5 * run_[b] >= score_[b]) state_[b] = 2;
            run_[b] = score_[b] = 0;
        }
        refreshedTotal_ += a;
        refreshSome_ = 1;
    } else {
        return;
    }
    for (int32_t b = 0; b < nb_; ++b) {
        if (state_[b] == 0) continue;
        const int32_t bx = b % bw_, by = b / bw_;
        for (int32_t r = 0; r < BlockMbRows(by); ++r)
            for (int32_t c = 0; c < BlockMbCols(bx); ++c) {
                const int32_t m = (4 * by + r) * w_ + 4 * bx + c;
                // Blocks with the more stable surroundings get the larger QP reduction.
                qpOffset_[m] = static_cast<int8_t>(state_[b] == 1 ? -8 : -6);
                refreshFlag_[m] = 1;
            }
    }
}

void rvcCLtrBackground::CopyToBackground(const uint8_t* luma, int64_t stride, int32_t full) {
    if (!enabled_ || copy_ == nullptr || luma == nullptr) return;
    if (full) {
        for (int32_t y = 0; y < height_; ++y)
            std::memcpy(copy_ + int64_t{y} * width_, luma + int64_t{y} * stride, static_cast<size_t>(width_));
        // inLtr_ and state_ are untouched by a full copy; Update has already cleared inLtr_ when
        // it asks for a full refresh.
        return;
    }
    for (int32_t b = 0; b < nb_; ++b) {
        if (state_[b] == 0) continue;
        const int32_t bx = b % bw_, by = b / bw_;
        const int32_t wb = std::min(64, width_ - 64 * bx), hb = std::min(64, height_ - 64 * by);
        for (int32_t y = 0; y < hb; ++y)
            std::memcpy(copy_ + int64_t{64 * by + y} * width_ + 64 * bx, luma + int64_t{64 * by + y} * stride + 64 * bx,
                        static_cast<size_t>(wb));
        inLtr_[b] = 1;
        // Consumes the selection, so a second call before the next Update copies no block again.
        state_[b] = 0;
    }
}

// Clears the flags alone; qpOffset_ keeps its last values.
void rvcCLtrBackground::ClearRefreshFlags() {
    if (refreshFlag_ != nullptr) std::memset(refreshFlag_, 0, sizeof(int32_t) * static_cast<size_t>(w_ * h_));
}

}  // namespace ns_avc
