#include "orrery/orrery/source/elements/video_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/vantor_video_source.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "orrery/orrery/source/elements/video_repeater.h"
#include "orrery/orrery/source/elements/video_tee.h"

namespace Orrery {
namespace {

ErrorCode Answer(ErrorCode made, IKplUnknown* raw, const IID& iid, void** out) {
    if (made != err::ok) return made;
    auto element = com_ptr<IKplUnknown>::adopt(raw);
    return element->QueryInterface(iid, out);
}

ErrorCode MakeTee(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoTee::Create(&raw);
    return Answer(made, raw, iid, out);
}

ErrorCode MakeRepeater(const CreateArgs&, const IID& iid, void** out) {
    IKplUnknown* raw = nullptr;
    const ErrorCode made = CVideoRepeater::Create(&raw);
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
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::VideoTee, &MakeTee);
        RegisterElementCreator(FactorySlot::VideoDeliverAdaptor, &MakeAdaptor);
        RegisterElementCreator(FactorySlot::VantorVideoSource, &MakeSource);
        RegisterElementCreator(FactorySlot::VideoRepeater, &MakeRepeater);
    });
}

}  // namespace Orrery
