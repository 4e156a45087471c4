/*
 * Draws frames, overlays and a cursor into a window with GDI, using two cached memory buffers.
 * Draw collects dirty rectangles in tracker_, converts the pending ones into frame_, burns the
 * cursor in, composes picture and overlays in back_, and copies that to the window in one blit.
 * The rectangle aligned_ links the steps: it places the picture inside frame_ and, when cleared,
 * forces a whole conversion. The order matters, since tracker_ may be reset only after a
 * successful conversion and before the cursor adds its own area for the next frame. Redraw
 * composes background and overlays without the picture.
 */
#include "orrery/orrery/source/windows/presenter_gdi.h"

#include <cstdlib>
#include <new>

#include "orrery/orrery/source/windows/presenter_layout.h"
#include "orrery/orrery/source/windows/presenter_writers.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

namespace win = compat::win;
namespace gdi = compat::win::gdi;

namespace {

// GDI's COLORONCOLOR stretch mode: shrinking drops rows and columns instead of combining their
// bits with those that remain.
constexpr int kColorOnColor = 3;

// A converted copy of an overlay picture and the signed size it was made for.
struct GdiOverlayCopy final : PresenterDeviceRecord {
    ~GdiOverlayCopy() override {
        if (bitmap) gdi::delete_object(bitmap);
    }
    // Null after a failed scaling. The record is kept all the same, so the attempt is not repeated
    // until the size changes or the record is released.
    gdi::hbitmap bitmap = nullptr;
    // The sign is part of the cache key, because -40 holds a mirrored picture and 40 an upright
    // one.
    int32_t width = 0;
    int32_t height = 0;
};

// The cursor's drawable form: the checked shape (the caller keeps its bits
// while the shape id is set).
struct GdiCursorIcon final : PresenterDeviceRecord {
    RenderCursorShape shape;
};

// Accepts 32-bit shapes, and 1-bit shapes that also bring an AND mask. The row length must cover
// the width: 33 pixels need 132 bytes at 32 bits, or 5 bytes at 1 bit. The sums are made in 64
// bits so that a huge width cannot wrap and pass.
bool ShapeDrawable(const RenderCursorShape& s) {
    if (s.width <= 0 || s.height <= 0 || s.planes != 1 || !s.xor_bits) return false;
    if (s.bits_pixel == 32) return s.row_bytes >= uint64_t{4} * static_cast<uint32_t>(s.width);
    if (s.bits_pixel == 1) return s.and_mask && s.row_bytes >= (uint64_t{static_cast<uint32_t>(s.width)} + 7) / 8;
    return false;
}

// A positive height makes a bottom-up section and a negative one a top-down section. The bits
// belong to the bitmap and go away with it.
gdi::hbitmap MakeDib(int32_t width, int32_t height, void** bits) {
    gdi::bitmap_info info;
    info.header.width = width;
    info.header.height = height;
    info.header.bit_count = 32;
    return gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, bits);
}

// Fills `desc` when the handle is a DIB section; false otherwise.
bool DescribeBitmap(gdi::hbitmap bitmap, gdi::dib_section_desc* desc, bool* dib_section) {
    // The returned byte count tells the kinds apart: a DIB section fills the whole structure,
    // another bitmap only its leading part. A true result therefore means just that the handle was
    // readable, and callers must look at dib_section before relying on alpha.
    const int got = gdi::get_object(bitmap, static_cast<int>(sizeof(*desc)), desc);
    if (got <= 0) return false;
    *dib_section = got == static_cast<int>(sizeof(*desc));
    return true;
}

}  // namespace

// Sizes are compared with their signs, so a destination width of -64 against a source width of 64
// takes the stretching path, which mirrors.
bool StretchOrBlt(gdi::hdc dc, const OrreryRect& d, gdi::hdc source_dc, const OrreryRect& s) {
    if (d.width == s.width && d.height == s.height)
        return gdi::bit_blt(dc, d.x, d.y, d.width, d.height, source_dc, s.x, s.y, gdi::SRCCOPY);
    return gdi::stretch_blt(dc, d.x, d.y, d.width, d.height, source_dc, s.x, s.y, s.width, s.height, gdi::SRCCOPY);
}

