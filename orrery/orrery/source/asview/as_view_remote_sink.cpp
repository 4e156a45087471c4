// The view's remote-control sink gate (as_view_remote_sink.h).
#include "orrery/orrery/source/asview/as_view_remote_sink.h"

namespace Orrery {

namespace {

// The calls of one gate the current thread is inside (a sink that sets the
// sink from its event must not wait for itself). A thread is inside one gate's
// calls at a time, except when a sink reports into another view's gate: the
// outer gate's count is kept aside meanwhile.
struct ThreadCalls {
    const CASRemoteSinkGate* gate = nullptr;
    uint32_t depth = 0;
};
thread_local ThreadCalls t_calls;

uint32_t OwnCalls(const CASRemoteSinkGate* gate) { return t_calls.gate == gate ? t_calls.depth : 0; }

}  // namespace

void CASRemoteSinkGate::Set(IASRemoteControlSink* sink) {
    compat::section_guard hold(lock_);
    sink_ = sink;
    const uint32_t own = OwnCalls(this);
    while (in_flight_ > own) left_.wait(lock_);
}

void CASRemoteSinkGate::Report(intptr_t a, intptr_t b, intptr_t c) {
    IASRemoteControlSink* sink = nullptr;
    {
        compat::section_guard hold(lock_);
        sink = sink_;
        if (!sink) return;
        ++in_flight_;
    }
    const ThreadCalls outer = t_calls;
    t_calls = {this, OwnCalls(this) + 1};
    sink->OnRemoteControlEvent(a, b, c);
    t_calls = outer;
    compat::section_guard hold(lock_);
    --in_flight_;
    left_.notify_all();
}

}  // namespace Orrery
