/*
 * Puts threads to sleep until a condition, a row counter or a posted job lets them go on. A
 * counter changes and signals under one lock, which its wait gives up while asleep. Post stores
 * the job first and raises the pending flag second; the worker runs it, stores the result, clears
 * the flag and sets the done event. Where both worker locks are held, job_lock_ is taken before
 * wake_lock_.
 */
#include "codec/util/thread_sync.h"

#include "compat/kernel/wait.h"

#include <mutex>

namespace ns_util {

// Failure sites of starting the asynchronous worker.
namespace async_site {
enum : uint32_t {
    start_thread = 48,
    create_event = 124,
};
}  // namespace async_site

struct rvcCondition::events_t {
    compat::event signal{compat::reset_mode::automatic};
    compat::event broadcast{compat::reset_mode::manual};
    mutable compat::critical_section inner;
    int32_t waiters = 0;  // guarded by inner
};

rvcCondition::rvcCondition(shape form) {
    if (form == shape::emulated) events_ = std::make_unique<events_t>();
}

// Defaulted here, where events_t is complete: the unique_ptr needs the full type to delete it.
rvcCondition::~rvcCondition() = default;

int32_t rvcCondition::WaitResult(compat::critical_section& lock) {
    if (!events_) {
        cv_.wait(lock);
        return 1;
    }
    events_t& e = *events_;
    {
        // The waiter counts itself before it leaves the caller's lock, so a signaller that takes
        // that lock next already sees it. An event set between leave() and wait_any() stays set,
        // so that wake-up is kept.
        std::lock_guard inner(e.inner);
        ++e.waiters;
    }
    lock.leave();
    compat::waitable* both[] = {&e.signal, &e.broadcast};
    const uint32_t woke = compat::wait_any(both, compat::wait_infinite);
    bool reset_broadcast = false;
    {
        std::lock_guard inner(e.inner);
        // With three waiters woken by a broadcast the count reads 3, 2, 1, and the thread that
        // reads 1 resets the event; an earlier reset could leave the others asleep.
        const bool last = e.waiters == 1;
        --e.waiters;
        reset_broadcast = woke == compat::wait_object_0 + 1 && last;
    }
    if (reset_broadcast) e.broadcast.reset();
    lock.enter();
    return woke == compat::wait_object_0 || woke == compat::wait_object_0 + 1 ? 1 : 0;
}

void rvcCondition::Signal() {
    if (!events_) {
        cv_.notify_one();
        return;
    }
    int32_t waiting = 0;
    {
        std::lock_guard inner(events_->inner);
        waiting = events_->waiters;
    }
    // An event set with nobody waiting would stay set and wake a later waiter for nothing.
    if (waiting > 0) events_->signal.set();
}

void rvcCondition::Broadcast() {
    if (!events_) {
        cv_.notify_all();
        return;
    }
    int32_t waiting = 0;
    {
        std::lock_guard inner(events_->inner);
        waiting = events_->waiters;
    }
    if (waiting > 0) events_->broadcast.set();
}

int32_t rvcCondition::waiters() const {
    if (!events_) return 0;
    std::lock_guard inner(events_->inner);
    return events_->waiters;
}

bool rvcCondition::broadcast_pending() const { return events_ && events_->broadcast.is_set(); }

int32_t rvcCCondVariableBasic::FetchAdd() {
    std::lock_guard guard(lock_);
    return counter_++;
}

int32_t rvcCCondVariableBasic::WaitWhileEqual(int32_t n) {
    std::unique_lock guard(lock_);
    // With the counter at 3 and n = 3 this sleeps, and one Advance makes it return 4. A wake
    // without a change returns 3, so the caller must compare again.
    if (counter_ == n) condition_.Wait(lock_);
    return counter_;
}

void rvcCCondVariableBasic::Advance() {
    std::lock_guard guard(lock_);
    ++counter_;
    condition_.Signal();
}

void rvcCCondVariableBasic::Finish() {
    std::lock_guard guard(lock_);
    counter_ = finished;
    condition_.Signal();
}

void rvcCCondVariableBasic::Reset() {
    std::lock_guard guard(lock_);
    counter_ = 0;
}

int32_t rvcCCondVariableBasic::Value() {
    std::lock_guard guard(lock_);
    return counter_;
}

int32_t rvcCThreadCvWrapper::ResetCounters() {
    for (auto& c : counters_) c.Reset();
    return 0;
}

rvcResult rvcCAsyncThread::Start() {
    Stop();
    done_event_ = compat::event(compat::reset_mode::automatic);
    wake_event_ = compat::event(compat::reset_mode::automatic);
    if (!done_event_.valid() || !wake_event_.valid()) {
        Stop();
        return rvcFail(async_site::create_event, kind::system_failure);
    }
    thread_ = compat::thread([this] { ThreadProc(); }, "codec async worker");
    if (!thread_.valid()) {
        Stop();
        return rvcFail(async_site::start_thread, kind::system_failure);
    }
    running_ = true;
    return 0;
}

void rvcCAsyncThread::Stop() {
    if (running_) {
        {
            std::lock_guard guard(wake_lock_);
            quit_ = 1;
            wake_event_.set();
        }
        // A job already running is waited out here. The events are replaced only after the join,
        // since the worker sleeps on one and sets the other.
        thread_.join();
        thread_ = compat::thread();
        quit_ = 0;
        running_ = false;
    }
    wake_event_ = compat::event();
    done_event_ = compat::event();
}

int32_t rvcCAsyncThread::Post(rvcIAsyncThreadRoutine* routine, void* argument, int32_t wait) {
    {
        // The worker holds job_lock_ for the whole job, so posting during a run blocks until that
        // run is over.
        std::lock_guard guard(job_lock_);
        result_ = 0;
        routine_ = routine;
        arg_ = argument;
        wait_ = wait;
    }
    {
        std::lock_guard guard(wake_lock_);
        pending_ = 1;
        wake_event_.set();
    }
    if (!wait) return 0;
    return Wait();
}

int32_t rvcCAsyncThread::Wait() {
    std::unique_lock guard(job_lock_);
    for (;;) {
        {
            std::lock_guard wake(wake_lock_);
            if (!pending_) break;
        }
        // The worker needs job_lock_ to run the job, so it is let go before sleeping. A done event
        // left from an earlier job ends the sleep early; the loop then finds pending_ still set
        // and sleeps again.
        guard.unlock();
        compat::wait_one(done_event_, compat::wait_infinite);
        guard.lock();
    }
    return result_;
}

void rvcCAsyncThread::ThreadProc() {
    for (;;) {
        {
            std::unique_lock guard(wake_lock_);
            while (!quit_ && !pending_) {
                guard.unlock();
                compat::wait_one(wake_event_, compat::wait_infinite);
                guard.lock();
            }
            if (quit_) return;
        }
        std::lock_guard job(job_lock_);
        const int32_t r = routine_ ? routine_->Run(arg_) : 0;
        result_ = r;
        if (routine_) routine_->OnDone(arg_, r);
        {
            std::lock_guard wake(wake_lock_);
            // Cleared after result_ is stored and with job_lock_ still held, so a Wait that finds
            // nothing pending reads the finished result.
            pending_ = 0;
        }
        done_event_.set();  // also for jobs posted without waiting, so a later Wait() returns
    }
}

}  // namespace ns_util
