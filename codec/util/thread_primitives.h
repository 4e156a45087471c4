// The small thread, lock and event functions of the codec, each answering a
// result code: a thread started at once on its routine, joined under the
// caller's lock; auto-reset events set and waited on with the caller's lock
// released during the wait; a yield and a spin-loop pause.
//
// Threads: a handle and an event belong to their owner; SetEvent may be
// called from any thread, the waits from the thread that holds the lock.
#pragma once

#include "codec/util/result.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"

#include <cstdint>

namespace ns_util {

struct rvcThreadHandle {
    compat::thread thread;
    uint32_t id = 0;
};

using rvcThreadRoutine = uint32_t (*)(void* argument);

// Starts `routine(argument)` on a new thread; site 48, kind 257 when none was created.
rvcResult rvcStartThread(rvcThreadHandle* handle, rvcThreadRoutine routine, void* argument);
// When the handle holds a thread: takes and releases `lock`, waits for the
// thread without limit, takes and releases `lock` again; then clears the handle.
rvcResult rvcJoinThread(rvcThreadHandle* handle, compat::critical_section* lock);
// Gives up the rest of the time slice.
rvcResult rvcYield();
// The section is ready once built; kept for the callers' order of steps.
rvcResult rvcInitLock(compat::critical_section* lock);
// An auto-reset, unsignalled event; site 124, kind 257 when it cannot be made.
rvcResult rvcCreateEvent(compat::event* event);
// Closes the event (an empty one stays empty).
rvcResult rvcCloseEvent(compat::event* event);
// Site 142, kind 257 when the event cannot be set.
rvcResult rvcSetEvent(compat::event* event);
// Releases `lock`, waits for the event without limit, takes `lock` again;
// site 155, kind 257 when the wait did not end by the event.
rvcResult rvcWaitEvent(compat::event* event, compat::critical_section* lock);
// The same with a limit: site 168, kind 257 on time-out or failure.
rvcResult rvcWaitEventTimed(compat::event* event, compat::critical_section* lock, uint32_t milliseconds);
// One processor pause, for spin loops.
void rvcPause();

}  // namespace ns_util
