/*
 * Runs camera frames through an eraser agent, an optional mixer or blur stage and a grabber, and
 * lets the settings change that middle stage while frames flow. Init joins agent and grabber
 * directly and gives both ends to the chain; SwitchStage and BuildStage later rewire only what
 * lies between them. The settings calls and the frames of the background input meet in
 * SetMixerBackground, which makes sure a mixer is present before handing it a picture. The
 * settings lock covers the stage pointers and the alpha flag, while the tick lock covers only the
 * time of the last frame.
 */
#include "orrery/orrery/source/bgfx/bg_gamer.h"

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

ErrorCode PassedBack(ErrorCode r) { return Failed(r) ? r : err::ok; }

}  // namespace

CVideoBackgroundGamer::CVideoBackgroundGamer() {
    settings_lock_.Init(0);
    tick_lock_.Init(0);
}

CVideoBackgroundGamer::~CVideoBackgroundGamer() {
    eraser_.reset();
    {
        // The lock is taken because both stage pointers are guarded by it; it is let go before the
        // chain is cleared and the agent disconnected.
        CAutoLock hold(settings_lock_);
        mixer_.reset();
        blur_.reset();
    }
    chain_.ClearStages();
    // The agent is null when Init failed before creating it, so the destructor also has to cope
    // with a half-built object.
    if (agent_) Wiring<VideoPins>::DisconnectAll(agent_.get());
    agent_.reset();
    grabber_.reset();
    allocator_.reset();
}

bool CVideoBackgroundGamer::Init(const VideoBackgroundEraserSetting* setting) {
    if (Failed(CMemoryBufferAllocator::Create(kAlignment, allocator_.put())) || !allocator_) return false;
    if (CreateVideoBackgroundEraserAgent(setting, agent_.put()) != err::ok || !agent_ ||
        Failed(agent_->QueryInterface(IID_IVideoBackgroundEraser, eraser_.put_void()))) {
        return false;
    }
    // The grabber reports to this object through OnVideoFrameCB, which stamps the idle time.
    if (CVideoFrameGrabber::Create(this, nullptr, grabber_.put()) != err::ok || !grabber_) return false;
    // The gamer starts with no stage. The chain is told only its two ends, so a stage can later be
    // put between them without calling SetStages again.
    if (!Wiring<VideoPins>::Connect(agent_.get(), grabber_.get()) || !chain_.SetStages(agent_.get(), grabber_.get())) {
        return false;
    }
    // Starting the clock here makes GetIdleTime count from creation until the first frame has
    // passed.
    CAutoLock hold(tick_lock_);
    last_frame_ = compat::tick_count();
    return true;
}

