// The base runtime's default thread is the host's main thread, which runs the
// window message loop and nothing of the base runtime's own loop. What other
// threads leave for it (a stopped thread's detach from the thread manager,
// which holds that thread's wrapper, its wake-up event and its channels)
// would wait there for ever: every host object that ended would stay in
// memory with two descriptors.
//
// So the main thread turns the default thread's loop whenever it is asked:
// a host object asks after it stopped its worker thread, and the main
// thread's message loop serves the request (a thread message) with
// kpl::util_run_default.
//
// Threads: host_default_turns_install and the filter on the main thread;
// host_default_turn_wanted from any thread.
#pragma once

#include "compat/window/message_loop.h"

#include <cstdint>

// The thread message that asks the main thread for a turn.
inline constexpr uint32_t host_default_turn_message = 0x0400 + 16;  // WM_USER + 16

// Serves host_default_turn_message on the calling thread's message loop (the
// default thread's) and directs the requests there; removes itself again.
class host_default_turns final : public compat::win::message_filter {
public:
    explicit host_default_turns(compat::win::message_loop& loop);
    ~host_default_turns() override;
    host_default_turns(const host_default_turns&) = delete;
    host_default_turns& operator=(const host_default_turns&) = delete;

    bool pre_translate_message(compat::win::msg& m) override;

private:
    compat::win::message_loop& loop_;
};

// Asks the thread that installed host_default_turns for a turn (nothing when
// none is installed, as in tests that turn the loop themselves).
void host_default_turn_wanted();

// Turns the default thread's loop until what waits there is served; on the
// default thread only (else nothing).
void host_default_turn_now();
