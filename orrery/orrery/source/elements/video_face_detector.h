// CVideoFaceDetector: finds the faces of each frame with the image-processing
// base and passes a copy of the frame carrying the 1004-byte face list as its
// face-information buffer. Frames that carry a list already pass unchanged.
// While it works it is counted among the runtime's face detectors, whose
// number it hands to the library as its detection budget. Factory slot
// VideoFaceDetector.
//
// Threads: the delivering thread only; the runtime's count changes atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoFaceDetector final : public CKplUnknown,
                                 public IVideoInput,
                                 public IVideoInputGuard,
                                 public IVideoOutput,
                                 private CVideoInputGuard,
                                 private CVideoOutput,
                                 public CVideoProcess {
public:
    // 0x80000001 without the runtime's shared allocator.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Receive(IContainer* frame) override;
    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoFaceDetector() = default;
    ~CVideoFaceDetector() override;
    bool Init();
    void Unregister();
    com_ptr<IContainer> Detect(IContainer* frame);
    void Deliver(IContainer* frame);

    std::atomic<int32_t>* registration_ = nullptr;
    com_ptr<IMemoryBufferAllocator> allocator_;
};

}  // namespace Orrery
