#include <gtest/gtest.h>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/virtual_buffer.h"

namespace {

using namespace Orrery;

TEST(VirtualBuffer, LossReducesTheDrainRate) {
    struct Case {
        uint32_t target, loss, reduction, drain;
    };
    const Case cases[] = {
        {800000, 250, 2, 640000}, {800000, 999, 3, 560000}, {800000, 99, 0, 800000},
        {1000000, 100, 1, 900000}, {4000000000u, 300, 3, 2800000000u},  // product over 32 bits
    };
    for (const auto& c : cases) {
        CVirtualBuffer v;
        EXPECT_EQ(v.DrainRate(), 512000u);
        v.SetTargetRate(c.target);
        v.SetLoss(c.loss);
        EXPECT_EQ(v.Reduction(), c.reduction) << c.loss;
        EXPECT_EQ(v.DrainRate(), c.drain) << c.loss;
        EXPECT_EQ(v.Bucket().Capacity(), c.drain / 8) << c.loss;
    }
}

// Frames of 30,000 bytes every 33 ms at 512 kbit/s: the first decision never
// drops; the second finds 27,888 bytes queued, over the 16,000-byte quarter
// second, and drops. Run across the 32-bit tick wrap.
TEST(VirtualBuffer, DropsOnceAQuarterSecondIsQueued) {
    compat::manual_clock clock(0xFFFFFFFFull - 40);
    compat::scoped_clock_source source(clock);
    CVirtualBuffer v;
    v.SetTargetRate(512000);
    const uint32_t frame[] = {20000, 10000};
    bool drop = true;
    v.AddFrame(frame, 2);
    v.ShouldDrop(&drop);
    EXPECT_FALSE(drop);
    EXPECT_EQ(v.Level(), 0u);

    clock.advance_ms(33);  // crosses the wrap
    v.AddFrame(frame, 2);
    v.ShouldDrop(&drop);
    EXPECT_TRUE(drop);
    EXPECT_EQ(v.Level(), 30000u - 33u * 64u);
    EXPECT_EQ(v.PassedFrames(), 1u);
    EXPECT_EQ(v.DroppedFrames(), 1u);

    // Below the onset: 2,000 bytes per 33 ms drain faster than they come.
    CVirtualBuffer slow;
    slow.SetTargetRate(512000);
    const uint32_t small[] = {2000};
    for (int i = 0; i < 60; ++i) {
        slow.AddFrame(small, 1);
        slow.ShouldDrop(&drop);
        ASSERT_FALSE(drop) << i;
        clock.advance_ms(33);
    }
}

TEST(VirtualBuffer, OneSecondWindowsResetTheCounters) {
    compat::manual_clock clock(5000);
    compat::scoped_clock_source source(clock);
    CVirtualBuffer v;
    v.SetTargetRate(512000);
    const uint32_t frame[] = {1000};
    bool drop = false;
    for (int i = 0; i < 3; ++i) {
        v.AddFrame(frame, 1);
        v.ShouldDrop(&drop);
        clock.advance_ms(400);
    }
    EXPECT_EQ(v.WindowBytes(), 3000u);
    EXPECT_EQ(v.PassedFrames(), 3u);
    // 1,200 ms after the window opened: a new window; the frame's bytes went
    // into the old one before the reset.
    v.AddFrame(frame, 1);
    EXPECT_EQ(v.WindowBytes(), 0u);
    EXPECT_EQ(v.PassedFrames(), 0u);

    // A zero target stops the buffer: frames are not accounted.
    v.SetTargetRate(0);
    v.AddFrame(frame, 1);
    EXPECT_EQ(v.WindowBytes(), 0u);
    v.AddFrame(nullptr, 4);
}

}  // namespace
