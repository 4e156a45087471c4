/*
 * Turns frames, pictures and plain colours into draw pictures of the context's draw context. The
 * objects remember their last input and compare the next one with it: unchanged parts are not sent
 * again, changed data goes into the existing draw picture, and a changed shape leads to a new one.
 * Draw then shows whatever picture_ holds and succeeds even when it is empty. The masked frame
 * reuses the plain frame's path, but asks for a draw picture that can take a mask and uploads the
 * mask afterwards. Objects enter the context's registry on construction, so the context must
 * outlive them.
 */
#include "orrery/orrery/source/render/render_objects.h"

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/render_context.h"

namespace Orrery {

namespace {

// Gives the rotation as a number of quarter turns, 270 becoming 3. Other angles, such as 45, count
// as no rotation.
int32_t RotationCodeOf(IContainer* frame) {
    switch (GetFrameRotationValue(frame)) {
        case 90: return 1;
        case 180: return 2;
        case 270: return 3;
        default: return 0;
    }
}

// A null frame, a missing key and a stored false all give false.
bool FrameBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame && frame->GetBool(key, &value) == err::ok && value;
}

// The result is borrowed and may be null. Apply uses it only to compare addresses.
IMemoryBuffer* BufferOf(IContainer* frame) {
    if (!frame) return nullptr;
    com_ptr<IMemoryBuffer> buffer;
    frame->GetUnknown(key::video_buffer, IID_IMemoryBuffer, buffer.put_void());
    return buffer.get();  // the container keeps its own reference
}

// Hardware frames pass the address of this record where others pass pixels, so its layout is a
// contract with the reader in the draw picture: the handle at byte 0 and the tick at byte 8.
struct AccelRecord {
    uint64_t handle;
    int32_t tick;
};

}  // namespace

// Treats the fourth byte of a bgra32 frame as unused, so whatever a video frame carries there does
// not make it transparent.
kpl::pixel_format ShownLayout(kpl::pixel_format layout) {
    return layout == kpl::pixel_format::bgra32 ? kpl::pixel_format::bgrx32 : layout;
}

// Translates from the graph's numbering to the draw context's. Apply takes a negative result as a
// format that cannot be drawn.
int32_t DrawFormatOfFrame(int32_t f) {
    return kpl::pixel_code(kpl::pixel_numbering::draw,
                           ShownLayout(kpl::pixel_format_of(kpl::pixel_numbering::graph, f)));
}

int32_t DrawFormatOfPicture(int32_t f) {
    // RGB24 (7) and RGBA32 (9) would be draw formats 13 and 14, which no draw
    // context takes: such pictures are refused here rather than by every back-end.
    const bool bgra = kpl::pixel_format_of(kpl::pixel_numbering::graph, f) == kpl::pixel_format::bgra32;
    // No pixels are converted here: the same bytes are declared as pbgra32, whose colour values
    // count as already multiplied by alpha.
    return bgra ? kpl::pixel_code(kpl::pixel_numbering::draw, kpl::pixel_format::pbgra32) : kpl::no_pixel_code;
}

// The numbers do not carry over directly: 0 becomes 2, 1 stays 1 and other values become 0.
int32_t ColorParamOfRange(int32_t range) { return range == 0 ? 2 : range == 1 ? 1 : 0; }

// ---- base ------------------------------------------------------------------

CRenderObjectBase::CRenderObjectBase(CRenderContext* context, int32_t list) : context_(context), list_(list) {
    // Contexts without a registry, such as the memory context, return null here, and their objects
    // are in no list.
    if (IRenderCtxWin_ObjMgr* mgr = context_->ObjectManager()) mgr->RegisterObject(list_, this);
}

CRenderObjectBase::~CRenderObjectBase() {
    // Leaves the list first, so that a release or restore pass cannot reach an object whose draw
    // picture is already gone.
    if (IRenderCtxWin_ObjMgr* mgr = context_->ObjectManager()) mgr->UnregisterObject(list_, this);
    picture_.reset();
}

// ---- frame -----------------------------------------------------------------

CRenderFrame::CRenderFrame(CRenderContext* context) : CRenderObjectBase(context, objlist::frames) {}

