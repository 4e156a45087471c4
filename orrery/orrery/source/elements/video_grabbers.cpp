/*
 * Turns a frame arriving at Receive into one synchronous callback, then forwards that frame, a
 * substitute or nothing. For the data grabbers the callback is their own OnVideoFrameCB, which
 * checks and unpacks the frame for the sink. In CVideoDataGrabber2 the sink's picture comes back
 * through a Toolkit on the stack, whose Replacement builds the container that Receive delivers.
 * The data grabbers take a reference on themselves before making the inner grabber, so a later
 * failure destroys the half-built object.
 */
#include "orrery/orrery/source/elements/video_grabbers.h"

#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

// The attributes a data sink gets.
struct Unpacked {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    VideoDataDesc desc;
    OrreryRect rect;
    int32_t rotation = 0;
    int32_t time_stamp = 0;
};

// No reference is taken: `data` points into the frame's buffer and is good only while the caller
// holds the frame.
Unpacked Unpack(IContainer* frame) {
    Unpacked u;
    u.data = GetFrameData(frame);
    u.length = GetFrameDataLength(frame);
    const OrrerySize size = GetFrameSize(frame);
    u.desc = {GetFrameFormatValue(frame), GetFrameInt_27A82BF8(frame), size.width, size.height};
    u.rect = GetFrameRect(frame);
    u.rotation = GetFrameRotationValue(frame);
    u.time_stamp = GetFrameInt_69DF7BB1(frame);
    return u;
}

// The toolkit of one sink call: at most one output picture.
class Toolkit final : public IVideoDataGrabber2Toolkit {
public:
    explicit Toolkit(IMemoryBufferAllocator* allocator) : allocator_(allocator) {}

    ErrorCode AllocOutputPicture(int32_t format, int32_t colour_tag, const uint32_t size[2],
                                 const OrreryRect* valid_rect, int32_t rotation, void** data,
                                 uint32_t* length) override {
        // buffer_ doubles as the mark that the one picture is spent. Replacing it would release
        // memory whose address the sink already has.
        if (buffer_) return err::failed;
        if (size == nullptr || size[0] > 0x7FFFFFFF || size[1] > 0x7FFFFFFF) return err::invalid_argument;
        const OrrerySize s{static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])};
        const OrreryRect rect = valid_rect != nullptr ? *valid_rect : OrreryRect{0, 0, s.width, s.height};
        if (!IsValidPictureDesc(format, colour_tag, s, rect)) return err::invalid_argument;
        // Worked in 64 bits: 1920x1080 I420 gives 3110400 bytes, while 40000x30000 BGRA32 gives
        // 4800000000, which exceeds UINT32_MAX and is refused. Zero means an unlisted format or an
        // empty picture.
        const uint64_t bytes = CVideoDataGrabber2::OutputPictureBytes(format, size[0], size[1]);
        if (bytes == 0 || bytes > UINT32_MAX) return err::invalid_argument;
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* base = nullptr;
        if (Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
            Failed(buffer->GetData(&base)) || base == nullptr) {
            return err::out_of_memory;
        }
        buffer->SetLength(static_cast<uint32_t>(bytes));
        // State is stored only after everything has succeeded, so a refused call leaves buffer_
        // null and the sink may ask again.
        buffer_ = buffer;
        format_ = format, range_ = colour_tag, size_ = s, rect_ = rect, rotation_ = rotation;
        if (data != nullptr) *data = base;
        if (length != nullptr) *length = static_cast<uint32_t>(bytes);
        return err::ok;
    }

    // The replacement frame built from the picture, or null when none was asked for.
    bool Replacement(IContainer* frame, IContainer** out) {
        // `*out` stays as the caller set it, null in Receive, so the original frame goes on.
        if (!buffer_) return false;
        com_ptr<IContainer> made;
        if (CreateContainer(made.put()) != err::ok || !made) return false;
        IContainer* f = made.get();
        SetFrameBuffer(f, buffer_.get());
        SetFrameFormat(f, format_);
        SetFrameInt_27A82BF8(f, range_);
        SetFrameSize(f, &size_);
        SetFrameRect(f, &rect_);
        // The time stamp and, where present, the frame rate come from the original frame; the
        // other attributes describe the sink's picture. Further items of the original, such as a
        // face list, are not carried over.
        SetFrameInt_69DF7BB1(f, GetFrameInt_69DF7BB1(frame));
        SetFrameRotation(f, rotation_);
        float rate = 0;
        if (frame->GetFloat(key::video_frame_rate, &rate) == err::ok) f->SetFloat(key::video_frame_rate, rate);
        f->LockStore();
        *out = made.detach();
        return true;
    }

private:
    IMemoryBufferAllocator* allocator_;
    com_ptr<IMemoryBuffer> buffer_;
    int32_t format_ = 0, range_ = 0, rotation_ = 0;
    OrrerySize size_;
    OrreryRect rect_;
};

}  // namespace

// ---- frame grabber

CVideoFrameGrabber::CVideoFrameGrabber(IVideoFrameCB_RealTime* callback, IKplUnknown* outer)
    : CKplUnknown2(outer), callback_(callback) {}

CVideoFrameGrabber::~CVideoFrameGrabber() { CVideoOutput::Disconnect(); }

