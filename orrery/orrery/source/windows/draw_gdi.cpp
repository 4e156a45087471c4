/*
 * Draws pictures with GDI into a 32-bit back buffer and, unless kind_ is 2, copies the result to
 * the window. A frame runs BeginDraw, then each picture's DrawFrame, then Present, and the device
 * contexts live from the first to the last. Plain colour fills are not drawn at once but noted,
 * and are dropped where an opaque picture covers them, so whatever reads or blends with the back
 * buffer must settle them first. A picture converts each uploaded frame to BGRA in its own bitmap,
 * which its draws then copy, stretch, blend or turn. The mask and accelerated pictures differ in
 * how that bitmap is filled.
 */
#include "orrery/orrery/source/windows/draw_gdi.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "compat/window/surface.h"

#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "orrery/orrery/source/windows/pixel_converters.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

namespace Orrery {

namespace {

constexpr int kColorOnColor = 3;
constexpr int kHalftone = 4;

// The rectangle must be non-empty and lie inside the frame. Sums are 64-bit, so x = 2147483647
// with width 1 is refused instead of wrapping to a negative value.
bool ValidFrameShape(const int32_t size[2], const OrreryRect* rect) {
    if (!size || !rect || size[0] <= 0 || size[1] <= 0) return false;
    if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0) return false;
    return int64_t{rect->x} + rect->width <= size[0] && int64_t{rect->y} + rect->height <= size[1];
}

bool Has(const gdi::dib_section_desc& d) { return d.bm.bits != nullptr; }

}  // namespace

// ---- context ---------------------------------------------------------------

CDrawCtx_GDI::CDrawCtx_GDI(int32_t kind) : kind_(kind) {}

CDrawCtx_GDI::~CDrawCtx_GDI() {
    ReleaseDCs();
    if (back_buffer_) gdi::delete_object(back_buffer_);
    Reset();
    if (shared_helper_) shared_helper_->Release();
}

ID3d11SharedHandleHelper* CDrawCtx_GDI::SharedHelper() {
    if (!shared_helper_) CreateSharedHandleHelperOnDefaultAdapter(&shared_helper_);
    return shared_helper_;
}

// Reads rows at the mapped texture's own pitch, which may exceed the picture's width in bytes.
// Null or empty input and other formats leave dst unchanged and still answer true.
bool CDrawCtx_GDI::ConvertMappedFrame(const uint8_t* mapped, uint32_t pitch, int32_t format, int32_t color_range,
                                      int32_t width, int32_t height, uint8_t* dst, int32_t dst_stride) {
    if (!mapped || !dst || width <= 0 || height <= 0) return true;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const auto rows = static_cast<int32_t>(pitch);
    if (format == drawfmt::bgrx32) {
        CopyRows32(mapped, rows, dst, dst_stride, w, h);
        return true;
    }
    if (format == drawfmt::nv12) {
        const int32_t mode = color_range == 2 ? 1 : 0;
        // The interleaved chroma rows follow the luma rows at the same pitch: with pitch 256 and
        // height 100 they start at byte 25600.
        return ConvertColor_800(mode, mapped, mapped + static_cast<size_t>(pitch) * h, rows, dst, dst_stride, w, h);
    }
    return true;
}

// Makes a back buffer of the size of rect_; the window DC is needed only for the creation. On
// failure back_buffer_ is null, and the next SetRect tries again even at the same size.
bool CDrawCtx_GDI::Init() {
    gdi::hdc dc = gdi::get_dc(window_);
    gdi::bitmap_info info;
    info.header.width = rect_.width;
    info.header.height = rect_.height;  // bottom-up
    info.header.bit_count = 32;
    void* bits = nullptr;
    back_buffer_ = dc ? gdi::create_dib_section(dc, &info, gdi::DIB_RGB_COLORS, &bits) : nullptr;
    if (dc) gdi::release_dc(window_, dc);
    dib_ = {};
    if (back_buffer_) gdi::get_object(back_buffer_, sizeof dib_, &dib_);
    return back_buffer_ != nullptr;
}

