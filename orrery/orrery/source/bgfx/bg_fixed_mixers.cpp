/*
 * Puts the person over a background that fills the whole output, whose size follows each incoming
 * frame. The first mixer fixes its placement once in Init; its Receive then sets the output size,
 * composes and delivers through the base mixer. The second creates one of the first, keeps that
 * mixer's interface so that SetBackground can be forwarded to it, and hands the same object to
 * Build.
 */
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

namespace {
ErrorCode PassedBack(ErrorCode r) { return Failed(r) ? r : err::ok; }
}  // namespace

ErrorCode CVideoBackgroundFixedMixer::Create(IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundFixedMixer>(IID_IVideoBackgroundFixedMixer,
                                                               reinterpret_cast<void**>(out));
}

// The placement is stored as fractions, so it still covers everything after each SetOutputSize and
// never has to be set again.
bool CVideoBackgroundFixedMixer::Init() { return SetTargetRectRelative(0.0f, 0.0f, 1.0f, 1.0f) == err::ok; }

ErrorCode CVideoBackgroundFixedMixer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundFixedMixer) return Answer(static_cast<IVideoBackgroundFixedMixer*>(this), out);
    if (iid == IID_IVideoBackgroundMixer) {
        *out = nullptr;
        return err::no_interface;
    }
    return AnswerPins(iid, out);
}

ErrorCode CVideoBackgroundFixedMixer::SetBackground(IContainer* frame) {
    return PassedBack(CVideoBackgroundMixer::SetBackground(frame));
}

ErrorCode CVideoBackgroundFixedMixer::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    const OrreryRect rect = GetFrameRect(frame);
    const int32_t rotation = GetFrameRotationValue(frame);
    uint32_t w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    // The output size is the size as displayed: a 640 x 480 rectangle with rotation 90 gives a 480
    // x 640 output. PrepareBackground swaps it back for storage.
    if (rotation == 90 || rotation == 270) std::swap(w, h);
    // This must come before Compose, which sizes the background from it. A negative side, cast to
    // unsigned, exceeds INT32_MAX and is refused here too.
    const ErrorCode sized = SetOutputSize(w, h);
    if (sized != err::ok) return sized;
    com_ptr<IContainer> result = Compose(frame);
    if (!result) return err::failed;
    Deliver(result.get());
    return err::ok;
}

ErrorCode CVideoBackgroundFixedMixer2::Create(IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundFixedMixer2>(IID_IVideoBackgroundFixedMixer,
                                                                reinterpret_cast<void**>(out));
}

bool CVideoBackgroundFixedMixer2::Init() {
    com_ptr<IKplUnknown> mixer;
    // The order matters: `mixer` is dereferenced only once creation has succeeded, and `mixer_` is
    // filled before Build.
    return CreateVideoBackgroundFixedMixer(mixer.put()) == err::ok &&
           Succeeded(mixer->QueryInterface(IID_IVideoBackgroundFixedMixer, mixer_.put_void())) && Build(mixer.get());
}

ErrorCode CVideoBackgroundFixedMixer2::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundFixedMixer) return Answer(static_cast<IVideoBackgroundFixedMixer*>(this), out);
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundFixedMixer2::SetBackground(IContainer* frame) {
    return PassedBack(mixer_->SetBackground(frame));
}

ErrorCode CreateVideoBackgroundFixedMixer(IKplUnknown** out) { return CVideoBackgroundFixedMixer::Create(out); }

ErrorCode CreateVideoBackgroundFixedMixer2(IKplUnknown** out) { return CVideoBackgroundFixedMixer2::Create(out); }

}  // namespace Orrery
