// Basic-unit QP control against values worked out by hand from its rules:
// the unit complexities of predicted and intra pictures, the unit grid of
// restarted slices, each new unit's budget (the last unit's rest, the
// overrun share, the paced share within its bounds), the escape of an
// overrunning unit, the QP clamps, and the diagnostic line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/enc_analysis/bu_qp_calc.h"
#include "codec/enc_analysis/rate_model.h"

namespace {

using namespace ns_avc;

rvcRcQpLimits Limits(uint8_t minQp, uint8_t maxQp, int8_t step, int8_t spread) {
    rvcRcQpLimits l;
    l.min_qp = minQp;
    l.max_qp = maxQp;
    l.bu_step = step;
    l.bu_spread = spread;
    return l;
}

// A predicted picture's slice from macroblock 0 on in units of 8 at picture
// QP 30 (reference QP 30, picture lambda lambda(30)) with a slice target.
void StartUnits(rvcCBuQpCalcNew* c, const std::vector<uint32_t>& complexity, int32_t lastMb, int32_t pictureComplexity,
                int32_t target, int32_t endsPicture) {
    c->SetPictureType(0);
    c->SetGridOrigin(0);
    ASSERT_EQ(c->SetupSlice(0, lastMb, 8), 0);
    c->SetUnitComplexities(complexity.data());
    c->SetPictureComplexity(pictureComplexity);
    c->SetPictureLambda(LambdaFromQp(30));
    c->SetReferenceQp(30);
    c->SetEndsPicture(endsPicture);
    c->StartSliceBudget(target);
    c->SetPictureQp(30);
}

// Predicted pictures: the mean absolute difference per sample of each unit
// in 1/1024 units; macroblock k's four 8x8 SADs are 10k each (its SAD 40k).
TEST(SliceBuInfo, PredictedUnitComplexities) {
    std::vector<uint16_t> sad(4 * 30);
    for (int k = 0; k < 30; ++k)
        for (int j = 0; j < 4; ++j) sad[size_t(4 * k + j)] = uint16_t(10 * k);
    rvcPicStatsData stats;
    stats.sad8x8 = sad.data();
    const struct {
        int32_t first, last;
        std::vector<uint32_t> units;
        int32_t average;
    } cases[] = {
        // Units of 8, 8 and 6 macroblocks: 1120 x 1024 / 2048, 3680 / 2, 4440 x 1024 / 1536.
        {0, 21, {560, 1840, 2960}, 1680},
        // The same grid from macroblock 3 on.
        {3, 24, {1040, 2320, 3440}, 2160},
        // One macroblock: SAD 0 gives the average's floor 1.
        {0, 0, {0}, 1},
    };
    rvcCSliceBuInfo info(2);
    info.SetPictureType(0);
    info.SetStatistics(&stats);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(info.Measure(c.first, c.last, 8), 0);
        ASSERT_EQ(info.unit_count(), int32_t(c.units.size()));
        EXPECT_EQ(info.mb_count(), c.last - c.first + 1);
        for (size_t u = 0; u < c.units.size(); ++u) EXPECT_EQ(info.units()[u], c.units[u]) << u;
        EXPECT_EQ(info.average(), c.average);
    }
}

// Intra pictures: ((sqrt of the unit's integer variance, at least 1) /
// 1024)^0.1 limited to [0.5, 16], x 1024; the average of the units.
TEST(SliceBuInfo, IntraUnitComplexities) {
    // Units of 4, 4 and 2 macroblocks; in each macroblock half the samples at a, half at b.
    const int pairs[3][2] = {{50, 50}, {0, 64}, {0, 3}};
    std::vector<uint16_t> sum(10);
    std::vector<uint32_t> sq(10);
    for (int k = 0; k < 10; ++k) {
        const int a = pairs[k / 4][0], b = pairs[k / 4][1];
        sum[size_t(k)] = uint16_t(128 * a + 128 * b);
        sq[size_t(k)] = uint32_t(128 * a * a + 128 * b * b);
    }
    rvcPicStatsData stats;
    stats.sum = sum.data();
    stats.sum_sq = sq.data();
    rvcCSliceBuInfo info(2);
    info.SetPictureType(1);
    info.SetStatistics(&stats);
    ASSERT_EQ(info.Measure(0, 9, 4), 0);
    ASSERT_EQ(info.unit_count(), 3);
    EXPECT_EQ(info.units()[0], 512u);  // flat: variance 1, (1 / 1024)^0.1 = 0.5
    EXPECT_EQ(info.units()[1], 724u);  // variance 1024: 2^-0.5
    EXPECT_EQ(info.units()[2], 540u);  // mean 1, squares 4: variance 3
    EXPECT_EQ(info.average(), (512 + 724 + 540) / 3);
}