ErrorCode CVideoBackgroundGamer::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVideoBackgroundGamer) {
        return AnswerOwn(static_cast<IVideoBackgroundGamer*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundGamer::ResetEraser(const VideoBackgroundEraserSetting* setting) {
    return PassedBack(eraser_->Reset(setting));
}

// Creates a stage and joins it between agent and grabber. The agent's output must already be
// disconnected. The member is set only after both connections hold, so a stage that is only half
// joined is never stored.
bool CVideoBackgroundGamer::BuildStage(Stage kind, bool keep_alpha) {
    com_ptr<IKplUnknown> stage;
    ErrorCode made = err::failed;
    if (kind == Stage::mixer) {
        made = keep_alpha ? CreateVideoBackgroundFixedMixer2(stage.put())
                          : CreateVideoBackgroundFixedMixer(stage.put());
    } else {
        made = keep_alpha ? CreateVideoBackgroundBlur2(stage.put()) : CreateVideoBackgroundBlur(stage.put());
    }
    if (made != err::ok || !stage) return false;
    if (!Wiring<VideoPins>::Connect(agent_.get(), stage.get())) return false;
    if (!Wiring<VideoPins>::Connect(stage.get(), grabber_.get())) {
        // The first connection has succeeded by now, so it is undone before the local reference to
        // the stage goes.
        Wiring<VideoPins>::DisconnectAll(agent_.get());
        return false;
    }
    (kind == Stage::mixer ? mixer_ : blur_) = std::move(stage);
    return true;
}

bool CVideoBackgroundGamer::SwitchStage(Stage target) {
    // A stage of the wanted kind is kept as it is. A mixer fed by the background input is
    // therefore not rebuilt and rewired for every picture.
    if ((target == Stage::none && !mixer_ && !blur_) || (target == Stage::mixer && mixer_) ||
        (target == Stage::blur && blur_)) {
        return true;
    }
    // The old stage goes with the agent's connection to it, and with it the
    // stage's connection to the grabber.
    mixer_.reset();
    blur_.reset();
    Wiring<VideoPins>::DisconnectAll(agent_.get());
    if (target == Stage::none) return Wiring<VideoPins>::Connect(agent_.get(), grabber_.get());
    return BuildStage(target, keep_alpha_);
}

ErrorCode CVideoBackgroundGamer::SetKeepAlpha(bool keep) {
    CAutoLock hold(settings_lock_);
    return ApplyKeepAlpha(keep) ? err::ok : err::failed;
}

bool CVideoBackgroundGamer::ApplyKeepAlpha(bool keep) {
    if (keep == keep_alpha_) return true;
    const Stage present = mixer_ ? Stage::mixer : blur_ ? Stage::blur : Stage::none;
    if (present != Stage::none) {
        // A new mixer has no background: the owner sets it again.
        mixer_.reset();
        blur_.reset();
        Wiring<VideoPins>::DisconnectAll(agent_.get());
        // The new value is passed as an argument because `keep_alpha_` still holds the old one
        // until the rebuild has succeeded.
        if (!BuildStage(present, keep)) return false;
    }
    keep_alpha_ = keep;
    return true;
}

ErrorCode CVideoBackgroundGamer::SetMixerBackground(IContainer* frame) {
    if (!SwitchStage(Stage::mixer)) return err::failed;
    com_ptr<IVideoBackgroundFixedMixer> mixer;
    // Both fixed mixers answer this interface, so the code from here on need not know whether the
    // alpha-keeping variant is in place.
    if (Failed(mixer_->QueryInterface(IID_IVideoBackgroundFixedMixer, mixer.put_void())) || !mixer) {
        return err::failed;
    }
    return PassedBack(mixer->SetBackground(frame));
}

ErrorCode CVideoBackgroundGamer::SetBackground(const BackgroundSetting* setting) {
    if (setting == nullptr) return err::invalid_argument;
    CAutoLock hold(settings_lock_);
    com_ptr<IContainer> picture;
    // The kind decides which member of the union is read: the colour for 0, the bitmap for 1,
    // neither for 2. The picture is made before the stage is switched, so a failed picture leaves
    // the present stage alone.
    switch (setting->kind) {
        case 0:
            if (!CreateSolidColorFrame(setting->colour.r, setting->colour.g, setting->colour.b, allocator_.get(),
                                       picture.put()) ||
                !picture) {
                return err::failed;
            }
            return SetMixerBackground(picture.get());
        case 1:
            if (!CreateVideoFrameFromImage(setting->bitmap, allocator_.get(), picture.put()) || !picture) {
                return err::failed;
            }
            return SetMixerBackground(picture.get());
        case 2:
            return SwitchStage(Stage::blur) ? err::ok : err::failed;
        default:
            return err::invalid_argument;
    }
}

ErrorCode CVideoBackgroundGamer::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = &background_input_;
    background_input_.AddRef();
    return err::ok;
}

ErrorCode CVideoBackgroundGamer::ClearBackground() {
    CAutoLock hold(settings_lock_);
    return SwitchStage(Stage::none) ? err::ok : err::failed;
}

ErrorCode CVideoBackgroundGamer::GetIdleTime(int32_t* ms) {
    if (ms == nullptr) return err::invalid_argument;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x00000010 gives 32 ms.
    CAutoLock hold(tick_lock_);
    *ms = static_cast<int32_t>(compat::tick_count() - last_frame_);
    return err::ok;
}

ErrorCode CVideoBackgroundGamer::Receive(IContainer* frame) {
    chain_.Push(frame);
    return err::ok;
}

// Every frame of the background input becomes the mixer's background. If a blur or no stage is in
// place, such a frame switches the gamer to a mixer, even after ClearBackground.
ErrorCode CVideoBackgroundGamer::OnInnerReceive(IContainer* frame) {
    CAutoLock hold(settings_lock_);
    return SetMixerBackground(frame);
}

uint32_t CVideoBackgroundGamer::OnVideoFrameCB(IContainer*, IContainer** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    // Only the tick lock is taken, so noting the time does not make the frame path wait for a
    // setting.
    CAutoLock hold(tick_lock_);
    last_frame_ = compat::tick_count();
    return 0;
}

ErrorCode CreateVideoBackgroundGamer(const VideoBackgroundEraserSetting* setting, IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundGamer>(IID_IVideoBackgroundGamer, reinterpret_cast<void**>(out),
                                                          setting);
}

// Slot 59: pointers[0] the eraser setting.
ErrorCode MakeVideoBackgroundGamer(const CreateArgs& args, const IID& iid, void** out) {
    return CreateBackgroundElement<CVideoBackgroundGamer>(
        iid, out, static_cast<const VideoBackgroundEraserSetting*>(args.pointers[0]));
}

}  // namespace Orrery
