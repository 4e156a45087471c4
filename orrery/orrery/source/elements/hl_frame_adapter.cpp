/*
 * Puts a queue and a worker thread between an upstream that delivers at its own pace and the
 * connected input. Receive stores a copied container and wakes the worker; WorkerLoop waits for it
 * or for a time-out, remembers the last frame and has Deliver send a fresh copy. The work lock
 * covers the queue and the stop flag and is not held while delivering.
 */
#include "orrery/orrery/source/elements/hl_frame_adapter.h"

#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

CCHLVideoFrameAdapter::CCHLVideoFrameAdapter() { work_lock_.Init(0); }

// The order matters: the flag is set under the lock so the worker cannot miss it between its test
// and its sleep, and the join comes before the members the worker uses are torn down.
CCHLVideoFrameAdapter::~CCHLVideoFrameAdapter() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wake_.WakeAll();
    thread_.JoinThread();
    CVideoOutput::Disconnect();
    CAutoLock hold(work_lock_);
    queue_.clear();
}

ErrorCode CCHLVideoFrameAdapter::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CCHLVideoFrameAdapter();
    if (made == nullptr) return err::out_of_memory;
    // From here the smart pointer owns the adapter, so each early return below destroys it.
    com_ptr<CCHLVideoFrameAdapter> adapter = com_ptr<CCHLVideoFrameAdapter>::adopt(made);
    made->CKplUnknown::AddRef();
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) return err::failed;
    made->clock_ = clock->pointer;
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<ITimeSchedule>* schedule = runtime.AcquireTimeSchedule();
    if (schedule == nullptr || !schedule->pointer) {
        if (schedule != nullptr) runtime.ReleaseTimeSchedule(schedule);
        return err::failed;
    }
    made->schedule_ = schedule->pointer;
    runtime.ReleaseTimeSchedule(schedule);  // the adapter keeps its own reference
    // Started last, because the worker uses `clock_` and `schedule_` without checking them.
    if (!made->thread_.StartThread(&CCHLVideoFrameAdapter::ThreadMain, made, "hl.adapter")) return err::failed;
    return made->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CCHLVideoFrameAdapter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// The copy is made before the lock is taken, which keeps the locked part short. Any failure to
// copy is answered as out of memory.
ErrorCode CCHLVideoFrameAdapter::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy || Failed(frame->CopyAllItemsTo(copy.get()))) {
        return err::out_of_memory;
    }
    {
        CAutoLock hold(work_lock_);
        // A full queue drops its oldest frame, so the newest one always gets in and the upstream
        // never waits.
        if (queue_.size() >= kQueueLimit) queue_.pop_front();
        queue_.push_back(std::move(copy));
    }
    wake_.WakeOne();
    return err::ok;
}

void CCHLVideoFrameAdapter::ThreadMain(void* self) { static_cast<CCHLVideoFrameAdapter*>(self)->WorkerLoop(); }

namespace {

// The one-shot timer of a worker's wait: marks the caller's flag under the
// work lock and wakes the worker.
class CTimeScheduleSink final : public ITimeScheduleSink {
public:
    CTimeScheduleSink(CCriticalSection& lock, CConditionVariable& wake, bool* fired)
        : lock_(lock), wake_(wake), fired_(fired) {}
    void OnTimer(bool) override {
        {
            CAutoLock hold(lock_);
            *fired_ = true;
        }
        wake_.WakeOne();
    }

private:
    CCriticalSection& lock_;
    CConditionVariable& wake_;
    bool* fired_;
};

}  // namespace

CCHLVideoFrameAdapter::WaitForResult CCHLVideoFrameAdapter::WaitForFrameAndExitAndTimeout(com_ptr<IContainer>& frame,
                                                                                          uint32_t timeout_ms) {
    // Must run under the work lock. It looks at the queue first, so a frame that arrives together
    // with the timer is delivered as new and not as a repeat.
    auto take = [&]() {
        if (queue_.empty()) return wait_timeout;
        frame = std::move(queue_.front());
        queue_.pop_front();
        return wait_frame;
    };
    if (timeout_ms == 0) {
        CAutoLock hold(work_lock_);
        return stop_ ? wait_exit : take();
    }
    bool fired = false;
    // The sink and its flag live on this stack frame, so the timer must be deleted before the
    // function returns.
    CTimeScheduleSink sink(work_lock_, wake_, &fired);
    TimerHandle timer = nullptr;
    if (schedule_->CreateTimer(timeout_ms, false, &sink, &timer) != err::ok) return wait_exit;
    WaitForResult result = wait_exit;
    {
        // The conditions are tested again after each wake-up, since a wake alone does not tell
        // which of them came true.
        CAutoLock hold(work_lock_);
        while (!stop_ && !fired && queue_.empty()) wake_.SleepCS(work_lock_);
        if (!stop_) result = take();
    }
    // The callback takes the work lock: the timer goes after the lock is left.
    schedule_->DeleteTimer(timer);
    return result;
}

// The time spent delivering is taken off the next wait: after 30 ms the worker waits 50 ms, and
// after 80 ms or more it only looks at the queue and repeats at once if it is empty.
void CCHLVideoFrameAdapter::WorkerLoop() {
    com_ptr<IContainer> held;  // the last frame taken from the queue
    uint32_t elapsed = 0;      // how long the last delivery took
    for (;;) {
        com_ptr<IContainer> next;
        const WaitForResult got = WaitForFrameAndExitAndTimeout(next, elapsed >= kRepeatMs ? 0 : kRepeatMs - elapsed);
        if (got == wait_exit) return;
        const bool repeat = got == wait_timeout;
        if (!repeat) held = std::move(next);
        // Before the first frame there is nothing to repeat.
        if (!held) {
            elapsed = 0;
            continue;
        }
        const uint32_t t = clock_->GetTime();
        Deliver(held.get(), t, repeat);
        // The unsigned difference stays right even when the clock's 32-bit value wraps round
        // between the two readings.
        elapsed = clock_->GetTime() - t;
    }
}

// Each delivery gets its own container, because the time stamp, the repeat mark and the store lock
// must not end up on `held`, which may be sent again.
void CCHLVideoFrameAdapter::Deliver(IContainer* held, uint32_t time, bool repeat) {
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy || Failed(held->CopyAllItemsTo(copy.get()))) return;
    SetFrameInt_69DF7BB1(copy.get(), static_cast<int32_t>(time));
    if (repeat) copy->SetBool(key::video_repeated, true);
    copy->LockStore();
    // The output lock is held through the call, so `input_` cannot be exchanged under it while the
    // frame is being received.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(copy.get());
}

}  // namespace Orrery
