/*
 * Composes a foreground frame over a background picture and delivers the result as an I420 frame.
 * Receive calls Compose, which under the settings lock readies the background for the output size
 * and the foreground's rotation, scales the foreground to its target and lets Place copy or blend
 * it onto a fresh copy of the background. The background is cached in two steps, `converted_` and
 * then `prepared_`, so that an unchanged setup costs no conversion per frame. SetBackground drops
 * both caches; SetOutputSize drops neither, since a changed size is noticed at the next frame.
 * Deliver runs after the settings lock has been released.
 */
#include "orrery/orrery/source/bgfx/bg_mixer.h"

#include <new>

#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/image_kernels.h"

namespace Orrery {

namespace {

// The three places that allocate pictures share this tag and `allocator_`, so they draw on one
// pool.
constexpr const char* kPoolTag = "CVideoBackgroundMixer::m_pAllocator";
constexpr int32_t kMemory = static_cast<int32_t>(FrameMode::memory);

bool Turned(int32_t rotation) { return rotation == 90 || rotation == 270; }

// Clears the lowest bit, so 7 becomes 6. A chroma sample covers two pixels each way, so crop
// corners and sides must be even.
int32_t EvenDown(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) & ~1u); }

// The planes of a frame's I420, YV12 or I420-with-alpha picture at a corner
// of it, with the buffer that holds them; false when the frame has no such
// picture in memory (checked with the frame test, so every read of its
// valid rectangle stays inside the buffer).
struct Picture {
    // The planes are raw pointers into this buffer, so the reference has to be held for as long as
    // they are used.
    com_ptr<IMemoryBuffer> buffer;
    AlphaPlanes planes{};
    OrrerySize size;
    OrreryRect rect;
    int32_t rotation = 0;
};

// The planes start at the picture's origin, not at its valid rectangle; callers move them with At.
// After a false return `out` may be partly filled and must not be used.
bool PictureOf(IContainer* frame, Picture* out) {
    const int32_t format = GetFrameFormatValue(frame);
    if (format != kFormatI420 && format != kFormatYV12 && format != kFormatI420A) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!FramePicture(frame, &out->buffer, &data, &length)) return false;
    out->size = GetFrameSize(frame);
    out->rect = GetFrameRect(frame);
    out->rotation = GetFrameRotationValue(frame);
    // The converter's frames carry no time stamp, so the picture is checked
    // on its own: rectangle inside, even, and a buffer that holds it.
    if (!IsValidRotation(out->rotation) ||
        !IsValidPictureBuffer(format, GetFrameInt_27A82BF8(frame), out->size, out->rect, length)) {
        return false;
    }
    out->planes = PlanesOfI420A(data, static_cast<uint32_t>(out->size.width), static_cast<uint32_t>(out->size.height),
                                0, 0);
    // YV12 stores V before U. Swapping the pointers here lets the rest of the code treat both
    // formats alike.
    if (format == kFormatYV12) std::swap(out->planes.u, out->planes.v);
    return true;
}

// The planes at {x, y} of a picture's origin planes.
AlphaPlanes At(const AlphaPlanes& p, int32_t x, int32_t y) {
    const auto ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    // With strides 640 and 320, the corner {4, 2} lies at luma offset 640 * 2 + 4 = 1284 and
    // chroma offset 320 * 1 + 2 = 322. The coordinates must be even and not negative; the products
    // are 64 bits wide so that they cannot wrap.
    const uint64_t luma = uint64_t{static_cast<uint32_t>(p.stride_y)} * uy + ux;
    const uint64_t chroma = uint64_t{static_cast<uint32_t>(p.stride_uv)} * (uy / 2) + ux / 2;
    return AlphaPlanes{p.y + luma, p.u + chroma, p.v + chroma, p.a + luma, p.stride_y, p.stride_uv};
}

