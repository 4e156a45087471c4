// libFuzzer target for the payloads of an admitted meeting client: every
// input is read as a sequence of calls on the host RPC interface (start and
// stop sharing, post flag, view mode, parameters, window commands, forwarded
// data, with their payloads), run on one connection's host object by the
// interface's own routines, with recording doubles of the receivers and the
// main window (tests/as/vantor/app/control/call_sequence.h).
//
// After each sequence the disconnect must be answered, true and at once, and
// the rundown of the last connection must set the exit event (which ends the
// host); every host object must be taken down.
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "common/platform/util/h/thread_manager.h"
#include "tests/as/vantor/app/control/call_sequence.h"
#include "tests/as/vantor/app/control/host_doubles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

void check(bool condition, const char* what, const call_sequence::outcome& o) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\ncalls:\n%s", what, o.transcript.c_str());
    std::abort();
}

compat::process_event* set_up_once() {
    static compat::process_event* const event = [] {
        if (kpl::util_init() != 0) std::abort();
        host_doubles::install_receivers(true);
        static host_doubles::recording_window window;
        host_set_main_window(&window);
        auto exit_event = std::make_unique<compat::process_event>();
        if (exit_event->create_unnamed(compat::reset_mode::manual, false, false) != 0) std::abort();
        compat::process_event* raw = exit_event.get();
        ipc_exit_event_store(std::move(exit_event));
        return raw;
    }();
    return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    compat::process_event* exit_event = set_up_once();
    exit_event->reset();
    host_doubles::log().clear();
    const call_sequence::outcome o = call_sequence::run({data, size});
    check(o.connected, "the connect made a host object", o);
    check(o.disconnect_answered, "the disconnect answered true", o);
    check(o.disconnect_seconds < 2.0, "the disconnect was answered at once", o);
    check(o.exit_event_set, "the last rundown set the exit event", o);
    return 0;
}
