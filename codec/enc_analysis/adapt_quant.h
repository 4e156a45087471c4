// Adaptive quantisation: a signed QP offset (level) per macroblock from how
// busy it is compared with the rest of the picture: flat macroblocks get
// negative levels, busy ones positive. Two measures from the picture
// statistics: the spatial variance of the samples and the variance of the
// absolute residual against the reference; six thresholds per measure from
// the picture's mean and a fixed table of ratios.
//
// Threads: the encoder core's picture thread; the slices only read the level
// buffer afterwards.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/pic_stats_data.h"
#include "codec/util/result.h"

namespace ns_avc {

namespace aq_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF32FFEFu);
inline constexpr ns_util::rvcResult kNoMbsThresholds = static_cast<ns_util::rvcResult>(0xFEE7FFF5u);
inline constexpr ns_util::rvcResult kNoMbsAverage = static_cast<ns_util::rvcResult>(0xFE89FFF5u);
inline constexpr ns_util::rvcResult kNoObject = static_cast<ns_util::rvcResult>(0xFF99FFEEu);
}  // namespace aq_error

class rvcCAdaptQuant {
public:
    using ClassifyFn = int32_t (*)(const uint16_t* values, int8_t* levels, const uint16_t* thresholds, int32_t count);
    using ClassifyTwoFn = int32_t (*)(const uint16_t* a, const uint16_t* b, int8_t* levels, const uint16_t* ta,
                                      const uint16_t* tb, int32_t count);
    using VarianceFn = uint32_t (*)(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count);

    rvcCAdaptQuant(int32_t instanceId, ns_util::rvcResult* result);
    virtual ~rvcCAdaptQuant();
    rvcCAdaptQuant(const rvcCAdaptQuant&) = delete;
    rvcCAdaptQuant& operator=(const rvcCAdaptQuant&) = delete;

    // aqMode: the layer configuration's aq_mode; width and height in samples.
    ns_util::rvcResult Alloc(uint32_t aqMode, int32_t width, int32_t height);
    void Free();
    ns_util::rvcResult Process(uint32_t aqMode, int32_t pictureWpFlag, const rvcPicStatsData* stats,
                               int32_t pictureType, int32_t qp);

    static ns_util::rvcResult CalcThresholds(uint32_t sum, int32_t count, const double* ratios, uint16_t* out);
    static int32_t ClassifyC(const uint16_t* values, int8_t* levels, const uint16_t* thresholds, int32_t count);
    static int32_t ClassifyTwoC(const uint16_t* a, const uint16_t* b, int8_t* levels, const uint16_t* ta,
                                const uint16_t* tb, int32_t count);
    static uint32_t VarianceC(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count);
    static uint32_t DiffVarianceC(const uint16_t* sads, const uint32_t* ssd, uint16_t* out, int32_t count);
    // Six spatial then six residual ratios by mode.
    static const double kRatios[3][12];

    const int8_t* levels() const { return levels_; }
    int8_t average_level() const { return average_; }
    uint8_t qp_ceiling() const { return ceiling_; }
    int32_t buffer_length() const { return bufferLength_; }
    int32_t mode() const { return mode_; }
    const uint16_t* spatial_thresholds() const { return spatialThresholds_; }
    const uint16_t* residual_thresholds() const { return residualThresholds_; }

protected:
    // The kernels a CPU word allows: SSE2 variances with bit 0x1, SSE4.1
    // classifications with bit 0x8 (the plain routines otherwise).
    void SelectKernels(uint32_t cpuWord);

    // The four kernel slots. rvcCAdaptQuantASM's operations of the same
    // names hide the two variance slots; they call them qualified.
    ClassifyFn Classify = ClassifyC;
    ClassifyTwoFn ClassifyTwo = ClassifyTwoC;
    VarianceFn Variance = VarianceC;
    VarianceFn DiffVariance = DiffVarianceC;

private:
    using PassFn = ns_util::rvcResult (rvcCAdaptQuant::*)();
    // The per-picture passes: levels from the spatial variance alone, or
    // from the spatial and the residual variance.
    ns_util::rvcResult ProcessSpatial();
    ns_util::rvcResult ProcessSpatioTemporal();
    PassFn spatialPass_ = &rvcCAdaptQuant::ProcessSpatial;
    PassFn spatioTemporalPass_ = &rvcCAdaptQuant::ProcessSpatioTemporal;
    int32_t instanceId_;
    int8_t* levels_ = nullptr;
    uint8_t ceiling_ = 51;
    int8_t average_ = 0;
    int32_t wMbs_ = 0, hMbs_ = 0, mbs_ = 0, bufferLength_ = 0;
    int32_t mode_ = 0;
    const rvcPicStatsData* stats_ = nullptr;
    uint16_t* spatial_ = nullptr;
    uint16_t* residual_ = nullptr;
    uint16_t residualThresholds_[8] = {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF};
    uint16_t spatialThresholds_[8] = {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF};
};

// The variant with vector kernels in its slots (SSE2 variances with bit 0x1,
// SSE4.1 classifications with bit 0x8), and the two variance slots as
// operations of their own.
class rvcCAdaptQuantASM : public rvcCAdaptQuant {
public:
    rvcCAdaptQuantASM(int32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord);
    ~rvcCAdaptQuantASM() override = default;

    // Spatial variances of `count` macroblocks from their sums and sums of
    // squares; returns their total.
    // The kernel runs on the even part of the count; an odd last macroblock
    // takes the plain formula.
    virtual uint32_t Variance(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count) const;
    // Residual variances from the SAD quadruples and SSDs; returns their total.
    virtual uint32_t DiffVariance(const uint16_t* sads, const uint32_t* ssd, uint16_t* out, int32_t count) const;

    // The routines in the slots (for tests).
    ClassifyFn classify_slot() const { return Classify; }
    ClassifyTwoFn classify_two_slot() const { return ClassifyTwo; }
    VarianceFn variance_slot() const { return rvcCAdaptQuant::Variance; }
    VarianceFn diff_variance_slot() const { return rvcCAdaptQuant::DiffVariance; }
};

// An rvcCAdaptQuantASM when the word's family field (bits 24..27) is 1 or 2,
// else the plain object with the plain routines.
rvcCAdaptQuant* rvcCreateAdaptQuant(int32_t instanceId, uint32_t cpuWord, ns_util::rvcResult* result);

}  // namespace ns_avc
