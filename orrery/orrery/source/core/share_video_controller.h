// The encode controller of shared screen or window content sent as video:
// the encode controller's decisions plus a frame-rate reduction driven by
// delivery, an undo of level rises while delivery is imperfect, a rate-excess
// window that sets the largest drop per step, a peer-rate state that picks two
// or three temporal layers for content, its own temporal rates (with a mode
// for content carrying share flags) and a fixed complexity level.
//
// No lock: as CEncodeController, every operation runs on the owner's thread.
#pragma once

#include <cstdint>
#include <map>

#include "orrery/orrery/source/core/encode_controller.h"

namespace Orrery {

class CShareVideoController : public CEncodeController {
public:
    CShareVideoController();
    ~CShareVideoController() override;

    bool Init(uint32_t mode) override;
    bool SetLevelTable(const EncodeLevel* levels, uint32_t count, const EncodeConfig* config) override;
    bool SetCaptureFormat(uint32_t width, uint32_t height, float frame_rate) override;
    void SetBandwidth(uint32_t bitrate, uint16_t metric, uint32_t selector) override;
    void SetPeerMaxBitrate(uint32_t bitrate) override;
    void GetStatus(uint32_t* out) override;
    bool GetTemporalRates(const EncodeLevel& level, EncodeLayerParams* layer_params, int32_t layer, float* out_rate,
                          int8_t* out_count, float* outRates) override;
    // Up to three flags: bytes 0, 1, 2; any non-zero byte after them sets the
    // third. Answers the number of flags set.
    virtual uint32_t SetShareFlags(uint32_t length, const uint8_t* bytes);

    // `out_below` receives 1 when the sent rate stayed below the bandwidth
    // over the rate window.
    void OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra, uint32_t selector,
                          uint8_t* out_below);
    bool IsConfiguredSize(uint32_t width, uint32_t height) const;
    void SaveSelection();
    void RestoreSelection();

    int32_t FpsLevel() const { return fpsLevel; }
    int32_t PeerState() const { return peerState; }
    int32_t MaxDropPerStep() const { return maxDropPerStep; }

protected:
    void AdjustFilledParams(const EncodeLevel& level, EncodeParamSet* out) override;

private:
    void ResetShareState();
    int UpdateFpsLevel(int32_t quality);
    int32_t RateExcess(uint32_t sent, uint32_t extra, uint32_t selector, uint8_t* out_below);
    bool RateLooksLow(uint64_t rate, uint64_t kbps) const;
    void UpdatePeerState();

    int32_t fpsLevel = 0;
    uint32_t lastFpsUpTime = 0, lastFpsDownTime = 0;
    struct Saved {
        uint32_t lastDown, lastUp;
        uint8_t qosBoost, dirty;
        int32_t target, current;
    } saved_{0, 0, 0, 0, -1, -1};
    std::map<int32_t, int32_t> excessWindow;
    uint8_t shareFlagA = 0, shareFlagB = 0, shareFlagC = 0;
    int32_t peerState = 0;
    uint8_t peerOn = 0;
    uint32_t lastPeerChangeTime = 0;
    uint8_t rateWindowOn = 1;
};

}  // namespace Orrery
