/*
 * Detects a global brightness change between two pictures and prepares what is needed to predict
 * across it. Alloc sets the picture size and, in mode 1, the padded plane for the weighted
 * reference, so it has to run before Detect. Detect sums the current luma, compares it with the
 * sum kept from the previous picture, turns the ratio into a weight and fills the caller's table
 * and the plane. Reset withdraws the proposal through the table pointer that Detect stored.
 */
#include "codec/enc_analysis/weighted_pred.h"

#include <new>

#include "codec/util/aligned_memory.h"
#include "codec/util/yuv_picture.h"

namespace ns_avc {

rvcCEncWeightedPred::rvcCEncWeightedPred(int32_t instanceId, uint32_t cpuWord)
    : ns_codec::rvcCWeightedPredictDetect(cpuWord), instanceId_(instanceId) {}

// A virtual call in a destructor stays in this class, so an override of Free in a derived class is
// not reached from here.
rvcCEncWeightedPred::~rvcCEncWeightedPred() { Free(); }

// Gives null when memory runs out; otherwise the caller owns the object.
rvcCEncWeightedPred* rvcCreateEncWeightedPred(int32_t instanceId, uint32_t cpuWord) {
    return new (std::nothrow) rvcCEncWeightedPred(instanceId, cpuWord);
}

ns_util::rvcResult rvcCEncWeightedPred::Free() {
    ns_util::rvcAlignedFree(block_);
    block_ = nullptr;
    plane_ = nullptr;
    return 0;
}

ns_util::rvcResult rvcCEncWeightedPred::Alloc(const rvcEncWpSettings& settings, const int32_t& width,
                                              const int32_t& height) {
    Free();
    mode_ = settings.wp_detect;
    width_ = width;
    height_ = height;
    if (mode_ != 1) return 0;
    // Each side is rounded up to a multiple of 32 plus 64 for the borders: 1920x1080 gives
    // 1984x1152.
    const int64_t pw = (int64_t{width} + 95) & ~int64_t{31}, ph = (int64_t{height} + 95) & ~int64_t{31};
    if (width <= 0 || height <= 0) return wp_error::kMemory;
    block_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(pw * ph),
                                                             ns_util::rvcTag(0x47, uint32_t(instanceId_))));
    if (block_ == nullptr) return wp_error::kMemory;
    pitch_ = pw;
    // Skips 32 rows and 32 columns, the border that Detect pads around the picture.
    plane_ = block_ + 32 * pw + 32;
    return 0;
}

// The sum stays exact up to 16,843,009 samples of 255; a larger plane could wrap it.
uint32_t rvcCEncWeightedPred::PlaneSum(const uint8_t* plane, int64_t stride, int32_t width, int32_t height) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) sum += plane[y * stride + x];
    return sum;
}

void rvcCEncWeightedPred::WeightScale(uint8_t* out, const uint8_t* in, int64_t stride, int32_t width, int32_t height,
                                      int32_t weight) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Weight 32 leaves a sample unchanged. With weight 40, sample 100 gives 4016 >> 5 =
            // 125, and 250 gives 313, held to 255.
            const int32_t v = (weight * in[y * stride + x] + 16) >> 5;
            out[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

// Clearing the flags is enough to switch weighting off, so old weights may stay in the table. The
// table of the last Detect must still exist when this is called.
void rvcCEncWeightedPred::Reset() {
    decision_ = 0;
    if (table_ == nullptr) return;
    table_->w[rvcPredWeightTable::kLumaDenom] = 0;
    table_->w[rvcPredWeightTable::kChromaDenom] = 0;
    table_->w[rvcPredWeightTable::kLumaFlag + refIndex_] = 0;
    table_->w[rvcPredWeightTable::kChromaFlag + refIndex_] = 0;
}

ns_util::rvcResult rvcCEncWeightedPred::Detect(const rvcEncWpSettings& settings, rvcPredWeightTable* table,
                                               rvcWpPicture* current, const rvcWpPicture* previous,
                                               const uint8_t* referenceLuma, int32_t /*reserved*/,
                                               int32_t backgroundPercent) {
    if (settings.wp_detect != mode_) {
        const ns_util::rvcResult r = Alloc(settings, width_, height_);
        if (ns_util::rvcFailed(r)) return r;
    }
    table_ = table;
    refIndex_ = 0;
    Reset();
    if (mode_ != 1 || table == nullptr || current == nullptr) return 0;
    const uint32_t sumRef = previous != nullptr ? previous->luma_sum : 0;
    const auto sumCur = static_cast<uint32_t>(Sum(current->luma, current->stride, width_, height_));
    // Stored before the early returns below, because this picture may be the next call's previous
    // one even when no weight is proposed.
    current->luma_sum = sumCur;
    if (backgroundPercent > 5 || sumRef == 0 || sumCur == 0) return 0;
    // This is 32 x current / reference, rounded to nearest: sums of 1,250,000 and 1,000,000 give
    // 40. The products need 64 bits.
    const int64_t w = (64 * int64_t{sumCur} + sumRef) / (2 * int64_t{sumRef});
    if (w > 127) return 0;
    int32_t decision;
    // A forced decision replaces only the test for w != 32; the returns above still apply. Forcing
    // 1 can therefore propose the neutral weight 32.
    if (control_ != nullptr && control_->disable == 0 && control_->decision != nullptr)
        decision = control_->decision->forced_wp_decision;
    else
        decision = w != 32 ? 1 : 0;
    if (decision == 0) return 0;
    decision_ = decision;
    auto& t = table->w;
    t[rvcPredWeightTable::kLumaDenom] = 5;
    t[rvcPredWeightTable::kChromaDenom] = 5;
    t[rvcPredWeightTable::kLumaWeight] = static_cast<int8_t>(w);
    t[rvcPredWeightTable::kLumaOffset] = 0;
    t[rvcPredWeightTable::kLumaFlag] = settings.wp_mode == 1 ? 1 : 0;
    // 32 at denominator 5 is a factor of one, so chroma stays unweighted, in line with its zero
    // flag.
    t[rvcPredWeightTable::kCbWeight] = t[rvcPredWeightTable::kCrWeight] = 32;
    t[rvcPredWeightTable::kCbOffset] = t[rvcPredWeightTable::kCrOffset] = 0;
    t[rvcPredWeightTable::kChromaFlag] = 0;
    if (plane_ != nullptr && referenceLuma != nullptr) {
        // The reference shares the weighted plane's stride (the encoder's pictures of this size).
        ApplyWeight(plane_, referenceLuma, pitch_, width_, height_, static_cast<int32_t>(w));
        ns_util::rvcPadBorderGeneric(plane_, width_, height_, pitch_, 32, 32);
    }
    return 0;
}

}  // namespace ns_avc
