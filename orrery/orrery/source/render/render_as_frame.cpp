/*
 * Draws a shared screen's frame with the cursor above it, from pictures kept between calls.
 * SetFrame and SetCursor compare the new container with the kept one and choose between updating
 * the existing picture and building another; Draw then issues what they prepared. The kept
 * containers are the basis of that comparison, so they are replaced only after the new state has
 * been applied. ReleaseDeviceObjects drops the pictures but not the containers, and the next
 * SetFrame or SetCursor builds the missing picture again.
 */
#include "orrery/orrery/source/render/render_as_frame.h"

#include <new>

#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/render/render_context.h"

namespace Orrery {

namespace {

// One reading of a cursor container's attributes. The mask and color pointers are borrowed, so the
// container must outlive this object.
struct CursorShape {
    OrrerySize size;
    int32_t id = 0, stride = 0, depth = 0;
    const uint8_t* mask = nullptr;
    const uint8_t* color = nullptr;
    uint32_t mask_length = 0, color_length = 0;

    explicit CursorShape(IContainer* c)
        : size(GetFrameSize_C5550B6D(c)),
          id(GetFrameInt_62D4F9C0(c)),
          stride(GetFrameIntValue_B2F3410C(c)),
          depth(GetFrameInt_0AE2E556(c)),
          mask(GetFrameData_D4B67E0D(c)),
          color(GetFrameData_A88B0B42(c)),
          mask_length(GetFrameDataLength_D4B67E0D(c)),
          color_length(GetFrameDataLength_A88B0B42(c)) {}

