// GDI bitmaps as picture frames: a bitmap's size and pixels (top-down 32-bit
// B, G, R, A rows) read through the window layer's GDI objects, and a locked
// BGRA32 frame made from them.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// Width and the absolute height; false unless the handle is a bitmap.
bool GetBitmapSize(compat::win::gdi::hbitmap bitmap, int32_t* width, int32_t* height);
// The pixels as top-down 32-bit rows in a new block (free it with
// ReleaseBitmapBits); unless the bitmap is a 32-bit DIB section every alpha
// byte is 255. kind 2 (BGRA), stride width x 4. Null on failure.
uint8_t* GetBitmapBits(compat::win::gdi::hbitmap bitmap, int32_t* kind, OrrerySize* size, int32_t* stride);
void ReleaseBitmapBits(uint8_t* block);
// A locked frame of format 10 (BGRA32) with the bitmap's pixels.
bool CreateVideoFrameFromImage(compat::win::gdi::hbitmap bitmap, IMemoryBufferAllocator* allocator,
                               IContainer** out);

}  // namespace Orrery