// Wraps a tightly packed picture in a new frame. The store is left unlocked so that the caller can
// add its own attributes before calling LockStore.
com_ptr<IContainer> NewPictureFrame(IMemoryBuffer* buffer, int32_t format, int32_t range, int32_t width,
                                    int32_t height, int32_t rotation) {
    com_ptr<IContainer> out;
    if (Failed(CreateContainer(out.put())) || !out) return nullptr;
    const OrrerySize size{width, height};
    SetFrameBuffer(out.get(), buffer);
    SetFrameFormat(out.get(), format);
    SetFrameInt_27A82BF8(out.get(), range);
    SetFrameSize(out.get(), &size);
    SetFrameRotation(out.get(), rotation);
    return out;
}

}  // namespace

ErrorCode CVideoBackgroundMixer::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoBackgroundMixer();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CVideoBackgroundMixer> hold = com_ptr<CVideoBackgroundMixer>::adopt(made);
    // `hold` adopted the pointer without counting, so this supplies the reference it drops on
    // return. From then on the one given out by QueryInterface keeps the object alive; if that
    // fails, the object goes with `hold`.
    made->CKplUnknown::AddRef();
    return made->QueryInterface(IID_IVideoBackgroundMixer, reinterpret_cast<void**>(out));
}

CVideoBackgroundMixer::CVideoBackgroundMixer() { settings_lock_.Init(0); }

CVideoBackgroundMixer::~CVideoBackgroundMixer() {
    CVideoOutput::Disconnect();
    ReleaseAlgorithm();
}

ErrorCode CVideoBackgroundMixer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundMixer) return Answer(static_cast<IVideoBackgroundMixer*>(this), out);
    return AnswerPins(iid, out);
}

// Kept apart from QueryInterface so that a derived mixer can answer the pins without also giving
// out the mixer's own interface.
ErrorCode CVideoBackgroundMixer::AnswerPins(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoBackgroundMixer::SetTargetRect(const OrreryRect& rect) {
    if (!IsEvenRect(rect)) return err::invalid_argument;
    CAutoLock hold(settings_lock_);
    rect_ = rect;
    // The rectangle and the fractions are stored side by side, and this flag tells Target which to
    // use: the setter called last wins.
    absolute_ = 1;
    return err::ok;
}

ErrorCode CVideoBackgroundMixer::SetTargetRectRelative(float left, float top, float right, float bottom) {
    // Stored as given; fractions that are not finite place nothing (the
    // target works out empty), so every frame is then the background.
    CAutoLock hold(settings_lock_);
    relative_ = RelativePlacement{left, top, right, bottom};
    absolute_ = 0;
    return err::ok;
}

ErrorCode CVideoBackgroundMixer::SetOutputSize(uint32_t width, uint32_t height) {
    // Even sides are needed for the halved chroma planes, and the upper limit keeps the later
    // casts to int32_t from turning negative.
    if (width == 0 || height == 0 || (width & 1) != 0 || (height & 1) != 0 || width > INT32_MAX ||
        height > INT32_MAX) {
        return err::invalid_argument;
    }
    CAutoLock hold(settings_lock_);
    out_width_ = width;
    out_height_ = height;
    return err::ok;
}

ErrorCode CVideoBackgroundMixer::SetBackground(IContainer* frame) {
    if (!IsValidVideoFrame(frame, kMemory)) return err::invalid_argument;
    CAutoLock hold(settings_lock_);
    // The frame is held by reference and not converted yet; that waits for the first foreground,
    // whose rotation and range are needed. Both caches must go, or the old picture would still be
    // shown.
    background_ = com_ptr<IContainer>(frame);
    converted_ = nullptr;
    prepared_ = nullptr;
    return err::ok;
}

ErrorCode CVideoBackgroundMixer::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> result = Compose(frame);
    if (!result) return err::failed;
    Deliver(result.get());
    return err::ok;
}

