/*
 * Does pixel arithmetic on memory the caller owns, keeping no state. Both blends walk the given
 * rectangle in picture coordinates, have Sample pick the bitmap pixel and mix it into the picture
 * in place; the I420 one first converts the colour to YUV. Picture bounds are not checked here, so
 * rectangles and planes must fit.
 */
#include "orrery/orrery/source/elements/as_pixels.h"

#include <algorithm>

namespace Orrery {

namespace {

// A rounded weighted mean that is exact at both ends: alpha 0 returns `under`, 255 returns `over`.
// For 200 over 100 at alpha 128 it is (25600 + 12700 + 127) / 255 = 150.
uint8_t Mix(uint32_t over, uint32_t under, uint32_t alpha) {
    return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

// The bitmap pixel that picture pixel (px, py) falls on.
const uint8_t* Sample(const CursorPlacement& c, int64_t px, int64_t py) {
    // Scales by nearest lower pixel: with a 32-wide bitmap drawn 64 wide at x = 100, px 131 gives
    // 31 * 32 / 64 = 15. The rectangle's sides must not be zero.
    int64_t sx = (px - c.rect.x) * c.bitmap.width / c.rect.width;
    int64_t sy = (py - c.rect.y) * c.bitmap.height / c.rect.height;
    sx = std::clamp<int64_t>(sx, 0, c.bitmap.width - 1);
    sy = std::clamp<int64_t>(sy, 0, c.bitmap.height - 1);
    return c.pixels + (static_cast<uint64_t>(sy) * static_cast<uint32_t>(c.bitmap.width) + static_cast<uint64_t>(sx)) * 4;
}

struct Yuv {
    int32_t y, u, v;
};

// Fixed-point weights in 1/256, with 128 added to round. The limited luma weights add up to 220,
// so white becomes 219 + 16 = 235; the full-range ones add up to 256, and white stays 255.
Yuv ToYuv(int32_t b, int32_t g, int32_t r, bool limited) {
    if (limited) {
        return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
                ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
    }
    return {(77 * r + 150 * g + 29 * b + 128) >> 8, ((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128,
            ((128 * r - 107 * g - 21 * b + 128) >> 8) + 128};
}

// Needed for full-range chroma: pure blue gives u = 128 + 128 = 256, which would wrap to 0 in a
// byte.
uint32_t Clamp8(int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); }

}  // namespace

void ConvertI444ToI420Box(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride, uint8_t* dst_y,
                          uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                          uint32_t width, uint32_t height) {
    const int64_t s = stride;
    for (uint32_t row = 0; row < height; ++row) {
        std::copy_n(y + row * s, width, dst_y + static_cast<int64_t>(row) * dst_stride_y);
    }
    auto reduce = [&](const uint8_t* src, uint8_t* dst) {
        for (uint32_t row = 0; row < height / 2; ++row) {
            const uint8_t* a = src + 2 * row * s;
            const uint8_t* b = a + s;
            uint8_t* d = dst + static_cast<int64_t>(row) * dst_stride_uv;
            for (uint32_t col = 0; col < width / 2; ++col) {
                // The added 2 rounds to nearest: 10, 11, 12 and 14 sum to 47, and 49 >> 2 is 12.
                d[col] = static_cast<uint8_t>((a[2 * col] + a[2 * col + 1] + b[2 * col] + b[2 * col + 1] + 2) >> 2);
            }
        }
    };
    reduce(u, dst_u);
    reduce(v, dst_v);
}

void BlendCursorOntoI420(const CursorPlacement& cursor, const OrreryRect& inside, bool limited,
                         const I420Planes& picture) {
    for (int64_t py = inside.y; py < int64_t{inside.y} + inside.height; ++py) {
        uint8_t* luma = picture.y + py * picture.stride_y;
        // Two luma rows share one chroma row, so picture rows 6 and 7 both use chroma row 3.
        uint8_t* u = picture.u + (py / 2) * picture.stride_uv;
        uint8_t* v = picture.v + (py / 2) * picture.stride_uv;
        for (int64_t px = inside.x; px < int64_t{inside.x} + inside.width; ++px) {
            const uint8_t* p = Sample(cursor, px, py);
            const uint32_t alpha = p[3];
            if (alpha == 0) continue;
            const Yuv c = ToYuv(p[0], p[1], p[2], limited);
            luma[px] = Mix(Clamp8(c.y), luma[px], alpha);
            // Each chroma sample takes the cursor pixel over its top-left luma pixel.
            if ((px & 1) == 0 && (py & 1) == 0) {
                u[px / 2] = Mix(Clamp8(c.u), u[px / 2], alpha);
                v[px / 2] = Mix(Clamp8(c.v), v[px / 2], alpha);
            }
        }
    }
}

void BlendCursorOnto24(const CursorPlacement& cursor, const OrreryRect& inside, uint8_t* picture, uint64_t stride) {
    for (int64_t py = inside.y; py < int64_t{inside.y} + inside.height; ++py) {
        uint8_t* row = picture + static_cast<uint64_t>(py) * stride;
        for (int64_t px = inside.x; px < int64_t{inside.x} + inside.width; ++px) {
            const uint8_t* p = Sample(cursor, px, py);
            const uint32_t alpha = p[3];
            uint8_t* d = row + px * 3;
            // The colour bytes are mixed in the bitmap's order, so the picture must be B, G, R
            // too. Alpha 0 needs no shortcut, as Mix then returns the old value.
            for (int k = 0; k < 3; ++k) d[k] = Mix(p[k], d[k], alpha);
        }
    }
}

}  // namespace Orrery
