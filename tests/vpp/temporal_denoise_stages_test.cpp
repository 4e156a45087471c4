// Stages of the temporal-spatial core on states set up by hand: the
// temporal decision (brightness-scaled luma limit, chroma limit, the
// newest slot's static count, the record of frames with block filtering
// off), the cell thresholds and their regions, the cell-threshold motion
// masks and their merging, the cell states, masks and region vote, the
// weight map with its propagation and the marking of confirmed motion, the
// isolated-block flags and enclosed runs of the static selection.
#include "vpp/temporal_denoise_forms.h"
#include "vpp/temporal_spatial_denoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace ns_vpp;
using namespace ns_vpp::tsd;

namespace {

// A core at frame index n with every block static in every slot, the
// given luma brightness everywhere and no mean differences.
struct decision_rig {
    rvcCTemporalSpatialDenoise core{0};
    explicit decision_rig(int64_t n, float brightness = 100.f) {
        EXPECT_TRUE(core.AllocFixedBlocks());
        core.SetSlotsForTest(n);
        analysis& s = core.state();
        for (int32_t b = 0; b < kBlocks; ++b) {
            s.m_apfBlockStat[mean_of(core.slot(), 0)][b] = brightness;
            s.m_pStaticBlocks[b] = 1;
            for (auto& m : s.m_apStaticMap) m[b] = 1;
        }
        core.static_count_ref() = 144;
        core.no_block_filter_ref() = 0;
    }
    void decide() { core.DecideTemporal(); }
};

TEST(TemporalDecision, LumaLimitFollowsBrightness) {
    struct row {
        float brightness, diff;
        bool moving;
    } rows[] = {{20.f, 2.5f, true}, {30.f, 2.5f, false}, {200.f, 2.5f, false},
                {20.f, 3.5f, true}, {200.f, 3.5f, true}, {20.f, 2.0f, false}};
    for (const auto& r : rows) {
        decision_rig rig(5, r.brightness);
        rig.core.mean_diff(rig.core.dslot(), 0) = r.diff;
        rig.decide();
        EXPECT_EQ(rig.core.no_temporal(), r.moving) << r.brightness << " " << r.diff;
        EXPECT_EQ(rig.core.no_block_filter(), r.moving) << r.brightness << " " << r.diff;
    }
}

TEST(TemporalDecision, ChromaLimit) {
    for (int p = 1; p < 3; ++p) {
        for (float diff : {4.0f, 4.01f}) {
            decision_rig rig(7);
            rig.core.mean_diff(rig.core.dslot(), p) = diff;
            rig.decide();
            EXPECT_EQ(rig.core.no_temporal(), diff > 4.0f) << p << " " << diff;
        }
        // A moving older slot stops block filtering only.
        decision_rig rig(7);
        rig.core.static_count_ref() = 100;
        rig.core.mean_diff(3, p) = 5.f;
        rig.decide();
        EXPECT_FALSE(rig.core.no_temporal());
        EXPECT_TRUE(rig.core.no_block_filter());
    }
}

TEST(TemporalDecision, NewestSlotNeedsTenStaticBlocks) {
    for (int count : {9, 10}) {
        decision_rig rig(4);
        analysis& s = rig.core.state();
        for (int32_t b = 0; b < kBlocks; ++b) s.m_apStaticMap[rig.core.dslot()][b] = b < count;
        rig.decide();
        EXPECT_EQ(rig.core.no_temporal(), count < 10) << count;
        EXPECT_EQ(rig.core.no_block_filter(), count < 10) << count;
    }
}

TEST(TemporalDecision, TwentyFirstOffFrameStopsTemporalFiltering) {
    decision_rig rig(1);
    for (int64_t n = 1; n <= 22; ++n) {
        rig.core.SetSlotsForTest(n);
        rig.core.no_block_filter_ref() = 1;  // too few static blocks
        rig.decide();
        EXPECT_EQ(rig.core.no_temporal(), n >= 21) << "off frame " << n;
    }
}

// Block filtering off in runs of 16: the record never holds more than 16
// off frames, and temporal filtering stays on.
TEST(TemporalDecision, RunsOfSixteenNeverReachTheLimit) {
    decision_rig rig(1);
    for (int64_t n = 1; n < 300; ++n) {
        rig.core.SetSlotsForTest(n);
        const bool off = (n / 16) % 2 == 0;
        rig.core.no_block_filter_ref() = off ? 1 : 0;
        rig.decide();
        EXPECT_LE(rig.core.off_run_sum(), 16) << n;
        EXPECT_FALSE(rig.core.no_temporal()) << n;
    }
}

// A new crop size restarts the frame index but keeps the record: frames
// with block filtering on replace the old off entries one by one, so the
// running sum falls back to 0 instead of staying at the old count.
TEST(TemporalDecision, RecordStaysTrueAcrossAFrameIndexRestart) {
    decision_rig rig(1);
    for (int64_t n = 1; n <= 40; ++n) {
        rig.core.SetSlotsForTest(n);
        rig.core.no_block_filter_ref() = 1;
        rig.decide();
    }
    EXPECT_EQ(rig.core.off_run_sum(), 32);
    for (int64_t n = 0; n < 32; ++n) {
        rig.core.SetSlotsForTest(n);
        rig.core.no_block_filter_ref() = 0;
        rig.decide();
        EXPECT_EQ(rig.core.off_run_sum(), 31 - n) << n;
    }
    // Block filtering off once more: one off frame in the record, far from 21.
    rig.core.SetSlotsForTest(32);
    rig.core.no_block_filter_ref() = 1;
    rig.decide();
    EXPECT_EQ(rig.core.off_run_sum(), 1);
    EXPECT_FALSE(rig.core.no_temporal());
}

TEST(TemporalDecision, MostStaticBlocksChangingStopsBlockFiltering) {
    for (int changed : {59, 60}) {
        decision_rig rig(6, 100.f);
        rig.core.static_count_ref() = 100;
        analysis& s = rig.core.state();
        for (int32_t b = 0; b < kBlocks; ++b) {
            s.m_pStaticBlocks[b] = b < 100;
            s.m_apfBlockMaxDiff[0][b] = b < changed ? 10.5f : 1.f;  // limit 0.1 x 100 = 10
        }
        rig.decide();
        EXPECT_EQ(rig.core.no_block_filter(), changed >= 60) << changed;
        EXPECT_FALSE(rig.core.no_temporal());
    }
}

TEST(CellStates, SweepsSpreadMotionTwoWays) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    analysis& s = core.state();
    std::memset(s.m_pStaticBlocksExt, 0, sizeof s.m_pStaticBlocksExt);
    std::memset(s.m_pCellSumOr, 0, sizeof s.m_pCellSumOr);
    std::memset(s.m_pCellSumAll, 0, sizeof s.m_pCellSumAll);
    auto at = [](int r, int c) { return r * 64 + c; };
    // Motion at (4, 6); a weak cell touching it only diagonally from below left.
    s.m_pCellSumOr[at(4, 6)] = 3;
    s.m_pCellSumAll[at(5, 5)] = 1;
    // Motion at (20, 10) and a path of weak cells right, up and back right.
    s.m_pCellSumOr[at(20, 10)] = 2;
    for (auto [r, c] : {std::pair{20, 11}, {20, 12}, {19, 12}, {18, 12}, {17, 12}, {16, 12}, {16, 13}, {16, 14}})
        s.m_pCellSumAll[at(r, c)] = 1;
    // A weak cell with no motion near it.
    s.m_pCellSumAll[at(30, 40)] = 4;
    core.BuildCellState();
    EXPECT_EQ(s.m_pCellState(5, 5), 2);
    EXPECT_EQ(s.m_pCellState(20, 12), 2);
    EXPECT_EQ(s.m_pCellState(16, 12), 2);
    EXPECT_EQ(s.m_pCellState(16, 13), 2);
    EXPECT_EQ(s.m_pCellState(16, 14), 1) << "two sweeps, not a flood fill";
    EXPECT_EQ(s.m_pCellState(30, 40), 1);
    EXPECT_EQ(s.m_pCellState(0, 0), 0);
    // Cells of a still block away from the edge are 0 whatever their sums.
    for (int32_t b = 0; b < kBlocks; ++b) s.m_pStaticBlocksExt[b] = 1;
    std::memset(s.m_pEdgeBlocks, 0, sizeof s.m_pEdgeBlocks);
    core.BuildCellState();
    EXPECT_EQ(s.m_pCellState(4, 6), 0);
}

