/*
 * Takes shared screens and cursors from upstream and hands them to the owning wall renderer under
 * this object's key; the wall holds the frame, present modes, scale and viewport that the setters
 * and getters here pass through. A cursor is placed against the screen the wall already holds, so
 * a screen has to come first. The sharer's screen size is also kept in an atomic, which lets the
 * draw-to callback work without a lock. Without an owner, the pass-through calls still answer ok.
 */
#include "orrery/orrery/source/render/as_wall_sub_renderer.h"

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/render/as_cursor_geometry.h"
#include "orrery/orrery/source/render/draw_to_proxy.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

namespace {

// The range test relies on the mode values running without gaps from kPresentCentre to
// kPresentCustom.
bool ValidMode(int32_t mode) { return mode >= kPresentCentre && mode <= kPresentCustom; }

// Both halves go through uint32_t so that a negative height cannot sign-extend into the width.
// 1920 x 1080 packs to 0x0000078000000438.
uint64_t PackSize(const OrrerySize& s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s.width)) << 32) | static_cast<uint32_t>(s.height);
}

}  // namespace

CASWallSubRenderer::CASWallSubRenderer(const char* helper_tag) : helper_(helper_tag, CAsFrameHelper::kCopyMode) {
    input_lock_.Init(0);
}

CASWallSubRenderer::~CASWallSubRenderer() {
    Detach();
    CAutoLock hold(input_lock_);
    helper_.Teardown();
}

// Disconnects but does not free the proxy, which the wall owns. Clearing the pointer makes a
// second call harmless.
void CASWallSubRenderer::OnWindowDestroyQueued() {
    if (proxy_) proxy_->Disconnect();
    proxy_ = nullptr;
}