ErrorCode CDrawCtx_GDI::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
    if (iid == IID_IDrawContextGDI) return Answer(static_cast<IDrawContextGDI*>(this), out);
    if (iid == IID_IDrawContext_AlphaMaskSupport) return Answer(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    if (iid == IID_IDrawContextAccel) {
        if (kind_ == 2) return Answer(static_cast<IDrawContextAccel*>(this), out);
        return err::no_interface;  // the out pointer is left as it was
    }
    return CKplUnknown::QueryInterface(iid, out);
}

// An unchanged size keeps the buffer and its content and only moves the target rectangle.
// Otherwise a new buffer is made, which the next BeginDraw selects into the back DC.
ErrorCode CDrawCtx_GDI::SetRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    rect_ = *rect;
    if (back_buffer_ && dib_.bm.width == rect->width && dib_.bm.height == rect->height) return err::ok;
    if (back_buffer_) {
        fills_.Drop();  // the new buffer starts out zeroed
        // Deselected before deleting, because GDI does not delete a bitmap that is still selected
        // into a DC.
        if (back_dc_) gdi::select_object(back_dc_, nullptr);
        gdi::delete_object(back_buffer_);
        back_buffer_ = nullptr;
    }
    Init();
    return err::ok;
}

// Holds a temporary reference while the picture is set up and asked for its interface. After the
// release the caller's reference is the one that remains or, if the query failed, the picture goes
// away. The result of Init is not examined: a picture without its bitmap is still handed out, and
// its draws answer false.
ErrorCode CDrawCtx_GDI::MakePicture(std::unique_ptr<CDrawPic_GDI> picture, int32_t format, int32_t color_range,
                                    const int32_t size[2], const OrreryRect* source_rect, IDrawPicture** out) {
    if (!picture) return err::out_of_memory;
    CDrawPic_GDI* p = picture.release();
    p->AddRef();
    p->Init(format, color_range, size, *source_rect);
    const ErrorCode rc = p->QueryInterface(IID_IDrawPicture, reinterpret_cast<void**>(out));
    p->Release();
    return rc;
}

ErrorCode CDrawCtx_GDI::CreatePicture(int32_t format, int32_t color_range, const int32_t size[2],
                                      const OrreryRect* source_rect, int32_t update_mode, int32_t processing,
                                      IDrawPicture** out) {
    if (update_mode != drawupdate::staged && update_mode != drawupdate::dynamic) return err::invalid_argument;
    if (processing < drawproc::none || processing > drawproc::mipmap_custom) return err::invalid_argument;
    if (format < drawfmt::first || format > drawfmt::last || !out) return err::invalid_argument;
    if (!ValidFrameShape(size, source_rect)) return err::invalid_argument;
    // The mipmap settings select averaged stretching, and kind 2 does so for every picture; the
    // other settings change nothing here.
    const bool halftone = kind_ == 2 || processing == drawproc::mipmap || processing == drawproc::mipmap_custom;
    std::unique_ptr<CDrawPic_GDI> p(new (std::nothrow)
                                        CDrawPic_GDI(this, static_cast<uint8_t>(update_mode), halftone));
    return MakePicture(std::move(p), format, color_range, size, source_rect, out);
}

ErrorCode CDrawCtx_GDI::CreateAccelPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                           const OrreryRect* source_rect, int32_t processing, IDrawPicture** out) {
    if (processing < drawproc::none || processing > drawproc::mipmap_custom) return err::invalid_argument;
    if ((format != drawfmt::bgrx32 && format != drawfmt::nv12) || !out) return err::invalid_argument;
    if (!ValidFrameShape(size, source_rect)) return err::invalid_argument;
    const bool halftone = kind_ == 2 || processing == drawproc::mipmap || processing == drawproc::mipmap_custom;
    std::unique_ptr<CDrawPic_GDI> p(new (std::nothrow) CDrawPic_GDI_Accel(this, halftone));
    return MakePicture(std::move(p), format, color_range, size, source_rect, out);
}

