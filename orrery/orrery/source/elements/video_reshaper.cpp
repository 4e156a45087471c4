/*
 * Fits each picture into an output size picked from the stored limits, giving I420 with black
 * around the picture. Receive checks the frame, then either re-sends the held output for a
 * repeated frame or runs Process, which converts BGR, turns the picture, scales it into a cleared
 * buffer and wraps that in a new container. OutputSize picks the size or decides that the frame
 * passes through untouched. The last output stays in held_ until the next frame that is not a
 * repeat, a change of limits, or a connect or disconnect. Receive, SetSizeLimits and the
 * connection hooks share this state under lock_.
 */
#include "orrery/orrery/source/elements/video_reshaper.h"

#include <new>
#include <utility>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/picture_input.h"

namespace Orrery {

namespace {

bool GetBool(IContainer* frame, const IID& key) {
    bool value = false;
    frame->GetBool(key, &value);
    return value;
}

}  // namespace

ErrorCode CVideoReshaper::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoReshaper();
    if (element == nullptr) return err::out_of_memory;
    // The element needs a reference of its own before Init, so that Release on the failure path
    // destroys it. On success QueryInterface adds the caller's reference and this one is dropped.
    element->CKplUnknown::AddRef();
    if (!element->Init()) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CVideoReshaper::CVideoReshaper() { lock_.Init(0); }

CVideoReshaper::~CVideoReshaper() {
    CVideoOutput::Disconnect();
    conversion_.Free();
    rotation_.Free();
    ReleaseAlgorithm();
    if (held_ != nullptr) held_->Release();
}

bool CVideoReshaper::Init() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    uint32_t alignment = 0;
    if (!allocator || Failed(allocator->GetAlignment(&alignment)) || alignment < 16 || alignment % 16 != 0) {
        return false;
    }
    allocator_ = std::move(allocator);
    limits_ = {};
    held_ = nullptr;
    return true;
}

ErrorCode CVideoReshaper::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The class inherits IKplUnknown along several paths, so a direct cast would be ambiguous.
    // Going through CKplUnknown also gives the same identity pointer on every query.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoReshaper) return Answer(static_cast<IVideoReshaper*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

void CVideoReshaper::DropHeld() {
    if (held_ != nullptr) held_->Release();
    held_ = nullptr;
}

void CVideoReshaper::OnConnected() {
    CAutoLock hold(lock_);
    // A repeated frame from a new upstream must not bring back a picture of the former one.
    DropHeld();
}

void CVideoReshaper::OnDisconnected() {
    CAutoLock hold(lock_);
    DropHeld();
    conversion_.Free();
    rotation_.Free();
}

ErrorCode CVideoReshaper::SetSizeLimits(uint32_t max_width, uint32_t max_height, uint32_t min_width,
                                        uint32_t min_height) {
    // Maximum widths round down and minimum widths up, so 1366 becomes 1360 and 100 becomes 112. A
    // maximum width below 16 becomes 0, which OutputSize reads as no maximum.
    const Limits next{max_width & ~15u, max_height & ~1u, RoundUpTo(min_width, 16), RoundUpTo(min_height, 2)};
    CAutoLock hold(lock_);
    if (next.max_width != limits_.max_width || next.max_height != limits_.max_height ||
        next.min_width != limits_.min_width || next.min_height != limits_.min_height) {
        DropHeld();
    }
    limits_ = next;
    return err::ok;
}

