/*
 * Turns the calls on one sub-renderer into operations on its window in the wall, found by the
 * sub-renderer's key. Attach takes a reference on the wall and creates the window; Detach queues
 * the window's destruction and gives the reference back, so the wall outlives its attached
 * sub-renderers. Without a wall, moves, styles and similar settings succeed without effect, while
 * adding, changing or reading a picture and creating a child fail. The video class also passes
 * each accepted frame through ComputeFraming, which may choose source and destination rectangles
 * from the frame's face list, and does so again for the held frame when the window moves.
 */
#include "orrery/orrery/source/render/wall_sub_renderer.h"

#include <new>
#include <utility>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

namespace {
bool ValidPlace(int32_t place) { return place >= 0 && place <= 2; }
bool ValidDesc(const RenderPicDesc* desc) { return desc && desc->bitmap; }
}  // namespace

// ---- CWallSubRenderer ------------------------------------------------------------

CWallSubRenderer::~CWallSubRenderer() { Detach(); }

bool CWallSubRenderer::Attach(CWallRendererBase* wall, void* parent, int32_t type) {
    if (!wall) return false;
    // Attaching again to the same wall keeps the one reference already held. A new wall is
    // referenced before the old one is released.
    if (wall != owner_) {
        wall->AddRef();
        if (owner_) owner_->Release();
        owner_ = wall;
    }
    // The window starts with a default rectangle until MoveWnd sets one. If creation fails, the
    // wall stays set and the later Detach gives its reference back.
    const OrreryRect none;
    return owner_->CreateWnd(parent, Key(), &none, type);
}

// A second call, such as the base destructor's after the derived one's, finds no owner and
// returns.
void CWallSubRenderer::Detach() {
    if (!owner_) return;
    owner_->DestroyWnd(Key());
    OnWindowDestroyQueued();
    // The owner is cleared before the release, because this may be the wall's last reference. The
    // window's destruction has to be queued earlier, while the wall is sure to exist.
    CWallRendererBase* old = std::exchange(owner_, nullptr);
    old->Release();
}

ErrorCode CWallSubRenderer::MoveWnd(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    if (owner_) owner_->MoveWnd(Key(), rect);
    return err::ok;
}

ErrorCode CWallSubRenderer::GetWndRect(OrreryRect* out) {
    if (!out) return err::invalid_argument;
    // Without a wall the caller's rectangle stays as it was.
    if (owner_) owner_->GetWndRect(Key(), out);
    return err::ok;
}

ErrorCode CWallSubRenderer::ShowWnd(int32_t show) {
    if (owner_) owner_->ShowWnd(Key(), show != 0);
    return err::ok;
}

ErrorCode CWallSubRenderer::BringWndToTop() {
    if (owner_) owner_->BringWndToTop(Key());
    return err::ok;
}

ErrorCode CWallSubRenderer::SetWndZOrder(IWallSubRenderer* other) {
    // Windows are keyed by IWallSubRenderer pointers, so the other sub-renderer's pointer serves
    // directly as its window's key.
    if (owner_) owner_->SetWndZOrder(Key(), other);
    return err::ok;
}

ErrorCode CWallSubRenderer::SetStyle(uint32_t style) {
    // Keeps the two low bits: a style of 7 is stored as 3.
    if (owner_) owner_->SetStyle(Key(), style & 3);
    return err::ok;
}

ErrorCode CWallSubRenderer::GetStyle(int32_t* in_out) {
    if (!in_out) return err::invalid_argument;
    // The window's two style bits are added to the caller's value and none are cleared: 8 passed
    // in with a window style of 2 gives 10.
    uint32_t style = 0;
    if (owner_) owner_->GetStyle(Key(), &style);
    *in_out |= static_cast<int32_t>(style & 3);
    return err::ok;
}

ErrorCode CWallSubRenderer::SetBgClr(const OrreryColor* color) {
    if (!color) return err::invalid_argument;
    if (owner_) owner_->SetBgClr(Key(), color);
    return err::ok;
}

ErrorCode CWallSubRenderer::GetBgClr(OrreryColor* out) {
    if (!out) return err::invalid_argument;
    if (owner_) owner_->GetBgClr(Key(), out);
    return err::ok;
}

ErrorCode CWallSubRenderer::AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!ValidPlace(place) || !ValidDesc(desc)) return err::invalid_argument;
    return owner_ && owner_->AddPic(Key(), place, id, desc) ? err::ok : err::failed;
}

ErrorCode CWallSubRenderer::SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!ValidPlace(place) || !ValidDesc(desc)) return err::invalid_argument;
    return owner_ && owner_->SetPic(Key(), place, id, desc) ? err::ok : err::failed;
}

ErrorCode CWallSubRenderer::DelPic(int32_t place, uint32_t id) {
    if (!ValidPlace(place)) return err::invalid_argument;
    if (owner_) owner_->DelPic(Key(), place, id);
    return err::ok;
}

