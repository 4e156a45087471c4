/*
 * Splits each valid frame two ways: Receive parks it in a one-place slot for the worker and then
 * delivers it downstream itself. Work empties the slot, RecognizeFrame picks out rotation, face
 * list and planes, and the derived class's RecognizeRegion classifies them. The slot and stop_ are
 * shared under work_lock_; last_gesture_ belongs to the worker, and sink_ is set before it starts.
 * A derived destructor must stop the worker before its own state goes.
 */
#include "orrery/orrery/source/elements/video_hand_gesture.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "vpp/vpp_interface.h"

namespace Orrery {

namespace {

// The recognisers receive a bare pointer without a length, so a shorter face attribute has to be
// withheld.
constexpr uint32_t kFaceListBytes = 1004;

template <class Element>
ErrorCode CreateElement(IVideoHandGestureSink* sink, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) Element();
    if (element == nullptr) return err::out_of_memory;
    element->CKplUnknown::AddRef();
    // Init runs on the finished object, not in the constructor, because the worker it starts calls
    // the virtual RecognizeRegion.
    if (!element->Init(sink)) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

}  // namespace

CVideoHandGestureBase::~CVideoHandGestureBase() {
    StopWorker();
    CVideoOutput::Disconnect();
    sink_ = nullptr;
    reported_ = false;
}

ErrorCode CVideoHandGestureBase::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Several bases lead to IKplUnknown; the cast names one path so that each such query yields
    // the same pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

bool CVideoHandGestureBase::Init(IVideoHandGestureSink* sink) {
    if (sink == nullptr) return false;
    sink_ = sink;
    stop_ = false;
    return thread_.StartThread(&CVideoHandGestureBase::ThreadMain, this, "gesture.worker");
}

void CVideoHandGestureBase::StopWorker() {
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between its
        // test of stop_ and its sleep.
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wake_.WakeAll();
    // Joined with the lock released, because the worker needs it to see stop_. A recognition
    // already running finishes first.
    thread_.JoinThread();
    IContainer* pending = nullptr;
    {
        // Work returns on stop_ without touching the slot, so a waiting frame's reference is
        // dropped here. A second call finds the slot empty.
        CAutoLock hold(work_lock_);
        pending = pending_;
        pending_ = nullptr;
    }
    if (pending != nullptr) pending->Release();
}

ErrorCode CVideoHandGestureBase::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    frame->AddRef();
    IContainer* replaced = nullptr;
    {
        CAutoLock hold(work_lock_);
        // The newest frame wins: if frames 2 and 3 arrive while frame 1 is being recognised, 3
        // pushes 2 out and 2 is not recognised.
        replaced = pending_;
        pending_ = frame;
    }
    if (replaced != nullptr) replaced->Release();
    wake_.WakeOne();
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
    return err::ok;
}

void CVideoHandGestureBase::ThreadMain(void* self) { static_cast<CVideoHandGestureBase*>(self)->Work(); }

void CVideoHandGestureBase::Work() {
    for (;;) {
        IContainer* frame = nullptr;
        {
            CAutoLock hold(work_lock_);
            while (!stop_ && pending_ == nullptr) wake_.SleepCS(work_lock_);
            if (stop_) return;
            frame = pending_;
            pending_ = nullptr;
        }
        int32_t gesture = 0;
        // reported_ lets the first result through even when it is 0, the initial last_gesture_.
        // Results 0, 0, 2, failure, 2, 0 reach the sink as 0, 2, 0.
        if (RecognizeFrame(frame, &gesture) && (!reported_ || gesture != last_gesture_)) {
            sink_->OnHandGesture(gesture);
            reported_ = true;
            last_gesture_ = gesture;
        }
        frame->Release();
    }
}

// False gives no result for this frame, and Work leaves last_gesture_ as it was. The reference
// Work holds until after the call keeps the frame behind these pointers alive.
bool CVideoHandGestureBase::RecognizeFrame(IContainer* frame, int32_t* gesture) {
    const int32_t degrees = GetFrameRotationValue(frame);
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return false;
    // A face list shorter than a whole list is not handed on.
    const uint8_t* faces = GetAttributeBufferLength(frame, key::video_faces) >= kFaceListBytes
                               ? GetAttributeBufferData(frame, key::video_faces)
                               : nullptr;
    RegionPlanes planes;
    OrreryRect rect;
    if (!FindFrameRegionPlanes(frame, &planes, &rect)) return false;
    return RecognizeRegion(faces, degrees, planes.format, planes.p0, planes.p1, planes.p2, planes.s0, planes.s1,
                           rect.width, rect.height, gesture);
}

// ------------------------------------------------ over the library

ErrorCode CVideoHandGestureRecognition::Create(IVideoHandGestureSink* sink, IKplUnknown** out) {
    return CreateElement<CVideoHandGestureRecognition>(sink, out);
}

CVideoHandGestureRecognition::~CVideoHandGestureRecognition() {
    // Must come first: the worker may be inside this class's RecognizeRegion, and Reset and the
    // destruction of the bases would pull its state away.
    StopWorker();
    Reset();
}

bool CVideoHandGestureRecognition::RecognizeRegion(const uint8_t* faces, int32_t degrees, int32_t format,
                                                   const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t s0,
                                                   int32_t s1, int32_t width, int32_t height, int32_t* gesture) {
    const uint32_t size[2] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    switch (format) {
        case kFormatI420:
        case kFormatYV12: return Classify34_500(faces, degrees, p0, p1, p2, s0, s1, size, gesture);
        case kFormatYUY2: return Classify34_700(faces, degrees, p0, s0, size, gesture);
        case kFormatUYVY: return Classify34_300(faces, degrees, p0, s0, size, gesture);
        // Bottom-up pictures take the same call as top-down ones; only p0 and s0 describe the rows
        // to it.
        case kFormatBGR24:
        case kFormatBGR24BottomUp: return Classify34_4(faces, degrees, p0, s0, size, gesture);
        case kFormatRGB24:
        case kFormatRGB24BottomUp: return Classify34_9(faces, degrees, p0, s0, size, gesture);
        case kFormatBGRA32: return Classify34_5(faces, degrees, p0, s0, size, gesture);
        case kFormatNV12: return Classify34_800(faces, degrees, p0, p1, s0, size, gesture);
        case kFormatNV21: return Classify34_900(faces, degrees, p0, p1, s0, size, gesture);
        default: return false;
    }
}

// ------------------------------------------------ over the media-AI module

ErrorCode CVideoHandGestureRecognition_LUM::Create(IVideoHandGestureSink* sink, IKplUnknown** out) {
    return CreateElement<CVideoHandGestureRecognition_LUM>(sink, out);
}

CVideoHandGestureRecognition_LUM::~CVideoHandGestureRecognition_LUM() {
    StopWorker();
    Reset();
}

bool CVideoHandGestureRecognition_LUM::RecognizeRegion(const uint8_t* faces, int32_t degrees, int32_t format,
                                                       const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                                       int32_t s0, int32_t s1, int32_t width, int32_t height,
                                                       int32_t* gesture) {
    RegionPlanes planes{format, p0, p1, p2, s0, s1};
    LumImageBlock source;
    // The planes are regrouped into one picture block; when that cannot be built, the frame gives
    // no result and nothing is reported.
    if (!LumPictureOfRegion(planes, width, height, &source)) return false;
    const int32_t region[2] = {width, height};
    return Recognize(faces, degrees, source, region, gesture);
}

}  // namespace Orrery
