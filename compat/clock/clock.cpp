#include "compat/clock/clock.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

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

struct watchers_t {
    std::mutex lock;
    std::vector<clock_watcher*> list;
};

watchers_t& watchers() {
    static watchers_t* w = new watchers_t();  // lives as long as the process: loops end late
    return *w;
}

}  // namespace

void add_clock_watcher(clock_watcher* watcher) {
    if (!watcher) return;
    watchers_t& w = watchers();
    std::lock_guard<std::mutex> g(w.lock);
    w.list.push_back(watcher);
}

void remove_clock_watcher(clock_watcher* watcher) {
    watchers_t& w = watchers();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = std::find(w.list.begin(), w.list.end(), watcher);
    if (it != w.list.end()) w.list.erase(it);
}

void clock_moved() {
    watchers_t& w = watchers();
    std::lock_guard<std::mutex> g(w.lock);
    for (clock_watcher* c : w.list) c->on_clock_moved();
}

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
    clock_moved();
}

uint64_t clock_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace compat
