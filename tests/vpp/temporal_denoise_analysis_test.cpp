// The analysis half of the temporal-spatial core on states set up by hand:
// the block combinations, the static candidates, the noise measurement and
// the per-block noise thresholds; moving blocks, mask thresholds and the
// confirmation of small motion across block borders; the texture classes,
// the removal of small motion and of small components, the frame-level
// verdicts of the static selection; the region consistency test.
#include "vpp/temporal_spatial_denoise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace ns_vpp;
using namespace ns_vpp::tsd;

namespace {

// A core with zeroed fixed blocks at frame index 4: frame t in ring slot 0,
// difference slots d0 = 2, d1 = 0, d2 = 1 and the long one 3.
struct rig {
    rvcCTemporalSpatialDenoise core{0};
    analysis* s = nullptr;
    int32_t d0 = 0, d1 = 0, d2 = 0;
    rig() {
        EXPECT_TRUE(core.AllocFixedBlocks());
        core.SetSlotsForTest(4);
        s = &core.state();
        const auto sl = core.slots();
        d0 = sl.dslot, d1 = sl.dprev1, d2 = sl.dprev2;
    }
    float& stat(int32_t row, int32_t b) { return s->m_apfBlockStat[row][b]; }
};

// The combination maps over the four difference slots: largest absolute
// mean difference, largest deviation, the deviation range, the brightness
// limits, and the block threshold 0.75 x the summed deviations rounded
// half away from zero.
TEST(NoiseEstimation, CombinedBlockStatistics) {
    rig r;
    const struct {
        float ddev[4];  // DDev(d, Y) for d = 0 .. 3
        float mean;     // Mean(t, Y)
        int32_t thresh;
        float scaled, limit;
    } rows[] = {
        {{1, 1, 0, 0}, 2.f, 2, 0.4f, 3.f},
        {{1, 0, 0, 0}, 10.f, 1, 1.f, 3.f},
        {{0.6f, 0, 0, 0}, 45.f, 0, 4.5f, 4.5f},
        {{4, 3, 2, 1}, 100.f, 8, 10.f, 8.f},
        {{0.5f, 0.5f, 0.5f, 0.5f}, 80.f, 2, 8.f, 8.f},
    };
    for (int32_t b = 0; b < 5; ++b) {
        const auto& row = rows[b];
        for (int d = 0; d < 4; ++d) r.stat(ddev_of(d, 0), b) = row.ddev[d];
        r.stat(mean_of(r.core.slot(), 0), b) = row.mean;
    }
    // Absolute mean differences: the two slots written this frame come from
    // their signed means, the other two are kept from earlier frames.
    r.stat(dmean_of(r.d0, 1), 0) = -3.f;
    r.stat(dmean_of(3, 1), 0) = 2.f;
    r.stat(absdmean_of(r.d1, 1), 0) = 5.f;
    r.stat(dev_of(3, 2), 0) = 7.f;
    r.core.CombineBlockStats();
    for (int32_t b = 0; b < 5; ++b) {
        EXPECT_EQ(r.s->m_apiBlockThresh[0][b], rows[b].thresh) << b;
        EXPECT_FLOAT_EQ(r.stat(kLumaScaled, b), rows[b].scaled) << b;
        EXPECT_FLOAT_EQ(r.stat(kLumaLimit, b), rows[b].limit) << b;
    }
    EXPECT_FLOAT_EQ(r.stat(kDDevMax, 3), 4.f);
    EXPECT_FLOAT_EQ(r.s->m_apfDiffStdRange[0][3], 3.f);
    EXPECT_FLOAT_EQ(r.stat(absdmean_of(r.d0, 1), 0), 3.f);
    EXPECT_FLOAT_EQ(r.stat(absdmean_of(3, 1), 0), 2.f);
    EXPECT_FLOAT_EQ(r.s->m_apfBlockMaxDiff[1][0], 5.f);
    EXPECT_FLOAT_EQ(r.stat(devmax_of(2), 0), 7.f);
}

// A static candidate passes six strict tests; the deviation limits are
// 3 sigma of the last measured frame clamped to 6 .. 12.
TEST(NoiseEstimation, StaticCandidates) {
    const struct {
        float seg, ddev_y, abs_y, limit, abs_v;
        bool still;
    } rows[] = {
        {20.f, 11.9f, 0, 3, 0, true}, {20.f, 12.f, 0, 3, 0, false}, {2.f, 5.9f, 0, 3, 0, true},
        {2.f, 6.f, 0, 3, 0, false},   {9.f, 8.9f, 0, 3, 0, true},   {9.f, 9.f, 0, 3, 0, false},
        {12.f, 0, 2.9f, 3, 0, true},  {12.f, 0, 3.f, 3, 0, false},  {12.f, 0, 0, 3, 5.9f, true},
        {12.f, 0, 0, 3, 6.f, false},
    };
    for (const auto& row : rows) {
        rig r;
        for (int p = 0; p < 3; ++p) r.core.seg_thresh(p) = row.seg;
        for (int32_t b = 0; b < kBlocks; ++b) {
            r.stat(ddev_of(3, 0), b) = row.ddev_y;
            r.stat(absdmean_of(3, 0), b) = row.abs_y;
            r.stat(kLumaLimit, b) = row.limit;
            r.stat(absdmean_of(3, 2), b) = row.abs_v;
        }
        // One block fails on its U deviation whatever the row.
        r.stat(ddev_of(3, 1), 7) = 12.f;
        const int32_t n = r.core.MarkStaticBlocks(3);
        EXPECT_EQ(n, row.still ? 143 : 0) << row.seg << " " << row.ddev_y << " " << row.abs_y << " " << row.abs_v;
        EXPECT_EQ(r.s->m_apStaticMap[3][0], row.still ? 1 : 0);
        EXPECT_EQ(r.s->m_apStaticMap[3][7], 0);
    }
}

// The noise of a slot: defaults for five blocks or fewer; else the
// deviation of all samples of the marked blocks around their common mean,
// from the blocks' integer sums (a bordered map of rows of 18, or a plain
// map through MeasureNoiseOnMap).
TEST(NoiseEstimation, SigmaFromTheMarkedBlocks) {
    rig r;
    for (int32_t b = 0; b < kBlocks; ++b) {
        // Luma mean 2, variance 9; chroma mean -1, variance 4.
        r.s->m_aapiDiffSum[0][0][b] = 256 * 2, r.s->m_aapiDiffSumSq[0][0][b] = 256 * 13;
        for (int p = 1; p < 3; ++p) r.s->m_aapiDiffSum[0][p][b] = -64, r.s->m_aapiDiffSumSq[0][p][b] = 64 * 5;
        // Slot 3's blocks differ: 0 and 40.
        r.s->m_aapiDiffSum[1][0][b] = 0, r.s->m_aapiDiffSumSq[1][0][b] = b < 6 ? 0 : 256 * 1600;
    }
    bordered_map map;
    std::memset(map.cells, 0, sizeof map.cells);
    for (int32_t b = 0; b < 5; ++b) map[b] = 1;
    r.core.sigma_of(r.d0, 0) = 7.f;
    r.core.MeasureNoise(map.at(), 18, r.d0, 5, 0);
    EXPECT_FLOAT_EQ(r.core.sigma_of(r.d0, 0), 0.4f);
    EXPECT_FLOAT_EQ(r.core.mean_diff(r.d0, 0), 0.f);
    map[5] = 1;
    r.core.MeasureNoise(map.at(), 18, r.d0, 6, 0);
    EXPECT_FLOAT_EQ(r.core.sigma_of(r.d0, 0), 3.f);
    EXPECT_FLOAT_EQ(r.core.mean_diff(r.d0, 0), 2.f);
    EXPECT_FLOAT_EQ(r.core.sigma_of(r.d0, 1), 2.f);
    EXPECT_FLOAT_EQ(r.core.mean_diff(r.d0, 1), 1.f);
    // A plain map: blocks 0 .. 5 and 16 .. 21 (rows of 16), slot 3 from the
    // long reference: six blocks of 0 and six of 40 give sigma 10 at most.
    std::vector<int32_t> plain(kBlocks, 0);
    for (int32_t b : {0, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20, 21}) plain[b] = 1;
    r.core.MeasureNoiseOnMap(plain.data(), 1);
    EXPECT_FLOAT_EQ(r.core.sigma_of(3, 0), 10.f);
    EXPECT_FLOAT_EQ(r.core.mean_diff(3, 0), 0.f);
}

// The per-block noise thresholds: a static block keeps its own deviation, a
// non-static one at most the frame's sigma; a block next to the static area
// (or one whose deviation changed) takes the smaller deviation of a
// neighbour of similar colour.
TEST(NoiseEstimation, BlockThresholdsBorrowFromSimilarNeighbours) {
    rig r;
    for (int p = 0; p < 3; ++p) r.core.sigma_of(r.d0, p) = 4.f;
    for (int32_t b = 0; b < kBlocks; ++b)
        for (int p = 0; p < 3; ++p) {
            r.stat(ddev_of(r.d0, p), b) = 5.f;
            r.stat(mean_of(0, p), b) = p ? 128.f : 100.f;
        }
    const int32_t A = 34, C = 35, D = 33, B = 108, E = 100, F = 101;
    std::vector<int32_t> map(kBlocks, 0);
    map[A] = 1;
    r.stat(ddev_of(r.d0, 0), A) = 2.f;
    r.stat(ddev_of(r.d0, 1), A) = 0.5f;
    r.stat(mean_of(0, 0), D) = 110.f;  // 10 away: not similar (limit 3 x 4 capped at 10)
    r.stat(ddev_of(r.d0, 0), F) = 1.f;
    r.s->m_apfDiffStdRange[2][E] = 1.5f;
    r.core.SetNoiseThresholds(map.data());
    const struct {
        int32_t b;
        float y, u;
    } rows[] = {{A, 6.f, 3.f}, {C, 6.f, 3.f}, {D, 12.f, 12.f}, {B, 12.f, 12.f}, {E, 3.f, 12.f}, {F, 3.f, 12.f}};
    for (const auto& row : rows) {
        EXPECT_FLOAT_EQ(r.s->m_apfBlockDefThresh[0][row.b], row.y) << row.b;
        EXPECT_FLOAT_EQ(r.s->m_apfBlockDefThresh[1][row.b], row.u) << row.b;
    }
}

// Moving blocks by their statistics: mean difference above 6 (dark blocks:
// above 3 inside, 4 at the picture's border), deviation above 12, or above
// e = 4 sigma (4 .. 12) with a range above min(luma / 10, 1 inside or 3 at
// the border).
TEST(MotionDetection, MovingBlocksAndMaskThresholds) {
    const struct {
        bool border;
        uint8_t bright;
        float q, x, range, scaled;
        int32_t moving;
    } rows[] = {
        {false, 2, 6.f, 0, 0, 10, 0},    {false, 2, 6.1f, 0, 0, 10, 1},   {false, 0, 3.f, 0, 0, 10, 0},
        {false, 0, 3.1f, 0, 0, 10, 1},   {true, 0, 4.f, 0, 0, 10, 0},     {true, 0, 4.1f, 0, 0, 10, 1},
        {false, 2, 0, 12.f, 0, 10, 0},   {false, 2, 0, 12.1f, 0, 10, 1},  {false, 2, 0, 5.f, 1.f, 10, 0},
        {false, 2, 0, 5.f, 1.1f, 10, 1}, {true, 2, 0, 5.f, 3.f, 10, 0},   {true, 2, 0, 5.f, 3.1f, 10, 1},
        {false, 2, 0, 4.f, 5.f, 10, 0},  {false, 1, 0, 0, 0.5f, 0.4f, 0}, {false, 0, 0, 0, 0.5f, 0.4f, 1},
    };
    for (const auto& row : rows) {
        rig r;
        r.core.sigma_of(r.d0, 0) = 0.5f;  // e = 4
        const int32_t b = row.border ? 16 * 8 + 3 : 16 * 4 + 7;
        r.s->m_apfBlockMaxDiff[0][b] = row.q;
        r.stat(kDDevMax, b) = row.x;
        r.s->m_apfDiffStdRange[0][b] = row.range;
        r.stat(kLumaScaled, b) = row.scaled;
        r.s->m_pBlockBright[b] = row.bright;
        r.core.MarkMovingBlocks();
        EXPECT_EQ(r.s->m_pBlockMoving[b], row.moving)
            << row.border << " " << int(row.bright) << " " << row.q << " " << row.x << " " << row.range;
    }
    // Mask thresholds: 3 x the deviation (at least 0.4), a moving block's
    // capped by the slot's sigma; a block not bright takes 3 x its luma
    // limit when that is smaller and its deviation changed; rounded half
    // away from zero.
    const struct {
        float ddev;
        int32_t moving;
        uint8_t bright;
        float range;
        uint8_t want;
    } thr[] = {{2.f, 0, 2, 0, 6},    {0.1f, 0, 2, 0, 1},   {12.5f, 1, 2, 0, 30},  {0.5f, 0, 2, 0, 2},
               {5.f, 0, 1, 1.5f, 3}, {5.f, 0, 1, 1.f, 15}, {5.f, 0, 2, 1.5f, 15}, {1.2f, 0, 0, 1.5f, 3}};
    for (const auto& row : thr) {
        rig r;
        r.core.sigma_of(r.d0, 0) = 10.f;
        const int32_t b = 50;
        r.stat(ddev_of(r.d0, 0), b) = row.ddev;
        r.s->m_pBlockMoving[b] = row.moving;
        r.s->m_pBlockBright[b] = row.bright;
        r.s->m_apfDiffStdRange[0][b] = row.range;
        r.stat(kLumaScaled, b) = 0.5f;  // w = 3 x max(0.5, 1) = 3
        r.core.SetBlockThresholds(0);
        EXPECT_EQ(r.s->m_apMaskThresh[r.d0][b], row.want) << row.ddev << " " << int(row.bright) << " " << row.range;
    }
}

// Small motion: a block with 3 moving samples inside its top row, right
// below a block with more than 5 moving samples, one of them in that
// block's bottom row, continues its neighbour's motion; the same samples
// away from the border do not, unless the block's deviation range exceeds
// 2 and it is not textured. The border records count corners and edge
// interiors.
TEST(MotionDetection, SmallMotionContinuingANeighbour) {
    const struct {
        int32_t row;  // of the three samples inside block 53
        float range;
        uint8_t texture;
        int32_t confirmed;
    } rows[] = {{48, 0, 0, 1}, {55, 0, 0, 0}, {55, 2.5f, 0, 1}, {55, 2.5f, 1, 0}, {55, 2.f, 0, 0}};
    for (const auto& row : rows) {
        rig r;
        const int32_t d = 3;
        uint8_t* mask = r.s->m_aapMotionMask[d].plane(0);
        // Block 37 (x 80 .. 95, y 32 .. 47): six samples of its bottom row.
        for (int x = 80; x < 86; ++x) mask[47 * 260 + x] = 1;
        // Block 53 (x 80 .. 95, y 48 .. 63).
        for (int x = 83; x < 86; ++x) mask[row.row * 260 + x] = 1;
        r.s->m_apfDiffStdRange[1][53] = row.range;
        r.s->m_pBlockTexture[53] = row.texture;
        r.core.RefineStaticMap(1);
        EXPECT_EQ(r.s->m_apiMovingCount[d][37], 6);
        EXPECT_EQ(r.s->m_apiMovingCount[d][53], 3);
        EXPECT_EQ(r.s->m_apSmallMotion[d][37], 1);
        EXPECT_EQ(r.s->m_apSmallMotion[d][53], row.confirmed) << row.row << " " << row.range << " " << int(row.texture);
        // Records: top-left, top-right, top, left, right, bottom-left,
        // bottom-right, bottom.
        const uint8_t want37[8] = {0, 0, 0, 0, 0, 1, 0, 5};
        EXPECT_EQ(std::memcmp(r.s->m_pBorderCounts[37], want37, 8), 0);
        EXPECT_EQ(r.s->m_pBorderCounts[53][2], row.row == 48 ? 3 : 0);
    }
}

// A group of suspect blocks (static, with confirmed small motion in some
// slot) that touches a non-static block goes as a whole, also through
// blocks scanned before the one touching; a suspect block among static
// blocks stays.
TEST(FlatBlockSelection, SmallMotionAtTheEdgeOfTheStillArea) {
    rig r;
    std::vector<int32_t> w(kBlocks, 1);
    w[68] = 0;
    r.s->m_apSmallMotion[0][20] = 1;
    r.s->m_apSmallMotion[1][36] = 1;
    r.s->m_apSmallMotion[3][52] = 1;
    r.s->m_apSmallMotion[2][88 + 3] = 1;
    r.core.DropSmallMotion(w.data());
    int32_t static_count = 0;
    for (int32_t v : w) static_count += v;
    EXPECT_EQ(w[52], 0);
    EXPECT_EQ(w[36], 0);
    EXPECT_EQ(w[20], 0);
    EXPECT_EQ(w[91], 1);
    EXPECT_EQ(static_count, 140);
}

// Texture classes after the noise of the static blocks is measured (here
// sigma 0.4: block limits 6 in every plane, cell limits 16): flat when every
// plane's largest deviation stays within its limit, textured at 24 in some
// plane or with a cell above its limit, else in between.
TEST(FlatBlockSelection, TextureClasses) {
    rig r;
    std::vector<int32_t> w(kBlocks, 1);
    const struct {
        int32_t b;
        float devmax[3];
        float cell_v;  // deviation of the block's first cell in V
        uint8_t cls;
    } rows[] = {{0, {6, 6, 6}, 16.f, 0},
                {1, {6.01f, 0, 0}, 0, 2},
                {2, {0, 24, 0}, 0, 1},
                {3, {0, 0, 23.9f}, 0, 2},
                {4, {0, 0, 0}, 16.01f, 1}};
    for (const auto& row : rows) {
        for (int p = 0; p < 3; ++p) r.stat(devmax_of(p), row.b) = row.devmax[p];
        r.s->m_apfCellStd[2][4 * row.b] = row.cell_v;
    }
    r.core.ClassifyTexture(w.data());
    EXPECT_FLOAT_EQ(r.core.sigma_of(r.d0, 0), 0.4f);
    for (const auto& row : rows) {
        EXPECT_EQ(r.s->m_pBlockTexture[row.b], row.cls) << row.b;
        EXPECT_EQ(r.s->m_pCellTexture[4 * row.b], row.cell_v > 16.f ? 1 : 0) << row.b;
    }
    EXPECT_EQ(r.s->m_pBlockTexture[100], 0);
}

// Small static components go: up to 6 blocks touching at most one edge
// (10 when darker than 10), up to 4 touching two (6 when dark); three or
// four edges keep a component whatever its size. Corner blocks count for
// the left or right edge only.
TEST(FlatBlockSelection, SmallComponentsAreDropped) {
    struct block {
        int r, c;
    };
    const struct {
        const char* what;
        std::vector<block> blocks;
        float luma;
        bool kept;
    } rows[] = {
        {"6 on the left edge", {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}}, 100, false},
        {"7 on the left edge", {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}}, 100, true},
        {"7 dark", {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}}, 9, false},
        {"11 dark", {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}, {4, 7}, {4, 8}, {4, 9}, {4, 10}}, 9, true},
        {"6 inside", {{4, 3}, {4, 4}, {4, 5}, {4, 6}, {4, 7}, {4, 8}}, 100, false},
        {"4 in a corner", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 100, false},
        {"5 in a corner", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, 100, true},
        {"5 dark in a corner", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, 9, false},
        {"two lone corner blocks", {{0, 0}, {0, 15}}, 100, false},
        {"one block on top, left and right",
         {{0, 0},
          {0, 1},
          {0, 2},
          {0, 3},
          {0, 4},
          {0, 5},
          {0, 6},
          {0, 7},
          {0, 8},
          {0, 9},
          {0, 10},
          {0, 11},
          {0, 12},
          {0, 13},
          {0, 14},
          {0, 15}},
         9,
         true},
        {"a column touching top and bottom",
         {{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {7, 7}, {8, 7}},
         9,
         true},
    };
    for (const auto& row : rows) {
        rig r;
        std::vector<int32_t> map(kBlocks, 0);
        for (const auto& b : row.blocks) {
            map[16 * b.r + b.c] = 1;
            r.stat(mean_of(0, 0), 16 * b.r + b.c) = row.luma;
        }
        r.core.DropSmallComponents(map.data());
        for (const auto& b : row.blocks) EXPECT_EQ(map[16 * b.r + b.c], row.kept ? 1 : 0) << row.what;
    }
}

