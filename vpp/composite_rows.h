// Runs matting's I420 blend kernel (matting_kernels.h, position 1) one luma
// row pair a call, so that each picture's chroma rows follow its own chroma
// stride (the kernel itself steps chroma by half the luma stride).
#pragma once

#include "vpp/matting_kernels.h"

#include <cstdint>

namespace ns_vpp {

// Three planes at the origin of the area to blend.
struct rvcPlanes3 {
    uint8_t* p[3];
    int64_t stride[3];
};

// d = (f x a + b x (255 - a) + 128) >> 8 over w x h luma samples (both even).
inline void rvcBlendRowPairs(kernels::matting::i420_fn blend, const uint8_t* alpha, int64_t alpha_stride,
                             const rvcPlanes3& f, const rvcPlanes3& b, const rvcPlanes3& d, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; y += 2) {
        const int64_t c = y / 2;
        blend(alpha + y * alpha_stride, alpha_stride, f.p[0] + y * f.stride[0], f.p[1] + c * f.stride[1],
              f.p[2] + c * f.stride[2], f.stride[0], b.p[0] + y * b.stride[0], b.p[1] + c * b.stride[1],
              b.p[2] + c * b.stride[2], b.stride[0], d.p[0] + y * d.stride[0], d.p[1] + c * d.stride[1],
              d.p[2] + c * d.stride[2], d.stride[0], w, 2);
    }
}

// The planes of an I420 descriptor at luma position (x, y) (both even).
inline rvcPlanes3 rvcI420At(const ns_util::rvcVppPicDesc& p, int32_t x, int32_t y) {
    return {{p.plane[0] + y * p.stride[0] + x, p.plane[1] + (y / 2) * p.stride[1] + x / 2,
             p.plane[2] + (y / 2) * p.stride[2] + x / 2},
            {p.stride[0], p.stride[1], p.stride[2]}};
}

}  // namespace ns_vpp
