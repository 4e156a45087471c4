/*
 * Turns a receiver's capability items into limits and then into the fields of an encoder layer.
 * ApplyItem scales each value to the units of the H.264 level table and stores it; Limits,
 * EffectiveMaxBitrate and FillCapabilityFields later combine it with what the level itself allows,
 * the larger of the two winning. The level item has to come before the maxima, because it clears
 * them. Changes are only flagged here, for the owner to act on.
 */
#include "orrery/orrery/source/core/encode_adaptor_caps.h"

#include <algorithm>

namespace Orrery {

// The defaults leave the array pointers null, so they are aimed at this record's own arrays
// afterwards. A plain copy of the record would still point into the source.
void EncodeAdaptorCaps::Reset() {
    *this = EncodeAdaptorCaps{};
    for (int i = 0; i < 5; ++i) {
        layers[i].nTemporalFrameRate = rates[i];
        headroom[i].second = 51;
    }
    set.pLayers = layers;
}

const H264LevelLimits& EncodeAdaptorCaps::Level() const {
    // An unset level (-1) reads as the first table entry, so callers that must tell the two apart
    // test levelIndex themselves.
    return kH264Levels[std::clamp(levelIndex, 0, kH264LevelCount - 1)];
}

void EncodeAdaptorCaps::ApplyItem(uint32_t item, uint32_t value, bool store_zero_profile) {
    switch (item) {
        case kProfile:
            // A zero profile never changes the profile in use; at most it clears the raw copy, and
            // nothing is marked dirty.
            if (value == 0) {
                if (store_zero_profile) raw.profile = 0;
                return;
            }
            raw.profile = value;
            profileIdc = CapabilityProfileIdc(value);
            // A new profile invalidates the level, so kMaxMbps, kMaxFs and kMaxDpb reach only the
            // raw block until a level item follows.
            levelIndex = -1;
            dirty = 1;
            return;
        case kLevel:
            raw.level = value;
            levelIndex = CapabilityLevelIndex(value, 0);  // an unknown level reads as level 1
            levelIdc = kH264Levels[levelIndex].levelIdc;
            // A level starts afresh: maxima received before it are discarded.
            item7 = item8 = 1100;
            maxMbps = maxFs = maxDpb = maxBr = cpb = maxSmbps = 0;
            item9 = 0;
            maxRate = 0;
            break;
        case kMaxMbps:
            raw.maxMbps = value;
            // Counted in steps of 500 macroblocks per second and kept only above the level's own
            // limit: 100 gives 50000, which counts against a limit of 40000 but not against
            // 108000.
            if (levelIndex >= 0 && uint64_t{value} * 500 > Level().maxMbps) maxMbps = uint64_t{value} * 500;
            break;
        case kMaxFs:
            raw.maxFs = value;
            if (levelIndex >= 0 && uint64_t{value} * 256 > Level().maxFs) maxFs = uint64_t{value} * 256;
            break;
        case kMaxDpb:
            raw.maxDpb = value;
            // Steps of 256/3 macroblocks: 54 gives 54 * 256 / 3 = 4608. Multiplying first keeps
            // the division exact for longer.
            if (levelIndex >= 0 && uint64_t{value} * 256 / 3 > Level().maxDpbMbs) maxDpb = uint64_t{value} * 256 / 3;
            break;
        case kMaxBr:
            raw.maxBr = value;
            maxBr = uint64_t{value} * 30000;
            cpb = uint64_t{value} * 30000 / 384000 * 1000000;
            break;
        case kMaxSmbps:
            raw.maxSmbps = value;
            maxSmbps = uint64_t{value} * 500;
            break;
        case kItem7:
            item7 = value;
            dirty = 1;
            return;
        case kItem8:
            raw.extra = value;
            item8 = value;
            dirty = 1;
            return;
        case kItem9:
            item9 = value;
            dirty = 1;
            return;
        case 10:
        case 11:
            dirty = 1;
            return;
        case kMaxRate:
            raw.maxFs = value;
            // The item is in hundredths, so 3000 means 30.0.
            maxRate = static_cast<float>(value) / 100.0f;
            break;
        default:
            return;
    }
    capsDirty = 1;
    dirty = 1;
}

// Zero means no limit on either side. With a level maxBr of 14000 (14,000,000 bit/s) and a cap of
// 2,000,000 the answer is 2,000,000; with no cap it is 14,000,000.
uint64_t EncodeAdaptorCaps::EffectiveMaxBitrate() const {
    const uint64_t b = levelIndex < 0 ? maxBr : std::max<uint64_t>(maxBr, uint64_t{Level().maxBr} * 1000);
    if (b != 0 && bitrateCap != 0) return std::min<uint64_t>(b, bitrateCap);
    return bitrateCap != 0 ? bitrateCap : b;
}

// Works with hysteresis, one flag per layer count. For a total of 1,000,000 the flag is set below
// 1,300,000 and cleared above 1,500,000; in between it keeps its value, so small bitrate changes
// do not toggle it.
void EncodeAdaptorCaps::UpdateHeadroomFlag() {
    if (!paramsValid) return;
    const int n = std::clamp(set.nSpatialLayerNum, 1, 5);
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) total += static_cast<uint64_t>(std::max(set.pLayers[i].nBitrate, 0));
    Headroom& h = headroom[n - 1];
    const uint8_t old = h.flag;
    if (h.flag) {
        if (effectiveMaxBitrate > static_cast<uint64_t>(1.5 * static_cast<double>(total))) h.flag = 0;
    } else if (effectiveMaxBitrate < static_cast<uint64_t>(1.3 * static_cast<double>(total))) {
        h.flag = 1;
    }
    // A different layer count is reported too, because another flag then applies.
    if (h.flag != old || n != headroomLayers) headroomChanged = 1;
    headroomLayers = n;
}