ErrorCode CDrawCtx_GDI::CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                               const OrreryRect* source_rect, int32_t update_mode,
                                               IDrawPicture** out) {
    if (update_mode != drawupdate::staged && update_mode != drawupdate::dynamic) return err::invalid_argument;
    if (format < drawfmt::first || format > drawfmt::i444 || format == drawfmt::pbgra32 || !out)
        return err::invalid_argument;
    if (!ValidFrameShape(size, source_rect)) return err::invalid_argument;
    std::unique_ptr<CDrawPic_GDI> p(new (std::nothrow) CDrawPic_GDI_WithAlphaMask(this, kind_ == 2));
    return MakePicture(std::move(p), format, color_range, size, source_rect, out);
}

// Writes no pixels: the clipped area and its pixel value wait in fills_. Without a back DC, so
// outside BeginDraw to Present, the call does nothing and still answers ok.
ErrorCode CDrawCtx_GDI::FillRect(const OrreryRect* rect, const uint8_t rgb[3]) {
    if (!rect || !rgb || !back_dc_) return err::ok;
    // What an opaque fill of the back DC writes, noted for later.
    if (back_buffer_) NoteFill(Clipped(*rect), compat::win::pixel_of(compat::win::rgb(rgb[0], rgb[1], rgb[2])));
    return err::ok;
}

// The clip is kept twice: in the DC for GDI's own drawing, and in clip_ for the fills, which are
// written straight to memory. GDI copies the region on selection, so it can be deleted at once.
// The clip lasts until the next BeginDraw.
ErrorCode CDrawCtx_GDI::SetClipRect(const OrreryRect* rect) {
    if (!rect || !back_dc_) return err::ok;
    RECT r;
    OrreryRectToRECT(*rect, &r);
    gdi::hrgn region = gdi::create_rect_rgn_indirect(r);
    gdi::select_clip_rgn(back_dc_, region);
    gdi::delete_object(region);
    has_clip_ = true;
    clip_ = r;
    return err::ok;
}

// Keeps fills inside the pixel memory they are written to. In a 100 x 50 buffer, x = -10, y = 40,
// 30 wide and 20 high becomes columns 0 to 20 and rows 40 to 50, ends excluded.
RECT CDrawCtx_GDI::Clipped(const OrreryRect& r) const {
    RECT out;
    OrreryRectToRECT(r, &out);
    out = compat::win::intersect(out, RECT{0, 0, dib_.bm.width, dib_.bm.height});
    return has_clip_ ? compat::win::intersect(out, clip_) : out;
}

// To be called before an opaque draw that writes every pixel of dst, since the fills beneath are
// then not needed. When fills_ cannot take the covered area out, they are written now, below the
// coming draw.
void CDrawCtx_GDI::Cover(const OrreryRect& dst) {
    if (fills_.Pending() && !fills_.Cover(Clipped(dst))) SettleFills();
}

// When fills_ can take no more, the earlier fills are written first and this one is noted after
// them, so later fills still win where they overlap.
void CDrawCtx_GDI::NoteFill(const RECT& area, uint32_t value) {
    if (!fills_.Fill(area, value)) {
        SettleFills();
        fills_.Fill(area, value);
    }
}

void CDrawCtx_GDI::SettleFills() {
    if (!fills_.Pending()) return;
    if (!back_buffer_ || !dib_.bm.bits) {
        fills_.Drop();
        return;
    }
    // The back buffer is stored bottom-up.
    auto* bits = static_cast<uint8_t*>(dib_.bm.bits);
    const int64_t row_bytes = dib_.bm.width_bytes;
    const int32_t height = dib_.bm.height;
    fills_.Settle([&](const RECT& r, uint32_t value) {
        for (int32_t y = r.top; y < r.bottom; ++y) {
            // Picture row 0 is the last stored row: in a buffer 50 rows high, y = 0 goes to row
            // 49.
            auto* row = reinterpret_cast<uint32_t*>(bits + row_bytes * (height - 1 - y));
            std::fill(row + r.left, row + r.right, value);
        }
    });
}

