// The bilinear scaler (video-processing algorithm 3): shrinks the crop of one
// picture into the smaller crop of another picture of the same format, or
// copies a crop of the same size; NV12 input may also become the packed
// {0, Y, U, V} format 0xc00 while shrinking. Exact ratios of 2, 3, 4, 5, 8,
// 4/3 and 3/2 in both directions take fixed-weight filters on planar
// formats; every other ratio interpolates on a centred grid. Outputs larger
// than 640 x 360 are cut into stripes of rows that run on the thread manager.
//
// Threads: Process, SetParam and the destructor come from the owner's thread,
// one Process at a time; during Process the pool's workers call Run with
// distinct job records.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCBilinear : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 3;
    // The packed {0, Y, U, V} output of NV12 input.
    static constexpr int32_t kFormat0Yuv = ns_util::VIDEOFMT_0YUV;
    // The single 8-bit plane.
    static constexpr int32_t kFormatGrey = ns_util::VIDEOFMT_GREY;

    static rvcCBilinear* Create(uint32_t cpu_word);
    explicit rvcCBilinear(uint32_t cpu_word);
    ~rvcCBilinear() override;
    rvcCBilinear(const rvcCBilinear&) = delete;
    rvcCBilinear& operator=(const rvcCBilinear&) = delete;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // Stripe entry of the thread manager: the argument is a job record.
    rvcResult Run(void* argument) override;

    // The stripe count of the last Process (for tests).
    int32_t thread_count() const { return thread_count_; }
    // The name of the kernel form chosen from the constructor's word ("ref", "sse41", "avx2").
    const char* kernel_form() const { return form_name_; }
    // For tests: as if the machine had `cores` cores.
    void SetCoresForTest(int32_t cores) { threads_.SetCoresForTest(cores); }

    // Plane layout of one call, shared by its stripes.
    struct layout {
        bool i420 = false;
        bool nv12_to_packed = false;
        int32_t bytes_per_pixel = 1;
        int32_t planes = 1;
        int32_t shift_x = 0, shift_y = 0;
    };
    struct rect {
        int32_t x, y, w, h;
    };
    struct job {
        const rvcVppPicDesc* in = nullptr;
        const rvcVppPicDesc* out = nullptr;
        const layout* lay = nullptr;
        rect area{0, 0, 0, 0};
    };

private:
    const char* form_name_ = "ref";
    void ScaleRect(const job& j);
    bool ExactRatio(const job& j);

    const kernels::bilinear::table* table_;
    int32_t thread_count_ = 1;
    ns_util::rvcCThreadMgrWrapper threads_;
    job jobs_[8];
    uint8_t* luma_ = nullptr;
    int64_t luma_capacity_ = 0;
};

}  // namespace ns_vpp
