#include "orrery/orrery/source/core/rate_counter.h"

namespace Orrery {

namespace {

// True when the event at `now` is more than a second after the last one
// (then the window restarts with this event).
bool Gap(rate_counter_t& c, uint32_t now) {
    if (now - c.last_event <= 1000) return false;
    c.window_start = c.last_event = now;
    c.events = 1;
    return true;
}

}  // namespace

float rate_counter_t::update(uint32_t now) {
    if (!started) {
        started = true;
        window_start = last_event = now;
        events = 1;
        rate_value = -1.0f;
        return -1.0f;
    }
    if (Gap(*this, now)) {
        if (gap) rate_value = 1.0f;
        gap = true;
        return rate_value;
    }
    ++events;
    last_event = now;
    gap = false;
    if (now - window_start >= 1000) {
        rate_value = 1000.0f / static_cast<float>(now - window_start) * static_cast<float>(events);
        window_start = now;
        events = 0;
    }
    return rate_value;
}

void rate_counter_t::count(uint32_t now) {
    if (!started) {
        started = true;
        window_start = last_event = now;
        events = 1;
        return;
    }
    if (Gap(*this, now)) {
        gap = true;
        return;
    }
    ++events;
    last_event = now;
    gap = false;
}

float rate_counter_t::rate(uint32_t now) {
    if (started && now - window_start >= 1000) {
        rate_value = 1000.0f / static_cast<float>(now - window_start) * static_cast<float>(events);
        window_start = now;
        events = 0;
    }
    return rate_value;
}

bool rate_counter_t::tick(uint32_t now) {
    bool skip = false;
    // A stamp before the window's start (unsigned) opens a new window. The
    // share of the rate is worked out in single precision, so a rate such as
    // 30000/1001 lands on whole counts where a double would fall just short.
    if (hold_start == 0 || now < hold_start) {
        hold_start = now;
        ++hold_count;
    } else if (static_cast<double>(static_cast<float>(now - hold_start) * target_rate / 1000.0f) >= hold_count) {
        ++hold_count;
    } else {
        skip = true;
    }
    if (hold_count > 60) {
        hold_start = 0;
        hold_count = 0;
    }
    return skip;
}

}  // namespace Orrery
