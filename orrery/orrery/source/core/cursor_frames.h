// Cursor shapes as 32-bit pixels, and ready-made locked video frames.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// Bit `index` of a row, most significant bit first.
bool TestMaskBit(const uint8_t* row, uint32_t index);

// A monochrome AND/XOR mask pair (both `stride` bytes a row) into width x 4
// byte rows: AND 0 XOR 0 black, 0 1 white, 1 0 transparent, 1 1 inverting
// (drawn black). A shape with an inverting pixel and no white one gets a
// white outline, so it stays visible on dark backgrounds.
void ConvertMonochromeCursor(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* and_mask,
                             const uint8_t* xor_mask, uint8_t* out);
// 32 bits a pixel: rows copied; 1 bit: ConvertMonochromeCursor; other depths: nothing.
void CopyCursorBits(uint32_t width, uint32_t height, uint32_t stride, uint32_t bits_per_pixel,
                    const uint8_t* mask_bits, const uint8_t* color_bits, uint8_t* out);
// The same, with the first and third byte of every 32-bit pixel exchanged.
void CopyCursorBitsSwapped(uint32_t width, uint32_t height, uint32_t stride, uint32_t bits_per_pixel,
                           const uint8_t* mask_bits, const uint8_t* color_bits, uint8_t* out);

// A locked 2 x 2 BGRA frame of one colour, time stamp 0.
bool CreateSolidColorFrame(uint8_t r, uint8_t g, uint8_t b, IMemoryBufferAllocator* allocator, IContainer** out);
// A locked BGRA frame of top-down rows (stride width x 4), time stamp 0.
bool CreateVideoFrameFromPixels(const uint8_t* bgra, int32_t width, int32_t height,
                                IMemoryBufferAllocator* allocator, IContainer** out);

}  // namespace Orrery
