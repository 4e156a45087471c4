// Record parameter generators: behind an encode controller's output, when the
// sent layers are small while the capture is larger, hand out a copy of the
// controller's parameter set with one extra spatial layer for local
// recording; and tell which layers changed role between successive sets.
// CShareVideoRecordParamGen picks the extra layer's size from target sizes
// for shared content. Owned by one thread (the encoder's owner).
#pragma once

#include <cstdint>

#include "codec/util/encode_params.h"
#include "orrery/orrery/source/core/encode_types.h"

namespace Orrery {

using ns_util::EncodeLayerParams;
using ns_util::EncodeParamSet;

inline constexpr int kRecordStatusWords = 13;
inline constexpr uint32_t kRecordStateDisabled = 4;

class CRecordParamGen {
public:
    CRecordParamGen() { Init(); }
    virtual ~CRecordParamGen() = default;
    CRecordParamGen(const CRecordParamGen&) = delete;
    CRecordParamGen& operator=(const CRecordParamGen&) = delete;

    virtual bool Init();
    virtual bool Uninit();
    virtual void OnQualitySample(int32_t value);
    virtual bool SetCaptureFormat(int32_t width, int32_t height, float rate);
    // True when `out` is set (a set with the extra layer) or the layer roles
    // changed; `out` stays null when the source is to be encoded as it is.
    virtual bool GetParams(const EncodeParamSet** out);
    // `levels` and `count` are read by the share generator only.
    virtual bool SetStatus(const EncodeLevel* levels, uint32_t count, const uint32_t* status);

    void SetEnabled(bool b);
    void SetSource(const EncodeParamSet* set);
    const EncodeParamSet* GetOwnSet() const { return mode_ != 0 ? &ownSet.set : nullptr; }
    bool IsTopLayer(int32_t i) const;
    bool IsAddedLayer(int32_t i) const;
    void TakeChangedLayers(uint8_t out[5]);
    int32_t Mode() const { return mode_; }
    int32_t Quality() const { return quality_; }

    // Copies the header and every field of every layer record; the copy
    // shares the source's temporal-rate arrays.
    static void CopyParamSet(EncodeParamSet* dst, const EncodeParamSet* src);

protected:
    struct OwnedSet {
        EncodeParamSet set{};
        EncodeLayerParams layers[5]{};
        float rates[5][ns_util::kEncodeTemporalRates]{};
        void Reset();
    };
    struct Extra {
        int32_t width, height, bitrate;
        float rate;
    };

    // The extra layer for the current source, or mode 0.
    virtual int32_t ChooseExtra(int32_t old_mode, Extra* extra) const;
    virtual float RateFloor() const { return 1.0f; }
    virtual float ExtraRateCap(int32_t mode) const { return mode == 1 ? 24.0f : 12.0f; }
    virtual bool CapTemporalRates() const { return false; }
    bool Eligible() const;
    int32_t QualityThreshold(int32_t mode) const { return static_cast<int32_t>(85 * (mode == 1 ? 1.0 : 0.9)); }
    static uint64_t TopArea(const EncodeParamSet& s);
    void MarkChanged(const EncodeParamSet& old_set, const EncodeParamSet& new_set, bool flag);
    void MarkMove(const EncodeParamSet& old_set, const EncodeParamSet& new_set);

    uint8_t enabled_ = 0;
    const EncodeParamSet* source_ = nullptr;
    int32_t capture_width_ = 0, capture_height_ = 0;
    float capture_frame_rate_ = 0;
    int32_t quality_ = -1;
    OwnedSet ownSet, prevSet, lastSet;
    int32_t mode_ = 0;
    uint8_t dirty_ = 0;
    uint8_t changed_[5] = {};
    uint32_t status_[kRecordStatusWords] = {};
};

class CShareVideoRecordParamGen : public CRecordParamGen {
public:
    struct SizeRecord {
        int32_t width;
        int32_t height;
        int32_t reserved[2];
    };
    static constexpr uint32_t kMaxSizeRecords = 8;

    CShareVideoRecordParamGen() { Init(); }

    bool Init() override;
    void OnQualitySample(int32_t value) override;
    bool SetStatus(const EncodeLevel* levels, uint32_t count, const uint32_t* status) override;
    void SetSizeList(const SizeRecord* list, uint32_t count);
    int32_t ChainLength() const { return chainLength; }

protected:
    int32_t ChooseExtra(int32_t old_mode, Extra* extra) const override;
    float RateFloor() const override { return 0.1f; }
    float ExtraRateCap(int32_t) const override { return 25.0f; }
    bool CapTemporalRates() const override { return true; }

private:
    struct Target {
        int32_t width, height;
    };
    Target targets_[3] = {};
    int32_t chainLength = 0;
    SizeRecord sizes_[kMaxSizeRecords] = {};
    uint32_t size_count_ = 0;
};

}  // namespace Orrery
