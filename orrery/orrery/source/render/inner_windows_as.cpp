// Application-share inner windows and the manager's application-share
// operations.
#include <cstring>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/inner_windows.h"

namespace Orrery {

using innerwnd::ReleaseInto;
using innerwnd::ReleaseNow;

namespace {

// The destination of a present mode other than the viewport's.
OrreryRect PlaceByMode(int32_t mode, const OrreryRect& w, int32_t fw, int32_t fh, int32_t sw, int32_t sh,
                       ICustomizedDrawToCallback* draw_to) {
    // fw and fh are the frame's own size, sw and sh the size after scaling. The centred mode uses
    // the scaled size, while the fitting mode works out its own scale from the frame's proportions
    // and ignores sw and sh. For a window at x 100 that is 800 wide and a scaled width of 600,
    // centring gives x = 100 + 200 / 2 = 200.
    switch (mode) {
        case kPresentCentre: return {w.x + (w.width - sw) / 2, w.y + (w.height - sh) / 2, sw, sh};
        case kPresentFit: return FitAspect(OrrerySize{fw, fh}, w);
        case kPresentCustom: {
            OrreryRect dst = w;
            // Custom mode without a callback fills the whole window, the same as an unknown mode.
            if (!draw_to) return dst;
            const int32_t frame_size[2] = {fw, fh};
            const int32_t window_size[2] = {w.width, w.height};
            draw_to->GetDrawToRect(frame_size, window_size, &dst);
            // The callback is given sizes and no window position, so its answer counts from the
            // window's corner and is moved to w's coordinates here.
            dst.x += w.x;
            dst.y += w.y;
            return dst;
        }
        default: return w;
    }
}

// One axis of the viewport origin: 0 when negative or when the window is
// larger than the scaled frame, else at most the scaled size less the window.
int32_t ClampViewport(int32_t origin, int32_t window, int32_t scaled) {
    // With a window of 800 and a scaled frame of 1000, an origin of 300 would end at 1100, so it
    // becomes 200. An origin of 150 ends at 950 and stays.
    if (origin < 0 || window > scaled) return 0;
    if (origin + window > scaled) return scaled - window;
    return origin;
}

}  // namespace

// ---- application-share windows ---------------------------------------------------

CInnerWndForAs::~CInnerWndForAs() {
    // The slots hold plain interface pointers, so nothing would give them up by itself when the
    // window goes.
    for (auto& f : as_frames_) ReleaseInto(mgr, f);
}

// Works out which part of the frame is shown (all of it) and where, in the coordinates of w.
// Prepare, VideoRegion and GetASLayout all take their rectangles from here, so the frame, cursor,
// video region and reported layout agree. Both results stay empty without a frame or with a frame
// of no size, and callers test for that.
void CInnerWndForAs::FrameRects(const OrreryRect& w, OrreryRect* src, OrreryRect* dst) const {
    *src = OrreryRect{};
    *dst = OrreryRect{};
    if (!frame) return;
    const OrreryRect fr = GetASFrameRect(frame.get());
    if (fr.width == 0 || fr.height == 0) return;
    const int32_t fw = fr.width, fh = fr.height;
    *src = {0, 0, fw, fh};
    // The cast drops the fraction: a width of 1001 at scale 0.5 gives 500.
    const int32_t sw = static_cast<int32_t>(static_cast<float>(fw) * scale);
    const int32_t sh = static_cast<int32_t>(static_cast<float>(fh) * scale);
    const int32_t spare_w = w.width - sw, spare_h = w.height - sh;
    // The first mode needs room left on both axes. A scaled frame exactly as wide or as high as
    // the window already falls under the second mode.
    if (spare_w > 0 && spare_h > 0) {
        *dst = PlaceByMode(present_modes[0], w, fw, fh, sw, sh, draw_to);
        return;
    }
    // In the second slot kPresentCentre means the viewport below rather than PlaceByMode's plain
    // centring.
    if (present_modes[1] != kPresentCentre) {
        *dst = PlaceByMode(present_modes[1], w, fw, fh, sw, sh, draw_to);
        return;
    }
    // Each axis is settled alone: one with room is centred, the other is shifted by the viewport.
    // A 1000 x 500 scaled frame in an 800 x 600 window at (0, 0) with viewport x 300 gets x = -200
    // and y = 50. The result keeps the full scaled size, so it may reach past the window.
    const int32_t vx = ClampViewport(viewport.x, w.width, sw);
    const int32_t vy = ClampViewport(viewport.y, w.height, sh);
    *dst = {spare_w > 0 ? w.x + spare_w / 2 : w.x - vx, spare_h > 0 ? w.y + spare_h / 2 : w.y - vy, sw, sh};
}

// Brings one context's objects up to date before DrawContent. They are created on first use and
// kept in the slot of that index, so later calls only set their contents. The first failure ends
// the call with false.
bool CInnerWndForAs::Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) {
    IRenderAsFrame*& object = as_frames_[index];
    if (!object && ctx->CreateAsFrame(&object) < 0) return false;
    if (!colors_[index] && ctx->CreateColor(&colors_[index]) < 0) return false;
    OrreryRect src, dst;
    if (frame) {
        FrameRects(abs, &src, &dst);
        if (object->SetFrame(frame.get(), (style & kStyleBlendAndFill) != 0, prefer_video, &src, &dst) < 0)
            return false;
    } else {
        // The object outlives its frame, so it has to be emptied or it would keep the earlier
        // picture.
        object->Clear();
    }
    // cursor_rect is in frame pixels, so it goes through the same mapping as the frame. With a
    // 1000 x 500 frame shown at 500 x 250 from (100, 50), a 32 x 32 cursor at (200, 100) lands at
    // (200, 100) as 16 x 16. The intersection then trims it to the frame's area and cuts
    // cursor_src to match.
    if (cursor && !src.IsEmpty() && !dst.IsEmpty()) {
        const OrrerySize size = GetFrameSize_C5550B6D(cursor.get());
        OrreryRect cursor_src{0, 0, size.width, size.height};
        OrreryRect mapped = MapBetween(src, dst, cursor_rect);
        if (!IntersectAndMap(&mapped, dst, &cursor_src)) {
            // A cursor wholly outside the shown frame is still set, but at a position far off the
            // picture.
            mapped.x = -32000;
            mapped.y = -32000;
        }
        if (object->SetCursor(cursor.get(), &cursor_src, &mapped) < 0) return false;
    } else {
        object->ClearCursor();
    }
    // This comes last because the background depends on where the frame ended up.
    return PrepareBackground(abs, dst, ctx, index);
}