// 32 blocks static in all four slots or fewer: no pruning, block filtering
// off, the intersection kept as the static map; all 144: nothing pruned,
// texture and region maps as they were.
TEST(FlatBlockSelection, FewOrAllStaticBlocksSkipThePruning) {
    for (int32_t n : {32, 144, 20}) {
        rig r;
        for (int32_t b = 0; b < n; ++b)
            for (auto& m : r.s->m_apStaticMap) m[b] = 1;
        r.s->m_apStaticMap[2][n == 144 ? 0 : n] = 1;  // one slot alone marks nothing
        r.s->m_pBlockTexture[5] = 2;
        r.s->m_pBlockRegion[5] = 9;
        r.core.static_count_ref() = 77;
        r.core.SelectFlatBlocks();
        EXPECT_EQ(r.core.static_count(), n == 144 ? 144 : 0) << n;
        EXPECT_EQ(r.core.no_block_filter(), n <= 32) << n;
        int32_t count = 0;
        for (int32_t b = 0; b < kBlocks; ++b) count += r.s->m_pStaticBlocks[b];
        EXPECT_EQ(count, n);
        EXPECT_EQ(r.s->m_pStaticBlocks[n - 1], 1);
        EXPECT_EQ(r.s->m_pBlockTexture[5], 2);
        EXPECT_EQ(r.s->m_pBlockRegion[5], 9);
    }
}

