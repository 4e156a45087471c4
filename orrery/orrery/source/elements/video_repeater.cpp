/*
 * Sends the newest frame on at a set rate from a thread of its own, repeating it when nothing
 * newer has come. Receive only parks a frame in the single pending slot, replacing one not yet
 * taken; the worker loop takes it over, copies it, stamps the copy and delivers it after releasing
 * the work lock. At rate 0 frames pass through without repeats. The slot, the rate and the notes
 * about replaced frames are shared under that lock.
 */
#include "orrery/orrery/source/elements/video_repeater.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {
namespace {

bool ReadBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

}  // namespace

CVideoRepeater::CVideoRepeater() { work_lock_.Init(0); }

CVideoRepeater::~CVideoRepeater() {
    // The worker is joined first, so it cannot be delivering while the output is disconnected.
    Stop();
    CVideoOutput::Disconnect();
}

ErrorCode CVideoRepeater::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* repeater = new (std::nothrow) CVideoRepeater();
    if (repeater == nullptr) return err::out_of_memory;
    repeater->CKplUnknown::AddRef();
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) {
        repeater->CKplUnknown::Release();
        return err::failed;
    }
    // Must be set before Start, since the worker uses the clock without checking it.
    repeater->clock_ = clock->pointer;
    if (!repeater->Start()) {
        repeater->CKplUnknown::Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(repeater);
    return err::ok;
}

ErrorCode CVideoRepeater::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoRepeater) return Answer(static_cast<IVideoRepeater*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CVideoRepeater::Start() {
    {
        CAutoLock hold(work_lock_);
        stop_ = false;
    }
    return thread_.StartThread(&CVideoRepeater::ThreadMain, this, "video.repeater");
}

// The lock is released before the join because the worker needs it to see the stop flag and
// return. A frame still pending is released only afterwards, when no worker can take it.
void CVideoRepeater::Stop() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
    thread_.JoinThread();
    CAutoLock hold(work_lock_);
    if (pending != nullptr) pending->Release();
    pending = nullptr;
}

ErrorCode CVideoRepeater::SetFrameRate(uint32_t fps) {
    CAutoLock hold(work_lock_);
    // Setting the same rate again leaves the running period undisturbed.
    if (fps == frameRate) return err::ok;
    frameRate = fps;
    rate_changed_ = true;
    wait_.Wake();
    return err::ok;
}

ErrorCode CVideoRepeater::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    CAutoLock hold(work_lock_);
    if (pending != nullptr) {
        // What the replaced frame announced must not vanish with it. If a new picture is
        // overwritten by its repeat, the worker later removes the repeat mark, because the
        // receiver has not seen that picture. The notes add up over several replaced frames and
        // are cleared once the slot has been emptied.
        if (!ReadBool(pending, key::video_repeated)) freshDropped = true;
        if (ReadBool(pending, key::video_layout_changed)) forwardLayoutChanged = true;
        pending->Release();
    } else {
        freshDropped = forwardLayoutChanged = false;
    }
    frame->AddRef();
    pending = frame;
    // At a rate the frame waits for the end of the period.
    if (frameRate == 0) wait_.Wake();
    return err::ok;
}

void CVideoRepeater::ThreadMain(void* self) { static_cast<CVideoRepeater*>(self)->WorkerLoop(); }

void CVideoRepeater::Deliver(IContainer* frame) {
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

void CVideoRepeater::WorkerLoop() {
    com_ptr<IContainer> held;  // the last frame delivered
    for (;;) {
        uint32_t rate = 0;
        bool fresh = false, fresh_dropped = false, forward_layout = false;
        {
            CAutoLock hold(work_lock_);
            // Copied so that one turn of the loop uses one rate throughout, even after the lock is
            // gone. A rate of 30 gives a wait of 1000 / 30 = 33, in whole numbers.
            rate = frameRate;
            if (rate_changed_) {
                // The wake that told of this rate is spent: a new period begins.
                rate_changed_ = false;
                wait_.Restart();
            }
            // Passing through, a frame already waiting goes at once.
            if (rate != 0 || pending == nullptr) wait_.Wait(rate == 0 ? 0 : 1000 / rate, stop_);
            if (stop_) return;
            // A new rate begins a new wait with its own period.
            if (rate_changed_) continue;
            if (pending != nullptr) {
                // The slot's reference moves over to held, which keeps the frame after delivery as
                // the source of repeats. A frame that was passed through stays there too, so a
                // rate set later can start by repeating it.
                held = com_ptr<IContainer>::adopt(pending);
                pending = nullptr;
                fresh = true;
                fresh_dropped = freshDropped;
                forward_layout = forwardLayoutChanged;
                freshDropped = forwardLayoutChanged = false;
            }
        }
        // Passing through repeats nothing.
        if (!held || (rate == 0 && !fresh)) continue;
        com_ptr<IContainer> copy;
        // Time and marks go onto a new copy, because the held frame may be sent again and its own
        // items must stay as they came.
        if (CreateContainer(copy.put()) != err::ok || !copy || Failed(held->CopyAllItemsTo(copy.get()))) continue;
        SetFrameInt_69DF7BB1(copy.get(), static_cast<int32_t>(clock_->GetTime()));
        if (rate != 0) copy->SetFloat(key::video_frame_rate, static_cast<float>(rate));
        if (fresh) {
            // Without a dropped new picture, a fresh frame keeps the repeat mark it may have come
            // with.
            if (fresh_dropped) copy->DeleteItem(key::video_repeated);
            if (forward_layout) copy->SetBool(key::video_layout_changed, true);
        } else {
            copy->SetBool(key::video_repeated, true);
        }
        copy->LockStore();
        Deliver(copy.get());
    }
}

}  // namespace Orrery
