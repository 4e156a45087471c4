#include "orrery/orrery/source/elements/analysis_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/video_filter.h"
#include "orrery/orrery/source/elements/video_filter_lum.h"

namespace Orrery {

namespace {

ErrorCode Answer(ErrorCode made, IKplUnknown* raw, const IID& iid, void** out) {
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

}  // namespace

void RegisterAnalysisElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::VideoFilter, &MakeFilter);
        RegisterElementCreator(FactorySlot::VideoFilterLum, &MakeFilterLum);
    });
}

}  // namespace Orrery
