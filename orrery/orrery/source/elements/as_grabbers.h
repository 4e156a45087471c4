// Screen-share grabbers: CASFrameGrabber calls the caller's callbacks for
// every cursor update and screen frame and always passes them on;
// CASDataGrabber wraps one (aggregated, itself the owner) and unpacks both
// for the caller's sink: screen frames with their changed rectangles, cursor
// updates as a 32-bit picture (rebuilt only when the shape or size changes)
// and its rectangle on the shared screen.
//
// Threads: no lock of their own; callbacks run on the delivering threads
// before the delivery. Cursor updates and screen frames may come from two
// threads: the sink must allow that. The data grabber's cursor picture is
// touched by cursor updates only.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

class IASFrameCB_RealTime {
public:
    virtual uint32_t OnASCursorCB(IContainer* cursor) = 0;
    virtual uint32_t OnASFrameCB(IContainer* frame) = 0;

protected:
    ~IASFrameCB_RealTime() = default;
};

// AS pixel format, AS colour range, width, height.
struct ASDataDesc {
    int32_t format = 0;
    int32_t colour_range = 0;
    int32_t width = 0;
    int32_t height = 0;
};

class IASDataGrabberSink {
public:
    virtual int32_t OnCursorData(int32_t cursorShapeId, const void* pixels, uint32_t length,
                                 const uint32_t bitmapSize[2], const OrreryRect* cursorRect,
                                 int32_t cursorTimeStamp) = 0;
    virtual int32_t OnScreenData(int32_t frameId, const void* data, uint32_t length, const ASDataDesc* desc,
                                 const OrreryRect* validRect, const OrreryRect* rects, uint32_t rectCount,
                                 const uint32_t screenSize[2], int32_t asTimeStamp) = 0;

protected:
    ~IASDataGrabberSink() = default;
};

class CASFrameGrabber final : public CKplUnknown2,
                              public IASInput,
                              public IASInputGuard,
                              public IASOutput,
                              private CASInputGuard,
                              private CASOutput {
public:
    // A grabber inside `outer` (null: on its own): its non-delegating
    // IKplUnknown with one reference. 0x80000001 for a null callback,
    // 0x80000006 for a null `out`.
    static ErrorCode Create(IASFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out);

    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override;
    ErrorCode QueryInterface(const IID& iid, void** out) override { return Outer()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return Outer()->AddRef(); }
    uint32_t Release() override { return Outer()->Release(); }

    // Both 0, and both always pass the container on.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    ErrorCode ReceiveASData(IContainer* frame) override;

    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return CASOutput::Connect(input); }
    ErrorCode Disconnect() override { return CASOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return CASOutput::GetConnectedInput(out); }

private:
    CASFrameGrabber(IASFrameCB_RealTime* callback, IKplUnknown* outer);
    ~CASFrameGrabber() override;

    IASFrameCB_RealTime* callback_;
};

class CASDataGrabber final : public CKplUnknown, private IASFrameCB_RealTime {
public:
    // 0x80000003 for a null `out`; 0x80000001 for a null sink.
    static ErrorCode Create(IASDataGrabberSink* sink, IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // The cursor's rectangle on the shared screen: the displayed size at the
    // position, less the hot spot scaled from bitmap to displayed pixels.
    static OrreryRect CursorRect(const OrrerySize& bitmap, const OrrerySize& hot_spot, const OrrerySize& displayed,
                                 const OrrerySize& position);

private:
    explicit CASDataGrabber(IASDataGrabberSink* sink) : sink_(sink) {}
    ~CASDataGrabber() override;
    uint32_t OnASCursorCB(IContainer* cursor) override;
    uint32_t OnASFrameCB(IContainer* frame) override;

    IASDataGrabberSink* sink_;
    IKplUnknown* inner_ = nullptr;  // the inner grabber's own unknown, one reference
    CHeapMem cursor_picture_{16};
    int32_t cursor_shape_ = 0;
    uint32_t cursor_size_[2] = {0, 0};
    bool cursor_built_ = false;
};

}  // namespace Orrery