gdi::hbitmap MakeScaledBitmap(gdi::hbitmap bitmap, int32_t width, int32_t height) {
    gdi::dib_section_desc desc;
    bool dib_section = false;
    if (!DescribeBitmap(bitmap, &desc, &dib_section) || width == 0 || height == 0) return nullptr;
    // Only a 32-bit DIB section counts as carrying alpha; a device-dependent bitmap is treated as
    // opaque even at 32 bits.
    const bool alpha = dib_section && desc.bm.bits_pixel == 32;
    const int32_t w = std::abs(width), h = std::abs(height);
    void* bits = nullptr;
    gdi::hbitmap copy = MakeDib(w, h, &bits);
    if (!copy) return nullptr;
    gdi::hdc to = gdi::create_compatible_dc(nullptr);
    gdi::hdc from = gdi::create_compatible_dc(nullptr);
    bool ok = to && from;
    gdi::hgdiobj kept_to = ok ? gdi::select_object(to, copy) : nullptr;
    gdi::hgdiobj kept_from = ok ? gdi::select_object(from, bitmap) : nullptr;
    ok = ok && kept_to && kept_from;
    if (ok) {
        gdi::set_stretch_blt_mode(to, kColorOnColor);
        OrreryRect d, s;
        // A mirrored axis starts at its last pixel and runs backwards: width -40 starts at x 39
        // and ends at 0, filling the same 40 columns as an upright copy.
        d.Set(width < 0 ? w - 1 : 0, height < 0 ? h - 1 : 0, width, height);
        s.Set(0, 0, desc.bm.width, desc.bm.height);
        ok = StretchOrBlt(to, d, from, s);
    }
    // The DCs get their first bitmaps back before anything is deleted: GDI does not delete a
    // bitmap that is selected into a DC, and the caller's bitmap must be free to be selected
    // elsewhere.
    if (kept_from) gdi::select_object(from, kept_from);
    if (kept_to) gdi::select_object(to, kept_to);
    if (from) gdi::delete_dc(from);
    if (to) gdi::delete_dc(to);
    if (!ok) {
        gdi::delete_object(copy);
        return nullptr;
    }
    // DrawOverlays blends each 32-bit DIB section by its per-pixel alpha, so a copy of an opaque
    // picture needs 0xFF in every fourth byte to stay opaque.
    if (!alpha) {
        uint8_t* p = static_cast<uint8_t*>(bits);
        for (int64_t i = 0, n = int64_t{w} * h; i < n; ++i) p[i * 4 + 3] = 0xFF;
    }
    return copy;
}

CRenderObject_GDI::CRenderObject_GDI(win::hwnd window, IFrameConverter* converter)
    : CRenderObjectBaseImp(window, converter) {}

// DibBuffer holds plain handles and has no destructor, so both buffers have to be released
// explicitly here.
CRenderObject_GDI::~CRenderObject_GDI() {
    DelCursor();
    ReleaseObjects(1);
    ReleaseFrameBuffer();
    ReleaseBackBuffer();
}

OrreryRect CRenderObject_GDI::TargetSpace() const {
    OrreryRect r;
    r.SetFromSize(target_.width, target_.height);
    return r;
}

// Creates the DC once and keeps it across changes of bitmap size. The bitmap it came with is
// remembered because it must be selected back before a DIB can be deleted.
bool CRenderObject_GDI::EnsureDC(gdi::hdc reference, DibBuffer* b) {
    if (b->dc) return true;
    b->dc = gdi::create_compatible_dc(reference);
    if (!b->dc) return false;
    b->first = gdi::current_bitmap(b->dc);
    gdi::set_stretch_blt_mode(b->dc, kColorOnColor);
    return true;
}

// The order is fixed: deselect the DIB, delete it, then delete the DC. Resetting the struct makes
// a second call find only nulls and lets the Ensure methods start afresh.
void CRenderObject_GDI::Release(DibBuffer* b) {
    if (b->dc && b->first) gdi::select_object(b->dc, b->first);
    if (b->dib) gdi::delete_object(b->dib);
    if (b->dc) gdi::delete_dc(b->dc);
    *b = DibBuffer{};
}

void CRenderObject_GDI::ReleaseFrameBuffer() { Release(&frame_); }
void CRenderObject_GDI::ReleaseBackBuffer() { Release(&back_); }

