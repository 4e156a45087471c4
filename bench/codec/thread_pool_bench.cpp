// Dispatching 10,000 tiny jobs: the codec worker pool (Run per job, then
// WaitAll) against a plain pool of std::threads sharing one queue under a
// mutex and a condition variable.
#include "codec/util/thread_pool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Each benchmark builds its pool once outside the timing, then submits the whole batch from its
// own thread and waits for it in every iteration. A single stateless job object serves all
// submissions, with the shared counter passed as its argument. In the peer pool one mutex guards
// the queue, the pending count and the stop flag.
constexpr int kJobs = 10000;

class tiny_job : public ns_util::rvcIThreadRoutine {
public:
    ns_util::rvcResult Run(void* arg) override {
        // Relaxed order is enough, as no other data depends on the counter.
        static_cast<std::atomic<int64_t>*>(arg)->fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

// The peer: workers take jobs from one queue; the owner waits until it is drained.
class plain_pool {
public:
    explicit plain_pool(int threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { loop(); });
    }
    // Setting stop_ under the lock means a worker about to sleep cannot miss it. Jobs still queued
    // are run before the workers exit and are joined.
    ~plain_pool() {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void run(ns_util::rvcIThreadRoutine* job, void* arg) {
        {
            std::lock_guard l(m_);
            queue_.push_back({job, arg});
            // Counts queued and running jobs alike, raised under the same lock as the push so that
            // no worker can finish the job before it is counted.
            ++pending_;
        }
        work_.notify_one();
    }
    void wait_all() {
        std::unique_lock l(m_);
        idle_.wait(l, [this] { return pending_ == 0; });
    }

private:
    void loop() {
        std::unique_lock l(m_);
        for (;;) {
            work_.wait(l, [this] { return stop_ || !queue_.empty(); });
            // An empty queue here means stop_ woke the worker.
            if (queue_.empty()) return;
            auto [job, arg] = queue_.front();
            queue_.pop_front();
            // Running the job unlocked lets other workers take jobs meanwhile.
            l.unlock();
            job->Run(arg);
            l.lock();
            // Lowered only after Run: with one job left the queue is already empty, yet pending_
            // stays 1 and wait_all() keeps waiting.
            if (--pending_ == 0) idle_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable work_, idle_;
    std::deque<std::pair<ns_util::rvcIThreadRoutine*, void*>> queue_;
    int pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

void BM_CodecPool(benchmark::State& state) {
    ns_util::rvcCThreadMgr pool(static_cast<int32_t>(state.range(0)), nullptr);
    tiny_job job;
    std::atomic<int64_t> count{0};
    for (auto _ : state) {
        for (int i = 0; i < kJobs; ++i) pool.Run(&job, &count);
        pool.WaitAll(-1);
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_PlainThreadPool(benchmark::State& state) {
    plain_pool pool(static_cast<int>(state.range(0)));
    tiny_job job;
    std::atomic<int64_t> count{0};
    for (auto _ : state) {
        for (int i = 0; i < kJobs; ++i) pool.run(&job, &count);
        pool.wait_all();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

}  // namespace

BENCHMARK(BM_CodecPool)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainThreadPool)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
