#include "compat/clock/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, ManualClockDrivesTickAcrossTheWrap) {
    compat::manual_clock clock((1ull << 32) - 5);
    compat::scoped_clock_source use(clock);
    const uint32_t before = compat::tick_count();
    EXPECT_EQ(before, 0xFFFFFFFBu);
    clock.advance_ms(10);
    const uint32_t after = compat::tick_count();
    EXPECT_EQ(after, 5u);
    EXPECT_EQ(static_cast<int32_t>(after - before), 10);
}

TEST(Clock, SystemClockNeverGoesBackwards) {
    uint64_t last = compat::monotonic_ms();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = compat::monotonic_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_GT(compat::wall_time_us(), 1'600'000'000'000'000);
}

}  // namespace

namespace {

struct counting_watcher final : compat::clock_watcher {
    void on_clock_moved() override { ++moved; }
    int moved = 0;
};

// Loops that wait for a deadline computed from the clock are told when a
// test clock moves or a source comes or goes, and never after they left.
TEST(Clock, WatchersAreToldWhenTheClockMovesWithoutTimePassing) {
    counting_watcher w, other;
    compat::manual_clock clk(1000);
    {
        compat::scoped_clock_watch watch(w);
        compat::add_clock_watcher(&other);
        {
            compat::scoped_clock_source use(clk);  // installed: 1
            clk.advance_ms(5);                     // 2
            clk.advance_ms(0);                     // 3
        }                                          // removed: 4
        EXPECT_EQ(w.moved, 4);
        compat::remove_clock_watcher(&other);
        compat::remove_clock_watcher(&other);  // not there any more: nothing
        clk.advance_ms(1);
        EXPECT_EQ(w.moved, 5);
        EXPECT_EQ(other.moved, 4);
    }
    clk.advance_ms(1);
    EXPECT_EQ(w.moved, 5);
}

}  // namespace