// A region's static blocks whose luma deviation differs across the four
// comparisons are dropped when the region also holds a moving block: above
// 0.6 per block when every block changes the same way, above 2 when the
// directions differ; a region with one static block is never dropped.
TEST(StaticMapPruning, InconsistentRegions) {
    const struct {
        const char* what;
        int32_t statics;  // blocks 0 .. statics - 1 of region 1 (blocks 0 .. 4)
        float up, down;   // t-3 deviation of blocks 0, 1 raised by up, of 2, 3 lowered by down
        bool dropped;
    } rows[] = {
        {"same way, range 0.7", 4, 0.7f, -0.7f, true}, {"same way, range 0.5", 4, 0.5f, -0.5f, false},
        {"mixed, range 1", 4, 3.f, 1.f, false},        {"mixed, range 2.5", 4, 6.f, 1.f, true},
        {"one static block", 1, 5.f, 0.f, false},
    };
    for (const auto& row : rows) {
        rig r;
        std::vector<int32_t> w(kBlocks, 1);
        for (int32_t b = 0; b < kBlocks; ++b) {
            r.s->m_pBlockRegion[b] = b < 5 ? 1 : 2;
            for (int d = 0; d < 4; ++d) r.stat(ddev_of(d, 0), b) = 1.f;
        }
        for (int32_t b = row.statics; b < 5; ++b) w[b] = 0;
        // "same way" rows raise all four (down < 0 raises blocks 2, 3 too).
        for (int32_t b = 0; b < 4; ++b) r.stat(ddev_of(3, 0), b) = 1.f + (b < 2 ? row.up : -row.down);
        rvcCTemporalSpatialDenoise::region_stats stats;
        r.core.RegionStats(w.data(), 3, stats);
        r.core.DropInconsistentRegions(w.data(), stats);
        for (int32_t b = 0; b < row.statics; ++b) EXPECT_EQ(w[b], row.dropped ? 0 : 1) << row.what << " " << b;
        EXPECT_EQ(w[10], 1) << row.what;
    }
}

