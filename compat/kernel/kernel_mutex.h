// A kernel mutex: owned by one thread at a time, recursive for its owner, and
// waitable with the other kernel objects. When the owning thread ends while
// holding it, the mutex is abandoned: the next wait that takes it answers
// wait_abandoned_0 (+ index) and its caller becomes the owner. This is the only
// source of the abandoned result.
#pragma once

#include "compat/kernel/wait.h"

#include <memory>

namespace compat {

class kernel_mutex final : public waitable {
public:
    kernel_mutex() = default;  // empty
    // A usable mutex, owned by the caller when `initially_owned` is set.
    explicit kernel_mutex(bool initially_owned);
    ~kernel_mutex() override;
    kernel_mutex(kernel_mutex&&) noexcept;
    kernel_mutex& operator=(kernel_mutex&&) noexcept;

    bool valid() const { return state_ != nullptr; }
    // Releases one level of the caller's ownership; false when the caller
    // does not own it.
    bool release();

    int poll_fd() const override;
    take_result try_take(uint64_t ticket) override;

    struct state;  // internal; shared with the owning thread

private:
    std::shared_ptr<state> state_;
};

}  // namespace compat
