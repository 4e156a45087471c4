// A byte budget that drains at a bit rate: fills by the bytes a sender hands
// on and tells whether it is over budget. Plain value, one owner at a time.
// Times are ticks of compat::tick_count() compared through unsigned
// differences; drains are computed in 64 bits, so long gaps and high rates
// never wrap.
#pragma once

#include <cstdint>

namespace Orrery {

struct ByteBucket {
    static constexpr int kThresholdCount = 15;

    uint32_t level = 0;       // bytes
    uint32_t rate = 0;        // bits per second
    uint32_t thresholds[kThresholdCount] = {};  // [0] is the capacity
    uint32_t last_time = 0;   // 0: no step yet
    uint32_t multiplier = 0;
    uint32_t pending = 0;     // bytes accounted by the next StepPending

    // Rate 512000, no last time, empty, multiplier 1; answers 1.
    int Init();
    void SetRate(uint32_t bits_per_second);
    void SetMultiplier(uint32_t m);
    void SetPending(uint32_t bytes) { pending = bytes; }
    // One second of data at the rate (times the multiplier) is the capacity;
    // the other thresholds step down from it to a quarter.
    void Recompute();
    uint32_t Capacity() const { return thresholds[0]; }

    // Accounts `bytes` sent at `now`: over when what is still queued from
    // before exceeds the capacity. A gap over 1.5 s starts empty.
    bool Offer(uint32_t now, uint32_t bytes);
    // Accounts the pending bytes at `now`: over when the level exceeds a
    // quarter of a second of data.
    bool StepPending(uint32_t now);

    // Bytes drained in `elapsed_ms` at the rate.
    uint64_t Drained(uint32_t elapsed_ms) const { return uint64_t{elapsed_ms} * rate / 8000; }
};

}  // namespace Orrery
