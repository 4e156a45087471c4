// Result frames of the background elements that output I420, and the shared
// allocators they take them from.
//
// Geometry: a valid region of w x h becomes an I420 picture of W' x H', W' =
// w rounded up to 32, H' = h rounded up to 16 (Y, then U and V of W'/2 x
// H'/2, contiguous); the treated picture fills the top-left w x h.
// The frame: every item of the input, without the deliver adaptor's flag,
// then the buffer, the pixel format, the colour-range flag, the size and the
// rectangle {0, 0, w, h}; locked before it is handed out.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// A picture of three I420 planes in one buffer.
struct I420Layout {
    uint32_t width = 0;   // W'
    uint32_t height = 0;  // H'
    uint32_t bytes = 0;   // W' * H' * 3 / 2
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t stride_y = 0;
    int32_t stride_uv = 0;
};

// W' x H' for a region of w x h (the padded rule); false when a side is 0 or
// the picture would not fit 32 bits.
bool PaddedI420Size(uint32_t w, uint32_t h, uint32_t* padded_w, uint32_t* padded_h);
// The layout of an I420 picture of `width` x `height` over `data` (planes
// contiguous, rows of width and width / 2).
I420Layout I420LayoutAt(uint8_t* data, uint32_t width, uint32_t height);

// A buffer of exactly `bytes` bytes (length set) from `allocator`.
bool AllocExactBuffer(IMemoryBufferAllocator* allocator, uint64_t bytes, com_ptr<IMemoryBuffer>* out,
                      uint8_t** data);
// A padded I420 buffer for a region of w x h from `allocator`.
bool AllocPaddedI420(IMemoryBufferAllocator* allocator, uint32_t w, uint32_t h, com_ptr<IMemoryBuffer>* out,
                     I420Layout* layout);

// The result container, unlocked (the caller may add items, then calls
// LockStore): the input's items minus the deliver adaptor's flag, the buffer,
// `format`, `range`, the size and `rect`. Null when no container can be made.
com_ptr<IContainer> NewResultFrame(IContainer* input, IMemoryBuffer* buffer, int32_t format, int32_t range,
                                   uint32_t width, uint32_t height, const OrreryRect& rect);
// NewResultFrame for an I420 picture of W' x H' with rectangle {0, 0, w, h},
// locked.
com_ptr<IContainer> LockedI420Result(IContainer* input, IMemoryBuffer* buffer, int32_t range, const I420Layout& layout,
                                     uint32_t w, uint32_t h);

// The runtime's shared frame and plain memory allocators: one reference of
// the element's own, the runtime's use given back at once. Null when the
// runtime has none.
com_ptr<IMemoryBufferAllocator> TakeSharedFrameAllocator();
com_ptr<IMemoryBufferAllocator> TakeSharedMemoryAllocator();

}  // namespace Orrery
