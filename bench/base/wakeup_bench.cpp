// Wake-up of an idle thread: the latency from a push to the handling of the
// message on a base-runtime thread that sleeps without a time-out (its loop
// has no timer), p50 and p99 over 1,000 pushes, beside a thread waiting on a
// mutex + condition variable. And how often an idle runtime (timer thread,
// network thread, a worker) wakes by itself, counted from
// /proc/self/task/*/status.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/async_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int pushes = 1000;

struct runtime {
    runtime() { kpl::util_init(); }
    ~runtime() { kpl::util_uninit(); }
};
runtime& rt() {
    static runtime r;
    return r;
}

std::atomic<int64_t> g_handled_ns{0};

class stamp_msg final : public kpl::msg_it {
public:
    stamp_msg() : msg_it(310) {}
    void on_message() override {
        g_handled_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count(),
                           std::memory_order_release);
    }
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}

// The receiver is idle (asleep) before each push: the sender waits until the
// previous message was handled, then lets the receiver fall asleep.
void BM_kpl_wakeup_latency(benchmark::State& state) {
    rt();
    const uint32_t flags = static_cast<uint32_t>(state.range(0));  // 1 select loop, 2 event wait
    kpl::thread_wrapper_t* t =
        kpl::thread_mgr_t::instance()->create(0x1000000 | flags, 8192, kpl::thread_type_worker, true, "b.idle", -1);
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < pushes; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            g_handled_ns.store(0);
            const auto t0 = clock_type::now();
            // Not queued, the message stays ours and nothing would ever be handled.
            auto* msg = new stamp_msg();
            if (kpl::thread_wrapper_t::push_msg(t, msg) != 0) {
                msg->release();
                state.SkipWithError("the message could not be queued");
                break;
            }
            int64_t h;
            while ((h = g_handled_ns.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
            us.push_back((h - std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) / 1000.0);
        }
    }
    report(state, us);
    t->stop();
}
BENCHMARK(BM_kpl_wakeup_latency)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_condvar_wakeup_latency(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, quit = false;
    std::thread receiver([&] {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            cv.wait(g, [&] { return ready || quit; });
            if (quit) return;
            ready = false;
            g_handled_ns.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count(),
                std::memory_order_release);
        }
    });
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < pushes; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            g_handled_ns.store(0);
            const auto t0 = clock_type::now();
            {
                std::lock_guard<std::mutex> g(m);
                ready = true;
            }
            cv.notify_one();
            int64_t h;
            while ((h = g_handled_ns.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
            us.push_back((h - std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) / 1000.0);
        }
    }
    {
        std::lock_guard<std::mutex> g(m);
        quit = true;
    }
    cv.notify_one();
    receiver.join();
    report(state, us);
}
BENCHMARK(BM_condvar_wakeup_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

uint64_t voluntary_switches_of_process() {
    uint64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    closedir(d);
    return total;
}

// An idle runtime as the host has it: the timer thread, the network thread
// (made by the socket factory) and a worker thread, all with nothing to do.
void BM_idle_runtime_wakeups(benchmark::State& state) {
    rt();
    kpl::thread_wrapper_t* worker =
        kpl::thread_mgr_t::instance()->create(0x1000002, 8192, kpl::thread_type_worker, true, "b.worker", -1);
    kpl::socket_factory::network_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double per_second = 0;
    for (auto _ : state) {
        const uint64_t before = voluntary_switches_of_process();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // The measuring thread's own sleep counts one.
        per_second = static_cast<double>(voluntary_switches_of_process() - before - 1) / 3.0;
    }
    state.counters["wakeups_per_s"] = per_second;
    worker->stop();
}
BENCHMARK(BM_idle_runtime_wakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