ErrorCode CWallSubRenderer::GetPic(int32_t place, uint32_t id, RenderPicDesc* out) {
    if (!ValidPlace(place) || !out) return err::invalid_argument;
    return owner_ && owner_->GetPic(Key(), place, id, out) ? err::ok : err::failed;
}

ErrorCode CWallSubRenderer::CreateSubRenderer(int32_t kind, IWallSubRenderer** out) {
    if ((kind != wallkind::video && kind != wallkind::as) || !out) return err::invalid_argument;
    *out = nullptr;
    if (!owner_) return err::failed;
    // The new window becomes a child of this one, but the new sub-renderer is attached to the wall
    // and holds its reference there, not on this object.
    return owner_->CreateSubRenderer(Key(), kind, out);
}

ErrorCode CWallSubRenderer::GetParent(IKplUnknown** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    void* parent = nullptr;
    if (!owner_ || !owner_->GetParentWnd(Key(), &parent)) return err::failed;
    // The root's key is the wall itself, so equality means that this window sits directly under
    // the root. Otherwise the key is cast back to IWallSubRenderer, the type it was made from;
    // another type could shift the address.
    if (parent == static_cast<void*>(owner_))
        return owner_->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    auto* sub = static_cast<IWallSubRenderer*>(parent);
    sub->AddRef();
    *out = sub;
    return err::ok;
}

ErrorCode CWallSubRenderer::HitTest(const OrreryPoint* point, IWallSubRenderer** out) {
    if (!point || !out) return err::invalid_argument;
    *out = nullptr;
    void* found = nullptr;
    // A miss, like a missing wall, is a success with a null result.
    if (!owner_ || !owner_->HitTest(Key(), point, &found) || !found) return err::ok;
    auto* sub = static_cast<IWallSubRenderer*>(found);
    sub->AddRef();
    *out = sub;
    return err::ok;
}

// ---- CVideoWallSubRenderer --------------------------------------------------------

CVideoWallSubRenderer::CVideoWallSubRenderer(bool memory_only) : memory_only_(memory_only) { frame_lock_.Init(0); }

// Detaches here, while this class's own members still exist, and then releases the algorithm.
CVideoWallSubRenderer::~CVideoWallSubRenderer() {
    Detach();
    ReleaseAlgorithm();
}

