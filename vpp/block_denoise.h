// Block denoise (video-processing algorithm 4): smooths noise inside one
// region of a three-plane 4:2:0 picture, from the input into the output.
// Luma takes an edge-preserving 3x3 sigma mean (neighbours 27 or more levels
// away from the centre count for nothing), chroma a fixed 5x5 smoothing;
// the few columns before a row's right end take a 3x3 binomial, and the
// border columns of the region and the rows next to the crop's top and
// bottom (one luma row, two chroma rows) are copied. Kernels in
// block_denoise_kernels.h.
//
// The region (x, y, width, height in luma pixels, four int32) is the output
// descriptor's 16-byte extension block; it must lie inside the output's crop
// with x and y even. Input and output are I420 or YV12 of one geometry; only
// the region of the output is written. Regions larger than 640 x 368 run in
// up to eight stripes of rows on the thread manager.
//
// rvcCDenoise keeps the plain kernels; rvcCDenoiseASM takes the vector forms
// its CPU word allows. Create picks one by the word, as the factory does.
//
// Threads: Process, SetParam and the destructor come from the owner's
// thread, one Process at a time; during Process the pool's workers call Run
// with distinct job records, and Process returns after all of them.
#pragma once

#include "codec/util/thread_pool.h"
#include "vpp/block_denoise_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

struct rvcDenoiseRegion {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

class rvcCDenoise : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 4;

    // rvcCDenoiseASM when bits 24 to 27 of the word hold 1 or 2, else the
    // plain class.
    static rvcCDenoise* Create(uint32_t cpu_word);
    rvcCDenoise();
    ~rvcCDenoise() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // Stripe entry of the thread manager: the argument is a job record.
    rvcResult Run(void* argument) override;

    const kernels::block_denoise::table& table() const { return *table_; }
    // The stripe count of the last Process.
    int32_t thread_count() const { return thread_count_; }
    void SetCoresForTest(int32_t cores) { threads_.SetCoresForTest(cores); }

protected:
    const kernels::block_denoise::table* table_;

private:
    // One stripe: the pictures and the stripe's rectangle in luma pixels.
    struct rvcDenoiseStripeJob {
        const rvcVppPicDesc* in;
        const rvcVppPicDesc* out;
        rvcDenoiseRegion rect;
    };
    void FilterRegion(const rvcDenoiseStripeJob& j) const;

    int32_t plane_mask_ = 7;
    int32_t thread_count_ = 1;
    ns_util::rvcCThreadMgrWrapper threads_;
    rvcDenoiseStripeJob jobs_[8] = {};
};

class rvcCDenoiseASM : public rvcCDenoise {
public:
    explicit rvcCDenoiseASM(uint32_t cpu_word);
};

}  // namespace ns_vpp