// The records of a slice and of its restarts inside the layout slice.
TEST(BuQpCalcRules, RecordsOfRestartedSlices) {
    rvcRcQpLimits limits;
    rvcCBuQpCalcNew c(1, &limits);
    c.SetGridOrigin(0);
    ASSERT_EQ(c.SetupSlice(0, 21, 8), 0);
    c.SetPictureQp(30);
    c.Update(700, 30);
    c.Update(40, 30);
    const struct {
        int32_t first, last;
        std::vector<int32_t> mbNum;  // records 0..2 (-1: not checked)
        int32_t firstUnit;
    } cases[] = {
        {5, 21, {3, 8, 6}, 0},     // restarted at origin + 5
        {9, 21, {-1, 7, 6}, 1},    // inside unit 1
        {17, 21, {-1, -1, 5}, 2},  // inside the last unit: its own 5 macroblocks
        {9, 12, {-1, 4, -1}, 1},   // a range inside one unit
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.first);
        ASSERT_EQ(c.SetupSlice(k.first, k.last, 8), 0);
        EXPECT_EQ(c.first_unit(), k.firstUnit);
        ASSERT_EQ(c.records_in_use(), 3);
        for (int u = 0; u < 3; ++u)
            if (k.mbNum[size_t(u)] >= 0) {
                EXPECT_EQ(c.records()[u].mbNum, k.mbNum[size_t(u)]) << u;
            }
        // Restarts keep what the units accumulated.
        EXPECT_EQ(c.records()[0].coded, 740);
        EXPECT_EQ(c.records()[0].count, 2);
        EXPECT_EQ(c.records()[0].qpSum, 60);
    }
    // A range beyond the records is refused.
    EXPECT_EQ(c.SetupSlice(9, 40, 8), bu_error::kUnitRecords);
    // Starting at the origin again clears the sums.
    ASSERT_EQ(c.SetupSlice(0, 21, 8), 0);
    for (int u = 0; u < 3; ++u) {
        EXPECT_EQ(c.records()[u].coded, 0) << u;
        EXPECT_EQ(c.records()[u].count, 0) << u;
        EXPECT_EQ(c.records()[u].qpSum, 0) << u;
        EXPECT_EQ(c.records()[u].lambdaSum, 0.0) << u;
    }
}