ErrorCode CVideoWallSubRenderer::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IWallSubRenderer) return Answer(static_cast<IWallSubRenderer*>(this), out);
    if (iid == IID_IVideoWallSubRenderer || iid == IID_IVideoInput)
        return Answer(static_cast<IVideoWallSubRenderer*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    // A memory-only renderer does not offer accelerated input: the request falls through to the
    // base class.
    if (iid == IID_IVideoAccelInput && !memory_only_) return Answer(static_cast<IVideoAccelInput*>(this), out);
    if (iid == IID_IVideoRendererAdvanced) return Answer(static_cast<IVideoRendererAdvanced*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Makes the next frame that qualifies for framing restart the algorithm, so nothing carries over
// from the previous connection.
void CVideoWallSubRenderer::OnConnected() {
    CAutoLock hold(frame_lock_);
    framing_started_ = false;
}

// Fills src and dst from the frame's face list for framing modes 1 and 2. In other cases, and when
// the detection fails, both stay at their defaults. Callers hold frame_lock_, which guards the
// framing mode and the started flag.
void CVideoWallSubRenderer::ComputeFraming(const OrreryRect& window, IContainer* frame, OrreryRect* src,
                                           OrreryRect* dst) {
    *src = OrreryRect{};
    *dst = OrreryRect{};
    bool composed = false;
    frame->GetBool(key::video_composed, &composed);
    const uint8_t* faces = GetAttributeBufferData(frame, key::video_faces);
    const uint32_t face_bytes = GetAttributeBufferLength(frame, key::video_faces);
    // A face list shorter than the library reads is treated as none.
    if ((framing_mode_ != 1 && framing_mode_ != 2) || composed || !faces || face_bytes < kFaceListSize ||
        window.width == 0 || window.height == 0) {
        // A frame that cannot be framed ends the run, so the next one that can will reset the
        // algorithm first. Three framed frames in a row reset it once; a frame without faces
        // between them causes a second reset.
        framing_started_ = false;
        return;
    }
    if (!framing_started_) {
        Reset();  // the algorithm starts afresh
        framing_started_ = true;
    }
    const OrreryRect valid = GetFrameRect(frame);
    int32_t rotation = GetFrameRotationValue(frame);
    // The detection gets a quarter turn or 0: a rotation of 45, for example, is passed as 0.
    if (rotation != 90 && rotation != 180 && rotation != 270) rotation = 0;
    const int32_t a[4] = {valid.x, valid.y, valid.width, valid.height};
    const int32_t b[4] = {window.x, window.y, window.width, window.height};
    int32_t out_a[4], out_b[4];
    const bool ok = framing_mode_ == 1 ? DetectFaces_A(rotation, a, b, faces, out_a, out_b)
                                       : DetectFaces_B(rotation, a, b, faces, out_a, out_b);
    // The results go through local arrays, so a failed detection leaves the default rectangles in
    // place.
    if (ok) {
        *src = {out_a[0], out_a[1], out_a[2], out_a[3]};
        *dst = {out_b[0], out_b[1], out_b[2], out_b[3]};
    }
}

// Checks the frame, computes its framing for the current window and hands both to the wall. A
// memory-only renderer demands a frame in memory mode. Without a wall a valid frame is dropped and
// the call still succeeds.
ErrorCode CVideoWallSubRenderer::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, memory_only_ ? static_cast<int32_t>(FrameMode::memory) : 0))
        return err::invalid_argument;
    // Held from reading the window to SetFrame, so two frames arriving on different threads cannot
    // mix their framing state or swap order in between.
    CAutoLock hold(frame_lock_);
    CWallRendererBase* owner = Owner();
    if (!owner) return err::ok;
    OrreryRect window;
    owner->GetWndRect(Key(), &window);
    OrreryRect src, dst;
    ComputeFraming(window, frame, &src, &dst);
    owner->SetFrame(Key(), frame, &src, &dst);
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::MoveWnd(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    CWallRendererBase* owner = Owner();
    if (!owner) return err::ok;
    // The window moves first; the held frame is then framed again, because its rectangles were
    // computed for the old window.
    owner->MoveWnd(Key(), rect);
    CAutoLock hold(frame_lock_);
    // Fetched and set again under one hold of frame_lock_. Otherwise Receive could deliver a newer
    // frame in between and this older one would replace it.
    com_ptr<IContainer> frame = owner->GetFrame(Key());
    if (frame) {
        OrreryRect src, dst;
        ComputeFraming(*rect, frame.get(), &src, &dst);
        owner->SetFrame(Key(), frame.get(), &src, &dst);
    }
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::ClearVideo() {
    if (Owner()) Owner()->ClearVideo(Key());
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::SetAspectRatio(int32_t mode) {
    if (mode < 0 || mode > 2) return err::invalid_argument;
    if (Owner()) Owner()->SetAspectRatio(Key(), mode);
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::GetAspectRatio(int32_t* out) {
    if (!out) return err::invalid_argument;
    if (Owner()) Owner()->GetAspectRatio(Key(), out);
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::SetMirror(bool flip_vertical, bool mirror_horizontal) {
    if (Owner()) Owner()->SetMirror(Key(), flip_vertical, mirror_horizontal);
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::GetMirror(bool* flip_vertical, bool* mirror_horizontal) {
    if (Owner()) Owner()->GetMirror(Key(), flip_vertical, mirror_horizontal);
    return err::ok;
}

// Each output may be null and is then skipped. Without a wall the sizes and rectangles are
// defaults; without a frame the frame size is 0 by 0.
ErrorCode CVideoWallSubRenderer::GetVideoLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                                                OrreryRect* dst) {
    CWallRendererBase* owner = Owner();
    uint32_t size[2] = {0, 0};
    OrreryRect window, s, d;
    if (owner) {
        if (com_ptr<IContainer> frame = owner->GetFrame(Key())) {
            const OrreryRect v = GetFrameRect(frame.get());
            size[0] = static_cast<uint32_t>(v.width);
            size[1] = static_cast<uint32_t>(v.height);
            const int32_t rotation = GetFrameRotationValue(frame.get());
            // Reports the size as seen after rotation: a 1280 by 720 frame turned by 90 gives 720
            // by 1280.
            if (rotation == 90 || rotation == 270) std::swap(size[0], size[1]);
        }
        owner->GetWndRect(Key(), &window);
        owner->GetVideoLayout(Key(), &s, &d);
    }
    if (frame_size) frame_size[0] = size[0], frame_size[1] = size[1];
    if (window_size) window_size[0] = window.width, window_size[1] = window.height;
    if (src) *src = s;
    if (dst) *dst = d;
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::QueryAccel(int32_t* kind, uint64_t* param) {
    // Set beforehand so that a detached renderer reports kind 0; param is then left untouched.
    if (kind) *kind = 0;
    if (Owner()) Owner()->GetAccelInfo(kind, param);
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::SetFramingMode(int32_t mode) {
    CAutoLock hold(frame_lock_);
    // Stored unchecked: a value other than 1 or 2 turns framing off. The change takes effect with
    // the next frame received or the next move that finds a held frame.
    framing_mode_ = mode;
    return err::ok;
}

ErrorCode CVideoWallSubRenderer::GetFramingMode(int32_t* out) {
    if (!out) return err::invalid_argument;
    CAutoLock hold(frame_lock_);
    *out = framing_mode_;
    return err::ok;
}

}  // namespace Orrery
