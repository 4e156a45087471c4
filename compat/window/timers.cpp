/*
 * Keeps timers as entries in a thread's queue, found by their pair of window and id. Setting one
 * that exists replaces its entry and killing it erases the entry, both under the queue's mutex.
 * The due time is the monotonic clock's reading plus the clamped elapse.
 */
#include "compat/window/timers.h"

#include <algorithm>

#include "compat/clock/clock.h"
#include "compat/window/detail/state.h"
#include "compat/window/messages.h"

namespace compat::win {

using namespace detail;

std::uintptr_t set_timer(hwnd window, std::uintptr_t id, uint32_t elapse_ms, timerproc proc) {
    std::shared_ptr<thread_queue> q;
    if (window) {
        q = queue_of_window(window);
        if (!q) return 0;
        if (q->tid != this_thread_id()) {
            set_last_error(ERROR_ACCESS_DENIED);
            return 0;
        }
    } else {
        q = current_queue(true);
    }
    elapse_ms = std::clamp(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    compat::section_guard lk(q->mutex);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const timer_entry& t) { return t.window == window && t.id == id; });
    // The caller's id is dropped here: with the counter at 4, asking for an unknown thread timer 9
    // answers 5.
    if (!window && it == q->timers.end()) id = ++q->next_thread_timer;
    timer_entry entry{window, id, elapse_ms, compat::monotonic_ms() + elapse_ms, proc};
    if (it != q->timers.end()) *it = entry;
    else q->timers.push_back(entry);
    // A thread waiting on the queue may have reckoned its wait without this timer.
    q->cv.notify_all();
    return id;
}

bool kill_timer(hwnd window, std::uintptr_t id) {
    std::shared_ptr<thread_queue> q;
    if (window) {
        q = queue_of_window(window);
        if (!q) return false;
    } else {
        q = current_queue(false);
        if (!q) return false;
    }
    compat::section_guard lk(q->mutex);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const timer_entry& t) { return t.window == window && t.id == id; });
    if (it == q->timers.end()) return false;
    q->timers.erase(it);
    return true;
}

}  // namespace compat::win
