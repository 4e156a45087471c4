// Statistics arithmetic: Q14 rates and the quality score's impairments.
#include "audio/jitter/jb_quality.h"

#include <gtest/gtest.h>

#include <cmath>

namespace simpleWren {
namespace {

// 10 s of 20-ms packets at 8 kHz, no loss, 2 packets buffered, 100 ms delay.
JbQualityInput Clean() {
    JbQualityInput in{};
    in.playedSamples = 80000;
    in.extractedPackets = 500;
    in.intervalTotalMs = 10000;
    in.intervalCount = 500;
    // The level total counts in 1/256 of a packet: 512 * 1000 over 1000 readings averages 512,
    // which is 2 packets.
    in.levelTotal = 512 * 1000;
    in.levelCount = 1000;
    in.largestIntervalMs = 40;
    in.packetLength = 160;
    in.delayMs = 100;
    return in;
}

TEST(JbQuality, RatesAreQ14Fractions) {
    // 160 * 16384 / 16000 is 163.84; the fraction is cut off, not rounded.
    EXPECT_EQ(JbStats_RateQ14(160, 16000), 163);
    EXPECT_EQ(JbStats_RateQ14(0, 16000), 0);
    EXPECT_EQ(JbStats_RateQ14(16000, 16000), 16384);
    // A part larger than the whole is held at 16384, which is 1.0 in Q14.
    EXPECT_EQ(JbStats_RateQ14(20000, 16000), 16384);
    EXPECT_EQ(JbStats_RateQ14(1, 3), 5461);
    // A zero whole also gives the full rate instead of a division by zero.
    EXPECT_EQ(JbStats_RateQ14(5, 0), 16384);
}

TEST(JbQuality, ScoreImpairments) {
    EXPECT_EQ(JbQuality_Compute(Clean()).score, 931);  // 93.2 in single precision, times 10, truncated
    struct Case {
        const char* what;
        void (*change)(JbQualityInput&);
        double r;
    };
    // Loss of p percent costs p * 95 / (p + 22.2): 4000 of 80000 samples is 5 %, so 475 / 27.2,
    // about 17.5 points. Total loss follows the same rule with 100 * 95 / 122.2. The last number
    // in the two gap rows is a further cost on top of the loss.
    const Case cases[] = {
        {"300 ms delay", [](JbQualityInput& in) { in.delayMs = 300; }, 93.2 - std::log2(3.0)},
        {"600 ms delay", [](JbQualityInput& in) { in.delayMs = 600; }, 93.2 - 4.5},
        {"1500 ms delay", [](JbQualityInput& in) { in.delayMs = 1500; }, 93.2 - 15.2},
        {"2500 ms delay", [](JbQualityInput& in) { in.delayMs = 2500; }, 93.2 - 29.0},
        {"4000 ms delay", [](JbQualityInput& in) { in.delayMs = 4000; }, 93.2 - 43.5},
        {"20 s delay", [](JbQualityInput& in) { in.delayMs = 20000; }, 93.2 - 60.0},
        {"60 ms mean interval", [](JbQualityInput& in) { in.intervalTotalMs = 30000; }, 93.2 - 2.0},
        {"700 ms largest interval", [](JbQualityInput& in) { in.largestIntervalMs = 700; }, 93.2 - 5.5},
        {"8 packets buffered", [](JbQualityInput& in) { in.levelTotal = 8 * 256 * 1000; }, 93.2 - 0.3},
        {"5 % loss in 25 gaps",
         [](JbQualityInput& in) {
             in.gapSamples = 4000;
             in.gapEvents = 25;
             in.largestGapSamples = 160;
         },
         93.2 - 5 * 95 / 27.2 - 5.0},
        {"a 10-packet gap",
         [](JbQualityInput& in) {
             in.gapSamples = 1600;
             in.gapEvents = 1;
             in.largestGapSamples = 1600;
         },
         93.2 - 2 * 95 / 24.2 - 0.5},
        {"20 % redundant selections", [](JbQualityInput& in) { in.redundantSelections = 100; }, 93.2 - 2.5},
        {"60 % redundant selections", [](JbQualityInput& in) { in.redundantSelections = 300; }, 93.2 - 10.5},
        {"total loss", [](JbQualityInput& in) { in.gapSamples = 80000; }, 93.2 - 100 * 95 / 122.2},
    };
    for (const Case& c : cases) {
        JbQualityInput in = Clean();
        c.change(in);
        // The score is ten times the rating with the fraction cut off, so it can sit almost 1
        // below the exact value; the extra 0.01 leaves room for single precision.
        EXPECT_NEAR(JbQuality_Compute(in).score, c.r * 10, 1.01) << c.what;
    }
    // Nothing measured yet: no division by the zero counts, only the delay counts.
    JbQualityInput empty{};
    empty.delayMs = 300;
    EXPECT_NEAR(JbQuality_Compute(empty).score, (93.2 - std::log2(3.0)) * 10, 1.01);
    JbQualityInput noLength = Clean();
    // Without a packet length the five gaps add no cost of their own and only the loss term is
    // left: 800 of 80000 samples is 1 %, so 95 / 23.2, about 4.1 points.
    noLength.packetLength = 0;
    noLength.intervalCount = 0;
    noLength.levelCount = 0;
    noLength.gapSamples = 800;
    noLength.gapEvents = 5;
    EXPECT_NEAR(JbQuality_Compute(noLength).score, (93.2 - 95 / 23.2) * 10, 1.01);
    // Expected packets grow with the loss.
    JbQualityInput lossy = Clean();
    lossy.gapSamples = 8000;
    // One tenth is lost, so 500 received packets stand for 500 / 0.9 = 555.6 expected ones, cut to
    // 555.
    EXPECT_EQ(JbQuality_Compute(lossy).expectedPackets, 555u);
    EXPECT_EQ(JbQuality_Compute(lossy).snapshot.lossPermille, 100u);
}

TEST(JbQuality, UpdatesComeTenSecondsApartAndKeepTheLowest) {
    JbQualityTracker t;
    JbQualityResult r{};
    JbQualityInput bad = Clean();
    bad.delayMs = 2500;
    // A fresh tracker accepts its first update at once. The next is due 10000 ms after this one,
    // so 14999 is refused and 15000 accepted.
    ASSERT_TRUE(JbQuality_Update(&t, bad, 5000, &r));
    EXPECT_EQ(t.lowest, r.score);
    EXPECT_EQ(t.lowestSnapshot.delayMs, 2500u);
    EXPECT_FALSE(JbQuality_Update(&t, Clean(), 14999, &r));
    ASSERT_TRUE(JbQuality_Update(&t, Clean(), 15000, &r));
    EXPECT_EQ(r.score, 931);
    EXPECT_EQ(t.lowestSnapshot.delayMs, 2500u);  // the better period does not replace it
    // A period with five or fewer expected packets is not recorded.
    JbQualityInput short_ = bad;
    // This delay rates 93.2 - 60, below the stored 93.2 - 29, so only the packet count keeps the
    // period out of the record. The update itself still returns true.
    short_.delayMs = 20000;
    short_.extractedPackets = 5;
    ASSERT_TRUE(JbQuality_Update(&t, short_, 25000, &r));
    EXPECT_EQ(t.lowestSnapshot.delayMs, 2500u);
}

}  // namespace
}  // namespace simpleWren
