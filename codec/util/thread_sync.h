// Row-progress counters between the encoder's slice workers, and the
// dedicated one-job thread of the hardware encoder manager.
//
// Threads: every counter operation runs under the counter's own lock; waits
// release it while asleep. rvcCAsyncThread is started, posted to and stopped
// by its owner's thread; its job runs on its own thread, which sleeps on its
// wake event until a job or the stop arrives.
#pragma once

#include "codec/util/result.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"

#include <condition_variable>
#include <cstdint>
#include <memory>

namespace ns_util {

// A condition bound to a critical section the caller holds once. Two shapes,
// chosen when it is built: the system's condition variable (this platform
// always has one, so a default condition is native), or an emulation made of
// two events and a count of waiters, kept for the callers that ask for it by
// name (and for tests of the shape).
//
// Emulated: a signal sets the auto-reset event, which wakes exactly one
// waiter; a broadcast sets the manual-reset event, which wakes every waiter,
// and the last waiter it woke resets it. A signal or broadcast with nobody
// waiting is lost. The inner lock only guards the count and is never held
// while waiting.
class rvcCondition {
public:
    enum class shape { native, emulated };

    rvcCondition() : rvcCondition(shape::native) {}
    explicit rvcCondition(shape form);
    ~rvcCondition();
    rvcCondition(const rvcCondition&) = delete;
    rvcCondition& operator=(const rvcCondition&) = delete;

    void Wait(compat::critical_section& lock) { WaitResult(lock); }
    // 1 when woken; 0 when the emulated wait failed (the caller re-checks).
    int32_t WaitResult(compat::critical_section& lock);
    void Signal();
    void Broadcast();

    bool native() const { return events_ == nullptr; }
    // Emulated shape only, for tests: threads inside a wait now, and whether
    // the broadcast event is still set.
    int32_t waiters() const;
    bool broadcast_pending() const;

private:
    struct events_t;
    std::condition_variable_any cv_;
    std::unique_ptr<events_t> events_;
};

class rvcCCondVariableBasic {
public:
    static constexpr int32_t finished = 0x7FFF;
    rvcCCondVariableBasic() = default;
    explicit rvcCCondVariableBasic(rvcCondition::shape form) : condition_(form) {}

    // Answers the counter, then increments it.
    int32_t FetchAdd();
    // Waits once while the counter equals n; answers the counter (callers loop).
    int32_t WaitWhileEqual(int32_t n);
    void Advance();
    // Marks every row done.
    void Finish();
    void Reset();
    int32_t Value();

private:
    compat::critical_section lock_;
    rvcCondition condition_;
    int32_t counter_ = 0;
};

class rvcCThreadCvWrapper {
public:
    static constexpr int32_t slots = 10;
    // Row r and row r + 10 share a slot.
    rvcCCondVariableBasic& Slot(int32_t row) { return counters_[((row % slots) + slots) % slots]; }
    int32_t ResetCounters();
    void SetReady(int32_t ready) { ready_ = ready; }
    int32_t ready() const { return ready_; }

private:
    rvcCCondVariableBasic counters_[slots];
    int32_t ready_ = 0;
};

class rvcIAsyncThreadRoutine {
public:
    virtual ~rvcIAsyncThreadRoutine() = default;
    virtual int32_t Run(void* argument) = 0;
    // Called right after Run, on the same thread.
    virtual void OnDone(void* argument, int32_t result) = 0;
};

class rvcCAsyncThread {
public:
    rvcCAsyncThread() = default;
    ~rvcCAsyncThread() { Stop(); }
    rvcCAsyncThread(const rvcCAsyncThread&) = delete;
    rvcCAsyncThread& operator=(const rvcCAsyncThread&) = delete;

    // Stops any earlier thread, then starts a new one: site 124 (event) or 48 (thread), kind 257.
    rvcResult Start();
    void Stop();
    // Hands one job to the thread; with `wait` returns its result once done.
    int32_t Post(rvcIAsyncThreadRoutine* routine, void* argument, int32_t wait);
    // Waits for a posted job; answers its result.
    int32_t Wait();
    bool running() const { return running_; }

private:
    void ThreadProc();

    compat::thread thread_;
    bool running_ = false;
    compat::critical_section wake_lock_;
    compat::event wake_event_;
    compat::critical_section job_lock_;
    compat::event done_event_;
    void* arg_ = nullptr;
    rvcIAsyncThreadRoutine* routine_ = nullptr;
    int32_t result_ = 0;
    int32_t wait_ = 0;
    int32_t quit_ = 0;
    int32_t pending_ = 0;
};

}  // namespace ns_util
