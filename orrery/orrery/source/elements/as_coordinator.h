// CASCoordinator: fits I420 screen-share frames to the largest picture the
// connected AS input takes. A frame that is too large is replaced by a copy:
// its valid rectangle cut out (from the even corner) when that fits, else the
// valid rectangle scaled down with its proportions kept. Other formats, frames
// that fit and frames it cannot reduce pass unchanged; cursor updates pass
// straight through.
//
// Threads: both receive operations run on the caller's thread under the
// output lock, downstream call included, so frames and cursor updates keep
// their order and two callers are serialised.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CASCoordinator final : public CKplUnknown,
                             public IASInput,
                             public IASInputGuard,
                             public IASOutput,
                             public CVideoProcess {
public:
    // A new coordinator: its IKplUnknown with one reference.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    // 0, or 0x80000003 for a frame that fails the AS frame check.
    ErrorCode ReceiveASData(IContainer* frame) override;

    ErrorCode OnConnect() override { return guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return output_.Connect(input); }
    ErrorCode Disconnect() override { return output_.Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return output_.GetConnectedInput(out); }

private:
    CASCoordinator() = default;
    ~CASCoordinator() override;

    class Output : public CASOutput {
    public:
        using CASOutput::input_;
        using CASOutput::lock_;
    };

    // Under the output lock: the reduced copy of `frame` (locked, one
    // reference), or null when the frame passes as it is.
    IContainer* Reduce(IContainer* frame, const uint32_t limits[2]);
    void LimitsLocked(uint32_t limits[2]);
    IMemoryBufferAllocator* Allocator();

    Output output_;
    CInputGuardHelper guard_;
    IMemoryBufferAllocator* allocator_ = nullptr;  // one reference, made on first use
};

}  // namespace Orrery