void CInnerWndForAs::DrawContent(uint32_t index) {
    if (as_frames_[index]) as_frames_[index]->Draw();
}

void CInnerWndForAs::ReleaseContextObjects(uint32_t index) {
    CInnerWnd::ReleaseContextObjects(index);
    // Prepare creates an object only for a null slot, so an index can be used again only once its
    // slot is null.
    ReleaseNow(as_frames_[index]);
}

CInnerWndForAs2::~CInnerWndForAs2() {
    for (auto& f : regions_) ReleaseInto(mgr, f);
}

bool CInnerWndForAs2::VideoRegion(const OrreryRect& abs, IContainer** video_out, IMemoryBuffer** mask_out,
                                  OrreryRect* video_src, OrreryRect* region_dst) const {
    // Finds the video embedded in the frame and its mask, and works out which part of the video is
    // shown and where. The outputs are written only on success. Each returned pointer then carries
    // a reference that the caller must take over.
    if (!frame) return false;
    com_ptr<IContainer> video;
    if (frame->GetUnknown(key::as_embedded_video, IID_IContainer, video.put_void()) < 0 || !video) return false;
    com_ptr<IMemoryBuffer> mask;
    if (video->GetUnknown(key::as_embedded_region, IID_IMemoryBuffer, mask.put_void()) < 0 || !mask) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The results of both calls are not looked at: data starts as null and length as 0, and the
    // tests below turn either into false.
    mask->GetData(&data);
    mask->GetLength(&length);
    const OrrerySize vsize = GetFrameSize(video.get());
    if (!data || vsize.width <= 0 || vsize.height <= 0) return false;
    // The mask's pixels (one byte each) follow the header; a mask that
    // cannot hold them would be read past its end.
    const uint64_t needed =
        kASMaskHeaderBytes + static_cast<uint64_t>(vsize.width) * static_cast<uint64_t>(vsize.height);
    if (length < needed) return false;
    uint32_t h[4], ref_w = 0, ref_h = 0;
    // The header starts with the region's x, y, width and height, measured against the reference
    // size at offsets 56 and 60. Copying the bytes out avoids relying on the buffer's alignment.
    std::memcpy(h, data, sizeof(h));
    std::memcpy(&ref_w, data + 56, 4);
    std::memcpy(&ref_h, data + 60, 4);
    // Without a reference size the region cannot be scaled to the frame.
    if (ref_w == 0 || ref_h == 0) return false;
    const OrreryRect fr = GetASFrameRect(frame.get());
    const uint32_t fw = static_cast<uint32_t>(fr.width), fh = static_cast<uint32_t>(fr.height);
    // Multiplying before dividing keeps the precision: with a frame width of 1920, a reference
    // width of 960 and h[0] of 101, x is 1920 * 101 / 960 = 202.
    const OrreryRect region{static_cast<int32_t>(fw * h[0] / ref_w), static_cast<int32_t>(fh * h[1] / ref_h),
                            static_cast<int32_t>(fw * h[2] / ref_w), static_cast<int32_t>(fh * h[3] / ref_h)};
    OrreryRect src, dst;
    FrameRects(abs, &src, &dst);
    if (src.IsEmpty() || dst.IsEmpty()) return false;
    // The region takes the frame's own mapping, so the video sits exactly over its place in the
    // frame. Whatever falls outside dst is cut from mapped, and the same share from vsrc.
    OrreryRect mapped = MapBetween(src, dst, region);
    OrreryRect vsrc{0, 0, vsize.width, vsize.height};
    if (!IntersectAndMap(&mapped, dst, &vsrc) || mapped.IsEmpty() || vsrc.IsEmpty()) return false;
    *video_src = vsrc;
    *region_dst = mapped;
    *video_out = video.detach();
    *mask_out = mask.detach();
    return true;
}

