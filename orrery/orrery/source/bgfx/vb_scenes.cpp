/*
 * Turns an eraser setting into a working element and puts background stages behind it. An agent
 * hosts the eraser, and a scene wires that agent to a stage in an inner chain whose results leave
 * through the scene's own output. Frames enter by Receive and are pushed into the chain. Control
 * calls either swap the eraser inside the agent, which leaves the scene's wiring alone, or rebuild
 * the stage under the scene lock. Init must succeed before the eraser and mode setters are used,
 * because they use the agent and eraser without a null check.
 */
#include "orrery/orrery/source/bgfx/vb_scenes.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

namespace {

// Folds the success codes into 0 and hands a failure through unchanged, so callers may compare the
// result with err::ok.
ErrorCode PassedBack(ErrorCode r) { return Failed(r) ? r : err::ok; }

// The eraser of a setting, or null.
com_ptr<IKplUnknown> MakeEraser(const VirtualBackgroundEraserSetting* setting) {
    com_ptr<IKplUnknown> eraser;
    if (setting == nullptr) return nullptr;
    ErrorCode made = err::failed;
    switch (setting->kind) {
        case VirtualBackgroundEraserSetting::kColorKey:
            made = CreateVideoBackgroundEraser(setting->color_key.key, eraser.put());
            break;
        case VirtualBackgroundEraserSetting::kMediaAi: {
            const auto& m = setting->media_ai;
            // Null data or a length of zero or less is passed on as null with length 0. Without
            // this test a length of -1 would be cast to 4294967295.
            const bool bytes = m.data != nullptr && m.length > 0;
            made = CreateVideoBackgroundEraser2_LUM(m.fps, m.mode, bytes ? m.data : nullptr,
                                                    bytes ? static_cast<uint32_t>(m.length) : 0, eraser.put());
            break;
        }
        case VirtualBackgroundEraserSetting::kImageMask:
            made = CreateVideoBackgroundSillyEraser(setting->mask, eraser.put());
            break;
        case VirtualBackgroundEraserSetting::kPortrait: {
            // This record ends with the case. CVideoVirtualPortrait_LUM copies the path into its
            // own string during Init, so the caller's path need only last until creation returns.
            PortraitSetting portrait;
            portrait.model = setting->portrait.path;
            portrait.value = setting->portrait.value;
            made = CreateVideoVirtualPortrait_LUM(&portrait, eraser.put());
            break;
        }
        default:
            return nullptr;
    }
    // Only err::ok counts here; another success code also gives null, which Reset reports as a
    // failure.
    return made == err::ok ? eraser : nullptr;
}

// The cast drops the type of `out`, so the compiler cannot check that `iid` belongs to Interface.
// Each caller has to pass the matching pair.
template <class Element, class Interface, class... Args>
ErrorCode CreateAs(const IID& iid, Interface** out, Args&&... args) {
    return CreateBackgroundElement<Element>(iid, reinterpret_cast<void**>(out), std::forward<Args>(args)...);
}

}  // namespace

ErrorCode CreateVirtualBackgroundEraserAgent(const VirtualBackgroundEraserSetting* setting,
                                             IVirtualBackgroundEraser** out) {
    return CreateAs<CVirtualBackgroundEraserAgent>(IID_IVirtualBackgroundEraser, out, setting);
}

ErrorCode CreateVirtualBackgroundSceneClassic(const VirtualBackgroundEraserSetting* setting, int32_t mode,
                                              IVirtualBackgroundSceneClassic** out) {
    return CreateAs<CVirtualBackgroundSceneClassic>(IID_IVirtualBackgroundSceneClassic, out, setting, mode);
}

ErrorCode CreateVirtualBackgroundSceneErase(const VirtualBackgroundEraserSetting* setting, int32_t mode,
                                            IVirtualBackgroundSceneErase** out) {
    return CreateAs<CVirtualBackgroundSceneErase>(IID_IVirtualBackgroundSceneErase, out, setting, mode);
}

ErrorCode CreateVirtualBackgroundSceneDisplace(const VirtualBackgroundEraserSetting* setting,
                                               IVirtualBackgroundSceneDisplace** out) {
    return CreateAs<CVirtualBackgroundSceneDisplace>(IID_IVirtualBackgroundSceneDisplace, out, setting);
}

// ------------------------------------------------------------------ agent

CVirtualBackgroundEraserAgent::~CVirtualBackgroundEraserAgent() { chain_.ClearStages(); }

bool CVirtualBackgroundEraserAgent::Init(const VirtualBackgroundEraserSetting* setting) {
    return Reset(setting) == err::ok;
}

