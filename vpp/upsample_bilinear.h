// The bilinear up-sampler (video-processing algorithm 25): enlarges the crop
// of a planar picture into the crop of another of the same format by an
// integer or half-integer factor with bilinear interpolation at 1/16-sample
// resolution (positions anchored at the top-left corner, fractions and
// results truncated, the right and bottom edges repeating the last column
// and row). Every other ratio, reductions included, goes to the cubic
// resampler it owns (algorithm 5). Formats: 13 and 0x600 (three full-size
// planes), 0x500 (I420) and 0xd00 (one plane); crop sizes must be even.
//
// Threads: everything runs on the caller's thread, one Process at a time.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "vpp/upsample_bilinear_kernels.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCUpSampleBilinear : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 25;
    // The mode of a call.
    static constexpr uint32_t kModeResample = 0x20000000;
    static constexpr uint32_t kModeCopy = 0x80000000;
    static constexpr uint32_t kMode2x = 0x80000001;
    static constexpr uint32_t kMode3x = 0x80000002;
    static constexpr uint32_t kMode4x = 0x80000003;
    static constexpr uint32_t kModeInteger = 0x40000000;
    static constexpr uint32_t kModeHalf = 0x40000001;

    static rvcCUpSampleBilinear* Create(uint32_t cpu_word);
    explicit rvcCUpSampleBilinear(uint32_t cpu_word);
    ~rvcCUpSampleBilinear() override;
    rvcCUpSampleBilinear(const rvcCUpSampleBilinear&) = delete;
    rvcCUpSampleBilinear& operator=(const rvcCUpSampleBilinear&) = delete;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult Run(void*) override { return 0; }

    // The mode of the last Process (kModeResample before the first).
    uint32_t mode() const { return mode_; }
    // The mode for input crop w x h and output crop W x H.
    static uint32_t ModeFor(int32_t w, int32_t h, int32_t out_w, int32_t out_h);

private:
    rvcResult Interpolate(const rvcVppPicDesc& in, const rvcVppPicDesc& out, int32_t planes, int32_t chroma_shift);
    rvcResult PadPlanes(const rvcVppPicDesc& in, int32_t planes, int32_t chroma_shift);

    std::unique_ptr<rvcCUpsample> resampler_;
    const kernels::upsample_bilinear::table* table_;
    std::unique_ptr<int16_t[]> column_fractions_, row_fractions_;
    int32_t fraction_capacity_[2] = {0, 0};
    double built_ratio_[2] = {1.0, 1.0};
    bool fractions_built_ = false;
    std::unique_ptr<uint8_t[]> padded_;
    int64_t padded_capacity_ = 0;  // bytes per plane
    int64_t padded_stride_[3] = {0, 0, 0};
    std::unique_ptr<int16_t[]> inter_;
    int64_t inter_capacity_ = 0;  // samples per plane
    uint32_t mode_ = kModeResample;
    ns_util::rvcCThreadMgrWrapper threads_;
};

}  // namespace ns_vpp
