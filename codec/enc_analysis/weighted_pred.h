// The weighted-prediction decision for inter pictures: a global brightness
// change (a fade) gives one luma weight at denominator 5 from the ratio of
// the mean luma of the current and the previous source picture, a weighted
// copy of the reference luma plane and the prediction-weight table entries
// for the slice header. The encoder core confirms the proposal by comparing
// statistics against the weighted and the plain reference, or calls Reset.
//
// Threads: the encoder core's picture thread.
#pragma once

#include <cstdint>

#include "codec/avc/detect/picture_detectors.h"
#include "codec/enc_analysis/enc_layer_config.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/util/result.h"

namespace ns_avc {

// 130 words in pred_weight_table order for list 0 (16 per reference index).
struct rvcPredWeightTable {
    enum : int32_t {
        kLumaDenom = 0, kChromaDenom = 1, kLumaFlag = 2, kLumaWeight = 18, kLumaOffset = 34, kChromaFlag = 50,
        kCbWeight = 66, kCrWeight = 82, kCbOffset = 98, kCrOffset = 114, kWords = 130
    };
    int32_t w[kWords] = {};
};

// A source picture's luma and the luma sum kept in its analysis record.
struct rvcWpPicture {
    const uint8_t* luma = nullptr;
    int64_t stride = 0;
    int32_t width = 0, height = 0;
    uint32_t luma_sum = 0;
};

// The encoder's external control record: a decision record and a switch
// that turns the forced decision off when non-zero.
struct rvcEncControlRecord {
    const rvcRcExternalQp* decision = nullptr;
    uint16_t disable = 0;
};

namespace wp_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFFAAFFEFu);
}

// The luma sum and the weighting go through the detector base's kernel
// slots (SSE2 forms where the CPU word has SSE2).
class rvcCEncWeightedPred : public ns_codec::rvcCWeightedPredictDetect {
public:
    rvcCEncWeightedPred(int32_t instanceId, uint32_t cpuWord);
    ~rvcCEncWeightedPred() override;
    rvcCEncWeightedPred(const rvcCEncWeightedPred&) = delete;
    rvcCEncWeightedPred& operator=(const rvcCEncWeightedPred&) = delete;

    virtual ns_util::rvcResult Alloc(const rvcEncWpSettings& settings, const int32_t& width, const int32_t& height);
    virtual ns_util::rvcResult Free();
    ns_util::rvcResult Detect(const rvcEncWpSettings& settings, rvcPredWeightTable* table, rvcWpPicture* current,
                              const rvcWpPicture* previous, const uint8_t* referenceLuma, int32_t reserved,
                              int32_t backgroundPercent);
    void Reset();
    void SetControlRecord(const rvcEncControlRecord* record) { control_ = record; }

    // Plain kernels: the sum of a plane, and clamp((w x s + 16) >> 5) of every sample.
    static uint32_t PlaneSum(const uint8_t* plane, int64_t stride, int32_t width, int32_t height);
    static void WeightScale(uint8_t* out, const uint8_t* in, int64_t stride, int32_t width, int32_t height,
                            int32_t weight);

    int32_t decision() const { return decision_; }
    const uint8_t* weighted_luma() const { return plane_; }
    int64_t weighted_stride() const { return pitch_; }

private:
    int32_t instanceId_;
    rvcPredWeightTable* table_ = nullptr;
    uint8_t* block_ = nullptr;
    uint8_t* plane_ = nullptr;
    int64_t pitch_ = 0;
    int32_t decision_ = 0;
    int32_t width_ = 0, height_ = 0;
    int32_t mode_ = 0;
    uint8_t refIndex_ = 0;
    const rvcEncControlRecord* control_ = nullptr;
};

rvcCEncWeightedPred* rvcCreateEncWeightedPred(int32_t instanceId, uint32_t cpuWord);

}  // namespace ns_avc