void CVideoBackgroundMixer::Deliver(IContainer* frame) {
    // The output's lock keeps the connection in place during the call. Compose has already let go
    // of the settings lock, so a slow receiver does not hold up the setters.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

OrreryRect CVideoBackgroundMixer::Target() const {
    if (absolute_ != 0) return rect_;
    // Worked out anew for each frame, so a relative placement follows a changed output size. The
    // result is in display orientation.
    return TargetFromRelative(out_width_, out_height_, relative_);
}

com_ptr<IContainer> CVideoBackgroundMixer::Compose(IContainer* foreground) {
    CAutoLock hold(settings_lock_);
    if (!background_ || out_width_ == 0 || out_height_ == 0) return nullptr;
    const int32_t format = GetFrameFormatValue(foreground);
    const int32_t rotation = GetFrameRotationValue(foreground);
    // A foreground without alpha is converted with 0 below, so the background is asked for 0 too.
    // Either way both pictures share one value when Place joins them.
    const int32_t range = format == kFormatI420A ? GetFrameInt_27A82BF8(foreground) : 0;
    if (!PrepareBackground(out_width_, out_height_, rotation, range)) return nullptr;

    const OrreryRect target = Target();
    const OrreryRect whole{0, 0, static_cast<int32_t>(out_width_), static_cast<int32_t>(out_height_)};
    OrreryRect overlap;
    com_ptr<IContainer> result;
    // An empty target, or one wholly outside the output, is no error: the result is then the
    // background alone. A target starting at x = 1280 in a 1280 wide output is such a case.
    if (target.width > 0 && target.height > 0 && Intersect(target, whole, &overlap)) {
        com_ptr<IMemoryBuffer> face_holder;
        // The list is read from the original foreground, before conversion or scaling, and
        // `face_holder` keeps its memory alive until Place has used it.
        const uint8_t* faces = FaceListOf(foreground, &face_holder);
        if (format == kFormatI420A) {
            com_ptr<IContainer> scaled = ScaleForeground(foreground, target.width, target.height, true);
            if (scaled) result = Place(scaled.get(), target.x, target.y, true, faces);
        } else {
            IContainer* converted = nullptr;
            if (!converter_.Convert(foreground, 0, false, &converted)) return nullptr;
            com_ptr<IContainer> held = com_ptr<IContainer>::adopt(converted);
            com_ptr<IContainer> scaled = ScaleForeground(held.get(), target.width, target.height, false);
            if (scaled) result = Place(scaled.get(), target.x, target.y, false, faces);
        }
    } else {
        // A copy is needed because the attribute set below belongs to this one result, while
        // `prepared_` is used again for later frames.
        result = CopyOfFrame(prepared_.get());
    }
    if (!result) return nullptr;
    SetFrameInt_69DF7BB1(result.get(), GetFrameInt_69DF7BB1(foreground));
    // The store is locked last, once the foreground's value has been carried over.
    result->LockStore();
    return result;
}

// Makes `prepared_` fit the size, rotation and range asked for, doing as little as it can. A new
// size alone drops only the scaled picture; a new rotation or range drops the converted one as
// well.
bool CVideoBackgroundMixer::PrepareBackground(uint32_t width, uint32_t height, int32_t rotation, int32_t range) {
    if (prepared_) {
        const int32_t pr = GetFrameRotationValue(prepared_.get());
        const OrreryRect rect = GetFrameRect(prepared_.get());
        int32_t ew = rect.width, eh = rect.height;
        // The cached rectangle is in stored orientation while the size asked for is as displayed:
        // 1280 x 720 stored with rotation 90 counts as 720 x 1280.
        if (Turned(pr)) std::swap(ew, eh);
        if (pr == rotation && GetFrameInt_27A82BF8(prepared_.get()) == range) {
            if (static_cast<uint32_t>(ew) == width && static_cast<uint32_t>(eh) == height) return true;
            prepared_ = nullptr;
        } else {
            converted_ = nullptr;
            prepared_ = nullptr;
        }
    }
    if (!converted_) {
        // The rotation is changed on a copy, so the frame handed to SetBackground keeps its own.
        com_ptr<IContainer> copy = CopyOfFrame(background_.get());
        if (!copy) return false;
        // The difference is brought back into 0 to 359: a background at 0 under a foreground at 90
        // gives -90, hence 270.
        int32_t turn = GetFrameRotationValue(background_.get()) - rotation;
        if (turn < 0) turn += 360;
        SetFrameRotation(copy.get(), turn);
        IContainer* made = nullptr;
        if (!converter_.Convert(copy.get(), range, true, &made)) return false;
        com_ptr<IContainer> converted = com_ptr<IContainer>::adopt(made);
        // The converted picture takes the foreground's rotation, so both share one stored
        // orientation. Place relies on this when it maps both rectangles back with a single angle.
        SetFrameRotation(converted.get(), rotation);
        converted->LockStore();
        converted_ = std::move(converted);
    }

    // Fit: the centred crop of the target's aspect, rounded down to even,
    // scaled to the target when its size differs.
    int32_t tw = static_cast<int32_t>(width), th = static_cast<int32_t>(height);
    // From here on sizes are in stored orientation: 720 x 1280 as displayed with rotation 90
    // becomes 1280 x 720.
    if (Turned(rotation)) std::swap(tw, th);
    Picture source;
    if (!PictureOf(converted_.get(), &source)) return false;
    // For a 1280 x 720 target, a 640 x 480 source gives the 640 x 360 crop at y = 60, which is
    // then scaled up.
    OrreryRect crop = FitAspect(OrrerySize{tw, th}, source.rect);
    crop = OrreryRect{EvenDown(crop.x), EvenDown(crop.y), EvenDown(crop.width), EvenDown(crop.height)};
    // A picture too small for an even crop of the target's aspect (the
    // gamers' 2 x 2 colour under a 16:9 camera: 2 x 1.125 rounds to 2 x 0)
    // is scaled whole rather than refusing every frame.
    if (crop.width <= 0 || crop.height <= 0) crop = source.rect;
    if (crop.width <= 0 || crop.height <= 0) return false;
    if (crop.width != tw || crop.height != th) {
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* d = nullptr;
        // I420 takes one luma byte per pixel and half as much again for chroma: 1280 x 720 needs
        // 1382400 bytes. The product is widened first so that it cannot wrap at 32 bits.
        if (!EnsurePool(kPoolTag, &allocator_) ||
            !AllocExactBuffer(allocator_.get(), uint64_t{static_cast<uint32_t>(tw)} * static_cast<uint32_t>(th) * 3 / 2,
                        &buffer, &d)) {
            return false;
        }
        const AlphaPlanes src = At(source.planes, crop.x, crop.y);
        const AlphaPlanes dst = PlanesOfI420A(d, static_cast<uint32_t>(tw), static_cast<uint32_t>(th), 0, 0);
        const uint32_t src_size[2] = {static_cast<uint32_t>(crop.width), static_cast<uint32_t>(crop.height)};
        const uint32_t dst_size[2] = {static_cast<uint32_t>(tw), static_cast<uint32_t>(th)};
        if (!Special0E_500(src.y, src.u, src.v, src.stride_y, src.stride_uv, src_size, dst.y, dst.u, dst.v,
                           dst.stride_y, dst.stride_uv, dst_size)) {
            return false;
        }
        com_ptr<IContainer> prepared =
            NewPictureFrame(buffer.get(), kFormatI420, GetFrameInt_27A82BF8(converted_.get()), tw, th, rotation);
        if (!prepared) return false;
        SetFrameInt_69DF7BB1(prepared.get(), 0);
        prepared->LockStore();
        prepared_ = std::move(prepared);
    } else if (crop.Equals(source.rect)) {
        // The whole picture already has the right size, so both caches share one frame.
        prepared_ = converted_;
    } else {
        // The size fits but the crop is only part of the picture. Narrowing the rectangle on a
        // copy avoids scaling and leaves `converted_` whole for later sizes.
        com_ptr<IContainer> prepared = CopyOfFrame(converted_.get());
        if (!prepared) return false;
        SetFrameRect(prepared.get(), &crop);
        prepared->LockStore();
        prepared_ = std::move(prepared);
    }
    return true;
}

// Brings the foreground to the target's size, given as displayed. A frame that already fits is
// returned itself with another reference, so the caller must only read the result.
com_ptr<IContainer> CVideoBackgroundMixer::ScaleForeground(IContainer* frame, int32_t tw, int32_t th,
                                                           bool with_alpha) {
    Picture source;
    if (!PictureOf(frame, &source)) return nullptr;
    if ((GetFrameFormatValue(frame) == kFormatI420A) != with_alpha) return nullptr;
    int32_t sw = tw, sh = th;
    if (Turned(source.rotation)) std::swap(sw, sh);
    // The returned frame may still have a rectangle that does not start at the origin, which is
    // why Place adds that corner.
    if (source.rect.width == sw && source.rect.height == sh) return com_ptr<IContainer>(frame);

    const uint64_t area = uint64_t{static_cast<uint32_t>(sw)} * static_cast<uint32_t>(sh);
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* d = nullptr;
    if (!EnsurePool(kPoolTag, &allocator_) ||
        !AllocExactBuffer(allocator_.get(), area * (with_alpha ? 5 : 3) / 2, &buffer, &d)) {
        return nullptr;
    }
    const AlphaPlanes src = At(source.planes, source.rect.x, source.rect.y);
    const AlphaPlanes dst = PlanesOfI420A(d, static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), 0, 0);
    const uint32_t src_size[2] = {static_cast<uint32_t>(source.rect.width), static_cast<uint32_t>(source.rect.height)};
    const uint32_t dst_size[2] = {static_cast<uint32_t>(sw), static_cast<uint32_t>(sh)};
    const bool scaled =
        with_alpha ? Special0E_D00(src.y, src.u, src.v, src.a, src.stride_y, src.stride_uv, src_size, dst.y, dst.u,
                                   dst.v, dst.a, dst.stride_y, dst.stride_uv, dst_size)
                   : Special0E_500(src.y, src.u, src.v, src.stride_y, src.stride_uv, src_size, dst.y, dst.u, dst.v,
                                   dst.stride_y, dst.stride_uv, dst_size);
    if (!scaled) return nullptr;
    com_ptr<IContainer> out = NewPictureFrame(buffer.get(), with_alpha ? kFormatI420A : kFormatI420,
                                              GetFrameInt_27A82BF8(frame), sw, sh, source.rotation);
    if (!out) return nullptr;
    SetFrameInt_69DF7BB1(out.get(), 0);
    out->LockStore();
    return out;
}

