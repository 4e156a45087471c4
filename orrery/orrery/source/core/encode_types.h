// The records of encode control: the anchor configurations a level table is
// built from, the level-table entry, and the controller's configuration.
// Plain layouts copied and compared whole (explicit padding, no holes).
#pragma once

#include <cstdint>

namespace Orrery {

inline constexpr int kMaxEncodeLayers = 5;

// One anchor configuration: per layer, size, rate and the bitrate model's
// inputs; the top layer is layer layerCount - 1.
struct EncodeAnchor {
    uint32_t layerCount;
    uint32_t width[kMaxEncodeLayers];
    uint32_t height[kMaxEncodeLayers];
    float frameRate[kMaxEncodeLayers];
    float qualityFactor[kMaxEncodeLayers];
    float lowFactor[kMaxEncodeLayers];
    float highFactor[kMaxEncodeLayers];
    float minFrameRate[kMaxEncodeLayers];
    float maxFrameRate[kMaxEncodeLayers];
};

// One level: a complete simulcast configuration of up to five layers.
struct EncodeLevel {
    uint32_t layerCount;
    uint32_t width[kMaxEncodeLayers];
    uint32_t height[kMaxEncodeLayers];
    float frameRate[kMaxEncodeLayers];
    uint32_t bitrate[kMaxEncodeLayers];
    uint32_t bitrateB[kMaxEncodeLayers];
    uint32_t bitrateC[kMaxEncodeLayers];
    uint8_t temporalHint[kMaxEncodeLayers];
    uint8_t padding[3];
};
static_assert(sizeof(EncodeLevel) == 132);

struct EncodeConfig {
    int32_t scenario;
    uint32_t peerRuleOff;
    uint32_t lowLatency;
    uint32_t auxFlag;
    uint32_t dualChannel;
    int32_t auxValues[3];
    int32_t width;
    int32_t height;
    uint8_t isContent;
    uint8_t peerLimited;
    uint8_t padding[6];
    uint64_t options;
};
static_assert(sizeof(EncodeConfig) == 56);

}  // namespace Orrery
