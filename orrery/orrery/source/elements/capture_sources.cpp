/*
 * Feeds pictures supplied by the caller into the video graph. The capturer copies raw bytes into a
 * buffer from the shared allocator, describes them with frame attributes and stamps the clock
 * time. It then crops, marks rotation and delivers under its output lock. The external source
 * starts from a finished frame instead, so it only copies the items, re-stamps and validates
 * before delivering. In both, a frame's store is locked after its last attribute is written and
 * before the input receives it.
 */
#include "orrery/orrery/source/elements/capture_sources.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

// ---- dummy capturer

CDummyVideoCapturer::~CDummyVideoCapturer() {
    clock_ = nullptr;
    allocator_ = nullptr;
    CVideoOutput::Disconnect();
}

ErrorCode CDummyVideoCapturer::Create(const VideoFormatDesc* format, float frame_rate, IVideoCapturer** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CDummyVideoCapturer();
    if (made == nullptr) return err::out_of_memory;
    // adopt takes the pointer without counting it, so the AddRef below supplies the reference this
    // holder gives back. Each early return then destroys the capturer, and on success the final
    // query adds the caller's own reference.
    com_ptr<CDummyVideoCapturer> capturer = com_ptr<CDummyVideoCapturer>::adopt(made);
    made->CKplUnknown::AddRef();
    if (format == nullptr || format->format <= 0 ||
        !IsValidPictureFormat(format->format, format->colour_range, {format->width, format->height})) {
        return err::failed;
    }
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IClock>* clock = runtime.Clock();
    if (clock == nullptr || !clock->pointer) return err::failed;
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return err::failed;
    // The allocator gets its own reference here, before the box is handed back, so the capturer
    // does not depend on the box afterwards.
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    if (!allocator) return err::failed;
    made->clock_ = clock->pointer;
    made->allocator_ = allocator;
    made->format_ = *format;
    made->frame_rate_ = frame_rate;
    return made->QueryInterface(IID_IVideoCapturer, reinterpret_cast<void**>(out));
}