// Reuses the DIB while the target size is unchanged. If a new one cannot be made, the DC stays and
// dib is null, so the next call tries again. Callers check first that the target size is positive.
bool CRenderObject_GDI::EnsureBackBuffer(gdi::hdc window_dc) {
    if (!EnsureDC(window_dc, &back_)) return false;
    if (back_.dib && back_.desc.bm.width == target_.width && back_.desc.bm.height == target_.height) return true;
    if (back_.first) gdi::select_object(back_.dc, back_.first);
    if (back_.dib) gdi::delete_object(back_.dib);
    back_.dib = nullptr;
    back_.desc = {};
    void* bits = nullptr;
    gdi::hbitmap dib = MakeDib(target_.width, target_.height, &bits);
    if (!dib) return false;
    gdi::get_object(dib, static_cast<int>(sizeof(back_.desc)), &back_.desc);
    gdi::select_object(back_.dc, dib);
    back_.dib = dib;
    return true;
}

bool CRenderObject_GDI::EnsureFrameBuffer(gdi::hdc window_dc, const RenderFrameDesc& frame, bool* full) {
    *full = false;
    OrreryRect aligned;
    int32_t buffer[2];
    GetAlignedFrameRect(static_cast<int32_t>(frame.format), frame.valid, &aligned, buffer);
    if (!EnsureDC(window_dc, &frame_)) return false;
    // The buffer can fit while the picture inside it has changed size, for instance 639 and 640
    // columns both rounded up to 640. The old contents then do not match, so full is set; the
    // comparison has to come before aligned_ is overwritten.
    if (frame_.dib && frame_.desc.bm.width == buffer[0] && frame_.desc.bm.height == buffer[1]) {
        *full = frame.valid.width != aligned_.width || frame.valid.height != aligned_.height;
        aligned_ = aligned;
        return true;
    }
    if (frame_.first) gdi::select_object(frame_.dc, frame_.first);
    if (frame_.dib) gdi::delete_object(frame_.dib);
    frame_.dib = nullptr;
    frame_.desc = {};
    void* bits = nullptr;
    // The negative height makes the section top-down, so that row y starts at y * pitch, as
    // ConvertDirtyRects assumes.
    gdi::hbitmap dib = MakeDib(buffer[0], -buffer[1], &bits);
    if (!dib) return false;
    gdi::get_object(dib, static_cast<int>(sizeof(frame_.desc)), &frame_.desc);
    gdi::select_object(frame_.dc, dib);
    frame_.dib = dib;
    *full = true;
    aligned_ = aligned;
    return true;
}

// The rectangles are relative to the visible picture. Each gets two origins: with valid.x 4 and
// aligned_.x 0, a rectangle at x 10 is read at 14 and written at 10. A failure stops the loop and
// leaves the earlier rectangles converted, which is why Draw then distrusts the whole buffer.
bool CRenderObject_GDI::ConvertDirtyRects(const RenderFrameDesc& frame, const OrreryRect* rects, uint32_t count) {
    uint8_t* bits = static_cast<uint8_t*>(frame_.desc.bm.bits);
    if (!bits) return false;
    const int32_t pitch = frame_.desc.bm.width_bytes;
    for (uint32_t i = 0; i < count; ++i) {
        const OrreryRect& r = rects[i];
        OrreryRect source = r, destination = r;
        source.x += frame.valid.x;
        source.y += frame.valid.y;
        destination.x += aligned_.x;
        destination.y += aligned_.y;
        int32_t size[2] = {r.width, r.height};
        AlignRectsForChroma(static_cast<int32_t>(frame.format), 0, &source, &destination, size);
        // The aligned area stays inside the buffer (its size is rounded up to
        // even sides); anything else is skipped rather than written past it.
        if (destination.x < 0 || destination.y < 0 || size[0] <= 0 || size[1] <= 0 ||
            int64_t{destination.x} + size[0] > frame_.desc.bm.width ||
            int64_t{destination.y} + size[1] > frame_.desc.bm.height)
            continue;
        int32_t status = 0;
        // The address is that of the rectangle's first pixel: at (6, 2) with a pitch of 2560 it
        // lies 2 * 2560 + 6 * 4 = 5144 bytes in.
        ConvertFrameToRGB32(converter_, frame, source, size, bits + int64_t{destination.y} * pitch + destination.x * 4,
                            pitch, &status);
        if (status == 1) return false;
    }
    return true;
}

