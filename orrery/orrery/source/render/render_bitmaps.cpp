#include "orrery/orrery/source/render/render_bitmaps.h"

#include <cstring>

namespace Orrery {

namespace gdi = compat::win::gdi;

uint8_t* GetBitmapPixels32(gdi::hbitmap bitmap) { return GetBitmapBits(bitmap, nullptr, nullptr, nullptr); }

void FreeBitmapPixels(uint8_t* pixels) { ReleaseBitmapBits(pixels); }

gdi::hbitmap CreateBitmapFromPixels32(const void* pixels, uint32_t width, uint32_t height, int32_t stride) {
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

}  // namespace Orrery
