/*
 * Turns a short list of anchors (size, frame rate, quality) into a table of encode levels with
 * finely stepped bitrates. BuildLevelTable first expands the anchors into work entries, adding
 * sizes in between, then lays an evenly spaced run of top-layer bitrates for each entry.
 * ModelBitrate supplies the bitrates and StepAndRange the spacing and limits. A later run takes
 * the total of the last level written into account, so the order of the anchors matters. The
 * functions keep no state; the caller owns the output arrays.
 */
#include "orrery/orrery/source/core/stream_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Orrery {
namespace {

// Intermediate entries carry the index of the anchor they lead to, which lets the second phase
// tell entries of one anchor from those of another.
struct WorkEntry {
    EncodeAnchor anchor;
    int anchor_index;
};

// Needs a layerCount of at least 1, which ValidAnchor ensures before an anchor is used.
uint64_t TopArea(const EncodeAnchor& a) {
    return uint64_t{a.width[a.layerCount - 1]} * a.height[a.layerCount - 1];
}

uint32_t EvenDown(uint64_t v) { return static_cast<uint32_t>(v & ~uint64_t{1}); }

// Rounds to the nearest multiple, halves up: 12,400 gives 10,000 and 12,500 gives 15,000. The sum
// is made in 64 bits so that it cannot overflow.
uint32_t RoundTo5000(uint32_t bitrate) { return static_cast<uint32_t>((uint64_t{bitrate} + 2500) / 5000 * 5000); }

uint8_t HintFor(float rate) { return rate < 18.0f ? 2 : 3; }

// The intermediate entries that lead from the previous anchor to the current
// one when their top areas differ; appended while the work list has room.
void InsertIntermediates(const EncodeAnchor& prev, const EncodeAnchor& cur, int anchor_index, bool variant,
                         WorkEntry* work, int* work_count) {
    const int n = static_cast<int>(cur.layerCount);
    const int top = n - 1;
    const int prev_top = static_cast<int>(prev.layerCount) - 1;
    const uint64_t u = TopArea(cur);
    if (u == TopArea(prev)) return;
    const uint32_t m = prev.width[prev_top];
    const uint32_t t = prev.height[prev_top];
    uint32_t m2 = m, t2 = t;
    // The starting size is raised to the layer just below the current top, so the halfway size is
    // not computed from something smaller than that layer.
    if (n > 1) {
        m2 = std::max(m2, cur.width[n - 2]);
        t2 = std::max(t2, cur.height[n - 2]);
    }
    const uint64_t raised_area = uint64_t{m2} * t2;
    // One halfway entry is made in this band: from 320x180 to 640x360 (area 230,400) it is
    // 480x270. A smaller area gets none. The variant only decides whether exactly 129,600 belongs
    // to the band.
    const bool halfway_band = variant ? (u >= 129600 && u <= 518400) : (u > 129600 && u <= 518400);
    const float min_rate = cur.minFrameRate[top];
    const float rate = std::max(2.0f / 3.0f * cur.frameRate[top], min_rate);
    auto push = [&](const EncodeAnchor& entry) {
        if (*work_count < kLevelWorkEntries) work[(*work_count)++] = {entry, anchor_index};
    };
    if (halfway_band || (u > 518400 && raised_area > 518400)) {
        EncodeAnchor e = cur;
        e.width[top] = EvenDown((uint64_t{cur.width[top]} + m2) / 2);
        e.height[top] = EvenDown((uint64_t{cur.height[top]} + t2) / 2);
        e.frameRate[top] = rate;
        e.maxFrameRate[top] = std::max(4.0f / 5.0f * prev.maxFrameRate[prev_top], min_rate);
        push(e);
    } else if (u > 518400) {
        // A large jump gets three entries, a quarter, half and three quarters of the way: from
        // 640x360 to 1280x720 they are 800x450, 960x540 and 1120x630.
        static constexpr uint32_t kWeights[3][2] = {{3, 1}, {2, 2}, {1, 3}};
        for (const auto& w : kWeights) {
            EncodeAnchor e = cur;
            e.width[top] = EvenDown((uint64_t{m} * w[0] + uint64_t{cur.width[top]} * w[1]) / 4);
            e.height[top] = EvenDown((uint64_t{t} * w[0] + uint64_t{cur.height[top]} * w[1]) / 4);
            e.frameRate[top] = rate;
            e.maxFrameRate[top] = std::max(4.0f / 5.0f * cur.maxFrameRate[top], min_rate);
            push(e);
        }
    }
}

bool ValidAnchor(const EncodeAnchor& a) { return a.layerCount >= 1 && a.layerCount <= kMaxEncodeLayers; }

}  // namespace

