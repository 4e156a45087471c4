// Small utilities shared by the sockets, connectors, name resolution and the
// adapter code: wrap-guarded tick stamps, a scope guard, in-place ASCII case
// conversion and trimming, and the deferred release of a socket on its
// owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kpl {

class async_socket_it;
class thread_wrapper_t;
class w_msg_queue_it;

// One 32-bit millisecond stamp of the base runtime's tick.
struct tick_t {
    uint32_t value = 0;

    // Stores the current tick and returns it.
    static uint32_t now(tick_t& stamp);
    // Milliseconds since the stamp (one less when the tick wrapped); a stamp
    // from the future or more than about 24.8 days old is reset to now and
    // gives 0.
    static uint32_t elapsed(tick_t& stamp);
    static bool is_elapsed(tick_t& stamp, uint32_t ms) {
        return static_cast<int32_t>(elapsed(stamp)) >= static_cast<int32_t>(ms);
    }
    uint32_t elapsed() { return elapsed(*this); }
};

// Calls fn(arg) at the end of a scope when armed (arg not null).
//
// The second form holds a function that takes three more arguments. Its
// call form passes them through: fn(arg, a, b, c) now, answering fn's
// result, or the guard's own address when the guard is not armed. A guard
// that was called this way is spent (its function ran on the argument) and
// does nothing at the end of the scope; one never called runs fn(arg, 0, 0, 0)
// there.
class scope_exit_t {
public:
    using fn_t = void (*)(void*);
    using fn3_t = intptr_t (*)(void*, intptr_t, intptr_t, intptr_t);
    scope_exit_t(fn_t fn, void* arg) : fn_(fn), arg_(arg), armed_(arg != nullptr) {}
    scope_exit_t(fn3_t fn, void* arg) : fn3_(fn), arg_(arg), armed_(arg != nullptr) {}
    ~scope_exit_t() {
        if (!armed_) return;
        if (fn_) fn_(arg_);
        if (fn3_) fn3_(arg_, 0, 0, 0);
    }
    scope_exit_t(const scope_exit_t&) = delete;
    scope_exit_t& operator=(const scope_exit_t&) = delete;
    void dismiss() { armed_ = false; }
    bool armed() const { return armed_; }

    intptr_t operator()(intptr_t a, intptr_t b, intptr_t c) {
        if (!armed_ || !fn3_) return reinterpret_cast<intptr_t>(this);
        armed_ = false;
        return fn3_(arg_, a, b, c);
    }

private:
    fn_t fn_ = nullptr;
    fn3_t fn3_ = nullptr;
    void* arg_;
    bool armed_;
};

// In place over the first n characters, stopping at a NUL; null in, null out.
char* str_tolower(char* buffer, size_t n);
char* str_toupper(char* buffer, size_t n);
// Position of the last / first character not among the first set_size of
// CR, LF, space, TAB; -1 when there is none or size is 0.
long str_trim_right_pos(const char* data, size_t size, size_t set_size = 4);
long str_trim_left_pos(const char* data, size_t size, size_t set_size = 4);

// Hands one reference to the socket to `thread` (or the caller's thread)
// through `queue` (or the thread's own queue): 0 posted, 3 or 8 refused,
// 9 no thread.
int defer_socket_release(async_socket_it* socket, thread_wrapper_t* thread, w_msg_queue_it* queue,
                         bool destroy_now_on_failure);

}  // namespace kpl