ErrorCode CDrawCtx_GDI::BeginDraw() {
    ReleaseDCs();
    draws_ = 0;
    window_dc_ = gdi::get_dc(window_);
    back_dc_ = gdi::create_compatible_dc(window_dc_);
    scratch_dc_ = gdi::create_compatible_dc(window_dc_);
    if (back_buffer_) gdi::select_object(back_dc_, back_buffer_);
    gdi::set_stretch_blt_mode(back_dc_, kColorOnColor);
    // Cleared before the black fill, or the last frame's clip would leave the rest of the buffer
    // unfilled.
    has_clip_ = false;
    // The frame starts black (where the target rectangle lies within the
    // buffer); drawing covers most of it, so the clear waits.
    const uint8_t black[3] = {0, 0, 0};
    const OrreryRect all = rect_;
    FillRect(&all, black);
    return err::ok;
}

ErrorCode CDrawCtx_GDI::Present() {
    SettleFills();
    // Kind 2 does not touch the window; its result stays in the back buffer for CopyBackBuffer.
    if (kind_ != 2 && window_dc_ && back_dc_)
        gdi::bit_blt(window_dc_, rect_.x, rect_.y, rect_.width, rect_.height, back_dc_, 0, 0, gdi::SRCCOPY);
    ReleaseDCs();
    if (kind_ == 1) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return err::ok;
}

// Deleting the back DC also ends the back buffer's selection, so that it can be replaced. The
// handles are cleared because this may run several times in a row.
void CDrawCtx_GDI::ReleaseDCs() {
    if (scratch_dc_) gdi::delete_dc(scratch_dc_);
    if (back_dc_) gdi::delete_dc(back_dc_);
    if (window_dc_) gdi::release_dc(window_, window_dc_);
    scratch_dc_ = back_dc_ = nullptr;
    window_dc_ = nullptr;
}

// The copy includes the waiting fills and is a DIB section of the same size. The result and *out
// name the same bitmap, which the caller has to delete; it is null without a back buffer.
HBITMAP CDrawCtx_GDI::CopyBackBuffer(HBITMAP* out) {
    SettleFills();
    HBITMAP copy = back_buffer_ ? gdi::copy_image(back_buffer_, gdi::IMAGE_BITMAP, 0, 0,
                                                  gdi::LR_CREATEDIBSECTION | gdi::LR_DEFAULTSIZE)
                                : nullptr;
    if (out) *out = copy;
    return copy;
}

ErrorCode CDrawCtx_GDI::GetAdapterLuid(uint32_t*, uint32_t*) { return err::not_implemented; }

