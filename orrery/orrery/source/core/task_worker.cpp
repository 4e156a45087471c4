#include "orrery/orrery/source/core/task_worker.h"

#include <new>

namespace Orrery {

namespace {

// Removes every pending entry of the task and waits for it when it runs.
void CancelPending(std::list<ITaskSink*>& pending, CCriticalSection& queue_lock, CCriticalSection& running_lock,
                   ITaskSink* const& current, ITaskSink* task) {
    CAutoLock hold(queue_lock);
    for (auto it = pending.begin(); it != pending.end();) {
        if (*it == task) {
            it = pending.erase(it);
            task->OnTaskCancelled();
        } else {
            ++it;
        }
    }
    if (current == task) {
        // The worker holds the running-task lock while the task runs; a task
        // cancelling itself enters it again (it is re-entrant).
        CAutoLock wait_for_it(running_lock);
    }
}

// Called with the queue lock held and a task pending: runs the first task
// with the running-task lock held and the queue lock released (so a cancel
// either removes a task before it starts or waits for it to end).
void RunFirst(std::list<ITaskSink*>& pending, CCriticalSection& queue_lock, CCriticalSection& running_lock,
              ITaskSink*& current) {
    ITaskSink* task = pending.front();
    pending.pop_front();
    current = task;
    running_lock.Enter();
    queue_lock.Leave();
    task->OnTask();
    running_lock.Leave();
}

template <class Object, class Interface>
ErrorCode Created(Object* object, const IID& iid, Interface** out) {
    object->CKplUnknown::AddRef();
    const ErrorCode result = object->QueryInterface(iid, reinterpret_cast<void**>(out));
    object->CKplUnknown::Release();
    return result;
}

}  // namespace

ErrorCode CTaskWorker::Create(ITaskWorker** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* worker = new (std::nothrow) CTaskWorker();
    if (worker == nullptr) return err::out_of_memory;
    return Created(worker, IID_ITaskWorker, out);
}

CTaskWorker::CTaskWorker() {
    queue_lock_.Init(0);
    thread_lock_.Init(0);
    running_lock_.Init(0);
}

CTaskWorker::~CTaskWorker() {
    {
        CAutoLock hold(queue_lock_);
        stop_ = true;
        wake_.WakeOne();
    }
    {
        CAutoLock hold(thread_lock_);
        thread_.JoinThread();
    }
    for (ITaskSink* task : pending_) task->OnTaskCancelled();
    pending_.clear();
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
        if (!thread_.IsRunning()) {
            {
                CAutoLock queue(queue_lock_);
                stop_ = false;
            }
            if (!thread_.StartThread(&CTaskWorker::ThreadMain, this, "orrery.task")) return err::failed;
        }
    }
    CAutoLock hold(queue_lock_);
    pending_.push_back(task);
    wake_.WakeOne();
    return err::ok;
}

ErrorCode CTaskWorker::CancelTask(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    CancelPending(pending_, queue_lock_, running_lock_, current_, task);
    return err::ok;
}

void CTaskWorker::ThreadMain(void* self) { static_cast<CTaskWorker*>(self)->Loop(); }

void CTaskWorker::Loop() {
    for (;;) {
        queue_lock_.Enter();
        current_ = nullptr;
        while (!stop_ && pending_.empty()) wake_.SleepCS(queue_lock_);
        if (stop_) {
            queue_lock_.Leave();
            return;  // what is pending stays for the destructor
        }
        RunFirst(pending_, queue_lock_, running_lock_, current_);
    }
}

ErrorCode CSimpleDispatch::Create(IDispatchOwner* owner, ISimpleDispatch** out) {
    if (out == nullptr) return err::invalid_argument;
    if (owner == nullptr) return err::failed;
    auto* dispatch = new (std::nothrow) CSimpleDispatch(owner);
    if (dispatch == nullptr) return err::out_of_memory;
    return Created(dispatch, IID_ISimpleDispatch, out);
}

CSimpleDispatch::CSimpleDispatch(IDispatchOwner* owner) : owner_(owner) {
    queue_lock_.Init(0);
    running_lock_.Init(0);
}

CSimpleDispatch::~CSimpleDispatch() {
    for (ITaskSink* task : pending_) task->OnTaskCancelled();
    pending_.clear();
}

ErrorCode CSimpleDispatch::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_ISimpleDispatch) return Answer(static_cast<ISimpleDispatch*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CSimpleDispatch::Post(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    {
        CAutoLock hold(queue_lock_);
        pending_.push_back(task);
    }
    owner_->OnDispatchPending();
    return err::ok;
}

ErrorCode CSimpleDispatch::Cancel(ITaskSink* task) {
    if (task == nullptr) return err::invalid_argument;
    CancelPending(pending_, queue_lock_, running_lock_, current_, task);
    return err::ok;
}

ErrorCode CSimpleDispatch::DispatchAll() {
    for (;;) {
        queue_lock_.Enter();
        current_ = nullptr;
        if (pending_.empty()) {
            queue_lock_.Leave();
            return err::ok;
        }
        RunFirst(pending_, queue_lock_, running_lock_, current_);
    }
}

}  // namespace Orrery