TEST(WeightMap, ConfirmedMotionBecomes255) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    core.SetSlotsForTest(4);
    analysis& s = core.state();
    uint8_t* map = core.weight_map();
    uint8_t* mask = s.m_aapMotionMask[core.dslot()].plane(0);
    std::memset(mask - 2 * 260 - 2, 0, sizeof s.m_aapMotionMask[0].y);
    map[3 * 130 + 3] = 150, map[3 * 130 + 4] = 1, map[3 * 130 + 5] = 51, map[3 * 130 + 6] = 50, map[7 * 130 + 7] = 150;
    for (int c = 3; c <= 6; ++c) mask[6 * 260 + 2 * c] = 1;
    core.MarkMapMoving();
    EXPECT_EQ(map[3 * 130 + 3], 255);
    EXPECT_EQ(map[3 * 130 + 4], 1);
    EXPECT_EQ(map[3 * 130 + 5], 255);
    EXPECT_EQ(map[3 * 130 + 6], 50);
    EXPECT_EQ(map[7 * 130 + 7], 150) << "no motion in the newest mask there";
}

TEST(StaticSelection, IsolatedFlagsAndEnclosedRuns) {
    int32_t map[kBlocks] = {}, flags[kBlocks];
    for (int r = 2; r <= 4; ++r)
        for (int c = 2; c <= 4; ++c) map[r * 16 + c] = 1;
    map[0] = 1;  // a corner block with two neighbours outside the picture
    rvcCTemporalSpatialDenoise::MarkIsolatedBlocks(flags, map);
    EXPECT_EQ(flags[3 * 16 + 3], 0);
    EXPECT_EQ(flags[2 * 16 + 2], 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[5 * 16 + 5], 0);

    struct row {
        int32_t cells[8];
        uint8_t labels[8];
        uint8_t marked[8];
    } rows[] = {
        {{0, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 2, 3, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0, 0}},  // three labels
        {{0, 1, 1, 1, 1, 0, 0, 0}, {1, 1, 2, 3, 4, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},  // four labels
        {{0, 1, 1, 0, 0, 0, 0, 0}, {0, 5, 6, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0}},  // two blocks
        {{1, 1, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},  // first column
        {{0, 0, 0, 0, 0, 0, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},  // last column
    };
    for (const auto& r : rows) {
        uint8_t out[8] = {}, texture[8] = {};
        rvcCTemporalSpatialDenoise::FindEnclosedRuns(out, r.cells, r.labels, texture, 8, 1, 8);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i] != 0, r.marked[i] != 0) << i;
    }
    uint8_t out[8] = {}, texture[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    rvcCTemporalSpatialDenoise::FindEnclosedRuns(out, rows[0].cells, rows[0].labels, texture, 8, 1, 8);
    for (uint8_t v : out) EXPECT_EQ(v, 0) << "a textured block in the run";
}

}  // namespace

namespace {

// The isolated-point removal of the motion masks (3x3 counts, then counts
// below 3 cleared), under every form: a single sample and a pair go, a
// 2x2 group stays, of a row of three only the middle stays.
TEST(MotionMasks, IsolatedPointsAreRemoved) {
    for (const auto& form : kernels::temporal_denoise::forms()) {
        const auto& k = *form.fn;
        small_picture mask{}, count{};
        uint8_t* m = mask.plane(0);
        auto set = [&](int y, int x) { m[y * 260 + x] = 1; };
        set(10, 10);                                         // single
        set(20, 20), set(20, 21);                            // pair
        set(30, 30), set(30, 31), set(31, 30), set(31, 31);  // 2x2
        set(40, 40), set(40, 41), set(40, 42);               // row of three
        k.box3(count.plane(0), 260, m, 260, kSmallW, kSmallH);
        k.drop_lone(m, count.plane(0), 260, kSmallW, kSmallH);
        EXPECT_EQ(m[10 * 260 + 10], 0) << form.name;
        EXPECT_EQ(m[20 * 260 + 20] + m[20 * 260 + 21], 0) << form.name;
        EXPECT_EQ(m[30 * 260 + 30] + m[30 * 260 + 31] + m[31 * 260 + 30] + m[31 * 260 + 31], 4) << form.name;
        EXPECT_EQ(m[40 * 260 + 40] + m[40 * 260 + 42], 0) << form.name;
        EXPECT_EQ(m[40 * 260 + 41], 1) << form.name;
    }
}

// Weight 150 everywhere takes the two-frame median, 255 the current
// sample, 0 the four-frame mean.
TEST(OutputPaths, WeightsChooseTheFilter) {
    const auto& k = *kernels::temporal_denoise::forms()[0].fn;
    const int W = 64, H = 16;
    const int64_t s = 96;
    std::vector<uint8_t> f[4], map(static_cast<size_t>(s * 20)), a(static_cast<size_t>(s * 20)), b(a.size());
    std::mt19937 rng(2);
    for (auto& p : f) {
        p.resize(static_cast<size_t>(s * 20));
        for (auto& v : p) v = static_cast<uint8_t>(100 + rng() % 6);
    }
    const int64_t o = 2 * s + 8;
    for (const auto& form : kernels::temporal_denoise::forms()) {
        for (uint8_t w : {0, 150, 255}) {
            std::fill(map.begin(), map.end(), w);
            form.fn->weighted(a.data(), s, f[0].data() + o, f[1].data() + o, f[2].data() + o, f[3].data() + o,
                              map.data() + o, s, W, H, 4);
            if (w == 0)
                k.mean4(b.data(), s, f[0].data() + o, f[1].data() + o, f[2].data() + o, f[3].data() + o, s, W, H);
            if (w == 150) k.median2(b.data(), s, f[2].data() + o, f[3].data() + o, s, W, H, 4);
            if (w == 255)
                for (int y = 0; y < H; ++y) std::memcpy(b.data() + y * s, f[3].data() + o + y * s, W);
            for (int y = 0; y < H; ++y)
                EXPECT_EQ(std::memcmp(a.data() + y * s, b.data() + y * s, W), 0) << form.name << " " << int(w);
        }
        // T = 1: the two-frame median returns frame t.
        form.fn->median2(a.data(), s, f[2].data() + o, f[3].data() + o, s, W, H, 1);
        for (int y = 0; y < H; ++y)
            EXPECT_EQ(std::memcmp(a.data() + y * s, f[3].data() + o + y * s, W), 0) << form.name;
    }
}

}  // namespace

namespace {

// A core with fixed blocks and no static block, every cell of the given
// colour, dark blocks (never adopted) and no moving samples.
struct cell_rig {
    rvcCTemporalSpatialDenoise core{0};
    analysis* s = nullptr;
    explicit cell_rig(float luma = 100.f) {
        EXPECT_TRUE(core.AllocFixedBlocks());
        s = &core.state();
        for (int32_t k = 0; k < kBlocks; ++k) {
            s->m_pStaticBlocks[k] = 0;
            s->m_pBlockBright[k] = 0;
            s->m_pBlockRegion[k] = 0;
            for (auto& m : s->m_apiMovingCount) m[k] = 0;
            for (int p = 0; p < 3; ++p) {
                s->m_apiBlockThresh[p][k] = 0;
                s->m_apfBlockDefThresh[p][k] = 5.5f;
            }
        }
        for (int32_t j = 0; j < kCells; ++j) {
            s->m_apfCellMean[0][j] = luma;
            s->m_apfCellMean[1][j] = s->m_apfCellMean[2][j] = 128.f;
        }
    }
    uint8_t at(int p, int32_t block, int32_t y = 0, int32_t x = 0) const {
        return s->m_apCellThresh[p][(4 * (block >> 4) + y) * 64 + 4 * (block & 15) + x];
    }
};

}  // namespace

TEST(CellThresholds, StaticBlocksKeepTheirOwnThreshold) {
    cell_rig rig;
    for (int32_t k = 0; k < kBlocks; ++k) {
        rig.s->m_pStaticBlocks[k] = 1;
        for (int p = 0; p < 3; ++p) rig.s->m_apiBlockThresh[p][k] = (k + p) % 7;  // 0 is raised to 1
    }
    rig.core.ComputeCellThresholds();
    for (int32_t k = 0; k < kBlocks; ++k)
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(rig.at(p, k, 0, 0), std::max(1, (k + p) % 7)) << k << " " << p;
            EXPECT_EQ(rig.at(p, k, 3, 3), std::max(1, (k + p) % 7)) << k << " " << p;
        }
}

