// The colour converter (video-processing algorithm 1): converts the crop of
// one picture into the equally sized crop of another picture of a different
// layout, through I420 where no direct converter exists. Pictures are cut into
// up to eight stripes of even rows that run on the thread manager.
//
// Threads: Process, SetParam and the destructor come from the owner's thread,
// one Process at a time; during Process the pool's workers call Run with
// distinct stripe indices.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "vpp/color_adaption.h"
#include "vpp/color_kernels.h"
#include "vpp/color_planning.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCColorSpaceCvt : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 1;
    enum : int32_t { kParamColourMode = 0, kParamThreads = 64, kParamShareThreads = 0x70001 };

    static rvcCColorSpaceCvt* Create(uint32_t cpu_word);
    explicit rvcCColorSpaceCvt(uint32_t cpu_word);
    ~rvcCColorSpaceCvt() override;
    rvcCColorSpaceCvt(const rvcCColorSpaceCvt&) = delete;
    rvcCColorSpaceCvt& operator=(const rvcCColorSpaceCvt&) = delete;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // Stripe entry of the thread manager: the argument is the stripe index.
    rvcResult Run(void* argument) override;

    // The plan of the last Process (for tests and the tool).
    int32_t stripe_count() const { return stripe_count_; }
    int32_t picture_count() const { return picture_count_; }
    int32_t thread_count() const { return thread_count_; }
    int32_t colour_mode() const { return colour_mode_; }
    // The name of the kernel form chosen from the constructor's word ("ref", "sse41", "avx2").
    const char* kernel_form() const { return form_name_; }
    // For tests: as if the machine had `cores` cores (also the default thread count).
    void SetCoresForTest(int32_t cores);

private:
    const char* form_name_ = "ref";
    rvcResult RunStripe(int32_t index);
    // Bytes of the scratch parts before the adaption picture (pivot, packed).
    static int64_t ScratchBefore(int32_t in_format, int32_t out_format, int32_t w, int32_t h);
    rvcResult EnsureScratch(int32_t in_format, int32_t out_format, int32_t w, int32_t h, bool adaption);
    rvcResult RunStripes();
    rvcResult PlanStages(uint8_t* in_planes[4], const int64_t in_strides[3], uint8_t* out_planes[4],
                         const int64_t out_strides[3], int32_t w, int32_t h, int32_t in_format, int32_t out_format);
    rvcResult ConvertStripe(int32_t index);
    rvcResult ConvertStage(const rvcStripe& src, const rvcStripe& dst);
    // The stage routines of one stripe (the copies are in color_planning.h).
    rvcResult rvcConvertYuvToI420(const rvcStripe& src, const rvcStripe& dst);
    rvcResult rvcConvertI420ToYuv(const rvcStripe& src, const rvcStripe& dst);
    rvcResult rvcConvertI444ToRgb(const rvcStripe& src, const rvcStripe& dst);
    // NV12 to NV21 or back: Y copied, the chroma pairs swapped; 0xF9ADFFFF
    // for another target, 0xF9B6FFBD (after converting) below 16 wide.
    rvcResult rvcSwapNv12Nv21(const rvcStripe& src, const rvcStripe& dst);
    rvcResult ConvertI420ToRgb(const rvcStripe& src, const rvcStripe& dst);
    rvcResult rvcConvertRgbToI420(const rvcStripe& src, const rvcStripe& dst);
    rvcResult ConvertRgbToPlanar(const rvcStripe& src, const rvcStripe& dst);

    const kernels::color::table* table_;
    int32_t colour_mode_ = 1;
    int32_t scratch_capacity_ = 0;
    uint8_t* scratch_ = nullptr;
    uint32_t cpu_word_;
    ns_util::rvcCThreadMgrWrapper threads_;
    // Made at the first picture whose colour tag needs a range correction.
    std::unique_ptr<rvcCColorAdaption> adaption_;
    int32_t thread_count_ = 1;
    int32_t default_threads_ = 1;
    int32_t stripe_count_ = 0;
    int32_t picture_count_ = 0;
    rvcStripe plan_[4][rvcMaxStripes];
    rvcResult stripe_result_[rvcMaxStripes] = {};
};

}  // namespace ns_vpp
