/*
 * Wraps the compat threads and events in functions that report rvcResult codes. The two event
 * waits share a helper that lets go of the caller's lock while blocked and takes it again before
 * returning, so data under that lock may have changed and must be read again. Handles and events
 * stay the caller's property.
 */
#include "codec/util/thread_primitives.h"

#include "compat/kernel/wait.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ns_util {

// Failure sites of the thread and event wrappers.
namespace primitive_site {
enum : uint32_t {
    start_thread = 48,
    create_event = 124,
    set_event = 142,
    wait_event = 155,
    timed_wait = 168,
};
}  // namespace primitive_site

namespace {
constexpr rvcResult kStartFailed = rvcFail(primitive_site::start_thread, kind::system_failure);
constexpr rvcResult kCreateEventFailed = rvcFail(primitive_site::create_event, kind::system_failure);
constexpr rvcResult kSetEventFailed = rvcFail(primitive_site::set_event, kind::system_failure);
constexpr rvcResult kWaitFailed = rvcFail(primitive_site::wait_event, kind::system_failure);
constexpr rvcResult kTimedWaitFailed = rvcFail(primitive_site::timed_wait, kind::system_failure);

rvcResult wait_released(compat::event* event, compat::critical_section* lock, uint32_t ms, rvcResult failure) {
    if (!event || !event->valid()) return failure;
    // A signaller that needs the lock can now run. If it sets the event before the wait begins, an
    // event from rvcCreateEvent keeps the signal.
    if (lock) lock->leave();
    const uint32_t r = compat::wait_one(*event, ms);
    if (lock) lock->enter();
    return r == compat::wait_object_0 ? 0 : failure;
}
}  // namespace

rvcResult rvcStartThread(rvcThreadHandle* handle, rvcThreadRoutine routine, void* argument) {
    if (!handle || !routine) return kStartFailed;
    // The thread may run before the handle is filled in, so the routine must not rely on it. What
    // argument points to must outlive its use there.
    compat::thread t([routine, argument] { routine(argument); }, "rvc.thread");
    if (!t.valid()) return kStartFailed;
    handle->id = t.id();
    handle->thread = std::move(t);
    return 0;
}

rvcResult rvcJoinThread(rvcThreadHandle* handle, compat::critical_section* lock) {
    if (!handle || !handle->thread.valid()) return 0;
    if (lock) {
        // Waits out a thread that is inside the lock. It is left again before the join, so the
        // ending thread can still take it.
        lock->enter();
        lock->leave();
    }
    handle->thread.join(compat::wait_infinite);
    if (lock) {
        lock->enter();
        lock->leave();
    }
    handle->thread = compat::thread();
    handle->id = 0;
    return 0;
}

rvcResult rvcYield() {
    compat::sleep_ms(0);
    return 0;
}

rvcResult rvcInitLock(compat::critical_section*) { return 0; }

rvcResult rvcCreateEvent(compat::event* event) {
    if (!event) return kCreateEventFailed;
    *event = compat::event(compat::reset_mode::automatic);
    return event->valid() ? 0 : kCreateEventFailed;
}

rvcResult rvcCloseEvent(compat::event* event) {
    if (event && event->valid()) *event = compat::event();
    return 0;
}

rvcResult rvcSetEvent(compat::event* event) {
    // A null event and a failed set give the same code.
    return event && event->set() ? 0 : kSetEventFailed;
}

rvcResult rvcWaitEvent(compat::event* event, compat::critical_section* lock) {
    return wait_released(event, lock, compat::wait_infinite, kWaitFailed);
}

rvcResult rvcWaitEventTimed(compat::event* event, compat::critical_section* lock, uint32_t milliseconds) {
    // A timeout and an unusable event give the same code.
    return wait_released(event, lock, milliseconds, kTimedWaitFailed);
}

void rvcPause() {
#if defined(__x86_64__) || defined(__i386__)
    // A hint for spin loops; on other processors the function does nothing.
    _mm_pause();
#endif
}

}  // namespace ns_util
