// The mutex's state is shared with a per-thread list of the mutexes the
// thread holds; when the thread ends, a thread_local destructor walks that
// list and marks each held mutex abandoned, freeing it for the next waiter.
// The eventfd level is up while the mutex is free (or abandoned).
#include "compat/kernel/kernel_mutex.h"

#include "compat/kernel/eventfd_level.h"
#include "compat/kernel/thread.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace compat {

struct kernel_mutex::state {
    state() : level(true) {}
    std::mutex lock;
    uint32_t owner = 0;  // thread id, 0 when free
    uint32_t depth = 0;
    bool abandoned = false;
    detail::eventfd_level level;
};

namespace {

// The mutexes the calling thread holds; abandons them when the thread ends.
class held_list {
public:
    ~held_list() {
        for (auto& weak : held_) {
            if (auto s = weak.lock()) {
                std::lock_guard guard(s->lock);
                if (s->owner == id_) {
                    s->owner = 0;
                    s->depth = 0;
                    s->abandoned = true;
                    s->level.set(true);
                }
            }
        }
    }
    void add(const std::shared_ptr<kernel_mutex::state>& s, uint32_t id) {
        id_ = id;
        held_.push_back(s);
    }
    void remove(const kernel_mutex::state* s) {
        auto it = std::find_if(held_.begin(), held_.end(), [s](const auto& w) {
            auto p = w.lock();
            return !p || p.get() == s;
        });
        if (it != held_.end()) held_.erase(it);
    }

private:
    uint32_t id_ = 0;
    std::vector<std::weak_ptr<kernel_mutex::state>> held_;
};

held_list& held() {
    thread_local held_list list;
    return list;
}

}  // namespace

kernel_mutex::kernel_mutex(bool initially_owned) : state_(std::make_shared<state>()) {
    if (!state_->level.valid()) {
        state_.reset();
        return;
    }
    if (initially_owned) try_take(0);
}

kernel_mutex::~kernel_mutex() = default;
kernel_mutex::kernel_mutex(kernel_mutex&&) noexcept = default;
kernel_mutex& kernel_mutex::operator=(kernel_mutex&&) noexcept = default;

int kernel_mutex::poll_fd() const { return state_ ? state_->level.fd() : -1; }

waitable::take_result kernel_mutex::try_take(uint64_t) {
    if (!state_) return take_result::not_ready;
    const uint32_t me = current_thread_id();
    std::lock_guard guard(state_->lock);
    state& s = *state_;
    if (s.owner == me) {
        ++s.depth;
        return take_result::taken;
    }
    if (s.owner != 0) return take_result::not_ready;
    s.owner = me;
    s.depth = 1;
    s.level.set(false);
    held().add(state_, me);
    if (s.abandoned) {
        s.abandoned = false;
        return take_result::abandoned;
    }
    return take_result::taken;
}

bool kernel_mutex::release() {
    if (!state_) return false;
    const uint32_t me = current_thread_id();
    std::lock_guard guard(state_->lock);
    state& s = *state_;
    if (s.owner != me) return false;
    if (--s.depth == 0) {
        s.owner = 0;
        s.level.set(true);
        held().remove(&s);
    }
    return true;
}

}  // namespace compat
