// Deinterlace (video-processing algorithm 11) blends each row of an I420
// picture with the rows above and below to remove interlacing combs;
// nearest (algorithm 27) reduces the first plane of a picture to a quarter
// of its width and height, one sample per 4x4 block. Kernels in
// deinterlace_kernels.h.
//
// Threads: stateless; objects may be shared.
#pragma once

#include "vpp/deinterlace_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

// 0 for a null pointer, else 1 after touching the first byte: mode 1 reads
// it, mode 2 writes it back unchanged.
int rvcProbePointer(void* p, int mode);

class rvcCDeinterlace : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 11;

    static rvcCDeinterlace* Create(uint32_t cpu_word);
    explicit rvcCDeinterlace(uint32_t cpu_word);

    // I420 to I420 of the same crop size; each plane is filtered from its
    // first sample over the crop's size.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

private:
    kernels::deinterlace::fn blend_;
};

class rvcCNearest : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 27;

    static rvcCNearest* Create(uint32_t cpu_word);
    explicit rvcCNearest(uint32_t cpu_word);

    // Plane 0 only, from each plane's first sample (the crop origins are not
    // used): output (x, y) = input (4x, 4y), min(ceil(in crop / 4), out crop)
    // samples each way.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

private:
    kernels::nearest::fn reduce_;
};

}  // namespace ns_vpp
