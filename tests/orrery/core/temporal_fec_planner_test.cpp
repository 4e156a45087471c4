/*
 * Checks the planner that chooses a number of temporal layers and their FEC packets, along with
 * the probability function and lookup tables behind it. The probabilities are compared with SciPy
 * in a Python child process, so that test needs both installed. The table test combines fixed
 * values with rules that hold between neighbouring entries. The planner tests set rates and sizes
 * first, then compare Estimate with worked numbers or the tables, and Plan with Estimate for the
 * layering it kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/fec_lookups.h"
#include "orrery/orrery/source/core/fec_tables.h"
#include "orrery/orrery/source/core/temporal_fec_planner.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;

// The chance that at most n of p + n packets are lost equals
// scipy.stats.binom.cdf(n, p + n, loss).
TEST(TemporalFecPlanner, RecoveryMatchesScipyBinomial) {
    struct Case {
        // The loss is in thousandths: 350 stands for 0.35, which is why the script divides by
        // 1000.0.
        uint32_t p, n, loss;
    };
    std::vector<Case> cases;
    // The ends are exact: with loss 0 the result is 1, and with loss 1000 all p + n packets are
    // lost, which exceeds n for any p above 0, so it is 0.
    const uint32_t losses[] = {0, 20, 80, 150, 350, 650, 1000};
    for (uint32_t loss : losses)
        for (uint32_t p : {1u, 2u, 5u, 13u, 40u, 64u})
            for (uint32_t n : {0u, 1u, 3u, 10u, 34u, 64u}) cases.push_back({p, n, loss});
    // One line per case, answered by one line in the same order. A single Python process thus
    // serves the 7 x 6 x 6 = 252 cases, and the loop below pairs them by position.
    std::ostringstream input;
    for (const auto& c : cases) input << c.p << " " << c.n << " " << c.loss << "\n";
    test_support::run_options options;
    options.input = input.str();
    const auto r = test_support::run_python(
        "import sys\n"
        "from scipy.stats import binom\n"
        "for line in sys.stdin:\n"
        "    p, n, loss = map(int, line.split())\n"
        "    print(repr(float(binom.cdf(n, p + n, loss / 1000.0))))\n",
        {}, options);
    ASSERT_EQ(r.status, 0);
    std::istringstream out(r.out);
    for (const auto& c : cases) {
        // No probability equals -1, and the assertion stops the test if the script printed fewer
        // lines than there are cases.
        double expected = -1;
        ASSERT_TRUE(out >> expected);
        EXPECT_NEAR(RecoveryProbability(c.p, c.n, c.loss), expected, 1e-9) << c.p << " " << c.n << " " << c.loss;
    }
    // Choosing more than there are gives -1 and not the mathematical 0.
    EXPECT_EQ(BinomialCoefficient(3, 4), -1);
    EXPECT_EQ(BinomialCoefficient(7, 0), 1);
    // Compared as a ratio because the value, about 1.8e18, lies above 2^53, where a double can no
    // longer represent each integer.
    EXPECT_NEAR(BinomialCoefficient(64, 32) / 1832624140942590534.0, 1.0, 1e-12);
}

TEST(TemporalFecPlanner, TablesFollowTheirRule) {
    const uint8_t* coded = CodedFecTable();
    const uint8_t* layered = LayeredFecTable();
    // The tuned values of coded class 0 (packets 1..10).
    const uint8_t level0[10] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t level5[10] = {1, 1, 1, 2, 1, 2, 3, 2, 3, 3};
    const uint8_t level8[10] = {0, 1, 3, 3, 4, 5, 5, 5, 6, 7};
    for (int p = 0; p < 10; ++p) {
        // An entry sits at class * 640 + level * 64 + packets - 1. For class 0, level 5 and 7
        // packets that is index 326, which holds 3.
        EXPECT_EQ(coded[0 * 64 + p], level0[p]);
        EXPECT_EQ(coded[5 * 64 + p], level5[p]);
        EXPECT_EQ(coded[8 * 64 + p], level8[p]);
    }
    for (int i = 0; i < kFecClassStride; ++i) EXPECT_EQ(layered[i], coded[i]) << "layered class 0 is coded class 0";
    auto check = [](const uint8_t* table, int classes) {
        for (int c = 0; c < classes; ++c)
            for (uint8_t k = 0; k < kFecLossLevels; ++k)
                for (uint8_t p = 1; p <= kFecPacketColumns; ++p) {
                    EXPECT_LT(table[c * 640 + k * 64 + p - 1], 35);
                    // The rules are checked on the packet count, not on the raw entry. Entries may
                    // fall: class 0, level 5 holds 2 for four packets but 1 for five, while the
                    // count must not drop.
                    const uint8_t n = FecPacketCount(table, static_cast<uint8_t>(c), k, p);
                    // The first column has no smaller neighbour to compare with, and neither has
                    // level 0 below.
                    if (p > 1) {
                        EXPECT_GE(n, FecPacketCount(table, static_cast<uint8_t>(c), k, p - 1));
                    }
                    if (k > 0) {
                        EXPECT_GE(n, FecPacketCount(table, static_cast<uint8_t>(c), k - 1, p));
                    }
                }
    };
    check(coded, kCodedFecClasses);
    check(layered, kLayeredFecClasses);
    EXPECT_LE(FecPacketCount(coded, 0, 9, 64), 128);
}

TEST(TemporalFecPlanner, PacketsPerFrame) {
    struct Case {
        // In bits per second; at 30 frames per second, 100,000 / 8 / 30 gives the 416 bytes of the
        // first case.
        uint32_t bitrate;
        uint32_t layers;
        uint32_t packets[3];
    };
    // Counts are rounded up. With three layers at 2,000,000, a frame's 8,333 bytes times 4 times
    // 0.4 is 13,333, and divided by 1,300 that is 10.26, so 11 packets.
    const Case cases[] = {
        {100000, 1, {1, 0, 0}},    // 416 bytes: one 500-byte packet
        {400000, 1, {4, 0, 0}},    // 1,666 bytes: 2 full packets, so counted in 500-byte packets
        {1000000, 1, {5, 0, 0}},   // 4,166 bytes: at most 5
        {2000000, 1, {7, 0, 0}},   // 8,333 bytes: 7 full packets
        {2000000, 2, {8, 6, 0}},   // x2 x 0.6 = 10,000; x2 x 0.4 = 6,666
        {2000000, 3, {11, 8, 4}},  // x4 x 0.4, 0.3, 0.15
    };
    for (const auto& c : cases) {
        // A new planner for each case, so that no setting carries over.
        TemporalFecPlanner planner;
        planner.SetBitrate(c.bitrate);
        planner.SetFrameRate(30);
        const auto e = planner.Estimate(c.layers);
        SCOPED_TRACE(testing::Message() << c.bitrate << "/" << c.layers);
        for (uint32_t i = 0; i < c.layers; ++i) {
            EXPECT_EQ(e.packets[i], c.packets[i]);
            EXPECT_EQ(e.fec[i], 0u);
            EXPECT_EQ(e.probability[i], 1.0) << "without FEC no loss is modelled";
        }
        EXPECT_EQ(e.overhead, 0.0);
    }
}

TEST(TemporalFecPlanner, PlanningWithAndWithoutFec) {
    TemporalFecPlanner planner;
    // 9 is outside the valid 1 to 3 layers, so an output that was left untouched can be told from
    // a planned one.
    uint32_t layers = 9, overhead = 9;
    EXPECT_FALSE(planner.Plan(&layers, &overhead)) << "before a bitrate";
    EXPECT_EQ(layers, 9u);

    planner.SetBitrate(1500000);
    planner.SetFrameRate(30);
    planner.SetFramesInWindow(5);
    ASSERT_TRUE(planner.Plan(&layers, &overhead));
    EXPECT_EQ(overhead, 0u);
    EXPECT_GE(layers, 1u);
    EXPECT_LE(layers, 3u);

    // With FEC at a high loss level: the unset codes pick the layered table's
    // class by layering, and the overhead reported is the kept layering's.
    planner.SetFecOn(1);
    // Loss index 7 corresponds to a loss of 450 thousandths, the value given to
    // RecoveryProbability below.
    planner.SetLossIndex(7);
    for (uint32_t l = 1; l <= 3; ++l) {
        const auto e = planner.Estimate(l);
        for (uint32_t i = 0; i < l; ++i) {
            const uint8_t cls = LayerFecClass(static_cast<uint8_t>(l), static_cast<uint8_t>(i), 1);
            EXPECT_EQ(e.fec[i], FecPacketCount(LayeredFecTable(), cls, 7, static_cast<uint8_t>(e.packets[i])));
            EXPECT_NEAR(e.probability[i], RecoveryProbability(e.packets[i], e.fec[i], 450), 1e-15);
        }
    }
    ASSERT_TRUE(planner.Plan(&layers, &overhead));
    const auto kept = planner.Estimate(layers);
    // The overhead is a fraction reported as a whole percentage, rounded to nearest: 0.376 becomes
    // 38.1 after adding the half, and is cut to 38.
    EXPECT_EQ(overhead, static_cast<uint32_t>(kept.overhead * 100 + 0.5));
    EXPECT_GT(overhead, 0u);
    EXPECT_DOUBLE_EQ(planner.GetChosenRate(), kept.rate);

    // Coded class codes: below 128 the coded table's class.
    const uint8_t codes[4] = {4, 5, 6, 255};
    planner.SetClassCodes(codes);
    const auto coded = planner.Estimate(3);
    EXPECT_EQ(coded.fec[0], FecPacketCount(CodedFecTable(), 4, 7, static_cast<uint8_t>(coded.packets[0])));
    EXPECT_EQ(coded.fec[2], FecPacketCount(CodedFecTable(), 6, 7, static_cast<uint8_t>(coded.packets[2])));

    // Bad inputs: payload 0, no frame rate, a loss index past the tables.
    planner.SetPacketSizes(0, 500);
    // A zero payload makes Plan fail, so the sizes are restored before the next checks.
    EXPECT_FALSE(planner.Plan(&layers, &overhead));
    planner.SetPacketSizes(1300, 500);
    planner.SetLossIndex(40);
    EXPECT_TRUE(planner.Plan(&layers, &overhead));
    // Without a frame rate Plan still succeeds, but falls back to one layer with no overhead and a
    // chosen rate of 0.
    planner.SetFrameRate(0);
    EXPECT_TRUE(planner.Plan(&layers, &overhead));
    EXPECT_EQ(layers, 1u) << "no positive score";
    EXPECT_EQ(overhead, 0u);
    EXPECT_EQ(planner.GetChosenRate(), 0.0);
}

}  // namespace
