// Stream resolution levels: the bitrate model of encode control, the level
// table built from a few anchor configurations, and the encode configuration
// made from a scenario number. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/encode_types.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

inline constexpr int kMaxLevelTableSize = 255;
inline constexpr int kLevelWorkEntries = 8;

// The bitrate (bits/s) of a picture of width x height at `frame_rate` and
// quality factor `q`: 1,800,000 at 1280x720, 30 frames/s, q 1. An empty
// picture needs 0.
uint32_t ModelBitrate(uint32_t width, uint32_t height, float frame_rate, float q);

struct StepRange {
    uint32_t base;
    uint32_t low;
    uint32_t high;
    uint32_t step;
};
// The model's bitrate of a layer, its range from the minimum to the maximum
// rate, and the bitrate step between levels of that size.
StepRange StepAndRange(uint32_t width, uint32_t height, float frame_rate, float q, float low, float high,
                       float min_rate, float max_rate, bool fixedStep);

// The summed bitrate of a level's layers.
uint64_t LevelTotalBitrate(const EncodeLevel& level);

// Expands `anchor_count` anchors into at most 255 levels (`outLevels` holds
// 255); `anchorLevel[a]` receives the level that stands for anchor a (-1
// when none does). 0x80000001 for a null array. Anchors with no layer or more
// than five are skipped; the expansion keeps at most 8 work entries.
ErrorCode BuildLevelTable(const EncodeAnchor* anchors, uint8_t anchor_count, uint8_t variant, uint8_t fixedStep,
                          int32_t* anchorLevel, EncodeLevel* outLevels, uint32_t* out_count);

// Fills the configuration fields a scenario (0..4) decides; 0x80000001 above 4.
ErrorCode MakeEncodeConfig(uint32_t scenario, uint8_t is_content, uint8_t peer_limited, uint64_t options,
                           EncodeConfig* out);

}  // namespace Orrery