void CRenderObject_GDI::EnsureCursorIcon() {
    // A shape that cannot be drawn leaves device null, and DrawCursor then skips it.
    if (!cursor_ || cursor_->device || !ShapeDrawable(cursor_->shape)) return;
    auto* icon = new (std::nothrow) GdiCursorIcon;
    if (!icon) return;
    icon->shape = cursor_->shape;
    cursor_->device.reset(icon);
}

void CRenderObject_GDI::DrawCursor(const RenderFrameDesc& frame, const int32_t* cursorSpace) {
    if (!cursorSpace || !cursor_ || !cursor_->device) return;
    const int32_t picture[2] = {frame.valid.width, frame.valid.height};
    OrreryRect scaled;
    // The cursor position is given in cursorSpace and is scaled to the size of the picture, since
    // it is drawn into the unscaled frame buffer.
    ScaleRect(cursorSpace, cursor_->position, picture, &scaled);
    if (scaled.width <= 0 || scaled.height <= 0) return;
    const auto* icon = static_cast<const GdiCursorIcon*>(cursor_->device.get());
    // The offset of aligned_ is added for drawing only. The tracker gets the rectangle without it,
    // because ConvertDirtyRects adds it again.
    DrawCursorShape(icon->shape, scaled.x + aligned_.x, scaled.y + aligned_.y, scaled.width, scaled.height,
                    static_cast<uint8_t*>(frame_.desc.bm.bits), frame_.desc.bm.width_bytes, frame_.desc.bm.width,
                    frame_.desc.bm.height);
    // The cursor is burnt into the frame buffer: its area is converted again
    // from the next frame.
    tracker_.AddUpdateRects(&scaled, 1);
}

// Opaque text output with no characters fills the rectangle with the background colour, so no
// brush has to be created and freed.
void CRenderObject_GDI::FillBackground(gdi::hdc dc, const OrreryRect& rect) {
    const win::colorref kept = gdi::set_bk_color(dc, background_);
    RECT r;
    OrreryRectToRECT(rect, &r);
    gdi::ext_text_out(dc, 0, 0, gdi::ETO_OPAQUE, &r, nullptr, 0);
    gdi::set_bk_color(dc, kept);
}

bool CRenderObject_GDI::PrepareOverlay(OverlayRecord& record, const OrreryRect& target, gdi::hbitmap* bitmap,
                                       OrreryRect* source, OrreryRect* destination) {
    const RenderOverlayDesc& desc = record.desc;
    gdi::dib_section_desc info;
    bool dib_section = false;
    if (!DescribeBitmap(desc.bitmap, &info, &dib_section)) return false;
    const bool alpha = dib_section && info.bm.bits_pixel == 32;
    OverlayPlacement placement;
    placement.flags = desc.flags & 0xF;
    placement.x1 = desc.x1, placement.y1 = desc.y1, placement.x2 = desc.x2, placement.y2 = desc.y2;
    OrreryRect place;
    PlaceOverlayRect(target, placement, &place);
    if (place.width == 0 || place.height == 0) return false;
    const bool mirrored = place.width < 0 || place.height < 0;
    // The original can be used in two cases: with alpha when not mirrored, as AlphaBlend refuses
    // negative extents, or without alpha at full opacity, as StretchBlt can mirror. Anything else,
    // such as a 24-bit picture at alpha 128, needs a 32-bit copy.
    if ((alpha && !mirrored) || (!alpha && desc.alpha == 255)) {
        *bitmap = desc.bitmap;
        source->Set(0, 0, info.bm.width, info.bm.height);
        *destination = place;
        return true;
    }
    auto* copy = static_cast<GdiOverlayCopy*>(record.device.get());
    // The copy is matched by signed size alone, so a record given another bitmap must have its
    // device released first.
    if (!copy || copy->width != place.width || copy->height != place.height) {
        record.device.reset();
        copy = new (std::nothrow) GdiOverlayCopy;
        if (!copy) return false;
        record.device.reset(copy);
        copy->bitmap = MakeScaledBitmap(desc.bitmap, place.width, place.height);
        copy->width = place.width;
        copy->height = place.height;
    }
    if (!copy->bitmap) return false;
    *bitmap = copy->bitmap;
    source->Set(0, 0, std::abs(place.width), std::abs(place.height));
    *destination = place;
    // The copy is already mirrored, so the destination becomes the upright rectangle over the same
    // pixels: x 100 with width -40 covers 100 down to 61 and turns into x 61 with width 40.
    if (destination->width < 0) {
        destination->x += destination->width + 1;
        destination->width = -destination->width;
    }
    if (destination->height < 0) {
        destination->y += destination->height + 1;
        destination->height = -destination->height;
    }
    return true;
}

