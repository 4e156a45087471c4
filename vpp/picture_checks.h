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
    return p.crop_x >= 0 && p.crop_y >= 0 && p.crop_w >= 0 && p.crop_h >= 0 &&
           int64_t{p.crop_x} + p.crop_w <= p.width && int64_t{p.crop_y} + p.crop_h <= p.height;
}

inline bool crop_even(const rvcVppPicDesc& p) {
    return ((p.crop_x | p.crop_y | p.crop_w | p.crop_h) & 1) == 0;
}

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

}  // namespace ns_vpp::checks