TEST(CellThresholds, WithoutStaticBlocksEveryCellTakesItsDefault) {
    cell_rig rig;
    rig.core.ComputeCellThresholds();
    for (int32_t j = 0; j < kCells; ++j)
        for (int p = 0; p < 3; ++p) ASSERT_EQ(rig.s->m_apCellThresh[p][j], 6) << j;  // 5.5 rounds away from zero
}

// One colour everywhere and a 3 x 3 square of static blocks: only the
// middle one is an inner block, so every moving cell borrows its threshold,
// and the square's own blocks keep theirs.
TEST(CellThresholds, OneRegionLendsTheInnerStaticThreshold) {
    cell_rig rig;
    for (int32_t r = 3; r <= 5; ++r)
        for (int32_t c = 6; c <= 8; ++c) {
            const int32_t k = 16 * r + c;
            rig.s->m_pStaticBlocks[k] = 1;
            for (int p = 0; p < 3; ++p) rig.s->m_apiBlockThresh[p][k] = (k == 16 * 4 + 7) ? 7 : 9;
        }
    rig.core.ComputeCellThresholds();
    EXPECT_EQ(rig.s->m_pEdgeBlocks[16 * 4 + 7], 0);
    EXPECT_EQ(rig.s->m_pEdgeBlocks[16 * 3 + 6], 1);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(rig.at(p, 0), 7);
        EXPECT_EQ(rig.at(p, 143, 3, 3), 7);
        EXPECT_EQ(rig.at(p, 16 * 3 + 6), 9);
        EXPECT_EQ(rig.at(p, 16 * 4 + 7), 7);
    }
}

