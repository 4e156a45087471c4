/*
 * Reads GDI bitmaps into plain memory and turns them into video frames. GetBitmapBits asks GDI to
 * convert whatever depth the bitmap has into 32-bit rows in a heap block, which the caller then
 * owns. CreateVideoFrameFromImage borrows such a block just long enough to build the frame and
 * frees it whether or not that worked.
 */
#include "orrery/orrery/source/core/bitmap_frames.h"

#include <memory>
#include <new>

#include "orrery/orrery/source/core/cursor_frames.h"

namespace Orrery {

namespace gdi = compat::win::gdi;

bool GetBitmapSize(gdi::hbitmap bitmap, int32_t* width, int32_t* height) {
    gdi::dib_section_desc d;
    const int n = gdi::get_object(bitmap, sizeof d, &d);
    // The returned size tells the kinds apart: a DIB section fills the whole structure, a plain
    // bitmap just its leading part. Any other size means the handle is no bitmap.
    if (n != static_cast<int>(sizeof(gdi::dib_section_desc)) && n != static_cast<int>(sizeof(gdi::bitmap_desc)))
        return false;
    if (width) *width = d.bm.width;
    if (height) *height = d.bm.height < 0 ? -d.bm.height : d.bm.height;
    return true;
}

uint8_t* GetBitmapBits(gdi::hbitmap bitmap, int32_t* kind, OrrerySize* size, int32_t* stride) {
    gdi::dib_section_desc d;
    const int n = gdi::get_object(bitmap, sizeof d, &d);
    if (n != static_cast<int>(sizeof(gdi::dib_section_desc)) && n != static_cast<int>(sizeof(gdi::bitmap_desc)))
        return nullptr;
    const int32_t width = d.bm.width, height = d.bm.height < 0 ? -d.bm.height : d.bm.height;
    if (width <= 0 || height <= 0) return nullptr;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[bytes]);
    if (!block) return nullptr;
    auto info = std::make_unique<gdi::bitmap_info>();
    info->header.width = width;
    // A negative height asks GDI for top-down rows; a positive one would deliver the picture
    // upside down.
    info->header.height = -height;
    info->header.bit_count = 32;
    gdi::hdc screen = gdi::get_dc(nullptr);
    const int lines = gdi::get_dibits(screen, bitmap, 0, static_cast<uint32_t>(height), block.get(), info.get(),
                                      gdi::DIB_RGB_COLORS);
    gdi::release_dc(nullptr, screen);
    if (lines != height) return nullptr;
    const bool dib32 = n == static_cast<int>(sizeof(gdi::dib_section_desc)) && d.bm.bits_pixel == 32;
    // Other bitmaps carry no dependable alpha, so every fourth byte is made opaque.
    if (!dib32)
        for (size_t i = 3; i < bytes; i += 4) block[i] = 255;
    if (kind) *kind = 2;
    if (size) *size = OrrerySize{width, height};
    if (stride) *stride = width * 4;
    return block.release();
}

void ReleaseBitmapBits(uint8_t* block) { delete[] block; }

bool CreateVideoFrameFromImage(gdi::hbitmap bitmap, IMemoryBufferAllocator* allocator, IContainer** out) {
    OrrerySize size;
    uint8_t* pixels = GetBitmapBits(bitmap, nullptr, &size, nullptr);
    if (!pixels) return false;
    const bool made = CreateVideoFrameFromPixels(pixels, size.width, size.height, allocator, out);
    ReleaseBitmapBits(pixels);
    return made;
}

}  // namespace Orrery
