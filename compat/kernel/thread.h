// Threads on pthreads, shaped like the Windows threads the system expects.
//
// A thread has a 32-bit id (the kernel's gettid()), a name, and is a waitable
// object that becomes signalled when its routine has returned. Names: the
// kernel keeps only 15 characters, so the FULL name lives in a process-wide
// table keyed by thread id (thread_name()), and the kernel gets the name cut to
// 15 characters (what /proc/self/task/<tid>/comm and debuggers show).
#pragma once

#include "compat/kernel/wait.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace compat {

// The calling thread's kernel id (gettid()).
uint32_t current_thread_id();

// Names the calling thread: full name in the table, truncated kernel name.
void set_current_thread_name(std::string_view name);
// Gives the kernel a short name of the calling thread's own (cut to 15
// bytes) where the full name would be cut to something unclear; the full
// name in the table stays.
void set_current_kernel_thread_name(std::string_view short_name);
// The full name of a thread of this process: from the table, else the
// kernel's (possibly truncated) name; empty when the thread is unknown.
std::string thread_name(uint32_t thread_id);

// Sleeps at least `ms` milliseconds (0 yields the processor).
void sleep_ms(uint32_t ms);

// Result of thread::terminate(): Windows' ERROR_NOT_SUPPORTED.
inline constexpr uint32_t error_not_supported = 50;

class thread final : public waitable {
public:
    using routine = std::function<void()>;

    thread() = default;  // empty
    // Starts `fn` on a new thread named `name`; when the thread cannot be
    // started the object stays empty (valid() false). Returns once the new
    // thread has its id and name.
    thread(routine fn, std::string_view name);
    // Joins a thread that is still joinable (the routine must end by itself).
    ~thread() override;
    thread(thread&&) noexcept;
    thread& operator=(thread&&) noexcept;

    bool valid() const { return state_ != nullptr; }
    uint32_t id() const;
    // True once the routine has returned.
    bool finished() const;

    // Waits up to `timeout_ms` for the routine to return, then reaps the
    // thread: wait_object_0, wait_timeout, or wait_failed (empty, detached,
    // or called on the thread itself).
    uint32_t join(uint32_t timeout_ms = wait_infinite);

    // Forced termination cannot be done safely with pthreads (it would leave
    // locks held and memory torn). Keeps the Windows form of the call: answers
    // error_not_supported, writes a line to stderr, and detaches the thread so
    // it is reaped when it ends by itself. The object stays waitable.
    uint32_t terminate(uint32_t exit_code);

    int poll_fd() const override;
    take_result try_take(uint64_t ticket) override;

    struct state;  // internal; shared with the owning thread

private:
    std::shared_ptr<state> state_;
};

}  // namespace compat
