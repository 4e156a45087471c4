/*
 * Decouples the producer of screen frames from the element after it through a single pending slot
 * and a worker thread. ReceiveASData prepares a frame, puts it into the slot and wakes the worker,
 * which empties the slot and delivers. A frame still waiting when the next one arrives is
 * replaced, so a slow receiver skips frames instead of delaying the producer. Create starts the
 * worker and the destructor stops it.
 */
#include "orrery/orrery/source/elements/as_deliver_adaptor.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

CASDeliverAdaptor::CASDeliverAdaptor() { workLock.Init(0); }

CASDeliverAdaptor::~CASDeliverAdaptor() {
    // The worker has to be gone before the frame helper and the output are taken down, since it
    // may still be delivering.
    Stop();
    frameHelper.Teardown();
    CASOutput::Disconnect();
}

ErrorCode CASDeliverAdaptor::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* adaptor = new (std::nothrow) CASDeliverAdaptor();
    if (adaptor == nullptr) return err::out_of_memory;
    adaptor->AddRef();
    if (!adaptor->Start()) {
        adaptor->Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(adaptor);
    return err::ok;
}

ErrorCode CASDeliverAdaptor::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CASDeliverAdaptor::Start() {
    {
        CAutoLock hold(workLock);
        stop = false;
    }
    return thread_.StartThread(&CASDeliverAdaptor::ThreadMain, this, "as.deliver");
}

void CASDeliverAdaptor::Stop() {
    {
        CAutoLock hold(workLock);
        // Set under the lock, so the worker cannot miss the wake between testing the flag and
        // going to sleep.
        stop = true;
    }
    frameReady.WakeAll();
    // Waits for a running delivery to end. The work lock must be free here, because the worker
    // needs it to see the flag.
    thread_.JoinThread();
    CAutoLock hold(workLock);
    if (pendingFrame != nullptr) {
        pendingFrame->Release();
        pendingFrame = nullptr;
    }
}

ErrorCode CASDeliverAdaptor::ReceiveCursorData(IContainer* cursorFrame) {
    CAutoLock hold(CASOutput::lock_);
    if (input_ != nullptr) input_->ReceiveCursorData(cursorFrame);
    return err::ok;
}

ErrorCode CASDeliverAdaptor::ReceiveASData(IContainer* asFrame) {
    if (asFrame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> prepared;
    if (!frameHelper.PrepareFrame(asFrame, prepared.put()) || !prepared) return err::failed;
    {
        CAutoLock hold(workLock);
        // The helper may answer with the very container that is pending; the slot already holds
        // its reference then.
        if (prepared.get() != pendingFrame) {
            if (pendingFrame != nullptr) pendingFrame->Release();
            pendingFrame = prepared.get();
            pendingFrame->AddRef();
        }
    }
    frameReady.WakeOne();
    return err::ok;
}

void CASDeliverAdaptor::ThreadMain(void* self) { static_cast<CASDeliverAdaptor*>(self)->WorkerLoop(); }

void CASDeliverAdaptor::WorkerLoop() {
    for (;;) {
        IContainer* frame = nullptr;
        {
            // The loop tests again after each wake, so a wake without a frame does no harm. Stop
            // wins over a pending frame, which Stop itself then releases.
            CAutoLock hold(workLock);
            while (!stop && pendingFrame == nullptr) frameReady.SleepCS(workLock);
            if (stop) return;
            frame = pendingFrame;
            pendingFrame = nullptr;
        }
        // Takes over the slot's reference. Being declared before the output lock, it is destroyed
        // after it, so the frame is released with no lock held.
        auto taken = com_ptr<IContainer>::adopt(frame);
        CAutoLock hold(CASOutput::lock_);
        if (input_ != nullptr) input_->ReceiveASData(frame);
    }
}

}  // namespace Orrery
