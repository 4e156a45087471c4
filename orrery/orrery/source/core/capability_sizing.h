// Encode sizes from a receiver's H.264 capabilities (profile, level, custom
// limits in H.241 units, optional preferred sizes): the camera and shared-
// content sizes that stay within the H.264 level limits, and the short
// capability summary sent back. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace Orrery {

// H.264 level limits (Table A-1), levels 1, 1b, 1.1 ... 5.1 in that order.
struct H264LevelLimits {
    uint32_t maxMbps;     // macroblocks per second
    uint16_t levelIdc;
    uint16_t maxFs;       // macroblocks per frame
    uint32_t maxDpbMbs;   // macroblocks in the decoded-picture buffer
    uint32_t maxBr;       // kbit/s
};
inline constexpr int kH264LevelCount = 16;
extern const H264LevelLimits kH264Levels[kH264LevelCount];
// The H.241 level value of each level.
extern const uint16_t kH241LevelValues[kH264LevelCount];

struct CapabilityBlock {
    uint32_t profile;    // low 16 bits: H.241 profile mask; else profile_idc << 16
    uint32_t level;      // low 16 bits: H.241 level value; else level_idc << 16
    uint32_t maxMbps;    // units of 500 macroblocks/s
    uint32_t maxSmbps;   // units of 500
    uint32_t maxFs;      // units of 256 macroblocks
    uint32_t maxDpb;     // units of 32,768 bytes (x 256 / 3 macroblocks)
    uint32_t maxBr;
    uint32_t extra;
};

struct CapabilitySummary {
    uint8_t profileIdc;
    uint8_t levelIndex;
    uint16_t widthMbs;
    uint16_t heightMbs;
    uint8_t flagA;
    uint8_t flagB;
    uint16_t extra;
};

struct SizeEntry {
    int32_t width;
    int32_t height;
};

// Options word bits.
inline constexpr uint32_t kCapsOneFps = 1u << 0;
inline constexpr uint32_t kCapsNoDpbLimit = 1u << 1;
inline constexpr uint32_t kCapsNoMbpsLimit = 1u << 2;

uint8_t CapabilityProfileIdc(uint32_t profile);
// The level index; `unknown` when the value names no level.
int CapabilityLevelIndex(uint32_t level, int unknown);

// The limits of level index L raised by the block's custom limits.
struct EffectiveLimits {
    uint64_t mbps;
    uint64_t fs;
    uint64_t dpb;
};
EffectiveLimits EffectiveLimitsFor(const CapabilityBlock& block, int level_index);

// Camera sizing: the largest candidate (or list entry) within the limits.
// Answers the candidate or list index, -1 when no list entry fits.
int CameraEncodeSize(int level_index, int row, const EffectiveLimits& limits, int32_t rate_cap, uint32_t options,
                     bool allow_1080p, const SizeEntry* list, uint32_t count, int32_t* out_w, int32_t* out_h);

// Shared-content sizing for `rate` frames/s; true when the size in (io_w,
// io_h) changed. `outBudget` receives the macroblocks per frame allowed.
bool ShareEncodeSize(int32_t rate, int level_index, int32_t capture_w, int32_t capture_h, const EffectiveLimits& limits,
                     int32_t rate_cap, const SizeEntry* list, uint32_t count, int32_t* io_w, int32_t* io_h,
                     uint64_t* outBudget);

void ClampShareSize(bool limit_to_capture, bool full_hd, int32_t capture_w, int32_t capture_h, int32_t* io_w,
                    int32_t* io_h);
bool ExceedsFullHdRate(int32_t rate, int level_index, uint64_t max_mbps);

// The four helper operations (slots 2 to 5 of the entry object's helper).
int32_t GetCameraCapabilitySummary(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                   uint32_t ignored, uint32_t options, uint8_t allow_1080p,
                                   CapabilitySummary* out);
int32_t GetShareCapabilitySummary(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                  uint8_t five_fps, uint32_t ignored, uint8_t thirty_fps, uint32_t options,
                                  CapabilitySummary* out);
int32_t GetCameraEncodeSize(const CapabilityBlock* block, const SizeEntry* list, uint32_t count, uint32_t ignored,
                            uint32_t options, uint8_t allow_1080p, uint32_t ignored2, uint32_t ignored3,
                            int32_t* out_w, int32_t* out_h, int32_t* out_clamped_w, int32_t* out_clamped_h);
int32_t GetShareEncodeSize(const CapabilityBlock* block, const SizeEntry* list, uint32_t count, uint8_t five_fps,
                           uint32_t options, uint32_t ignored, uint8_t limit_to_capture, uint8_t thirty_fps,
                           int32_t capture_w, int32_t capture_h, int32_t* out_w, int32_t* out_h,
                           int32_t* out_clamped_w, int32_t* out_clamped_h);

}  // namespace Orrery
