/*
 * Connects the factory's slots with the classes that build video sources, adapters and grabbers.
 * It has two halves that must agree: the GContent operations pack typed parameters into a
 * CreateArgs and name a slot and an interface, and the creators registered for those slots unpack
 * the same fields and call the class's Create. CreateArgs carries pointers without their types, so
 * the index and the pointer type used on one side have to match the other. RegisterVideoElements
 * ties each slot to its creator. A creator ends by querying the new element for the requested
 * interface, which produces the caller's reference.
 */
#include "orrery/orrery/source/elements/video_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/audio_grabbers.h"
#include "orrery/orrery/source/elements/capture_sources.h"
#include "orrery/orrery/source/elements/hl_frame_adapter.h"
#include "orrery/orrery/source/elements/login_source.h"
#include "orrery/orrery/source/elements/still_image_source.h"
#include "orrery/orrery/source/elements/vantor_video_source.h"
#include "orrery/orrery/source/elements/video_grabbers.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "orrery/orrery/source/elements/video_repeater.h"
#include "orrery/orrery/source/elements/video_tee.h"

namespace Orrery {
namespace {

// Common ending of the creators that receive a plain IKplUnknown. On a failed creation raw is not
// touched and the error goes back unchanged.
ErrorCode Answer(ErrorCode made, IKplUnknown* raw, const IID& iid, void** out) {
    if (made != err::ok) return made;
    // adopt takes over the reference that Create returned without adding one. The query adds the
    // caller's, and the local one is dropped on return, so a refused interface also frees the
    // element.
    auto element = com_ptr<IKplUnknown>::adopt(raw);
    return element->QueryInterface(iid, out);
}

// The tee takes no parameters, so the arguments are ignored. out is not checked before the element
// is built; it is first used in the query.
ErrorCode MakeTee(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoTee::Create(&raw);
    return Answer(made, raw, iid, out);
}

// data: the pixels; pointers[0]: the StillImageDesc; rect (when has_rect):
// the valid rectangle; floats[0]: the rate; ints[0]: the scaler flag.
ErrorCode MakeStillImage(const CreateArgs& args, const IID& iid, void** out) {
    // Checked before anything is built, so a null out costs no element.
    if (out == nullptr) return err::invalid_argument;
    IStillImageSource* raw = nullptr;
    // The rectangle passed on points into args, so it is only good while args lives. has_rect
    // tells a missing rectangle from one whose fields are all zero, and any nonzero integer, such
    // as 2, turns the flag on.
    const ErrorCode made =
        CStillImageSource::Create(args.data, static_cast<const StillImageDesc*>(args.pointers[0]),
                                  args.has_rect ? &args.rect : nullptr, args.floats[0], args.ints[0] != 0, &raw);
    if (made != err::ok) return made;
    // Same ownership as in Answer, written out because raw has the element's own interface type
    // rather than IKplUnknown.
    auto source = com_ptr<IStillImageSource>::adopt(raw);
    return source->QueryInterface(iid, out);
}

// ints[0]: the picture set (0 1280x720, 1 640x360).
ErrorCode MakeLoginSource(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IHLLoginSource* raw = nullptr;
    // The picture set goes on unchecked; a value that Create refuses comes back as its error.
    const ErrorCode made = CHLLoginSource::Create(args.ints[0], &raw);
    if (made != err::ok) return made;
    auto source = com_ptr<IHLLoginSource>::adopt(raw);
    return source->QueryInterface(iid, out);
}

// pointers[0]: the VideoFormatDesc; floats[0]: the frame rate.
ErrorCode MakeDummyCapturer(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IVideoCapturer* raw = nullptr;
    // The descriptor travels as an untyped pointer, so the cast must name the type that
    // CreateDummyVideoCapturer stored.
    const ErrorCode made =
        CDummyVideoCapturer::Create(static_cast<const VideoFormatDesc*>(args.pointers[0]), args.floats[0], &raw);
    if (made != err::ok) return made;
    auto capturer = com_ptr<IVideoCapturer>::adopt(raw);
    return capturer->QueryInterface(iid, out);
}

// Ignores the arguments, but unlike the tee's creator it refuses a null out before building.
ErrorCode MakeExternalSource(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IUnrestrictedExternalVideoSource* raw = nullptr;
    const ErrorCode made = CUnrestrictedExternalVideoSource::Create(&raw);
    if (made != err::ok) return made;
    auto source = com_ptr<IUnrestrictedExternalVideoSource>::adopt(raw);
    return source->QueryInterface(iid, out);
}

// pointers[0]: the frame callback. No check of `out`: a null one ends in
// the final query.
ErrorCode MakeFrameGrabber(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    // The callback must have been stored as exactly this interface type: a cast from an untyped
    // pointer cannot adjust the address between base classes. The factory route has no value for
    // the second parameter and passes null.
    const ErrorCode made =
        CVideoFrameGrabber::Create(static_cast<IVideoFrameCB_RealTime*>(args.pointers[0]), nullptr, &raw);
    if (made != err::ok) return made;
    auto grabber = com_ptr<IKplUnknown>::adopt(raw);
    return grabber->QueryInterface(iid, out);
}

// Mirrors MakeFrameGrabber with the audio callback type in pointers[0]. Here too a null out is
// noticed only in the query, after the grabber was built.
ErrorCode MakeAudioFrameGrabber(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made =
        CAudioFrameGrabber::Create(static_cast<IAudioFrameCB_RealTime*>(args.pointers[0]), nullptr, &raw);
    if (made != err::ok) return made;
    auto grabber = com_ptr<IKplUnknown>::adopt(raw);
    return grabber->QueryInterface(iid, out);
}

// pointers[0]: the sink.
template <class Grabber, class Sink>
ErrorCode MakeDataGrabber(const CreateArgs& args, const IID& iid, void** out) {
    // Each instance pairs a grabber class with its sink interface. The sink type must be the one
    // that the matching GContent operation stores, as the compiler cannot check it across the
    // untyped field.
    if (out == nullptr) return err::invalid_argument;
    IKplUnknown* raw = nullptr;
    const ErrorCode made = Grabber::Create(static_cast<Sink*>(args.pointers[0]), &raw);
    return Answer(made, raw, iid, out);
}

// Create yields a plain IKplUnknown, while CreateVideoRepeater asks for IID_IVideoRepeater; the
// query in Answer makes that step.
ErrorCode MakeRepeater(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoRepeater::Create(&raw);
    return Answer(made, raw, iid, out);
}

// Takes no parameters; the query in Answer decides which interface the caller gets.
ErrorCode MakeFrameAdapter(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CCHLVideoFrameAdapter::Create(&raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeAdaptor(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoDeliverAdaptor::Create(&raw);
    return Answer(made, raw, iid, out);
}

// pointers[0]: the transcode plug-in; pointers[1]: the observer (may be null).
ErrorCode MakeSource(const CreateArgs& args, const IID& iid, void** out) {
    IVantorVideoSource* raw = nullptr;
    // The order of the two pointers is fixed by GContent::CreateVantorVideoSource: plug-in first,
    // observer second. Swapped, they would still compile and be cast to the wrong types.
    const ErrorCode made =
        CreateVantorVideoSource(static_cast<IVantorVideoSourceTranscodePlugin*>(args.pointers[0]),
                                static_cast<IVantorVideoSourceObserver_RealTime*>(args.pointers[1]), &raw);
    if (made != err::ok) return made;
    auto source = com_ptr<IVantorVideoSource>::adopt(raw);
    return source->QueryInterface(iid, out);
}

}  // namespace

void RegisterVideoElements() {
    static std::once_flag once;
    // Threads that arrive during the first registration wait until it has finished, so a return
    // from this function means that the slots are filled.
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::VideoTee, &MakeTee);
        RegisterElementCreator(FactorySlot::VideoDeliverAdaptor, &MakeAdaptor);
        RegisterElementCreator(FactorySlot::VantorVideoSource, &MakeSource);
        RegisterElementCreator(FactorySlot::VideoRepeater, &MakeRepeater);
        RegisterElementCreator(FactorySlot::StillImageSource, &MakeStillImage);
        RegisterElementCreator(FactorySlot::HLLoginSource, &MakeLoginSource);
        RegisterElementCreator(FactorySlot::DummyVideoCapturer, &MakeDummyCapturer);
        RegisterElementCreator(FactorySlot::CHLVideoFrameAdapter, &MakeFrameAdapter);
        RegisterElementCreator(FactorySlot::UnrestrictedExternalVideoSource, &MakeExternalSource);
        RegisterElementCreator(FactorySlot::VideoFrameGrabber, &MakeFrameGrabber);
        // Each template instance is a function of its own, so the sink type is settled here by the
        // slot. An entry has to name the grabber and the sink that belong together.
        RegisterElementCreator(FactorySlot::VideoDataGrabber,
                               &MakeDataGrabber<CVideoDataGrabber, IVideoDataGrabberSink>);
        RegisterElementCreator(FactorySlot::VideoDataGrabber2,
                               &MakeDataGrabber<CVideoDataGrabber2, IVideoDataGrabber2Sink>);
        RegisterElementCreator(FactorySlot::AudioFrameGrabber, &MakeAudioFrameGrabber);
        RegisterElementCreator(FactorySlot::AudioDataGrabber,
                               &MakeDataGrabber<CAudioDataGrabber, IAudioDataGrabberSink>);
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoTee(IKplUnknown** out) {
    // The cast to void** hides the type of out, so the interface id has to be that of the pointer
    // out refers to. The same holds for the operations below.
    return CreateElement(FactorySlot::VideoTee, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoDeliverAdaptor(IKplUnknown** out) {
    return CreateElement(FactorySlot::VideoDeliverAdaptor, CreateArgs{}, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

// Both pointers are stored as they are, without a check; the observer may be null.
ErrorCode GContent::CreateVantorVideoSource(IVantorVideoSourceTranscodePlugin* plugin,
                                            IVantorVideoSourceObserver_RealTime* observer, IVantorVideoSource** out) {
    CreateArgs args;
    args.pointers[0] = plugin;
    args.pointers[1] = observer;
    return CreateElement(FactorySlot::VantorVideoSource, args, IID_IVantorVideoSource, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoRepeater(IVideoRepeater** out) {
    return CreateElement(FactorySlot::VideoRepeater, CreateArgs{}, IID_IVideoRepeater, reinterpret_cast<void**>(out));
}

// Only the rectangle is copied into args. The pixels and the descriptor are passed by address and
// must stay valid at least during the call.
ErrorCode GContent::CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const OrreryRect* rect,
                                           float rate, int32_t value, IStillImageSource** out) {
    CreateArgs args;
    args.data = pixels;
    // pointers holds non-const pointers, hence the cast. MakeStillImage turns it back into a
    // pointer to const, so the descriptor is not written through it there.
    args.pointers[0] = const_cast<StillImageDesc*>(desc);
    // The copy and the flag belong together: MakeStillImage reads rect only when has_rect is set,
    // and otherwise passes a null rectangle.
    if (rect != nullptr) {
        args.rect = *rect;
        args.has_rect = true;
    }
    args.floats[0] = rate;
    args.ints[0] = value;
    return CreateElement(FactorySlot::StillImageSource, args, IID_IStillImageSource, reinterpret_cast<void**>(out));
}

// Here out comes first, unlike in the other create operations. layout ends up as the picture set
// in MakeLoginSource.
ErrorCode GContent::CreateHLLoginSource(IHLLoginSource** out, int32_t layout) {
    CreateArgs args;
    args.ints[0] = layout;
    return CreateElement(FactorySlot::HLLoginSource, args, IID_IHLLoginSource, reinterpret_cast<void**>(out));
}

// The const taken off here is put back by the cast in MakeDummyCapturer.
ErrorCode GContent::CreateDummyVideoCapturer(const VideoFormatDesc* desc, float rate, IVideoCapturer** out) {
    CreateArgs args;
    args.pointers[0] = const_cast<VideoFormatDesc*>(desc);
    args.floats[0] = rate;
    return CreateElement(FactorySlot::DummyVideoCapturer, args, IID_IVideoCapturer, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateCHLVideoFrameAdapter(IKplUnknown** out) {
    return CreateElement(FactorySlot::CHLVideoFrameAdapter, CreateArgs{}, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateUnrestrictedExternalVideoSource(IUnrestrictedExternalVideoSource** out) {
    return CreateElement(FactorySlot::UnrestrictedExternalVideoSource, CreateArgs{},
                         IID_IUnrestrictedExternalVideoSource, reinterpret_cast<void**>(out));
}

// The callback is stored as IVideoFrameCB_RealTime, the type to which MakeFrameGrabber casts it
// back.
ErrorCode GContent::CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoFrameGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoDataGrabber(IVideoDataGrabberSink* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoDataGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// This sink is a different interface from that of CreateVideoDataGrabber, so the two slots must
// not be exchanged: the creator would treat the callback as the wrong type.
ErrorCode GContent::CreateVideoDataGrabber2(IVideoDataGrabber2Sink* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::VideoDataGrabber2, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// Uses the audio slot, whose creator expects IAudioFrameCB_RealTime in pointers[0].
ErrorCode GContent::CreateAudioFrameGrabber(IAudioFrameCB_RealTime* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::AudioFrameGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// Reaches the same creator template as the video data grabbers, instantiated for the audio sink.
ErrorCode GContent::CreateAudioDataGrabber(IAudioDataGrabberSink* callback, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::AudioDataGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
