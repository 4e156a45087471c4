/*
 * Binds a count to one thread and ends the process when another thread's use is reported. The
 * owner is the thread that constructs the checker or, while the stored id is 0, the first thread
 * that asks.
 */
#include "common/platform/util/h/ref_count.h"

#include <cstdio>
#include <cstdlib>

#include "compat/kernel/thread.h"

namespace kpl {

thread_checker::thread_checker() : thread_id_(compat::current_thread_id()) {}

bool thread_checker::on_owner_thread() const {
    const uint32_t here = compat::current_thread_id();
    uint32_t owner = thread_id_.load(std::memory_order_relaxed);
    // If two threads race to claim, the loser's owner is filled in with the winner's id, so the
    // comparison below fails for it.
    if (owner == 0 && thread_id_.compare_exchange_strong(owner, here, std::memory_order_relaxed)) return true;
    return owner == here;
}

void thread_checker::owner_violation() const {
    const uint32_t here = compat::current_thread_id();
    const uint32_t owner = owner_thread_id();
    std::fprintf(stderr, "single-thread count of %p used on thread %u (%s); its owner is thread %u (%s)\n",
                 static_cast<const void*>(this), here, compat::thread_name(here).c_str(), owner,
                 compat::thread_name(owner).c_str());
    std::abort();
}

}  // namespace kpl
