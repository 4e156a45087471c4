/*
 * Runs one virtual-background scene, chosen by the settings, and lets it be rebuilt or given
 * another background while frames flow. A frame given to Receive passes through the chain: first
 * the head, which is the extractor or one of three scenes, then the grabber, whose callback stamps
 * the time GetIdleTime counts from. Frames of a video background come in separately through
 * OnInnerReceive and become the head's picture. settings_lock_ guards the head and the settings,
 * tick_lock_ the time stamp.
 */
#include "orrery/orrery/source/bgfx/vb_gamer.h"

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/vb_extractor.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;
using Head = CVirtualBackgroundGamer::Head;

// The scene mode of a background kind (-1: invalid), for the scenes with modes.
int32_t ModeOf(Head head, int32_t background_kind) {
    // Kinds 0 to 2 (colour, image, video frames) share a mode because each supplies a picture;
    // kind 3 is blur. Kind 4, no background, is invalid for the classic scene.
    if (head == Head::classic) {
        if (background_kind >= 0 && background_kind <= 2) return 0;
        return background_kind == 3 ? 1 : -1;
    }
    if (head == Head::erase) {
        // The numbering differs from the classic scene: blur is mode 2 here, and kind 4 is allowed
        // as mode 0.
        if (background_kind >= 0 && background_kind <= 2) return 1;
        if (background_kind == 3) return 2;
        return background_kind == 4 ? 0 : -1;
    }
    // The extractor and the displace scene have no modes, so callers check the kind for them
    // separately.
    return -1;
}

// A picture of a colour or image background, or null.
com_ptr<IContainer> PictureOf(const BackgroundSetting& background) {
    com_ptr<IMemoryBufferAllocator> allocator;
    com_ptr<IContainer> picture;
    if (Failed(CMemoryBufferAllocator::Create(kAlignment, allocator.put())) || !allocator) return nullptr;
    // Every kind but 0 is read as a bitmap here, so the caller must keep video, blur and none
    // away; ApplyBackground returns before this call for kinds above 1.
    const bool made = background.kind == 0
                          ? CreateSolidColorFrame(background.colour.r, background.colour.g, background.colour.b,
                                                  allocator.get(), picture.put())
                          : CreateVideoFrameFromImage(background.bitmap, allocator.get(), picture.put());
    return made ? picture : nullptr;
}

template <class Interface>
com_ptr<Interface> As(IKplUnknown* element, const IID& iid) {
    com_ptr<Interface> out;
    // A null element and an unsupported interface both give null, so callers need a single test.
    if (element == nullptr || Failed(element->QueryInterface(iid, out.put_void()))) return nullptr;
    return out;
}

// The picture setter of a head (the scenes' SetBackground, the extractor's
// SetBackgroundImage); 0x80000001 for a head without one.
ErrorCode SetPicture(Head head, IKplUnknown* element, IContainer* picture) {
    // The head value and the element must belong together. If they disagree, or the element is
    // null, the interface query yields nothing and the call ends in the failure below.
    switch (head) {
        case Head::classic:
            if (auto s = As<IVirtualBackgroundSceneClassic>(element, IID_IVirtualBackgroundSceneClassic)) {
                return s->SetBackground(picture);
            }
            break;
        case Head::erase:
            if (auto s = As<IVirtualBackgroundSceneErase>(element, IID_IVirtualBackgroundSceneErase)) {
                return s->SetBackground(picture);
            }
            break;
        case Head::displace:
            if (auto s = As<IVirtualBackgroundSceneDisplace>(element, IID_IVirtualBackgroundSceneDisplace)) {
                return s->SetBackground(picture);
            }
            break;
        case Head::extractor:
            if (auto s = As<IVirtualBackgroundExtractor>(element, IID_IVirtualBackgroundExtractor)) {
                return s->SetBackgroundImage(picture);
            }
            break;
        case Head::invalid: break;
    }
    return err::failed;
}

ErrorCode SetMode(Head head, IKplUnknown* element, int32_t mode) {
    if (head == Head::classic) {
        if (auto s = As<IVirtualBackgroundSceneClassic>(element, IID_IVirtualBackgroundSceneClassic)) {
            return s->SetMode(mode);
        }
    } else if (head == Head::erase) {
        if (auto s = As<IVirtualBackgroundSceneErase>(element, IID_IVirtualBackgroundSceneErase)) {
            return s->SetMode(mode);
        }
    }
    // Reached for heads without modes as well as for an element that lacks the expected interface.
    return err::failed;
}

}  // namespace

Head CVirtualBackgroundGamer::HeadOf(int32_t scene_kind, int32_t eraser_kind) {
    switch (scene_kind) {
        // The eraser kind matters for scene kind 0 only: eraser 0 selects the extractor and any
        // other value the classic scene, while scene kinds 1 and 2 ignore it here.
        case 0: return eraser_kind == 0 ? Head::extractor : Head::classic;
        case 1: return Head::displace;
        case 2: return Head::erase;
        default: return Head::invalid;
    }
}