ErrorCode CVirtualBackgroundEraserAgent::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundEraser) {
        return AnswerOwn(static_cast<IVirtualBackgroundEraser*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

// The new eraser is made before the chain is cleared, so a setting that builds none returns with
// the running chain untouched. The one eraser then serves as both the first and the last stage.
ErrorCode CVirtualBackgroundEraserAgent::Reset(const VirtualBackgroundEraserSetting* setting) {
    com_ptr<IKplUnknown> eraser = MakeEraser(setting);
    if (!eraser) return err::failed;
    chain_.ClearStages();
    return chain_.SetStages(eraser.get(), eraser.get()) ? err::ok : err::failed;
}

ErrorCode CVirtualBackgroundEraserAgent::Receive(IContainer* frame) {
    chain_.Push(frame);
    return err::ok;
}

// ------------------------------------------------------------------ scenes

CVirtualBackgroundSceneBase::CVirtualBackgroundSceneBase() { scene_lock_.Init(0); }

// The chain goes first, then the agent's pin connections, and the stage is dropped last, once
// nothing here links to it. The agent is null when MakeAgent failed early, hence the test.
CVirtualBackgroundSceneBase::~CVirtualBackgroundSceneBase() {
    chain_.ClearStages();
    if (agent_) Wiring<VideoPins>::DisconnectAll(agent_.get());
    CAutoLock hold(scene_lock_);
    stage_.reset();
}

// Keeps two references to the same agent: eraser_ to reset it, and agent_ as the plain interface
// that the wiring and the chain take.
bool CVirtualBackgroundSceneBase::MakeAgent(const VirtualBackgroundEraserSetting* setting) {
    return CreateVirtualBackgroundEraserAgent(setting, eraser_.put()) == err::ok && eraser_ &&
           Succeeded(eraser_->QueryInterface(IID_IKplUnknown, agent_.put_void())) && agent_;
}

// Only the eraser inside the agent changes; the stage, its mode and its background are not
// touched.
ErrorCode CVirtualBackgroundSceneBase::ResetAgent(const VirtualBackgroundEraserSetting* setting) {
    return PassedBack(eraser_->Reset(setting));
}

ErrorCode CVirtualBackgroundSceneBase::Receive(IContainer* frame) {
    chain_.Push(frame);
    return err::ok;
}

// Works in classic mode 0 and erase mode 1 only. The scene keeps no copy of the frame, so after a
// mode change that builds a new mixer the caller has to set the background again.
ErrorCode CVirtualBackgroundSceneBase::SetMixerBackground(IContainer* frame) {
    CAutoLock hold(scene_lock_);
    if (stage_kind_ != StageKind::fixed && stage_kind_ != StageKind::fixed_keeping) return err::failed;
    com_ptr<IVideoBackgroundFixedMixer> mixer;
    if (!stage_ || Failed(stage_->QueryInterface(IID_IVideoBackgroundFixedMixer, mixer.put_void())) || !mixer) {
        return err::failed;
    }
    return PassedBack(mixer->SetBackground(frame));
}

// The old wiring is taken down before the new stage is made, so a failure has nothing to fall back
// to. The next call then finds no stage in place and builds afresh, even for the same kind.
bool CVirtualBackgroundSceneBase::UseStage(StageKind kind) {
    // For `none` there is no stage object to test, and stage_kind_ is also `none` at the start and
    // after a failure. Only the chain shows whether the agent is really in place.
    if (kind == stage_kind_ && (kind == StageKind::none ? chain_.HasStages() : static_cast<bool>(stage_))) {
        return true;
    }
    chain_.ClearStages();
    Wiring<VideoPins>::DisconnectAll(agent_.get());
    stage_.reset();
    stage_kind_ = StageKind::none;
    if (kind == StageKind::none) return chain_.SetStages(agent_.get(), agent_.get());
    com_ptr<IKplUnknown> stage;
    ErrorCode made = err::failed;
    switch (kind) {
        case StageKind::fixed: made = CreateVideoBackgroundFixedMixer(stage.put()); break;
        case StageKind::fixed_keeping: made = CreateVideoBackgroundFixedMixer2(stage.put()); break;
        case StageKind::blur: made = CreateVideoBackgroundBlur(stage.put()); break;
        case StageKind::blur_keeping: made = CreateVideoBackgroundBlur2(stage.put()); break;
        case StageKind::none: break;
    }
    if (made != err::ok || !stage) return false;
    if (!Wiring<VideoPins>::Connect(agent_.get(), stage.get())) return false;
    if (!chain_.SetStages(agent_.get(), stage.get())) {
        // Undoes the connection just made, so the agent is not left wired to a stage that is
        // released on return.
        Wiring<VideoPins>::DisconnectAll(agent_.get());
        return false;
    }
    // Recorded only once the stage is connected and in the chain; the early return at the top
    // relies on that.
    stage_ = std::move(stage);
    stage_kind_ = kind;
    return true;
}

bool CVirtualBackgroundSceneClassic::Init(const VirtualBackgroundEraserSetting* setting, int32_t mode) {
    return MakeAgent(setting) && SetMode(mode) == err::ok;
}

ErrorCode CVirtualBackgroundSceneClassic::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundSceneClassic) {
        return AnswerOwn(static_cast<IVirtualBackgroundSceneClassic*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

ErrorCode CVirtualBackgroundSceneClassic::SetMode(int32_t mode) {
    if (mode != 0 && mode != 1) return err::failed;
    // Held over the whole rebuild, so SetBackground meets either the old stage or the finished new
    // one.
    CAutoLock hold(scene_lock_);
    return UseStage(mode == 0 ? StageKind::fixed : StageKind::blur) ? err::ok : err::failed;
}

bool CVirtualBackgroundSceneErase::Init(const VirtualBackgroundEraserSetting* setting, int32_t mode) {
    // With the agent alone already in the chain, mode 0 finds its arrangement in place and returns
    // at once. Modes 1 and 2 clear it and build their own stage.
    if (!MakeAgent(setting) || !chain_.SetStages(agent_.get(), agent_.get())) return false;
    return SetMode(mode) == err::ok;
}

ErrorCode CVirtualBackgroundSceneErase::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundSceneErase) {
        return AnswerOwn(static_cast<IVirtualBackgroundSceneErase*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

ErrorCode CVirtualBackgroundSceneErase::SetMode(int32_t mode) {
    if (mode < 0 || mode > 2) return err::failed;
    // Indexed by mode, which the range test above keeps within 0 to 2; mode 1, for example, gives
    // fixed_keeping.
    static constexpr StageKind kStages[3] = {StageKind::none, StageKind::fixed_keeping, StageKind::blur_keeping};
    CAutoLock hold(scene_lock_);
    return UseStage(kStages[mode]) ? err::ok : err::failed;
}

// The mixer is made once and stays for the scene's life. UseStage is not used here, so stage_kind_
// remains `none`, and backgrounds go through mixer_ instead of SetMixerBackground.
bool CVirtualBackgroundSceneDisplace::Init(const VirtualBackgroundEraserSetting* setting) {
    if (!MakeAgent(setting)) return false;
    com_ptr<IKplUnknown> mixer;
    if (CVideoBackgroundMixer::Create(mixer.put()) != err::ok || !mixer ||
        Failed(mixer->QueryInterface(IID_IVideoBackgroundMixer, mixer_.put_void()))) {
        return false;
    }
    if (!Wiring<VideoPins>::Connect(agent_.get(), mixer.get())) return false;
    CAutoLock hold(scene_lock_);
    stage_ = mixer;
    return chain_.SetStages(agent_.get(), mixer.get());
}

ErrorCode CVirtualBackgroundSceneDisplace::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundSceneDisplace) {
        return AnswerOwn(static_cast<IVirtualBackgroundSceneDisplace*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

// Needs no scene lock for the pointer, since mixer_ is set in Init and not replaced afterwards.
ErrorCode CVirtualBackgroundSceneDisplace::SetBackground(IContainer* frame) {
    return PassedBack(mixer_->SetBackground(frame));
}

ErrorCode CVirtualBackgroundSceneDisplace::SetTargetRectRelative(float left, float top, float right, float bottom) {
    return PassedBack(mixer_->SetTargetRectRelative(left, top, right, bottom));
}

ErrorCode CVirtualBackgroundSceneDisplace::Receive(IContainer* frame) {
    if (frame == nullptr || !IsValidVideoFrame(frame, 1)) return err::invalid_argument;
    com_ptr<IContainer> copy = CopyOfFrame(frame);
    if (!copy) return err::out_of_memory;
    // Set on the copy, so the caller's frame keeps its own rotation, and done before the copy's
    // store is locked.
    SetFrameRotation(copy.get(), 0);
    copy->LockStore();
    const OrreryRect rect = GetFrameRect(copy.get());
    // The output follows the frame's rectangle, not its full picture size: a 1280x720 rectangle
    // gives a 1280x720 output. It is set before the push so that this frame is already mixed at
    // that size.
    const ErrorCode sized =
        mixer_->SetOutputSize(static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height));
    if (Failed(sized)) return sized;
    chain_.Push(copy.get());
    return err::ok;
}

}  // namespace Orrery
