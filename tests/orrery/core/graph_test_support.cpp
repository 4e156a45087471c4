/*
 * Implements the interface lookup of the test elements and the target list of the fan-out. A
 * target is first asked through its guard, then referenced and listed; removal and destruction
 * undo this by telling the guard and then releasing the reference. The list therefore owns one
 * reference for each entry.
 */
#include "tests/orrery/core/graph_test_support.h"

#include <algorithm>

namespace graph_test {

ErrorCode Element::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The cast picks the base subobject whose method table matches the requested id; the
    // interfaces sit at different places inside the object, so a plain this would not do.
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IAudioOutput) return Answer(static_cast<IAudioOutput*>(this), out);
    if (iid == IID_IAudioInput) return Answer(static_cast<IAudioInput*>(this), out);
    // All three guard ids lead to the same guard, so a video connection also occupies it for AS
    // and audio. An unguarded element leaves these ids to the base class.
    if (guarded_ && (iid == IID_IVideoInputGuard || iid == IID_IASInputGuard || iid == IID_IAudioInputGuard)) {
        return Answer(static_cast<IInputGuard*>(this), out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

// The three outputs share one Disconnect slot name; an element used on one
// kind at a time in the tests lets all go.
ErrorCode Element::Disconnect() {
    video_.Disconnect();
    as_.Disconnect();
    audio_.Disconnect();
    return err::ok;
}

VideoTee::~VideoTee() {
    for (IVideoInput* target : targets_) {
        // The guard is told while the reference is still held, as Release may destroy the target.
        TellGuardDisconnect(target, IID_IVideoInputGuard);
        target->Release();
    }
}

ErrorCode VideoTee::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoTeeOutput) return Answer(static_cast<IVideoTeeOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode VideoTee::AddTarget(IVideoInput* input) {
    if (input == nullptr) return err::ok;
    // A second add of the same input is refused before its guard is asked, so the guard is not
    // taken twice.
    if (std::find(targets_.begin(), targets_.end(), input) != targets_.end()) return err::nothing;
    // A refusing guard ends the call before AddRef, leaving the list and the reference count
    // unchanged.
    const ErrorCode guard = AskGuardConnect(input, IID_IVideoInputGuard);
    if (guard != err::ok) return guard;
    input->AddRef();
    targets_.push_back(input);
    return err::ok;
}

ErrorCode VideoTee::RemoveTarget(IVideoInput* input) {
    const auto it = std::find(targets_.begin(), targets_.end(), input);
    if (it != targets_.end()) {
        // Erasing the entry first means the tee no longer lists the input when its guard is told.
        // An input that is not listed still answers ok.
        targets_.erase(it);
        TellGuardDisconnect(input, IID_IVideoInputGuard);
        input->Release();
    }
    return err::ok;
}

ErrorCode VideoTee::GetTarget(uint32_t index, IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    // Past the end, *out is not written. On success the caller receives its own reference and must
    // release it.
    if (index >= targets_.size()) return err::nothing;
    *out = targets_[index];
    (*out)->AddRef();
    return err::ok;
}

ErrorCode VideoTee::HasTarget(IVideoInput* input) {
    if (input == nullptr) return err::invalid_argument;
    return std::find(targets_.begin(), targets_.end(), input) != targets_.end() ? err::ok : err::nothing;
}

}  // namespace graph_test
