// Sharpen (video-processing algorithm 10): an unsharp mask on the luma of a
// picture (3x3 blur, then the difference between input and blur added back
// at half strength where it exceeds 3); the chroma planes are copied. No
// tunable parameters. Kernels in sharpen_kernels.h.
//
// Threads: stateless; objects may be shared.
#pragma once

#include "vpp/sharpen_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCSharpen : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 10;
    // GetParam: int, always 1.
    static constexpr int32_t kParamEnabled = 0x80001;

    static rvcCSharpen* Create(uint32_t cpu_word);
    explicit rvcCSharpen(uint32_t cpu_word);

    // I420, I444, NV12 or single-plane (0xd00) pictures of one format and
    // crop size; the luma areas must not overlap.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult GetParam(int32_t param, void* value) override;

    uint32_t setting() const { return setting_; }

private:
    uint32_t setting_ = kernels::sharpen::kDefaultSetting;
    const kernels::sharpen::table* table_;
};

}  // namespace ns_vpp
