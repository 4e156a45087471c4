// Chroma up-sampling (video-processing algorithm 12): I420 in, I444 of the
// same size out. The luma is copied; each chroma plane is brought to full
// resolution in 8 x 8 blocks of chroma samples by the luma-guided
// up-sampler of chroma_guided_kernels.h: flat blocks are repeated 2 x 2,
// blocks with detail are predicted from the full-resolution luma through a
// local linear model, and samples where the model does not fit take the
// block's bilinear enlargement. Pictures larger than 640 x 368 run in up to
// eight stripes of chroma rows on the thread manager.
//
// Whether the machine may run it at all (the capability level, 0 to 2) is
// judged once from its cores, clock and brand, which are injected; Create
// reads the real ones.
//
// Threads: Process, SetParam, GetParam and the destructor come from the
// owner's thread, one Process at a time; during Process the pool's workers
// call Run with distinct job records (each writes only its own chroma rows),
// and Process returns after all of them.
#pragma once

#include "codec/util/thread_pool.h"
#include "vpp/chroma_guided_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ns_vpp {

struct rvcChromaUpsampleHost {
    int32_t cores = 0;
    double ghz = 0;
    bool brand_read = false;  // false: the brand string could not be read
    std::string brand;
};

class rvcCChromaUpsample : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 12;
    enum : int32_t { kParamLevel = 0 };

    static rvcCChromaUpsample* Create(uint32_t cpu_word);
    static rvcChromaUpsampleHost ThisMachine();
    // The capability level for a machine and CPU word.
    static int32_t LevelFor(const rvcChromaUpsampleHost& host, uint32_t cpu_word);

    rvcCChromaUpsample(uint32_t cpu_word, const rvcChromaUpsampleHost& host);
    ~rvcCChromaUpsample() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    // 0x70001: share another wrapper's thread manager.
    rvcResult SetParam(int32_t param, void* value) override;
    // Param 0: the capability level as int32.
    rvcResult GetParam(int32_t param, void* out) override;
    // Stripe entry of the thread manager: the argument is a job record.
    rvcResult Run(void* argument) override;

    int32_t level() const { return level_; }
    // The stripe count of the last Process.
    int32_t job_count() const { return job_count_; }
    const kernels::chroma_guided::table& table() const { return *table_; }
    void SetCoresForTest(int32_t cores) { threads_.SetCoresForTest(cores); }

private:
    struct job {
        const uint8_t* luma;
        int64_t luma_stride;
        const uint8_t* chroma[2];  // work-buffer interiors
        int64_t buffer_stride;
        const uint8_t* guide;
        uint8_t* target[2];
        int64_t target_stride[2];
        int32_t first_row, end_row;  // chroma rows, end exclusive
    };
    void UpsampleRows(const job& j, int plane) const;

    const kernels::chroma_guided::table* table_;
    int32_t level_ = 0;
    int32_t cw_ = 0, ch_ = 0;
    std::vector<uint8_t> u_, v_, guide_;
    ns_util::rvcCThreadMgrWrapper threads_;
    job jobs_[8] = {};
    int32_t job_count_ = 1;
};

}  // namespace ns_vpp
