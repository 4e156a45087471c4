// Hand gesture recognition: pass-through elements that tell a caller's sink
// when the recognised gesture (0, 1 or 2) changes. Frames go downstream
// unchanged and at once; a worker recognises the newest frame only, with
// the face list an upstream detector attached, when there is one.
// CVideoHandGestureRecognition recognises with the video-processing library
// (algorithm 34, which the library lacks: it never reports);
// CVideoHandGestureRecognition_LUM with the media-AI module.
//
// Threads: frames arrive on the upstream's thread; recognition and the sink
// run on the worker. The work lock guards the pending frame and the stop
// flag and is never held while recognising, delivering or calling the sink.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// The caller's sink, a plain interface; called on the worker thread, it must
// not destroy the element.
class IVideoHandGestureSink {
public:
    virtual void OnHandGesture(int32_t gesture) = 0;

protected:
    ~IVideoHandGestureSink() = default;
};

class CVideoHandGestureBase : public CKplUnknown,
                              public IVideoInput,
                              public IVideoInputGuard,
                              public IVideoOutput,
                              private CVideoInputGuard,
                              private CVideoOutput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for an invalid frame; else the frame is delivered unchanged.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // Creation's set-up: a null sink or a worker that cannot start fails.
    bool Init(IVideoHandGestureSink* sink);

protected:
    CVideoHandGestureBase() { work_lock_.Init(0); }
    ~CVideoHandGestureBase() override;
    // Stops and joins the worker and drops the pending frame; the derived
    // class calls it first in its destructor.
    void StopWorker();
    // The recogniser's answer for one frame (worker thread).
    virtual bool RecognizeRegion(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0,
                                 const uint8_t* p1, const uint8_t* p2, int32_t s0, int32_t s1, int32_t width,
                                 int32_t height, int32_t* gesture) = 0;

private:
    static void ThreadMain(void* self);
    void Work();
    bool RecognizeFrame(IContainer* frame, int32_t* gesture);

    IVideoHandGestureSink* sink_ = nullptr;
    int32_t last_gesture_ = 0;
    bool reported_ = false;
    CThread thread_;
    CCriticalSection work_lock_;
    CConditionVariable wake_;
    bool stop_ = false;
    IContainer* pending_ = nullptr;  // one reference
};

class CVideoHandGestureRecognition final : public CVideoHandGestureBase, public CVideoProcess {
public:
    static ErrorCode Create(IVideoHandGestureSink* sink, IKplUnknown** out);

private:
    ~CVideoHandGestureRecognition() override;
    bool RecognizeRegion(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0, const uint8_t* p1,
                         const uint8_t* p2, int32_t s0, int32_t s1, int32_t width, int32_t height,
                         int32_t* gesture) override;
};

class CVideoHandGestureRecognition_LUM final : public CVideoHandGestureBase, public CLumProcess_GestureRecognition {
public:
    static ErrorCode Create(IVideoHandGestureSink* sink, IKplUnknown** out);

private:
    ~CVideoHandGestureRecognition_LUM() override;
    bool RecognizeRegion(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0, const uint8_t* p1,
                         const uint8_t* p2, int32_t s0, int32_t s1, int32_t width, int32_t height,
                         int32_t* gesture) override;
};

}  // namespace Orrery
