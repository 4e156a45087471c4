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