// The reference is 1280x720 at 30 fps with q 1, which gives 1,800,000. Bitrate grows with the
// square root of the frame rate, so 7.5 fps gives 900,000, and somewhat less than in proportion to
// the area.
uint32_t ModelBitrate(uint32_t width, uint32_t height, float frame_rate, float q) {
    const float r = static_cast<float>(uint64_t{width} * height) / 921600.0f;
    // An empty area must leave here, before the logarithm of zero.
    if (!(r > 0.0f)) return 0;
    const double exponent =
        static_cast<double>(0.8f) + static_cast<double>(0.025f) * std::log10(static_cast<double>(r)) / std::log10(2.0);
    const double x = std::pow(static_cast<double>(r), exponent);
    const double rate_factor = std::sqrt(static_cast<double>(frame_rate / 30.0f));
    const double result = x * rate_factor * static_cast<double>(q * 1800000.0f);
    // Written as a negation so that NaN, which a negative frame rate produces through sqrt, also
    // ends as 0.
    if (!(result > 0.0)) return 0;
    if (result >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(result);
}

StepRange StepAndRange(uint32_t width, uint32_t height, float frame_rate, float q, float low, float high,
                       float min_rate, float max_rate, bool fixedStep) {
    StepRange s{};
    s.base = ModelBitrate(width, height, frame_rate, q);
    // Moves the base bitrate to another frame rate by the same square-root rule: base 1,800,000 at
    // 30 fps, with 7.5 fps and a factor of 0.8, gives 720,000.
    auto scaled = [&](float rate, float factor) -> uint32_t {
        if (!(frame_rate > 0.0f)) return 0;
        const double v = std::sqrt(static_cast<double>(rate / frame_rate)) * s.base * factor;
        if (!(v > 0.0)) return 0;
        return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
    };
    s.low = scaled(min_rate, low);
    s.high = scaled(max_rate, high);
    if (width <= 320 && height <= 240 && q < 0.801f) {
        s.step = 5000;
        return s;
    }
    uint32_t step_guess = 20000;
    if (!fixedStep) {
        const double area = static_cast<double>(uint64_t{width} * height) / 14400.0;
        // The curve gives 20,000 at an area of 14,400 and 40,000 at 1280x720. For 640x360 it gives
        // about 26,100, which is rounded to 25,000 below.
        const double v = (std::pow(area, 0.8) - 1.0) * (20000.0 / (std::pow(64.0, 0.8) - 1.0)) + 20000.0;
        step_guess = v <= 0.0 ? 0 : (v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v));
    }
    // The step ends between 20,000 and this cap, in multiples of 5000, so callers can divide by
    // it.
    const uint32_t cap = (width > 1920 || height > 1080) ? 60000 : 40000;
    const uint64_t b = (uint64_t{step_guess} + 2500) / 5000;
    if (b < 4 || b * 5000 == 20000) {
        s.step = 20000;
    } else if (b * 5000 >= cap) {
        s.step = cap;
    } else {
        s.step = static_cast<uint32_t>(b * 5000);
    }
    return s;
}

uint64_t LevelTotalBitrate(const EncodeLevel& level) {
    uint64_t sum = 0;
    const uint32_t n = std::min<uint32_t>(level.layerCount, kMaxEncodeLayers);
    for (uint32_t i = 0; i < n; ++i) sum += level.bitrate[i];
    return sum;
}

