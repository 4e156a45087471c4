#include "compat/clock/clock.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>
#include <thread>

namespace compat {
namespace {

std::atomic<clock_source*> g_source{nullptr};
std::atomic<uint64_t> g_generation{0};

uint64_t system_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

uint64_t system_coarse_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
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

// Readers of an installed source are counted, so that set_clock_source can
// wait until none still runs the source it replaced (a test's clock may be
// destroyed right after it is removed). Until a source was ever installed the
// count is not touched.
std::atomic<bool> g_ever_installed{false};
std::atomic<uint32_t> g_readers{0};

template <class T, class Read, class System>
T read_clock(Read from_source, System from_system) {
    if (!g_ever_installed.load(std::memory_order_acquire)) return from_system();
    // Sequentially consistent with the store and the check in set_clock_source:
    // either that check sees this reader, or this load sees the new source.
    g_readers.fetch_add(1, std::memory_order_seq_cst);
    clock_source* s = g_source.load(std::memory_order_seq_cst);
    const T v = s ? from_source(s) : from_system();
    g_readers.fetch_sub(1, std::memory_order_release);
    return v;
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
    return read_clock<uint64_t>([](clock_source* s) { return s->monotonic_ms(); }, system_monotonic_ms);
}

uint64_t coarse_monotonic_ms() {
    // An installed source is read as every reader reads it (counted, so that
    // its removal waits for this read).
    return read_clock<uint64_t>([](clock_source* s) { return s->monotonic_ms(); }, system_coarse_monotonic_ms);
}

int64_t wall_time_us() {
    return read_clock<int64_t>([](clock_source* s) { return s->wall_time_us(); }, system_wall_time_us);
}

void set_clock_source(clock_source* source) {
    g_ever_installed.store(true, std::memory_order_seq_cst);
    g_source.store(source, std::memory_order_seq_cst);
    // After the store: whoever reads the new generation reads the new source.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    // A reader may still be inside the source just replaced: wait for it, so
    // the caller may destroy that source on return.
    while (g_readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    clock_moved();
}

bool clock_source_installed() { return g_source.load(std::memory_order_acquire) != nullptr; }

uint64_t clock_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace compat
