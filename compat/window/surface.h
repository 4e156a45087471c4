// A 32-bit software surface: top-down rows of pixels stored as B, G, R, A bytes
// (a uint32_t 0xAARRGGBB on this little-endian machine), stride 4 x width.
// Window contents, decoded images and off-screen drawing all live in surfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compat/memory/large_block.h"

#include "compat/window/types.h"

namespace compat::win {

constexpr uint32_t argb(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) |
           (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}
// An opaque pixel of a GDI colour.
constexpr uint32_t pixel_of(colorref c, uint8_t alpha = 255) {
    return argb(alpha, get_r(c), get_g(c), get_b(c));
}
constexpr uint8_t alpha_of(uint32_t p) { return static_cast<uint8_t>(p >> 24); }

class surface {
public:
    // The pixels' memory (width x height of them, rows top-down).
    using pixel_vector = std::vector<uint32_t, compat::large_allocator<uint32_t>>;

    // Largest side accepted; larger requests give an empty surface.
    static constexpr int32_t max_side = 32767;

    surface() = default;
    // A surface of transparent black pixels.
    surface(int32_t width, int32_t height);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return width_ * 4; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    rect bounds() const { return {0, 0, width_, height_}; }

    uint32_t* data() { return pixels_.data(); }
    const uint32_t* data() const { return pixels_.data(); }
    uint32_t* row(int32_t y) { return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_); }
    const uint32_t* row(int32_t y) const {
        return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    }
    // Out-of-range reads answer 0 and writes do nothing.
    uint32_t pixel(int32_t x, int32_t y) const;
    void set_pixel(int32_t x, int32_t y, uint32_t value);

    void fill(uint32_t value);
    // Changes the size; the overlapping part keeps its pixels, new ones are 0.
    void resize(int32_t width, int32_t height);
    // Copies the pixels of `src` (in its coordinates) to (x, y) of this one,
    // clipped to both; no blending.
    void copy_from(const surface& src, const rect& src_rect, int32_t x, int32_t y);
    // Takes `other` as its pixels and gives it the ones it had: a picture made
    // elsewhere becomes this surface's without a copy. `other` must hold
    // exactly width x height pixels; false (nothing changed) when it does not.
    bool exchange_pixels(pixel_vector& other);

    friend bool operator==(const surface& a, const surface& b) {
        return a.width_ == b.width_ && a.height_ == b.height_ && a.pixels_ == b.pixels_;
    }

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    // Window-sized: large blocks, kept when released (a paint's scratch
    // surfaces are made again for every paint; compat/memory/large_block.h).
    pixel_vector pixels_;
};

// Multiplies colour by alpha (the layout layered windows and AlphaBlend read).
void premultiply(surface& s);

}  // namespace compat::win
