// Video grabbers: let code outside the graph watch, and replace, the frames
// that flow between two elements. CVideoFrameGrabber is an in-line element
// that calls the caller's frame callback for every frame and then passes the
// frame (or the callback's replacement) on; a callback answering non-zero
// drops the frame. The data grabbers wrap a frame grabber (aggregated, with
// themselves as its owner), unpack each valid frame into plain pointers and
// numbers for the caller's sink; CVideoDataGrabber2 also lets the sink write
// a picture of its own that replaces the frame.
//
// Threads: no lock of their own and no thread; callbacks run on the
// upstream's delivering thread before the delivery, outside the output lock.
// The callbacks are the caller's and outlive the grabber.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

class IVideoFrameCB_RealTime {
public:
    // 0 passes the frame, or `*replacement` when set (one reference the
    // grabber releases); anything else drops it.
    virtual uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) = 0;

protected:
    ~IVideoFrameCB_RealTime() = default;
};

// Pixel format, colour-range flag, width, height.
struct VideoDataDesc {
    int32_t format = 0;
    int32_t colour_range = 0;
    int32_t width = 0;
    int32_t height = 0;
};

class IVideoDataGrabberSink {
public:
    virtual int32_t OnVideoData(const void* data, uint32_t length, const VideoDataDesc* desc,
                                const OrreryRect* valid_rect, int32_t rotation, int32_t time_stamp) = 0;

protected:
    ~IVideoDataGrabberSink() = default;
};

// Offered to a CVideoDataGrabber2 sink during its call only.
class IVideoDataGrabber2Toolkit {
public:
    // A buffer for the picture that replaces the frame: 0 with its address
    // and length; 0x80000001 on a second call, 0x80000003 for a description
    // that does not hold together, 0x80000002 when no memory can be had.
    virtual ErrorCode AllocOutputPicture(int32_t format, int32_t colour_tag, const uint32_t size[2],
                                         const OrreryRect* valid_rect, int32_t rotation, void** data,
                                         uint32_t* length) = 0;

protected:
    ~IVideoDataGrabber2Toolkit() = default;
};

class IVideoDataGrabber2Sink {
public:
    virtual int32_t OnVideoData(const void* data, uint32_t length, const VideoDataDesc* desc,
                                const OrreryRect* valid_rect, int32_t rotation, int32_t time_stamp,
                                IVideoDataGrabber2Toolkit* toolkit) = 0;

protected:
    ~IVideoDataGrabber2Sink() = default;
};

class CVideoFrameGrabber final : public CKplUnknown2,
                                 public IVideoInput,
                                 public IVideoInputGuard,
                                 public IVideoOutput,
                                 private CVideoInputGuard,
                                 private CVideoOutput {
public:
    // A grabber inside `outer` (null: on its own): its non-delegating
    // IKplUnknown with one reference. 0x80000001 for a null callback,
    // 0x80000006 for a null `out`.
    static ErrorCode Create(IVideoFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out);

    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override;
    ErrorCode QueryInterface(const IID& iid, void** out) override { return Outer()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return Outer()->AddRef(); }
    uint32_t Release() override { return Outer()->Release(); }

    // 0.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoFrameGrabber(IVideoFrameCB_RealTime* callback, IKplUnknown* outer);
    ~CVideoFrameGrabber() override;

    IVideoFrameCB_RealTime* callback_;
};

// The two data grabbers share the wrapping: the inner frame grabber answers
// the pin interfaces; the grabber answers IKplUnknown itself.
class CVideoDataGrabberBase : public CKplUnknown, protected IVideoFrameCB_RealTime {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

protected:
    CVideoDataGrabberBase() = default;
    ~CVideoDataGrabberBase() override;
    bool MakeInner();

    IKplUnknown* inner_ = nullptr;  // the inner grabber's own unknown, one reference
};

class CVideoDataGrabber final : public CVideoDataGrabberBase {
public:
    // 0x80000003 for a null `out`; 0x80000001 for a null sink.
    static ErrorCode Create(IVideoDataGrabberSink* sink, IKplUnknown** out);

private:
    explicit CVideoDataGrabber(IVideoDataGrabberSink* sink) : sink_(sink) {}
    ~CVideoDataGrabber() override;
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

    IVideoDataGrabberSink* sink_;
};

class CVideoDataGrabber2 final : public CVideoDataGrabberBase {
public:
    // 0x80000003 for a null `out`; 0x80000001 for a null sink or without the
    // shared frame allocator.
    static ErrorCode Create(IVideoDataGrabber2Sink* sink, IKplUnknown** out);
    // Bytes of a picture the toolkit hands out, or 0 for a format it does not.
    static uint64_t OutputPictureBytes(int32_t format, uint32_t width, uint32_t height);

private:
    explicit CVideoDataGrabber2(IVideoDataGrabber2Sink* sink) : sink_(sink) {}
    ~CVideoDataGrabber2() override;
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

    IVideoDataGrabber2Sink* sink_;
    com_ptr<IMemoryBufferAllocator> allocator_;
};

}  // namespace Orrery
