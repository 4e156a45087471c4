/*
 * Converts cursor shapes to tightly packed four-byte pixels and, separately, wraps pixels as
 * locked video frames. The cursor functions choose by bit depth between a plain row copy and the
 * mask conversion, and write to caller memory that must hold width x height x 4 bytes. The frame
 * functions copy the pixels to a buffer from the given allocator, then LockedFrame stores it with
 * its format, size and time stamp in a new container.
 */
#include "orrery/orrery/source/core/cursor_frames.h"

#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

namespace {

constexpr uint8_t kOutline[4] = {255, 255, 255, 255};

// With width 32, the pixel at x 1, y 2 starts at (2 * 32 + 1) * 4 = 260. The widening to size_t
// precedes the multiplication, so large images do not wrap.
uint8_t* Pixel(uint8_t* out, uint32_t width, uint32_t x, uint32_t y) {
    return out + (static_cast<size_t>(y) * width + x) * 4;
}

bool Opaque(const uint8_t* p) { return p[3] != 0; }
bool Transparent(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }
// Keeps outline pixels painted by an earlier pass from receiving an outline of their own.
bool DiffersFromOutline(const uint8_t* p) { return p[0] != 255 && p[1] != 255 && p[2] != 255; }

// One scan line of `count` pixels from `first`, `step` apart: a transparent
// pixel right before an opaque one of another colour gets the outline.
void OutlineLine(uint8_t* first, long step, uint32_t count) {
    // Starts at 1 because each step looks back one pixel. For transparent, transparent, black,
    // transparent, only the second pixel turns white; the fourth is left to the pass in the
    // opposite direction.
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* previous = first + (static_cast<long>(i) - 1) * step;
        const uint8_t* current = first + static_cast<long>(i) * step;
        if (Transparent(previous) && Opaque(current) && DiffersFromOutline(current)) {
            std::memcpy(previous, kOutline, 4);
        }
    }
}

void CopyRows(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* color, uint8_t* out, bool swap) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = color + static_cast<size_t>(y) * stride;
        uint8_t* target = out + static_cast<size_t>(y) * width * 4;
        // Rows are copied one by one because the source may be padded: at width 3 and stride 16,
        // 12 bytes are taken and 4 left out.
        std::memcpy(target, row, static_cast<size_t>(width) * 4);
        if (swap) {
            for (uint32_t x = 0; x < width; ++x) std::swap(target[x * 4], target[x * 4 + 2]);
        }
    }
}

void CopyBits(uint32_t width, uint32_t height, uint32_t stride, uint32_t bits_per_pixel, const uint8_t* mask,
              const uint8_t* color, uint8_t* out, bool swap) {
    // At 32 bits a pixel the mask is not read.
    if (bits_per_pixel == 32) CopyRows(width, height, stride, color, out, swap);
    else if (bits_per_pixel == 1) ConvertMonochromeCursor(width, height, stride, mask, color, out);
}

bool LockedFrame(com_ptr<IMemoryBuffer> pixels, int32_t width, int32_t height, IContainer** out) {
    com_ptr<IContainer> frame;
    if (CreateContainer(frame.put()) != err::ok) return false;
    const OrrerySize size{width, height};
    if (!SetFrameBuffer(frame.get(), pixels.get()) || !SetFrameFormat(frame.get(), kFormatBGRA32) ||
        !SetFrameSize(frame.get(), &size) || !SetFrameInt_69DF7BB1(frame.get(), 0)) {
        return false;
    }
    // Locking comes after the setters, so the frame is complete by then. A failed setter returns
    // earlier, leaving the caller's pointer unchanged.
    frame->LockStore();
    *out = frame.detach();
    return true;
}

}  // namespace

// Index 10 lies in byte 1 and is shifted down by 7 - 2 = 5.
bool TestMaskBit(const uint8_t* row, uint32_t index) { return (row[index / 8] >> (7 - index % 8)) & 1; }

void ConvertMonochromeCursor(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* and_mask,
                             const uint8_t* xor_mask, uint8_t* out) {
    // Collected over the whole shape, because a single white pixel anywhere rules out the outline.
    bool inverting = false, black = false, white = false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* and_row = and_mask + static_cast<size_t>(y) * stride;
        const uint8_t* xor_row = xor_mask + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const bool a = TestMaskBit(and_row, x), b = TestMaskBit(xor_row, x);
            uint8_t* p = Pixel(out, width, x, y);
            if (a && !b) {
                // All four bytes are zeroed, which is exactly what Transparent looks for in the
                // outline passes.
                std::memset(p, 0, 4);
                continue;
            }
            const uint8_t grey = (!a && b) ? 255 : 0;
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
            if (a && b) inverting = true;
            (grey == 255 ? white : black) = true;
        }
    }
    if (!inverting || white || width == 0 || height == 0) return;
    const long row_step = static_cast<long>(width) * 4;
    // Four passes cover the left, right, upper and lower neighbours; diagonal ones stay
    // transparent. A lone inverting pixel in the middle of a 3 x 3 shape gets four white
    // neighbours and keeps four clear corners.
    for (uint32_t y = 0; y < height; ++y) OutlineLine(Pixel(out, width, 0, y), 4, width);
    for (uint32_t y = 0; y < height; ++y) OutlineLine(Pixel(out, width, width - 1, y), -4, width);
    for (uint32_t x = 0; x < width; ++x) OutlineLine(Pixel(out, width, x, 0), row_step, height);
    for (uint32_t x = 0; x < width; ++x) OutlineLine(Pixel(out, width, x, height - 1), -row_step, height);
}

void CopyCursorBits(uint32_t width, uint32_t height, uint32_t stride, uint32_t bits_per_pixel,
                    const uint8_t* mask_bits, const uint8_t* color_bits, uint8_t* out) {
    CopyBits(width, height, stride, bits_per_pixel, mask_bits, color_bits, out, false);
}

void CopyCursorBitsSwapped(uint32_t width, uint32_t height, uint32_t stride, uint32_t bits_per_pixel,
                           const uint8_t* mask_bits, const uint8_t* color_bits, uint8_t* out) {
    CopyBits(width, height, stride, bits_per_pixel, mask_bits, color_bits, out, true);
}

bool CreateSolidColorFrame(uint8_t r, uint8_t g, uint8_t b, IMemoryBufferAllocator* allocator, IContainer** out) {
    // Blue comes first in memory, so pure red becomes 0, 0, 255, 255.
    const uint8_t pixel[4] = {b, g, r, 255};
    uint8_t pixels[16];
    for (int i = 0; i < 4; ++i) std::memcpy(pixels + i * 4, pixel, 4);
    return CreateVideoFrameFromPixels(pixels, 2, 2, allocator, out);
}

bool CreateVideoFrameFromPixels(const uint8_t* bgra, int32_t width, int32_t height,
                                IMemoryBufferAllocator* allocator, IContainer** out) {
    if (bgra == nullptr || allocator == nullptr || out == nullptr || width <= 0 || height <= 0) return false;
    // Multiplied in 64 bits, since 65536 x 65536 x 4 would wrap to 0 in 32 bits. The casts rely on
    // the sign checks above.
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4;
    if (bytes > 0xFFFFFFFFu) return false;
    com_ptr<IMemoryBuffer> pixels;
    if (allocator->Alloc(static_cast<uint32_t>(bytes), pixels.put()) != err::ok) return false;
    uint8_t* data = nullptr;
    pixels->GetData(&data);
    std::memcpy(data, bgra, bytes);
    return LockedFrame(std::move(pixels), width, height, out);
}

}  // namespace Orrery