void CRenderObject_GDI::DrawOverlays(gdi::hdc dc, const OrreryRect& target) {
    if (overlays_.empty()) return;
    gdi::hdc memory = gdi::create_compatible_dc(nullptr);
    if (!memory) return;
    gdi::set_stretch_blt_mode(memory, kColorOnColor);
    for (auto& [id, record] : overlays_) {
        if (record.desc.flags & kOverlayHidden) continue;
        gdi::hbitmap bitmap = nullptr;
        OrreryRect source, destination;
        if (!PrepareOverlay(record, target, &bitmap, &source, &destination)) continue;
        gdi::hgdiobj kept = gdi::select_object(memory, bitmap);
        // A bitmap that cannot be selected, for example because another DC holds it, costs only
        // this overlay.
        if (!kept) continue;
        gdi::dib_section_desc info;
        bool dib_section = false;
        // Asked again for the bitmap actually chosen, which may be the 32-bit copy of a source
        // without alpha. The overlay's own alpha is then applied on top of the per-pixel alpha.
        if (DescribeBitmap(bitmap, &info, &dib_section) && dib_section && info.bm.bits_pixel == 32) {
            const gdi::blend_function blend{gdi::AC_SRC_OVER, 0, record.desc.alpha, gdi::AC_SRC_ALPHA};
            gdi::alpha_blend(dc, destination.x, destination.y, destination.width, destination.height, memory,
                             source.x, source.y, source.width, source.height, blend);
        } else {
            StretchOrBlt(dc, destination, memory, source);
        }
        // Deselected on each round so that the caller's bitmap is free again and a cached copy can
        // be deleted later.
        gdi::select_object(memory, kept);
    }
    gdi::delete_dc(memory);
}