// A lone static block is an edge block: its threshold stays in its own
// cells and every other cell keeps its default.
TEST(CellThresholds, LoneStaticBlockLendsNothing) {
    cell_rig rig;
    const int32_t k = 16 * 4 + 7;
    rig.s->m_pStaticBlocks[k] = 1;
    for (int p = 0; p < 3; ++p) rig.s->m_apiBlockThresh[p][k] = 9;
    rig.core.ComputeCellThresholds();
    EXPECT_EQ(rig.s->m_pEdgeBlocks[k], 1);
    for (int32_t b = 0; b < kBlocks; ++b)
        for (int p = 0; p < 3; ++p) EXPECT_EQ(rig.at(p, b, 1, 2), b == k ? 9 : 6) << b << " " << p;
}

// Growth from one seed: a cell joins while its mean lies strictly within the
// tolerance of the region's mean; cells of other regions are never taken.
TEST(CellThresholds, GrowRegionAndSmoothLabels) {
    cell_rig rig(10.f);
    analysis& s = *rig.s;
    std::vector<uint16_t> label(kCells, 0);
    s.m_apfCellMean[0][1] = 12.9f;  // joins: |12.9 - 10| < 3
    s.m_apfCellMean[0][2] = 16.1f;  // the mean is then 11.45: 4.65 away, beyond 3, stays out
    label[64] = 9;                  // another region's cell
    const float* const means[3] = {s.m_apfCellMean[0], s.m_apfCellMean[1], s.m_apfCellMean[2]};
    const float tol[3] = {3.f, 3.f, 3.f};
    label[0] = 2;
    rig.core.GrowRegion(label.data(), means, 0, 2, tol);
    EXPECT_EQ(label[1], 2);
    EXPECT_EQ(label[2], 0);
    EXPECT_EQ(label[64], 9);
    EXPECT_EQ(label[65], 2);

    // Smoothing: a cell whose other neighbours carry the label below it takes it.
    std::vector<uint16_t> grid(kCells, 5);
    grid[0] = 3;            // row 0, column 0: right and below are 5
    grid[64 * 10 + 5] = 4;  // up, left and right are 5
    grid[64 * 35 + 7] = 6;  // last row: above, left and right are 5
    grid[64 * 20 + 1] = 8;  // left neighbour differs: stays
    grid[64 * 20 + 0] = 7;
    rvcCTemporalSpatialDenoise::SmoothLabels(grid.data());
    EXPECT_EQ(grid[0], 5);
    EXPECT_EQ(grid[64 * 10 + 5], 5);
    EXPECT_EQ(grid[64 * 35 + 7], 5);
    EXPECT_EQ(grid[64 * 20 + 1], 8);
}

// The colour tolerance of the regions: luma min(12, max(3, min(0.2 x the
// seed's mean, the segmentation threshold))), chroma min(12, max(3, its
// threshold)). Left half one colour, right half another: one region when
// the step is within the tolerance, two otherwise.
TEST(CellThresholds, RegionToleranceFollowsMeanAndThreshold) {
    const struct {
        float luma, seg[3];
        int plane;
        float step;
        bool one_region;
    } rows[] = {
        {10.f, {20.f, 12.f, 12.f}, 0, 2.5f, true},  // 0.2 x 10 = 2, raised to 3
        {10.f, {20.f, 12.f, 12.f}, 0, 3.5f, false},
        {100.f, {20.f, 12.f, 12.f}, 0, 11.5f, true},  // min(20, 20) capped at 12
        {100.f, {20.f, 12.f, 12.f}, 0, 12.5f, false},
        {100.f, {5.f, 12.f, 12.f}, 0, 4.5f, true},  // the threshold below 0.2 x mean
        {100.f, {5.f, 12.f, 12.f}, 0, 5.5f, false},
        {100.f, {12.f, 1.f, 12.f}, 1, 2.5f, true},  // chroma raised to 3
        {100.f, {12.f, 1.f, 12.f}, 1, 3.5f, false},
        {100.f, {12.f, 12.f, 40.f}, 2, 11.5f, true},  // chroma capped at 12
        {100.f, {12.f, 12.f, 40.f}, 2, 12.5f, false},
    };
    for (const auto& r : rows) {
        cell_rig rig(r.luma);
        for (int p = 0; p < 3; ++p) rig.core.seg_thresh(p) = r.seg[p];
        for (int32_t j = 0; j < kCells; ++j)
            if ((j & 63) >= 32) rig.s->m_apfCellMean[r.plane][j] += r.step;
        rig.core.ComputeCellThresholds();
        const uint16_t* label = rig.s->cell_label;
        EXPECT_EQ(label[0] == label[63], r.one_region) << r.luma << " " << r.plane << " " << r.step;
        EXPECT_EQ(label[0], label[31]) << r.luma << " " << r.plane << " " << r.step;
        EXPECT_EQ(label[2303], label[63]) << r.luma << " " << r.plane << " " << r.step;
    }
}

