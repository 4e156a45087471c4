#include "as/vantor/app/host_media_graph.h"

#include "orrery/orrery/source/core/factory.h"

bool host_media_graph_start(Orrery::ITraceObserver* trace) {
    Orrery::SetTraceObserver(nullptr, nullptr, trace);
    return Orrery::CContent::Instance(0)->Init() == Orrery::err::ok;
}

void host_media_graph_stop() {
    Orrery::CContent::Instance(0)->Uninit();
    // Back to every category and level, with no sink.
    Orrery::SetTraceObserver(nullptr, nullptr, nullptr);
}