CVirtualBackgroundGamer::CVirtualBackgroundGamer() {
    settings_lock_.Init(0);
    tick_lock_.Init(0);
}

CVirtualBackgroundGamer::~CVirtualBackgroundGamer() {
    // The stages go first so that the chain no longer refers to the head; then the head is unwired
    // from the grabber, and the grabber goes last.
    chain_.ClearStages();
    {
        CAutoLock hold(settings_lock_);
        if (head_) Wiring<VideoPins>::DisconnectAll(head_.get());
        head_.reset();
    }
    grabber_.reset();
}

bool CVirtualBackgroundGamer::Init(const VirtualBackgroundGamerSetting* setting) {
    if (setting == nullptr) return false;
    // The grabber must exist before BuildScene, which connects the head to it. It stays for the
    // element's lifetime; Reset exchanges only the head.
    if (CVideoFrameGrabber::Create(this, nullptr, grabber_.put()) != err::ok || !grabber_) return false;
    {
        CAutoLock hold(settings_lock_);
        if (!BuildScene(*setting)) return false;
        setting_ = *setting;
    }
    CAutoLock hold(tick_lock_);
    // Idle time thus counts from creation until the first frame comes through.
    last_frame_ = compat::tick_count();
    return true;
}

ErrorCode CVirtualBackgroundGamer::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundGamer) {
        return AnswerOwn(static_cast<IVirtualBackgroundGamer*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

bool CVirtualBackgroundGamer::ApplyBackground(Head head, IKplUnknown* element, const BackgroundSetting& background) {
    const int32_t kind = background.kind;
    if (kind < 0 || kind > 4) return false;
    if (head == Head::classic || head == Head::erase) {
        // The mode is set before the picture. On the erase scene, kind 1 sets mode 1 and goes on
        // to load the bitmap, while kind 3 sets mode 2 and needs nothing more.
        const int32_t mode = ModeOf(head, kind);
        if (mode < 0 || Failed(SetMode(head, element, mode))) return false;
    } else if (kind >= 3) {
        return false;  // the extractor and the displace scene have no blur and no "none"
    }
    if (kind > 1) return true;  // video frames come later; blur and none are modes
    com_ptr<IContainer> picture = PictureOf(background);
    return picture && Succeeded(SetPicture(head, element, picture.get()));
}

bool CVirtualBackgroundGamer::BuildScene(const VirtualBackgroundGamerSetting& setting) {
    // The caller holds settings_lock_. The new head is created and given its background completely
    // before the old one is touched, so a failure up to that point leaves the running scene in
    // place.
    const Head head = HeadOf(setting.scene_kind, setting.eraser.kind);
    const int32_t bg = setting.background.kind;
    com_ptr<IKplUnknown> made;
    switch (head) {
        case Head::extractor: {
            if (bg < 0 || bg > 2) return false;
            com_ptr<IVirtualBackgroundExtractor> extractor;
            // A null key is allowed: the extractor then detects one from a camera frame.
            if (CreateVirtualBackgroundExtractor(setting.eraser.color_key.key, setting.eraser.color_key.opencl,
                                                 extractor.put()) != err::ok) {
                return false;
            }
            // The head is kept as a plain unknown so that one member can hold any of the four
            // kinds; the setters query for the specific interface again.
            made = As<IKplUnknown>(extractor.get(), IID_IKplUnknown);
            break;
        }
        case Head::classic: {
            // ModeOf also validates the kind: a negative mode stops the build before a scene is
            // created.
            const int32_t mode = ModeOf(head, bg);
            com_ptr<IVirtualBackgroundSceneClassic> scene;
            if (mode < 0 || CreateVirtualBackgroundSceneClassic(&setting.eraser, mode, scene.put()) != err::ok) {
                return false;
            }
            made = As<IKplUnknown>(scene.get(), IID_IKplUnknown);
            break;
        }
        case Head::displace: {
            // Without modes to check against, the range is tested directly: colour, image or video
            // frames only.
            if (bg < 0 || bg > 2) return false;
            com_ptr<IVirtualBackgroundSceneDisplace> scene;
            if (CreateVirtualBackgroundSceneDisplace(&setting.eraser, scene.put()) != err::ok) return false;
            made = As<IKplUnknown>(scene.get(), IID_IKplUnknown);
            break;
        }
        case Head::erase: {
            const int32_t mode = ModeOf(head, bg);
            com_ptr<IVirtualBackgroundSceneErase> scene;
            if (mode < 0 || CreateVirtualBackgroundSceneErase(&setting.eraser, mode, scene.put()) != err::ok) {
                return false;
            }
            made = As<IKplUnknown>(scene.get(), IID_IKplUnknown);
            break;
        }
        case Head::invalid: return false;
    }
    // A colour or image is in place before the head joins the chain, so the first frame through it
    // already has its background.
    if (!made || !ApplyBackground(head, made.get(), setting.background)) return false;
    // The new head is ready: the old one goes with the chain's stages.
    chain_.ClearStages();
    if (head_) Wiring<VideoPins>::DisconnectAll(head_.get());
    head_ = std::move(made);
    // The head is wired to the grabber before the chain learns of the two, so no frame is pushed
    // into an unconnected head.
    return Wiring<VideoPins>::Connect(head_.get(), grabber_.get()) && chain_.SetStages(head_.get(), grabber_.get());
}

ErrorCode CVirtualBackgroundGamer::Reset(const VirtualBackgroundGamerSetting* setting) {
    if (setting == nullptr) return err::failed;
    // Held for the whole rebuild; SetBackground, SetTargetRectRelative and OnInnerReceive wait
    // until it ends.
    CAutoLock hold(settings_lock_);
    if (!BuildScene(*setting)) return err::failed;
    setting_ = *setting;
    return err::ok;
}

ErrorCode CVirtualBackgroundGamer::GetIdleTime(int32_t* ms) {
    if (ms == nullptr) return err::invalid_argument;
    // The stamp is set behind the head, so frames that the head drops do not count and the idle
    // time keeps growing although input arrives.
    CAutoLock hold(tick_lock_);
    *ms = static_cast<int32_t>(compat::tick_count() - last_frame_);
    return err::ok;
}

ErrorCode CVirtualBackgroundGamer::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = &background_input_;
    // The returned pointer carries a reference that the caller has to release.
    background_input_.AddRef();
    return err::ok;
}

ErrorCode CVirtualBackgroundGamer::SetBackground(const BackgroundSetting* background) {
    if (background == nullptr) return err::failed;
    CAutoLock hold(settings_lock_);
    // The head value is derived from the stored settings, not from the element. The scene itself
    // cannot change here; that takes Reset.
    const Head head = HeadOf(setting_.scene_kind, setting_.eraser.kind);
    if (!ApplyBackground(head, head_.get(), *background)) return err::failed;
    // Stored only after success, because OnInnerReceive decides by this kind whether to accept
    // video frames.
    setting_.background = *background;
    return err::ok;
}

ErrorCode CVirtualBackgroundGamer::SetTargetRectRelative(float left, float top, float right, float bottom) {
    CAutoLock hold(settings_lock_);
    // Only the displace scene, kind 1, has a target rectangle.
    if (setting_.scene_kind != 1) return err::failed;
    auto scene = As<IVirtualBackgroundSceneDisplace>(head_.get(), IID_IVirtualBackgroundSceneDisplace);
    return scene && scene->SetTargetRectRelative(left, top, right, bottom) == err::ok ? err::ok : err::failed;
}

ErrorCode CVirtualBackgroundGamer::Receive(IContainer* frame) {
    // The frame path does not take settings_lock_ here and meets a rebuild only inside the chain.
    // The caller gets ok even if the frame is dropped on the way.
    chain_.Push(frame);
    return err::ok;
}

ErrorCode CVirtualBackgroundGamer::OnInnerReceive(IContainer* frame) {
    CAutoLock hold(settings_lock_);
    // A video frame that arrives after the background was changed to a colour, image or mode is
    // refused, so it cannot overwrite the new choice.
    if (setting_.background.kind != 2) return err::failed;
    const Head head = HeadOf(setting_.scene_kind, setting_.eraser.kind);
    return Succeeded(SetPicture(head, head_.get(), frame)) ? err::ok : err::failed;
}

uint32_t CVirtualBackgroundGamer::OnVideoFrameCB(IContainer*, IContainer** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    // Only the tick lock is taken, so the callback does not wait for a rebuild that holds
    // settings_lock_.
    CAutoLock hold(tick_lock_);
    last_frame_ = compat::tick_count();
    return 0;
}

ErrorCode CreateVirtualBackgroundGamer(const VirtualBackgroundGamerSetting* setting, IKplUnknown** out) {
    return CreateBackgroundElement<CVirtualBackgroundGamer>(IID_IVirtualBackgroundGamer,
                                                            reinterpret_cast<void**>(out), setting);
}

// Slot 61: pointers[0] the gamer's setting.
ErrorCode MakeVirtualBackgroundGamer(const CreateArgs& args, const IID& iid, void** out) {
    // The pointer is cast unchecked, so the creator must pass this setting type; Init refuses a
    // null one.
    return CreateBackgroundElement<CVirtualBackgroundGamer>(
        iid, out, static_cast<const VirtualBackgroundGamerSetting*>(args.pointers[0]));
}

}  // namespace Orrery
