/*
 * Implements a second input that answers for its owner and a chain that loops frames through a
 * list of stages. SetStages connects the last stage back to the chain itself, so a frame given to
 * Push enters at the head and comes out in Receive, which hands it to the owner's output.
 */
#include "orrery/orrery/source/bgfx/inner_pins.h"

#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

ErrorCode CVideoInnerInput::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput || iid == IID_IKplUnknown) {
        *out = static_cast<IVideoInput*>(this);
    } else if (iid == IID_IVideoInputGuard) {
        *out = static_cast<IVideoInputGuard*>(this);
    } else {
        *out = nullptr;
        return err::no_interface;
    }
    // This count is the owner's, so the caller's later Release balances it there.
    AddRef();
    return err::ok;
}

CVideoInnerChain::CVideoInnerChain(CBackgroundOutput* owner_output) : owner_output_(owner_output) { lock_.Init(0); }

// The tail's connection points at this object, whose count keeps nothing alive, so it must be cut
// before the chain goes.
CVideoInnerChain::~CVideoInnerChain() { ClearStages(); }

ErrorCode CVideoInnerChain::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput || iid == IID_IKplUnknown) {
        *out = static_cast<IVideoInput*>(this);
    } else if (iid == IID_IVideoInputGuard) {
        *out = static_cast<IVideoInputGuard*>(this);
    } else {
        *out = nullptr;
        return err::no_interface;
    }
    // No AddRef is needed, since the chain's count is a constant 1.
    return err::ok;
}

ErrorCode CVideoInnerChain::Receive(IContainer* frame) {
    if (owner_output_ != nullptr) owner_output_->Deliver(frame);
    return err::ok;
}

bool CVideoInnerChain::SetStages(IKplUnknown* head, IKplUnknown* tail) {
    if (head == nullptr || tail == nullptr) return false;
    com_ptr<IVideoInput> input;
    if (Failed(head->QueryInterface(IID_IVideoInput, input.put_void())) || !input) return false;
    // Both steps that can fail come before the members change, so a failure leaves head_ and tail_
    // as they were.
    if (!Wiring<VideoPins>::Connect(tail, static_cast<IVideoInput*>(this))) return false;
    CAutoLock hold(lock_);
    if (head_.get() != input.get()) head_ = input;
    if (tail_.get() != tail) tail_ = com_ptr<IKplUnknown>(tail);
    return true;
}

void CVideoInnerChain::ClearStages() {
    CAutoLock hold(lock_);
    head_.reset();
    if (tail_) {
        Wiring<VideoPins>::DisconnectAll(tail_.get());
        tail_.reset();
    }
}

void CVideoInnerChain::Push(IContainer* frame) {
    // Holding the lock during the run makes ClearStages wait until the frame has left the head's
    // Receive.
    CAutoLock hold(lock_);
    if (head_) head_->Receive(frame);
}

bool CVideoInnerChain::HasStages() {
    // The answer can be outdated once the lock is released; Push tests head_ again for itself.
    CAutoLock hold(lock_);
    return static_cast<bool>(head_);
}

}  // namespace Orrery
