// Contrast equalisation (video-processing algorithm 9): one histogram of the
// luma crop, clipped to limit the gain, turned into a tone curve between
// the video levels 16 and 235, softened where the picture shows smooth
// gradients (banding), and eased in over time so that consecutive frames do
// not flicker. Chroma is copied unchanged.
//
// Threads: Process, SetParam and the destructor come from the owner's
// thread, one Process at a time (the curve in use carries over from one
// picture to the next); pictures larger than 640x360 are cut into two
// stripes run as jobs on the thread manager, each writing only its own
// histograms or rows, and Process waits for both.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCCLAHE : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 9;
    static constexpr int32_t kParamEnabled = 0x80001;

    static rvcCCLAHE* Create(uint32_t cpu_word);
    rvcCCLAHE();

    // `in` and `out` may describe the same memory.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    // 0x70001: share the caller's thread manager.
    rvcResult SetParam(int32_t param, void* value) override;
    // 0x80001: always 1.
    rvcResult GetParam(int32_t param, void* value) override;
    // One stripe job (histogram or apply).
    rvcResult Run(void* argument) override;

    // For tests: the figures of the last picture and the curve in use.
    int32_t stripes() const { return stripes_; }
    int32_t clip_level() const { return clip_; }
    int64_t excess() const { return excess_; }
    const int32_t* curve() const { return curve_; }
    void SetCoresForTest(int32_t cores) { threads_.SetCoresForTest(cores); }

    struct job {
        const uint8_t* src;
        int64_t src_stride;
        int32_t width, height;  // of the whole crop
        int32_t first, end;     // rows of the stripe
        int32_t mode;           // 1 histogram, 0 apply
        int32_t* hist;
        int32_t* banding;
        uint8_t* dst;
        int64_t dst_stride;
        const int32_t* curve;
    };

private:
    rvcResult Equalise(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h);
    rvcResult RunStripes(int32_t count);

    ns_util::rvcCThreadMgrWrapper threads_;
    job jobs_[2] = {};
    int32_t hist_[2][256] = {};
    int32_t banding_[2][256] = {};
    int32_t stripes_ = 1;
    int32_t threading_ = 1;
    int32_t curve_[256] = {};
    int32_t clip_ = 0;
    int64_t excess_ = 0;
};

}  // namespace ns_vpp
