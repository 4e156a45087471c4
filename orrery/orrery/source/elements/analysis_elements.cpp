/*
 * Joins the analysis elements to the element factory from both ends. The GContent operations pack
 * their parameters into a CreateArgs and name a slot and an interface; the creators registered for
 * those slots unpack the parameters, make the element and pass the outcome to Answer, which looks
 * up the interface asked for. The two ends agree only through the slot and the use of the
 * CreateArgs fields, so a change at one end needs the same change at the other.
 */
#include "orrery/orrery/source/elements/analysis_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/frame_face_detector_lum.h"
#include "orrery/orrery/source/elements/video_face_detector.h"
#include "orrery/orrery/source/elements/video_filter.h"
#include "orrery/orrery/source/elements/video_filter_lum.h"
#include "orrery/orrery/source/elements/video_hand_gesture.h"
#include "orrery/orrery/source/elements/video_tessel_splitter.h"

namespace Orrery {

namespace {

// Takes over the one reference that a successful Create leaves in raw. The query adds the caller's
// own reference and the adopted one is dropped on return, so the caller ends up as the owner; when
// the interface is not supported, that same drop lets the new element go.
ErrorCode Answer(ErrorCode made, IKplUnknown* raw, const IID& iid, void** out) {
    // A failed Create passes its own code on, and raw is neither adopted nor released.
    if (made != err::ok) return made;
    auto element = com_ptr<IKplUnknown>::adopt(raw);
    return element->QueryInterface(iid, out);
}

ErrorCode MakeFilter(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoFilter::Create(&raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeFilterLum(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoFilter_LUM::Create(&raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeFaceDetectorLum(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CFrameFaceDetector_LUM::Create(&raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeFaceDetector(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoFaceDetector::Create(&raw);
    return Answer(made, raw, iid, out);
}

// pointers[0]: the gesture sink.
ErrorCode MakeGesture(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    // The argument slot carries no type, so the cast has to name exactly the type that
    // CreateVideoHandGestureRecognition stored there. Casting to another base of the same object
    // could give a wrong address.
    const ErrorCode made =
        CVideoHandGestureRecognition::Create(static_cast<IVideoHandGestureSink*>(args.pointers[0]), &raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeGestureLum(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made =
        CVideoHandGestureRecognition_LUM::Create(static_cast<IVideoHandGestureSink*>(args.pointers[0]), &raw);
    return Answer(made, raw, iid, out);
}

// data, size: the detection model; pointers[0]: the status callback (may be null).
ErrorCode MakeTesselSplitter(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    // The model bytes and their length are handed on as a pair, unread here, so any check of them
    // is up to the element.
    const ErrorCode made = CVideoTesselViewSplitter::Create(
        args.data, args.size, static_cast<IVideoTesselViewCallback*>(args.pointers[0]), &raw);
    return Answer(made, raw, iid, out);
}

}  // namespace

void RegisterAnalysisElements() {
    // The flag makes the registration run once per process. A second thread that arrives during
    // the first call waits in call_once, so the slots are filled whenever this function returns.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::VideoFilter, &MakeFilter);
        RegisterElementCreator(FactorySlot::VideoFilterLum, &MakeFilterLum);
        RegisterElementCreator(FactorySlot::FrameFaceDetectorLum, &MakeFaceDetectorLum);
        RegisterElementCreator(FactorySlot::VideoFaceDetector, &MakeFaceDetector);
        RegisterElementCreator(FactorySlot::VideoHandGestureRecognition, &MakeGesture);
        RegisterElementCreator(FactorySlot::VideoHandGestureRecognitionLum, &MakeGestureLum);
        RegisterElementCreator(FactorySlot::VideoSmartGalleryViewSplitter, &MakeTesselSplitter);
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoFilter(IVideoFilter** out) {
    // The interface id must belong to the type that out points to: the query writes an untyped
    // pointer through the cast, and the compiler cannot notice a mismatch.
    return CreateElement(FactorySlot::VideoFilter, CreateArgs{}, IID_IVideoFilter, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoFilter_LUM(IVideoFilter** out) {
    return CreateElement(FactorySlot::VideoFilterLum, CreateArgs{}, IID_IVideoFilter, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateFrameFaceDetector_LUM(IFrameFaceDetector** out) {
    return CreateElement(FactorySlot::FrameFaceDetectorLum, CreateArgs{}, IID_IFrameFaceDetector,
                         reinterpret_cast<void**>(out));
}

// The caller gets the plain IKplUnknown and reaches the pins by QueryInterface, which is also how
// the wiring helper finds them.
ErrorCode GContent::CreateVideoFaceDetector(IKplUnknown** out) {
    return CreateElement(FactorySlot::VideoFaceDetector, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoHandGestureRecognition(IVideoHandGestureSink* callback, IKplUnknown** out) {
    CreateArgs args;
    // Must stay in slot 0, where MakeGesture reads it.
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoHandGestureRecognition, args, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoHandGestureRecognition_LUM(IVideoHandGestureSink* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoHandGestureRecognitionLum, args, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoSmartGalleryViewSplitter(const void* data, int32_t size,
                                                        IVideoTesselViewCallback* callback,
                                                        IVideoTesselViewSplitter** out) {
    CreateArgs args;
    args.data = data;
    args.size = static_cast<uint32_t>(size);
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoSmartGalleryViewSplitter, args, IID_IVideoTesselViewSplitter,
                         reinterpret_cast<void**>(out));
}

}  // namespace Orrery
