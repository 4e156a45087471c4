// The video rate controller of rate-control modes 1 and 2: a lambda-domain
// rate model with picture budgets from the bit rate, the frame rate, the
// temporal layer and the recent history; picture QPs from the model (or a
// simple QP walk for static pictures); per-slice and per-basic-unit budgets
// and QPs; the model fitted after each picture and stored per temporal layer
// and complexity class; frame skipping.
//
// Threads: as rvcCRateCtrlBase. Slice operations touch only their slice's
// state; EndSlice lowers the picture's remaining budget only with one slice.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/bu_qp_calc.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_analysis/rate_history.h"
#include "codec/enc_analysis/rate_model.h"

namespace ns_avc {

namespace vrc_error {
inline constexpr ns_util::rvcResult kZeroFrameRate = static_cast<ns_util::rvcResult>(0xFCFAFFABu);
inline constexpr ns_util::rvcResult kNoFrameRateForBitRate = static_cast<ns_util::rvcResult>(0xFCE7FFF5u);
}  // namespace vrc_error

class rvcCVideoRateCtrl : public rvcCRateCtrlBase {
public:
    rvcCVideoRateCtrl(int32_t instanceId, ns_util::rvcResult* result, int32_t mode);
    ~rvcCVideoRateCtrl() override;

    ns_util::rvcResult Configure(const rvcEncLayerConfig* config) override;
    ns_util::rvcResult StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold, int32_t type4,
                                    int32_t temporalLayer, uint8_t referenceQp, int32_t referenceIdr) override;
    ns_util::rvcResult EndPicture(int32_t temporalLayer, int32_t pictureBits, int32_t* skipCount,
                                  int32_t* budgetFlag) override;
    ns_util::rvcResult StartSlice(int32_t ignored, int32_t slice, int32_t firstMb, int32_t lastMb,
                                  const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult EndSlice(int32_t ignored, int32_t slice, const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult GetMbQp(int32_t slice, int32_t mb, uint8_t* qp,
                               const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult UpdateMb(int32_t sliceType, int32_t slice, int32_t mb, uint8_t qpUsed,
                                const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult GetMbQpWpp(int32_t slice, int32_t mb, uint8_t* qp,
                                  const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult UpdateMbWpp(int32_t sliceType, int32_t slice, int32_t mb, uint8_t qpUsed,
                                   const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult PlanRowWpp(int32_t slice, int32_t rowFirstMb, int32_t row, int32_t rowMbs,
                                  const int32_t* rowBits, int32_t knownRows, rvcRcRowUnit* out) const override;
    uint8_t RowMbQpWpp(int32_t slice, const rvcRcRowUnit& row, int32_t rowMbs, int32_t rowBits) const override;
    ns_util::rvcResult AccountRowWpp(int32_t slice, const rvcRcRowUnit& row, int32_t rowMbs, int32_t bits) override;
    ns_util::rvcResult SetFrameRate(uint32_t fps1024) override;
    ns_util::rvcResult SetBitRate(uint32_t bitsPerSecond) override;
    ns_util::rvcResult SetTemporalLayers(int32_t count) override;
    ns_util::rvcResult SetPictureStats(int32_t intra, const rvcPicStatsData* stats) override;
    uint8_t ClampQp(int32_t rangeFlag, int32_t qp) override;
    ns_util::rvcResult SetSliceLayout(int32_t count, const ns_util::rvcCPairList* layout) override;
    void SetPictureSad(uint32_t sad) override;
    ns_util::rvcResult AllocSliceState(int32_t count) override;
    void FreeSliceState() override;

    // Internal steps, open for tests.
    void ApplyMode(int32_t mode);
    void ComputeLayerWeights(const rvcEncLayerConfig* config);
    int32_t PredictedTarget(int32_t top, int32_t layer, int32_t position);
    int32_t IntraQp(int32_t timeFactor);
    bool IsStaticPicture(int32_t complexity) const;

    // Views for the core and tests.
    uint32_t bit_rate() const { return bitRate_; }
    int32_t complexity() const { return complexity_; }
    int32_t picture_target() const { return pictureTarget_; }
    int32_t bu_size() const { return buSize_; }
    int32_t model_mode() const { return modelMode_; }
    int32_t fallback() const { return fallback_; }
    uint8_t picture_qp() const { return pictureQp_; }
    uint8_t reference_qp() const { return referenceQp_; }
    int32_t overshoot_level() const { return overshoot_; }
    int32_t layer_weight_mode() const { return layerWeightMode_; }
    const int32_t* layer_weights() const { return layerWeights_; }
    int32_t weight_sum() const { return weightSum_; }
    int32_t window_position() const { return windowPos_; }
    int32_t base_layer_budget() const { return baseBudget_; }
    const rvcCRateHistory& history() const { return history_; }
    rvcCRateHistory& history() { return history_; }
    const rvcRcModel& predicted_model() const { return predModel_; }
    const rvcRcModel& intra_model() const { return intraModel_; }
    const rvcCParamEstMethods& estimator() const { return estimator_; }
    // The per-slice arrays (null before the first slice layout).
    const int32_t* slice_mbs() const { return sliceMbs_; }
    const int32_t* slice_targets() const { return sliceTarget_; }
    const int32_t* slice_remaining() const { return sliceRemaining_; }
    const rvcRcUnitRecord* slice_budgets() const { return sliceBudget_; }
    const uint32_t* slice_complexities() const { return sliceComplexity_; }
    const uint64_t* slice_qp_sums() const { return qpSum_; }
    const uint64_t* slice_mbs_coded() const { return mbCoded_; }

private:
    struct ModelEntry {
        int32_t flag = 0;
        int32_t complexity = 0;  // 0: empty
        uint8_t qp = 0;
        rvcRcModel model{0, 0};
    };
    // A macroblock's QP from slice i's state (touches only that slice's entries).
    ns_util::rvcResult SliceMbQp(int32_t i, int32_t mb, uint8_t* qp, const ns_base::rvcCEncBitstream* writer);
    void SelectModel(int32_t intra, int32_t complexity, const ModelEntry* row, rvcRcModel* model, int8_t* qp) const;
    int32_t Pixels() const { return mbs_ * 256; }
    double W() const { return 1.0 / ComplexityFactor(complexity_); }
    uint64_t PerFrame() const { return frameRate_ ? uint64_t{bitRate_} * 1024 / frameRate_ : 0; }
    // A budget from the time since the last picture with a 1/1024 factor k,
    // held to the window position's share with the low-complexity variant.
    int32_t TimeBudget(int32_t k) const;

    int32_t weightScale_ = 1000;
    int32_t wMbs_ = 0, hMbs_ = 0, buSize_ = 0, mbs_ = 0;
    uint8_t intraBudgetFactor_ = 3;
    int32_t complexity_ = 1;
    int64_t intraBegun_ = 0;
    int32_t predCount_[4] = {};
    int32_t windowPos_ = -1;
    int32_t windowPhase_ = -1;
    int32_t pictureTarget_ = 0, pictureRemaining_ = 0;
    // Per-slice arrays, one entry per slice of the capacity (aligned tagged
    // blocks; the measurers and calculators are owned through their arrays).
    int32_t* sliceMbs_ = nullptr;        // macroblocks in the slice
    int32_t* sliceTarget_ = nullptr;     // bits
    int32_t* sliceRemaining_ = nullptr;  // bits
    rvcCSliceBuInfo** measurers_ = nullptr;
    rvcCBuQpCalcNew** calcs_ = nullptr;
    uint64_t* qpSum_ = nullptr;
    uint64_t* mbCoded_ = nullptr;
    rvcRcUnitRecord* sliceBudget_ = nullptr;
    uint32_t* sliceComplexity_ = nullptr;
    int32_t modelMode_ = 1, fallback_ = 0, fallbackOvershoot_ = 0;
    uint8_t fallbackQp_ = 28;
    int32_t type4_ = 0;
    int32_t frameSkipping_ = 0, highSkip_ = 0, intraLowQp_ = 0;
    rvcCFrameQpCalc frameQpCalc_;  // the first intra picture's QP and each layer's start QP
    int64_t lastPictureTime_ = 0;
    int32_t minQpRaise_ = 0;
    rvcCRateHistory history_;
    uint32_t spanUs_ = 1000000;
    int32_t lowerBound_ = 2;
    int32_t layerRates_[3] = {};
    int32_t layerWeights_[3] = {};
    int32_t weightSum_ = 0;
    int32_t layerWeightMode_ = 0;
    int32_t lowComplexity_ = 0;
    uint8_t skipThreshold_ = 2;
    int32_t overshoot_ = 0;
    double lastPredLambda_ = 0, lastIntraLambda_ = 0;
    rvcRcModel predModel_{0.5, -0.6};
    rvcRcModel intraModel_{4.0, -1.2};
    rvcCParamEstMethods estimator_;
    double lastBpp_ = 0, lastMult_ = 0;
    ModelEntry predTable_[5][4];
    ModelEntry intraTable_[4];
    uint8_t lastMbQp_ = 28;
    int8_t baseAvgQp_ = -1;
    int32_t jump_ = 0;
    int32_t baseBudget_ = 0;
    // Fallback pictures: the QP of a macroblock once its slice's target is
    // spent (what GetMbQp gives then), for the wavefront row plan.
    uint8_t fallbackOverrunQp_ = 28;
};

}  // namespace ns_avc
