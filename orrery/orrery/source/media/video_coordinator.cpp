/*
 * Forwards video frames to the connected input, first shrinking I420 and YV12 pictures that exceed
 * the size limits the input reports. Receive sends hardware frames on untouched; a memory frame is
 * validated, then measured against the limits by Fit, which either builds a smaller replacement or
 * leaves the original to be delivered. The limits query, the fitting and the delivery run under
 * one hold of the output's lock, so all three concern the same input.
 */
#include "orrery/orrery/source/media/video_coordinator.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace Orrery {

namespace {

ErrorCode CreateVideoCoordinatorElement(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    const ErrorCode r = CVideoCoordinator::Create(element.put());
    if (Failed(r)) return r;
    // The com_ptr gives up its own reference on return, so the caller holds just the one
    // QueryInterface added.
    return element->QueryInterface(iid, out);
}

bool IsHardwareFrame(IContainer* frame) {
    void* accel = nullptr;
    if (Failed(frame->GetUnknown(key::video_accel_frame, IID_IVideoAccelFrame, &accel)) || accel == nullptr) {
        return false;
    }
    // The lookup hands over a reference; it is returned at once because only the presence of the
    // item matters.
    static_cast<IVideoAccelFrame*>(accel)->Release();
    return true;
}

// The target of a scale into limits {W, H} keeping the proportions of w x h,
// each side made even.
OrrerySize FitInto(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h) {
    const float a = static_cast<float>(w) / static_cast<float>(h);
    const float limit = static_cast<float>(max_w) / static_cast<float>(max_h);
    uint32_t tw = max_w;
    uint32_t th = max_h;
    // The side that binds keeps its limit and the other follows: 1080 x 1920 into 1280 x 720 has a
    // = 0.5625 against 1.78, so the width becomes 720 x 0.5625 = 405, then 404 after the even
    // rounding.
    if (a > limit) {
        th = static_cast<uint32_t>(static_cast<float>(max_w) / a);
    } else if (a < limit) {
        tw = static_cast<uint32_t>(static_cast<float>(max_h) * a);
    }
    tw &= ~1u;
    th &= ~1u;
    return OrrerySize{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
}

}  // namespace

void RegisterVideoCoordinatorCreator() {
    RegisterElementCreator(FactorySlot::VideoCoordinator, &CreateVideoCoordinatorElement);
}

ErrorCode CVideoCoordinator::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoCoordinator();
    if (element == nullptr) return err::out_of_memory;
    // This temporary reference keeps the element alive during setup. Releasing it at the end
    // leaves the caller's reference alone, or none if the allocator or the query failed.
    element->CKplUnknown::AddRef();
    ErrorCode r = err::failed;
    if (element->AttachFrameAllocator()) r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

ErrorCode CVideoCoordinator::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Going through one fixed base gives the same IKplUnknown pointer on each query, which
    // COM-style identity comparison relies on.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IInputGuard*>(this), out);
    if (iid == IID_IVideoAccelInput) return Answer(static_cast<IVideoAccelInput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

ErrorCode CVideoCoordinator::QueryAccel(int32_t* kind, uint64_t* param) {
    // The downstream answer travels only through kind and param; the result is err::ok in any
    // case.
    output_.QueryAccel(kind, param);
    return err::ok;
}

// The caller must hold the output's lock. No input, an input without the query interface or a
// failed query all leave both sides unlimited.
void CVideoCoordinator::LimitsLocked(uint32_t limits[2]) {
    limits[0] = limits[1] = kNoLimit;
    if (output_.input_ == nullptr) return;
    com_ptr<IVideoInputQuery> query;
    if (Failed(output_.input_->QueryInterface(IID_IVideoInputQuery, reinterpret_cast<void**>(query.put())))) return;
    // A separate array keeps values written by a failing query out of the result, and a side the
    // input leaves unwritten stays unlimited.
    uint32_t answer[2] = {kNoLimit, kNoLimit};
    if (query && Succeeded(query->QueryLimits(answer))) {
        limits[0] = answer[0];
        limits[1] = answer[1];
    }
}

void CVideoCoordinator::GetDownstreamLimits(uint32_t limits[2]) {
    // Receive already holds this lock and therefore calls LimitsLocked directly.
    CAutoLock hold(output_.lock_);
    LimitsLocked(limits);
}

// Returns a new frame whose reference the caller must release. Null means the original is to be
// delivered, whether it already fits, has another format or a step here failed.
IContainer* CVideoCoordinator::Fit(IContainer* frame, const uint32_t limits[2]) {
    const int32_t format = GetFrameFormatValue(frame);
    if (format != kFormatI420 && format != kFormatYV12) return nullptr;
    const OrrerySize size = GetFrameSize(frame);
    const auto width = static_cast<uint32_t>(size.width);
    const auto height = static_cast<uint32_t>(size.height);
    // The full frame size is tested, not the valid rect. With limits of 1920 x 1080, a 1920 x 1088
    // frame goes on even if its rect is 1920 x 1080, and is then cropped rather than scaled.
    if (width <= limits[0] && height <= limits[1]) return nullptr;

    IMemoryBufferAllocator* allocator = FrameAllocator();
    uint8_t* data = GetFrameData(frame);
    if (allocator == nullptr || data == nullptr) return nullptr;
    const OrreryRect rect = GetFrameRect(frame);
    const auto w = static_cast<uint32_t>(rect.width);
    const auto h = static_cast<uint32_t>(rect.height);
    // The valid rect is even in position and size (checked on entry).
    const uint64_t luma_size = static_cast<uint64_t>(width) * height;
    // For width 1920 and a rect at (16, 8) this is (16 + 7680) / 2 = 3848, the same as chroma row
    // 4 x 960 plus column 8.
    const uint64_t chroma_offset = (static_cast<uint64_t>(rect.x) + static_cast<uint64_t>(rect.y) * width / 2) / 2;
    const uint8_t* src_y = data + static_cast<uint64_t>(rect.y) * width + rect.x;
    const uint8_t* src_c1 = data + luma_size + chroma_offset;
    // The planes are taken in memory order and written back in that order, so I420 and YV12 need
    // no separate handling.
    const uint8_t* src_c2 = data + luma_size + luma_size / 4 + chroma_offset;
    const auto stride = static_cast<int32_t>(width);

    const bool crop = w <= limits[0] && h <= limits[1];
    const OrrerySize target = crop ? OrrerySize{rect.width, rect.height} : FitInto(w, h, limits[0], limits[1]);
    // A limit of 0 or 1 ends as a zero side after the even rounding.
    if (target.width <= 0 || target.height <= 0) return nullptr;
    const auto tw = static_cast<uint32_t>(target.width);
    const auto th = static_cast<uint32_t>(target.height);
    const uint64_t bytes = static_cast<uint64_t>(tw) * th * 3 / 2;
    // The allocator takes a 32-bit length, so the product is formed in 64 bits and checked before
    // narrowing.
    if (bytes > UINT32_MAX) return nullptr;

    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer) return nullptr;
    uint8_t* out = nullptr;
    if (Failed(buffer->GetData(&out)) || out == nullptr) return nullptr;
    buffer->SetLength(static_cast<uint32_t>(bytes));
    uint8_t* dst_y = out;
    uint8_t* dst_c1 = out + static_cast<uint64_t>(tw) * th;
    uint8_t* dst_c2 = dst_c1 + static_cast<uint64_t>(tw) * th / 4;
    const auto dst_stride = static_cast<int32_t>(tw);
    // The scaled target keeps the picture's proportions: an exactly
    // proportional shrink (1920 x 1080 into 1280 x 720) takes the bilinear
    // scaler with its fixed-ratio kernels, one whose even rounding changed the
    // proportions the cubic resampler.
    if (crop) {
        CopyI420(src_y, src_c1, src_c2, stride, stride / 2, stride / 2, dst_y, dst_c1, dst_c2, dst_stride,
                 dst_stride / 2, dst_stride / 2, tw, th);
    } else if (!ScaleI420(src_y, src_c1, src_c2, stride, stride / 2, w, h, dst_y, dst_c1, dst_c2, dst_stride,
                          dst_stride / 2, tw, th)) {
        return nullptr;
    }

    auto* fitted = new (std::nothrow) CContainer();
    if (fitted == nullptr) return nullptr;
    IContainer* result = fitted;
    // This reference passes to the caller on success and is released below on failure.
    result->AddRef();
    const OrreryRect valid{0, 0, target.width, target.height};
    // The copy of all items has to come first: the buffer, size and rect set after it replace the
    // source's values, while its other items carry over.
    if (Failed(frame->CopyAllItemsTo(result)) || !SetFrameBuffer(result, buffer.get()) ||
        !SetFrameSize(result, &target) || !SetFrameRect(result, &valid)) {
        result->Release();
        return nullptr;
    }
    return result;
}

ErrorCode CVideoCoordinator::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    // Hardware frames branch off before the validation, which asks for a frame in memory, and no
    // limits are applied to them.
    if (IsHardwareFrame(frame)) {
        CAutoLock hold(output_.lock_);
        if (output_.input_ != nullptr) output_.input_->Receive(frame);
        return err::ok;
    }
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;

    CAutoLock hold(output_.lock_);
    // An unconnected output is no error; the frame is simply dropped.
    if (output_.input_ == nullptr) return err::ok;
    uint32_t limits[2];
    LimitsLocked(limits);
    IContainer* fitted = Fit(frame, limits);
    if (fitted == nullptr) {
        output_.input_->Receive(frame);
    } else {
        output_.input_->Receive(fitted);
        // Drops the reference Fit returned, once the input's Receive has come back.
        fitted->Release();
    }
    return err::ok;
}

}  // namespace Orrery