ErrorCode CVideoFrameGrabber::Create(IVideoFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out) {
    auto* grabber = new (std::nothrow) CVideoFrameGrabber(callback, outer);
    if (grabber == nullptr) return err::out_of_memory;
    // This temporary reference lets both exits below end with a release, which destroys the
    // grabber unless the query gave the caller a reference of its own.
    grabber->NonDelegatingAddRef();
    if (callback == nullptr) {
        grabber->NonDelegatingRelease();
        return err::failed;
    }
    // The non-delegating query yields the grabber's own unknown. With an owner, QueryInterface
    // would ask the owner instead.
    const ErrorCode r = grabber->NonDelegatingQueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    grabber->NonDelegatingRelease();
    return r;
}

ErrorCode CVideoFrameGrabber::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown2::NonDelegatingQueryInterface(iid, out);
}

ErrorCode CVideoFrameGrabber::Receive(IContainer* frame) {
    IContainer* replacement = nullptr;
    const uint32_t verdict = callback_->OnVideoFrameCB(frame, &replacement);
    // Adopts the callback's reference without adding one, so it is released on each path, also
    // when the frame is dropped.
    auto held = com_ptr<IContainer>::adopt(replacement);
    if (verdict != 0) return err::ok;
    // Taken only after the callback has returned; it covers both the test of input_ and the
    // delivery. The downstream result is ignored.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(held ? held.get() : frame);
    return err::ok;
}

// ---- data grabbers

CVideoDataGrabberBase::~CVideoDataGrabberBase() {
    // inner_ is the non-delegating unknown, so this release acts on the inner grabber's own count
    // and not on this object's.
    if (inner_ != nullptr) inner_->Release();
}

bool CVideoDataGrabberBase::MakeInner() {
    return CVideoFrameGrabber::Create(this, static_cast<CKplUnknown*>(this), &inner_) == err::ok &&
           inner_ != nullptr;
}

ErrorCode CVideoDataGrabberBase::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The inner grabber's pins forward AddRef and Release to this object, so whoever holds a pin
    // keeps the whole pair alive.
    if ((iid == IID_IVideoInput || iid == IID_IVideoInputGuard || iid == IID_IVideoOutput) && inner_ != nullptr) {
        return inner_->QueryInterface(iid, out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

CVideoDataGrabber::~CVideoDataGrabber() { sink_ = nullptr; }

ErrorCode CVideoDataGrabber::Create(IVideoDataGrabberSink* sink, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* grabber = new (std::nothrow) CVideoDataGrabber(sink);
    if (grabber == nullptr) return err::out_of_memory;
    com_ptr<IKplUnknown> self(static_cast<CKplUnknown*>(grabber));
    if (sink == nullptr || !grabber->MakeInner()) return err::failed;
    return self->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// An invalid frame returns 0 too, so it still goes downstream, just unseen by the sink. The sink's
// own return value has no effect.
uint32_t CVideoDataGrabber::OnVideoFrameCB(IContainer* frame, IContainer**) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return 0;
    const Unpacked u = Unpack(frame);
    sink_->OnVideoData(u.data, u.length, &u.desc, &u.rect, u.rotation, u.time_stamp);
    return 0;
}

CVideoDataGrabber2::~CVideoDataGrabber2() { sink_ = nullptr; }

ErrorCode CVideoDataGrabber2::Create(IVideoDataGrabber2Sink* sink, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* grabber = new (std::nothrow) CVideoDataGrabber2(sink);
    if (grabber == nullptr) return err::out_of_memory;
    com_ptr<IKplUnknown> self(static_cast<CKplUnknown*>(grabber));
    if (sink == nullptr || !grabber->MakeInner()) return err::failed;
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return err::failed;
    // Copied before the box is given back, so the grabber keeps its own pointer and need not hold
    // the box.
    grabber->allocator_ = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    if (!grabber->allocator_) return err::failed;
    return self->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// Rows are counted without padding. For 640x480, area 307200, NV12 takes 460800 bytes, YUY2
// 614400, BGR24 921600 and RGBA32 1228800.
uint64_t CVideoDataGrabber2::OutputPictureBytes(int32_t format, uint32_t width, uint32_t height) {
    const uint64_t area = uint64_t{width} * height;
    switch (format) {
        case kFormatI420:
        case kFormatYV12:
        case kFormatNV12:
        case kFormatNV21: return area * 3 / 2;
        case kFormatYUY2:
        case kFormatUYVY: return area * 2;
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
        case kFormatRGB24:
        case kFormatRGB24BottomUp: return area * 3;
        case kFormatRGBA32:
        case kFormatBGRA32: return area * 4;
        default: return 0;
    }
}

uint32_t CVideoDataGrabber2::OnVideoFrameCB(IContainer* frame, IContainer** replacement) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return 0;
    const Unpacked u = Unpack(frame);
    // A new toolkit per frame renews the one-picture allowance. It dies at return, so the sink
    // must not keep the pointer.
    Toolkit toolkit(allocator_.get());
    sink_->OnVideoData(u.data, u.length, &u.desc, &u.rect, u.rotation, u.time_stamp, &toolkit);
    toolkit.Replacement(frame, replacement);
    return 0;
}

}  // namespace Orrery
