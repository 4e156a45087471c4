/*
 * Works out the padded I420 size of a picture and copies its three planes into one buffer of that
 * size. The size passed to the copy must come from i420_padded_size for the same width and height,
 * and the buffer must hold its bytes.
 */
#include "as/vantor/server/liveplay/picture_copy.h"

#include <cstring>

namespace ns_liveplay {

padded_size i420_padded_size(int32_t width, int32_t height) {
    padded_size s;
    if (width <= 0 || height <= 0) return s;
    const uint32_t even_w = (uint32_t(width) + 1) & ~1u, even_h = (uint32_t(height) + 1) & ~1u;
    // 1920x1080 becomes 1920x1088 and 3133440 bytes; a width or height of zero or less leaves
    // bytes at 0, which callers can test.
    s.width = (even_w + 15) & ~15u;
    s.height = (even_h + 15) & ~15u;
    s.bytes = uint64_t(s.width) * s.height * 3 / 2;
    return s;
}

namespace {

void copy_plane(const uint8_t* src, int32_t stride, uint32_t w, uint32_t h, uint8_t* dst, uint32_t dst_stride,
                uint32_t even_w, uint32_t even_h) {
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = dst + size_t(y) * dst_stride;
        // The 64-bit signed offset also lets a negative stride step backwards through the source.
        std::memcpy(row, src + int64_t(y) * stride, w);
        if (even_w > w) row[w] = row[w - 1];
    }
    // Copied from the destination, whose last row is already widened, so the corner sample is
    // filled too. Padding beyond the even size is not written.
    if (even_h > h) std::memcpy(dst + size_t(h) * dst_stride, dst + size_t(h - 1) * dst_stride, even_w);
}

}  // namespace

void copy_i420_padded(const uint8_t* const planes[3], const int32_t strides[3], int32_t width, int32_t height,
                      const padded_size& size, uint8_t* dst) {
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    const uint32_t even_w = (w + 1) & ~1u, even_h = (h + 1) & ~1u;
    const uint64_t luma = uint64_t(size.width) * size.height;
    copy_plane(planes[0], strides[0], w, h, dst, size.width, even_w, even_h);
    const uint32_t cw = even_w / 2, ch = even_h / 2;
    copy_plane(planes[1], strides[1], cw, ch, dst + luma, size.width / 2, cw, ch);
    // Both sides are multiples of 16, so a chroma plane is exactly a quarter of the luma: for
    // 1920x1088 the planes start at 0, 2088960 and 2611200.
    copy_plane(planes[2], strides[2], cw, ch, dst + luma + luma / 4, size.width / 2, cw, ch);
}

}  // namespace ns_liveplay
