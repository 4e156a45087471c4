/*
 * Computes row and picture sizes from the pixel format code; a format that matches no branch gets
 * a row of 0 bytes and therefore a picture of 0.
 */
#include "orrery/orrery/source/core/video_layout.h"

#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

bool IsVideoFormat420(int32_t format) {
    return format == kFormatI420 || format == kFormatYV12 || format == kFormatNV12 || format == kFormatNV21 ||
           format == kFormatI420A;
}

bool IsVideoFormat422(int32_t format) { return format == kFormatYUY2 || format == kFormatUYVY; }

uint64_t VideoRowBytes(int32_t format, uint32_t width) {
    if (IsVideoFormat420(format)) return width;
    if (IsVideoFormat422(format)) return uint64_t{width} * 2;
    if (format >= kFormatBGR24 && format <= kFormatRGB24BottomUp) return Stride24(width);
    if (format == kFormatRGBA32 || format == kFormatBGRA32) return uint64_t{width} * 4;
    return 0;
}

uint64_t VideoPictureBytes(int32_t format, uint32_t width, uint32_t height) {
    const uint64_t luma = uint64_t{width} * height;
    // The alpha plane is as large as the luma plane: 640x480 takes 307200 bytes of luma, 153600 of
    // chroma and 307200 of alpha, 768000 together.
    if (format == kFormatI420A) return luma * 5 / 2;
    if (IsVideoFormat420(format)) return luma * 3 / 2;
    return VideoRowBytes(format, width) * height;
}

}  // namespace Orrery
