/*
 * Gives each 16x16 macroblock a signed level that says how busy it is compared with the picture
 * average. Alloc fixes the macroblock count and buffers for a mode, and Process then runs once per
 * picture, reallocating when the mode changes. A pass turns picture statistics into per-macroblock
 * variances, scales their average by a row of ratios into six thresholds, and counts how many
 * thresholds each macroblock reaches. The levels stay in a member buffer beside their average.
 * Classification goes through replaceable function slots, while the passes call the plain variance
 * routines directly.
 */
#include "codec/enc_analysis/adapt_quant.h"

#include <cstring>
#include <new>

#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

// The row is the mode. Entries 0 to 5 scale the spatial average and entries 6 to 11 the residual
// average. The -1.0 entries yield no usable threshold; ProcessSpatioTemporal overwrites those
// three results.
const double rvcCAdaptQuant::kRatios[3][12] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978, 0.023943, 0.0968, 0.212399, -1.0, -1.0, -1.0},
    {0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481, 0.023943, 0.0968, 0.212399, 0.423962, 0.935786,
     3.949194},
};

rvcCAdaptQuant::rvcCAdaptQuant(int32_t instanceId, ns_util::rvcResult* result) : instanceId_(instanceId) {
    if (result != nullptr) *result = 0;
}

rvcCAdaptQuant::~rvcCAdaptQuant() { Free(); }

// Every slot first gets its plain routine, so a word with no matching bits still leaves all four
// callable. The two bits are tested independently, each replacing its own pair.
void rvcCAdaptQuant::SelectKernels(uint32_t cpuWord) {
    Classify = ClassifyC;
    ClassifyTwo = ClassifyTwoC;
    Variance = VarianceC;
    DiffVariance = DiffVarianceC;
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse2) {
        Variance = aq_forms::rvcCAdaptQuantASM_kernel2_sse2;
        DiffVariance = aq_forms::rvcCAdaptQuantASM_kernel3_sse2;
    }
    if (cpuWord & ns_util::cpuflag::sse41) {
        Classify = aq_forms::rvcCAdaptQuantASM_kernel0_sse41;
        ClassifyTwo = aq_forms::rvcCAdaptQuantASM_kernel1_sse41;
    }
#else
    (void)cpuWord;
#endif
}

rvcCAdaptQuantASM::rvcCAdaptQuantASM(int32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord)
    : rvcCAdaptQuant(instanceId, result) {
    SelectKernels(cpuWord);
}

uint32_t rvcCAdaptQuantASM::Variance(const uint16_t* sums, const uint32_t* squares, uint16_t* out,
                                     int32_t count) const {
    // The slot is handed an even count and a last odd macroblock goes to the plain routine: for
    // count 7 the slot does 0 to 5 and VarianceC does 6.
    const int32_t even = count & ~1;
    uint32_t total = rvcCAdaptQuant::Variance(sums, squares, out, even);
    if (even < count) total += VarianceC(sums + even, squares + even, out + even, 1);
    return total;
}

uint32_t rvcCAdaptQuantASM::DiffVariance(const uint16_t* sads, const uint32_t* ssd, uint16_t* out,
                                         int32_t count) const {
    const int32_t even = count & ~1;
    uint32_t total = rvcCAdaptQuant::DiffVariance(sads, ssd, out, even);
    // Four SADs belong to each macroblock, so sads advances four times as far as ssd and out.
    if (even < count) total += DiffVarianceC(sads + 4 * even, ssd + even, out + even, 1);
    return total;
}

