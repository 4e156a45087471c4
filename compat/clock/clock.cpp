#include "compat/clock/clock.h"

#include <time.h>

namespace compat {
namespace {

std::atomic<clock_source*> g_source{nullptr};
std::atomic<uint64_t> g_generation{0};

uint64_t system_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

int64_t system_wall_time_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

uint64_t monotonic_ms() {
    clock_source* s = g_source.load(std::memory_order_acquire);
    return s ? s->monotonic_ms() : system_monotonic_ms();
}

int64_t wall_time_us() {
    clock_source* s = g_source.load(std::memory_order_acquire);
    return s ? s->wall_time_us() : system_wall_time_us();
}

void set_clock_source(clock_source* source) {
    g_source.store(source, std::memory_order_release);
    // After the store: whoever reads the new generation reads the new source.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t clock_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace compat
