/*
 * Runs posted tasks in order, on a worker's own thread or on the thread that calls DispatchAll.
 * Both classes rest on CTaskQueue, whose RunFirst takes over a lock the caller holds and drops it
 * around the task. The queue records the running task and its thread, which lets Cancel tell
 * pending work from work in progress. In the worker, thread_lock_ guards starting and joining the
 * thread and is taken before the queue lock when both are needed.
 */
#include "orrery/orrery/source/core/task_worker.h"

#include <new>

#include "compat/kernel/thread.h"

namespace Orrery {

namespace {

// The temporary reference keeps the object alive across the query and is given back whether or not
// the query succeeds.
template <class Object, class Interface>
ErrorCode Created(Object* object, const IID& iid, Interface** out) {
    object->CKplUnknown::AddRef();
    const ErrorCode result = object->QueryInterface(iid, reinterpret_cast<void**>(out));
    object->CKplUnknown::Release();
    return result;
}

}  // namespace

void CTaskQueue::RunFirst() {
    ITaskSink* task = pending_.front();
    pending_.pop_front();
    // Set under the same hold of the lock as the removal, so Cancel finds a task either in the
    // list or here, with no gap between.
    current_ = task;
    running_thread_ = compat::current_thread_id();
    lock.Leave();
    task->OnTask();
    lock.Enter();
    current_ = nullptr;
    running_thread_ = 0;
    // Several threads may be waiting in Cancel, so all are woken to check current_ again.
    finished_.WakeAll();
    lock.Leave();
}

// OnTaskCancelled runs with the lock held, once per entry, so a task posted twice hears it twice.
// The wait at the end is skipped on the running task's own thread, which would otherwise wait for
// itself forever.
void CTaskQueue::Cancel(ITaskSink* task) {
    CAutoLock hold(lock);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (*it == task) {
            it = pending_.erase(it);
            task->OnTaskCancelled();
        } else {
            ++it;
        }
    }
    while (current_ == task && running_thread_ != compat::current_thread_id()) finished_.SleepCS(lock);
}

// Unlike Cancel, this does not wait for a running task; the worker's destructor joins its thread
// first.
void CTaskQueue::CancelAll() {
    CAutoLock hold(lock);
    for (ITaskSink* task : pending_) task->OnTaskCancelled();
    pending_.clear();
}

ErrorCode CTaskWorker::Create(ITaskWorker** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* worker = new (std::nothrow) CTaskWorker();
    if (worker == nullptr) return err::out_of_memory;
    return Created(worker, IID_ITaskWorker, out);
}

CTaskWorker::CTaskWorker() { thread_lock_.Init(0); }

CTaskWorker::~CTaskWorker() {
    {
        // Changing stop_ under the queue lock means the loop cannot miss the wake between testing
        // it and going to sleep.
        CAutoLock hold(queue_.lock);
        stop_ = true;
        wake_.WakeOne();
    }
    {
        CAutoLock hold(thread_lock_);
        // Joined without the queue lock, which the loop needs in order to finish.
        thread_.JoinThread();
    }
    queue_.CancelAll();
}

ErrorCode CTaskWorker::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_ITaskWorker) return Answer(static_cast<ITaskWorker*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CTaskWorker::PostTask(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    {
        CAutoLock hold(thread_lock_);
        // Checked under thread_lock_ so that two first posters cannot both start a thread. If the
        // start fails, the task is not queued and gets no callback.
        if (!thread_.IsRunning()) {
            {
                CAutoLock queue(queue_.lock);
                stop_ = false;
            }
            if (!thread_.StartThread(&CTaskWorker::ThreadMain, this, "orrery.task")) return err::failed;
        }
    }
    CAutoLock hold(queue_.lock);
    queue_.Append(task);
    wake_.WakeOne();
    return err::ok;
}

ErrorCode CTaskWorker::CancelTask(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    queue_.Cancel(task);
    return err::ok;
}

void CTaskWorker::ThreadMain(void* self) { static_cast<CTaskWorker*>(self)->Loop(); }

void CTaskWorker::Loop() {
    for (;;) {
        queue_.lock.Enter();
        while (!stop_ && queue_.Empty()) wake_.SleepCS(queue_.lock);
        if (stop_) {
            queue_.lock.Leave();
            return;  // what is pending stays for the destructor
        }
        // Returns with the lock released, so each turn enters it afresh.
        queue_.RunFirst();
    }
}

ErrorCode CSimpleDispatch::Create(IDispatchOwner* owner, ISimpleDispatch** out) {
    if (out == nullptr) return err::invalid_argument;
    if (owner == nullptr) return err::failed;
    auto* dispatch = new (std::nothrow) CSimpleDispatch(owner);
    if (dispatch == nullptr) return err::out_of_memory;
    return Created(dispatch, IID_ISimpleDispatch, out);
}

CSimpleDispatch::CSimpleDispatch(IDispatchOwner* owner) : owner_(owner) {}

CSimpleDispatch::~CSimpleDispatch() { queue_.CancelAll(); }

ErrorCode CSimpleDispatch::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_ISimpleDispatch) return Answer(static_cast<ISimpleDispatch*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CSimpleDispatch::Post(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    {
        CAutoLock hold(queue_.lock);
        queue_.Append(task);
    }
    // Called after the lock is released, so the owner may call DispatchAll from inside this
    // notification.
    owner_->OnDispatchPending();
    return err::ok;
}

ErrorCode CSimpleDispatch::Cancel(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    queue_.Cancel(task);
    return err::ok;
}

ErrorCode CSimpleDispatch::DispatchAll() {
    for (;;) {
        queue_.lock.Enter();
        if (queue_.Empty()) {
            queue_.lock.Leave();
            return err::ok;
        }
        // The emptiness test and the removal share one hold of the lock, so parallel callers
        // cannot pop from an empty list. A task that keeps posting itself keeps this loop going.
        queue_.RunFirst();
    }
}

}  // namespace Orrery
