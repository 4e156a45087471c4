#include "codec/util/thread_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace ns_util;

TEST(CodecThreadSync, RowCountersPublishProgressAndFinish) {
    rvcCThreadCvWrapper rows;
    EXPECT_EQ(&rows.Slot(13), &rows.Slot(3));
    rvcCCondVariableBasic& c = rows.Slot(0);
    EXPECT_EQ(c.FetchAdd(), 0);
    EXPECT_EQ(c.Value(), 1);
    EXPECT_EQ(c.WaitWhileEqual(0), 1);  // not equal: returns at once
    std::atomic<int32_t> seen{-1};
    std::thread waiter([&] {
        int32_t v = 1;
        while ((v = c.WaitWhileEqual(v)) < 5) {
        }
        seen = v;
    });
    for (int i = 0; i < 4; ++i) c.Advance();
    waiter.join();
    EXPECT_EQ(seen.load(), 5);
    c.Finish();
    EXPECT_EQ(c.Value(), 0x7FFF);
    c.Advance();
    c.Finish();  // set to 0x7FFF even when it was higher
    EXPECT_EQ(c.Value(), 0x7FFF);
    EXPECT_EQ(rows.ResetCounters(), 0);
    EXPECT_EQ(rows.Slot(10).Value(), 0);
}

namespace {
class recording_routine : public rvcIAsyncThreadRoutine {
public:
    std::vector<int> calls;  // written on the worker under the job lock, read after Wait
    int32_t Run(void* arg) override {
        calls.push_back(*static_cast<int*>(arg));
        return *static_cast<int*>(arg) * 10;
    }
    void OnDone(void* arg, int32_t result) override { calls.push_back(-result - *static_cast<int*>(arg)); }
};
}  // namespace

TEST(CodecThreadSync, AsyncThreadRunsOneJobAtATime) {
    rvcCAsyncThread t;
    ASSERT_EQ(t.Start(), 0);
    EXPECT_TRUE(t.running());
    recording_routine r;
    int one = 1, two = 2;
    EXPECT_EQ(t.Post(&r, &one, 1), 10);
    EXPECT_EQ(t.Post(&r, &two, 0), 0);
    EXPECT_EQ(t.Wait(), 20);
    EXPECT_EQ(r.calls, (std::vector<int>{1, -11, 2, -22}));
    ASSERT_EQ(t.Start(), 0);  // restart stops the old thread first
    EXPECT_EQ(t.Post(&r, &one, 1), 10);
    t.Stop();
    EXPECT_FALSE(t.running());
    t.Stop();
}

// Both shapes of the condition carry the row counters' progress.
TEST(CodecThreadSync, RowCounterProgressInBothConditionShapes) {
    for (auto form : {rvcCondition::shape::native, rvcCondition::shape::emulated}) {
        SCOPED_TRACE(form == rvcCondition::shape::native ? "native" : "emulated");
        rvcCCondVariableBasic c(form);
        std::atomic<int32_t> seen{-1};
        std::thread waiter([&] {
            int32_t v = 0;
            while ((v = c.WaitWhileEqual(v)) < 50) {
            }
            seen = v;
        });
        for (int i = 0; i < 50; ++i) c.Advance();
        waiter.join();
        EXPECT_EQ(seen.load(), 50);
    }
}

TEST(CodecThreadSync, DefaultConditionIsTheSystems) {
    rvcCondition c;
    EXPECT_TRUE(c.native());
    EXPECT_EQ(c.waiters(), 0);
    EXPECT_FALSE(c.broadcast_pending());
    EXPECT_FALSE(rvcCondition(rvcCondition::shape::emulated).native());
}

// Emulated: with two threads waiting, a signal wakes exactly one of them, a
// broadcast the other, and the last waiter the broadcast woke resets it. A
// signal with nobody waiting is lost.
TEST(CodecThreadSync, EmulatedConditionSignalWakesOneAndBroadcastTheRest) {
    rvcCondition cond(rvcCondition::shape::emulated);
    compat::critical_section lock;
    cond.Signal();  // nobody waits: lost
    cond.Broadcast();
    EXPECT_FALSE(cond.broadcast_pending());

    std::atomic<int> woken{0};
    std::atomic<int> results{0};
    auto wait_once = [&] {
        std::lock_guard g(lock);
        results += cond.WaitResult(lock);
        EXPECT_TRUE(lock.held_by_current_thread());
        ++woken;
    };
    std::thread a(wait_once), b(wait_once);
    while (cond.waiters() != 2) std::this_thread::yield();
    cond.Signal();
    while (woken.load() != 1) std::this_thread::yield();
    EXPECT_EQ(cond.waiters(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1);  // the auto-reset event released one thread only
    cond.Broadcast();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(results.load(), 2);
    EXPECT_EQ(cond.waiters(), 0);
    EXPECT_FALSE(cond.broadcast_pending());  // reset by the last waiter
}

// A counter on the emulated condition: an Advance with nobody waiting is lost
// but the counter moved, so a later wait for the old value returns at once; a
// waiter that counted itself in under the counter's lock is always woken.
TEST(CodecThreadSync, EmulatedCounterNeverLosesAWaiter) {
    rvcCCondVariableBasic c(rvcCondition::shape::emulated);
    c.Advance();
    EXPECT_EQ(c.WaitWhileEqual(0), 1);
    for (int round = 1; round < 200; ++round) {
        std::atomic<int32_t> got{-1};
        std::thread waiter([&] { got = c.WaitWhileEqual(round); });
        c.Advance();
        waiter.join();
        ASSERT_EQ(got.load(), round + 1);
    }
}
