// The rate controller's time base and histories on the manual and virtual
// clocks: the frame-rate estimate and its reset after a pause, the virtual
// clock's steps, the window sums with the overshoot levels, the time budget
// and the skip decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "codec/enc_analysis/rate_history.h"
#include "compat/clock/clock.h"

namespace {

using namespace ns_avc;

// Records a picture of `bits` at 100000 bits per second and steps the
// virtual clock by 100 ms, one frame at 10 frames per second (10000 bits).
void RecordAt10Fps(rvcCRateHistory& h, int32_t bits) {
    h.RecordPicture(bits, 100000, 1000000, 10000);
    h.AdvanceVirtualClock(10 * 1024, 1);
}

TEST(RateHistory, FrameRateEstimateAndPause) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    rvcCRateHistory h;
    EXPECT_EQ(h.EstimateFrameRate(), 0);  // first picture: no estimate
    int32_t r = 0;
    const uint64_t steps[] = {33, 33, 34, 33, 33, 34, 33, 33, 34};
    for (uint64_t s : steps) {
        clock.advance_ms(s);
        r = h.EstimateFrameRate();
    }
    EXPECT_LT(std::abs(r - 30 * 1024), 30 * 1024 / 50) << r;  // within 2 %
    // A pause of 70 ms (more than two intervals) starts the estimate afresh.
    clock.advance_ms(70);
    EXPECT_EQ(h.EstimateFrameRate(), 0);
    EXPECT_EQ(h.frame_times().size(), 1u);
    // Time standing still clears it too.
    EXPECT_EQ(h.EstimateFrameRate(), 0);
}

TEST(RateHistory, VirtualClockStepsOneIntervalPerPicture) {
    rvcCRateHistory h;
    h.SetVirtualClock(true);
    EXPECT_EQ(h.Clock(), 0);
    h.AdvanceVirtualClock(25 * 1024, 1);
    EXPECT_EQ(h.Clock(), 40000);
    h.AdvanceVirtualClock(25 * 1024, 2);  // one skipped frame
    EXPECT_EQ(h.Clock(), 120000);
    // Exactly 30 frames per second on the virtual clock: the estimate is exact.
    rvcCRateHistory v;
    v.SetVirtualClock(true);
    v.AdvanceVirtualClock(30720, 1);
    int32_t r = v.EstimateFrameRate();
    for (int i = 0; i < 10; ++i) {
        v.AdvanceVirtualClock(30720, 1);
        r = v.EstimateFrameRate();
    }
    EXPECT_LE(std::abs(r - 30720), 1) << r;  // the weighted mean truncates to a whole microsecond
    // Off: the value stays 0.
    rvcCRateHistory off;
    off.AdvanceVirtualClock(30720, 1);
    EXPECT_EQ(off.virtual_clock_value(), 0);
}

TEST(RateHistory, AverageRateWeighsRecentIntervals) {
    const int64_t even[] = {0, 100000, 200000, 300000};
    EXPECT_NEAR(rvcCRateHistory::AverageRate(even, 4), 10.0, 0.0002);
    const int64_t same[] = {5, 5, 5};
    EXPECT_EQ(rvcCRateHistory::AverageRate(same, 3), 0.0);
    EXPECT_EQ(rvcCRateHistory::AverageRate(even, 1), 0.0);
}

TEST(RateHistory, WindowSumsAndOvershootLevels) {
    rvcCRateHistory h;
    h.SetVirtualClock(true);
    // 100 ms apart at 100000 bits per second: 10000 bits allowed per step.
    for (int i = 0; i < 4; ++i) {
        h.RecordPicture(11500, 100000, 1000000, 10000);
        h.AdvanceVirtualClock(10 * 1024, 1);
    }
    uint32_t bits = 0, drained = 0;
    h.SumWindow(&bits, &drained);
    EXPECT_EQ(bits, 3u * 11500);
    EXPECT_EQ(drained, 3u * 10000);
    EXPECT_EQ(rvcCRateHistory::OvershootLevel(bits, drained), 2);  // 1.15 times
    EXPECT_EQ(rvcCRateHistory::OvershootLevel(8000, 10000), 0);
    EXPECT_EQ(rvcCRateHistory::OvershootLevel(10000, 10000), 1);
    EXPECT_EQ(rvcCRateHistory::OvershootLevel(12000, 10000), 3);
    EXPECT_EQ(rvcCRateHistory::OvershootLevel(9000, 0), 0);
    // At most 8 pictures, and none older than the span.
    for (int i = 0; i < 12; ++i) {
        h.RecordPicture(100, 100000, 1000000, 10000);
        h.AdvanceVirtualClock(10 * 1024, 1);
    }
    EXPECT_EQ(h.recorded(), 8u);
    h.AdvanceVirtualClock(1024, 3);  // 3 s later
    h.RecordPicture(100, 100000, 1000000, 10000);
    EXPECT_EQ(h.recorded(), 1u);
}

