// A video element that processes pictures: the image-processing base plus the
// runtime's shared frame allocator, attached once at creation.
#pragma once

#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoProcessElement : public CVideoProcess {
public:
    CVideoProcessElement() = default;
    ~CVideoProcessElement() override {
        if (frame_allocator_ != nullptr) COrreryRuntime::Instance().ReleaseFrameAllocator(frame_allocator_);
    }

    // Takes the runtime's shared frame allocator; false when it has none.
    bool AttachFrameAllocator() {
        if (frame_allocator_ != nullptr) return true;
        InterfaceBox<IMemoryBufferAllocator>* box = COrreryRuntime::Instance().AcquireFrameAllocator();
        if (box == nullptr) return false;
        if (!box->pointer) {
            COrreryRuntime::Instance().ReleaseFrameAllocator(box);
            return false;
        }
        frame_allocator_ = box;
        return true;
    }

protected:
    IMemoryBufferAllocator* FrameAllocator() const {
        return frame_allocator_ != nullptr ? frame_allocator_->pointer.get() : nullptr;
    }

private:
    InterfaceBox<IMemoryBufferAllocator>* frame_allocator_ = nullptr;
};

}  // namespace Orrery
