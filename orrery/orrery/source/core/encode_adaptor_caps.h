// What the camera and share encode adaptors share: a receiver's H.241-style
// capability items decoded into effective limits (and kept raw), the
// effective maximum bitrate, the bitrate-headroom flags and the adaptor's own
// one-layer parameter set. A plain record owned by its adaptor (one thread).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/encode_params.h"
#include "orrery/orrery/source/core/capability_sizing.h"

namespace Orrery {

using ns_util::EncodeLayerParams;
using ns_util::EncodeParamSet;

struct EncodeAdaptorCaps {
    // Capability items.
    enum Item : uint32_t {
        kProfile = 0,
        kLevel = 1,
        kMaxMbps = 2,
        kMaxFs = 3,
        kMaxDpb = 4,
        kMaxBr = 5,
        kMaxSmbps = 6,
        kItem7 = 7,
        kItem8 = 8,
        kItem9 = 9,
        kMaxRate = 12,
    };
    static constexpr uint8_t kH264Baseline = 66, kH264Main = 77;

    int32_t levelIndex = -1;
    uint8_t profileIdc = 0;
    uint16_t levelIdc = 0;
    uint64_t maxMbps = 0, maxFs = 0, maxDpb = 0, maxBr = 0, cpb = 0, maxSmbps = 0;
    uint32_t item7 = 1100, item8 = 1100, item9 = 0;
    float maxRate = 0;
    uint32_t bitrateCap = 0;
    CapabilityBlock raw{};
    CapabilitySummary summary{};
    uint8_t summaryValid = 0;
    uint32_t summaryBuilds = 0;
    std::vector<SizeEntry> sizes;
    uint32_t options = 0;
    uint64_t effectiveMaxBitrate = 0;
    struct Headroom {
        uint8_t flag;
        uint8_t second;
    } headroom[5]{};  // per layer count 1..5
    uint8_t headroomChanged = 0;
    int32_t headroomLayers = 0;

    uint8_t dirty = 0, paramsValid = 0, capsDirty = 0;
    uint32_t captureWidth = 0, captureHeight = 0;
    float captureFrameRate = 0;

    EncodeParamSet set{};
    EncodeLayerParams layers[5]{};
    float rates[5][ns_util::kEncodeTemporalRates]{};


    void Reset();
    // Applies one item; answers whether it marks the capabilities changed
    // (`capsDirty`); every item but the ignored ones marks `dirty`.
    void ApplyItem(uint32_t item, uint32_t value, bool store_zero_profile);
    uint64_t EffectiveMaxBitrate() const;
    void UpdateHeadroomFlag();
    void SetSizeList(const SizeEntry* list, uint32_t count);
    bool GetParams(const EncodeParamSet** out, uint32_t* outExtra) const;
    const SizeEntry* List() const { return sizes.empty() ? nullptr : sizes.data(); }
    uint32_t ListCount() const { return static_cast<uint32_t>(sizes.size()); }
    EffectiveLimits Limits() const;
    // The fields both adaptors give layer 0 (profile, level, entropy,
    // rate-limit fields, slice threads).
    void FillCapabilityFields(EncodeLayerParams& l) const;
    const H264LevelLimits& Level() const;
};

}  // namespace Orrery