ErrorCode CRenderFrame::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderObj || iid == IID_IRenderFrame) return Answer(static_cast<IRenderFrame*>(this), out);
    // Plain frames have the masked interface in their type too, but do not offer it, since their
    // SetFrameWithMask only fails.
    if (is_frame2_ && iid == IID_IRenderFrame2) return Answer(static_cast<IRenderFrame2*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CRenderFrame::Draw() {
    if (picture_) picture_->Draw();
    return err::ok;
}

// CRenderFrame2 has its own version, which tries a picture with mask support first and comes back
// to this one otherwise.
bool CRenderFrame::CreateDrawPicture(int32_t format, int32_t color_param, const int32_t size[2],
                                     const OrreryRect* rect, int32_t variant, int32_t kind, IDrawPicture** out) {
    IDrawContext* draw = context_->DrawContext();
    return draw && draw->CreatePicture(format, color_param, size, rect, variant, kind, out) >= 0 && *out;
}

// Keeps the current draw picture if the new frame has the same shape, and otherwise builds one and
// sends everything. recreated tells SetFrameWithMask that the picture is new and has not received
// a mask yet. force_blend_on overrides blend.
ErrorCode CRenderFrame::Apply(IContainer* frame, bool blend, bool force_blend_on, bool flip_vertical,
                              bool mirror_horizontal, const OrreryRect* src, const OrreryRect* dst, bool* recreated) {
    *recreated = false;
    const bool hardware = GetFrameAccelHandle(frame) != nullptr;
    const int32_t rotation = RotationCodeOf(frame);
    const OrreryRect s = src ? *src : OrreryRect{};
    const OrreryRect d = dst ? *dst : OrreryRect{};

    auto upload = [&] {
        ++steps_.uploads;
        picture_->SetFlags(FrameBool(frame, key::video_upscale) ? 8 : 0);
        if (hardware) {
            // The record lives on the stack, so it is valid only until UpdateData returns.
            AccelRecord record{reinterpret_cast<uint64_t>(GetFrameAccelHandle(frame)),
                               static_cast<int32_t>(GetFrameAccelTick(frame))};
            picture_->UpdateData(reinterpret_cast<const uint8_t*>(&record));
        } else {
            picture_->UpdateDataSized(GetFrameData(frame), GetFrameDataLength(frame));
        }
    };
    auto set_dest = [&] {
        ++steps_.dests;
        picture_->SetDest(&s, rotation, flip_vertical, mirror_horizontal, 255, &d);
    };

    bool same_shape = false;
    if (frame_ && picture_) {
        // Same shape means the same kind of memory, format, colour range value, size and valid
        // rectangle. These are fixed when a draw picture is created, so a change in one of them
        // needs a new picture.
        const bool old_hw = GetFrameAccelHandle(frame_.get()) != nullptr;
        const OrrerySize a = GetFrameSize(frame_.get()), b = GetFrameSize(frame);
        same_shape = old_hw == hardware && GetFrameFormatValue(frame_.get()) == GetFrameFormatValue(frame) &&
                     GetFrameInt_27A82BF8(frame_.get()) == GetFrameInt_27A82BF8(frame) && a.Equals(b) &&
                     GetFrameRect(frame_.get()).Equals(GetFrameRect(frame));
    }
    if (same_shape) {
        // Identity is compared, not content: the handle for hardware frames, the buffer object for
        // others. New pixels written into the same buffer are therefore not uploaded, and a frame
        // without a buffer counts as unchanged.
        bool data_changed;
        if (hardware) {
            data_changed = GetFrameAccelHandle(frame_.get()) != GetFrameAccelHandle(frame);
        } else {
            IMemoryBuffer* old_buffer = BufferOf(frame_.get());
            IMemoryBuffer* new_buffer = BufferOf(frame);
            data_changed = old_buffer && new_buffer && old_buffer != new_buffer;
        }
        const bool position_changed = !src_.Equals(s) || RotationCodeOf(frame_.get()) != rotation ||
                                      flip_vertical_ != flip_vertical || mirror_horizontal_ != mirror_horizontal ||
                                      !dst_.Equals(d);
        const bool want_blend = force_blend_on ? true : blend;
        if (want_blend != blend_) {
            ++steps_.blends;
            picture_->SetBlend(want_blend);
        }
        if (data_changed) upload();
        if (position_changed) set_dest();
    } else {
        // The old picture goes before the new one is tried. After a failure Draw shows nothing,
        // and the next call comes through this branch again because picture_ is empty.
        picture_.reset();
        const int32_t format = DrawFormatOfFrame(GetFrameFormatValue(frame));
        if (format < 0) return err::failed;
        const int32_t color_param = ColorParamOfRange(GetFrameInt_27A82BF8(frame));
        const OrrerySize size = GetFrameSize(frame);
        const int32_t dims[2] = {size.width, size.height};
        const OrreryRect valid = GetFrameRect(frame);
        const int32_t kind = context_->GetPictureKind(0);
        IDrawPicture* made = nullptr;
        bool ok;
        if (hardware) {
            // A hardware frame has no software path here: when the draw context has no accelerated
            // part, as may happen after a fallback, the call fails.
            IDrawContextAccel* accel = context_->DrawAccel();
            ok = accel && accel->CreateAccelPicture(format, color_param, dims, &valid, kind, &made) >= 0 && made;
        } else {
            ok = CreateDrawPicture(format, color_param, dims, &valid, 1, kind, &made);
        }
        if (!ok) return err::failed;
        picture_.attach(made);
        ++steps_.creates;
        ++steps_.blends;
        // A new picture knows none of the earlier settings, so blending, data and destination are
        // all sent without comparison.
        picture_->SetBlend(force_blend_on ? true : blend);
        upload();
        set_dest();
        *recreated = true;
    }
    // Holding the frame keeps its buffer alive, so the next comparison cannot take a new buffer at
    // a reused address for the old one.
    frame_ = com_ptr<IContainer>(frame);
    flip_vertical_ = flip_vertical;
    mirror_horizontal_ = mirror_horizontal;
    src_ = s;
    dst_ = d;
    // Stores the value in effect rather than the argument, because the next call compares against
    // what the picture was really given.
    blend_ = force_blend_on ? true : blend;
    return err::ok;
}

ErrorCode CRenderFrame::SetFrame(IContainer* frame, bool blend, bool flip_vertical, bool mirror_horizontal,
                                 const OrreryRect* src, const OrreryRect* dst) {
    if (!frame) return err::invalid_argument;
    bool recreated = false;
    return Apply(frame, blend, false, flip_vertical, mirror_horizontal, src, dst, &recreated);
}

// With both gone, the next SetFrame builds a new draw picture even for the same frame.
ErrorCode CRenderFrame::Clear() {
    frame_.reset();
    picture_.reset();
    return err::ok;
}

ErrorCode CRenderFrame::SetFrameWithMask(IContainer*, IMemoryBuffer*, uint32_t, bool, bool, const OrreryRect*,
                                         const OrreryRect*) {
    return err::failed;
}

// ---- frame with mask ---------------------------------------------------------

bool CRenderFrame2::CreateDrawPicture(int32_t format, int32_t color_param, const int32_t size[2],
                                      const OrreryRect* rect, int32_t variant, int32_t kind, IDrawPicture** out) {
    IDrawContext* draw = context_->DrawContext();
    if (!draw) return false;
    com_ptr<IDrawContext_AlphaMaskSupport> masks;
    void* raw = nullptr;
    if (draw->QueryInterface(IID_IDrawContext_AlphaMaskSupport, &raw) == err::ok && raw) {
        masks.attach(static_cast<IDrawContext_AlphaMaskSupport*>(raw));
        // On failure the plain path below still provides a picture, so the frame can be shown even
        // where masks are not supported.
        if (masks->CreateAlphaMaskPicture(format, color_param, size, rect, variant, out) == err::ok && *out)
            return true;
    }
    return CRenderFrame::CreateDrawPicture(format, color_param, size, rect, variant, kind, out);
}

ErrorCode CRenderFrame2::Clear() {
    mask_.reset();
    return CRenderFrame::Clear();
}

ErrorCode CRenderFrame2::SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t mask_offset,
                                          bool flip_vertical, bool mirror_horizontal, const OrreryRect* src,
                                          const OrreryRect* dst) {
    if (!frame || !mask) return err::invalid_argument;
    // The mask is sent again only if its buffer or offset changed or the draw picture is new.
    // Changed bytes inside the same buffer are not noticed.
    const bool apply_mask = !mask_ || !picture_ || mask_.get() != mask || mask_offset_ != mask_offset;
    bool recreated = false;
    // Blending is forced on, because transparency from a mask shows only when the picture is
    // blended with what lies beneath it.
    const ErrorCode rc = Apply(frame, true, true, flip_vertical, mirror_horizontal, src, dst, &recreated);
    if (rc < 0) return rc;
    if (apply_mask || recreated) {
        void* raw = nullptr;
        if (picture_->QueryInterface(IID_IDrawPicture_AlphaMask, &raw) == err::ok && raw) {
            com_ptr<IDrawPicture_AlphaMask> alpha;
            alpha.attach(static_cast<IDrawPicture_AlphaMask*>(raw));
            // The offset comes with the mask from upstream: a mask that ends
            // before it has nothing to give, and the picture is told how much
            // follows it so that it never reads past the buffer.
            uint8_t* data = nullptr;
            uint32_t length = 0;
            mask->GetData(&data);
            mask->GetLength(&length);
            // With a length of 1000 and an offset of 200 the picture is given 800 bytes. At offset
            // 1000 or beyond nothing is sent, and the unsigned subtraction cannot wrap around.
            if (data && mask_offset < length) alpha->UpdateAlphaMaskSized(data + mask_offset, length - mask_offset);
        }
    }
    mask_ = com_ptr<IMemoryBuffer>(mask);
    mask_offset_ = mask_offset;
    return err::ok;
}