// 100 ms apart at 100000 bits per second: 10000 bits allowed per picture. A
// burst's excess stays owed after it has left the 8-picture window, is paid
// back by pictures under their allowance as they leave it in turn (never
// below 0), is held to one second of the bit rate, counts in the skip
// decision, and is forgotten on request (a new bit rate).
TEST(RateHistory, BurstsThatLeaveTheWindowAreCarried) {
    struct Case {
        int32_t burst;
        int64_t carried;  // once the burst left the window
    };
    for (const Case c : {Case{60000, 50000}, Case{10000, 0}, Case{300000, 100000}}) {
        SCOPED_TRACE(c.burst);
        rvcCRateHistory h;
        h.SetVirtualClock(true);
        auto record = [&h](int32_t bits) { RecordAt10Fps(h, bits); };
        record(0);        // starts the window
        record(c.burst);  // drains 10000 bits
        for (int i = 0; i < 6; ++i) record(10000);
        EXPECT_EQ(h.carried(), 0);  // the burst is still in the window
        uint32_t bits = 0, drained = 0;
        h.SumWindow(&bits, &drained);
        EXPECT_EQ(int64_t{bits} - drained, std::min<int64_t>(c.burst - 10000, INT32_MAX));
        record(10000);  // the burst starts the window now: its bits have left it
        EXPECT_EQ(h.carried(), c.carried);
        h.SumWindow(&bits, &drained);
        EXPECT_EQ(bits, drained);
        // On budget in the window, but owing: the skip decision sees the debt.
        int32_t raise = 0;
        const int32_t skip = h.DecideSkip(40, true, 100000, 10 * 1024, 2, false, &raise);
        EXPECT_EQ(skip, c.carried > 20000 ? 2 : 0);
        // Pictures of 4000 bits pay 6000 each once they have left the window.
        for (int i = 0; i < 8; ++i) record(4000);
        const int64_t paid = 6000 * 1;  // the first of them has left
        EXPECT_EQ(h.carried(), std::max<int64_t>(c.carried - paid, 0));
        for (int i = 0; i < 30; ++i) record(4000);
        EXPECT_EQ(h.carried(), 0);
        // A new burst is carried again, until it is forgotten.
        for (int i = 0; i < 8; ++i) record(10000);
        record(c.burst);
        for (int i = 0; i < 8; ++i) record(10000);
        EXPECT_EQ(h.carried(), c.carried);
        h.ClearCarried();
        EXPECT_EQ(h.carried(), 0);
    }
}

// The picture that opens the history (the first intra picture) only starts
// the window: no window sum ever holds its bits. What it took beyond one
// frame's share (10000 bits here) is owed from the start, held to one second
// of the bit rate, and paid back like a burst that left the window.
TEST(RateHistory, TheFirstPictureIsOwedAtOnce) {
    struct Case {
        int32_t first;
        int64_t carried;
    };
    for (const Case c : {Case{60000, 50000}, Case{4000, 0}, Case{10000, 0}, Case{400000, 100000}}) {
        SCOPED_TRACE(c.first);
        rvcCRateHistory h;
        h.SetVirtualClock(true);
        auto record = [&h](int32_t bits) { RecordAt10Fps(h, bits); };
        record(c.first);
        EXPECT_EQ(h.carried(), c.carried);
        record(10000);
        record(10000);
        uint32_t bits = 0, drained = 0;
        h.SumWindow(&bits, &drained);
        EXPECT_EQ(bits, 20000u);  // the first picture is not in the window
        EXPECT_EQ(drained, 20000u);
        int32_t raise = 0;
        EXPECT_EQ(h.DecideSkip(40, true, 100000, 10 * 1024, 2, false, &raise), c.carried > 20000 ? 2 : 0);
        // Only the first picture of a history counts so: later ones enter the window.
        for (int i = 0; i < 8; ++i) record(10000);
        EXPECT_EQ(h.carried(), c.carried);
        for (int i = 0; i < 7; ++i) record(4000);  // pay 6000 each once they have left
        record(4000);
        EXPECT_EQ(h.carried(), std::max<int64_t>(c.carried - 6000, 0));
    }
}

