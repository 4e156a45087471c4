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
// under the work lock, which guards the queue and the stop flag; the time
// schedule's thread runs the worker's timer callback, which takes the work
// lock only to mark the timer fired (the timer is deleted after the worker
// has left that lock).
#pragma once

#include <cstdint>
#include <deque>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

class CCHLVideoFrameAdapter final : public CKplUnknown,
                                    public IVideoInput,
                                    public IVideoInputGuard,
                                    public IVideoOutput,
                                    private CVideoInputGuard,
                                    private CVideoOutput {
public:
    static constexpr uint32_t kRepeatMs = 80;
    // What a wait of the worker ended with.
    enum WaitForResult : int32_t { wait_exit = 0, wait_timeout = 1, wait_frame = 2 };
    static constexpr size_t kQueueLimit = 16;

    // A new adapter with its worker running: its IKplUnknown with one
    // reference. 0x80000003 for a null `out`; 0x80000001 without a graph
    // clock, without the shared time schedule or without a worker.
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

protected:
    // The worker's wait. 0 ms: takes a queued frame if there is one (exit when
    // stopping, else time-out). Above 0: waits for a frame, the stop flag or a
    // one-shot timer of `timeout_ms` on the shared time schedule, whichever
    // comes first; a timer the schedule refuses answers exit.
    WaitForResult WaitForFrameAndExitAndTimeout(com_ptr<IContainer>& frame, uint32_t timeout_ms);

private:
    CCHLVideoFrameAdapter();
    ~CCHLVideoFrameAdapter() override;
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Deliver(IContainer* held, uint32_t time, bool repeat);

    com_ptr<IClock> clock_;
    com_ptr<ITimeSchedule> schedule_;
    CThread thread_;
    CCriticalSection work_lock_;
    CConditionVariable wake_;
    bool stop_ = false;                     // under the work lock
    std::deque<com_ptr<IContainer>> queue_;  // under the work lock
};

}  // namespace Orrery
