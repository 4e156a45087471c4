/*
 * Turns a receiver's H.264 capability block into encode sizes and a short summary. The four Get
 * functions at the end copy the block, resolve its level to a table index, raise that level's
 * limits with the custom ones and pass them to CameraEncodeSize or ShareEncodeSize. Camera sizing
 * climbs a fixed ladder of sizes or searches the caller's list; shared content turns the limits
 * into a macroblock budget per frame and fits the picture into it. Functions share nothing but the
 * constant tables, and sizes leave through the out pointers.
 */
#include "orrery/orrery/source/core/capability_sizing.h"

#include <algorithm>
#include <cmath>

namespace Orrery {

// The position in this table is the level index, so kH241LevelValues must keep the same order.
// Level 1b sits between 1 and 1.1, which makes levelIdc run 10, 9, 11: a lookup has to test for
// equality, not search by order.
const H264LevelLimits kH264Levels[kH264LevelCount] = {
    {1485, 10, 99, 396, 64},             // 1
    {1485, 9, 99, 396, 128},             // 1b
    {3000, 11, 396, 900, 192},           // 1.1
    {6000, 12, 396, 2376, 384},          // 1.2
    {11880, 13, 396, 2376, 768},         // 1.3
    {11880, 20, 396, 2376, 2000},        // 2
    {19800, 21, 792, 4752, 4000},        // 2.1
    {20250, 22, 1620, 8100, 4000},       // 2.2
    {40500, 30, 1620, 8100, 10000},      // 3
    {108000, 31, 3600, 18000, 14000},    // 3.1
    {216000, 32, 5120, 20480, 20000},    // 3.2
    {245760, 40, 8192, 32768, 20000},    // 4
    {245760, 41, 8192, 32768, 50000},    // 4.1
    {522240, 42, 8704, 34816, 50000},    // 4.2
    {589824, 50, 22080, 110400, 135000}, // 5
    {983040, 51, 36864, 184320, 240000}, // 5.1
};

const uint16_t kH241LevelValues[kH264LevelCount] = {15, 19, 22, 29, 36, 43, 50, 57, 64, 71, 78, 85, 92, 99, 106, 113};

namespace {

struct Candidate {
    int32_t width, height, rate;
};
// Row 1 differs from row 0 in having 4:3 sizes at indexes 3 and 4. Each row must run from cheapest
// to dearest, because CameraEncodeSize stops at the first entry that does not fit. Indexes 0 to 2
// are the same size and rate.
constexpr Candidate kCameraCandidates[2][6] = {
    {{352, 288, 15}, {352, 288, 15}, {352, 288, 15}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}},
    {{352, 288, 15}, {352, 288, 15}, {352, 288, 15}, {640, 480, 24}, {1280, 960, 30}, {1920, 1080, 30}},
};

// Replaces the mbps or dpb limit so that its test drops out. It must not be put in fs:
// CameraEncodeSize multiplies fs by 8, which would overflow 64 bits.
constexpr uint64_t kUnlimited = UINT64_MAX / 4;

// Rounds up, since a partly covered macroblock is still coded whole: 1080 lines give 68, not 67.5.
// A negative size would wrap in the unsigned conversion, so callers filter those out first.
uint64_t Mbs(int32_t pixels) { return (static_cast<uint64_t>(pixels) + 15) / 16; }

// H.264 bounds each dimension in macroblocks by the square root of 8 times the frame limit; side
// is that product, and comparing squares avoids the root. For 1280x720 at 30, 80 x 45 gives 3600
// macroblocks and 108000 per second, exactly what level 3.1 allows. The dpb test asks for room for
// one frame.
bool CameraFits(const EffectiveLimits& l, uint64_t side, int32_t w, int32_t h, int64_t rate) {
    const uint64_t a = Mbs(w), b = Mbs(h);
    const uint64_t frame = a * b;
    return l.mbps >= frame * static_cast<uint64_t>(std::max<int64_t>(rate, 0)) && l.fs >= frame && side >= a * a &&
           side >= b * b && l.dpb >= frame;
}

// Internal to shared-content sizing: the size of aspect aw:ah within a
// budget of macroblocks per frame (not the rectangle helper of geometry.h).
void FitAspect(int32_t aspect_w, int32_t aspect_h, uint64_t budget, int32_t* out_w, int32_t* out_h) {
    const double f = static_cast<double>(aspect_h) / aspect_w;
    int64_t w, h;
    // Cross-multiplied test for a shape narrower than 16:9. Such a shape reaches 1080 lines before
    // 1920 columns, so its height is found first and the width follows. With budget 8160, 4:3
    // gives height 1248, cut to 1080, then width 1440.
    if (int64_t{aspect_w} * 1080 < int64_t{aspect_h} * 1920) {
        h = static_cast<int64_t>(std::sqrt(static_cast<double>(budget) * aspect_h / aspect_w)) * 16;
        if (h >= 1088) h = 1080;
        w = (static_cast<int64_t>(static_cast<double>(aspect_w) / aspect_h * h) + 15) / 16 * 16;
        w = std::min<int64_t>(w, 1920);
    } else {
        // Solves width x height = budget in whole macroblocks: 3600 at 16:9 gives sqrt(6400) = 80,
        // so 1280 wide and 720 high.
        w = static_cast<int64_t>(std::sqrt(static_cast<double>(budget) / f)) * 16;
        w = std::min<int64_t>(w, 1920);
        h = (static_cast<int64_t>(w * f) + 1) & ~int64_t{1};
        h = std::min<int64_t>(h, 1080);
    }
    // Rounding a side up can push the size past the budget, so one macroblock column is given up
    // and the height recomputed. ShareEncodeSize shrinks further if that is not enough.
    const int64_t h16 = (h + 15) / 16 * 16;
    if (static_cast<int64_t>(budget) < static_cast<int64_t>(static_cast<double>(h16) * w / 256)) {
        w -= 16;
        h = (static_cast<int64_t>(f * w) + 1) & ~int64_t{1};
    }
    *out_w = static_cast<int32_t>(w);
    *out_h = static_cast<int32_t>(h);
}

// One frame per second wins over both flags, and thirty wins over five; with none set the rate is
// 10.
int32_t ShareRate(uint32_t options, uint8_t five_fps, uint8_t thirty_fps) {
    if (options & kCapsOneFps) return 1;
    if (thirty_fps) return 30;
    return five_fps ? 5 : 10;
}

// A null block acts as all zeros. That matches no level, so the fallback index passed by the
// callers selects level 5.1 with no custom limits.
CapabilityBlock BlockOrZero(const CapabilityBlock* block) { return block != nullptr ? *block : CapabilityBlock{}; }

// Small sizes are reported as a fixed floor: with limit 640 and floor 40, a width of 352 gives 40,
// while 1280 gives 80.
uint16_t SummaryMbs(int32_t v, int32_t small_limit, uint16_t floor_mbs) {
    if (v <= small_limit) return floor_mbs;
    return static_cast<uint16_t>(std::min<uint64_t>(Mbs(v), UINT16_MAX));
}

}  // namespace