void EncodeAdaptorCaps::SetSizeList(const SizeEntry* list, uint32_t count) {
    sizes.clear();
    if (list != nullptr && count > 0) sizes.assign(list, list + count);
}

bool EncodeAdaptorCaps::GetParams(const EncodeParamSet** out, uint32_t* outExtra) const {
    if (outExtra) *outExtra = 0;
    if (out == nullptr) return false;
    *out = paramsValid ? &set : nullptr;
    return paramsValid != 0;
}

EffectiveLimits EncodeAdaptorCaps::Limits() const {
    const H264LevelLimits& l = Level();
    return {std::max<uint64_t>(maxMbps, l.maxMbps), std::max<uint64_t>(maxFs, l.maxFs),
            std::max<uint64_t>(maxDpb, l.maxDpbMbs)};
}

// Expects profile, level and item8 to have been applied already.
void EncodeAdaptorCaps::FillCapabilityFields(EncodeLayerParams& l) const {
    l.nFixQp = -1;
    l.stRandomAccessCtrl = {0, 0, -1};
    l.nLayerComplexityLevel = 2;
    // H.264 Baseline has no CABAC, so it alone gets the other entropy mode.
    l.nEntropyCodingMode = profileIdc == kH264Baseline ? 1 : 0;
    l.stSliceThreadInfoCtrl = {static_cast<int32_t>(item8), {0, 0}};
    l.nCodecMode = 0;
    l.nProfileIdx = profileIdc == kH264Baseline ? 0 : profileIdc == kH264Main ? 1 : 2;
    l.nLevelIdx = static_cast<uint8_t>(levelIndex);
    // The rate limits are passed on only when the option bit is set and a static limit was
    // received; otherwise both are 0. The 64-bit values are capped before they are narrowed.
    if ((options & 1u) && maxSmbps != 0) {
        const uint64_t level_mbps = Level().maxMbps;
        l.nMaxMbps = static_cast<uint32_t>(std::min<uint64_t>(std::max(maxMbps, level_mbps), UINT32_MAX));
        l.nMaxStaticMbps = static_cast<uint32_t>(std::min<uint64_t>(std::max(maxSmbps, level_mbps), UINT32_MAX));
    } else {
        l.nMaxMbps = l.nMaxStaticMbps = 0;
    }
    l.nToolsControlFlag = 0;
}

}  // namespace Orrery