bool CVideoReshaper::OutputSize(const Limits& l, const OrrerySize& size, const OrreryRect& rect, int32_t rotation,
                                OrrerySize* output, OrreryRect* destination) {
    const bool max_set = l.max_width != 0 && l.max_height != 0;
    const bool min_set = l.min_width != 0 && l.min_height != 0;
    float aspect = 0;
    if (min_set) {
        aspect = static_cast<float>(l.min_width) / static_cast<float>(l.min_height);
    } else if (max_set) {
        aspect = static_cast<float>(l.max_width) / static_cast<float>(l.max_height);
    } else {
        return false;
    }
    // The limits apply to the picture as it will be seen, so the rectangle is turned first: 1280
    // by 720 at a quarter turn is tested as 720 by 1280.
    const OrreryRect turned = Rotate(rotation, size.width, size.height, rect);
    const auto w = static_cast<uint32_t>(turned.width), h = static_cast<uint32_t>(turned.height);
    if (w == 0 || h == 0) return false;
    uint32_t W = 0, H = 0;
    // One side over the maximum is enough to take the maximum size; the minimum is taken only when
    // both sides are under it.
    if (max_set && (w > l.max_width || h > l.max_height)) {
        W = l.max_width, H = l.max_height;
    } else if (min_set && w < l.min_width && h < l.min_height) {
        W = l.min_width, H = l.min_height;
    } else {
        const float s = static_cast<float>(w) / static_cast<float>(h);
        if (s == aspect) return false;
        // The side that falls short is extended to the limits' proportions. With a maximum of 1280
        // by 720 and no minimum, 640 by 480 gives 480 * 1.778 + 0.5 = 853, rounded up to 864, then
        // 864 / 1.778 + 0.5 = 486, so the output is 864 by 486.
        const double wide = s > aspect ? static_cast<double>(w) : static_cast<double>(static_cast<float>(h) * aspect + 0.5f);
        // Above the largest multiple of 16 that 32 bits hold, rounding up would wrap, so the width
        // is capped there.
        W = wide >= 4294967280.0 ? 0xFFFFFFF0u : RoundUpTo(static_cast<uint32_t>(wide), 16);
        const double high = static_cast<double>(static_cast<float>(W) / aspect + 0.5f);
        H = high >= 4294967294.0 ? 0xFFFFFFFEu : RoundUpTo(static_cast<uint32_t>(high), 2);
        // An unset maximum counts as 0 here.
        if (W > l.max_width || H > l.max_height) W = l.max_width, H = l.max_height;
        // With only a minimum set, the step above has just made the size 0 by 0, and this raises
        // it to the minimum.
        if (W < l.min_width || H < l.min_height) W = l.min_width, H = l.min_height;
    }
    if (W == 0 || H == 0 || W > 0x7FFFFFFF || H > 0x7FFFFFFF) return false;
    *output = {static_cast<int32_t>(W), static_cast<int32_t>(H)};
    *destination = FitAspectUnsigned(OrrerySize{static_cast<int32_t>(w), static_cast<int32_t>(h)},
                                     OrreryRect{0, 0, static_cast<int32_t>(W), static_cast<int32_t>(H)});
    return true;
}

void CVideoReshaper::Deliver(IContainer* frame) {
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

ErrorCode CVideoReshaper::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    const int32_t format = GetFrameFormatValue(frame);
    if (!IsShapedInputFormat(format)) return err::invalid_argument;
    CAutoLock hold(lock_);
    // A repeated frame costs no conversion or scaling while an output is held. If a change of
    // limits dropped it, the frame is processed in full below.
    if (GetBool(frame, key::video_repeated) && held_ != nullptr) {
        com_ptr<IContainer> repeat;
        if (!MakeRepeatedCopy(held_, frame, repeat.put())) return err::failed;
        Deliver(repeat.get());
        return err::ok;
    }
    // Dropped before processing, so a failure leaves nothing held and a later repeated frame
    // cannot bring back an older picture.
    DropHeld();
    com_ptr<IContainer> out;
    const ErrorCode made = Process(frame, out.put());
    if (made != err::ok) return made;
    Deliver(out.get());
    held_ = out.detach();
    return err::ok;
}

