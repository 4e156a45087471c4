// Waits on kernel objects with the results the system expects of
// WaitForSingleObject / WaitForMultipleObjects.
//
// Every waitable object owns a descriptor that polls readable while the object
// may be signalled. A wait polls the descriptors, then asks the objects in index
// order to let the caller take them; the first one that agrees answers. Taking
// is where an auto-reset event is consumed or a mutex becomes owned, so only
// the answered object is changed. Because the descriptors are plain pollable
// descriptors, an I/O loop can put them in its own poll set beside its sockets
// (`poll_fd()`) and take the ones that became readable. A loop that wants to
// see pulses as well holds a `scoped_wait` on the object across its poll: a
// pulse releases only the threads that were registered as waiting when it came.
#pragma once

#include <cstdint>
#include <span>

namespace compat {

inline constexpr uint32_t wait_object_0 = 0;
inline constexpr uint32_t wait_abandoned_0 = 0x80;
inline constexpr uint32_t wait_timeout = 258;
inline constexpr uint32_t wait_failed = 0xFFFFFFFF;
inline constexpr uint32_t wait_infinite = 0xFFFFFFFF;
inline constexpr uint32_t max_wait_objects = 64;

// The base of every object a thread can wait on: events, kernel mutexes,
// threads (signalled once their routine has returned) and process handles.
class waitable {
public:
    virtual ~waitable() = default;

    // Readable while the object may be signalled; -1 when the object is empty.
    // Readable does not promise that a wait will take the object (another
    // thread may take an auto-reset event first); waits re-check.
    virtual int poll_fd() const = 0;

    // What `try_take` found.
    enum class take_result { not_ready, taken, abandoned };

    // The wait protocol, called by wait_one / wait_any (and by I/O loops that
    // poll `poll_fd()` themselves). `begin_wait` registers the calling thread
    // as a waiter and answers a ticket; `try_take` takes the object for the
    // caller when it is signalled (consuming it where the kind of object says
    // so); `end_wait` unregisters. Objects that do not care about waiters keep
    // the defaults.
    virtual uint64_t begin_wait() { return 0; }
    virtual take_result try_take(uint64_t ticket) = 0;
    virtual void end_wait(uint64_t /*ticket*/) {}

protected:
    waitable() = default;
    waitable(const waitable&) = default;
    waitable& operator=(const waitable&) = default;
};

// Registers the calling thread as a waiter on `object` for its lifetime, for
// loops that poll `object.poll_fd()` themselves (beside sockets, say).
class scoped_wait {
public:
    explicit scoped_wait(waitable& object) : object_(object), ticket_(object.begin_wait()) {}
    ~scoped_wait() { object_.end_wait(ticket_); }
    scoped_wait(const scoped_wait&) = delete;
    scoped_wait& operator=(const scoped_wait&) = delete;
    // Takes the object when it is signalled (or pulsed since registration).
    waitable::take_result try_take() { return object_.try_take(ticket_); }

private:
    waitable& object_;
    uint64_t ticket_;
};

// Waits until `object` is signalled: wait_object_0, wait_abandoned_0 (a kernel
// mutex whose owner ended while holding it; the caller now owns it),
// wait_timeout, or wait_failed (empty object, poll failure). `timeout_ms` ==
// wait_infinite waits without limit; 0 only tests.
uint32_t wait_one(waitable& object, uint32_t timeout_ms);

// Waits until any one of `objects` is signalled and answers wait_object_0 + i
// (or wait_abandoned_0 + i) for the LOWEST ready index i; only that object is
// taken. Between 1 and max_wait_objects objects, none null or empty, else
// wait_failed.
uint32_t wait_any(std::span<waitable* const> objects, uint32_t timeout_ms);

}  // namespace compat