// A non-static block joins the extended static map only when it is bright
// (class 2), nearly still in every slot (fewer than 5 moving samples) and
// next to a static block of its own region.
TEST(CellThresholds, AdoptedBlocksOfTheExtendedStaticMap) {
    const struct {
        uint8_t bright, region;
        int32_t moving, slot;
        int32_t adopted;
    } rows[] = {{2, 3, 0, 0, 1}, {2, 3, 4, 3, 1}, {1, 3, 0, 0, 0}, {0, 3, 0, 0, 0},
                {2, 4, 0, 0, 0}, {2, 3, 5, 0, 0}, {2, 3, 5, 2, 0}};
    const int32_t k = 16 * 4 + 7, still = k - 16;  // the static block is above
    for (const auto& r : rows) {
        cell_rig rig;
        rig.s->m_pStaticBlocks[still] = 1;
        rig.s->m_pBlockRegion[still] = 3;
        rig.s->m_pBlockBright[k] = r.bright;
        rig.s->m_pBlockRegion[k] = r.region;
        rig.s->m_apiMovingCount[r.slot][k] = r.moving;
        rig.core.MaxOfFourBlockMaps();
        EXPECT_EQ(rig.s->m_pStaticBlocksExt[k], r.adopted)
            << int(r.bright) << " " << int(r.region) << " " << r.moving << " " << r.slot;
        EXPECT_EQ(rig.s->m_pStaticBlocksExt[still], 1);
        EXPECT_EQ(rig.s->m_pStaticBlocksExt[k + 1], 0) << "not next to a static block";
    }
}

// The small steps of the map and output stages.
TEST(MapSteps, CellSumsGrowthBorderMedianAndSigma) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_EQ(core.EnsureBuffers(256, 144), 0);

    // Set samples per 4 x 4 cell, on a mask of stride 260.
    std::vector<uint8_t> mask(260 * 144, 0), sums(kCells, 0xee);
    mask[0] = mask[1] = mask[260 * 3 + 3] = 1;  // cell 0: 3
    for (int y = 4; y < 8; ++y)
        for (int x = 8; x < 12; ++x) mask[y * 260 + x] = 1;  // cell (1, 2): 16
    core.CellSums(sums.data(), mask.data(), 260);
    EXPECT_EQ(sums[0], 3);
    EXPECT_EQ(sums[64 + 2], 16);
    EXPECT_EQ(sums[1], 0);

    // Growth of still cells: the forward pass leaves row 0 and column 0,
    // the backward pass row 35 and column 63.
    const struct {
        int32_t r, c;
        uint8_t after_forward, after_backward;
    } rows[] = {{0, 5, 2, 1}, {7, 0, 2, 1}, {35, 5, 1, 2}, {7, 63, 1, 2}, {7, 5, 1, 1}};
    for (const auto& row : rows) {
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint8_t> cells(kCells, 1);
            cells[row.r * 64 + row.c] = 2;
            if (pass == 0)
                rvcCTemporalSpatialDenoise::GrowCellsForward(cells.data());
            else
                rvcCTemporalSpatialDenoise::GrowCellsBackward(cells.data());
            EXPECT_EQ(cells[row.r * 64 + row.c], pass == 0 ? row.after_forward : row.after_backward)
                << row.r << " " << row.c << " pass " << pass;
        }
    }

    // The zero border around a 128 x 72 map of stride 130.
    std::vector<uint8_t> map(130 * 74, 7);
    rvcCTemporalSpatialDenoise::ClearMapBorder(map.data() + 131, 130, 128, 72);
    for (int32_t y = 0; y < 74; ++y)
        for (int32_t x = 0; x < 130; ++x) {
            const bool border = y == 0 || y == 73 || x == 0 || x == 129;
            ASSERT_EQ(map[y * 130 + x], border ? 0 : 7) << y << " " << x;
        }

    // The median of nine against a sort.
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        uint8_t v[9];
        for (auto& x : v) x = static_cast<uint8_t>(rng() % (i < 100 ? 4 : 256));
        std::vector<uint8_t> sorted(v, v + 9);
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(kernels::temporal_denoise_forms::Median9(v), sorted[4]);
    }

    // The block sigma: +3 / -3 differences give 3; equal frames the floor
    // 0.4; differences of 40 / 0 the cap 10 (their deviation is 20).
    const struct {
        int d_even, d_odd;
        float sigma;
    } sig[] = {{3, -3, 3.f}, {0, 0, 0.4f}, {40, 0, 10.f}, {5, 5, 0.4f}};
    for (const auto& r : sig) {
        std::vector<uint8_t> cur(16 * 300, 100), prev(16 * 300, 100);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                cur[y * 300 + x] = static_cast<uint8_t>(100 + ((x + y) % 2 ? r.d_odd : r.d_even));
        EXPECT_NEAR(core.BlockSigma(cur.data(), prev.data(), 300), r.sigma, 1e-5f) << r.d_even << " " << r.d_odd;
    }
}

