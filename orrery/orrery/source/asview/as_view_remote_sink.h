// The remote-control sink of the application-sharing view and the calls into
// it in flight. The owner sets the sink on its own threads; the controller
// reports its events on the screen-share module's threads, which take no view
// lock. An event reads the sink under this gate's lock and calls it with no
// lock held, so the sink may call back into the view. Set returns only when no
// other thread is still inside the sink it replaced: the owner may destroy that
// sink on return. The sink may set the sink from inside an event (its own call
// is not waited for); nobody may set it while holding a lock the sink takes.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/asview/as_view_interfaces.h"

namespace Orrery {

class CASRemoteSinkGate {
public:
    CASRemoteSinkGate() = default;
    CASRemoteSinkGate(const CASRemoteSinkGate&) = delete;
    CASRemoteSinkGate& operator=(const CASRemoteSinkGate&) = delete;

    // The sink is not referenced; null stops the reports.
    void Set(IASRemoteControlSink* sink) VANTOR_EXCLUDES(lock_);
    // Hands one event to the sink set now, if any.
    void Report(intptr_t a, intptr_t b, intptr_t c) VANTOR_EXCLUDES(lock_);

private:
    compat::critical_section lock_;
    std::condition_variable_any left_;  // a call in flight has returned
    IASRemoteControlSink* sink_ VANTOR_GUARDED_BY(lock_) = nullptr;
    uint32_t in_flight_ VANTOR_GUARDED_BY(lock_) = 0;  // calls of every thread inside a sink
};

}  // namespace Orrery
