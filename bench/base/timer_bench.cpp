// Arming, cancelling and firing 100,000 timers on one thread's wheel.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/timer.h"

namespace {

// Drives one thread wrapper's timer queue by hand through advance, with no loop running. Both
// benchmarks arm every timer of a wheel_fixture to fire once; one then cancels them all, the other
// steps the queue until all have fired. The seed is fixed, so both work on the same intervals.
constexpr int timer_count = 100000;

struct null_sink : kpl::timer_sink_it {
    void timer_work(kpl::timer_it*) override { ++fired; }
    int64_t fired = 0;
};

struct wheel_fixture {
    // Members are destroyed in reverse order, so the timers go before the owner whose pointer they
    // were given.
    kpl::ref_auto_ptr<kpl::thread_wrapper_t> owner =
        kpl::make_ref<kpl::thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
    std::vector<std::unique_ptr<kpl::timer_elem_t>> timers;
    std::vector<uint32_t> intervals;
    wheel_fixture() {
        std::mt19937 rng(3);
        // The remainder runs from 0 to 5999, giving intervals from 10 to 60000 in steps of 10.
        for (int i = 0; i < timer_count; ++i) intervals.push_back(10 + 10 * (rng() % 6000));  // up to a minute
        renew();
    }
    // A timer forgets its thread after its last firing, so fired timers are
    // made again before the next round.
    void renew() {
        timers.clear();
        for (int i = 0; i < timer_count; ++i) timers.push_back(std::make_unique<kpl::timer_elem_t>(0, owner.get()));
    }
};

void BM_timer_arm_cancel(benchmark::State& state) {
    wheel_fixture f;
    null_sink sink;
    for (auto _ : state) {
        for (int i = 0; i < timer_count; ++i) f.timers[i]->set(&sink, f.intervals[i], 1, true);
        for (int i = 0; i < timer_count; ++i) f.timers[i]->cancel();
        f.owner->timer_queue()->advance(64 * 64 + 1);  // lets the wheel drop the cancelled nodes
    }
    state.SetItemsProcessed(state.iterations() * timer_count);
}
BENCHMARK(BM_timer_arm_cancel)->Unit(benchmark::kMillisecond);

void BM_timer_arm_fire(benchmark::State& state) {
    wheel_fixture f;
    null_sink sink;
    for (auto _ : state) {
        for (int i = 0; i < timer_count; ++i) f.timers[i]->set(&sink, f.intervals[i], 1, true);
        // This makes 6002 single steps, two more than the 6000 possible intervals; the count after
        // the loop reports a run in which some timer did not fire.
        for (int t = 0; t <= 6001; ++t) f.owner->timer_queue()->advance(1);
        // Rebuilding 100,000 timers is kept out of the measured time.
        state.PauseTiming();
        f.renew();
        state.ResumeTiming();
    }
    if (sink.fired != state.iterations() * timer_count) state.SkipWithError("not every timer fired");
    state.SetItemsProcessed(state.iterations() * timer_count);
}
BENCHMARK(BM_timer_arm_fire)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
