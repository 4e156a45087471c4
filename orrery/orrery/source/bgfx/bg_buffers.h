// Small buffer and frame helpers the background mixers, erasers, blurs and
// the alpha recover share beside result_frame.h: their pooled allocators
// (made on first use), frame copies, and the planes of a format-13 picture.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// The recyclable pool tagged `tag` in `*pool`, made when still empty; false
// when it cannot be made.
bool EnsurePool(const char* tag, com_ptr<IMemoryBufferAllocator>* pool);

// A new, unlocked container holding every item of `frame`; null when none
// can be made.
com_ptr<IContainer> CopyOfFrame(IContainer* frame);

// The buffer of a frame's picture with its data and length; false without one.
bool FramePicture(IContainer* frame, com_ptr<IMemoryBuffer>* buffer, uint8_t** data, uint32_t* length);

// The planes of a W x H format-13 picture at `base` (tightly stored: Y, U, V,
// then the alpha plane), each at the corner {x, y} (chroma at x/2, y/2).
struct AlphaPlanes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint8_t* a;
    int32_t stride_y;   // also the alpha plane's
    int32_t stride_uv;
};
AlphaPlanes PlanesOfI420A(uint8_t* base, uint32_t W, uint32_t H, uint32_t x, uint32_t y);

// The 1004-byte face list a frame carries, or null when it has none of that
// length.
const uint8_t* FaceListOf(IContainer* frame, com_ptr<IMemoryBuffer>* holder);

}  // namespace Orrery