ErrorCode CVideoReshaper::Process(IContainer* frame, IContainer** out) {
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect frame_rect = GetFrameRect(frame);
    const int32_t rotation = GetFrameRotationValue(frame);
    OrrerySize output;
    OrreryRect destination;
    if (!OutputSize(limits_, size, frame_rect, rotation, &output, &destination)) {
        // The caller releases what it gets, so the untouched frame needs an extra reference;
        // Receive then holds the input itself for repeats.
        frame->AddRef();
        *out = frame;
        return err::ok;
    }
    const int32_t format = GetFrameFormatValue(frame);
    int32_t range = GetFrameInt_27A82BF8(frame);
    I420View p;
    if (format == kFormatI420 || format == kFormatYV12) {
        p = ViewOfPlanarFrame(frame);
    } else {
        if (!ConvertBgr24Frame(*this, frame, conversion_, &p)) return err::failed;
        range = 0;
    }

    if (rotation != 0) {
        // A BGR picture already sits padded in the conversion block; only
        // planar input is padded there, so the block is free for it.
        if (!rotation_.Resize(TurnedBytes(p)) || !TurnPicture(*this, rotation, conversion_, rotation_.Data(), &p)) {
            return err::failed;
        }
    }

    const bool keep_sharp = GetBool(frame, key::video_keep_sharp);
    const auto OW = static_cast<uint32_t>(output.width), OH = static_cast<uint32_t>(output.height);
    // I420 takes one and a half bytes a pixel: 864 by 486 needs 629856. The 64-bit product keeps
    // large sizes from wrapping before the check.
    const uint64_t bytes = uint64_t{OW} * OH * 3 / 2;
    if (bytes > UINT32_MAX) return err::failed;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(&dst)) || dst == nullptr) {
        return err::failed;
    }
    uint8_t *dy, *du, *dv;
    LayI420(dst, OW, OH, &dy, &du, &dv);
    const auto sy = static_cast<int32_t>(OW), suv = static_cast<int32_t>(OW / 2);
    // Black goes over the whole buffer first; the scaled picture then covers its rectangle and the
    // rest stays as the bars.
    FillI420(dy, du, dv, sy, suv, suv, OW, OH, 0, 128, 128);
    // Corners of the two rectangles; scaled sizes even.
    const OrreryRect& s = p.rect;
    // Chroma has half the size on both axes, so the sides are cut to even; a side of one pixel
    // becomes 0 and fails below.
    const uint32_t sw = static_cast<uint32_t>(s.width) & ~1u, sh = static_cast<uint32_t>(s.height) & ~1u;
    const uint32_t dw = static_cast<uint32_t>(destination.width) & ~1u;
    const uint32_t dh = static_cast<uint32_t>(destination.height) & ~1u;
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return err::failed;
    const auto sx = static_cast<uint32_t>(s.x), syy = static_cast<uint32_t>(s.y);
    const auto dx = static_cast<uint32_t>(destination.x), dyy = static_cast<uint32_t>(destination.y);
    const uint8_t* from_y = p.y + int64_t{p.stride_y} * syy + sx;
    const uint8_t* from_u = p.u + int64_t{p.stride_uv} * (syy / 2) + sx / 2;
    const uint8_t* from_v = p.v + int64_t{p.stride_uv} * (syy / 2) + sx / 2;
    uint8_t* to_y = dy + uint64_t{OW} * dyy + dx;
    uint8_t* to_u = du + uint64_t{OW / 2} * (dyy / 2) + dx / 2;
    uint8_t* to_v = dv + uint64_t{OW / 2} * (dyy / 2) + dx / 2;
    const bool scaled = keep_sharp ? ScaleI420Keep(from_y, from_u, from_v, p.stride_y, p.stride_uv, sw, sh, to_y,
                                                   to_u, to_v, sy, suv, dw, dh)
                                   : ScaleI420(from_y, from_u, from_v, p.stride_y, p.stride_uv, sw, sh, to_y, to_u,
                                               to_v, sy, suv, dw, dh);
    if (!scaled || Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) return err::failed;

    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return err::failed;
    com_ptr<IContainer> result(made);
    // The frame's rotation is not carried over, since the pixels are already turned.
    if (!SetFrameBuffer(made, buffer.get()) || !SetFrameFormat(made, kFormatI420) || !SetFrameInt_27A82BF8(made, range) ||
        !SetFrameSize(made, &output) || !SetFrameInt_69DF7BB1(made, GetFrameInt_69DF7BB1(frame)) ||
        (keep_sharp && Failed(made->SetBool(key::video_keep_sharp, true)))) {
        return err::failed;
    }
    made->LockStore();
    *out = result.detach();
    return err::ok;
}

}  // namespace Orrery
