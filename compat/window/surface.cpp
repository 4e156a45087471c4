/*
 * Creates, resizes, copies and premultiplies 32-bit pixel buffers. Copying clips against both
 * surfaces before touching rows, and resizing relies on that clipping to keep the shared part.
 */
#include "compat/window/surface.h"

#include <algorithm>

namespace compat::win {

surface::surface(int32_t width, int32_t height) {
    // A refused size leaves both sides at 0 and no pixels.
    if (width <= 0 || height <= 0 || width > max_side || height > max_side) return;
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u);
}

uint32_t surface::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return row(y)[x];
}

void surface::set_pixel(int32_t x, int32_t y, uint32_t value) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    row(y)[x] = value;
}

void surface::fill(uint32_t value) { std::fill(pixels_.begin(), pixels_.end(), value); }

void surface::resize(int32_t width, int32_t height) {
    if (width == width_ && height == height_) return;
    // If the new size is refused, next is empty, the copy does nothing and the old pixels are
    // dropped.
    surface next(width, height);
    next.copy_from(*this, bounds(), 0, 0);
    *this = std::move(next);
}

void surface::copy_from(const surface& src, const rect& src_rect, int32_t x, int32_t y) {
    rect s = intersect(src_rect, src.bounds());
    if (s.empty()) return;
    // Shift the destination with the clipped source (sums saturate: the
    // clip below keeps only what lies on this surface).
    x = saturate32(int64_t{x} + s.left - src_rect.left);
    // With src_rect.top -3 and y 10, the clipped source starts at 0 and lands at 13.
    y = saturate32(int64_t{y} + s.top - src_rect.top);
    rect d = intersect(rect{x, y, saturating_add(x, s.width()), saturating_add(y, s.height())}, bounds());
    if (d.empty()) return;
    // Skips source pixels cut off at the destination: x of -5 gives d.left 0 and starts 5 pixels
    // further in.
    const int32_t sx = saturate32(s.left + (int64_t{d.left} - x));
    const int32_t sy = saturate32(s.top + (int64_t{d.top} - y));
    const std::size_t width = static_cast<std::size_t>(d.right - d.left);
    for (int32_t row_index = 0; row_index < d.bottom - d.top; ++row_index) {
        const uint32_t* from = src.row(sy + row_index) + sx;
        std::copy_n(from, width, row(d.top + row_index) + d.left);
    }
}

bool surface::exchange_pixels(pixel_vector& other) {
    if (empty() || other.size() != pixels_.size()) return false;
    pixels_.swap(other);
    return true;
}

// Works in place, so a second call would darken translucent pixels again.
void premultiply(surface& s) {
    for (int32_t y = 0; y < s.height(); ++y) {
        uint32_t* p = s.row(y);
        for (int32_t x = 0; x < s.width(); ++x) {
            uint32_t v = p[x];
            uint32_t a = v >> 24;
            if (a == 255) continue;
            // Adding 127 rounds to nearest: 201 at alpha 128 gives 101, where plain division gives
            // 100.
            auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
            p[x] = (a << 24) | (mul((v >> 16) & 0xff) << 16) | (mul((v >> 8) & 0xff) << 8) | mul(v & 0xff);
        }
    }
}

}  // namespace compat::win
