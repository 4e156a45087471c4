// CASRepeater: the screen-share counterpart of the video repeater. It keeps
// the newest screen frame (made to own its pixels) and delivers one a period
// on its worker, stamped with the graph clock; a repetition carries no
// changed rectangles. Cursor updates pass through at once on the caller's
// thread with a new time stamp.
//
// Threads: ReceiveASData and ReceiveCursorData on the upstream's thread (the
// frame helper is used from there only), SetFrameRate on any; deliveries
// under the output lock, which orders cursor and screen deliveries. The work
// lock guards the rate, the pending frame and the stop flag and is never
// held during a delivery.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

inline constexpr IID IID_IASRepeater{0xDA2F15FB, 0x6240, 0x46BC, {0x85, 0xCA, 0x43, 0x5E, 0x6A, 0xE9, 0x8C, 0xFB}};

class IASRepeater : public IKplUnknown {
public:
    // Frames a second; 0 passes frames through. 0.
    virtual ErrorCode SetFrameRate(uint32_t fps) = 0;

protected:
    ~IASRepeater() = default;
};

class CASRepeater final : public CKplUnknown,
                          public IASRepeater,
                          public IASInput,
                          public IASInputGuard,
                          public IASOutput,
                          private CASInputGuard,
                          private CASOutput {
public:
    // A new repeater with its worker running: its IKplUnknown with one
    // reference; 0x80000001 without a graph clock or a worker.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetFrameRate(uint32_t fps) override;
    // 0.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    // 0; 0x80000001 when the frame cannot be made to own its pixels (the
    // previous pending frame stays).
    ErrorCode ReceiveASData(IContainer* frame) override;

    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return CASOutput::Connect(input); }
    ErrorCode Disconnect() override { return CASOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return CASOutput::GetConnectedInput(out); }

private:
    CASRepeater();
    ~CASRepeater() override;
    bool Start();
    void Stop();
    static void ThreadMain(void* self);
    void WorkerLoop();

    com_ptr<IClock> clock_;
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;
    uint32_t frameRate = 0;
    bool rate_changed_ = false;  // set by SetFrameRate, taken by the worker
    IContainer* pending = nullptr;  // one reference
    CAsFrameHelper helper_{"CASRepeater::m_asFrameHelper", CAsFrameHelper::kCopyMode};
};

}  // namespace Orrery
