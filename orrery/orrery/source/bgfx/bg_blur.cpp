/*
 * Turns an I420A frame into a blurred I420 frame and passes it to the connected input. Receive has
 * Blur check the frame, locate its planes, run the mask-guided blur into a pooled buffer and
 * describe the result in a new container, then delivers that under the output lock. The alpha
 * plane guides the blur but is not copied to the output. The incoming frame's items are left as
 * they were.
 */
#include "orrery/orrery/source/bgfx/bg_blur.h"

#include <new>

#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/bgfx/background_ids.h"

namespace Orrery {

namespace {
constexpr const char* kPoolTag = "CVideoBackgroundBlur::m_pAllocator";
constexpr int32_t kMemory = static_cast<int32_t>(FrameMode::memory);
}  // namespace

ErrorCode CVideoBackgroundBlur::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoBackgroundBlur();
    if (made == nullptr) return err::out_of_memory;
    // The adopted reference is the one added on the next line; it ends with this function, leaving
    // the caller only the reference from QueryInterface.
    com_ptr<CVideoBackgroundBlur> hold = com_ptr<CVideoBackgroundBlur>::adopt(made);
    made->CKplUnknown::AddRef();
    return made->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

CVideoBackgroundBlur::~CVideoBackgroundBlur() {
    // The output lets go of the next element before the algorithm instance is released.
    CVideoOutput::Disconnect();
    ReleaseAlgorithm();
}

ErrorCode CVideoBackgroundBlur::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Each pin interface is a separate base with its own address, so the cast has to pick the
    // right one before the pointer passes through void**.
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoBackgroundBlur::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> result = Blur(frame);
    if (!result) return err::failed;
    // The blur runs before the lock is taken, so the lock covers only the use of input_. With
    // nothing connected the result is dropped and the answer is still 0, and the answer of the
    // next element is ignored.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(result.get());
    return err::ok;
}

com_ptr<IContainer> CVideoBackgroundBlur::Blur(IContainer* frame) {
    // The frame test keeps every read of the valid rectangle inside the
    // buffer and admits only the four quarter-turn rotations.
    if (GetFrameFormatValue(frame) != kFormatI420A || !IsValidVideoFrame(frame, kMemory)) return nullptr;
    com_ptr<IMemoryBuffer> in_buffer;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!FramePicture(frame, &in_buffer, &data, &length)) return nullptr;
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect r = GetFrameRect(frame);
    const AlphaPlanes src = PlanesOfI420A(data, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                                          static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y));
    const auto w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);

    com_ptr<IMemoryBuffer> buffer;
    uint8_t* d = nullptr;
    // I420 takes 3/2 bytes per pixel, so a 320x240 area needs 115200 bytes, whatever the size of
    // the full input picture.
    if (!EnsurePool(kPoolTag, &allocator_) || !AllocExactBuffer(allocator_.get(), uint64_t{w} * h * 3 / 2, &buffer, &d)) {
        return nullptr;
    }
    // The buffer has no room for an alpha plane, so dst.a points just past its end and is left
    // unused.
    const AlphaPlanes dst = PlanesOfI420A(d, w, h, 0, 0);
    const uint32_t region[2] = {w, h};
    // The mask is read with the luma stride, as it has full resolution. Rows are w bytes apart in
    // the output but a full picture width apart in the input.
    if (!BlurWithMask(GetFrameRotationValue(frame), src.y, src.u, src.v, src.a, src.stride_y, src.stride_uv, dst.y,
                      dst.u, dst.v, dst.stride_y, dst.stride_uv, region)) {
        return nullptr;
    }
    com_ptr<IContainer> out = CopyOfFrame(frame);
    if (!out) return nullptr;
    const OrrerySize out_size{r.width, r.height};
    out->DeleteItem(key::deliver_adaptor_flag);
    SetFrameBuffer(out.get(), buffer.get());
    // Format and size must follow the new buffer: the copied items still describe an I420A picture
    // of the input's size.
    SetFrameFormat(out.get(), kFormatI420);
    SetFrameSize(out.get(), &out_size);
    // The crop is already applied, so the old rectangle would select the wrong area of the smaller
    // picture.
    out->DeleteItem(key::video_rect);
    out->LockStore();
    return out;
}

ErrorCode CreateVideoBackgroundBlur(IKplUnknown** out) { return CVideoBackgroundBlur::Create(out); }

}  // namespace Orrery
