// The event keeps its state under a small mutex and mirrors it into an
// eventfd level. Waiters register (begin_wait) with the pulse generation they
// saw, so that pulse() can release exactly the threads that were waiting when
// it was called:
//   - a pulse raises the generation; every registered waiter predates it;
//   - manual reset: each predating waiter may take the pulse once; the level
//     stays up until all of them have ended their wait;
//   - auto reset: one token, taken by the first predating waiter that asks;
//     the level drops with it, or when the last predating waiter gives up.
#include "compat/kernel/event.h"

#include "compat/kernel/eventfd_level.h"

#include <mutex>

namespace compat {

struct event::state {
    state(reset_mode m, bool initially_set) : mode(m), signalled(initially_set), level(initially_set) {}

    // The level is up while something is there to take.
    void sync_level() {
        const bool pulse_open = mode == reset_mode::manual ? outstanding > 0 : pulse_token;
        level.set(signalled || pulse_open);
    }

    const reset_mode mode;
    std::mutex lock;
    bool signalled;
    uint64_t generation = 0;   // raised by every pulse that found waiters
    uint32_t waiters = 0;      // threads between begin_wait and end_wait
    uint32_t outstanding = 0;  // of those, the ones that predate the latest pulse
    bool pulse_token = false;  // auto reset: the latest pulse still releases one
    detail::eventfd_level level;
};

event::event(reset_mode mode, bool initially_set) : state_(std::make_unique<state>(mode, initially_set)) {
    if (!state_->level.valid()) state_.reset();
}

event::event() = default;
event::~event() = default;
event::event(event&&) noexcept = default;
event& event::operator=(event&&) noexcept = default;

reset_mode event::mode() const { return state_ ? state_->mode : reset_mode::automatic; }

bool event::set() {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    state_->signalled = true;
    state_->sync_level();
    return true;
}

bool event::reset() {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    state_->signalled = false;
    state_->sync_level();
    return true;
}

bool event::pulse() {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    state_->signalled = false;
    if (state_->waiters > 0) {
        ++state_->generation;
        state_->outstanding = state_->waiters;
        state_->pulse_token = state_->mode == reset_mode::automatic;
    }
    state_->sync_level();
    return true;
}

bool event::is_set() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->signalled;
}

uint32_t event::waiters() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    return state_->waiters;
}

int event::poll_fd() const { return state_ ? state_->level.fd() : -1; }

uint64_t event::begin_wait() {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    ++state_->waiters;
    return state_->generation;
}

waitable::take_result event::try_take(uint64_t ticket) {
    if (!state_) return take_result::not_ready;
    std::lock_guard guard(state_->lock);
    state& s = *state_;
    if (s.signalled) {
        if (s.mode == reset_mode::automatic) {
            s.signalled = false;
            s.sync_level();
        }
        return take_result::taken;
    }
    if (ticket < s.generation) {  // this waiter was waiting when a pulse came
        if (s.mode == reset_mode::manual) return take_result::taken;
        if (s.pulse_token) {
            s.pulse_token = false;
            s.sync_level();
            return take_result::taken;
        }
    }
    return take_result::not_ready;
}

void event::end_wait(uint64_t ticket) {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state& s = *state_;
    if (s.waiters > 0) --s.waiters;
    if (ticket < s.generation && s.outstanding > 0 && --s.outstanding == 0) {
        s.pulse_token = false;  // a pulse leaves nothing behind once its waiters are gone
    }
    s.sync_level();
}

}  // namespace compat