ErrorCode CDummyVideoCapturer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // IVideoCapturer derives from IVideoOutput, so one pointer serves both ids.
    if (iid == IID_IVideoCapturer || iid == IID_IVideoOutput) return Answer(static_cast<IVideoCapturer*>(this), out);
    if (iid == IID_IVideoCapturer_ExternalSource) return Answer(static_cast<IVideoCapturer_ExternalSource*>(this), out);
    if (iid == IID_IVideoCapCropping) return Answer(static_cast<IVideoCapCropping*>(this), out);
    if (iid == IID_IVideoCapRotation) return Answer(static_cast<IVideoCapRotation*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CDummyVideoCapturer::Start() {
    CAutoLock hold(CVideoOutput::lock_);
    started_ = true;
    return err::ok;
}

ErrorCode CDummyVideoCapturer::Stop() {
    // PushFrame holds this lock from its test of the flag to the end of the delivery. A Stop from
    // another thread therefore waits for a frame under way, and none follows until the next Start.
    CAutoLock hold(CVideoOutput::lock_);
    started_ = false;
    return err::ok;
}

ErrorCode CDummyVideoCapturer::GetFormat(VideoFormatDesc* format, float* frame_rate) {
    if (format == nullptr && frame_rate == nullptr) return err::invalid_argument;
    // Read without the lock, since both values are written only in Create, before the caller has
    // the pointer.
    if (format != nullptr) *format = format_;
    if (frame_rate != nullptr) *frame_rate = frame_rate_;
    return err::ok;
}

ErrorCode CDummyVideoCapturer::SetCropMode(int32_t mode) {
    CAutoLock hold(CVideoOutput::lock_);
    // Also marks the cached crop stale, so the next frame delivered is cropped for the new mode.
    // The lock keeps this from happening halfway through a frame's crop.
    CVideoCapCropping::SetMode(mode);
    return err::ok;
}

ErrorCode CDummyVideoCapturer::GetCropMode(int32_t* out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(CVideoOutput::lock_);
    *out = CVideoCapCropping::Mode();
    return err::ok;
}

ErrorCode CDummyVideoCapturer::SetRotation(int32_t code) {
    CAutoLock hold(CVideoOutput::lock_);
    // The code is stored unchecked and reads back as given: 7 is returned as 7, though frames are
    // then marked with 0 degrees.
    CVideoCapRotation::SetCode(code);
    return err::ok;
}

ErrorCode CDummyVideoCapturer::GetRotation(int32_t* out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(CVideoOutput::lock_);
    *out = CVideoCapRotation::Code();
    return err::ok;
}

ErrorCode CDummyVideoCapturer::PushFrame(const void* data, uint32_t length) {
    if (data == nullptr) return err::invalid_argument;
    const OrrerySize size{format_.width, format_.height};
    // The whole picture is passed as the valid rectangle, so the length is checked against the
    // full size and not against the later crop.
    if (!IsValidPictureBuffer(format_.format, format_.colour_range, size, {0, 0, size.width, size.height}, length)) {
        return err::invalid_argument;
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* bytes = nullptr;
    if (Failed(allocator_->Alloc(length, buffer.put())) || !buffer || Failed(buffer->GetData(&bytes)) ||
        bytes == nullptr) {
        return err::out_of_memory;
    }
    // After this copy the frame no longer depends on the caller's memory, which may be reused once
    // the call returns.
    std::memcpy(bytes, data, length);
    buffer->SetLength(length);
    com_ptr<IContainer> frame;
    if (CreateContainer(frame.put()) != err::ok || !frame) return err::out_of_memory;
    IContainer* f = frame.get();
    SetFrameBuffer(f, buffer.get());
    SetFrameFormat(f, format_.format);
    SetFrameInt_27A82BF8(f, format_.colour_range);
    SetFrameSize(f, &size);
    SetFrameInt_69DF7BB1(f, static_cast<int32_t>(clock_->GetTime()));
    f->SetFloat(key::video_frame_rate, frame_rate_);
    // Taken only now, so allocation and copying do not hold up settings calls or another push.
    CAutoLock hold(CVideoOutput::lock_);
    // Tested after the frame is built, so a stopped capturer still reports bad arguments and
    // failed allocations, but drops a good frame with success.
    if (!started_) return err::ok;
    ApplyCrop(f);
    ApplyRotation(f);
    // Crop and rotation are attributes too, so they have to be written before the store is locked.
    f->LockStore();
    if (input_ != nullptr) input_->Receive(f);
    return err::ok;
}

// ---- unrestricted external source

CUnrestrictedExternalVideoSource::~CUnrestrictedExternalVideoSource() {
    clock_ = nullptr;
    CVideoOutput::Disconnect();
}

ErrorCode CUnrestrictedExternalVideoSource::Create(IUnrestrictedExternalVideoSource** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CUnrestrictedExternalVideoSource();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CUnrestrictedExternalVideoSource> source = com_ptr<CUnrestrictedExternalVideoSource>::adopt(made);
    made->CKplUnknown::AddRef();
    // No allocator is fetched here, because pushed frames arrive with their picture already in
    // place.
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) return err::failed;
    made->clock_ = clock->pointer;
    return made->QueryInterface(IID_IUnrestrictedExternalVideoSource, reinterpret_cast<void**>(out));
}

ErrorCode CUnrestrictedExternalVideoSource::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IUnrestrictedExternalVideoSource || iid == IID_IVideoOutput) {
        return Answer(static_cast<IUnrestrictedExternalVideoSource*>(this), out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CUnrestrictedExternalVideoSource::PushFrame(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> copy;
    if (CreateContainer(copy.put()) != err::ok || !copy) return err::out_of_memory;
    frame->CopyAllItemsTo(copy.get());
    // The stamp goes on the copy, so the caller's container keeps its own time value.
    SetFrameInt_69DF7BB1(copy.get(), static_cast<int32_t>(clock_->GetTime()));
    copy->LockStore();
    // Checks the copy as it would be delivered, stamp included. An invalid frame is refused even
    // when no input is connected.
    if (!IsValidVideoFrame(copy.get(), static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    CAutoLock hold(CVideoOutput::lock_);
    // The input's result is dropped, so the caller gets success whether or not the frame was
    // accepted downstream.
    if (input_ != nullptr) input_->Receive(copy.get());
    return err::ok;
}

}  // namespace Orrery