// Steps of the noise estimation and of the static-map passes.
TEST(StaticSteps, SumsErosionFillingAndPruning) {
    // Mean and deviation from integer sums: 16 samples of 10 and 14 half
    // each give mean 12 and deviation 2.
    const int32_t sum[2] = {16 * 12, 0}, sq[2] = {8 * 100 + 8 * 196, 0};
    float mean[2], dev[2];
    rvcCTemporalSpatialDenoise::MeanDevFromSums(mean, dev, sum, sq, 2, 1.f / 16.f);
    EXPECT_FLOAT_EQ(mean[0], 12.f);
    EXPECT_FLOAT_EQ(dev[0], 2.f);
    EXPECT_FLOAT_EQ(mean[1], 0.f);
    EXPECT_FLOAT_EQ(dev[1], 0.f);

    // Erosion: a busy static block (more than 9 moving samples) next to a
    // moving block becomes moving; inside a static area it stays. Filling: a
    // quiet moving block (at most 5) enclosed by static blocks becomes static.
    bordered_map map;
    std::vector<int32_t> counts(kBlocks, 0);
    for (int32_t b = 0; b < kBlocks; ++b) map[b] = 1;
    map[16 * 4 + 4] = 0;
    counts[16 * 4 + 5] = 10;  // next to the moving block: eroded
    counts[16 * 7 + 9] = 10;  // inside: kept
    rvcCTemporalSpatialDenoise::ErodeStaticMap(map, counts.data());
    EXPECT_EQ(map[16 * 4 + 5], 0);
    EXPECT_EQ(map[16 * 7 + 9], 1);
    EXPECT_EQ(map[0], 1);  // the picture's edge counts as static
    bordered_map hole;
    for (int32_t b = 0; b < kBlocks; ++b) hole[b] = 1;
    hole[16 * 2 + 2] = 0;
    hole[16 * 6 + 6] = 0;
    counts.assign(kBlocks, 0);
    counts[16 * 2 + 2] = 5;
    counts[16 * 6 + 6] = 6;
    rvcCTemporalSpatialDenoise::FillStaticMap(hole, counts.data());
    EXPECT_EQ(hole[16 * 2 + 2], 1);
    EXPECT_EQ(hole[16 * 6 + 6], 0);

    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    analysis& s = core.state();

    // Inconsistent regions: dropped when the region also has moving blocks,
    // at least two static ones and a range above 2 (or above 0.6 with one
    // direction of change).
    const struct {
        int32_t A, B, K;
        float C;
        bool dropped;
    } rows[] = {{2, 1, 0, 2.1f, true}, {2, 1, 0, 2.0f, false}, {2, 1, 1, 0.7f, true},
                {2, 0, 1, 5.f, false}, {1, 1, 1, 5.f, false},  {3, 2, 0, 0.7f, false}};
    for (const auto& row : rows) {
        rvcCTemporalSpatialDenoise::region_stats r{};
        for (int32_t b = 0; b < kBlocks; ++b) s.m_pBlockRegion[b] = 1;
        r.A[1] = row.A, r.B[1] = row.B, r.K[1] = row.K, r.C[1] = row.C;
        std::vector<int32_t> w(kBlocks, 1);
        core.DropInconsistentRegions(w.data(), r);
        EXPECT_EQ(w[0], row.dropped ? 0 : 1) << row.A << " " << row.B << " " << row.K << " " << row.C;
    }

    // Enclosed runs: dropped for a range above 0.6, or above 0.3 when at
    // least half of the region is enclosed or moving.
    for (int32_t b = 0; b < kBlocks; ++b) s.m_pBlockRegion[b] = static_cast<uint8_t>(b < 72 ? 1 : 2);
    std::vector<int32_t> w(kBlocks, 1);
    std::vector<uint8_t> E(kBlocks, 0);
    E[3] = 1;                                     // region 1, few enclosed
    E[100] = 1;                                   // region 2
    for (int32_t b = 72; b < 110; ++b) w[b] = 0;  // region 2 mostly moving
    w[100] = 1;
    float C[kBlocks + 1] = {};
    C[1] = 0.5f, C[2] = 0.5f;
    core.DropEnclosedRuns(w.data(), E.data(), C);
    EXPECT_EQ(w[3], 1);
    EXPECT_EQ(w[100], 0);

    // Edge limits: 0.1 until more than 20 interior static blocks; then the
    // second largest luma and the largest chroma ranges, within bounds.
    std::vector<int32_t> edge(kBlocks, 0), ws(kBlocks, 0);
    for (int32_t b = 0; b < kBlocks; ++b)
        for (int p = 0; p < 3; ++p) s.m_apfDiffStdRange[p][b] = 0.6f + 0.01f * static_cast<float>(b);
    for (int32_t b = 0; b < 20; ++b) ws[b] = 1;
    float lim[3];
    core.EdgeRangeLimits(edge.data(), ws.data(), lim);
    EXPECT_FLOAT_EQ(lim[0], 0.1f);
    EXPECT_FLOAT_EQ(lim[2], 0.1f);
    ws[20] = 1;
    core.EdgeRangeLimits(edge.data(), ws.data(), lim);
    EXPECT_FLOAT_EQ(lim[0], 0.6f + 0.01f * 19.f);
    EXPECT_FLOAT_EQ(lim[1], 0.6f + 0.01f * 20.f);
    EXPECT_FLOAT_EQ(lim[2], 0.6f + 0.01f * 20.f);
    edge[20] = 1;  // an edge block is not counted
    core.EdgeRangeLimits(edge.data(), ws.data(), lim);
    EXPECT_FLOAT_EQ(lim[1], 0.1f);
}

// With block filtering off, or every analysis block static, the motion map
// stage leaves masks and map as they were.
TEST(MotionMasks, SkippedStageLeavesMasksAndMap) {
    for (int variant = 0; variant < 2; ++variant) {
        rvcCTemporalSpatialDenoise core(0);
        ASSERT_TRUE(core.AllocFixedBlocks());
        core.SetSlotsForTest(5);
        analysis& s = core.state();
        core.no_block_filter_ref() = variant == 0 ? 1 : 0;
        core.static_count_ref() = variant == 0 ? 100 : 144;
        s.m_aapMotionMask[core.dslot()].plane(0)[7] = 1;
        s.m_apSmallDiff[0].plane(0)[0] = 200;  // would set a mask sample
        core.weight_map()[5] = 150;
        EXPECT_EQ(core.BuildMotionMap(), 0) << variant;
        EXPECT_EQ(s.m_aapMotionMask[core.dslot()].plane(0)[0], 0) << variant;
        EXPECT_EQ(s.m_aapMotionMask[core.dslot()].plane(0)[7], 1) << variant;
        EXPECT_EQ(s.m_apMotionMaskAll.plane(0)[7], 0) << variant;
        EXPECT_EQ(core.weight_map()[5], 150) << variant;
    }
}

