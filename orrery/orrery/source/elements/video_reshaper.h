// CVideoReshaper: fits every picture into an output size chosen between a
// maximum and a minimum, keeping its proportions and filling the rest with
// black. On the way it turns 24-bit BGR pictures into I420 and applies the
// rotation the frame carries. Without limits frames pass unchanged.
//
// Threads: Receive runs on the upstream's delivering thread and holds the
// processing lock to its end, delivery included (processing lock, then the
// output lock). SetSizeLimits may come from any thread; it takes the same
// processing lock. The guard hooks run under the upstream's output lock.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoReshaper{0x4B7CECF5, 0xD483, 0x4F07, {0xB0, 0x7C, 0x9B, 0x41, 0xEC, 0xAB, 0xC9, 0xFE}};

class IVideoReshaper : public IKplUnknown {
public:
    // Maximum width rounded down to 16 and height down to even, minimum width
    // rounded up to 16 and height up to even; a change drops the held output. 0.
    virtual ErrorCode SetSizeLimits(uint32_t max_width, uint32_t max_height, uint32_t min_width,
                                    uint32_t min_height) = 0;

protected:
    ~IVideoReshaper() = default;
};

class CVideoReshaper final : public CKplUnknown,
                             public IVideoReshaper,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             private CVideoInputGuard,
                             private CVideoOutput,
                             public CVideoProcess {
public:
    // A new reshaper's IKplUnknown with one reference; 0x80000001 without a
    // frame allocator aligned to a multiple of 16.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetSizeLimits(uint32_t max_width, uint32_t max_height, uint32_t min_width,
                            uint32_t min_height) override;
    // 0; 0x80000003 for an invalid frame or a format other than I420, YV12
    // and 24-bit BGR; 0x80000001 when processing fails (nothing delivered).
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // The output size for a frame of `size` with valid rectangle `rect` and
    // `rotation`, and where the picture goes in it; false when the frame
    // needs no reshaping. Limits as stored.
    struct Limits {
        uint32_t max_width = 0, max_height = 0, min_width = 0, min_height = 0;
    };
    static bool OutputSize(const Limits& limits, const OrrerySize& size, const OrreryRect& rect, int32_t rotation,
                           OrrerySize* output, OrreryRect* destination);

private:
    CVideoReshaper();
    ~CVideoReshaper() override;
    bool Init();

    void OnConnected() override;
    void OnDisconnected() override;

    // Under the processing lock.
    void DropHeld();
    ErrorCode Process(IContainer* frame, IContainer** out);
    void Deliver(IContainer* frame);

    CCriticalSection lock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CHeapMem conversion_{16};
    CHeapMem rotation_{16};
    Limits limits_;
    IContainer* held_ = nullptr;  // one reference
};

}  // namespace Orrery
