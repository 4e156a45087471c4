/*
 * Keeps the requested wake state in process-wide atomics and passes display requirements to the
 * back-end as an idle reset.
 */
#include "compat/window/power.h"

#include <atomic>

#include "compat/window/backend.h"

namespace compat::win {

namespace {
std::atomic<uint32_t> g_state{0};
std::atomic<uint64_t> g_resets{0};
}  // namespace

uint32_t set_thread_execution_state(uint32_t flags) {
    uint32_t previous = g_state.load(std::memory_order_acquire);
    // A one-time call leaves the stored state alone.
    if (flags & ES_CONTINUOUS) g_state.store(flags, std::memory_order_release);
    if (flags & (ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED)) {
        g_resets.fetch_add(1, std::memory_order_acq_rel);
        if (flags & ES_DISPLAY_REQUIRED) detail::current_backend()->reset_idle();
    }
    // SetThreadExecutionState reports failure as 0, so an unset state is answered as
    // ES_CONTINUOUS.
    return previous == 0 ? ES_CONTINUOUS : previous;
}

uint32_t execution_state() { return g_state.load(std::memory_order_acquire); }
uint64_t idle_resets() { return g_resets.load(std::memory_order_acquire); }
bool screen_saver_running() { return false; }

}  // namespace compat::win
