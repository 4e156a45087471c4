/*
 * Delivers screen frames at a set rate from a worker thread, repeating the last one when no new
 * one has come. ReceiveASData has the helper prepare a frame and parks it in `pending`; WorkerLoop
 * takes it from there, copies it, stamps it and delivers the copy. At rate 0 only new frames go
 * out. Cursor updates bypass the worker and go on at once. work_lock_ guards the parked frame, the
 * rate and the flags, while preparing and delivering run outside it.
 */
#include "orrery/orrery/source/elements/as_repeater.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

CASRepeater::CASRepeater() { work_lock_.Init(0); }

CASRepeater::~CASRepeater() {
    // The worker must be gone first, since it delivers through the output disconnected below.
    Stop();
    helper_.Teardown();
    CASOutput::Disconnect();
}

ErrorCode CASRepeater::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* repeater = new (std::nothrow) CASRepeater();
    if (repeater == nullptr) return err::out_of_memory;
    repeater->CKplUnknown::AddRef();
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) {
        repeater->CKplUnknown::Release();
        return err::failed;
    }
    // Set before Start, because the worker reads the clock without a lock.
    repeater->clock_ = clock->pointer;
    if (!repeater->Start()) {
        repeater->CKplUnknown::Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(repeater);
    return err::ok;
}

ErrorCode CASRepeater::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASRepeater) return Answer(static_cast<IASRepeater*>(this), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CASRepeater::Start() {
    {
        CAutoLock hold(work_lock_);
        stop_ = false;
    }
    return thread_.StartThread(&CASRepeater::ThreadMain, this, "as.repeater");
}

void CASRepeater::Stop() {
    {
        // The lock is held just to set the flag: the worker needs it to see stop_ and leave, so
        // joining with it held could hang.
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
    thread_.JoinThread();
    CAutoLock hold(work_lock_);
    if (pending != nullptr) pending->Release();
    pending = nullptr;
}

ErrorCode CASRepeater::SetFrameRate(uint32_t fps) {
    CAutoLock hold(work_lock_);
    // Setting the same rate again doesn't disturb the period in progress.
    if (fps == frameRate) return err::ok;
    frameRate = fps;
    rate_changed_ = true;
    wait_.Wake();
    return err::ok;
}

ErrorCode CASRepeater::ReceiveCursorData(IContainer* cursor) {
    if (cursor == nullptr) return err::ok;
    // The time stamp goes on a copy, leaving the sender's container as it was. If the copy fails,
    // the update is dropped and the sender still gets ok.
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy || Failed(cursor->CopyAllItemsTo(copy.get()))) {
        return err::ok;
    }
    SetFrameInt_62BCF985(copy.get(), static_cast<int32_t>(clock_->GetTime()));
    copy->LockStore();
    CASOutput::DeliverCursor(copy.get());
    return err::ok;
}

ErrorCode CASRepeater::ReceiveASData(IContainer* frame) {
    com_ptr<IContainer> prepared;
    // Done before the lock is taken, so copying pixels doesn't hold up the worker.
    if (frame == nullptr || !helper_.PrepareFrame(frame, prepared.put()) || !prepared) return err::failed;
    CAutoLock hold(work_lock_);
    // At most one frame waits: a newer one replaces it, and the older is never delivered.
    if (pending != nullptr) pending->Release();
    pending = prepared.detach();
    // With a rate set, the frame waits for the running period to end instead.
    if (frameRate == 0) wait_.Wake();
    return err::ok;
}

void CASRepeater::ThreadMain(void* self) { static_cast<CASRepeater*>(self)->WorkerLoop(); }

void CASRepeater::WorkerLoop() {
    com_ptr<IContainer> held;  // the last frame delivered
    for (;;) {
        uint32_t rate = 0;
        bool fresh = false;
        {
            CAutoLock hold(work_lock_);
            // Taken once, so the whole round works with one rate. The period is in whole
            // milliseconds: a rate of 30 gives 33.
            rate = frameRate;
            if (rate_changed_) {
                // The wake that told of this rate is spent: a new period begins.
                rate_changed_ = false;
                wait_.Restart();
            }
            // The period runs from the end of the last one, so the time a
            // delivery took is taken off the next wait.
            if (rate != 0 || pending == nullptr) wait_.Wait(rate == 0 ? 0 : 1000 / rate, stop_);
            if (stop_) return;
            // The rate changed during the wait: start over before taking the frame, so that it
            // goes out under the new period.
            if (rate_changed_) continue;
            if (pending != nullptr) {
                held = com_ptr<IContainer>::adopt(pending);
                pending = nullptr;
                fresh = true;
            }
        }
        // Either no frame has come yet, or the rate is 0 and there is nothing new to send.
        if (!held || (rate == 0 && !fresh)) continue;
        com_ptr<IContainer> copy;
        // Each delivery has its own stamp, so `held` stays untouched for repeats. If copying
        // fails, this round is skipped.
        if (CreateContainer(copy.put()) != err::ok || !copy || Failed(held->CopyAllItemsTo(copy.get()))) continue;
        if (!fresh) {
            // Nothing changed since the last delivery.
            copy->DeleteItem(key::as_changed_rects);
            copy->DeleteItem(key::as_changed_count);
        }
        SetASFrameInt_9C24D870(copy.get(), static_cast<int32_t>(clock_->GetTime()));
        copy->LockStore();
        // Called without the lock, so a slow receiver doesn't block ReceiveASData or SetFrameRate.
        CASOutput::DeliverFrame(copy.get());
    }
}

}  // namespace Orrery
