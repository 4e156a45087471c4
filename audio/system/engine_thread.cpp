#include "audio/system/engine_thread.h"
#include "common/platform/util/h/log_output.h"

#include "audio/system/engine_event.h"
#include "audio/system/engine_trace.h"
#include "compat/kernel/thread.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace simpleWren {
namespace {

// What the running thread and its owner share; the thread keeps it alive, so
// an owner that gives up on a stuck thread can go away first.
struct ThreadShared {
    EngineThreadFunction function = nullptr;
    void* context = nullptr;
    std::atomic<bool> alive{false};
    std::atomic<bool> dead{true};
    std::unique_ptr<EngineEvent> started;
};

// Linux has no per-thread priority classes for ordinary users: time-critical
// asks for SCHED_FIFO (the real-time class the render threads want), the other
// codes become nice values of the thread. A refusal is traced; the thread runs
// on at its priority.
void ApplyPriority(uint32_t tid, int priority) {
    if (priority == kPriorityTimeCritical) {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO, &param) != 0)
            EngineTrace("thread %u: real-time priority refused (%s)", tid, std::strerror(errno));
        return;
    }
    int nice = 0;
    switch (priority) {
        case kPriorityBelowNormal: nice = 5; break;
        case kPriorityNormal: nice = 0; break;
        case kPriorityAboveNormal: nice = -5; break;
        case kPriorityHighest: nice = -10; break;
        default: return;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0)
        EngineTrace("thread %u: priority %d refused (%s)", tid, priority, std::strerror(errno));
}

class LoopThread final : public EngineThread {
public:
    LoopThread(EngineThreadFunction function, void* context, int priority, const char* name)
        : shared_(std::make_shared<ThreadShared>()), priority_(priority) {
        shared_->function = function;
        shared_->context = context;
        shared_->started = CreateEngineEvent();
        if (name != nullptr) {
            name_.assign(name, strnlen(name, 63));
            hasName_ = true;
        }
    }
    ~LoopThread() override {
        if (handle_.valid()) {
            shared_->alive.store(false, std::memory_order_release);
            WaitToTheEnd(handle_);
        }
    }

    void SetNotAlive() override { shared_->alive.store(false, std::memory_order_release); }

    bool Start(uint32_t* threadId) override {
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = false;
        if (handle_.valid() || !shared_->started) return false;
        shared_->alive.store(true, std::memory_order_release);
        shared_->dead.store(false, std::memory_order_release);
        std::shared_ptr<ThreadShared> shared = shared_;
        compat::thread thread([shared] { Run(*shared); }, hasName_ ? std::string_view(name_) : std::string_view());
        if (!thread.valid()) {
            shared_->alive.store(false, std::memory_order_release);
            shared_->dead.store(true, std::memory_order_release);
            return false;
        }
        handle_ = std::move(thread);
        id_ = handle_.id();
        if (threadId != nullptr) *threadId = id_;
        shared_->started->Wait(kEventInfinite);
        ApplyPriority(id_, priority_);
        return true;
    }

    // Restricts the running thread to the listed processors (numbers from 0);
    // false without a thread, with an empty or out-of-range list, or when the
    // system refuses the set.
    bool SetAffinity(const int* processors, uint32_t count) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!handle_.valid() || processors == nullptr || count == 0) return false;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (uint32_t i = 0; i < count; ++i) {
            if (processors[i] < 0 || processors[i] >= CPU_SETSIZE) return false;
            CPU_SET(processors[i], &set);
        }
        return sched_setaffinity(static_cast<pid_t>(id_), sizeof(set), &set) == 0;
    }

    bool Stop() override {
        std::unique_lock<std::mutex> guard(lock_);
        stopRequested_ = true;
        shared_->alive.store(false, std::memory_order_release);
        if (!handle_.valid()) return shared_->dead.load(std::memory_order_acquire);
        compat::thread thread = std::move(handle_);
        guard.unlock();
        if (thread.join(2000) == compat::wait_object_0) return true;
        WaitToTheEnd(thread);
        return false;
    }

    bool Terminate() override {
        std::unique_lock<std::mutex> guard(lock_);
        shared_->alive.store(false, std::memory_order_release);
        if (!handle_.valid()) return true;
        compat::thread thread = std::move(handle_);
        guard.unlock();
        const bool ended = thread.join(0) == compat::wait_object_0;
        if (!ended) WaitToTheEnd(thread);
        return ended;
    }

private:
    // A thread cannot be killed here, and one still inside its function uses
    // the owner's context, which the owner frees once Stop or Terminate has
    // returned: a late thread is waited for until its current call returns
    // and the loop sees it is no longer alive.
    void WaitToTheEnd(compat::thread& thread) {
        EngineTrace("thread %u: still running after the stop; waiting for it to end", id_);
        thread.join();
    }

    static void Run(ThreadShared& shared) {
        kpl::log_output_skip_this_thread();  // a device thread never waits on a log write
        shared.started->Set();
        while (shared.alive.load(std::memory_order_acquire)) {
            if (!shared.function(shared.context)) {
                shared.alive.store(false, std::memory_order_release);
                break;
            }
        }
        shared.dead.store(true, std::memory_order_release);
    }

    std::shared_ptr<ThreadShared> shared_;
    int priority_;
    std::string name_;
    bool hasName_ = false;
    std::mutex lock_;
    bool stopRequested_ = false;
    compat::thread handle_;
    uint32_t id_ = 0;
};

}  // namespace

std::unique_ptr<EngineThread> CreateEngineThread(EngineThreadFunction function, void* context, int priority,
                                                 const char* name) {
    return std::make_unique<LoopThread>(function, context, priority, name);
}

}  // namespace simpleWren
