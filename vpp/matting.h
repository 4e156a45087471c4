// Matting (video-processing algorithm 24): lays a foreground with its own
// alpha plane over an I420 background of the same size, in place, with
// 8-bit weights and no scaling (kernels in matting_kernels.h).
//
// The foreground is an xYUV (0xb00) picture: plane 0 is a full-size alpha
// plane directly followed, in the same allocation and with the same stride,
// by the Y plane; planes 1 and 2 are U and V at half size. Its extension
// block carries the rectangle: bytes 8..23 hold x, y, width, height (ints);
// the composite covers width x height samples from the plane origins of
// both pictures, x and y take part in the checks only.
//
// Threads: no state besides the kernel table; objects may be used from
// several threads on distinct pictures.
#pragma once

#include "vpp/matting_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

// The rectangle of a foreground's extension block (blending and matting).
struct rvcVppOverlayRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// Bytes an extension block needs to carry the rectangle.
inline constexpr int32_t kOverlayExtBytes = 24;

class rvcCMatting : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 24;

    static rvcCMatting* Create(uint32_t cpu_word);
    explicit rvcCMatting(uint32_t cpu_word);

    // `in`: the xYUV foreground; `out`: the I420 background, also the destination.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

    const kernels::matting::table& table() const { return *table_; }

private:
    const kernels::matting::table* table_;
};

}  // namespace ns_vpp
