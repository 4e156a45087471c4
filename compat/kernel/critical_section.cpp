#include "compat/kernel/critical_section.h"

#include "compat/kernel/thread.h"

namespace compat {

// The pthread mutex under the section is not a lock the thread-safety analysis
// knows: enter, try_enter and leave are where the section's own annotations
// begin, so their bodies are not analysed.

critical_section::critical_section(uint32_t) { pthread_mutex_init(&mutex_, nullptr); }

critical_section::~critical_section() { pthread_mutex_destroy(&mutex_); }

void critical_section::enter() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    const uint32_t me = current_thread_id();
    if (owner_.load(std::memory_order_acquire) == me) {  // only we can have stored our id
        ++depth_;
        return;
    }
    pthread_mutex_lock(&mutex_);
    owner_.store(me, std::memory_order_release);
    depth_ = 1;
}

bool critical_section::try_enter() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    const uint32_t me = current_thread_id();
    if (owner_.load(std::memory_order_acquire) == me) {
        ++depth_;
        return true;
    }
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    owner_.store(me, std::memory_order_release);
    depth_ = 1;
    return true;
}

bool critical_section::leave() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    if (owner_.load(std::memory_order_acquire) != current_thread_id()) return false;
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_release);
        pthread_mutex_unlock(&mutex_);
    }
    return true;
}

bool critical_section::held_by_current_thread() const {
    return owner_.load(std::memory_order_acquire) == current_thread_id();
}

}  // namespace compat