ErrorCode CASWallSubRenderer::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IWallSubRenderer) return Answer(static_cast<IWallSubRenderer*>(this), out);
    // Both ids get the same pointer, so the IASWallSubRenderer base must itself be usable as an
    // IASInput. The cast matters with this many bases: the void pointer has to address the
    // subobject of the interface asked for.
    if (iid == IID_IASWallSubRenderer || iid == IID_IASInput)
        return Answer(static_cast<IASWallSubRenderer*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CASWallSubRenderer::ReceiveASData(IContainer* frame) {
    // Screens come from a peer: the check covers the buffer's length and the
    // rectangle before anything is touched.
    if (!IsValidASFrame(frame)) return err::invalid_argument;
    // Held until the wall has the frame, so that concurrent deliveries cannot leave the wall with
    // one frame and reference_ with another's size. This keeps the lock order, input lock before
    // the wall's locks.
    CAutoLock hold(input_lock_);
    com_ptr<IContainer> prepared;
    if (!helper_.PrepareFrame(frame, prepared.put()) || !prepared) return err::failed;
    // Stored before the hand-over, so a render thread that draws this frame already finds its
    // reference size.
    reference_.store(PackSize(GetFrameSize_A7D81FA9(prepared.get())), std::memory_order_release);
    if (CWallRendererBase* owner = Owner()) owner->SetASFrame(Key(), prepared.get());
    return err::ok;
}

ErrorCode CASWallSubRenderer::ReceiveCursorData(IContainer* cursor) {
    if (!IsValidCursorFrame(cursor)) return err::invalid_argument;
    // A cursor that cannot be placed, for want of an owner, a screen or a scale, is dropped with
    // ok; only a malformed one is an error.
    CWallRendererBase* owner = Owner();
    if (!owner) return err::ok;
    com_ptr<IContainer> screen = owner->GetASFrame(Key());
    if (!screen) return err::ok;  // nothing to place it on

    // Position and hot spot are also read as size pairs: width carries x and height carries y.
    const OrrerySize position = GetFrameSize_872A3203(cursor);
    const OrrerySize hot = GetFrameSize_064DFF84(cursor);
    const OrrerySize image = GetFrameSize_C5550B6D(cursor);
    const OrrerySize display = GetFrameSize_6983DA5F(cursor);
    const OrrerySize reference = GetFrameSize_A7D81FA9(screen.get());
    const OrreryRect frame_rect = GetASFrameRect(screen.get());
    AsCursorPlacement place{};
    place.position = {position.width, position.height};
    place.hot_spot = {hot.width, hot.height};
    place.image_size[0] = image.width, place.image_size[1] = image.height;
    place.display_size[0] = display.width, place.display_size[1] = display.height;
    place.reference[0] = static_cast<uint32_t>(reference.width);
    place.reference[1] = static_cast<uint32_t>(reference.height);
    place.frame_size[0] = frame_rect.width, place.frame_size[1] = frame_rect.height;
    OrreryRect rect;
    // Without the sharer's screen size there is no scale to place it by.
    if (!PlaceAsCursor(place, &rect)) return err::ok;
    // The cursor goes to the wall whether or not the view follows it; everything below concerns
    // scrolling only.
    owner->SetASCursor(Key(), cursor, &rect);

    CAutoLock hold(input_lock_);
    // A cursor wholly left of or above the frame does not scroll the view. At x = -10 a 32-pixel
    // cursor ends at 22 and counts; at x = -40 it ends at -8 and does not.
    const bool reaches = (rect.x > 0 || rect.x + rect.width > 0) && (rect.y > 0 || rect.y + rect.height > 0);
    // An unmoved cursor does not scroll, so a viewport set by hand stays until the sharer's cursor
    // moves. last_position_ is not updated on this exit, so positions seen while following is off
    // are not remembered.
    if (!follow_ || frame_rect.width == 0 || frame_rect.height == 0 || reference.width == 0 ||
        reference.height == 0 || !reaches || (position.width == last_position_.x && position.height == last_position_.y))
        return err::ok;
    int32_t fitting = 0, overflowing = 0;
    owner->GetPresentMode(Key(), &fitting, &overflowing);
    // The view follows only when an overflowing picture is shown in centre mode; in other modes
    // the position is still recorded below.
    if (overflowing == kPresentCentre) {
        AsFollowView view{};
        OrreryRect window;
        owner->GetWndRect(Key(), &window);
        view.window_size[0] = window.width, view.window_size[1] = window.height;
        view.scale = 1.0f;
        owner->GetScaleFactor(Key(), &view.scale);
        owner->GetViewportOrg(Key(), &view.viewport);
        view.position = {position.width, position.height};
        view.reference[0] = place.reference[0], view.reference[1] = place.reference[1];
        view.frame_size[0] = frame_rect.width, view.frame_size[1] = frame_rect.height;
        OrreryPoint moved;
        if (FollowAsCursor(view, &moved)) owner->SetViewportOrg(Key(), &moved);
    }
    last_position_ = {position.width, position.height};
    return err::ok;
}

ErrorCode CASWallSubRenderer::ClearASData() {
    {
        // The scope ends the input lock before the wall is called. With the reference at 0,
        // GetDrawToRect passes a 0 x 0 reference size until the next screen arrives.
        CAutoLock hold(input_lock_);
        helper_.Reset();
        reference_.store(0, std::memory_order_release);
    }
    if (CWallRendererBase* owner = Owner()) owner->ClearASData(Key());
    return err::ok;
}

ErrorCode CASWallSubRenderer::SetPresentMode(int32_t fitting, int32_t overflowing) {
    // Both modes are checked before either is passed on, so one bad value leaves the wall's pair
    // as it was.
    if (!ValidMode(fitting) || !ValidMode(overflowing)) return err::invalid_argument;
    if (CWallRendererBase* owner = Owner()) owner->SetPresentMode(Key(), fitting, overflowing);
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetPresentMode(int32_t* fitting, int32_t* overflowing) {
    int32_t f = 0, o = 0;
    if (CWallRendererBase* owner = Owner()) owner->GetPresentMode(Key(), &f, &o);
    if (fitting) *fitting = f;
    if (overflowing) *overflowing = o;
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetASFrameSize(int32_t* width, int32_t* height) {
    OrreryRect r;
    if (CWallRendererBase* owner = Owner())
        if (com_ptr<IContainer> screen = owner->GetASFrame(Key())) r = GetASFrameRect(screen.get());
    if (width) *width = r.width;
    if (height) *height = r.height;
    return err::ok;
}

ErrorCode CASWallSubRenderer::SetViewportOrg(int32_t x, int32_t y) {
    const OrreryPoint origin{x, y};
    if (CWallRendererBase* owner = Owner()) owner->SetViewportOrg(Key(), &origin);
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetViewportOrg(int32_t* x, int32_t* y) {
    OrreryPoint origin;
    if (CWallRendererBase* owner = Owner()) {
        OrreryRect src, dst;
        owner->GetASLayout(Key(), &src, &dst);
        // The layout gives the origin actually shown, which can differ from the one last set. A
        // source x of 200 drawn at 0 gives 200; a small picture drawn at x = 50 from source 0
        // gives -50. Only an empty layout falls back to the stored origin.
        if (!src.IsEmpty() && !dst.IsEmpty()) {
            origin = {src.x - dst.x, src.y - dst.y};
        } else {
            owner->GetViewportOrg(Key(), &origin);
        }
    }
    if (x) *x = origin.x;
    if (y) *y = origin.y;
    return err::ok;
}

ErrorCode CASWallSubRenderer::SetScaleFactor(float factor) {
    if (CWallRendererBase* owner = Owner()) owner->SetScaleFactor(Key(), factor);
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetScaleFactor(float* out) {
    if (!out) return err::invalid_argument;
    // Without an owner the output is left untouched although the answer is ok, so callers should
    // initialise it.
    if (CWallRendererBase* owner = Owner()) owner->GetScaleFactor(Key(), out);
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                                          OrreryRect* dst) {
    uint32_t size[2] = {0, 0};
    OrreryRect window, s, d;
    if (CWallRendererBase* owner = Owner()) {
        if (com_ptr<IContainer> screen = owner->GetASFrame(Key())) {
            const OrreryRect r = GetASFrameRect(screen.get());
            size[0] = static_cast<uint32_t>(r.width);
            size[1] = static_cast<uint32_t>(r.height);
        }
        owner->GetWndRect(Key(), &window);
        owner->GetASLayout(Key(), &s, &d);
    }
    // Each output may be null; the results are gathered in locals first so that a caller can ask
    // for just some of them.
    if (frame_size) frame_size[0] = size[0], frame_size[1] = size[1];
    if (window_size) window_size[0] = window.width, window_size[1] = window.height;
    if (src) *src = s;
    if (dst) *dst = d;
    return err::ok;
}

ErrorCode CASWallSubRenderer::SetFollowCursor(int32_t follow) {
    CAutoLock hold(input_lock_);
    // Only the low byte counts: 1 turns following on, 0x100 turns it off.
    follow_ = (follow & 0xFF) != 0;
    return err::ok;
}

ErrorCode CASWallSubRenderer::ASPreferenceForVideoContent(int32_t prefer) {
    if (CWallRendererBase* owner = Owner()) owner->ASPreferenceForVideoContent(Key(), prefer != 0);
    return err::ok;
}

ErrorCode CASWallSubRenderer::GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2],
                                            OrreryRect* dst) {
    if (!frame_size || !window_size || !dst) return err::invalid_argument;
    // One load yields a width and height from the same frame. Taking the input lock here instead
    // could break the lock order if the caller already holds a wall lock.
    const uint64_t packed = reference_.load(std::memory_order_acquire);
    const uint32_t reference[2] = {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
    ComputePresentRect(frame_size, window_size, reference, dst);
    return err::ok;
}

}  // namespace Orrery
