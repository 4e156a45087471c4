// The temporal denoise (video-processing algorithm 20): the gate in front
// of the temporal-spatial core (temporal_spatial_denoise.h). Before each
// picture the caller asks (Control op 0) whether to denoise it: yes for a
// three-plane I420 picture of at least 64 x 64 and at most 1920 x 1080
// pixels in area while denoising is on. Load reports (SetParam 3) switch it
// off after five consecutive reports above the high threshold and on again
// after five below the low one; the thresholds are 65 / 50, or 80 / 70 on a
// strong processor. Every picture handed to Process goes to the core, which
// the first Process creates.
//
// Threads: one caller thread, one call at a time; no jobs are started.
#pragma once

#include "codec/util/thread_pool.h"
#include "vpp/temporal_denoise_kernels.h"
#include "vpp/temporal_spatial_denoise.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ns_vpp {

// The value of SetParam 3: only `load` is read.
struct rvcTdLoadReport {
    int32_t first = 0;
    int32_t load = 0;
    int32_t flags = 0;
};

// What the processor class is judged from; ThisMachine() reads it.
struct rvcTdHost {
    bool brand_read = false;  // false: no brand string
    std::string brand;        // as the processor reports it
    int32_t cores = 1;        // physical cores
    int32_t processors = 1;   // logical processors
    double ghz = 0.5;
};

class rvcCTemporalDenoise : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 20;
    static constexpr int32_t kParamLoad = 3;
    static constexpr int32_t kVerdictDenoise = 1, kVerdictLeave = 2;

    static rvcCTemporalDenoise* Create(uint32_t cpu_word);
    static rvcTdHost ThisMachine();
    // 1 for a strong processor, else 0.
    static int32_t CpuClass(const rvcTdHost& host);

    rvcCTemporalDenoise(uint32_t cpu_word, const rvcTdHost& host);
    ~rvcCTemporalDenoise() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // op 0: a = const rvcVppPicDesc*, b = int32_t** (the verdict's address).
    rvcResult Control(int32_t op, void* a, void* b) override;
    rvcResult Run(void*) override { return 0; }

    int32_t cpu_class() const { return m_iCpuClass; }
    // The table chosen from the CPU word at construction; the five-frame
    // path reads its positions box5, sad16, sad8 and mean5.
    const kernels::temporal_denoise::table& table() const { return *m_apfnKernel; }
    bool enabled() const { return m_bEnabled != 0; }
    rvcCTemporalSpatialDenoise* core() { return m_pCore.get(); }
    const ns_util::rvcCThreadMgrWrapper& thread_wrapper() const { return m_threadWrapper; }

private:
    uint32_t m_uCpuFlags;
    const kernels::temporal_denoise::table* m_apfnKernel = nullptr;
    std::unique_ptr<rvcCTemporalSpatialDenoise> m_pCore;
    int32_t m_iCpuClass = 0;
    int32_t m_bEnabled = 1;
    ns_util::rvcCThreadMgrWrapper m_threadWrapper;
    uint64_t m_nLowLoadRun = 0, m_nHighLoadRun = 0;
    int32_t high_ = 65, low_ = 50;
};

}  // namespace ns_vpp
