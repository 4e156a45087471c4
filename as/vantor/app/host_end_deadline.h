// Once the host is told to end (its exit event is set, or the meeting client
// that launched it is gone), it ends within a deadline whatever its other
// threads are doing: an RPC call that never returns, or a teardown waiting
// for one, must not keep it alive. The orderly end (the main window's loop
// ends, the libraries come down) normally takes far less; when it has not
// reached the end of main by the deadline, the process ends at once with
// exit_forced_end and one line on stderr.
//
// Threads: armed by the IPC thread, disarmed by the main thread; the
// deadline runs on a thread of its own that only sleeps until it.
#pragma once

#include <cstdint>

inline constexpr int exit_forced_end = 4;
// How long the orderly end may take, from the moment the host is told to end.
inline constexpr uint32_t host_end_deadline_ms = 1000;

// Starts the deadline (once; later calls do nothing).
void host_end_deadline_arm(uint32_t ms = host_end_deadline_ms);
// The orderly end got through: the deadline no longer ends the process.
void host_end_deadline_disarm();
