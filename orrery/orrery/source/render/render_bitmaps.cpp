/*
 * Turns 32-bit pixel rows into GDI bitmaps and gives access to a bitmap's pixels. The create
 * functions end in one routine that copies top-down rows into a bottom-up bitmap; the icon variant
 * first draws into its own copy, leaving the caller's pixels alone. Pixels obtained from a bitmap
 * go back through FreeBitmapPixels, and a created bitmap belongs to the caller.
 */
#include "orrery/orrery/source/render/render_bitmaps.h"

#include <cstring>
#include <vector>

namespace Orrery {

namespace gdi = compat::win::gdi;

uint8_t* GetBitmapPixels32(gdi::hbitmap bitmap) { return GetBitmapBits(bitmap, nullptr, nullptr, nullptr); }

void FreeBitmapPixels(uint8_t* pixels) { ReleaseBitmapBits(pixels); }

gdi::hbitmap CreateBitmapFromPixels32(const void* pixels, uint32_t width, uint32_t height, int32_t stride) {
    // The 32767 limit keeps width * 4 within int32 and the whole image below 4 GiB.
    if (!pixels || width == 0 || height == 0 || width > 32767 || height > 32767) return nullptr;
    gdi::hdc screen = gdi::get_dc(nullptr);
    gdi::hdc memory = gdi::create_compatible_dc(screen);
    gdi::bitmap_info info;
    info.header.width = static_cast<int32_t>(width);
    info.header.height = static_cast<int32_t>(height);  // bottom-up
    info.header.bit_count = 32;
    void* bits = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(memory, &info, gdi::DIB_RGB_COLORS, &bits);
    if (bitmap && bits) {
        const size_t row = static_cast<size_t>(width) * 4;
        // With height 3, source row 0 goes to stored row 2. The offset is signed 64-bit, so a
        // negative stride walks backwards from pixels.
        for (uint32_t y = 0; y < height; ++y) {
            // Stored row 0 is the picture's bottom row.
            std::memcpy(static_cast<uint8_t*>(bits) + row * (height - 1 - y),
                        static_cast<const uint8_t*>(pixels) + static_cast<int64_t>(stride) * y, row);
        }
    }
    gdi::delete_dc(memory);
    gdi::release_dc(nullptr, screen);
    return bitmap;
}

gdi::hbitmap CreateBitmapFromPackedPixels32(const void* pixels, uint32_t width, uint32_t height) {
    return CreateBitmapFromPixels32(pixels, width, height, static_cast<int32_t>(width * 4));
}

gdi::hbitmap CreateBitmapWithIcon(const void* pixels, uint32_t width, uint32_t height, int32_t stride,
                                  const MonochromeIcon& icon, int32_t x, int32_t y, uint32_t draw_width,
                                  uint32_t draw_height) {
    // Checked here as well, because the copy below is sized and filled before
    // CreateBitmapFromPixels32 runs.
    if (!pixels || width == 0 || height == 0 || width > 32767 || height > 32767) return nullptr;
    // The picture with the icon drawn into a top-down copy first.
    const size_t row = size_t{width} * 4;
    std::vector<uint8_t> copy(row * height);
    for (uint32_t r = 0; r < height; ++r) {
        std::memcpy(copy.data() + row * r, static_cast<const uint8_t*>(pixels) + int64_t{stride} * r, row);
    }
    if (icon.and_bits && icon.xor_bits && icon.width != 0 && icon.height != 0 && draw_width != 0 &&
        draw_height != 0) {
        // Mask rows are padded to 16-bit words: 16 pixels take 2 bytes, 17 take 4.
        const size_t mask_row = (size_t{icon.width} + 15) / 16 * 2;
        auto bit = [&](const uint8_t* mask, uint64_t ix, uint64_t iy) {
            // The leftmost pixel is the top bit: ix 10 reads bit 5 of byte 1.
            return (mask[iy * mask_row + ix / 8] >> (7 - ix % 8)) & 1;
        };
        for (uint32_t dy = 0; dy < draw_height; ++dy) {
            const int64_t py = int64_t{y} + dy;
            // Clips rows outside the picture: with y = -5 the first five are skipped.
            if (py < 0 || py >= height) continue;
            // Nearest-row scaling: 16 icon rows drawn 32 high map dy 31 to row 15, so iy stays
            // below icon.height.
            const uint64_t iy = uint64_t{dy} * icon.height / draw_height;
            for (uint32_t dx = 0; dx < draw_width; ++dx) {
                const int64_t px = int64_t{x} + dx;
                if (px < 0 || px >= width) continue;
                const uint64_t ix = uint64_t{dx} * icon.width / draw_width;
                const uint8_t keep = bit(icon.and_bits, ix, iy) ? 0xFF : 0x00;
                const uint8_t flip = bit(icon.xor_bits, ix, iy) ? 0xFF : 0x00;
                uint8_t* p = copy.data() + row * static_cast<size_t>(py) + static_cast<size_t>(px) * 4;
                // AND 1 keeps the pixel and AND 0 blackens it; XOR 1 then inverts the result. The
                // fourth byte is untouched.
                for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] & keep) ^ flip);
            }
        }
    }
    return CreateBitmapFromPixels32(copy.data(), width, height, static_cast<int32_t>(row));
}

}  // namespace Orrery