bool CInnerWndForAs2::Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) {
    IRenderFrame2*& region = regions_[index];
    if (!region && ctx->CreateFrame2(&region) < 0) return false;
    com_ptr<IContainer> video;
    com_ptr<IMemoryBuffer> mask;
    OrreryRect vsrc, vdst;
    IContainer* v = nullptr;
    IMemoryBuffer* m = nullptr;
    if (VideoRegion(abs, &v, &m, &vsrc, &vdst)) {
        // VideoRegion handed over its references, so the smart pointers attach without adding
        // another.
        video.attach(v);
        mask.attach(m);
        if (region->SetFrameWithMask(video.get(), mask.get(), kASMaskHeaderBytes, false, false, &vsrc, &vdst) < 0)
            return false;
    } else {
        // A frame without a usable video region must not leave the previous one on show.
        region->Clear();
    }
    return CInnerWndForAs::Prepare(abs, ctx, index);
}

void CInnerWndForAs2::DrawContent(uint32_t index) {
    CInnerWndForAs::DrawContent(index);
    // Drawn after the base so that the video lies on top of the frame.
    if (regions_[index]) regions_[index]->Draw();
}

void CInnerWndForAs2::ReleaseContextObjects(uint32_t index) {
    CInnerWndForAs::ReleaseContextObjects(index);
    ReleaseNow(regions_[index]);
}

// ---- manager operations ------------------------------------------------------------

CInnerWndForAs* CInnerWndMgr::FindAs(void* key) const {
    CInnerWnd* w = Find(key);
    // The cast is valid only because kind is checked first. An unknown key and a window of another
    // kind both give null, which the operations below report as false.
    return w && w->kind == kInnerWndAs ? static_cast<CInnerWndForAs*>(w) : nullptr;
}

