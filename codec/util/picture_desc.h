// The picture descriptor shared with the video-processing library, and the
// picture-format codes (their layouts, and the other interfaces' codes for
// them: kpl::pixel_format, common/platform/util/h/pixel_format.h).
#pragma once

#include <cstdint>

namespace ns_util {

// The picture-format codes of the descriptor's `format`. The low byte holds
// the packed RGB codes, the second byte the YUV and single-plane ones.
inline constexpr int32_t VIDEOFMT_BGR565 = 1, VIDEOFMT_BGR555 = 2, VIDEOFMT_BGR444 = 3, VIDEOFMT_BGR888 = 4,
                         VIDEOFMT_BGRA = 5, VIDEOFMT_ARGB = 6, VIDEOFMT_RGB565 = 7, VIDEOFMT_RGB555 = 8,
                         VIDEOFMT_RGB888 = 9, VIDEOFMT_RGBA = 10, VIDEOFMT_ABGR = 11, VIDEOFMT_RGBA4444 = 12,
                         VIDEOFMT_RGB_PLANAR = 13, VIDEOFMT_PRGBA = 14, VIDEOFMT_PBGRA = 15;
inline constexpr int32_t VIDEOFMT_YUY2 = 0x100, VIDEOFMT_YVYU = 0x200, VIDEOFMT_UYVY = 0x300, VIDEOFMT_I422 = 0x400,
                         VIDEOFMT_I420 = 0x500, VIDEOFMT_I444 = 0x600, VIDEOFMT_YUYV = 0x700, VIDEOFMT_NV12 = 0x800,
                         VIDEOFMT_NV21 = 0x900, VIDEOFMT_YV12 = 0xA00, VIDEOFMT_xYUV = 0xB00;
// 0xC00: one plane, 4 bytes per pixel {0, Y, U, V}; 0xD00: one 8-bit plane.
inline constexpr int32_t VIDEOFMT_0YUV = 0xC00, VIDEOFMT_GREY = 0xD00;
inline constexpr int32_t VIDEOFMT_HW_SURFACE = 0x100000;

struct rvcVppPicDesc {
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int32_t planeSize[3] = {0, 0, 0};
    int32_t width = 0;
    int32_t height = 0;
    int32_t cropX = 0;
    int32_t cropY = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    int64_t stride[3] = {0, 0, 0};
    uint8_t bitDepth = 8;  // bits per sample; always 8
    int32_t format = 0;
    // Optional block whose layout the algorithm defines (the colour converter
    // reads a 48-byte colour-information block; the video-processing front
    // end hands every algorithm an output block of the 16-byte crop rectangle).
    void* ext = nullptr;
    int32_t extSize = 0;
};

}  // namespace ns_util