// Expects a packed frame and writes 32-bit rows at dst_stride. For a 4 x 4 4:2:0 frame, area is 16
// and quarter 4, so the chroma planes start at 16 and 20. An unknown format answers false and
// leaves dst unchanged.
bool CDrawCtx_GDI::ConvertFrameToDib(const uint8_t* data, int32_t format, int32_t color_range, int32_t width,
                                     int32_t height, uint8_t* dst, int32_t dst_stride) {
    if (!data || !dst || width <= 0 || height <= 0) return false;
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const uint32_t area = w * h, quarter = area >> 2;
    const int32_t mode = color_range == kColorRangeLimited ? 1 : 0;
    switch (format) {
        case drawfmt::bgrx32:
        case drawfmt::pbgra32:
            CopyRows32(data, width * 4, dst, dst_stride, w, h);
            return true;
        case drawfmt::bgra32:
            CopyRows32(data, width * 4, dst, dst_stride, w, h);
            // AlphaBlend reads premultiplied pixels.
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* p = dst + static_cast<int64_t>(dst_stride) * y;
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t a = p[4 * x + 3];
                    // The 127 rounds to nearest: colour 3 at alpha 50 gives 277 / 255 = 1, where
                    // plain division would give 0. Alpha itself stays.
                    for (int c = 0; c < 3; ++c) p[4 * x + c] = static_cast<uint8_t>((p[4 * x + c] * a + 127) / 255);
                }
            }
            return true;
        case drawfmt::bgr24:
        case drawfmt::bgr24_bottom_up: {
            const int32_t row = static_cast<int32_t>(((24 * w + 31) / 8) & ~3u);
            if (format == drawfmt::bgr24) {
                ExpandRows24To32(data, row, dst, dst_stride, w, h);
            } else {
                // Starts at the last stored row and steps backwards, which turns the picture
                // upright: 3 rows of 16 bytes start at 32 with stride -16.
                ExpandRows24To32(data + static_cast<size_t>(row) * (h - 1), -row, dst, dst_stride, w, h);
            }
            return true;
        }
        case drawfmt::i420:
            return ConvertI420ToBGRA(mode, data, data + area, data + area + quarter, width, width / 2, dst,
                                     dst_stride, w, h);
        case drawfmt::yv12:
            return ConvertI420ToBGRA(mode, data, data + area + quarter, data + area, width, width / 2, dst,
                                     dst_stride, w, h);
        case drawfmt::yuy2:
            return ConvertYUYVToBGRA(mode, data, width * 2, dst, dst_stride, w, h);
        case drawfmt::uyvy:
            return ConvertUYVYToBGRA(mode, data, width * 2, dst, dst_stride, w, h);
        case drawfmt::nv12:
            return ConvertColor_800(mode, data, data + area, width, dst, dst_stride, w, h);
        case drawfmt::i444:
            return ConvertI444ToBGRA(mode, data, data + area, data + 2 * static_cast<size_t>(area), width, dst,
                                     dst_stride, w, h);
        case drawfmt::i420a:
            return ConvertI420AToPBGRA(mode, data, data + area, data + area + quarter,
                                       data + area + 2 * static_cast<size_t>(quarter), width, width / 2, dst,
                                       dst_stride, w, h);
        default:
            return false;
    }
}

// ---- pictures --------------------------------------------------------------

CDrawPic_GDI::CDrawPic_GDI(CDrawCtx_GDI* context, uint8_t update_mode, bool halftone)
    : update_mode_(update_mode), context_(context), halftone_(halftone) {}

CDrawPic_GDI::~CDrawPic_GDI() {
    if (bitmap_) gdi::delete_object(bitmap_);
}

ErrorCode CDrawPic_GDI::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CDrawPic_GDI::Init(int32_t format, int32_t color_range, const int32_t size[2], const OrreryRect& valid) {
    // The values first: the accelerated picture's staging texture needs them.
    format_ = format;
    color_range_ = color_range;
    width_ = size[0];
    height_ = size[1];
    valid_ = valid;
    CreateBitmap(size);
    return true;
}

bool CDrawPic_GDI::CreateBitmap(const int32_t size[2]) {
    gdi::hdc dc = gdi::get_dc(context_->Window());
    gdi::bitmap_info info;
    info.header.width = size[0];
    // A negative height makes the bitmap top-down, so memory rows run in frame order, opposite to
    // the back buffer.
    info.header.height = -size[1];
    info.header.bit_count = 32;
    void* bits = nullptr;
    bitmap_ = dc ? gdi::create_dib_section(dc, &info, gdi::DIB_RGB_COLORS, &bits) : nullptr;
    dib_ = {};
    if (bitmap_) gdi::get_object(bitmap_, sizeof dib_, &dib_);
    if (dc) gdi::release_dc(context_->Window(), dc);
    return bitmap_ != nullptr;
}