bool CInnerWndMgr::SetASFrame(void* key, IContainer* frame) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    // A null frame is accepted and leaves the window without one, as ClearASData does.
    w->frame = com_ptr<IContainer>(frame);
    return true;
}

bool CInnerWndMgr::GetASFrame(void* key, IContainer** frame) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !frame) return false;
    // True means that the window exists; the frame handed out may still be null.
    w->frame.copy_to(frame);
    return true;
}

bool CInnerWndMgr::ClearASData(void* key) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    // Only the frame goes. Cursor, scale, viewport and present modes stay for the next frame.
    w->frame.reset();
    return true;
}

bool CInnerWndMgr::SetASCursor(void* key, IContainer* cursor) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    w->cursor = com_ptr<IContainer>(cursor);
    return true;
}

bool CInnerWndMgr::GetASCursor(void* key, IContainer** cursor) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !cursor) return false;
    w->cursor.copy_to(cursor);
    return true;
}

bool CInnerWndMgr::ClearASCursor(void* key) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    w->cursor.reset();
    w->cursor_rect = OrreryRect{};
    return true;
}

bool CInnerWndMgr::SetASCursorRect(void* key, const OrreryRect* rect) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !rect) return false;
    w->cursor_rect = *rect;
    return true;
}

bool CInnerWndMgr::GetASCursorRect(void* key, OrreryRect* rect) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !rect) return false;
    *rect = w->cursor_rect;
    return true;
}

bool CInnerWndMgr::SetScaleFactor(void* key, float factor) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    w->scale = factor;
    return true;
}

bool CInnerWndMgr::GetScaleFactor(void* key, float* factor) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !factor) return false;
    *factor = w->scale;
    return true;
}

bool CInnerWndMgr::SetViewportOrg(void* key, const OrreryPoint* origin) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !origin) return false;
    // Stored as given and clamped in FrameRects, so GetViewportOrg may return an origin beyond
    // what is shown, and a larger frame can still make use of it.
    w->viewport = *origin;
    return true;
}

bool CInnerWndMgr::GetViewportOrg(void* key, OrreryPoint* origin) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !origin) return false;
    *origin = w->viewport;
    return true;
}

bool CInnerWndMgr::SetASPresentMode(void* key, int32_t fitting, int32_t overflowing) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    // Slot 0 applies when the scaled frame leaves room on both axes, slot 1 otherwise.
    w->present_modes[0] = fitting;
    w->present_modes[1] = overflowing;
    return true;
}

bool CInnerWndMgr::GetASPresentMode(void* key, int32_t* fitting, int32_t* overflowing) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    // Unlike the other getters, this one lets the caller pass null for a value it does not want.
    if (fitting) *fitting = w->present_modes[0];
    if (overflowing) *overflowing = w->present_modes[1];
    return true;
}

bool CInnerWndMgr::SetASPreferenceForVideoContent(void* key, int32_t value) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    w->prefer_video = value;
    return true;
}

bool CInnerWndMgr::SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback) {
    CInnerWndForAs* w = FindAs(key);
    if (!w) return false;
    // Kept as a plain pointer that layout calls through, so the callback has to stay alive until
    // it is replaced. Null makes the custom mode fill the window.
    w->draw_to = callback;
    return true;
}

bool CInnerWndMgr::GetASLayout(void* key, OrreryRect* src, OrreryRect* dst) {
    CInnerWndForAs* w = FindAs(key);
    if (!w || !src || !dst) return false;
    OrreryRect abs = w->rect;
    // Window rectangles are relative to their parent, so the origins are added up to the root:
    // (10, 20) inside a parent at (100, 50) gives (110, 70).
    for (CInnerWnd* p = w->parent; p; p = p->parent) abs.x += p->rect.x, abs.y += p->rect.y;
    w->FrameRects(abs, src, dst);
    return true;
}

}  // namespace Orrery