// Six units of 8 macroblocks with equal weights and a slice target of 6000:
// every unit's share is 1000 and the unit target 1000. Unit u's budget t when
// it starts, after `spent` bits of the slice:
// - remaining below 0: 8 x 1000 / 8 / 2 = 500;
// - the last unit: the remaining bits, at least 100;
// - otherwise t' = trunc(1000 - (S - remaining) / min(6 - u, 4) + 0.5) with S
//   the shares from u on, within [base / 2, 3 base / 2] where base =
//   remaining x 8 / (48 - 8u).
TEST(BuQpCalcRules, NewUnitBudgets) {
    const rvcRcQpLimits limits = Limits(12, 51, 51, 51);
    const std::vector<uint32_t> complexity(6, 1024);
    const struct {
        int32_t unit, spent;
        double budget;
    } cases[] = {
        {1, 1000, 1000},  // on pace
        {1, 0, 1250},     // 1000 + 1000 / 4, base 1200
        {1, 4000, 250},   // 1000 - 3000 / 4, base 400
        {1, 4500, 150},   // t' 125 below base / 2 = 150 (base 300)
        {1, 5000, 100},   // t' 0 below base / 2 = 100
        {2, 2000, 1000},  // S 4000, 4 units: on pace
        {3, 1000, 1667},  // S 3000 over 3 units: t' 1667 within [833, 2499] (base 1666)
        {5, 5000, 1000},  // the last unit: the rest
        {5, 5950, 100},   // the rest, at least 100
        {5, 7000, 500},   // overrun: half the nominal share
        {2, 6500, 500},   // overrun in the middle too
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("unit " + std::to_string(k.unit) + " after " + std::to_string(k.spent));
        rvcCBuQpCalcNew c(1, &limits);
        StartUnits(&c, complexity, 47, 1024, 6000, 1);
        for (int u = 0; u < 6; ++u) EXPECT_NEAR(c.records()[u].target, 1000.0, 1e-9) << u;
        for (int mb = 0; mb <= 8 * k.unit; ++mb) {
            const uint8_t q = c.BuQp(mb);
            if (mb == 0) {
                EXPECT_EQ(q, 30);  // the slice's first macroblock takes the picture QP
                EXPECT_NEAR(c.records()[0].aTarget, 1000.0, 1e-9);
                c.Update(k.spent, q);
            } else if (mb < 8 * k.unit) {
                c.Update(0, q);
            }
            ASSERT_GE(q, limits.min_qp);
            ASSERT_LE(q, limits.max_qp);
        }
        EXPECT_NEAR(c.records()[k.unit].aTarget, k.budget, 1e-9);
        EXPECT_EQ(c.slice_remaining(), 6000 - k.spent);
    }
}

// Inside a unit whose bits passed its adjusted target: the current QP + 5
// (within the QP limits) for a unit of complexity below 512 or with the
// overrun escape; otherwise the current QP, clamped.
TEST(BuQpCalcRules, OverrunningUnitsEscapeUpwards) {
    const struct {
        uint32_t complexity;
        int32_t escape;
        int32_t bits;
        uint8_t maxQp;
        uint8_t qp;
    } cases[] = {
        {300, 0, 1500, 51, 35},  {300, 0, 900, 51, 30},  {2000, 0, 1500, 51, 30},
        {2000, 1, 1500, 51, 35}, {300, 0, 1500, 33, 33}, {511, 0, 1001, 51, 35},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.complexity) + " escape " + std::to_string(k.escape) + " bits " +
                     std::to_string(k.bits));
        const rvcRcQpLimits limits = Limits(12, k.maxQp, 2, 3);
        const std::vector<uint32_t> complexity(2, k.complexity);
        rvcCBuQpCalcNew c(1, &limits);
        StartUnits(&c, complexity, 15, int32_t(k.complexity), 2000, 1);
        c.SetOverrunEscape(k.escape);
        ASSERT_EQ(c.BuQp(0), 30);
        ASSERT_NEAR(c.records()[0].aTarget, 1000.0, 1e-9);
        c.Update(k.bits, 30);
        EXPECT_EQ(c.BuQp(1), k.qp);
        EXPECT_EQ(c.current_qp(), 30);  // the escape leaves the unit's QP
    }
}

