// The colour adaption (video-processing algorithm 13): adapts the sample
// coding of a YUV picture, either the value range of an I420 picture (full
// range to video range or back) or the colour matrix of an NV12 or YUYV
// picture (BT.709 to BT.601). The colour converter runs it when a picture's
// colour tag differs from its colour mode.
//
// Threads: one Process at a time, on the caller's thread.
#pragma once

#include "codec/util/picture_desc.h"
#include "vpp/color_adaption_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCColorAdaption : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 13;
    // Param 0: int, 0 full to video range (the start), other values video to
    // full range. Param 1: two ints {2, 0}, BT.709 to BT.601.
    enum : int32_t { kParamRange = 0, kParamMatrix = 1 };

    static rvcCColorAdaption* Create(uint32_t cpu_word);
    explicit rvcCColorAdaption(uint32_t cpu_word);

    // `in` and `out` may describe the same picture.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;

    int32_t target() const { return target_; }
    int32_t source() const { return source_; }

private:
    const kernels::adaption::table* table_;
    int32_t range_ = 0;
    int32_t target_ = 1;
    int32_t source_ = 0;
};

}  // namespace ns_vpp
