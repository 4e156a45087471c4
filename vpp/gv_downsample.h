// Gv down-sampling (video-processing algorithm 17): scales the crop of one
// picture onto the crop of another of the same format through the bilinear
// scaler (algorithm 2) or the cubic resampler (algorithm 5). A 16:9 input
// wider than 640 is first reduced to a 640 x 360 I420 picture of its own;
// an output 480 wide then takes the bilinear scaler, any other width the
// cubic one. The routes, for input crop iw x ih and output width ow:
//   not 16:9, or ow == 480 with iw != 1280  -> bilinear in -> out
//   16:9, iw > 640                          -> bilinear in -> 640 x 360,
//                                              then as below from there
//   ow == 480                               -> bilinear -> out
//   otherwise                               -> cubic -> out
//
// Threads: one caller thread, one Process at a time; the scalers keep
// their own thread managers.
#pragma once

#include "vpp/bilinear_scaler.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCGvdownsample : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 17;

    // Null when a scaler cannot be made.
    static rvcCGvdownsample* Create(uint32_t cpu_word);
    ~rvcCGvdownsample() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

    // The 640 x 360 picture of the last two-pass route (for tests).
    const rvcVppPicDesc& intermediate() const { return mid_; }

private:
    rvcCGvdownsample();
    std::unique_ptr<rvcCBilinear> bilinear_;
    std::unique_ptr<rvcCUpsample> cubic_;
    rvcVppPicDesc mid_;
    int32_t mid_area_ = 0;
};

}  // namespace ns_vpp