// The cell-threshold masks: a luma sample is motion when its difference
// exceeds its cell's threshold c or its 3x3 difference sum exceeds 9c (254
// from c = 29 on); a chroma sample when its difference exceeds the
// threshold of the cell holding it. Frame pair 0 writes the newest slot,
// pair 1 slot 3.
TEST(MotionMasks, CellThresholdMasks) {
    const struct {
        int which, plane;
        uint8_t c, diff, box;
        uint8_t set;
    } rows[] = {{0, 0, 10, 10, 0, 0},  {0, 0, 10, 11, 0, 1},  {0, 0, 10, 0, 90, 0},  {0, 0, 10, 0, 91, 1},
                {1, 0, 28, 0, 252, 0}, {1, 0, 28, 0, 253, 1}, {1, 0, 29, 0, 254, 0}, {1, 0, 29, 0, 255, 1},
                {0, 1, 6, 6, 0, 0},    {0, 1, 6, 7, 0, 1},    {1, 2, 6, 6, 0, 0},    {1, 2, 6, 7, 0, 1},
                {0, 2, 0, 1, 0, 1},    {1, 1, 255, 255, 0, 0}};
    for (const auto& r : rows) {
        rvcCTemporalSpatialDenoise core(0);
        ASSERT_TRUE(core.AllocFixedBlocks());
        core.SetSlotsForTest(7);
        analysis& s = core.state();
        // The sample at row 9, column 13 of its plane lies in luma cell
        // (2, 3) or, for chroma, in cell (4, 6).
        const int32_t cell = r.plane == 0 ? 2 * 64 + 3 : 4 * 64 + 6;
        std::memset(s.m_apCellThresh[r.plane], 255, kCells);
        s.m_apCellThresh[r.plane][cell] = r.c;
        const int64_t st = kSmallStride[r.plane];
        s.m_apSmallDiff[r.which].plane(r.plane)[9 * st + 13] = r.diff;
        if (r.plane == 0) s.m_apDiffBoxSum[r.which].at()[9 * 260 + 13] = r.box;
        core.SlotMotionMask(r.which);
        const int32_t d = r.which == 0 ? core.dslot() : 3;
        const uint8_t* m = s.m_aapMotionMask[d].plane(r.plane);
        EXPECT_EQ(m[9 * st + 13], r.set) << r.which << " " << r.plane << " " << int(r.c) << " " << int(r.diff) << " "
                                         << int(r.box);
        int32_t others = 0;
        for (int32_t y = 0; y < (r.plane ? 72 : 144); ++y)
            for (int32_t x = 0; x < (r.plane ? 128 : 256); ++x) others += m[y * st + x];
        EXPECT_EQ(others, r.set) << "only the one sample";
    }
}

// A chroma-only change sets 2 x 2 luma positions of the combined image: it
// counts in the combined cell sums but not in the luma ones.
TEST(MotionMasks, ChromaOnlyChangeCountsInCombinedSums) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    analysis& s = core.state();
    s.m_apMotionMaskAll.plane(1)[3 * 130 + 4] = 1;  // U at (3, 4)
    s.m_apMotionMaskAll.plane(2)[9 * 130 + 9] = 1;  // V at (9, 9)
    s.m_apMotionMaskAll.plane(0)[40 * 260 + 40] = 1;
    core.CombineMasks();
    for (int32_t y = 0; y < 144; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            const bool u = (y == 6 || y == 7) && (x == 8 || x == 9);
            const bool v = (y == 18 || y == 19) && (x == 18 || x == 19);
            ASSERT_EQ(s.combined[y * 256 + x], (u || v || (y == 40 && x == 40)) ? 1 : 0) << y << " " << x;
        }
    core.CellSums(s.m_pCellSumOr, s.m_apMotionMaskAll.plane(0), 260);
    core.CellSums(s.m_pCellSumAll, s.combined, 256);
    EXPECT_EQ(s.m_pCellSumAll[1 * 64 + 2], 4);
    EXPECT_EQ(s.m_pCellSumOr[1 * 64 + 2], 0);
    // V at (9, 9): luma (18..19, 18..19), all in cell (4, 4).
    EXPECT_EQ(s.m_pCellSumAll[4 * 64 + 4], 4);
    EXPECT_EQ(s.m_pCellSumOr[4 * 64 + 4], 0);
    EXPECT_EQ(s.m_pCellSumAll[4 * 64 + 5], 0);
    EXPECT_EQ(s.m_pCellSumOr[10 * 64 + 10], 1);
    EXPECT_EQ(s.m_pCellSumAll[10 * 64 + 10], 1);
}

// Cell masks from the extended static map: its cells are still unless they
// move; cells of the ring blocks around it are undecided, and stay so only
// when a path of undecided cells leads to a still one.
TEST(CellStates, RingCellsCutOffFromStillCellsCountAsMoving) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    analysis& s = core.state();
    std::memset(s.m_pStaticBlocksExt, 0, sizeof s.m_pStaticBlocksExt);
    s.m_pStaticBlocksExt[0] = 1;  // ring blocks 1 and 16
    std::memset(s.m_pCellState.bytes, 0, sizeof s.m_pCellState.bytes);
    for (int32_t r = 0; r < 4; ++r) s.m_pCellState(r, 3) = 2;  // block 0's right column moves
    core.BuildCellMask();
    const struct {
        int32_t r, c;
        uint8_t mask;
    } rows[] = {{0, 0, 1}, {3, 2, 1}, {0, 3, 0}, {0, 4, 0}, {3, 7, 0},  {4, 0, 2},
                {7, 3, 2}, {0, 8, 0}, {8, 0, 0}, {4, 4, 0}, {35, 63, 0}};
    for (const auto& r : rows) EXPECT_EQ(s.m_pCellMask(r.r, r.c), r.mask) << r.r << " " << r.c;
}

