// The colour conversions of the OpenCL layer written out plainly in C++:
// 4:2:0 (I420, NV12, NV21) and YUYV to planar RGB with rotation, the
// reference the device results are compared with.
#pragma once

#include <cstdint>

namespace vmk_test {

struct rgb_planes {
    uint8_t* r;
    uint8_t* g;
    uint8_t* b;
    int pitch0;    // R plane
    int pitch_gb;  // G and B planes
};

// layout 0 I420 (u, v planes), 1 NV12, 2 NV21 (interleaved plane in u).
void reference_420(const uint8_t* y, int pitch_y, const uint8_t* u, const uint8_t* v, int pitch_c, int layout, int width,
                   int height, int rotation, const rgb_planes& out);
void reference_yuyv(const uint8_t* src, int pitch, int width, int height, int rotation, const rgb_planes& out);

}  // namespace vmk_test
