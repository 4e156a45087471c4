/*
 * Hands frames to the connected input and answers interface queries for the video pins that the
 * background elements share.
 */
#include "orrery/orrery/source/bgfx/background_element.h"

namespace Orrery {

bool CBackgroundOutput::Deliver(IContainer* frame) {
    CAutoLock hold(lock_);
    if (input_ == nullptr || frame == nullptr) return false;
    input_->Receive(frame);
    return true;
}

// The answer can be out of date once the lock is released, so Deliver tests input_ again itself.
bool CBackgroundOutput::HasInput() {
    CAutoLock hold(lock_);
    return input_ != nullptr;
}

CBackgroundVideoElement::~CBackgroundVideoElement() { CBackgroundOutput::Disconnect(); }

ErrorCode CBackgroundVideoElement::AnswerVideoPins(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Each cast selects the base subobject of the requested interface, since their addresses
    // within the element differ.
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

}  // namespace Orrery