uint8_t CapabilityProfileIdc(uint32_t profile) {
    const uint32_t mask = profile & 0xFFFF;
    if (mask == 0) return static_cast<uint8_t>(profile >> 16);
    static constexpr uint8_t kByBit[7] = {244, 122, 110, 100, 88, 77, 66};  // bit 0 .. bit 6
    // The highest of the seven bits wins when several profiles are offered: mask 0x48 has bits 6
    // and 3 and gives 66, not 100. A mask with none of the seven falls through to 100.
    for (int bit = 6; bit >= 0; --bit) {
        if (mask & (1u << bit)) return kByBit[bit];
    }
    return 100;
}

int CapabilityLevelIndex(uint32_t level, int unknown) {
    const uint32_t low = level & 0xFFFF;
    for (int i = 0; i < kH264LevelCount; ++i) {
        // A non-zero low half is matched as an H.241 value and the high half ignored. Both 71 and
        // 31 << 16 give index 9, level 3.1.
        if (low != 0 ? kH241LevelValues[i] == low : kH264Levels[i].levelIdc == (level >> 16)) return i;
    }
    return unknown;
}

EffectiveLimits EffectiveLimitsFor(const CapabilityBlock& block, int level_index) {
    const H264LevelLimits& l = kH264Levels[std::clamp(level_index, 0, kH264LevelCount - 1)];
    // Custom limits can raise the level's figures but not lower them, so zero fields leave the
    // table in force. Widening before the multiplication prevents 32-bit overflow; 500 units of
    // maxMbps give 250000, above level 4's 245760.
    return {std::max<uint64_t>(uint64_t{block.maxMbps} * 500, l.maxMbps),
            std::max<uint64_t>(uint64_t{block.maxFs} * 256, l.maxFs),
            std::max<uint64_t>(uint64_t{block.maxDpb} * 256 / 3, l.maxDpbMbs)};
}

