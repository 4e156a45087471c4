// Checks that the effects algorithms run on a caller's picture descriptor
// before their kernels touch its planes: the crop inside the picture, the
// planes present, rows as long as the crop needs.
#pragma once

#include "codec/util/picture_desc.h"

#include <cstdint>

namespace ns_vpp::checks {

using ns_util::rvcVppPicDesc;

// Non-negative crop origin and sizes, the crop inside width x height.
inline bool crop_inside(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth >= 0 && p.cropHeight >= 0 &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

inline bool crop_even(const rvcVppPicDesc& p) { return ((p.cropX | p.cropY | p.cropWidth | p.cropHeight) & 1) == 0; }

// Picture sizes that keep every row and plane count within 32 bits.
inline bool sane_size(const rvcVppPicDesc& p) {
    return p.width > 0 && p.height > 0 && p.width <= 16384 && p.height <= 16384;
}

// I420: three planes, a stride of at least a row in each (chroma rows of
// half the width, rounded up).
inline bool i420_planes(const rvcVppPicDesc& p) {
    return p.plane[0] && p.plane[1] && p.plane[2] && p.stride[0] >= p.width && p.stride[1] >= (p.width + 1) / 2 &&
           p.stride[2] >= (p.width + 1) / 2;
}

// One plane of `bytes_per_pixel` bytes a pixel.
inline bool single_plane(const rvcVppPicDesc& p, int32_t bytes_per_pixel = 1) {
    return p.plane[0] && p.stride[0] >= int64_t{p.width} * bytes_per_pixel;
}

// Every plane the format uses is present with a stride of at least its row
// (the width's bytes in that plane), and the two chroma planes of a planar
// format share one stride (the colour converter steps both by plane 1's).
// Unknown formats fail.
inline bool rows_fit(const rvcVppPicDesc& p) {
    const int64_t w = p.width, half = (w + 1) / 2;
    int64_t row[3] = {0, 0, 0};
    switch (p.format) {
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR:
        case ns_util::VIDEOFMT_PRGBA:
        case ns_util::VIDEOFMT_PBGRA: row[0] = 4 * w; break;
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: row[0] = 3 * w; break;
        case ns_util::VIDEOFMT_BGR565:
        case ns_util::VIDEOFMT_BGR555:
        case ns_util::VIDEOFMT_BGR444:
        case ns_util::VIDEOFMT_RGB565:
        case ns_util::VIDEOFMT_RGB555:
        case ns_util::VIDEOFMT_RGBA4444:
        case ns_util::VIDEOFMT_YUY2:
        case ns_util::VIDEOFMT_YVYU:
        case ns_util::VIDEOFMT_UYVY:
        case ns_util::VIDEOFMT_YUYV: row[0] = 2 * w; break;
        case ns_util::VIDEOFMT_RGB_PLANAR:
        case ns_util::VIDEOFMT_I444: row[0] = row[1] = row[2] = w; break;
        case ns_util::VIDEOFMT_I420:
        case ns_util::VIDEOFMT_YV12:
        case ns_util::VIDEOFMT_I422:
        case ns_util::VIDEOFMT_xYUV: row[0] = w, row[1] = row[2] = half; break;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21: row[0] = w, row[1] = 2 * half; break;
        case ns_util::VIDEOFMT_GREY: row[0] = w; break;
        default: return false;
    }
    for (int i = 0; i < 3; ++i)
        if (row[i] && (!p.plane[i] || p.stride[i] < row[i])) return false;
    return !row[2] || p.stride[1] == p.stride[2];
}

}  // namespace ns_vpp::checks