// A single opaque pixel stretched over an area is one plain colour, so DrawFrame can note a fill
// instead of blitting. The bitmap holds B, G, R, A while FillRect takes R, G, B, hence the swap.
// Has to run after the pixels change.
void CDrawPic_GDI::DetectSolid() {
    solid_ = false;
    if (valid_.width != 1 || valid_.height != 1 || !Has(dib_)) return;
    const uint8_t* p = static_cast<const uint8_t*>(dib_.bm.bits) + static_cast<int64_t>(dib_.bm.width_bytes) * valid_.y +
                       4 * valid_.x;
    if (p[3] != 255) return;
    solid_ = true;
    solid_color_[0] = p[2];
    solid_color_[1] = p[1];
    solid_color_[2] = p[0];
    solid_color_[3] = p[3];
}

bool CDrawPic_GDI::UploadFrame(const uint8_t* data) {
    if (!Has(dib_)) return false;
    context_->ConvertFrameToDib(data, format_, color_range_, width_, height_, static_cast<uint8_t*>(dib_.bm.bits),
                                dib_.bm.width_bytes);
    DetectSolid();
    return true;
}

// Stores the placement for later draws; a null rectangle keeps the previous one. DrawFrame uses
// the matrix for turns and for blended flips.
void CDrawPic_GDI::SetDest(const OrreryRect* source, int32_t rotation, bool flip_rows, bool flip_columns,
                           uint8_t alpha, const OrreryRect* destination) {
    if (!source || !destination) return;
    XFORM t;
    BuildRotationXform(rotation, flip_columns ? 1 : 0, flip_rows ? 1 : 0, &t);
    const OrreryRect& d = *destination;
    // The offsets from BuildRotationXform are scaled by the destination's position. For x = 10 and
    // width 4, quarter turns use 24, twice the centre, and the rest use 23, the sum of the first
    // and last column (10 + 13).
    if (rotation == 1 || rotation == 3) {
        t.dx *= static_cast<float>(2 * d.x + d.width);
        t.dy *= static_cast<float>(2 * d.y + d.height);
    } else {
        t.dx *= static_cast<float>(2 * d.x + d.width - 1);
        t.dy *= static_cast<float>(2 * d.y + d.height - 1);
    }
    transform_ = t;
    source_ = *source;
    dest_ = *destination;
    rotation_ = rotation;
    flip_rows_ = flip_rows;
    flip_columns_ = flip_columns;
    alpha_ = alpha;
}

