// The camera encode adaptor: turns a receiver's capability items into a
// one-layer parameter set for the encoder, and lets an embedded encode
// controller adapt the level to bandwidth, delivery and load within the size
// the capabilities allow. Plain object (no virtual operations), owned by one
// thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/encode_adaptor_caps.h"
#include "orrery/orrery/source/core/encode_controller.h"
#include "orrery/orrery/source/core/stream_levels.h"

namespace Orrery {

// The encoder's per-layer report as the adaptor receives it.
struct EncoderLayerReport {
    uint32_t frame;
    uint8_t failed;
    uint8_t layer;
    uint8_t qp;
    uint8_t reserved;
};

class CCameraEncodeAdaptor {
public:
    static constexpr uint32_t kMaxLayerReports = 5;

    CCameraEncodeAdaptor() { Init(0); }
    ~CCameraEncodeAdaptor() { Uninit(); }
    CCameraEncodeAdaptor(const CCameraEncodeAdaptor&) = delete;
    CCameraEncodeAdaptor& operator=(const CCameraEncodeAdaptor&) = delete;

    bool Init(uint32_t mode);
    void Uninit();
    void SetFlagA(bool b);
    void SetAllow1080p(bool b);
    bool SetCaptureFormat(uint32_t width, uint32_t height, float rate);
    void SetMaxFrameRate(float rate);
    void SetCapabilityItem(uint32_t item, uint32_t value);
    void SetSizeList(const SizeEntry* list, uint32_t count) { caps_.SetSizeList(list, count); }
    void SetOptions(uint32_t v) { caps_.options = v; }
    void SetBitrateCap(uint32_t bitrate);
    bool GetEncodeParams(const EncodeParamSet** out);
    bool GetParams(const EncodeParamSet** out, uint32_t* outExtra) const { return caps_.GetParams(out, outExtra); }
    void SetDirty(bool b);
    void OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra, uint32_t selector,
                          uint8_t* outDown);
    // At most five reports (one per layer) are taken from one call.
    void OnLayerStats(const EncoderLayerReport* records, uint32_t count);
    void OnCpuReport(const CpuReport& report);
    void SetOverrides(int32_t width, int32_t height, int32_t bitrate, float rate);

    const EncodeAdaptorCaps& Caps() const { return caps_; }
    CEncodeController& Controller() { return controller_; }
    uint32_t LevelCount() const { return level_count_; }
    const EncodeLevel* Levels() const { return levels_; }

private:
    void ConfigureLevels(const SizeEntry* list, uint32_t count, int32_t width, int32_t height);
    float LayerRate(float controller_rate) const;

    EncodeAdaptorCaps caps_;
    CEncodeController controller_;
    uint32_t mode_ = 0;
    uint8_t flagA = 0, allow1080p = 0;
    float max_frame_rate_ = 0;
    int32_t anchorLevel[4] = {-1, -1, -1, -1};
    EncodeLevel levels_[kMaxLevelTableSize]{};
    uint32_t level_count_ = 0;
    int32_t chosen_width_ = 0, chosen_height_ = 0;
    int32_t overrideWidth = 0, overrideHeight = 0, overrideBitrate = 0;
    float overrideRate = 0;
    int aspectRow = 0;
};

}  // namespace Orrery
