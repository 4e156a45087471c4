// Directional cubic conversion (video-processing algorithm 16): doubles the
// width and height of an I420 picture, the luma along the local edge
// direction, the chroma bilinearly (kernels in dcc_kernels.h). It times its
// own calls and stops offering itself on a machine that is too slow: after
// more than 100 calls with more than a tenth of them over 3 ms, GetParam(0)
// answers 0 for the rest of its life.
//
// The machine (cores, clock, brand) and the microsecond timer are injected;
// Create reads the real ones.
//
// Threads: one Process at a time per object.
#pragma once

#include "vpp/dcc_kernels.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ns_vpp {

struct rvcDccHost {
    int32_t cores = 0;
    double ghz = 0;
    bool brand_read = false;  // false: the brand string could not be read
    std::string brand;
    std::function<int64_t()> now_us;
};

class rvcCDCC : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 16;

    static rvcCDCC* Create(uint32_t cpu_word);
    rvcCDCC(uint32_t cpu_word, rvcDccHost host);

    // I420 in, I420 out: the output crop is twice the input crop, at the
    // output's crop origin. Input crop width a multiple of 16, height even
    // and at least 4.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    // 0: int, 1 when the machine is capable and the algorithm still fast enough.
    rvcResult GetParam(int32_t param, void* value) override;

    bool capable() const { return capable_; }
    const char* kernel_form() const { return form_name_; }

    // The machine this process runs on, as Create sees it.
    static rvcDccHost ThisMachine();

private:
    const kernels::dcc::table* table_;
    const char* form_name_;
    rvcDccHost host_;
    bool capable_ = false;
    bool fast_enough_ = true;
    int64_t calls_ = 0, slow_calls_ = 0;
    work_buffer maps_;
    int64_t map_distance_ = 0;
};

}  // namespace ns_vpp