    // Size is left out because SetCursor compares it first. The buffers are compared by address,
    // not content, so new pixels at the same addresses are noticed only when another field, such
    // as id, differs.
    bool SameShape(const CursorShape& o) const {
        return id == o.id && stride == o.stride && depth == o.depth && mask == o.mask && color == o.color &&
               mask_length == o.mask_length && color_length == o.color_length;
    }
};

}  // namespace

int32_t DrawFormatOfASFrame(int32_t f) {
    return kpl::pixel_code(kpl::pixel_numbering::draw,
                           ShownLayout(kpl::pixel_format_of(kpl::pixel_numbering::share, f)));
}

CRenderAsFrame::CRenderAsFrame(CRenderContext* context) : CRenderObjectBase(context, objlist::frames) {}

ErrorCode CRenderAsFrame::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderObj || iid == IID_IRenderAsFrame) return Answer(static_cast<IRenderAsFrame*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CRenderAsFrame::Draw() {
    // Having no frame picture is not an error; a cursor picture is then left undrawn too.
    if (!picture_) return err::ok;
    picture_->Draw();
    if (cursor_picture_) cursor_picture_->Draw();
    return err::ok;
}

ErrorCode CRenderAsFrame::SetFrame(IContainer* frame, bool blend, int32_t content_hint, const OrreryRect* src,
                                   const OrreryRect* dst) {
    if (!frame) return err::invalid_argument;
    // A null rectangle is handled as a default one, so null and a default rectangle count as equal
    // in the comparisons below.
    const OrreryRect s = src ? *src : OrreryRect{}, d = dst ? *dst : OrreryRect{};
    const int32_t format = GetASFrameFormatValue(frame);
    const int32_t range = GetASFrameInt_35CB1BE2(frame);
    const OrrerySize size = GetASFrameSize(frame);
    const OrreryRect rect = GetASFrameRect(frame);
    uint8_t* data = GetASFrameData(frame);
    IContainer* old = frame_.get();
    // picture_ is tested beside the old frame because ReleaseDeviceObjects clears it while frame_
    // stays. The content hint counts too, since it selects the picture kind, which is fixed at
    // creation.
    if (old && picture_ && GetASFrameFormatValue(old) == format && GetASFrameInt_35CB1BE2(old) == range &&
        GetASFrameSize(old).Equals(size) && GetASFrameRect(old).Equals(rect) && content_hint == content_hint_) {
        if (blend != blend_) picture_->SetBlend(blend);
        // A buffer refilled in place keeps its address, so the second number is what reveals its
        // new contents.
        if (GetASFrameData(old) != data || GetASFrameInt_EFBF65FB(old) != GetASFrameInt_EFBF65FB(frame))
            picture_->UpdateDataSized(data, GetASFrameDataLength(frame));
        if (!src_.Equals(s) || !dst_.Equals(d)) picture_->SetDest(&s, 0, false, false, 255, &d);
    } else {
        // From here on a failure leaves no picture while frame_ still names the old frame. Draw
        // then shows nothing, and the next SetFrame takes this branch again.
        picture_.reset();
        const int32_t draw_format = DrawFormatOfASFrame(format);
        IDrawContext* draw = context_->DrawContext();
        if (draw_format < 0 || !draw || !data) return err::failed;
        const int32_t dims[2] = {size.width, size.height};
        IDrawPicture* made = nullptr;
        if (draw->CreatePicture(draw_format, ColorParamOfRange(range), dims, &rect, drawupdate::dynamic,
                                context_->GetPictureKind(content_hint + 1), &made) < 0 ||
            !made)
            return err::failed;
        picture_.attach(made);
        // A new picture has none of the earlier state, so blend, pixels and destination are all
        // set, not just those that changed.
        picture_->SetBlend(blend);
        picture_->UpdateDataSized(data, GetASFrameDataLength(frame));
        picture_->SetDest(&s, 0, false, false, 255, &d);
    }
    frame_ = com_ptr<IContainer>(frame);
    content_hint_ = content_hint;
    src_ = s;
    dst_ = d;
    blend_ = blend;
    return err::ok;
}

ErrorCode CRenderAsFrame::Clear() {
    // The cursor and its picture are kept; they show again once SetFrame has made a frame picture.
    frame_.reset();
    picture_.reset();
    return err::ok;
}

ErrorCode CRenderAsFrame::SetCursor(IContainer* cursor, const OrreryRect* src, const OrreryRect* dst) {
    if (!cursor) return err::invalid_argument;
    const OrreryRect s = src ? *src : OrreryRect{}, d = dst ? *dst : OrreryRect{};
    const CursorShape shape(cursor);
    // Both start as true so that a newly created picture receives its pixels and its destination.
    bool shape_changed = true, moved = true;
    // Size alone decides whether the picture can be reused, as the cursor picture's format and
    // kind are the same for each cursor.
    if (cursor_picture_ && cursor_ && GetFrameSize_C5550B6D(cursor_.get()).Equals(shape.size)) {
        shape_changed = !shape.SameShape(CursorShape(cursor_.get()));
        moved = !cursor_src_.Equals(s) || !cursor_dst_.Equals(d);
    } else {
        cursor_picture_.reset();
        IDrawContext* draw = context_->DrawContext();
        const int32_t dims[2] = {shape.size.width, shape.size.height};
        const OrreryRect whole{0, 0, shape.size.width, shape.size.height};
        IDrawPicture* made = nullptr;
        // Sizes of zero or less stop here, so the byte count below is computed from positive
        // numbers.
        if (!draw || shape.size.width <= 0 || shape.size.height <= 0 ||
            draw->CreatePicture(drawfmt::bgra32, 0, dims, &whole, drawupdate::staged, context_->GetPictureKind(3),
                                &made) < 0 ||
            !made)
            return err::failed;
        cursor_picture_.attach(made);
        cursor_picture_->SetBlend(true);
    }
    if (shape_changed) {
        // Four bytes a pixel: a 32x32 cursor takes 4096 bytes.
        const size_t bytes = static_cast<size_t>(shape.size.width) * static_cast<size_t>(shape.size.height) * 4;
        bool grown = true;
        try {
            // The buffer grows but does not shrink here, so it can be longer than this cursor
            // needs; the upload below therefore passes the byte count itself.
            if (cursor_pixels_.size() < bytes) cursor_pixels_.resize(bytes);
        } catch (const std::bad_alloc&) {
            grown = false;
        }
        // Returns before cursor_ is replaced, so the next call with this cursor still sees a
        // change and tries again.
        if (!grown) return err::ok;
        // The conversion reads whole rows of both buffers: check them here too.
        if (shape.mask && shape.color &&
            IsValidCursorBits(shape.size, shape.stride, shape.depth, shape.mask_length, shape.color_length)) {
            // Monochrome masks are laid out in rows of whole 32-bit words,
            // which is what the check measured; the stride counts only for
            // colour rows.
            const uint32_t width = static_cast<uint32_t>(shape.size.width);
            // For a monochrome mask 32 pixels wide this gives 4 bytes a row, and for 33 pixels (33
            // + 31) / 32 * 4 = 8.
            const uint32_t row = shape.depth == 1 ? (width + 31) / 32 * 4 : static_cast<uint32_t>(shape.stride);
            CopyCursorBits(width, static_cast<uint32_t>(shape.size.height), row, static_cast<uint32_t>(shape.depth),
                           shape.mask, shape.color, cursor_pixels_.data());
        }
        cursor_picture_->UpdateDataSized(cursor_pixels_.data(), bytes);
    }
    if (moved) cursor_picture_->SetDest(&s, 0, false, false, 255, &d);
    cursor_ = com_ptr<IContainer>(cursor);
    cursor_src_ = s;
    cursor_dst_ = d;
    return err::ok;
}

ErrorCode CRenderAsFrame::ClearCursor() {
    cursor_.reset();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(cursor_pixels_);
    cursor_picture_.reset();
    return err::ok;
}

// Draw does not rebuild the pictures: the frame stays hidden until the next SetFrame, the cursor
// until the next SetCursor.
void CRenderAsFrame::ReleaseDeviceObjects() {
    picture_.reset();
    cursor_picture_.reset();
}

}  // namespace Orrery
