/*
 * Answers interface queries for the bridge and forwards decoded pictures to the connected video
 * input, while cursor containers are only counted.
 */
#include "as/vantor/asproxy/proxy/asproxy_picture_bridge.h"

Orrery::ErrorCode asproxy_picture_bridge::QueryInterface(const Orrery::IID& iid, void** out) {
    if (out == nullptr) return Orrery::err::null_out;
    if (iid == Orrery::IID_IASInput) return Answer(static_cast<Orrery::IASInput*>(this), out);
    if (iid == Orrery::IID_IVideoOutput) return Answer(static_cast<Orrery::IVideoOutput*>(this), out);
    if (iid == Orrery::IID_IKplUnknown) return Answer(static_cast<Orrery::CKplUnknown*>(this), out);
    *out = nullptr;
    return Orrery::err::no_interface;
}

Orrery::ErrorCode asproxy_picture_bridge::ReceiveCursorData(Orrery::IContainer* cursor) {
    if (cursor == nullptr) return Orrery::err::invalid_argument;
    cursors_.fetch_add(1);
    return Orrery::err::ok;
}

Orrery::ErrorCode asproxy_picture_bridge::ReceiveASData(Orrery::IContainer* frame) {
    if (frame == nullptr) return Orrery::err::invalid_argument;
    frames_.fetch_add(1);
    Orrery::CAutoLock hold(lock_);
    // With no input connected the picture is still counted and the caller still gets ok; the
    // result of Receive is dropped as well.
    if (input_ != nullptr) input_->Receive(frame);
    return Orrery::err::ok;
}
