// Kernel events with the Windows semantics the system relies on, on an eventfd.
//
// Auto-reset: a set event releases exactly one waiter and is consumed by it.
// Manual-reset: a set event releases every waiter until it is reset.
// pulse(): releases one waiter (auto) or every waiter that is waiting at that
// moment (manual), then leaves the event reset; with nobody waiting it only
// leaves the event reset. Setting a set event changes nothing.
//
// The eventfd is readable exactly while the event is set or a pulse still has
// waiters to release, so it can be polled beside sockets.
#pragma once

#include "compat/kernel/wait.h"

#include <memory>

namespace compat {

enum class reset_mode { automatic, manual };

class event final : public waitable {
public:
    // An empty event (valid() false).
    event();
    explicit event(reset_mode mode, bool initially_set = false);
    ~event() override;
    event(event&&) noexcept;
    event& operator=(event&&) noexcept;

    // False when the eventfd could not be created.
    bool valid() const { return state_ != nullptr; }
    reset_mode mode() const;

    // Each answers false on an empty event.
    bool set();
    bool reset();
    bool pulse();

    // Whether the event is set now (a snapshot; never consumes).
    bool is_set() const;
    // How many threads are inside a wait on this event now (a snapshot; for
    // diagnostics and tests).
    uint32_t waiters() const;

    int fd() const { return poll_fd(); }
    int poll_fd() const override;
    uint64_t begin_wait() override;
    take_result try_take(uint64_t ticket) override;
    void end_wait(uint64_t ticket) override;

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace compat
