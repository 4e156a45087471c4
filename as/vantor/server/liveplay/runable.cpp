/*
 * Runs the target on a thread of its own and joins it; whether a start is accepted depends on the
 * thread being joinable, not on the running flag.
 */
#include "as/vantor/server/liveplay/runable.h"

namespace ns_liveplay {

int32_t runable_t::start() {
    if (target_ == nullptr) return runable_result::no_target;
    if (thread_.joinable()) return runable_result::already_started;
    // Set before the thread exists, so a run that returns at once cannot have its false
    // overwritten.
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] {
        target_->run(id_);
        running_.store(false, std::memory_order_release);
    });
    return runable_result::ok;
}

void runable_t::stop() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace ns_liveplay
