/*
 * Adds a face list to video frames on their way to the connected input. Receive passes on a frame
 * that already has a list; for others it updates the shared detector count, hands that to the
 * library and calls Detect. Detect builds a new container and leaves the incoming frame as it was.
 * When it returns null for any reason, the original frame is delivered instead, so a failed
 * detection does not interrupt the stream.
 */
#include "orrery/orrery/source/elements/video_face_detector.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "vpp/vpp_interface.h"

namespace Orrery {

namespace {

// Used both for the allocation and for the reported length. LocateFaces is given no size, so the
// buffer must be large enough for all it writes.
constexpr uint32_t kFaceListBytes = 1004;

}  // namespace

ErrorCode CVideoFaceDetector::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoFaceDetector();
    if (element == nullptr) return err::out_of_memory;
    // Holds the element through Init and the query; the Release after the query leaves the
    // caller's reference alone.
    element->CKplUnknown::AddRef();
    if (!element->Init()) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

bool CVideoFaceDetector::Init() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireMemoryAllocator();
    if (box == nullptr) return false;
    // The pointer is copied out before the box goes back, as the box is not used after that.
    allocator_ = box->pointer;
    runtime.ReleaseMemoryAllocator(box);
    return static_cast<bool>(allocator_);
}

CVideoFaceDetector::~CVideoFaceDetector() {
    CVideoOutput::Disconnect();
    // An element that goes away while counted must give its place back, or the runtime's number
    // would stay too high.
    Unregister();
    ReleaseAlgorithm();
    allocator_.reset();
}

ErrorCode CVideoFaceDetector::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// registration_ is also the flag for being counted, so a second call changes nothing.
void CVideoFaceDetector::Unregister() {
    if (registration_ == nullptr) return;
    registration_->fetch_sub(1);
    registration_ = nullptr;
}

void CVideoFaceDetector::Deliver(IContainer* frame) {
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

ErrorCode CVideoFaceDetector::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    int32_t tag = 0;
    // Only the presence of the item matters; the type it reports is not read. The element then
    // leaves the count, because it does no detection for this frame.
    if (frame->GetItemType(key::video_faces, &tag) == err::ok) {
        Unregister();
        Deliver(frame);
        return err::ok;
    }
    int32_t value = 0;
    if (registration_ == nullptr) {
        registration_ = &COrreryRuntime::Instance().face_detector_count;
        // fetch_add returns the number before the addition: with 2 detectors counted it gives 2,
        // and value becomes 3.
        value = registration_->fetch_add(1) + 1;
    } else {
        // Read again for each frame, since other detectors may have come or gone.
        value = registration_->load();
    }
    SetFaceDetectBudget(value);
    com_ptr<IContainer> detected = Detect(frame);
    Deliver(detected ? detected.get() : frame);
    return err::ok;
}

com_ptr<IContainer> CVideoFaceDetector::Detect(IContainer* frame) {
    const int32_t degrees = GetFrameRotationValue(frame);
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return nullptr;
    RegionPlanes p;
    OrreryRect rect;
    // Only the rectangle's width and height are used below, so the picture examined is the valid
    // area, not the whole frame.
    if (!FindFrameRegionPlanes(frame, &p, &rect)) return nullptr;
    const auto w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    CameraPicture camera;
    switch (p.format) {
        case kFormatI420:
        // One case serves both formats, so p1 and p2 must already have the same meaning in either.
        case kFormatYV12: camera = Camera_500(p.p0, p.p1, p.p2, p.s0, p.s1, w, h); break;
        case kFormatYUY2: camera = Camera_700(p.p0, p.s0, w, h); break;
        case kFormatUYVY: camera = Camera_300(p.p0, p.s0, w, h); break;
        case kFormatBGR24:
        case kFormatBGR24BottomUp: camera = Camera_4(p.p0, p.s0, w, h); break;
        case kFormatRGB24:
        case kFormatRGB24BottomUp: camera = Camera_9(p.p0, p.s0, w, h); break;
        case kFormatBGRA32: camera = Camera_5(p.p0, p.s0, w, h); break;
        case kFormatNV12: camera = Camera_800(p.p0, p.p1, p.s0, w, h); break;
        case kFormatNV21: camera = Camera_900(p.p0, p.p1, p.s0, w, h); break;
        // A frame in another format goes on without a list.
        default: return nullptr;
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* list = nullptr;
    if (allocator_->Alloc(kFaceListBytes, buffer.put()) != err::ok || !buffer || buffer->GetData(&list) != err::ok ||
        list == nullptr) {
        return nullptr;
    }
    if (!LocateFaces(degrees, camera, list)) return nullptr;
    buffer->SetLength(kFaceListBytes);
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return nullptr;
    com_ptr<IContainer> result(made);
    // The list is attached to the copy, next to the items taken over from the source frame.
    if (frame->CopyAllItemsTo(made) != err::ok || !SetAttributeBuffer(made, key::video_faces, buffer.get())) {
        return nullptr;
    }
    made->LockStore();
    return result;
}

}  // namespace Orrery
