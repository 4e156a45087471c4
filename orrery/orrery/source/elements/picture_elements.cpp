/*
 * Connects the factory's picture element slots to the classes behind them. RegisterPictureElements
 * puts one creator function in each slot, and the GContent operations at the end pack their
 * arguments into CreateArgs and ask CreateElement for the same slot. The creators unpack those
 * arguments, so an operation and its creator must agree on which field carries what. Each creator
 * builds the element, asks it for the wanted interface and drops its own reference.
 */
#include "orrery/orrery/source/elements/picture_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/single_algorithm_elements.h"
#include "orrery/orrery/source/elements/video_effector.h"
#include "orrery/orrery/source/elements/video_lower_third.h"
#include "orrery/orrery/source/elements/video_mixer.h"
#include "orrery/orrery/source/elements/video_on_video_mixer.h"
#include "orrery/orrery/source/elements/video_reshaper.h"

namespace Orrery {
namespace {

// Serves the element classes whose Create takes nothing but the out pointer; the arguments are
// ignored. Elements with parameters, or whose Create returns a typed interface, have their own
// functions below.
template <class Element>
ErrorCode Make(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    const ErrorCode made = Element::Create(element.put());
    if (made != err::ok) return made;
    // QueryInterface takes the caller's reference before the local pointer releases the one from
    // Create. If the interface is refused, that release is the last one and the new element goes
    // away with it.
    return element->QueryInterface(iid, out);
}

// pointers[0]: the overlay bitmap; floats[0..3]: its style.
ErrorCode MakeLowerThird(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    // The bitmap handle travels in an untyped pointer slot and gets its type back here, so
    // pointers[0] must hold exactly what CreateVideoLowerThird put there.
    const ErrorCode made =
        CVideoLowerThird::Create(static_cast<compat::win::gdi::hbitmap>(args.pointers[0]), args.floats[0],
                                 args.floats[1], args.floats[2], args.floats[3], element.put());
    if (made != err::ok) return made;
    return element->QueryInterface(iid, out);
}

// real: the strength.
ErrorCode MakeBeautifier(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IVideoFaceBeautifier* raw = nullptr;
    const ErrorCode made = CVideoFaceBeautifier::Create(args.real, &raw);
    if (made != err::ok) return made;
    // Create has already counted a reference for raw, so adopt takes it over without adding
    // another; a plain com_ptr construction would leak the element. The temporary lives to the end
    // of the statement, long enough for QueryInterface to count the caller's reference.
    return com_ptr<IVideoFaceBeautifier>::adopt(raw)->QueryInterface(iid, out);
}

ErrorCode MakeDenoise(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IVideoTemporalDenoise* raw = nullptr;
    const ErrorCode made = CVideoTemporalDenoise::Create(&raw);
    if (made != err::ok) return made;
    return com_ptr<IVideoTemporalDenoise>::adopt(raw)->QueryInterface(iid, out);
}

// ints[0]: the mode; real: the strength.
ErrorCode MakeLightAdaption(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    IVideoLightAdaption* raw = nullptr;
    // The mode is narrowed to its low 8 bits here, so 257 arrives as 1.
    const ErrorCode made = CVideoLightAdaption::Create(static_cast<uint8_t>(args.ints[0]), args.real, &raw);
    if (made != err::ok) return made;
    return com_ptr<IVideoLightAdaption>::adopt(raw)->QueryInterface(iid, out);
}

}  // namespace

void RegisterPictureElements() {
    static std::once_flag once;
    // With call_once, a second thread that arrives during the first registration waits until all
    // the slots are filled, where a plain flag would let it go on with some of them still empty.
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::VideoReshaper, &Make<CVideoReshaper>);
        RegisterElementCreator(FactorySlot::VideoEffector, &Make<CVideoEffector>);
        RegisterElementCreator(FactorySlot::VideoMixer, &Make<CVideoMixer>);
        RegisterElementCreator(FactorySlot::VideoOnVideoMixer, &Make<CVideoOnVideoMixer>);
        RegisterElementCreator(FactorySlot::VideoLowerThird, &MakeLowerThird);
        RegisterElementCreator(FactorySlot::VideoFaceBeautifier, &MakeBeautifier);
        RegisterElementCreator(FactorySlot::VideoTemporalDenoise, &MakeDenoise);
        RegisterElementCreator(FactorySlot::VideoLightAdaption, &MakeLightAdaption);
        RegisterElementCreator(FactorySlot::VideoDirectionalCubicConverter, &Make<CVideoDirectionalCubicConverter>);
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoReshaper(IVideoReshaper** out) {
    // The cast makes the factory write a raw pointer into the caller's typed one, so the interface
    // id must name the type of out. The same pairing holds for the operations below; a mismatch
    // would compile and leave a pointer to the wrong interface.
    return CreateElement(FactorySlot::VideoReshaper, CreateArgs{}, IID_IVideoReshaper, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoEffector(IVideoEffector** out) {
    return CreateElement(FactorySlot::VideoEffector, CreateArgs{}, IID_IVideoEffector, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoMixer(IVideoMixer** out) {
    return CreateElement(FactorySlot::VideoMixer, CreateArgs{}, IID_IVideoMixer, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoOnVideoMixer(IVideoOnVideoMixer** out) {
    return CreateElement(FactorySlot::VideoOnVideoMixer, CreateArgs{}, IID_IVideoOnVideoMixer,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoLowerThird(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3,
                                          IKplUnknown** out) {
    // The order of the style values is a contract with MakeLowerThird, which passes floats[0] to
    // floats[3] on in the same order.
    CreateArgs args;
    args.pointers[0] = image;
    args.floats[0] = s0;
    args.floats[1] = s1;
    args.floats[2] = s2;
    args.floats[3] = s3;
    return CreateElement(FactorySlot::VideoLowerThird, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoFaceBeautifier(double strength, IVideoFaceBeautifier** out) {
    CreateArgs args;
    args.real = strength;
    return CreateElement(FactorySlot::VideoFaceBeautifier, args, IID_IVideoFaceBeautifier,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoTemporalDenoise(IVideoTemporalDenoise** out) {
    return CreateElement(FactorySlot::VideoTemporalDenoise, CreateArgs{}, IID_IVideoTemporalDenoise,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoLightAdaption(int32_t mode, double strength, IVideoLightAdaption** out) {
    CreateArgs args;
    // MakeLightAdaption reads the mode from ints[0] and the strength from real; the face
    // beautifier's creator shares only the latter field.
    args.ints[0] = mode;
    args.real = strength;
    return CreateElement(FactorySlot::VideoLightAdaption, args, IID_IVideoLightAdaption, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoDirectionalCubicConverter(IKplUnknown** out) {
    // The converter is handed out as a plain IKplUnknown, so the caller reaches its video pins by
    // asking that pointer for them.
    return CreateElement(FactorySlot::VideoDirectionalCubicConverter, CreateArgs{}, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

}  // namespace Orrery