// Bits 24 to 27 of cpuWord choose the class: 1 or 2 gives the ASM one, anything else the plain
// one. The caller owns the returned object; null comes back when allocation or construction fails,
// with the reason in result if it was supplied.
rvcCAdaptQuant* rvcCreateAdaptQuant(int32_t instanceId, uint32_t cpuWord, ns_util::rvcResult* result) {
    ns_util::rvcResult r = 0;
    const uint32_t family = (cpuWord >> 24) & 0xFu;
    rvcCAdaptQuant* p = family == 1 || family == 2 ? new (std::nothrow) rvcCAdaptQuantASM(instanceId, &r, cpuWord)
                                                   : new (std::nothrow) rvcCAdaptQuant(instanceId, &r);
    if (p == nullptr) r = aq_error::kNoObject;
    if (result != nullptr) *result = r;
    if (p != nullptr && ns_util::rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

void rvcCAdaptQuant::Free() {
    ns_util::rvcAlignedFree(levels_);
    ns_util::rvcAlignedFree(spatial_);
    ns_util::rvcAlignedFree(residual_);
    // Cleared because Free runs again on the next Alloc and in the destructor, which must not see
    // released blocks.
    levels_ = nullptr;
    spatial_ = residual_ = nullptr;
}

ns_util::rvcResult rvcCAdaptQuant::Alloc(uint32_t aqMode, int32_t width, int32_t height) {
    Free();
    mode_ = static_cast<int32_t>(aqMode);
    // Partial macroblocks are dropped, so a width of 40 gives 2. Either dimension below 16 gives a
    // count of zero.
    wMbs_ = width >> 4;
    hMbs_ = height >> 4;
    mbs_ = wMbs_ > 0 && hMbs_ > 0 ? wMbs_ * hMbs_ : 0;
    bufferLength_ = mbs_ + 8;
    ceiling_ = mode_ == 1 ? 36 : (mode_ == 2 ? 37 : 51);
    if (mode_ == 0) return 0;
    const auto n = static_cast<size_t>(bufferLength_);
    const auto owner = static_cast<uint32_t>(instanceId_);
    levels_ = static_cast<int8_t*>(ns_util::rvcAlignedCalloc(n, ns_util::rvcTag(0xBB, owner)));
    bool ok = levels_ != nullptr;
    if (mode_ == 1 || mode_ == 2) {
        residual_ = static_cast<uint16_t*>(ns_util::rvcAlignedCalloc(2 * n, ns_util::rvcTag(0xC1, owner)));
        spatial_ = static_cast<uint16_t*>(ns_util::rvcAlignedCalloc(2 * n, ns_util::rvcTag(0xC4, owner)));
        ok = ok && residual_ != nullptr && spatial_ != nullptr;
    }
    // A partial set of buffers is released as a whole.
    if (!ok) {
        Free();
        return aq_error::kMemory;
    }
    return 0;
}

ns_util::rvcResult rvcCAdaptQuant::CalcThresholds(uint32_t sum, int32_t count, const double* ratios, uint16_t* out) {
    if (count == 0) return aq_error::kNoMbsThresholds;
    for (int i = 0; i < 6; ++i) {
        const double v = static_cast<double>(sum) * ratios[i] / static_cast<double>(count);
        // Adding one after truncation keeps thresholds from non-negative ratios at 1 or more, so a
        // zero variance always lands in the lowest class. With sum 1000, count 10 and ratio
        // 0.707996, 70.7996 becomes 71.
        const auto t = static_cast<int32_t>(v) + 1;
        // As unsigned, a negative value becomes huge and is clamped to 0xFFFF like any oversized
        // one.
        const auto u = static_cast<uint32_t>(t);
        out[i] = static_cast<uint16_t>(u < 0xFFFFu ? u : 0xFFFFu);
    }
    return 0;
}

// Levels run from -3 to 3. In mode 1 an average of 100 gives thresholds 8, 33, 71, 142, 312 and
// 1317; a value of 100 reaches three of them and gets level 0.
int32_t rvcCAdaptQuant::ClassifyC(const uint16_t* values, int8_t* levels, const uint16_t* t, int32_t count) {
    int32_t total = 0;
    for (int32_t m = 0; m < count; ++m) {
        int32_t reached = 0;
        for (int i = 0; i < 6; ++i) reached += values[m] >= t[i] ? 1 : 0;
        levels[m] = static_cast<int8_t>(reached - 3);
        total += levels[m];
    }
    return total;
}

int32_t rvcCAdaptQuant::ClassifyTwoC(const uint16_t* a, const uint16_t* b, int8_t* levels, const uint16_t* ta,
                                     const uint16_t* tb, int32_t count) {
    int32_t total = 0;
    for (int32_t m = 0; m < count; ++m) {
        int32_t reached = 0;
        for (int i = 0; i < 6; ++i) reached += (a[m] >= ta[i] ? 1 : 0) + (b[m] >= tb[i] ? 1 : 0);
        // Twelve comparisons centred on zero give -6 to 6.
        levels[m] = static_cast<int8_t>(reached - 6);
        total += levels[m];
    }
    return total;
}

uint32_t rvcCAdaptQuant::VarianceC(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int32_t count) {
    uint32_t total = 0;
    for (int32_t m = 0; m < count; ++m) {
        // Shifting by 8 divides by the 256 pixels of a macroblock. A sum of 2560 and squares of
        // 30720 give mean 10 and variance 120 - 100 = 20.
        const uint16_t mean = static_cast<uint16_t>(sums[m] >> 8);
        out[m] = static_cast<uint16_t>(static_cast<uint16_t>(squares[m] >> 8) - static_cast<uint16_t>(mean * mean));
        total += out[m];
    }
    return total;
}

uint32_t rvcCAdaptQuant::DiffVarianceC(const uint16_t* sads, const uint32_t* ssd, uint16_t* out, int32_t count) {
    uint32_t total = 0;
    for (int32_t m = 0; m < count; ++m) {
        // The four 8x8 SADs add up to the macroblock total, so the mean here is the mean absolute
        // difference.
        const uint32_t s = uint32_t{sads[4 * m]} + sads[4 * m + 1] + sads[4 * m + 2] + sads[4 * m + 3];
        const uint16_t mean = static_cast<uint16_t>(s >> 8);
        out[m] = static_cast<uint16_t>(static_cast<uint16_t>(ssd[m] >> 8) - static_cast<uint16_t>(mean * mean));
        total += out[m];
    }
    return total;
}

ns_util::rvcResult rvcCAdaptQuant::Process(uint32_t aqMode, int32_t pictureWpFlag, const rvcPicStatsData* stats,
                                           int32_t pictureType, int32_t qp) {
    // Only the pointer is kept, so the statistics must stay valid while the pass runs.
    stats_ = stats;
    if (static_cast<int32_t>(aqMode) != mode_) {
        // Multiplying by 16 undoes the shift in Alloc, so the macroblock counts survive a mode
        // change.
        const ns_util::rvcResult r = Alloc(aqMode, wMbs_ * 16, hMbs_ * 16);
        if (ns_util::rvcFailed(r)) return r;
    }
    if (mode_ == 0) {
        average_ = 0;
        return 0;
    }
    if (pictureType == 4 || qp < 24) {
        average_ = 0;
        // Clears levels left by an earlier picture, so they agree with the zero average.
        std::memset(levels_, 0, static_cast<size_t>(bufferLength_));
        return 0;
    }
    // This also keeps the mode within the rows of kRatios.
    if (mode_ != 1 && mode_ != 2) return 0;  // only the level buffer: nothing to measure
    return pictureWpFlag == 1 ? (this->*spatialPass_)() : (this->*spatioTemporalPass_)();
}

ns_util::rvcResult rvcCAdaptQuant::ProcessSpatial() {
    if (stats_ == nullptr || stats_->sum == nullptr || stats_->sum_sq == nullptr) return aq_error::kNoMbsAverage;
    // The passes measure with the plain routines; the slots serve the
    // classifications.
    const uint32_t total = VarianceC(stats_->sum, stats_->sum_sq, spatial_, mbs_);
    ns_util::rvcResult r = CalcThresholds(total, mbs_, kRatios[mode_], spatialThresholds_);
    if (ns_util::rvcFailed(r)) return r;
    const int32_t sum = Classify(spatial_, levels_, spatialThresholds_, mbs_);
    if (mbs_ == 0) return aq_error::kNoMbsAverage;
    // Division truncates toward zero: a sum of -7 over 4 macroblocks averages -1.
    average_ = static_cast<int8_t>(sum / mbs_);
    return 0;
}

ns_util::rvcResult rvcCAdaptQuant::ProcessSpatioTemporal() {
    if (stats_ == nullptr || stats_->sum == nullptr || stats_->sum_sq == nullptr || stats_->sad8x8 == nullptr ||
        stats_->ssd == nullptr)
        return aq_error::kNoMbsAverage;
    const uint32_t spatialTotal = VarianceC(stats_->sum, stats_->sum_sq, spatial_, mbs_);
    ns_util::rvcResult r = CalcThresholds(spatialTotal, mbs_, kRatios[mode_], spatialThresholds_);
    if (ns_util::rvcFailed(r)) return r;
    const uint32_t residualTotal = DiffVarianceC(stats_->sad8x8, stats_->ssd, residual_, mbs_);
    r = CalcThresholds(residualTotal, mbs_, kRatios[mode_] + 6, residualThresholds_);
    if (ns_util::rvcFailed(r)) return r;
    // Mode 1 has just three residual ratios. At 0xFFFF the upper thresholds are reached only by a
    // residual of 65535, so residual activity otherwise adds at most three steps. Without this, a
    // residual average of 1 would turn -1.0 into threshold 0, which every macroblock reaches.
    if (mode_ == 1) residualThresholds_[3] = residualThresholds_[4] = residualThresholds_[5] = 0xFFFF;
    const int32_t sum = ClassifyTwo(spatial_, residual_, levels_, spatialThresholds_, residualThresholds_, mbs_);
    if (mbs_ == 0) return aq_error::kNoMbsAverage;
    average_ = static_cast<int8_t>(sum / mbs_);
    return 0;
}

}  // namespace ns_avc