// Chooses one of three ways: a noted fill for a solid picture, a direct blit, stretch or blend
// when upright, or a world transform for turns and for flips combined with blending. Answers false
// without DCs, so outside BeginDraw to Present, or without a bitmap.
bool CDrawPic_GDI::DrawFrame() {
    gdi::hdc dc = context_->BackDC();
    gdi::hdc scratch = context_->ScratchDC();
    if (!dc || !scratch || !bitmap_) return false;
    context_->CountDraw();
    int kept_mode = 0;
    if (halftone_) {
        kept_mode = gdi::set_stretch_blt_mode(dc, kHalftone);
        // GDI wants the brush origin set again after a switch to HALFTONE, or the brushes may be
        // misaligned.
        gdi::set_brush_org(dc, 0, 0, nullptr);
    }
    // The source rectangle is relative to the valid part of the frame: source x = 2 with valid x =
    // 8 reads from bitmap column 10.
    OrreryRect src = source_;
    src.x += valid_.x;
    src.y += valid_.y;
    const OrreryRect dst = dest_;
    const bool blends = blend_ && (format_ == drawfmt::bgra32 || format_ == drawfmt::pbgra32 || format_ == drawfmt::i420a);
    const bool flips = flip_rows_ || flip_columns_;
    gdi::hgdiobj previous = gdi::select_object(scratch, bitmap_);
    gdi::blend_function blend{gdi::AC_SRC_OVER, 0, alpha_, gdi::AC_SRC_ALPHA};
    auto blit = [&](const OrreryRect& to, OrreryRect from) {
        if (to.width == from.width && to.height == from.height && from.width > 0 && from.height > 0)
            return gdi::bit_blt(dc, to.x, to.y, to.width, to.height, scratch, from.x, from.y, gdi::SRCCOPY);
        return gdi::stretch_blt(dc, to.x, to.y, to.width, to.height, scratch, from.x, from.y, from.width, from.height,
                                gdi::SRCCOPY);
    };
    // An opaque picture from within its bitmap writes every pixel of its
    // destination; anything else needs the waiting fills done first.
    const bool inside = src.width > 0 && src.height > 0 && src.x >= 0 && src.y >= 0 &&
                        int64_t{src.x} + src.width <= width_ && int64_t{src.y} + src.height <= height_;
    // The solid case is in neither branch: it adds a fill of its own, which takes its place after
    // the waiting ones.
    if (rotation_ == 0 && !blends && !(solid_ && alpha_ == 255) && inside) {
        context_->Cover(dst);
    } else if (!(solid_ && alpha_ == 255)) {
        context_->SettleFills();
    }
    if (solid_ && alpha_ == 255) {
        context_->FillRect(&dst, solid_color_);
    } else if (rotation_ == 0 && !(blends && flips)) {
        if (blends) {
            gdi::alpha_blend(dc, dst.x, dst.y, dst.width, dst.height, scratch, src.x, src.y, src.width, src.height,
                             blend);
        } else {
            OrreryRect from = src;
            ApplyMirrorToRect(flip_columns_ ? 1 : 0, flip_rows_ ? 1 : 0, &from);
            // A mirrored source is always stretched (BitBlt cannot mirror).
            if (flips) {
                gdi::stretch_blt(dc, dst.x, dst.y, dst.width, dst.height, scratch, from.x, from.y, from.width,
                                 from.height, gdi::SRCCOPY);
            } else {
                blit(dst, from);
            }
        }
    } else {
        const int kept_graphics = gdi::set_graphics_mode(dc, gdi::GM_ADVANCED);
        gdi::set_world_transform(dc, &transform_);
        OrreryRect to = dst;
        // A quarter turn exchanges the axes, so the rectangle is given as it is before turning:
        // {10, 20, 40, 30} becomes {20, 10, 30, 40}, and transform_ carries it onto dst. Flips are
        // in transform_ too, so src stays unmirrored.
        if (rotation_ == 1 || rotation_ == 3) to = {dst.y, dst.x, dst.height, dst.width};
        if (blends) {
            gdi::alpha_blend(dc, to.x, to.y, to.width, to.height, scratch, src.x, src.y, src.width, src.height, blend);
        } else {
            blit(to, src);
        }
        // The matrix must be identity again before GDI lets the DC leave advanced mode.
        gdi::modify_world_transform(dc, nullptr, gdi::MWT_IDENTITY);
        gdi::set_graphics_mode(dc, kept_graphics);
    }
    if (previous) gdi::select_object(scratch, previous);
    if (halftone_ && kept_mode != 0) gdi::set_stretch_blt_mode(dc, kept_mode);
    return true;
}

// ---- alpha-mask picture ----------------------------------------------------

ErrorCode CDrawPic_GDI_WithAlphaMask::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawPicture_AlphaMask) return Answer(static_cast<IDrawPicture_AlphaMask*>(this), out);
    return CDrawPic_GDI::QueryInterface(iid, out);
}

bool CDrawPic_GDI_WithAlphaMask::CreateBitmap(const int32_t size[2]) {
    const bool made = CDrawPic_GDI::CreateBitmap(size);
    const size_t pixels = static_cast<size_t>(size[0]) * static_cast<size_t>(size[1]);
    colour_.reset(new (std::nothrow) uint8_t[pixels * 4]);
    mask_.reset(new (std::nothrow) uint8_t[pixels]);
    if (mask_) std::memset(mask_.get(), 0, pixels);
    return made && colour_ && mask_;
}

