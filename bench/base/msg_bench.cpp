// Messages per second from 1 or 8 sender threads to one receiver: the base
// runtime's channels against a mutex + condition-variable queue and the
// boost::lockfree queues. Every peer moves one heap-allocated message per item.
#include <benchmark/benchmark.h>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

// Measures how fast batch messages per sender reach one receiver. In the runtime case a burst_msg
// pushed to each pool thread makes that thread send count_msg objects to the receiver thread,
// whose count in g_receipt ends the round while the measuring thread sleeps; its threads are kept
// between rounds. In the other cases the measuring thread is itself the receiver, and each round
// starts and joins its own sender threads, so that cost is part of their time.
constexpr int batch = 20000;

struct item {
    uint64_t value;
};

// ------------------------------------------------------------ base runtime

// The receiver counts in a variable of its own, as the mutex queue's receiver
// does, and says once when the last item came; the measuring thread sleeps
// until then instead of spinning on a counter the receiver bumps per item.
struct receipt {
    // The two alignments keep the counter, which changes with each message, off the cache line of
    // done, which the measuring thread watches.
    alignas(64) int64_t received = 0;  // receiver thread only while a round runs
    int64_t expected = 0;
    alignas(64) std::atomic<bool> done{false};
};
receipt g_receipt;

class count_msg final : public kpl::msg_it {
public:
    count_msg() : msg_it(300) {}
    void on_message() override {
        // With 8 senders expected is 8 * 20000 = 160000, so the test is true once per round, at
        // the last message. The release store pairs with the acquire load in BM_kpl_channels,
        // which may then reset the plain counters without a race.
        if (++g_receipt.received == g_receipt.expected) {
            g_receipt.done.store(true, std::memory_order_release);
            g_receipt.done.notify_one();
        }
    }
};

class burst_msg final : public kpl::msg_it {
public:
    burst_msg(kpl::thread_wrapper_t* to, int n) : msg_it(301), to_(to), n_(n) {}
    void on_message() override {
        for (int i = 0; i < n_; ++i) {
            // The message is made once per item, outside the retry loop: while send_msg returns 3
            // the same pointer is offered again after a yield.
            auto* m = new count_msg();
            while (kpl::thread_wrapper_t::send_msg(to_, m) == 3) std::this_thread::yield();
        }
    }

private:
    kpl::thread_wrapper_t* to_;
    int n_;
};

// Used as a static local of BM_kpl_channels: util_init runs on the first call, before a thread is
// created, and util_uninit when the process exits.
struct runtime {
    runtime() { kpl::util_init(); }
    ~runtime() { kpl::util_uninit(); }
    kpl::thread_wrapper_t* make(const char* name) {
        return kpl::thread_mgr_t::instance()->create(0x1000002, 8192, kpl::thread_type_worker, true, name,
                                                     kpl::thread_link_all);
    }
};

void BM_kpl_channels(benchmark::State& state) {
    static runtime rt;
    const int senders = static_cast<int>(state.range(0));
    static kpl::thread_wrapper_t* receiver = rt.make("b.recv");
    // The library may call this function several times, so the pool outlives a call and only
    // grows: the run with 1 sender makes one thread, the run with 8 adds seven.
    static std::vector<kpl::thread_wrapper_t*> pool;
    while (static_cast<int>(pool.size()) < senders) pool.push_back(rt.make("b.send"));
    for (auto _ : state) {
        // The previous round ended when the receiver stored done, after its
        // last count: these writes come after everything it did.
        g_receipt.received = 0;
        // The counters and the flag must be reset before the first push_msg, because a sender may
        // start its burst at once; a later reset could wipe out counts or a done already stored.
        g_receipt.expected = int64_t{batch} * senders;
        g_receipt.done.store(false, std::memory_order_relaxed);
        for (int s = 0; s < senders; ++s) {
            auto* m = new burst_msg(receiver, batch);
            if (kpl::thread_wrapper_t::push_msg(pool[s], m) != 0) {
                // After a failed push the message still belongs to this side, so it is released
                // here.
                m->release();
                state.SkipWithError("push_msg failed");
                return;
            }
        }
        while (!g_receipt.done.load(std::memory_order_acquire)) g_receipt.done.wait(false, std::memory_order_acquire);
    }
    state.SetItemsProcessed(state.iterations() * batch * senders);
}
// Real time is used because the work happens on other threads; the CPU time of a sleeping
// measuring thread would say nothing about the rate.
BENCHMARK(BM_kpl_channels)->Arg(1)->Arg(8)->UseRealTime();

// ------------------------------------------------- mutex + condition var

void BM_mutex_condvar_queue(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The senders hold m, cv and q by reference, so they must be joined before the round's
        // scope ends.
        std::mutex m;
        std::condition_variable cv;
        std::deque<item*> q;
        std::vector<std::thread> ts;
        for (int s = 0; s < senders; ++s)
            ts.emplace_back([&] {
                for (int i = 0; i < batch; ++i) {
                    auto* it = new item{static_cast<uint64_t>(i)};
                    {
                        // The lock ends before notify_one, so a woken receiver does not run
                        // straight into a mutex the sender still holds.
                        std::lock_guard<std::mutex> g(m);
                        q.push_back(it);
                    }
                    cv.notify_one();
                }
            });
        int64_t got = 0;
        while (got < int64_t{batch} * senders) {
            std::unique_lock<std::mutex> g(m);
            // The predicate is tested before sleeping, so an item queued before the wait is found
            // even though its notification has already passed.
            cv.wait(g, [&] { return !q.empty(); });
            item* it = q.front();
            q.pop_front();
            g.unlock();
            delete it;
            ++got;
        }
        for (auto& t : ts) t.join();
    }
    state.SetItemsProcessed(state.iterations() * batch * senders);
}
BENCHMARK(BM_mutex_condvar_queue)->Arg(1)->Arg(8)->UseRealTime();

// --------------------------------------------------------- boost lockfree

void BM_boost_spsc_queue(benchmark::State& state) {
    for (auto _ : state) {
        // This queue allows one producer and one consumer, hence no sender count. 20000 items do
        // not fit in 8192 slots, so push can fail and is retried.
        boost::lockfree::spsc_queue<item*, boost::lockfree::capacity<8192>> q;
        std::thread t([&] {
            for (int i = 0; i < batch; ++i) {
                auto* it = new item{static_cast<uint64_t>(i)};
                while (!q.push(it)) std::this_thread::yield();
            }
        });
        int64_t got = 0;
        item* it = nullptr;
        while (got < batch) {
            if (q.pop(it)) {
                delete it;
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        t.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_boost_spsc_queue)->UseRealTime();

void BM_boost_mpmc_queue(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        boost::lockfree::queue<item*, boost::lockfree::capacity<8192>> q;
        std::vector<std::thread> ts;
        for (int s = 0; s < senders; ++s)
            ts.emplace_back([&] {
                for (int i = 0; i < batch; ++i) {
                    auto* it = new item{static_cast<uint64_t>(i)};
                    while (!q.push(it)) std::this_thread::yield();
                }
            });
        int64_t got = 0;
        item* it = nullptr;
        // Draining comes before the join: a sender facing a full queue retries until a slot is
        // free, so joining first would hang.
        while (got < int64_t{batch} * senders) {
            if (q.pop(it)) {
                delete it;
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        for (auto& t : ts) t.join();
    }
    state.SetItemsProcessed(state.iterations() * batch * senders);
}
BENCHMARK(BM_boost_mpmc_queue)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