// Edge pruning: static blocks beside a moving one whose deviation range
// exceeds the interior's limits (here 0.5: every interior range is 0) are
// removed, and come back when exactly three of their four neighbours are
// still static after the removal (all decided on one copy).
TEST(StaticMapPruning, EdgeBlocksAboveTheInteriorRanges) {
    rig r;
    std::vector<int32_t> w(kBlocks, 1), dst(kBlocks, 7);
    w[72] = w[73] = 0;                     // two moving blocks side by side
    r.s->m_apfDiffStdRange[0][56] = 0.6f;  // above 72: beside 57, also removed
    r.s->m_apfDiffStdRange[1][57] = 0.6f;  // above 73, by its U range
    r.s->m_apfDiffStdRange[0][88] = 0.6f;  // below 72: three static neighbours
    r.s->m_apfDiffStdRange[2][89] = 0.5f;  // at the limit: kept
    r.s->m_apfDiffStdRange[0][0] = 5.f;    // not beside a moving block
    r.core.PruneEdges(dst.data(), w.data());
    const struct { int32_t b, want; } rows[] = {{56, 0}, {57, 0}, {88, 1}, {89, 1}, {0, 1}, {72, 0}, {73, 0}, {71, 1}};
    for (const auto& row : rows) EXPECT_EQ(dst[row.b], row.want) << row.b;
    int32_t count = 0;
    for (int32_t v : dst) count += v;
    EXPECT_EQ(count, 140);
}

}  // namespace
