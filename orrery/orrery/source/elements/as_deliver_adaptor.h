// CASDeliverAdaptor: the screen-share counterpart of the video deliver
// adaptor. It makes each screen frame own its pixels (so the producer may
// reuse its memory at once), keeps only the newest one pending and hands it
// on from a worker thread of its own. Cursor updates pass straight through on
// the caller's thread.
//
// Threads: ReceiveASData and ReceiveCursorData on the producer's thread; delivery
// on the adaptor's worker under the output lock. The work lock guards the
// pending frame and the stop flag and is never held during a delivery; the
// frame helper is used only by the producer's thread (and the destructor).
#pragma once

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"

namespace Orrery {

class CASDeliverAdaptor final : public CKplUnknown,
                                public IASInput,
                                public IASInputGuard,
                                public IASOutput,
                                private CASInputGuard,
                                private CASOutput {
public:
    CASDeliverAdaptor();
    ~CASDeliverAdaptor() override;

    // A new adaptor with its worker running: its IKplUnknown with one
    // reference; 0x80000001 when the worker cannot start.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0.
    ErrorCode ReceiveCursorData(IContainer* cursorFrame) override;
    // 0; 0x80000003 for a null frame; 0x80000001 when it cannot be made to
    // own its pixels (nothing changes then).
    ErrorCode ReceiveASData(IContainer* asFrame) override;

    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return CASOutput::Connect(input); }
    ErrorCode Disconnect() override { return CASOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return CASOutput::GetConnectedInput(out); }

private:
    bool Start();
    void Stop();
    static void ThreadMain(void* self);
    void WorkerLoop();

    CThread thread_;
    CCriticalSection workLock;
    CConditionVariable frameReady;
    bool stop = false;
    IContainer* pendingFrame = nullptr;  // one reference
    CAsFrameHelper frameHelper{"CASDeliverAdaptor::m_asFrameHelper", CAsFrameHelper::kCopyMode};
};

}  // namespace Orrery
