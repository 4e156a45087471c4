/*
 * Taps an audio stream so that a callback sees a frame before the connected input does. The frame
 * grabber does the forwarding. The data grabber owns one such grabber, built with itself as outer
 * object, and is also its callback. A frame therefore enters the inner Receive, comes back through
 * OnAudioFrameCB to the sink as plain numbers, and then goes downstream.
 */
#include "orrery/orrery/source/elements/audio_grabbers.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

CAudioFrameGrabber::CAudioFrameGrabber(IAudioFrameCB_RealTime* callback, IKplUnknown* outer)
    : CKplUnknown2(outer), callback_(callback) {}

CAudioFrameGrabber::~CAudioFrameGrabber() { CAudioOutput::Disconnect(); }

ErrorCode CAudioFrameGrabber::Create(IAudioFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out) {
    auto* grabber = new (std::nothrow) CAudioFrameGrabber(callback, outer);
    if (grabber == nullptr) return err::out_of_memory;
    // This temporary reference lets both exits clean up through release. On success the query has
    // added the caller's reference, and on a failed query the last release destroys the grabber.
    grabber->NonDelegatingAddRef();
    if (callback == nullptr) {
        grabber->NonDelegatingRelease();
        return err::failed;
    }
    const ErrorCode r = grabber->NonDelegatingQueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    grabber->NonDelegatingRelease();
    return r;
}

ErrorCode CAudioFrameGrabber::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IAudioInput) return Answer(static_cast<IAudioInput*>(this), out);
    if (iid == IID_IAudioInputGuard) return Answer(static_cast<IAudioInputGuard*>(this), out);
    if (iid == IID_IAudioOutput) return Answer(static_cast<IAudioOutput*>(this), out);
    return CKplUnknown2::NonDelegatingQueryInterface(iid, out);
}

ErrorCode CAudioFrameGrabber::Receive(IContainer* frame) {
    // Runs before the output lock is taken. Its result is ignored, so a callback cannot hold a
    // frame back.
    callback_->OnAudioFrameCB(frame);
    CAutoLock hold(CAudioOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
    return err::ok;
}

CAudioDataGrabber::~CAudioDataGrabber() {
    if (inner_ != nullptr) inner_->Release();
    sink_ = nullptr;
}

ErrorCode CAudioDataGrabber::Create(IAudioDataGrabberSink* sink, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* grabber = new (std::nothrow) CAudioDataGrabber(sink);
    if (grabber == nullptr) return err::out_of_memory;
    com_ptr<IKplUnknown> self(static_cast<CKplUnknown*>(grabber));
    // The inner grabber gets this object as outer, so references taken on its audio interfaces
    // count here, while inner_ is released only by the destructor.
    if (sink == nullptr ||
        CAudioFrameGrabber::Create(grabber, static_cast<CKplUnknown*>(grabber), &grabber->inner_) != err::ok ||
        grabber->inner_ == nullptr) {
        return err::failed;
    }
    return self->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CAudioDataGrabber::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The audio pins live in the inner grabber. Until inner_ is set, these ids fall through to the
    // base class.
    if ((iid == IID_IAudioInput || iid == IID_IAudioInputGuard || iid == IID_IAudioOutput) && inner_ != nullptr) {
        return inner_->QueryInterface(iid, out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

uint32_t CAudioDataGrabber::OnAudioFrameCB(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    const int32_t params[4] = {GetAttributeIntValue(frame, key::audio_channels),
                               GetAttributeIntValue(frame, key::audio_rate),
                               GetAttributeIntValue(frame, key::audio_bits),
                               GetAttributeIntValue(frame, key::audio_layout)};
    sink_->OnAudioData(GetFrameData_561D9C5A(frame), GetFrameDataLength_561D9C5A(frame), params,
                       GetAttributeIntValue(frame, key::audio_timestamp));
    return 0;
}

}  // namespace Orrery
