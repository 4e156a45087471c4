// Filling the library's picture descriptors for the image-processing
// operations: whole-picture crops, bit depth 8, no extension block. Every
// operation builds its descriptors on the stack with these.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "codec/util/picture_desc.h"

namespace Orrery::descs {

using ns_util::rvcVppPicDesc;

inline void whole(rvcVppPicDesc& d, uint32_t width, uint32_t height, int32_t format) {
    d.width = static_cast<int32_t>(width);
    d.height = static_cast<int32_t>(height);
    d.cropWidth = d.width;
    d.cropHeight = d.height;
    d.format = format;
}

// One buffer in all three entries, |stride| x height each.
inline void packed(rvcVppPicDesc& d, const uint8_t* p, int32_t stride, uint32_t width, uint32_t height,
                   int32_t format) {
    whole(d, width, height, format);
    const uint32_t size = static_cast<uint32_t>(std::abs(stride)) * height;
    for (int i = 0; i < 3; ++i) {
        d.plane[i] = const_cast<uint8_t*>(p);
        d.stride[i] = stride;
        d.planeSize[i] = static_cast<int32_t>(size);
    }
}

inline void i420(rvcVppPicDesc& d, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t sy, int32_t suv,
                 uint32_t width, uint32_t height) {
    whole(d, width, height, ns_util::VIDEOFMT_I420);
    d.plane[0] = const_cast<uint8_t*>(y);
    d.plane[1] = const_cast<uint8_t*>(u);
    d.plane[2] = const_cast<uint8_t*>(v);
    d.stride[0] = sy;
    d.stride[1] = d.stride[2] = suv;
    d.planeSize[0] = static_cast<int32_t>(static_cast<uint32_t>(sy) * height);
    d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>((static_cast<uint32_t>(suv) * height) >> 1);
}

// NV12 / NV21: luma, then the interleaved chroma plane in entries 1 and 2,
// one stride for both.
inline void semi_planar(rvcVppPicDesc& d, const uint8_t* y, const uint8_t* uv, int32_t stride, uint32_t width,
                        uint32_t height, int32_t format) {
    whole(d, width, height, format);
    d.plane[0] = const_cast<uint8_t*>(y);
    d.plane[1] = d.plane[2] = const_cast<uint8_t*>(uv);
    d.stride[0] = d.stride[1] = d.stride[2] = stride;
    d.planeSize[0] = static_cast<int32_t>(static_cast<uint32_t>(stride) * height);
    d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>((static_cast<uint32_t>(stride) * height) >> 1);
}

// I444 and planar RGB: three planes of one stride, stride x height each.
inline void three_planes(rvcVppPicDesc& d, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                         uint32_t width, uint32_t height, int32_t format) {
    whole(d, width, height, format);
    const uint8_t* planes[3] = {p0, p1, p2};
    for (int i = 0; i < 3; ++i) {
        d.plane[i] = const_cast<uint8_t*>(planes[i]);
        d.stride[i] = stride;
        d.planeSize[i] = static_cast<int32_t>(static_cast<uint32_t>(stride) * height);
    }
}

// One 8-bit plane (format 0xD00), described as a packed picture: the plane
// in all three entries, |stride| x height each.
inline void single_plane(rvcVppPicDesc& d, const uint8_t* p, int32_t stride, uint32_t width, uint32_t height) {
    packed(d, p, stride, width, height, ns_util::VIDEOFMT_GREY);
}

}  // namespace Orrery::descs
