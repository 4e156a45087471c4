// The cubic resampler (video-processing algorithm 5): resizes the crop of one
// picture into the crop of another of the same format at any ratio, up or
// down, with a separable cubic filter (cubic convolution, a = -0.5) whose
// support widens with the shrinking ratio. A horizontal pass turns the input
// rows into a 16-bit intermediate picture at the output width; a vertical
// pass turns that into the output. The 14-bit weights are worked out once per
// geometry and kept. Odd crops are allowed.
//
// Threads: everything runs on the caller's thread, one Process at a time.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "vpp/upsample_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_vpp {

class rvcCUpsample : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 5;
    enum : int32_t { kParamStrength = 0 };

    static rvcCUpsample* Create(uint32_t cpu_word);
    explicit rvcCUpsample(uint32_t cpu_word);
    ~rvcCUpsample() override;
    rvcCUpsample(const rvcCUpsample&) = delete;
    rvcCUpsample& operator=(const rvcCUpsample&) = delete;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    // Param 0: int percent, the strength of the filter's widening (100 by default).
    rvcResult SetParam(int32_t param, void* value) override;
    // No stripes run on other threads.
    rvcResult Run(void*) override { return 0; }

    // The weights of one axis for the current geometry.
    struct axis {
        int32_t taps = 0;
        int32_t out = 0;
        std::unique_ptr<int16_t[]> weights;  // out x taps, zero past each window
        std::unique_ptr<int32_t[]> first;    // window start per output sample
        std::unique_ptr<int32_t[]> end;      // window end (exclusive)
    };
    // For tests: the tables of the last Process.
    const axis& x_axis() const { return x_; }
    const axis& y_axis() const { return y_; }
    // The name of the kernel form chosen from the constructor's word ("ref", "sse2", "ssse3", "avx2").
    const char* kernel_form() const { return form_name_; }

private:
    const char* form_name_ = "ref";
    rvcResult BuildTables(int32_t in_w, int32_t in_h, int32_t out_w, int32_t out_h);
    void ScalePlane(const uint8_t* src, int64_t src_stride, int32_t in_w, int32_t in_h, uint8_t* dst,
                    int64_t dst_stride, int32_t out_w, int32_t out_h, int32_t bpp, int64_t batch_rows, int32_t slot);
    // The horizontal pass of a one-channel plane row by row through the row
    // kernel, each row just before the vertical pass first needs it:
    // PrepareRows works out the windows (false where the row kernel does not
    // apply), HorizontalRows fills intermediate rows [from, to).
    bool PrepareRows(int32_t in_w, int32_t out_w, int32_t slot);
    void HorizontalRows(const uint8_t* src, int64_t src_stride, int32_t in_w, int32_t out_w, int32_t from, int32_t to);

    const kernels::upsample::table* table_;
    axis x_, y_;
    int16_t* inter_ = nullptr;  // intermediate picture
    // The row kernel's windows of one plane width, made once per geometry:
    // start, 4 taps and length per position; positions from `inside` on
    // reach the plane's right end; the first 16 x block count positions
    // also as the block row kernel's blocks.
    struct row_plan {
        int32_t in_w = -1, out_w = -1;
        std::vector<int32_t> first;
        std::vector<int16_t> taps;
        std::vector<int32_t> len;
        std::vector<kernels::upsample::row_block> blocks;
        int32_t inside = 0;
        int32_t block_count = 0;
    };
    row_plan row_plans_[2];    // luma and chroma widths
    row_plan* row_ = nullptr;  // the plan of the plane being scaled
    int64_t inter_capacity_ = 0;
    int64_t inter_stride_ = 0;  // samples
    int32_t geometry_[4] = {0, 0, 0, 0};
    bool valid_ = false;
    int32_t percent_ = 100;
    int32_t built_percent_ = 100;
    ns_util::rvcCThreadMgrWrapper threads_;
};

}  // namespace ns_vpp
