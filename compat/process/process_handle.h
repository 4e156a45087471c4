// A handle on another process (pidfd_open): waitable, and signalled once the
// process has ended. Unlike a process id, the handle cannot be confused with
// a later process that reuses the id.
#pragma once

#include "compat/kernel/unique_fd.h"
#include "compat/kernel/wait.h"

#include <cstdint>

namespace compat {

class process_handle final : public waitable {
public:
    process_handle() = default;  // empty
    process_handle(process_handle&&) noexcept = default;
    process_handle& operator=(process_handle&&) noexcept = default;

    // Opens the process: 0, or an errno (ESRCH when there is no such process,
    // EINVAL for pid 0).
    int open(uint32_t pid);
    void close();

    bool valid() const { return fd_.valid(); }
    uint32_t pid() const { return pid_; }
    // Whether the process has ended (false for an empty handle).
    bool has_ended() const;

    int poll_fd() const override { return fd_.get(); }
    // An ended process stays signalled for every waiter.
    take_result try_take(uint64_t ticket) override;

private:
    unique_fd fd_;
    uint32_t pid_ = 0;
};

}  // namespace compat