// outLevels must have room for kMaxLevelTableSize levels and anchorLevel for anchor_count entries.
// An anchor that gets no level keeps -1. Invalid anchors are skipped without an error.
ErrorCode BuildLevelTable(const EncodeAnchor* anchors, uint8_t anchor_count, uint8_t variant, uint8_t fixedStep,
                          int32_t* anchorLevel, EncodeLevel* outLevels, uint32_t* out_count) {
    if (anchors == nullptr || anchorLevel == nullptr || outLevels == nullptr || out_count == nullptr) {
        return err::failed;
    }
    *out_count = 0;
    for (int a = 0; a < anchor_count; ++a) anchorLevel[a] = -1;

    // Phase 1: the anchors with their intermediate entries.
    WorkEntry work[kLevelWorkEntries];
    int work_count = 0;
    const EncodeAnchor* prev = nullptr;
    for (int i = 0; i < anchor_count && work_count < kLevelWorkEntries; ++i) {
        const EncodeAnchor& cur = anchors[i];
        if (!ValidAnchor(cur)) continue;
        if (fixedStep == 0 && prev != nullptr) {
            InsertIntermediates(*prev, cur, i, variant != 0, work, &work_count);
        }
        if (work_count < kLevelWorkEntries) work[work_count++] = {cur, i};
        // Only valid anchors become prev, so intermediates bridge over a skipped one.
        prev = &cur;
    }

    // Phase 2: a run of levels per work entry.
    uint32_t count = 0;
    for (int j = 0; j < work_count && count < kMaxLevelTableSize; ++j) {
        const EncodeAnchor& e = work[j].anchor;
        const int n = static_cast<int>(e.layerCount);
        const int top = n - 1;
        const uint32_t W = e.width[top], H = e.height[top];
        const float F = e.frameRate[top];
        const StepRange sr = StepAndRange(W, H, F, e.qualityFactor[top], e.lowFactor[top], e.highFactor[top],
                                          e.minFrameRate[top], e.maxFrameRate[top], fixedStep != 0);
        const int64_t base = sr.base;
        const int64_t step = sr.step;

        // Lower layers.
        uint32_t lower_bitrate[kMaxEncodeLayers] = {};
        int64_t lower_sum = 0;
        for (int i = 0; i < top; ++i) {
            // Lower layers keep one bitrate through the whole run; only the top layer is stepped.
            lower_bitrate[i] = RoundTo5000(ModelBitrate(e.width[i], e.height[i], e.frameRate[i], e.qualityFactor[i]));
            lower_sum += lower_bitrate[i];
        }

        const WorkEntry* next = j + 1 < work_count ? &work[j + 1] : nullptr;
        const WorkEntry* before = j > 0 ? &work[j - 1] : nullptr;
        const int64_t prev_total = count > 0 ? static_cast<int64_t>(LevelTotalBitrate(outLevels[count - 1])) : 0;

        // Upper bound.
        int64_t U;
        if (n == 1) {
            if (next != nullptr && next->anchor.layerCount == e.layerCount) {
                const EncodeAnchor& x = next->anchor;
                const int64_t M = ModelBitrate(x.width[0], x.height[0], x.frameRate[0], x.qualityFactor[0]);
                // The run ends part of the way to the next entry's bitrate: a quarter for larger
                // sizes, a fifth for small ones. With base 600,000 and next 1,000,000 that is
                // 700,000 or 680,000.
                U = (W > 639 || H > 359) ? (M + 3 * base) / 4 : (4 * (M + 4 * base) / 5) / 4;
            } else if (next != nullptr) {
                U = ModelBitrate(W, H, F, e.highFactor[top]);
            } else {
                U = sr.high;
            }
        } else if (next != nullptr && next->anchor_index == work[j].anchor_index) {
            const EncodeAnchor& x = next->anchor;
            const int xt = static_cast<int>(x.layerCount) - 1;
            U = (int64_t{ModelBitrate(x.width[xt], x.height[xt], x.minFrameRate[xt], x.qualityFactor[xt])} +
                 3 * base) / 4;
        } else {
            U = sr.high;
        }

        // Lower bound.
        int64_t D;
        bool skip = false;
        if (n == 1) {
            if (before != nullptr) {
                D = prev_total;
                const EncodeAnchor& b = before->anchor;
                const int bt = static_cast<int>(b.layerCount) - 1;
                // With the same top size as the entry before, the first grid point would repeat
                // the bitrate of the level just written, so it is left out.
                skip = b.width[bt] == W && b.height[bt] == H;
            } else {
                D = sr.low;
            }
        } else if (before == nullptr) {
            D = sr.low;
        } else if (before->anchor_index == work[j].anchor_index) {
            // The grid covers the top layer alone, so the lower layers' share is taken off the
            // previous total.
            D = std::max<int64_t>(prev_total - lower_sum, 0);
        } else {
            D = std::max<int64_t>(sr.low, prev_total - lower_sum);
        }

        // Grid.
        const int64_t t0 = (D + 2500) / 5000 * 5000;
        // u counts the steps from the start to about the base, w those from the base to about the
        // upper bound, each at least 1 even if the bounds are reversed. With D 300,000, base
        // 400,000, U 500,000 and step 40,000, both are 3, giving 7 levels from 300,000 to 540,000
        // and grid_base 420,000.
        const int64_t u = std::max<int64_t>((step / 2 + base - D) / step, 1);
        const int64_t grid_base = t0 + u * step;
        const int64_t w = std::max<int64_t>((U + step / 2 - base) / step, 1);
        int64_t steps = w + u + 1;
        int64_t first = 0;
        if (skip) {
            --steps;
            // Skipping the first point lowers the count too, so the last point of the run stays
            // the same.
            first = 1;
        }

        for (int64_t k = first; k < first + steps && count < kMaxLevelTableSize; ++k) {
            const int64_t t = t0 + k * step;
            EncodeLevel level{};
            level.layerCount = e.layerCount;
            for (int i = 0; i < top; ++i) {
                level.width[i] = e.width[i];
                level.height[i] = e.height[i];
                level.frameRate[i] = e.frameRate[i];
                level.bitrate[i] = level.bitrateB[i] = level.bitrateC[i] = lower_bitrate[i];
                level.temporalHint[i] = HintFor(e.frameRate[i]);
            }
            const uint32_t top_bitrate = t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
            level.width[top] = W;
            level.height[top] = H;
            level.bitrate[top] = level.bitrateB[top] = level.bitrateC[top] = top_bitrate;
            level.temporalHint[top] = HintFor(F);
            // The inverse of the square-root rule: half the grid_base bitrate gives a quarter of
            // the frame rate, 30 becoming 7.5, before the limits below apply.
            const double ratio = grid_base > 0 ? static_cast<double>(t) / static_cast<double>(grid_base) : 1.0;
            float rate = static_cast<float>(ratio * ratio * F);
            if (count > 0) {
                const EncodeLevel& p = outLevels[count - 1];
                const uint32_t pt = std::min<uint32_t>(p.layerCount, kMaxEncodeLayers) - 1;
                // Within one size the frame rate must not fall as the bitrate rises.
                if (p.width[pt] == W && p.height[pt] == H) rate = std::max(rate, p.frameRate[pt]);
            }
            rate = std::min(std::max(rate, e.minFrameRate[top]), e.maxFrameRate[top]);
            level.frameRate[top] = rate;
            const int a = work[j].anchor_index;
            // For the last anchor and for larger sizes each level overwrites the entry, so the
            // run's last level remains; for others it is the level at grid_base. An anchor's own
            // entry comes after its intermediates and so replaces their value.
            if (a == anchor_count - 1 || W > 639 || H > 359 || t == grid_base)
                anchorLevel[a] = static_cast<int32_t>(count);
            outLevels[count++] = level;
        }
    }
    *out_count = count;
    return err::ok;
}

ErrorCode MakeEncodeConfig(uint32_t scenario, uint8_t is_content, uint8_t peer_limited, uint64_t options,
                           EncodeConfig* out) {
    // A refused call leaves the config untouched. On success only the fields assigned below
    // change; the others keep the caller's values.
    if (scenario > 4 || out == nullptr) return err::failed;
    out->scenario = static_cast<int32_t>(scenario);
    out->lowLatency = scenario != 0 ? 1 : 0;
    out->auxFlag = 1;
    out->dualChannel = scenario == 1 ? 1 : 0;
    for (int32_t& v : out->auxValues) v = -1;
    out->isContent = is_content;
    out->peerLimited = peer_limited;
    out->options = options;
    return err::ok;
}

}  // namespace Orrery
