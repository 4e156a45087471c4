// Picture descriptors the special method (special_method.h) makes over its
// own buffers and the callers' planes.
#pragma once

#include "codec/util/picture_desc.h"

#include <cstdint>

namespace ns_vpp::special_pictures {

using ns_util::rvcVppPicDesc;

inline constexpr int32_t kFormatGrey = ns_util::VIDEOFMT_GREY;

// Planes 0..2 for three-plane formats (13, or a non-zero second byte), else plane 0.
inline bool has_planes(const rvcVppPicDesc& p) {
    if (p.format == ns_util::VIDEOFMT_RGB_PLANAR || ((p.format >> 8) & 0xFF) != 0)
        return p.plane[0] && p.plane[1] && p.plane[2];
    return p.plane[0] != nullptr;
}

// One 8-bit plane of w x h samples.
inline rvcVppPicDesc grey_plane(uint8_t* data, int32_t w, int32_t h, int64_t stride) {
    rvcVppPicDesc d;
    d.plane[0] = data;
    d.planeSize[0] = static_cast<int32_t>(stride * h);
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.stride[0] = stride;
    d.format = kFormatGrey;
    return d;
}

// An I420 picture of w x h in one block of `rows` luma rows of `stride`.
inline rvcVppPicDesc i420_in(uint8_t* base, int32_t w, int32_t h, int64_t stride, int32_t rows) {
    rvcVppPicDesc d;
    const int64_t cstride = stride / 2;
    d.plane[0] = base;
    d.plane[1] = base + stride * rows;
    d.plane[2] = d.plane[1] + cstride * (rows / 2);
    d.planeSize[0] = static_cast<int32_t>(stride * rows);
    d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>(cstride * (rows / 2));
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.stride[0] = stride;
    d.stride[1] = d.stride[2] = cstride;
    d.format = ns_util::VIDEOFMT_I420;
    return d;
}

}  // namespace ns_vpp::special_pictures
