// Bitmap utilities of the renderer framework: 32-bit pixels of a bitmap and
// bitmaps made from 32-bit pixels (rows of width x 4 bytes, B, G, R, A).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/bitmap_frames.h"

namespace Orrery {

// Top-down 32-bit rows (alpha 255 unless the source is a 32-bit DIB section);
// free with FreeBitmapPixels. Null on failure.
uint8_t* GetBitmapPixels32(compat::win::gdi::hbitmap bitmap);
void FreeBitmapPixels(uint8_t* pixels);
// A bottom-up 32-bit DIB section showing top-down source rows upright.
compat::win::gdi::hbitmap CreateBitmapFromPixels32(const void* pixels, uint32_t width, uint32_t height,
                                                   int32_t stride);
compat::win::gdi::hbitmap CreateBitmapFromPackedPixels32(const void* pixels, uint32_t width, uint32_t height);

// A monochrome icon: AND and XOR masks of icon_width x icon_height bits,
// rows padded to 16 bits (the platform's monochrome bitmap rows), most
// significant bit first.
struct MonochromeIcon {
    const uint8_t* and_bits = nullptr;
    const uint8_t* xor_bits = nullptr;
    uint32_t width = 0, height = 0;
};
// CreateBitmapFromPixels32, then the icon drawn over the picture in the
// rectangle {x, y, draw_width, draw_height} (stretched to it, clipped to the
// picture): each covered pixel's colour bytes become (pixel AND mask) XOR
// mask, the alpha byte kept. The bitmap is returned even without an icon.
compat::win::gdi::hbitmap CreateBitmapWithIcon(const void* pixels, uint32_t width, uint32_t height, int32_t stride,
                                               const MonochromeIcon& icon, int32_t x, int32_t y,
                                               uint32_t draw_width, uint32_t draw_height);

}  // namespace Orrery