// The clamps with picture QP 30, current QP 30, reference QP 30 (32 where
// noted), minimum 12, maximum 36, intra range 24..33.
TEST(BuQpCalcRules, UnitQpClamps) {
    const struct {
        const char* what;
        int32_t intra, step, spread, wide, remaining;
        uint8_t reference;
        int32_t q, span, ends;
        uint8_t want;
    } cases[] = {
        {"step", 0, 2, 3, 0, 100, 30, 40, 5, 0, 32},
        {"step down", 0, 2, 3, 0, 100, 30, 20, 5, 0, 28},
        {"spread", 0, 10, 3, 0, 100, 30, 40, 5, 0, 33},
        {"span", 0, 10, 9, 0, 100, 30, 40, 2, 0, 32},
        {"span below", 0, 10, 9, 0, 100, 30, 20, 2, 0, 28},
        {"ends picture", 0, 10, 9, 0, 100, 30, 40, 2, 1, 36},
        {"ends picture, minimum", 0, 20, 20, 0, 100, 30, 5, 2, 1, 12},
        {"wide window", 0, 10, 3, 1, 100, 30, 40, 10, 0, 33 + 3},
        {"owing, below the reference", 0, 2, 3, 0, -1, 32, 25, 5, 0, 30},
        {"owing, below the reference, ends", 0, 10, 9, 0, -1, 32, 22, 5, 1, 30},
        {"owing, at the reference", 0, 2, 3, 0, -1, 30, 31, 5, 0, 31},
        {"owing, above: span", 0, 10, 9, 0, -1, 32, 39, 2, 0, 32},
        {"intra", 1, 2, 3, 0, 100, 30, 40, 10, 0, 32},
        {"intra range", 1, 10, 9, 0, 100, 30, 40, 10, 0, 33},
        {"intra range below", 1, 10, 9, 0, 100, 30, 20, 10, 1, 24},
        {"intra span", 1, 10, 9, 0, 100, 30, 40, 1, 0, 31},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        rvcRcQpLimits limits = Limits(12, 36, int8_t(k.step), int8_t(k.spread));
        limits.min_intra_qp = 24;
        limits.max_intra_qp = 33;
        rvcCBuQpCalcNew c(1, &limits);
        c.SetPictureType(k.intra);
        if (k.wide) c.SetWideWindow();
        c.SetReferenceQp(k.reference);
        c.StartSliceBudget(k.remaining);  // no records: only the slice's remaining bits
        c.SetPictureQp(30);
        const uint8_t q = c.ClampBuQp(k.intra, k.q, k.span, k.ends);
        EXPECT_EQ(q, k.want);
        EXPECT_EQ(k.intra ? c.ClampBuQpIntra(k.q, k.span, k.ends) : c.ClampBuQpPredicted(k.q, k.span, k.ends), q);
    }
}

// One line per unit from unit 0 through the current unit, in the
// diagnostic's format.
TEST(BuQpCalcRules, DiagnosticLinePerUnit) {
    const rvcRcQpLimits limits = Limits(12, 51, 4, 6);
    const std::vector<uint32_t> complexity = {2048, 1024, 512};
    rvcCBuQpCalcNew c(1, &limits);
    StartUnits(&c, complexity, 19, 1024, 3000, 0);
    for (int mb = 0; mb < 9; ++mb) c.Update(mb == 8 ? 70 : 100, c.BuQp(mb));
    testing::internal::CaptureStdout();
    c.PrintBuRcInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    std::string want;
    const int starts[2] = {0, 8};
    for (int u = 0; u < 2; ++u) {
        const rvcRcUnitRecord& r = c.records()[u];
        char line[256];
        std::snprintf(line, sizeof line,
                      "rvcCBuQpCalcNew::PrintBuRcInfo, BuIndex=%u, StartMb=%5u, EndMb=%5u, MbNum=%5d, "
                      "Target=%6u, ATarget = %6u, Coded=%6d, dLambda=%4.2f, iQp=%2d, SADbpp=%3.2f\n",
                      unsigned(u), unsigned(starts[u]), unsigned(starts[u] + 7), 8, unsigned(r.target),
                      unsigned(r.aTarget), u == 0 ? 800 : 70, r.lambdaSum / r.count, r.qpSum / r.count,
                      complexity[size_t(u)] / 1024.0);
        want += line;
    }
    EXPECT_EQ(out, want);
    // The first unit's figures as they stand: 8 macroblocks at QP 30.
    EXPECT_NE(out.find("BuIndex=0, StartMb=    0, EndMb=    7, MbNum=    8"), std::string::npos) << out;
    EXPECT_NE(out.find("Coded=   800, dLambda=48.33, iQp=30, SADbpp=2.00\n"), std::string::npos) << out;
}

}  // namespace
