#include "compat/kernel/clocked_wait.h"

#include "compat/clock/clock.h"
#include "compat/kernel/unique_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace compat {
namespace {

// Readable after the clock moved; taking it drains the count.
class clock_moves final : public waitable, public clock_watcher {
public:
    clock_moves() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    bool valid() const { return fd_.valid(); }
    int poll_fd() const override { return fd_.get(); }
    take_result try_take(uint64_t) override {
        eventfd_t count = 0;
        return ::eventfd_read(fd_.get(), &count) == 0 ? take_result::taken : take_result::not_ready;
    }
    // Runs under the watcher list's lock: only wakes the wait.
    void on_clock_moved() override { ::eventfd_write(fd_.get(), 1); }

private:
    unique_fd fd_;
};

}  // namespace

uint32_t wait_one_on_process_clock(waitable& object, uint32_t timeout_ms) {
    if (timeout_ms == wait_infinite) return wait_one(object, wait_infinite);
    clock_moves moves;
    if (!moves.valid()) return wait_failed;
    scoped_clock_watch watch(moves);
    waitable* objects[2] = {&object, &moves};
    const uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const uint64_t now = monotonic_ms();
        const bool expired = now >= deadline;
        // A source that moves only when told to gives real time no meaning:
        // sleep until it moves (or goes). The system clock runs by itself.
        const uint32_t slice = expired ? 0
                               : clock_source_installed()
                                   ? wait_infinite
                                   : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
        const uint32_t r = wait_any(objects, slice);
        if (r == wait_object_0 || r == wait_abandoned_0 || r == wait_failed) return r;
        if (expired && r == wait_timeout) return wait_timeout;
        // wait_object_0 + 1 (the clock moved) or the real-time slice ran out:
        // look at the clock again.
    }
}

}  // namespace compat
