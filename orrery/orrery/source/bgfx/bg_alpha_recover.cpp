/*
 * Joins two pictures of equal size into one: colour from the incoming I420 frame, alpha from the
 * frame last given to SetAlphaFrame. The aggregated grabber receives frames on its pins and calls
 * OnVideoFrameCB for each, which checks both frames, copies the planes into a pooled buffer and
 * wraps that in a new container. The source must therefore be set before a frame arrives and stay
 * unchanged until the callback returns. Neither input frame is modified.
 */
#include "orrery/orrery/source/bgfx/bg_alpha_recover.h"

#include <new>

#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/image_kernels.h"

namespace Orrery {

namespace {
constexpr const char* kPoolTag = "CVideoAlphaRecover::m_pAllocator";
constexpr int32_t kMemory = static_cast<int32_t>(FrameMode::memory);
}  // namespace

ErrorCode CVideoAlphaRecover::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoAlphaRecover();
    if (made == nullptr) return err::out_of_memory;
    // `hold` adopts the reference that the next line adds, so every return below gives it up: a
    // failure destroys the object, while on success the reference from QueryInterface keeps it
    // alive.
    com_ptr<CVideoAlphaRecover> hold = com_ptr<CVideoAlphaRecover>::adopt(made);
    made->CKplUnknown::AddRef();
    if (CVideoFrameGrabber::Create(made, static_cast<CKplUnknown*>(made), &made->grabber_) != err::ok ||
        made->grabber_ == nullptr) {
        return err::failed;
    }
    return made->QueryInterface(IID_IVideoAlphaRecover, reinterpret_cast<void**>(out));
}

CVideoAlphaRecover::~CVideoAlphaRecover() {
    if (grabber_ != nullptr) grabber_->Release();
}

ErrorCode CVideoAlphaRecover::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoAlphaRecover) return Answer(static_cast<IVideoAlphaRecover*>(this), out);
    // Pin requests go to the grabber's own unknown, so the pins appear to belong to this object.
    // While grabber_ is still null, the request falls through to the base class.
    if ((iid == IID_IVideoInput || iid == IID_IVideoInputGuard || iid == IID_IVideoOutput) && grabber_ != nullptr) {
        return grabber_->QueryInterface(iid, out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoAlphaRecover::SetAlphaFrame(IContainer* frame) {
    // Only the format is tested here; the buffer and the size are checked per frame in
    // OnVideoFrameCB.
    if (frame != nullptr && GetFrameFormatValue(frame) != kFormatI420A) return err::invalid_argument;
    if (frame != source_.get()) source_ = com_ptr<IContainer>(frame);
    return err::ok;
}

uint32_t CVideoAlphaRecover::OnVideoFrameCB(IContainer* in, IContainer** out) {
    // A plain pointer is enough because source_ keeps the reference, provided that SetAlphaFrame
    // is not called during the join.
    IContainer* const source = source_.get();
    if (source == nullptr || in == nullptr) return static_cast<uint32_t>(err::invalid_argument);
    // The source is checked as a picture in memory as well (its format alone
    // says nothing about its buffer), so both reads below stay inside.
    if (!IsValidVideoFrame(in, kMemory) || GetFrameFormatValue(in) != kFormatI420 ||
        !IsValidVideoFrame(source, kMemory) || GetFrameFormatValue(source) != kFormatI420A) {
        return static_cast<uint32_t>(err::invalid_argument);
    }
    // Both attributes must agree, so that a mask is not laid over a picture with another rotation.
    if (GetFrameInt_69DF7BB1(in) != GetFrameInt_69DF7BB1(source) ||
        GetFrameRotationValue(in) != GetFrameRotationValue(source)) {
        return static_cast<uint32_t>(err::invalid_argument);
    }
    const OrreryRect r = GetFrameRect(in);
    const OrreryRect ra = GetFrameRect(source);
    // Only the sizes must match, not the origins, since each frame's planes are offset by its own
    // rectangle. A 320x240 area at (16, 8) of a 640x480 source fits a plain 320x240 input.
    if (r.width != ra.width || r.height != ra.height) return static_cast<uint32_t>(err::invalid_argument);

    com_ptr<IMemoryBuffer> in_buffer, source_buffer;
    uint8_t *in_data = nullptr, *source_data = nullptr;
    uint32_t in_length = 0, source_length = 0;
    if (!FramePicture(in, &in_buffer, &in_data, &in_length) ||
        !FramePicture(source, &source_buffer, &source_data, &source_length)) {
        return static_cast<uint32_t>(err::invalid_argument);
    }
    const OrrerySize size = GetFrameSize(in);
    const OrrerySize size_a = GetFrameSize(source);
    const auto w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
    // `in` has no alpha plane, but its Y, U and V planes lie where they would in I420A, so the
    // same helper serves. src.a points past the I420 picture and must not be read.
    const AlphaPlanes src = PlanesOfI420A(in_data, static_cast<uint32_t>(size.width),
                                          static_cast<uint32_t>(size.height), static_cast<uint32_t>(r.x),
                                          static_cast<uint32_t>(r.y));
    const AlphaPlanes alpha = PlanesOfI420A(source_data, static_cast<uint32_t>(size_a.width),
                                            static_cast<uint32_t>(size_a.height), static_cast<uint32_t>(ra.x),
                                            static_cast<uint32_t>(ra.y));

    com_ptr<IMemoryBuffer> buffer;
    uint8_t* d = nullptr;
    // Full-size Y and alpha planes plus two quarter-size chroma planes make 5/2 bytes per pixel:
    // 320x240 needs 76800 + 19200 + 19200 + 76800 = 192000. Widening w first keeps the product
    // from overflowing 32 bits.
    if (!EnsurePool(kPoolTag, &allocator_) || !AllocExactBuffer(allocator_.get(), uint64_t{w} * h * 5 / 2, &buffer, &d)) {
        return static_cast<uint32_t>(err::out_of_memory);
    }
    const AlphaPlanes dst = PlanesOfI420A(d, w, h, 0, 0);
    CopyI420(src.y, src.u, src.v, src.stride_y, src.stride_uv, src.stride_uv, dst.y, dst.u, dst.v, dst.stride_y,
             dst.stride_uv, dst.stride_uv, w, h);
    // The alpha plane has full resolution, so it is copied with the luma strides and the full w
    // and h.
    CopyPlane(alpha.a, alpha.stride_y, dst.a, dst.stride_y, w, h);

    // Starting from a copy of `in` carries its other items over; only those describing the picture
    // are replaced below.
    com_ptr<IContainer> result = CopyOfFrame(in);
    if (!result) return static_cast<uint32_t>(err::out_of_memory);
    const OrrerySize out_size{r.width, r.height};
    SetFrameBuffer(result.get(), buffer.get());
    SetFrameFormat(result.get(), kFormatI420A);
    SetFrameSize(result.get(), &out_size);
    // The new buffer holds just the valid area, starting at (0, 0), so a rectangle in the input's
    // coordinates would no longer fit it.
    result->DeleteItem(key::video_rect);
    // Locking comes after the last change to the items, and `out` is written only once nothing can
    // fail any more.
    result->LockStore();
    *out = result.detach();
    return 0;
}

ErrorCode CreateVideoAlphaRecover(IKplUnknown** out) { return CVideoAlphaRecover::Create(out); }

}  // namespace Orrery
