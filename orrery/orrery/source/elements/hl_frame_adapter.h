// CCHLVideoFrameAdapter: turns an irregular stream of frames into a steady
// one. Every frame it receives is queued; its worker delivers the queue in
// arrival order at once, each as a copy stamped with the graph clock, and
// when no new frame has come for 80 ms delivers the last one again, marked
// as repeated, every 80 ms until the next frame. Attributes of the incoming
// frames are only added to, never removed (a frame that arrives marked as
// repeated keeps the mark). The queue holds at most kQueueLimit frames: a
// producer faster than the downstream loses its oldest queued frames.
//
// Threads: Receive from the upstream's delivering thread; the worker runs
// from creation to destruction and delivers under the output lock, never
// under the work lock, which guards the queue and the stop flag.
#pragma once

#include <cstdint>
#include <deque>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

class CCHLVideoFrameAdapter final : public CKplUnknown,
                                    public IVideoInput,
                                    public IVideoInputGuard,
                                    public IVideoOutput,
                                    private CVideoInputGuard,
                                    private CVideoOutput {
public:
    static constexpr uint32_t kRepeatMs = 80;
    static constexpr size_t kQueueLimit = 16;

    // A new adapter with its worker running: its IKplUnknown with one
    // reference. 0x80000003 for a null `out`; 0x80000001 without a graph
    // clock or a worker.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Queues a copy of the frame (not validated); 0x80000003 for null.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CCHLVideoFrameAdapter();
    ~CCHLVideoFrameAdapter() override;
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Deliver(IContainer* held, bool repeat);

    com_ptr<IClock> clock_;
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;                     // under the work lock
    std::deque<com_ptr<IContainer>> queue_;  // under the work lock
};

}  // namespace Orrery
