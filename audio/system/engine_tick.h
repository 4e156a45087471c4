// The engine's 64-bit millisecond tick: the system's wrapping 32-bit tick
// (compat::tick_count, so tests drive it with the injectable clock) extended
// by a count of wraps. Any thread may read it.
#pragma once

#include <atomic>
#include <cstdint>

namespace simpleWren {

// Extends 32-bit tick readings to 64 bits. A wrap is counted when a reading
// is smaller than the last one, the last was above 0xF0000000 and the new one
// is below 0x0FFFFFFF; other backward steps are not wraps.
class TickExtender {
public:
    uint64_t Extend(uint32_t now) {
        const uint32_t last = last_.exchange(now, std::memory_order_acq_rel);
        if (now < last && last > 0xF0000000u && now < 0x0FFFFFFFu) wraps_.fetch_add(1, std::memory_order_acq_rel);
        return (static_cast<uint64_t>(wraps_.load(std::memory_order_acquire)) << 32) | now;
    }

private:
    std::atomic<uint32_t> last_{0};
    std::atomic<uint32_t> wraps_{0};
};

// The process-wide extended tick.
uint64_t EngineTickMs();

}  // namespace simpleWren
