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

}  // namespace Orrery
