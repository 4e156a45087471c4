// The share encode adaptor: computes a one-layer parameter set for shared
// content from a receiver's capability items, the capture format and a
// quality-degradation level (0..14) that trades bitrate and frame rate for
// delivery. Plain object (no virtual operations), owned by one thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/encode_adaptor_caps.h"

namespace Orrery {

class CShareEncodeAdaptor {
public:
    static constexpr int32_t kMaxQualityLevel = 14;

    CShareEncodeAdaptor() { Init(0); }
    CShareEncodeAdaptor(const CShareEncodeAdaptor&) = delete;
    CShareEncodeAdaptor& operator=(const CShareEncodeAdaptor&) = delete;

    bool Init(uint32_t mode);
    void Uninit() { caps_.SetSizeList(nullptr, 0); }
    void SetLowRate(bool b);
    void SetLimitToCapture(bool b);
    void SetThirtyFps(bool b);
    bool SetCaptureFormat(uint32_t width, uint32_t height, float rate);
    void SetCapabilityItem(uint32_t item, uint32_t value) { caps_.ApplyItem(item, value, true); }
    void SetSizeList(const SizeEntry* list, uint32_t count) { caps_.SetSizeList(list, count); }
    void SetOptions(uint32_t v) { caps_.options = v; }
    void SetBitrateCap(uint32_t bitrate);
    bool GetEncodeParams(const EncodeParamSet** out);
    bool GetParams(const EncodeParamSet** out, uint32_t* outExtra) const { return caps_.GetParams(out, outExtra); }
    void SetDirty(bool b) { caps_.dirty = b; }
    void SetOverrides(int32_t width, int32_t height);
    void SetForcedTemporalCount(int32_t count) { forcedTemporalCount = count; }
    void RaiseQualityLevel() { UpdateQualityLevel(true, 100); }
    // good / total of what was delivered; a total of 0 is no sample.
    void OnQualityRatio(uint32_t total, uint32_t good);

    const EncodeAdaptorCaps& Caps() const { return caps_; }
    int32_t QualityLevel() const { return qualityLevel; }
    float SizedRate() const { return sizedRate; }

private:
    void UpdateQualityLevel(bool force, uint32_t percent);
    int32_t RateCap() const { return thirtyFps ? 30 : 25; }

    EncodeAdaptorCaps caps_;
    uint32_t mode_ = 0;
    uint8_t lowRate = 0, limitToCapture = 0, thirtyFps = 0;
    SizeEntry size_a_{}, size_b_{}, size_final_{};
    float sizedRate = 0, finalRate = 1.0f;
    int32_t temporalCount = 1, forcedTemporalCount = 0;
    int32_t qualityLevel = 0;
    uint32_t last_raise_time_ = 0, last_drop_time_ = 0;
    int32_t overrideWidth = 0, overrideHeight = 0;
};

}  // namespace Orrery