TEST(RateHistory, TimeBudget) {
    compat::manual_clock clock(5000);
    compat::scoped_clock_source use(clock);
    rvcCRateHistory h;
    const int64_t last = h.Clock();
    clock.advance_ms(30);
    EXPECT_EQ(h.TimeBudget(1024, last, 600000), 18000);
    EXPECT_EQ(h.TimeBudget(512, last, 600000), 9000);
    EXPECT_EQ(h.TimeBudget(1024, 0, 600000), 0);
    EXPECT_EQ(h.TimeBudget(1024, h.Clock(), 600000), 0);
    // Five seconds at 600000 bits per second: 3000000 x 1024 passes 2^31, and
    // the 32-bit unsigned product still gives the budget.
    const int64_t before = h.Clock();
    clock.advance_ms(5000);
    EXPECT_EQ(h.TimeBudget(1024, before, 600000), 3000000);
    // Past 2^32 the product wraps: 8000000 x 1024 = 8192000000 - 2^32 = 3897032704, >> 10 = 3805696.
    const int64_t earlier = h.Clock();
    clock.advance_ms(8000);
    EXPECT_EQ(h.TimeBudget(1024, earlier, 1000000), 3805696);
}

// The process's millisecond tick is the clock of the rate control without
// the virtual clock, in microseconds.
TEST(RateHistory, ClockIsTheMillisecondTickInMicroseconds) {
    compat::manual_clock clock(123456);
    compat::scoped_clock_source use(clock);
    EXPECT_EQ(GetTickCount64(), 123456u);
    rvcCRateHistory h;
    EXPECT_EQ(h.Clock(), 123456000);
    clock.advance_ms(7);
    EXPECT_EQ(GetTickCount64(), 123463u);
    EXPECT_EQ(h.Clock(), 123463000);
    h.SetVirtualClock(true);
    EXPECT_EQ(h.Clock(), 0);
}

// The low-complexity envelope: e = per-frame x weight x period / 1000; a
// budget below e / 2 is raised to it, one above 4 x e / 3 lowered to it.
TEST(RateHistory, LowComplexityBudgetEnvelope) {
    const struct {
        int32_t b;
        uint64_t perFrame;
        int32_t weight, period;
        int32_t want;
    } cases[] = {
        // 10000 bits a frame, weight 1000, period 1: e = 10000.
        {1000, 10000, 1000, 1, 5000},
        {4999, 10000, 1000, 1, 5000},
        {5000, 10000, 1000, 1, 5000},
        {9000, 10000, 1000, 1, 9000},
        {13333, 10000, 1000, 1, 13333},
        {20000, 10000, 1000, 1, 13333},
        // Top layer 2, position 1 (weight 150), period 4: e = 10000 x 150 x 4 / 1000 = 6000.
        {0, 10000, 150, 4, 3000},
        {7000, 10000, 150, 4, 7000},
        {9000, 10000, 150, 4, 8000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rvcCRateHistory::LowComplexityBudget(c.b, c.perFrame, c.weight, c.period), c.want) << c.b;
}

TEST(RateHistory, SkipDecision) {
    // 100000 bits per second at 10 frames per second: 10000 bits a frame.
    auto history = [](int32_t overBits) {
        rvcCRateHistory h;
        h.SetVirtualClock(true);
        for (int i = 0; i < 3; ++i) {
            h.RecordPicture(i == 0 ? 0 : 10000 + overBits / 2, 100000, 1000000, 10000);
            h.AdvanceVirtualClock(10 * 1024, 1);
        }
        return h;
    };
    int32_t raise = 0;
    auto h25 = history(25000);
    EXPECT_EQ(h25.DecideSkip(36, true, 100000, 10 * 1024, 2, false, &raise), 1);
    EXPECT_EQ(raise, 6);
    raise = 0;
    EXPECT_EQ(h25.DecideSkip(35, true, 100000, 10 * 1024, 2, false, &raise), 0);
    EXPECT_EQ(raise, 6);  // the raise stays though the skip is cancelled
    raise = 0;
    EXPECT_EQ(h25.DecideSkip(38, true, 100000, 10 * 1024, 2, true, &raise), 0);  // high threshold: 39
    EXPECT_EQ(h25.DecideSkip(39, true, 100000, 10 * 1024, 2, true, &raise), 1);
    auto h80 = history(80000);
    raise = 0;
    EXPECT_EQ(h80.DecideSkip(40, true, 100000, 10 * 1024, 2, false, &raise), 2);
    EXPECT_EQ(raise, 8);
    raise = 5;
    EXPECT_EQ(h80.DecideSkip(40, false, 100000, 10 * 1024, 2, false, &raise), 0);
    EXPECT_EQ(raise, 0);
    // Within budget (or under it): no skip, no raise.
    auto under = history(-15000);
    raise = 6;
    EXPECT_EQ(under.DecideSkip(51, true, 100000, 10 * 1024, 2, false, &raise), 0);
    EXPECT_EQ(raise, 0);
}

}  // namespace
