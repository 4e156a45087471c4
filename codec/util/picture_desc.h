// The picture descriptor shared with the video-processing library, and the
// picture-format codes (their layouts, and the other interfaces' codes for
// them: kpl::pixel_format, common/platform/util/h/pixel_format.h).
#pragma once

#include <cstdint>

namespace ns_util {

namespace videofmt {
inline constexpr int32_t bgr565 = 1, bgr555 = 2, bgr444 = 3, bgr888 = 4, bgra = 5, argb = 6, rgb565 = 7,
                         rgb555 = 8, rgb888 = 9, rgba = 10, abgr = 11, rgba4444 = 12, rgb_planar = 13,
                         prgba = 14, pbgra = 15;
inline constexpr int32_t yuy2 = 0x100, yvyu = 0x200, uyvy = 0x300, i422 = 0x400, i420 = 0x500, i444 = 0x600,
                         yuyv = 0x700, nv12 = 0x800, nv21 = 0x900, yv12 = 0xA00, xyuv = 0xB00;
// 0YUV as `zyuv` (one plane, 4 bytes per pixel 0, Y, U, V) and `grey` (one 8-bit plane).
inline constexpr int32_t zyuv = 0xC00, grey = 0xD00;
inline constexpr int32_t hw_surface = 0x100000;
}  // namespace videofmt

struct rvcVppPicDesc {
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int32_t plane_size[3] = {0, 0, 0};
    int32_t width = 0;
    int32_t height = 0;
    int32_t crop_x = 0;
    int32_t crop_y = 0;
    int32_t crop_w = 0;
    int32_t crop_h = 0;
    int64_t stride[3] = {0, 0, 0};
    uint8_t bit_depth = 8;  // bits per sample; always 8
    int32_t format = 0;
    // Optional block whose layout the algorithm defines (the colour converter
    // reads a 48-byte colour-information block; the video-processing front
    // end hands every algorithm an output block of the 16-byte crop rectangle).
    void* ext = nullptr;
    int32_t ext_size = 0;
};

}  // namespace ns_util