// The colours are kept apart from the bitmap, which holds them multiplied by the mask; a new mask
// can then be applied without a new frame and without multiplying twice.
bool CDrawPic_GDI_WithAlphaMask::UploadFrame(const uint8_t* data) {
    if (!colour_ || !mask_) return false;
    context_->ConvertFrameToDib(data, format_, color_range_, width_, height_, colour_.get(), width_ * 4);
    dirty_ = true;
    return true;
}

void CDrawPic_GDI_WithAlphaMask::UpdateAlphaMask(const uint8_t* mask) {
    if (!mask || !mask_) return;
    // The given mask covers only the valid rectangle, packed: for valid_ {2, 1, 4, 3} in an 8-wide
    // frame, its first row goes to byte 10 of mask_.
    for (int32_t r = 0; r < valid_.height; ++r)
        std::memcpy(mask_.get() + static_cast<size_t>(valid_.y + r) * width_ + valid_.x,
                    mask + static_cast<size_t>(r) * valid_.width, static_cast<size_t>(valid_.width));
    dirty_ = true;
}

bool CDrawPic_GDI_WithAlphaMask::DrawFrame() {
    if (dirty_ && colour_ && mask_ && Has(dib_)) {
        for (int32_t y = valid_.y; y < valid_.y + valid_.height; ++y) {
            const uint8_t* c = colour_.get() + static_cast<size_t>(y) * width_ * 4;
            const uint8_t* m = mask_.get() + static_cast<size_t>(y) * width_;
            uint8_t* p = static_cast<uint8_t*>(dib_.bm.bits) + static_cast<int64_t>(dib_.bm.width_bytes) * y;
            for (int32_t x = valid_.x; x < valid_.x + valid_.width; ++x) {
                const uint32_t a = m[x];
                // Premultiplies, rounding down: 200 under mask 128 becomes 25600 / 255 = 100.
                for (int k = 0; k < 3; ++k) p[4 * x + k] = static_cast<uint8_t>(c[4 * x + k] * a / 255);
                p[4 * x + 3] = static_cast<uint8_t>(a);
            }
        }
        dirty_ = false;
    }
    // Keeps the base from replacing the combined pixels by a plain fill.
    solid_ = false;
    return CDrawPic_GDI::DrawFrame();
}

// ---- accelerated picture ---------------------------------------------------

CDrawPic_GDI_Accel::~CDrawPic_GDI_Accel() {
    if (staging_) {
        int fault = 0;
        SafeRelease(staging_, &fault);
    }
}

bool CDrawPic_GDI_Accel::CreateBitmap(const int32_t size[2]) {
    if (!CDrawPic_GDI::CreateBitmap(size)) return false;
    ID3d11SharedHandleHelper* helper = context_->SharedHelper();
    return helper && helper->CreateStagingTexture(format_, size, &staging_) == err::ok && staging_;
}

// The data is not pixels but an AccelFrameRef with the handle of a shared texture. That texture is
// copied to the staging texture, mapped for reading and converted into the bitmap. A failure on
// the way returns before the conversion, with the last picture still in the bitmap.
bool CDrawPic_GDI_Accel::UploadFrame(const uint8_t* data) {
    if (!Has(dib_) || !data || !staging_) return false;
    AccelFrameRef frame;
    // Copied out because data need not be aligned for the struct.
    std::memcpy(&frame, data, sizeof frame);
    ID3d11SharedHandleHelper* helper = context_->SharedHelper();
    if (!helper || helper->CopySharedToTexture(frame.handle, staging_) != err::ok) return false;
    void* mapped = nullptr;
    uint32_t pitch = 0;
    if (helper->MapForRead(staging_, &mapped, &pitch) != err::ok) return false;
    context_->ConvertMappedFrame(static_cast<const uint8_t*>(mapped), pitch, format_, color_range_, width_, height_,
                                 static_cast<uint8_t*>(dib_.bm.bits), dib_.bm.width_bytes);
    helper->UnmapResource(staging_);
    DetectSolid();
    return true;
}

}  // namespace Orrery
