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
