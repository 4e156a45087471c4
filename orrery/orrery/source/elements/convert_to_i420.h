// CConvert2I420: turns a video frame of any supported pixel format into an
// I420 frame of a requested colour range, optionally applying the frame's
// rotation. Elements that work on I420 (the lower third, NDI output, the
// background mixers) own one; its buffers come from a recycling allocator
// named by the owner's tag, so a steady stream allocates nothing new.
//
// Thread: owned by one element and called from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CConvert2I420 : public CVideoProcess {
public:
    explicit CConvert2I420(const char* allocator_tag);
    ~CConvert2I420() override;

    // An I420 frame of `requestedRange` (0 video range, 1 full range) in
    // `out`, one reference: the frame itself when it already is I420 or YV12
    // of that range and needs no turn, else a new, unlocked frame (the caller
    // may add items before locking it). Sizes are rounded up to even, or to
    // multiples of 16 when turning; the valid rectangle covers only
    // converted pixels. False, `out` null, when the frame has no usable
    // picture or a conversion or allocation fails.
    bool Convert(IContainer* frame, int32_t requestedRange, bool applyRotation, IContainer** out);
    // Convert, but never the frame itself: an unchanged picture is copied
    // into a buffer of this converter's allocator.
    bool ConvertToOwnedFrame(IContainer* frame, int32_t requestedRange, bool applyRotation, IContainer** out);
    // A buffer of `length` bytes from the allocator (made on first use).
    bool AllocBuffer(uint32_t length, IMemoryBuffer** out);
    // The allocator (made on first use; null when it cannot be made). No
    // reference is added.
    IMemoryBufferAllocator* GetAllocator() { return Allocator(); }

private:
    IMemoryBufferAllocator* Allocator();

    std::string allocatorTag;
    IMemoryBufferAllocator* allocator = nullptr;  // one reference, made on first use
};

}  // namespace Orrery
