// rate_counter_t: the frame-rate counter shared by the renderers and the
// background effects. One value type with two uses, each on its own fields:
// `update` measures a rate (renderers), `tick` holds work to a rate
// (effects). Times are 32-bit milliseconds; `update` takes differences
// modulo 2^32, `tick` compares stamps as unsigned numbers. Not thread-safe:
// each counter belongs to its owner's thread.
#pragma once

#include <cstdint>

namespace Orrery {

struct rate_counter_t {
    // Measuring.
    uint32_t window_start = 0;
    uint32_t last_event = 0;
    uint32_t events = 0;
    float rate_value = -1.0f;
    bool started = false;
    bool gap = false;
    // Holding.
    uint32_t hold_start = 0;
    uint32_t hold_count = 0;
    float target_rate = 0.0f;

    rate_counter_t() = default;
    // A holding counter for `target` events a second.
    explicit rate_counter_t(float target) : target_rate(target) {}

    // Counts an event at `now` and answers the rate: -1 on the first call;
    // after a window of 1000 ms or more the events per second of that window;
    // before that the last rate. A gap of more than 1000 ms restarts the
    // window with one event: the first such gap in a row answers the last
    // rate, a second one in a row answers (and sets) 1.0.
    float update(uint32_t now);
    // The same counting without computing.
    void count(uint32_t now);
    // Computes the rate of the current window (the last rate when it is
    // shorter than 1000 ms) and restarts the window.
    float rate(uint32_t now);

    // False when an event is due at `now` (and counts it), true when it is
    // to be skipped to hold the target rate. A window runs from its first
    // stamp; a stamp below that start (unsigned, so also the first one after
    // the clock wraps) or a start of 0 opens a new one; after 60 counted
    // events the window closes.
    bool tick(uint32_t now);
};

}  // namespace Orrery
