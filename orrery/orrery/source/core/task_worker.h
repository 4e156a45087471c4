// Work handed off the caller's thread: a task worker with one lazily started
// thread running queued tasks in posting order, and a dispatch queue drained
// on demand by its owner's thread.
//
// Both are called from any thread. One queue lock guards the pending tasks and
// the task that runs; it is not held while a task runs, so a task may post
// and cancel. A cancel either removes a task before it starts or waits for it
// to end (unless the task cancels itself).
#pragma once

#include <list>

#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

inline constexpr IID IID_ITaskWorker{0x76D4A0D9, 0x248E, 0x4A70, {0xBA, 0x2B, 0xA2, 0x4C, 0xC7, 0x7B, 0x57, 0x13}};
inline constexpr IID IID_ISimpleDispatch{0x4FD7CC70, 0x1B01, 0x4A24, {0xAE, 0x3B, 0x09, 0x62, 0xB1, 0xB9, 0x8A, 0x4A}};

// A task; the poster keeps it alive until it has run or been cancelled.
class ITaskSink {
public:
    virtual void OnTask() = 0;
    virtual void OnTaskCancelled() = 0;

protected:
    ~ITaskSink() = default;
};

class ITaskWorker : public IKplUnknown {
public:
    virtual ErrorCode PostTask(ITaskSink* task) = 0;
    // Removes every pending entry of the task (OnTaskCancelled once each) and
    // waits for it when it is running (unless called from it).
    virtual ErrorCode CancelTask(ITaskSink* task) = 0;

protected:
    ~ITaskWorker() = default;
};

// The pending tasks of a worker or dispatch queue, in posting order, and the
// one that runs. Used from any thread under its lock.
class CTaskQueue {
public:
    CTaskQueue() { lock.Init(0); }
    // Under `lock`.
    void Append(ITaskSink* task) VANTOR_REQUIRES(lock) { pending_.push_back(task); }
    bool Empty() const VANTOR_REQUIRES(lock) { return pending_.empty(); }
    // Called holding `lock` once, with a task pending: runs the first task
    // with the lock released, and returns with it released.
    void RunFirst() VANTOR_RELEASE(lock);
    // Removes every pending entry of the task (OnTaskCancelled once each) and
    // waits while it runs on another thread.
    void Cancel(ITaskSink* task) VANTOR_EXCLUDES(lock);
    // OnTaskCancelled for every pending task, in order; the queue is emptied.
    void CancelAll() VANTOR_EXCLUDES(lock);

    CCriticalSection lock;

private:
    std::list<ITaskSink*> pending_ VANTOR_GUARDED_BY(lock);
    CConditionVariable finished_;
    ITaskSink* current_ VANTOR_GUARDED_BY(lock) = nullptr;
    uint32_t running_thread_ VANTOR_GUARDED_BY(lock) = 0;
};

class CTaskWorker final : public CKplUnknown, public ITaskWorker {
public:
    static ErrorCode Create(ITaskWorker** out);
    static bool CreateBool(ITaskWorker** out) { return Create(out) == err::ok; }
    CTaskWorker();
    // Stops the thread (the running task completes), then cancels what is pending.
    ~CTaskWorker() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode PostTask(ITaskSink* task) override;
    ErrorCode CancelTask(ITaskSink* task) override;

private:
    static void ThreadMain(void* self);
    void Loop();

    CTaskQueue queue_;
    CConditionVariable wake_;  // the worker sleeps on it with the queue lock
    CCriticalSection thread_lock_;
    bool stop_ VANTOR_GUARDED_BY(queue_.lock) = false;
    CThread thread_;
};

// Told that tasks wait to be dispatched.
class IDispatchOwner {
public:
    virtual void OnDispatchPending() = 0;

protected:
    ~IDispatchOwner() = default;
};

class ISimpleDispatch : public IKplUnknown {
public:
    virtual ErrorCode Post(ITaskSink* task) = 0;
    virtual ErrorCode Cancel(ITaskSink* task) = 0;
    // Runs every pending task on the calling thread, those posted meanwhile too.
    virtual ErrorCode DispatchAll() = 0;

protected:
    ~ISimpleDispatch() = default;
};

class CSimpleDispatch final : public CKplUnknown, public ISimpleDispatch {
public:
    // 0x80000001 without an owner.
    static ErrorCode Create(IDispatchOwner* owner, ISimpleDispatch** out);
    explicit CSimpleDispatch(IDispatchOwner* owner);
    ~CSimpleDispatch() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Post(ITaskSink* task) override;
    ErrorCode Cancel(ITaskSink* task) override;
    ErrorCode DispatchAll() override;

private:
    IDispatchOwner* owner_;
    CTaskQueue queue_;
};

}  // namespace Orrery