// ---- picture -----------------------------------------------------------------

CRenderPicture::CRenderPicture(CRenderContext* context) : CRenderObjectBase(context, objlist::pictures) {}

ErrorCode CRenderPicture::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderObj || iid == IID_IRenderPicture) return Answer(static_cast<IRenderPicture*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CRenderPicture::Draw() {
    if (picture_) picture_->Draw();
    return err::ok;
}

ErrorCode CRenderPicture::SetPicture(IContainer* picture, bool blend, uint8_t alpha, const OrreryRect* src,
                                     const OrreryRect* dst) {
    if (!picture) return err::invalid_argument;
    const OrreryRect s = src ? *src : OrreryRect{}, d = dst ? *dst : OrreryRect{};
    // A picture of equal size keeps its draw picture, and only what differs is sent. The data is
    // compared by address, so other pixels at the same address are not uploaded.
    if (picture_container_ && picture_ && GetFrameSize(picture_container_.get()).Equals(GetFrameSize(picture))) {
        if (blend != blend_) picture_->SetBlend(blend);
        if (GetFrameData(picture_container_.get()) != GetFrameData(picture))
            picture_->UpdateDataSized(GetFrameData(picture), GetFrameDataLength(picture));
        // Alpha travels with SetDest, so a change of alpha alone, from 255 to 128 for example,
        // sends both rectangles again.
        if (!src_.Equals(s) || !dst_.Equals(d) || alpha != alpha_) picture_->SetDest(&s, 0, false, false, alpha, &d);
    } else {
        picture_.reset();
        const int32_t format = DrawFormatOfPicture(GetFrameFormatValue(picture));
        IDrawContext* draw = context_->DrawContext();
        if (format < 0 || !draw) return err::failed;
        const OrrerySize size = GetFrameSize(picture);
        const int32_t dims[2] = {size.width, size.height};
        // Unlike a frame, a picture has no valid rectangle of its own, so its full area is used.
        const OrreryRect whole{0, 0, size.width, size.height};
        IDrawPicture* made = nullptr;
        if (draw->CreatePicture(format, 0, dims, &whole, 0, context_->GetPictureKind(3), &made) < 0 || !made)
            return err::failed;
        picture_.attach(made);
        picture_->SetBlend(blend);
        picture_->UpdateDataSized(GetFrameData(picture), GetFrameDataLength(picture));
        picture_->SetDest(&s, 0, false, false, alpha, &d);
    }
    picture_container_ = com_ptr<IContainer>(picture);
    alpha_ = alpha;
    src_ = s;
    dst_ = d;
    blend_ = blend;
    return err::ok;
}

ErrorCode CRenderPicture::Clear() {
    picture_container_.reset();
    picture_.reset();
    return err::ok;
}

// ---- colour ------------------------------------------------------------------

CRenderColor::CRenderColor(CRenderContext* context) : CRenderObjectBase(context, objlist::colors) {}

ErrorCode CRenderColor::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderObj || iid == IID_IRenderColor) return Answer(static_cast<IRenderColor*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CRenderColor::Draw() {
    if (picture_) picture_->Draw();
    return err::ok;
}

void CRenderColor::Upload() {
    // The draw format wants B, G, R order, the reverse of OrreryColor. Pure red, 255, 0, 0,
    // becomes 0, 0, 255, 255; the colour's own alpha is not used.
    const uint8_t pixel[4] = {color_.b, color_.g, color_.r, 255};
    picture_->UpdateData(pixel);
}

ErrorCode CRenderColor::SetColor(const OrreryColor* color, bool blend, const OrreryRect* dst) {
    // The destination is required here, whereas frames and pictures replace a null one with an
    // empty rectangle.
    if (!color || !dst) return err::invalid_argument;
    // The colour is a picture of a single pixel that SetDest stretches over the destination, so
    // moving or resizing the area needs no new upload.
    const OrreryRect one{0, 0, 1, 1};
    if (!picture_) {
        IDrawContext* draw = context_->DrawContext();
        const int32_t size[2] = {1, 1};
        IDrawPicture* made = nullptr;
        if (!draw || draw->CreatePicture(drawfmt::bgrx32, 0, size, &one, 0, context_->GetPictureKind(4), &made) < 0 ||
            !made)
            return err::failed;
        picture_.attach(made);
        // Set before Upload, which reads the colour from this field.
        color_ = *color;
        picture_->SetBlend(blend);
        Upload();
        picture_->SetDest(&one, 0, false, false, 255, dst);
    } else {
        if (blend != blend_) picture_->SetBlend(blend);
        if (!(color_ == *color)) {
            color_ = *color;
            Upload();
        }
        if (!dst_.Equals(*dst)) picture_->SetDest(&one, 0, false, false, 255, dst);
    }
    color_ = *color;
    dst_ = *dst;
    blend_ = blend;
    return err::ok;
}

ErrorCode CRenderColor::Clear() {
    // The remembered colour, destination and blend stay behind, but do no harm: without a picture,
    // SetColor sends everything and does not compare.
    picture_.reset();
    return err::ok;
}

}  // namespace Orrery