int CameraEncodeSize(int /*level_index*/, int row, const EffectiveLimits& limits_in, int32_t rate_cap,
                     uint32_t options, bool allow_1080p, const SizeEntry* list, uint32_t count, int32_t* out_w,
                     int32_t* out_h) {
    EffectiveLimits limits = limits_in;
    if (options & kCapsNoMbpsLimit) limits.mbps = kUnlimited;
    if (options & kCapsNoDpbLimit) limits.dpb = kUnlimited;
    const uint64_t side = 8 * limits.fs;
    const Candidate* row_of = kCameraCandidates[row == 1 ? 1 : 0];
    auto capped = [&](int64_t r) { return rate_cap > 0 ? std::min<int64_t>(r, rate_cap) : r; };

    if (list != nullptr && count > 0) {
        // List entries carry no rate, so all are tested at 30 frames per second, or 1 with
        // kCapsOneFps, lowered by a positive rate_cap.
        const int64_t r = capped((options & kCapsOneFps) ? 1 : 30);
        int best = -1;
        uint64_t best_area = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const SizeEntry& e = list[i];
            if (e.width <= 0 || e.height <= 0 || !CameraFits(limits, side, e.width, e.height, r)) continue;
            const uint64_t area = uint64_t(e.width) * uint64_t(e.height);
            // The >= lets the later of two entries with equal area win.
            if (best < 0 || area >= best_area) {
                best = static_cast<int>(i);
                best_area = area;
            }
        }
        if (best < 0) {
            *out_w = 352;
            *out_h = 288;
            return -1;
        }
        // The limits were tested on the entry's own size; only the output is cut here, so the
        // returned index can name a larger entry. 1600x900 comes out as 1280x720, and so does
        // 1920x800 even with 1080p allowed.
        const SizeEntry& e = list[best];
        if (allow_1080p && e.width >= 1920) {
            *out_w = e.height >= 1080 ? 1920 : 1280;
            *out_h = e.height >= 1080 ? 1080 : 720;
        } else if (e.width <= 1280 && e.height <= 768) {
            *out_w = e.width;
            *out_h = e.height;
        } else {
            *out_w = 1280;
            *out_h = 720;
        }
        return best;
    }

    const int last = allow_1080p ? 5 : 4;
    int chosen = 0;
    for (int i = 0; i <= last; ++i) {
        const Candidate& c = row_of[i];
        const int64_t r = capped((options & kCapsOneFps) ? 1 : c.rate);
        // The climb ends at the first misfit. Level 3.1 reaches index 4 in row 0; level 2.2 fails
        // 640x360 at 24 (920 x 24 = 22080 against 20250) and stays at 352x288. Index 0 is the
        // answer even when that entry itself does not fit.
        if (!CameraFits(limits, side, c.width, c.height, r)) break;
        chosen = i;
    }
    *out_w = row_of[chosen].width;
    *out_h = row_of[chosen].height;
    return chosen;
}

