/*
 * Fetches a thread's messages until quit, letting registered filters take each one before
 * translation and dispatch.
 */
#include "compat/window/message_loop.h"

#include <algorithm>

#include "compat/window/queue.h"

namespace compat::win {

void message_loop::add_message_filter(message_filter* filter) {
    if (filter) filters_.push_back(filter);
}

bool message_loop::remove_message_filter(message_filter* filter) {
    auto it = std::find(filters_.begin(), filters_.end(), filter);
    if (it == filters_.end()) return false;
    filters_.erase(it);
    return true;
}

bool message_loop::pre_translate(msg& m) {
    // Filters run while this iterates, so they must not add or remove filters from inside the
    // call.
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it)
        if ((*it)->pre_translate_message(m)) return true;
    return false;
}

int message_loop::run() {
    msg m;
    for (;;) {
        int got = get_message(m, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(m.wp);
        // A negative result is an error without a usable message, so it is skipped.
        if (got < 0) continue;
        if (pre_translate(m)) continue;
        translate_message(m);
        dispatch_message(m);
    }
}

}  // namespace compat::win