// The region vote: counts per label are taken first, then each cell is
// settled by its own state, its texture and its region's counts.
TEST(CellStates, RegionVoteSettlesCells) {
    enum kind { open = 2, still = 1, moving = 0 };
    const struct {
        int32_t open, still, moving;  // cells of the region, the test cell among them
        kind cell;
        uint8_t state, texture;
        uint8_t mask;
    } rows[] = {
        {3, 0, 0, open, 1, 0, 1},    // open cells and no moving one
        {1, 0, 0, open, 0, 0, 2},    // a single open cell stays open
        {2, 0, 0, open, 2, 0, 0},    // the cell's own motion decides
        {1, 3, 4, open, 0, 1, 1},    // texture makes it still
        {1, 1, 5, still, 0, 0, 0},   // moving >= 5 x still
        {0, 4, 4, still, 0, 0, 0},   // moving >= still and still < 5
        {0, 5, 6, still, 0, 0, 1},   // still 5: neither vote, unchanged
        {0, 5, 6, moving, 0, 0, 0},  // unchanged
        {2, 10, 2, open, 0, 0, 1},   // still >= 5 x moving, no texture needed
        {2, 9, 2, open, 0, 0, 2},    // not quite
        {0, 1, 0, still, 0, 0, 1},   // a single still cell: no vote
        {1, 0, 1, open, 0, 0, 2},    // a single moving cell: no vote
    };
    for (const auto& r : rows) {
        rvcCTemporalSpatialDenoise core(0);
        ASSERT_TRUE(core.AllocFixedBlocks());
        analysis& s = core.state();
        std::memset(s.cell_label, 0, sizeof s.cell_label);
        std::memset(s.m_pCellState.bytes, 0, sizeof s.m_pCellState.bytes);
        std::memset(s.m_pCellTexture, 0, sizeof s.m_pCellTexture);
        for (int32_t j = 0; j < kCells; ++j) s.m_pCellMask[j] = 1;  // label 0: all still
        // Region 7 from cell 100 on: open, then still, then moving cells;
        // the test cell is the first of its kind.
        int32_t j = 100, first[3] = {-1, -1, -1};
        const int32_t n[3] = {r.moving, r.still, r.open};
        for (int k : {2, 1, 0})
            for (int32_t i = 0; i < n[k]; ++i, ++j) {
                s.cell_label[j] = 7;
                s.m_pCellMask[j] = static_cast<uint8_t>(k);
                if (first[k] < 0) first[k] = j;
            }
        const int32_t t = first[r.cell];
        ASSERT_GE(t, 0);
        s.m_pCellState[t] = r.state;
        s.m_pCellTexture[t] = r.texture;
        core.RefineCellMask();
        EXPECT_EQ(s.m_pCellMask[t], r.mask) << r.open << " " << r.still << " " << r.moving << " " << int(r.cell);
    }
}

// The weight map from the cell masks: still cells 1, moving cells 150,
// the border cells of a moving area 150 only where the combined image is
// set, undecided samples carried along the cheapest colour path (here all
// paths cost nothing: the first neighbour in the pass order wins); with no
// decided sample at all the map stays 0.
TEST(WeightMap, CellMapAndPropagation) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    core.SetSlotsForTest(4);
    analysis& s = core.state();
    for (int32_t j = 0; j < kCells; ++j) s.m_pCellMask[j] = 1;
    s.m_pCellMask(5, 5) = 0;  // moving, next to still cells: a border cell
    s.m_pCellMask(5, 6) = 2;  // undecided
    s.m_pCellMask(20, 20) = 0;
    s.m_pCellMask(20, 21) = 0;
    s.m_pCellMask(21, 20) = 0;
    s.m_pCellMask(21, 21) = 0;  // a 2 x 2 moving area: all four are border cells
    std::memset(s.combined, 0, sizeof s.combined);
    s.combined[20 * 256 + 20] = 1;  // sample (0, 0) of cell (5, 5)
    s.combined[80 * 256 + 82] = 1;  // sample (0, 1) of cell (20, 20)
    core.BuildCellMap();
    const uint8_t* map = core.weight_map();
    auto at = [&](int32_t r, int32_t c) { return map[r * 130 + c]; };
    EXPECT_EQ(at(10, 10), 150);
    // The open samples: the row-10 ones take 150 from the left, the row-11
    // ones 1 from the left (the up neighbour is not cheaper).
    for (int32_t c = 11; c <= 13; ++c) EXPECT_EQ(at(10, c), 150) << c;
    for (int32_t c = 10; c <= 13; ++c) EXPECT_EQ(at(11, c), 1) << c;
    EXPECT_EQ(at(40, 41), 150);
    EXPECT_EQ(at(0, 0), 1);
    EXPECT_EQ(at(71, 127), 1);
    EXPECT_EQ(map[-1], 0);
    EXPECT_EQ(map[72 * 130], 0);

    for (int32_t j = 0; j < kCells; ++j) s.m_pCellMask[j] = 2;
    core.BuildCellMap();
    int32_t set = 0;
    for (int32_t r = 0; r < 72; ++r)
        for (int32_t c = 0; c < 128; ++c) set += at(r, c) != 0;
    EXPECT_EQ(set, 0) << "nothing decided: every sample stays still (0)";
}