bool ShareEncodeSize(int32_t rate, int /*level_index*/, int32_t capture_w, int32_t capture_h,
                     const EffectiveLimits& limits, int32_t rate_cap, const SizeEntry* list, uint32_t count,
                     int32_t* io_w, int32_t* io_h, uint64_t* outBudget) {
    // A cap above the rate is ignored, and the floor of 1 protects the division below.
    const int64_t r = std::max<int64_t>((rate_cap > 0 && rate_cap <= rate) ? rate_cap : rate, 1);
    const uint64_t budget = std::min({limits.mbps / static_cast<uint64_t>(r), limits.fs, limits.dpb});
    if (outBudget != nullptr) *outBudget = budget;

    // This default stays when no list entry fits, or when there is no capture size and the budget
    // is below 920.
    int64_t w = 352, h = 288;
    bool direct = false;
    if (list != nullptr && count > 0) {
        int best = -1;
        uint64_t best_area = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const SizeEntry& e = list[i];
            if (e.width <= 0 || e.height <= 0 || Mbs(e.height) * Mbs(e.width) > budget) continue;
            const uint64_t area = uint64_t(e.width) * uint64_t(e.height);
            if (best < 0 || area >= best_area) {
                best = static_cast<int>(i);
                best_area = area;
            }
        }
        if (best >= 0) {
            w = list[best].width;
            h = list[best].height;
            // Cutting to 1920x1080 can enlarge the other side, as with 2560x720, so the budget is
            // checked again in the shrink loop.
            if (w > 1920 || h > 1080) {
                w = 1920;
                h = 1080;
            }
        }
    } else if (capture_w > 0 && capture_h > 0) {
        int32_t fw = 0, fh = 0;
        FitAspect(capture_w, capture_h, budget, &fw, &fh);
        w = fw;
        h = fh;
    } else if (budget > 3599) {
        // 1280x720 takes 3600 macroblocks and 1920x1088 takes 8160. Both are whole macroblocks
        // within budget, so the rounding and shrinking below can be skipped.
        w = budget < 8160 ? 1280 : 1920;
        h = budget < 8160 ? 720 : 1088;
        direct = true;
    } else if (budget > 919) {
        int32_t fw = 0, fh = 0;
        // 920 is 40 x 23, the cost of 640x360, which this call returns for that budget; rounding
        // then makes it 640x368.
        FitAspect(16, 9, budget, &fw, &fh);
        w = fw;
        h = fh;
    }
    if (!direct) {
        w = std::max<int64_t>((w + 15) / 16 * 16, 16);
        h = std::max<int64_t>((h + 15) / 16 * 16, 16);
        // Takes 16 off width and height in turn until the size fits; the 16x16 floor ends the loop
        // even for a budget of 0. Level 1 at 10 frames per second has a budget of 99, which brings
        // 352x288 down to 192x128.
        while (static_cast<int64_t>(budget * 256) < w * h && w * h > 256) {
            w = std::max<int64_t>(w - 16, 16);
            if (static_cast<int64_t>(budget * 256) >= w * h) break;
            h = std::max<int64_t>(h - 16, 16);
        }
    }
    if (w == *io_w && h == *io_h) return false;
    *io_w = static_cast<int32_t>(w);
    *io_h = static_cast<int32_t>(h);
    return true;
}

void ClampShareSize(bool limit_to_capture, bool full_hd, int32_t capture_w, int32_t capture_h, int32_t* io_w,
                    int32_t* io_h) {
    // Must be read before the sizes are changed. A size covering the whole capture may keep 768
    // lines, so a 1024x768 screen is not cut to 720.
    const bool tall = limit_to_capture && *io_w >= capture_w && *io_h >= capture_h;
    if (full_hd) {
        *io_w = std::min({*io_w, 1920, capture_w});
        *io_h = std::min({*io_h, 1080, capture_h});
    } else {
        *io_w = std::min(*io_w, 1280);
        *io_h = std::min(*io_h, tall ? 768 : 720);
    }
}

bool ExceedsFullHdRate(int32_t rate, int level_index, uint64_t max_mbps) {
    const uint64_t m = std::max<uint64_t>(max_mbps, kH264Levels[std::clamp(level_index, 0, kH264LevelCount - 1)].maxMbps);
    // 8100 is 1920x1080 divided by 256. Level 4 at 30 gives 8192 and passes; level 3.2 gives 7200
    // and does not. max_mbps is in macroblocks per second, so callers multiply the block's field
    // by 500 first.
    return m / static_cast<uint64_t>(std::max(rate, 1)) > 8099;
}

int32_t GetCameraCapabilitySummary(const CapabilityBlock* block_in, const SizeEntry* list, uint32_t count, uint32_t,
                                   uint32_t options, uint8_t allow_1080p, CapabilitySummary* out) {
    const CapabilityBlock block = BlockOrZero(block_in);
    const int level = CapabilityLevelIndex(block.level, kH264LevelCount - 1);
    int32_t w = 0, h = 0;
    CameraEncodeSize(level, 0, EffectiveLimitsFor(block, level), 0, options, allow_1080p != 0, list, count, &w, &h);
    if (out != nullptr) {
        *out = {CapabilityProfileIdc(block.profile), static_cast<uint8_t>(level), SummaryMbs(w, 640, 40),
                SummaryMbs(h, 360, 23), 1, 1, static_cast<uint16_t>(block.extra & 0xFFFF)};
    }
    return 0;
}