// Finds the visible part of the foreground in display orientation, turns it back to stored
// orientation, and writes that part over a copy of the background. Null means that no frame comes
// of it.
com_ptr<IContainer> CVideoBackgroundMixer::Place(IContainer* foreground, int32_t tx, int32_t ty, bool with_alpha,
                                                 const uint8_t* faces) {
    Picture fg, bg;
    if (!PictureOf(foreground, &fg) || !PictureOf(prepared_.get(), &bg)) return nullptr;
    const int32_t rotation = bg.rotation;
    const int32_t bw = bg.rect.width, bh = bg.rect.height;

    // Display orientation: the foreground at {tx, ty}, the background at the origin.
    int32_t fdw = fg.rect.width, fdh = fg.rect.height, bdw = bw, bdh = bh;
    if (Turned(fg.rotation)) std::swap(fdw, fdh);
    if (Turned(rotation)) std::swap(bdw, bdh);
    OrreryRect v;
    // `v` is the visible part within the output and `vf` the same part within the foreground. A
    // 640 wide foreground at x = -100 gives v.x = 0, a width of 540 and vf.x = 100.
    if (!Intersect(OrreryRect{tx, ty, fdw, fdh}, OrreryRect{0, 0, bdw, bdh}, &v)) return nullptr;
    OrreryRect vf{v.x - tx, v.y - ty, v.width, v.height};

    // Back to stored orientation.
    const int32_t back = (360 - rotation) % 360;
    vf = Rotate(back, fdw, fdh, vf);
    v = Rotate(back, bdw, bdh, v);
    // The foreground's corner is in stored coordinates, so it can be added only after the turn
    // back.
    vf.x += fg.rect.x;
    vf.y += fg.rect.y;

    com_ptr<IMemoryBuffer> buffer;
    uint8_t* d = nullptr;
    // Each result gets its own buffer, because the cached background must stay free of the person
    // for the next frame.
    if (!EnsurePool(kPoolTag, &allocator_) ||
        !AllocExactBuffer(allocator_.get(), uint64_t{static_cast<uint32_t>(bw)} * static_cast<uint32_t>(bh) * 3 / 2, &buffer,
                    &d)) {
        return nullptr;
    }
    const AlphaPlanes bsrc = At(bg.planes, bg.rect.x, bg.rect.y);
    const AlphaPlanes copy = PlanesOfI420A(d, static_cast<uint32_t>(bw), static_cast<uint32_t>(bh), 0, 0);
    // The background is copied in full first, since the alpha step below needs its pixels already
    // under the person.
    CopyI420(bsrc.y, bsrc.u, bsrc.v, bsrc.stride_y, bsrc.stride_uv, bsrc.stride_uv, copy.y, copy.u, copy.v,
             copy.stride_y, copy.stride_uv, copy.stride_uv, static_cast<uint32_t>(bw), static_cast<uint32_t>(bh));

    const AlphaPlanes from = At(fg.planes, vf.x, vf.y);
    AlphaPlanes onto = At(copy, v.x, v.y);
    const uint32_t size[2] = {static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height)};
    if (with_alpha) {
        // Whatever its name says, IsReady is the step that puts the person onto the copy, guided
        // by the alpha plane. When it returns false, the frame is dropped.
        if (!IsReady(from.y, from.u, from.v, from.a, from.stride_y, from.stride_uv, onto.y, onto.u, onto.v,
                     onto.stride_y, onto.stride_uv, size)) {
            return nullptr;
        }
    } else {
        // Without alpha the visible rectangle simply replaces the background beneath it.
        CopyI420(from.y, from.u, from.v, from.stride_y, from.stride_uv, from.stride_uv, onto.y, onto.u, onto.v,
                 onto.stride_y, onto.stride_uv, onto.stride_uv, size[0], size[1]);
    }
    com_ptr<IContainer> out =
        NewPictureFrame(buffer.get(), kFormatI420, GetFrameInt_27A82BF8(prepared_.get()), bw, bh, rotation);
    if (!out) return nullptr;
    // The face list is mapped to the composed picture in a new buffer, leaving the foreground's
    // list as it was. If that fails, no frame is returned, rather than one lacking its list.
    if (faces != nullptr) {
        com_ptr<IMemoryBuffer> mapped;
        uint8_t* list = nullptr;
        const int32_t whole[4] = {0, 0, bw, bh};
        const int32_t placed[4] = {v.x, v.y, fg.size.width, fg.size.height};
        if (!AllocExactBuffer(allocator_.get(), kFaceBlockBytes, &mapped, &list) ||
            !Special14(faces, list, whole, placed, whole) ||
            !SetAttributeBuffer(out.get(), key::face_block, mapped.get())) {
            return nullptr;
        }
    }
    return out;
}

}  // namespace Orrery
