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

template <class Element>
ErrorCode Make(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    const ErrorCode made = Element::Create(element.put());
    if (made != err::ok) return made;
    return element->QueryInterface(iid, out);
}

// pointers[0]: the overlay bitmap; floats[0..3]: its style.
ErrorCode MakeLowerThird(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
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
    const ErrorCode made = CVideoLightAdaption::Create(static_cast<uint8_t>(args.ints[0]), args.real, &raw);
    if (made != err::ok) return made;
    return com_ptr<IVideoLightAdaption>::adopt(raw)->QueryInterface(iid, out);
}

}  // namespace

void RegisterPictureElements() {
    static std::once_flag once;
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

}  // namespace Orrery
