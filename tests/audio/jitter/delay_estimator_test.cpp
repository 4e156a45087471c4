// The delay estimator on simulated arrivals: the 40-ms and minimum-delay
// floors, the slot cap, peak detection and its 20-s clearing, the
// low-complexity cap and the level smoothing.
#include "audio/jitter/jb_delay_estimator.h"

#include <gtest/gtest.h>

namespace simpleWren {
namespace {

// Drives the estimator as the control step and intake do: FilterLevel once
// per 10-ms block, Update per packet.
struct Driver {
    Driver(int rate, int packetMs, int slots = 240, bool low = false) : rate(rate), slots(slots) {
        estimator = JbDelayEstimator{};
        JbDelayEstimator_SetLowComplexity(&estimator, low ? 1 : 0);
        JbDelayEstimator_Init(&estimator, slots);
        packet = rate / 1000 * packetMs;
        EXPECT_EQ(JbDelayEstimator_SetPacketLength(&estimator, packet, rate), 0);
    }
    void Blocks(int n, int level8k = 0) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(JbDelayEstimator_FilterLevel(level8k, &estimator, rate / 100, rate / 8000, 0), 0);
    }
    // The next packet after `blocks` blocks.
    void Arrive(int blocks) {
        Blocks(blocks);
        ASSERT_EQ(JbDelayEstimator_Update(&estimator, slots, seq, ts, rate, 0), 0);
        ++seq;
        ts += static_cast<uint32_t>(packet);
    }
    void Regular(int packets) {
        const int blocksPerPacket = packet / (rate / 100);
        for (int i = 0; i < packets; ++i) Arrive(blocksPerPacket);
    }
    int rate, slots, packet = 0;
    uint16_t seq = 100;
    uint32_t ts = 5000;
    JbDelayEstimator estimator{};
};

TEST(JbDelayEstimator, StartsAsSpecifiedAndComputesThePeakThreshold) {
    Driver d(8000, 20, 600);
    const JbDelayEstimator& e = d.estimator;
    EXPECT_EQ(e.histogram[0], 8193 << 16);
    EXPECT_EQ(e.histogram[1], 4096 << 16);
    int64_t total = 0;
    for (int32_t v : e.histogram) total += v;
    EXPECT_EQ(total, int64_t{1} << 30);
    EXPECT_EQ(e.optimalLevel, 4);  // Q8: 4/256 of a packet until the first update
    EXPECT_EQ(e.filterFactor, 253);
    EXPECT_EQ(e.peakThreshold, 9);  // 1562 / 160
    EXPECT_EQ(JbDelayEstimator_SetPacketLength(&d.estimator, 0, 8000), -1);
    EXPECT_EQ(JbDelayEstimator_Update(&d.estimator, 1, 0, 0, 8000, 0), -1);
    EXPECT_EQ(JbDelayEstimator_FilterLevel(0, &d.estimator, 0, 1, 0), -1);
    EXPECT_EQ(JbDelayEstimator_ComputeLevel(&d.estimator, 0, 0, 0), -1);
}

TEST(JbDelayEstimator, RegularArrivalsGiveOnePacketRaisedToFortyMilliseconds) {
    struct Case {
        int rate, packetMs, minimumDelay, slots;
        int optimal;  // Q8
    };
    const Case cases[] = {
        {8000, 20, 0, 240, 512},   {16000, 20, 0, 240, 512}, {48000, 20, 0, 240, 512},
        {8000, 10, 0, 240, 1024},  {32000, 10, 0, 240, 1024}, {8000, 20, 100, 240, 1280},
        {16000, 20, 100, 240, 1280}, {8000, 20, 5000, 240, 46080},  // capped at three quarters of 240 slots
        {8000, 10, 5000, 600, 65535},                               // 500 packets do not fit Q8: saturated
    };
    for (const Case& c : cases) {
        Driver d(c.rate, c.packetMs, c.slots);
        d.estimator.minimumDelayMs = static_cast<uint16_t>(c.minimumDelay);
        d.Regular(200);
        EXPECT_EQ(d.estimator.optimalLevel, c.optimal) << c.rate << " Hz, " << c.packetMs << " ms, " << c.minimumDelay;
        EXPECT_EQ(d.estimator.filterFactor, 251);
        EXPECT_EQ(d.estimator.measuredPacketLength, static_cast<uint32_t>(d.packet));
    }
}

TEST(JbDelayEstimator, TwentySlotsCapTheLevelAtFifteenPackets) {
    Driver d(8000, 20, 20);
    // Heavy jitter: packets in bursts of five after 100-ms silences.
    for (int round = 0; round < 200; ++round) {
        d.Arrive(10);
        for (int k = 0; k < 4; ++k) d.Arrive(0);
        EXPECT_LE(d.estimator.optimalLevel, 3840);
    }
    EXPECT_GT(d.estimator.optimalLevel, 512);
    // Without the cap the same trace asks for more.
    Driver wide(8000, 20, 240);
    for (int round = 0; round < 200; ++round) {
        wide.Arrive(10);
        for (int k = 0; k < 4; ++k) wide.Arrive(0);
    }
    EXPECT_GE(wide.estimator.optimalLevel, d.estimator.optimalLevel);
}

// One packet 15 packet-times late, the rest following at once: lateness index
// 14 against a level of 1 and a threshold of 9.
void Spike(Driver& d) {
    d.Arrive(2 * 16);
    for (int k = 0; k < 15; ++k) d.Arrive(0);
}

TEST(JbDelayEstimator, RecurringPeaksRaiseTheLevelAndAFarPeakClearsThem) {
    Driver d(8000, 20);
    d.Regular(150);  // long enough for the start's lateness to drain
    EXPECT_EQ(d.estimator.optimalLevel, 512);
    EXPECT_EQ(d.estimator.lateness, 0);
    Spike(d);
    EXPECT_EQ(d.estimator.peakIndex, 0);
    EXPECT_EQ(d.estimator.countdown, 2);
    EXPECT_EQ(d.estimator.highestPeak, 14);
    d.Regular(50);  // one second
    EXPECT_EQ(d.estimator.optimalLevel, 512);
    Spike(d);
    EXPECT_EQ(d.estimator.countdown, 1);
    EXPECT_EQ(d.estimator.peakIndex, 1);
    d.Regular(50);
    EXPECT_EQ(d.estimator.optimalLevel, 512);
    Spike(d);
    EXPECT_EQ(d.estimator.countdown, 0);
    // Right after the third peak the level is the peak's height.
    d.Regular(5);
    EXPECT_EQ(d.estimator.optimalLevel, 14 * 256);
    // Once the peak counter has run past twice the longest period, the
    // histogram's level returns.
    const uint32_t longest = d.estimator.longestPeriod;
    EXPECT_GT(longest, 8000u);
    d.Regular(static_cast<int>(2 * longest / 160) + 2);
    EXPECT_EQ(d.estimator.optimalLevel, 512);

    // A peak more than 20 s after the previous one clears all and is not kept.
    d.Regular(20 * 50 + 10);
    Spike(d);
    EXPECT_EQ(d.estimator.peakIndex, -1);
    EXPECT_EQ(d.estimator.highestPeak, 0);
    EXPECT_EQ(d.estimator.longestPeriod, 0u);
}

TEST(JbDelayEstimator, LowComplexityCapsTheLatenessIndexAtTwelve) {
    Driver d(8000, 20, 240, true);
    d.Regular(150);
    Spike(d);
    EXPECT_EQ(d.estimator.peakIndex, 0);
    EXPECT_EQ(d.estimator.highestPeak, 12);
    EXPECT_EQ(d.estimator.histogram[13], Driver(8000, 20).estimator.histogram[13]);  // untouched beyond the top bin
}

TEST(JbDelayEstimator, FilterLevelSmoothsAndAppliesTimeScaleCompensation) {
    Driver d(16000, 20);
    d.estimator.filterFactor = 251;
    // 640 8-kHz samples at 16 kHz are 1280 samples: 4 packets of 320.
    for (int i = 0; i < 400; ++i) ASSERT_EQ(JbDelayEstimator_FilterLevel(640, &d.estimator, 160, 2, 0), 0);
    // The truncating filter settles a little below 4 packets.
    EXPECT_NEAR(d.estimator.filteredLevel, 4 * 256, 60);
    EXPECT_EQ(d.estimator.holdOff, 0);
    const uint16_t before = d.estimator.filteredLevel;
    d.estimator.compensation = 640;  // two packets removed by accelerate
    d.estimator.timeScaleFlag = 1;
    ASSERT_EQ(JbDelayEstimator_FilterLevel(640, &d.estimator, 160, 2, 0), 0);
    EXPECT_NEAR(d.estimator.filteredLevel, before - 512, 8);
    EXPECT_EQ(d.estimator.holdOff, 16);
    EXPECT_EQ(d.estimator.timeScaleFlag, 0);
    // Streaming mode starts the filter at the first level.
    Driver s(8000, 20);
    ASSERT_EQ(JbDelayEstimator_FilterLevel(800, &s.estimator, 80, 1, 3), 0);
    EXPECT_NEAR(s.estimator.filteredLevel, 5 * 256, 4);
}

TEST(JbDelayEstimator, ArrivalIntervalsAreClassified) {
    Driver d(8000, 20);
    d.Arrive(2);    // the reference; its 20 ms carry into the next interval
    d.Arrive(60);   // 620 ms
    d.Arrive(120);  // 1200 ms
    d.Arrive(250);  // 2500 ms
    d.Arrive(2);
    EXPECT_EQ(d.estimator.intervalsAbove500, 1u);
    EXPECT_EQ(d.estimator.intervalsAbove1000, 1u);
    EXPECT_EQ(d.estimator.intervalsAbove2000, 1u);
    EXPECT_EQ(d.estimator.largestInterval, 2500u);
    EXPECT_EQ(d.estimator.intervalCount, 4u);  // the first packet only sets the reference
    EXPECT_EQ(d.estimator.intervalTotalMs, 620u + 1200u + 2500u + 20u);
}

}  // namespace
}  // namespace simpleWren
