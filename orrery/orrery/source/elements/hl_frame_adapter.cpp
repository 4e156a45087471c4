#include "orrery/orrery/source/elements/hl_frame_adapter.h"

#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

CCHLVideoFrameAdapter::CCHLVideoFrameAdapter() { work_lock_.Init(0); }

CCHLVideoFrameAdapter::~CCHLVideoFrameAdapter() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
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
    com_ptr<CCHLVideoFrameAdapter> adapter = com_ptr<CCHLVideoFrameAdapter>::adopt(made);
    made->CKplUnknown::AddRef();
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) return err::failed;
    made->clock_ = clock->pointer;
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

ErrorCode CCHLVideoFrameAdapter::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy || Failed(frame->CopyAllItemsTo(copy.get()))) {
        return err::out_of_memory;
    }
    {
        CAutoLock hold(work_lock_);
        if (queue_.size() >= kQueueLimit) queue_.pop_front();
        queue_.push_back(std::move(copy));
    }
    wait_.Wake();
    return err::ok;
}

void CCHLVideoFrameAdapter::ThreadMain(void* self) { static_cast<CCHLVideoFrameAdapter*>(self)->WorkerLoop(); }

void CCHLVideoFrameAdapter::WorkerLoop() {
    com_ptr<IContainer> held;  // the last frame taken from the queue
    for (;;) {
        bool repeat = false;
        {
            CAutoLock hold(work_lock_);
            if (stop_) return;
            if (!queue_.empty()) {
                // A new frame goes at once; the next repeat is one period on.
                held = std::move(queue_.front());
                queue_.pop_front();
                wait_.Restart();
            } else {
                // Before the first frame there is nothing to repeat: wait for one.
                const bool ended = wait_.Wait(held ? kRepeatMs : 0, stop_);
                if (stop_) return;
                if (!ended) continue;
                repeat = true;
            }
        }
        Deliver(held.get(), repeat);
    }
}

void CCHLVideoFrameAdapter::Deliver(IContainer* held, bool repeat) {
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy || Failed(held->CopyAllItemsTo(copy.get()))) return;
    SetFrameInt_69DF7BB1(copy.get(), static_cast<int32_t>(clock_->GetTime()));
    if (repeat) copy->SetBool(key::video_repeated, true);
    copy->LockStore();
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(copy.get());
}

}  // namespace Orrery