int32_t GetShareCapabilitySummary(const CapabilityBlock* block_in, const SizeEntry* list, uint32_t count,
                                  uint8_t five_fps, uint32_t, uint8_t thirty_fps, uint32_t options,
                                  CapabilitySummary* out) {
    const CapabilityBlock block = BlockOrZero(block_in);
    const int level = CapabilityLevelIndex(block.level, kH264LevelCount - 1);
    EffectiveLimits limits = EffectiveLimitsFor(block, level);
    if (options & kCapsNoDpbLimit) limits.dpb = kUnlimited;
    int32_t w = 0, h = 0;
    // With no capture size, the result comes from the list or from the budget alone: level 4 at 30
    // frames per second gives 1920x1088, reported as 120 x 68.
    ShareEncodeSize(ShareRate(options, five_fps, thirty_fps), level, 0, 0, limits, 0, list, count, &w, &h, nullptr);
    if (out != nullptr) {
        *out = {CapabilityProfileIdc(block.profile), static_cast<uint8_t>(level), SummaryMbs(w, 640, 40),
                SummaryMbs(h, 360, 23), 1, 1, static_cast<uint16_t>(block.extra & 0xFFFF)};
    }
    return 0;
}

int32_t GetCameraEncodeSize(const CapabilityBlock* block_in, const SizeEntry* list, uint32_t count, uint32_t,
                            uint32_t options, uint8_t allow_1080p, uint32_t, uint32_t, int32_t* out_w, int32_t* out_h,
                            int32_t* out_clamped_w, int32_t* out_clamped_h) {
    const CapabilityBlock block = BlockOrZero(block_in);
    const int level = CapabilityLevelIndex(block.level, kH264LevelCount - 1);
    int32_t w = 0, h = 0;
    CameraEncodeSize(level, 0, EffectiveLimitsFor(block, level), 0, options, allow_1080p != 0, list, count, &w, &h);
    const bool has_list = list != nullptr && count > 0;
    if (out_w) *out_w = w;
    if (out_h) *out_h = h;
    // Without a list the second pair is held to 640x360; a size chosen from the list is passed on
    // unchanged.
    if (out_clamped_w) *out_clamped_w = has_list ? w : std::min(w, 640);
    if (out_clamped_h) *out_clamped_h = has_list ? h : std::min(h, 360);
    return 0;
}

int32_t GetShareEncodeSize(const CapabilityBlock* block_in, const SizeEntry* list, uint32_t count, uint8_t five_fps,
                           uint32_t options, uint32_t, uint8_t limit_to_capture, uint8_t thirty_fps, int32_t capture_w,
                           int32_t capture_h, int32_t* out_w, int32_t* out_h, int32_t* out_clamped_w,
                           int32_t* out_clamped_h) {
    const CapabilityBlock block = BlockOrZero(block_in);
    const int level = CapabilityLevelIndex(block.level, kH264LevelCount - 1);
    EffectiveLimits limits = EffectiveLimitsFor(block, level);
    if (options & kCapsNoDpbLimit) limits.dpb = kUnlimited;
    const int32_t rate = ShareRate(options, five_fps, thirty_fps);
    int32_t w = 0, h = 0;
    uint64_t budget = 0;
    ShareEncodeSize(rate, level, capture_w, capture_h, limits, 0, list, count, &w, &h, &budget);
    int32_t cw = w, ch = h;
    if (list == nullptr || count == 0) {
        // Full HD needs the budget, a capture larger than about 1440x900 and a sufficient
        // macroblock rate; otherwise ClampShareSize cuts to 1280 wide.
        const bool full_hd = budget >= 8160 && (capture_w > 1440 || capture_h >= 901) &&
                             ExceedsFullHdRate(rate, level, uint64_t{block.maxMbps} * 500);
        ClampShareSize(limit_to_capture != 0, full_hd, capture_w, capture_h, &w, &h);
        if (limit_to_capture) {
            w = std::min(w, capture_w);
            h = std::min(h, capture_h);
            cw = w;
            ch = h;
        } else if ((w > 1279 && h > 719) || int64_t{w} * h < 230400) {
            // Sizes of at least 1280x720, or with less area than 640x360 (230400 pixels), keep
            // their value in the second pair. Those in between are cut, so 848x480 becomes
            // 640x360.
            cw = w;
            ch = h;
        } else {
            cw = std::min(w, 640);
            ch = std::min(h, 360);
        }
    }
    if (out_w) *out_w = w;
    if (out_h) *out_h = h;
    if (out_clamped_w) *out_clamped_w = cw;
    if (out_clamped_h) *out_clamped_h = ch;
    return 0;
}

}  // namespace Orrery
