/*
 * Puts a person cut out of camera frames onto a replaceable background by wiring an eraser, a
 * mixer and a grabber into one inner chain. Receive copies each accepted frame, tells the mixer
 * its size and pushes the copy in at the eraser; the result leaves after the grabber, whose
 * callback restarts the idle clock. Backgrounds bypass the chain: a bitmap or a frame from the
 * background input goes straight to the mixer. Init must succeed first, since the setters and
 * Receive use the stages it makes.
 */
#include "orrery/orrery/source/bgfx/bg_displacer_agent.h"

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

namespace {
constexpr uint32_t kAlignment = 64;
constexpr int32_t kMemory = static_cast<int32_t>(FrameMode::memory);
// Folds success codes other than 0 into 0, so callers see either a failure unchanged or plain
// success.
ErrorCode PassedBack(ErrorCode r) { return Failed(r) ? r : err::ok; }
}  // namespace

CVideoBackgroundDisplacerAgent::~CVideoBackgroundDisplacerAgent() {
    eraser_ = nullptr;
    mixer_ = nullptr;
    grabber_ = nullptr;
    chain_.ClearStages();
}

bool CVideoBackgroundDisplacerAgent::Init(const VideoBackgroundEraserSetting* setting) {
    if (Failed(CMemoryBufferAllocator::Create(kAlignment, allocator_.put())) || !allocator_) return false;
    com_ptr<IKplUnknown> eraser, mixer;
    if (CreateVideoBackgroundEraserAgent(setting, eraser.put()) != err::ok || !eraser ||
        Failed(eraser->QueryInterface(IID_IVideoBackgroundEraser, eraser_.put_void()))) {
        return false;
    }
    if (CVideoBackgroundMixer::Create(mixer.put()) != err::ok || !mixer ||
        Failed(mixer->QueryInterface(IID_IVideoBackgroundMixer, mixer_.put_void()))) {
        return false;
    }
    if (CVideoFrameGrabber::Create(this, nullptr, grabber_.put()) != err::ok || !grabber_) return false;
    // The links from eraser to mixer to grabber are made here; the chain is told only its two
    // ends, where frames enter and where they leave.
    if (!Wiring<VideoPins>::Connect(eraser.get(), mixer.get()) ||
        !Wiring<VideoPins>::Connect(mixer.get(), grabber_.get()) || !chain_.SetStages(eraser.get(), grabber_.get())) {
        return false;
    }
    CAutoLock hold(idle_lock_);
    last_frame_ = compat::tick_count();
    return true;
}

ErrorCode CVideoBackgroundDisplacerAgent::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundDisplacer) return AnswerOwn(static_cast<IVideoBackgroundDisplacer*>(this), out);
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundDisplacerAgent::SetTargetRect(const OrreryRect& rect) {
    return PassedBack(mixer_->SetTargetRect(rect));
}

ErrorCode CVideoBackgroundDisplacerAgent::SetTargetRectRelative(float left, float top, float right, float bottom) {
    return PassedBack(mixer_->SetTargetRectRelative(left, top, right, bottom));
}

ErrorCode CVideoBackgroundDisplacerAgent::ResetEraser(const VideoBackgroundEraserSetting* setting) {
    return PassedBack(eraser_->Reset(setting));
}

ErrorCode CVideoBackgroundDisplacerAgent::SetBackgroundImage(compat::win::gdi::hbitmap bitmap) {
    com_ptr<IContainer> picture;
    if (!CreateVideoFrameFromImage(bitmap, allocator_.get(), picture.put()) || !picture) return err::failed;
    return PassedBack(mixer_->SetBackground(picture.get()));
}

ErrorCode CVideoBackgroundDisplacerAgent::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = &background_input_;
    background_input_.AddRef();
    return err::ok;
}

ErrorCode CVideoBackgroundDisplacerAgent::GetIdleTime(int32_t* out) {
    if (out == nullptr) return err::invalid_argument;
    // The difference is taken modulo 2^32, so it survives a wrap of the tick count: from
    // 0xFFFFFFF0 to 0x00000010 gives 32.
    CAutoLock hold(idle_lock_);
    *out = static_cast<int32_t>(compat::tick_count() - last_frame_);
    return err::ok;
}

ErrorCode CVideoBackgroundDisplacerAgent::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, kMemory)) return err::invalid_argument;
    // The rotation is changed below, so the work is done on a new container and the upstream's
    // frame keeps its own.
    com_ptr<IContainer> copy = CopyOfFrame(frame);
    if (!copy) return err::out_of_memory;
    // With rotation 0 the eraser, which hands the frame's rotation to its algorithm, processes the
    // picture as it is stored.
    SetFrameRotation(copy.get(), 0);
    copy->LockStore();
    const OrreryRect rect = GetFrameRect(copy.get());
    // The mixer must know the size before the frame reaches it; if it refuses the size, the frame
    // is not pushed.
    const ErrorCode sized =
        mixer_->SetOutputSize(static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height));
    if (Failed(sized)) return sized;
    chain_.Push(copy.get());
    return err::ok;
}

ErrorCode CVideoBackgroundDisplacerAgent::OnInnerReceive(IContainer* frame) {
    return PassedBack(mixer_->SetBackground(frame));
}

// The grabber is the last stage, so a frame that the eraser or mixer drops does not reset the
// clock.
uint32_t CVideoBackgroundDisplacerAgent::OnVideoFrameCB(IContainer*, IContainer**) {
    CAutoLock hold(idle_lock_);
    last_frame_ = compat::tick_count();
    return 0;
}

ErrorCode MakeVideoBackgroundDisplacerAgent(const CreateArgs& args, const IID& iid, void** out) {
    return CreateBackgroundElement<CVideoBackgroundDisplacerAgent>(
        iid, out, static_cast<const VideoBackgroundEraserSetting*>(args.pointers[0]));
}

}  // namespace Orrery
