// The background blur: takes the erased person frame (format 13, I420 with
// the person's alpha plane), has the video-processing library blur the
// colour planes behind the mask (frame blur, algorithm 33) and delivers plain
// I420 of the frame's valid rectangle. Pin-only: no settings.
//
// Threads: no lock besides the output pin's; frames come from one thread at
// a time (the algorithm instance and the pool are made on that thread).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoBackgroundBlur final : public CKplUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   private CVideoInputGuard,
                                   private CVideoOutput,
                                   private CVideoProcess {
public:
    // Its IKplUnknown with one reference; 0x80000003 for a null `out`,
    // 0x80000002 without memory.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for null; 0x80000001 when the frame cannot be blurred (not
    // a valid format-13 picture in memory, or the library refuses); else 0.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoBackgroundBlur() = default;
    ~CVideoBackgroundBlur() override;
    com_ptr<IContainer> Blur(IContainer* frame);

    com_ptr<IMemoryBufferAllocator> allocator_;
};

// Creates a blur and answers its IKplUnknown.
ErrorCode CreateVideoBackgroundBlur(IKplUnknown** out);

}  // namespace Orrery
