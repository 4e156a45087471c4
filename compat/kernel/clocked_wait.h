// A wait whose time-out is measured on the process clock (compat::monotonic_ms)
// rather than in real time, for the long limits a test must be able to pass
// with a manual clock: the host's thread joins of 10 s and 120 s.
//
// With the operating system's clock it behaves as wait_one. With a source
// installed, only the source's time counts: the wait wakes whenever the clock
// moves (compat::clock_watcher) and answers wait_timeout once the source
// reaches the deadline, however much or little real time passed.
#pragma once

#include "compat/kernel/wait.h"

#include <cstdint>

namespace compat {

// Waits until `object` is signalled or `timeout_ms` has passed on the process
// clock. Answers as wait_one: wait_object_0, wait_abandoned_0, wait_timeout
// or wait_failed. wait_infinite waits without limit.
uint32_t wait_one_on_process_clock(waitable& object, uint32_t timeout_ms);

}  // namespace compat
