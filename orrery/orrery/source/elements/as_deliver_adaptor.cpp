#include "orrery/orrery/source/elements/as_deliver_adaptor.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

CASDeliverAdaptor::CASDeliverAdaptor() { work_lock_.Init(0); }

CASDeliverAdaptor::~CASDeliverAdaptor() {
    Stop();
    frame_helper_.Teardown();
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
        CAutoLock hold(work_lock_);
        stop_ = false;
    }
    return thread_.StartThread(&CASDeliverAdaptor::ThreadMain, this, "as.deliver");
}

void CASDeliverAdaptor::Stop() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    frame_ready_.WakeAll();
    thread_.JoinThread();
    CAutoLock hold(work_lock_);
    if (pending_frame_ != nullptr) {
        pending_frame_->Release();
        pending_frame_ = nullptr;
    }
}

ErrorCode CASDeliverAdaptor::ReceiveCursorData(IContainer* cursor) {
    CAutoLock hold(CASOutput::lock_);
    if (input_ != nullptr) input_->ReceiveCursorData(cursor);
    return err::ok;
}

ErrorCode CASDeliverAdaptor::ReceiveFrame(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> prepared;
    if (!frame_helper_.PrepareFrame(frame, prepared.put()) || !prepared) return err::failed;
    {
        CAutoLock hold(work_lock_);
        if (prepared.get() != pending_frame_) {
            if (pending_frame_ != nullptr) pending_frame_->Release();
            pending_frame_ = prepared.get();
            pending_frame_->AddRef();
        }
    }
    frame_ready_.WakeOne();
    return err::ok;
}

void CASDeliverAdaptor::ThreadMain(void* self) { static_cast<CASDeliverAdaptor*>(self)->WorkerLoop(); }

void CASDeliverAdaptor::WorkerLoop() {
    for (;;) {
        IContainer* frame = nullptr;
        {
            CAutoLock hold(work_lock_);
            while (!stop_ && pending_frame_ == nullptr) frame_ready_.SleepCS(work_lock_);
            if (stop_) return;
            frame = pending_frame_;
            pending_frame_ = nullptr;
        }
        auto taken = com_ptr<IContainer>::adopt(frame);
        CAutoLock hold(CASOutput::lock_);
        if (input_ != nullptr) input_->ReceiveFrame(frame);
    }
}

}  // namespace Orrery
