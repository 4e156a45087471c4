// The waits poll the objects' descriptors and then try to take the objects in
// index order. A descriptor can be readable while its object cannot be taken
// by this thread (another waiter took an auto-reset event first, or a pulse
// meant for earlier waiters is still being collected); the loop then yields
// and polls again.
//
// Time-outs are measured on CLOCK_MONOTONIC, not on the injectable process
// clock: the wait blocks in the kernel for real time, and a manual clock that
// never moves would otherwise turn every time-out into an endless wait.
#include "compat/kernel/wait.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <array>
#include <cerrno>

namespace compat {
namespace {

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// Ends the waits that were begun, whatever way the wait leaves.
class registrations {
public:
    explicit registrations(std::span<waitable* const> objects) : objects_(objects) {
        for (std::size_t i = 0; i < objects_.size(); ++i) tickets_[i] = objects_[i]->begin_wait();
    }
    ~registrations() {
        for (std::size_t i = 0; i < objects_.size(); ++i) objects_[i]->end_wait(tickets_[i]);
    }
    registrations(const registrations&) = delete;
    registrations& operator=(const registrations&) = delete;
    uint64_t ticket(std::size_t i) const { return tickets_[i]; }

private:
    std::span<waitable* const> objects_;
    std::array<uint64_t, max_wait_objects> tickets_{};
};

}  // namespace

uint32_t wait_one(waitable& object, uint32_t timeout_ms) {
    waitable* one[1] = {&object};
    return wait_any(one, timeout_ms);
}

uint32_t wait_any(std::span<waitable* const> objects, uint32_t timeout_ms) {
    const std::size_t count = objects.size();
    if (count == 0 || count > max_wait_objects) return wait_failed;
    std::array<pollfd, max_wait_objects> fds{};
    for (std::size_t i = 0; i < count; ++i) {
        if (objects[i] == nullptr || objects[i]->poll_fd() < 0) return wait_failed;
        fds[i] = pollfd{objects[i]->poll_fd(), POLLIN, 0};
    }

    const bool infinite = timeout_ms == wait_infinite;
    const uint64_t deadline = infinite ? 0 : now_ms() + timeout_ms;
    registrations waits(objects);
    unsigned fruitless = 0;  // polls that answered ready without anything to take
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            switch (objects[i]->try_take(waits.ticket(i))) {
            case waitable::take_result::taken:
                return wait_object_0 + static_cast<uint32_t>(i);
            case waitable::take_result::abandoned:
                return wait_abandoned_0 + static_cast<uint32_t>(i);
            case waitable::take_result::not_ready:
                break;
            }
        }
        int wait_ms = -1;
        if (!infinite) {
            const uint64_t now = now_ms();
            if (now >= deadline) return wait_timeout;
            wait_ms = static_cast<int>(deadline - now);
        }
        const int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return wait_failed;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // A descriptor that broke (closed under us) would poll ready for
            // ever without the object ever being takeable.
            if (fds[i].revents & (POLLNVAL | POLLERR)) return wait_failed;
        }
        // Ready but taken by somebody else before we got there (or a pulse
        // meant for earlier waiters): let the other waiters run before polling
        // again, and stop spinning when they are slow to collect it.
        if (ready > 0) {
            if (++fruitless < 16) {
                sched_yield();
            } else {
                const timespec pause{0, 500'000};
                nanosleep(&pause, nullptr);
            }
        }
    }
}

}  // namespace compat