int32_t CRenderObject_GDI::Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                                const int32_t* cursorSpace) {
    if (!frame) return 1;
    OrreryRect client;
    client.SetFromSize(frame->valid.width, frame->valid.height);
    // The tracker is fed before the target and the picture are checked, so changes reported while
    // nothing can be drawn are still pending at the next successful frame.
    tracker_.SetClientRect(client);
    tracker_.AddUpdateRects(dirty, count);
    if (target_.width <= 0 || target_.height <= 0) return 1;
    // A picture of an unlisted format, empty or lying outside its buffer is
    // not drawn.
    if (!frame->data || FrameByteSize(frame->format, frame->width, frame->height) == 0 || frame->valid.width <= 0 || frame->valid.height <= 0 ||
        !ValidRectInside(frame->valid, frame->width, frame->height))
        return 1;
    gdi::hdc window_dc = gdi::get_dc(window_);
    if (!window_dc) return 1;
    bool full = false;
    const bool ready = EnsureBackBuffer(window_dc) && EnsureFrameBuffer(window_dc, *frame, &full);
    bool converted = ready;
    if (ready) {
        if (full) {
            converted = ConvertDirtyRects(*frame, &client, 1);
        } else {
            uint32_t n = 0;
            // These are the accumulated rectangles, including those of frames that were not drawn
            // and the last cursor area, not just this call's. With none pending, the buffer is
            // composed again as it is.
            const OrreryRect* rects = tracker_.GetUpdateRects(&n, nullptr);
            if (n > 0 && rects) converted = ConvertDirtyRects(*frame, rects, n);
        }
    }
    if (!converted) {
        // Part of the buffer may hold nothing: the next frame is converted whole.
        aligned_ = OrreryRect{};
        gdi::release_dc(window_, window_dc);
        return 1;
    }
    // Reset only now, because a failed conversion must keep its rectangles, and before DrawCursor,
    // because a later reset would lose the cursor's area and leave its image in the buffer.
    tracker_.ResetUpdateRegion();
    EnsureCursorIcon();
    DrawCursor(*frame, cursorSpace);

    const OrreryRect space = TargetSpace();
    const int32_t rotation = frame->rotation >= 1 && frame->rotation <= 3 ? frame->rotation : 0;
    OrreryRect source, destination;
    MapRectForRotation(layout_, rotation, aligned_, space, &source, &destination);
    // Filled only if the picture leaves a border: in an 800 x 600 space, a destination of 800 x
    // 450 at y 75 needs it, while one covering the whole space does not.
    if (destination.x > 0 || destination.y > 0 || int64_t{destination.x} + destination.width < space.width ||
        int64_t{destination.y} + destination.height < space.height)
        FillBackground(back_.dc, space);
    if (rotation == 0) {
        ApplyMirrorToRect(mirror_horizontal_, mirror_vertical_, &source);
        StretchOrBlt(back_.dc, destination, frame_.dc, source);
    } else {
        XFORM t;
        BuildRotationXform(rotation, mirror_horizontal_, mirror_vertical_, &t);
        // A half turn sends column x to width - 1 - x, so in a space 800 wide column 0 goes to
        // 799; the offsets are scaled by the last index there and by the full size for quarter
        // turns.
        const float tw = static_cast<float>(rotation == 2 ? space.width - 1 : space.width);
        const float th = static_cast<float>(rotation == 2 ? space.height - 1 : space.height);
        t.dx *= tw;
        t.dy *= th;
        // GDI accepts a world transform only in the advanced graphics mode.
        const int kept = gdi::set_graphics_mode(back_.dc, gdi::GM_ADVANCED);
        gdi::set_world_transform(back_.dc, &t);
        OrreryRect to = destination;
        // The rectangle goes through the transform, so a quarter turn needs its axes swapped
        // beforehand: (10, 20) sized 300 x 400 is passed as (20, 10) sized 400 x 300.
        if (rotation == 1 || rotation == 3) to.Set(destination.y, destination.x, destination.height, destination.width);
        StretchOrBlt(back_.dc, to, frame_.dc, source);
        // The transform must be identity again before the old mode can be restored, and the
        // overlays and the final blit that follow must not be rotated.
        gdi::modify_world_transform(back_.dc, nullptr, gdi::MWT_IDENTITY);
        gdi::set_graphics_mode(back_.dc, kept);
    }
    DrawOverlays(back_.dc, space);
    // The target's origin enters only here; all composition before it works from (0, 0).
    gdi::bit_blt(window_dc, target_.x, target_.y, target_.width, target_.height, back_.dc, 0, 0, gdi::SRCCOPY);
    gdi::release_dc(window_, window_dc);
    return 1;
}

// The frame buffer and the tracker are left alone, so the next Draw still converts just what is
// pending.
int32_t CRenderObject_GDI::Redraw() {
    if (target_.width <= 0 || target_.height <= 0) return 1;
    gdi::hdc window_dc = gdi::get_dc(window_);
    if (!window_dc) return 1;
    if (EnsureBackBuffer(window_dc)) {
        const OrreryRect space = TargetSpace();
        FillBackground(back_.dc, space);
        DrawOverlays(back_.dc, space);
        gdi::bit_blt(window_dc, target_.x, target_.y, target_.width, target_.height, back_.dc, 0, 0, gdi::SRCCOPY);
    }
    gdi::release_dc(window_, window_dc);
    return 1;
}

// The back buffer is kept. Dropping the pending rectangles loses nothing, because a rebuilt frame
// buffer makes the next Draw convert the whole picture.
void CRenderObject_GDI::ReleaseDeviceObjects() {
    ReleaseFrameBuffer();
    tracker_.ResetUpdateRegion();
}

void CRenderObject_GDI::ReleaseOverlayResources(OverlayRecord* record) {
    if (record) record->device.reset();
}

void CRenderObject_GDI::ReleaseCursorResources(CursorRecord* record) {
    if (record) record->device.reset();
}

// The options are not used by this back-end. The caller owns the result, which is null when memory
// runs out.
CRenderObject* MakeGdiPresenter(win::hwnd window, IFrameConverter* converter, const PresenterOptions&) {
    return new (std::nothrow) CRenderObject_GDI(window, converter);
}

}  // namespace Orrery
