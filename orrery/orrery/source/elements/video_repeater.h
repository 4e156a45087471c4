// CVideoRepeater: turns an irregular stream of frames into one at a fixed
// rate. It keeps the newest frame and, on its own worker, delivers one frame
// a period: the newest if one came in, else the previous one again marked as
// repeated. Every delivery carries the graph clock's time and the rate. With
// rate 0 each frame is passed on as it arrives (on the worker); when several
// arrive before the worker runs, the newest carries the marks of the dropped.
//
// Threads: Receive on the upstream's thread, SetFrameRate on any; deliveries
// on the worker under the output lock. The work lock guards the rate, the
// pending frame, its carry marks and the stop flag, and is never held
// during a delivery.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

inline constexpr IID IID_IVideoRepeater{0xFA0A43CC, 0x35A0, 0x4E6D, {0x87, 0x2B, 0x8B, 0x4A, 0xD3, 0x09, 0x9E, 0x06}};

class IVideoRepeater : public IKplUnknown {
public:
    // Frames a second; 0 passes frames through. A new rate starts a new
    // period at once. 0.
    virtual ErrorCode SetFrameRate(uint32_t fps) = 0;

protected:
    ~IVideoRepeater() = default;
};

class CVideoRepeater final : public CKplUnknown,
                             public IVideoRepeater,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             private CVideoInputGuard,
                             private CVideoOutput {
public:
    // A new repeater with its worker running: its IKplUnknown with one
    // reference; 0x80000001 without a graph clock or a worker.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetFrameRate(uint32_t fps) override;
    // 0; 0x80000003 for a null frame.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoRepeater();
    ~CVideoRepeater() override;
    bool Start();
    void Stop();
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Deliver(IContainer* frame);

    com_ptr<IClock> clock_;
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;
    uint32_t frameRate = 0;
    bool rate_changed_ = false;  // set by SetFrameRate, taken by the worker
    IContainer* pending = nullptr;  // one reference
    bool forwardLayoutChanged = false;
    bool freshDropped = false;
};

}  // namespace Orrery
