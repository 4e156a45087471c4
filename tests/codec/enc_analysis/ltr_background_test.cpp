// The long-term-reference background: refresh limits, how many stable
// pictures a block needs, resets and skips by background share, moving
// blocks, the refresh outputs, the copy, and pictures of one block row.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/enc_analysis/ltr_background.h"

namespace {

using namespace ns_avc;

struct Scene {
    int width, height, w, h;
    std::vector<uint8_t> luma, map;
    std::vector<uint16_t> sad;
    std::vector<int16_t> mvs;
    rvcPicStatsData stats;
    rvcLtrPicture cur, ref;
    Scene(int width_, int height_)
        : width(width_), height(height_), w(width_ / 16), h(height_ / 16), luma(size_t(width_ * height_), 90),
          map(size_t(w * h), 1), sad(size_t(4 * w * h), 0), mvs(size_t(2 * w * h), 0) {
        stats.sad8x8 = sad.data();
        cur.luma = luma.data();
        cur.stride = width;
        ref.mvs = mvs.data();
    }
    // The next picture: consecutive frame numbers (wrapping at the rig's
    // period of 16), layer 0, predicted.
    void Next() {
        ref.frame_num = cur.frame_num;
        cur.frame_num = (cur.frame_num + 1) & 15;
    }
};

struct Rig {
    rvcCEncDistortion dist{0};
    std::unique_ptr<rvcCLtrBackground> ltr;
    Rig(int width, int height) {
        ltr = std::make_unique<rvcCLtrBackground>(1, 0, 16, &dist);
        EXPECT_EQ(ltr->Resize(width, height, 0), 0);
    }
    ns_util::rvcResult Run(Scene& s, int percent = 90, int layers = 1) {
        return ltr->Update(&s.cur, 0, &s.stats, &s.ref, layers, 1, 1, percent, s.map.data());
    }
};

TEST(LtrBackground, RefreshLimit) {
    Rig rig(1920, 1080);
    ASSERT_EQ(rig.ltr->Resize(1920, 1088, 1), 0);
    EXPECT_EQ(rig.ltr->blocks(), 510);
    EXPECT_EQ(rig.ltr->max_refresh(), 17);
}

TEST(LtrBackground, NewBlocksNeedFourStablePicturesWithOneLayer) {
    Scene s(256, 256);  // 4 x 4 blocks, at most 1 refresh a picture
    Rig rig(256, 256);
    ASSERT_EQ(rig.Run(s), 0);  // switching on resets: the whole picture is copied
    EXPECT_EQ(rig.ltr->full_refresh(), 1);
    for (int pic = 1; pic <= 4; ++pic) {
        s.Next();
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.ltr->full_refresh(), 0);
        EXPECT_EQ(rig.ltr->refresh_some(), pic == 4 ? 1 : 0) << pic;
    }
    // One block chosen: the highest priority, ties to the lower index.
    int refreshed = 0;
    for (int m = 0; m < s.w * s.h; ++m) refreshed += rig.ltr->refresh_flag()[m];
    EXPECT_EQ(refreshed, 16);
    EXPECT_EQ(rig.ltr->qp_offset()[0], -8);  // 5 x run (20) below its score (32)
    EXPECT_EQ(rig.ltr->refresh_flag()[0], 1);
    // The copy marks the block as held and clears its state.
    rig.ltr->CopyToBackground(s.luma.data(), s.width, 0);
    EXPECT_EQ(rig.ltr->block_state(0), 0);
    rig.ltr->ClearRefreshFlags();
    EXPECT_EQ(rig.ltr->refresh_flag()[0], 0);
}

TEST(LtrBackground, ResetsAndSkips) {
    Scene s(256, 256);
    Rig rig(256, 256);
    ASSERT_EQ(rig.Run(s), 0);
    s.Next();
    ASSERT_EQ(rig.Run(s), 0);
    EXPECT_EQ(rig.ltr->block_run(5), 1);
    s.Next();
    ASSERT_EQ(rig.Run(s, 99), 0);  // nearly all background: no analysis, no reset
    EXPECT_EQ(rig.ltr->block_run(5), 1);
    EXPECT_EQ(rig.ltr->full_refresh(), 0);
    s.Next();
    ASSERT_EQ(rig.Run(s, 19), 0);  // too little background: start over
    EXPECT_EQ(rig.ltr->full_refresh(), 1);
    EXPECT_EQ(rig.ltr->block_run(5), 0);
    // A gap in the frame numbers with one layer skips the picture.
    s.Next();
    s.cur.frame_num += 1;
    ASSERT_EQ(rig.Run(s), 0);
    EXPECT_EQ(rig.ltr->block_run(5), 0);
}

TEST(LtrBackground, MovingBlocksAreNeverStable) {
    Scene s(256, 256);
    s.mvs[2 * (5 * s.w + 5)] = 10;  // one macroblock of block 5 moves by 10
    Rig rig(256, 256);
    ASSERT_EQ(rig.Run(s), 0);
    s.Next();
    ASSERT_EQ(rig.Run(s), 0);
    EXPECT_EQ(rig.ltr->block_stable(5), 0);
    EXPECT_EQ(rig.ltr->block_stable(0), 1);
    s.mvs[2 * (5 * s.w + 5)] = 9;
    s.Next();
    ASSERT_EQ(rig.Run(s), 0);
    EXPECT_EQ(rig.ltr->block_stable(5), 1);
}

TEST(LtrBackground, OneBlockRowPromotesNothing) {
    Scene s(256, 64);  // one row of four blocks
    Rig rig(256, 64);
    ASSERT_EQ(rig.Run(s), 0);
    for (int pic = 0; pic < 6; ++pic) {
        s.Next();
        ASSERT_EQ(rig.Run(s), 0);
    }
    // No block has neighbours on both axes: none counts as stable.
    for (int b = 0; b < 4; ++b) EXPECT_EQ(rig.ltr->block_stable(b), 0) << b;
    EXPECT_EQ(rig.ltr->refresh_some(), 0);
}

// The smoothing of the stable flags on a 4 x 4 grid of blocks, in place in
// raster order: a block with no stable 4-neighbour drops out; an interior
// block with a lone stable neighbour keeps it only when that neighbour's own
// share (scaled to four on the edge) is 3 or more; edge and corner blocks
// with a lone stable neighbour stay.
TEST(LtrBackground, SmoothingKeepsEdgeBlocksWithALoneStableNeighbour) {
    const int before[16] = {0, 1, 0, 1,  //
                            0, 1, 0, 1,  //
                            1, 0, 1, 0,  //
                            1, 1, 0, 1};
    const int after[16] = {0, 1, 0, 1,   // 1: top edge, lone neighbour 5; 3: corner, lone neighbour 7
                           0, 0, 0, 1,   // 5: lone neighbour 1 has a share of 4 x 1 / 3 = 1
                           1, 0, 0, 0,   // 10: no stable neighbour
                           1, 1, 0, 0};  // 15: none either
    Scene s(256, 256);
    for (int b = 0; b < 16; ++b) {
        if (before[b]) continue;
        // The block's first macroblock changed: not background, and its SADs
        // (800 x 16 against a floor of 12,288) mark the block changed.
        const int m = (b / 4) * 4 * s.w + (b % 4) * 4;
        s.map[size_t(m)] = 0;
        for (int k = 0; k < 4; ++k) s.sad[size_t(4 * m + k)] = 200;
    }
    Rig rig(256, 256);
    ASSERT_EQ(rig.Run(s), 0);  // switching on resets
    s.Next();
    ASSERT_EQ(rig.Run(s), 0);
    for (int b = 0; b < 16; ++b) EXPECT_EQ(rig.ltr->block_stable(b), after[b]) << b;
}

// Runs still pictures, copying what each asks for as the encoder does, until
// every block of the grid is in the background copy.
void FillTheCopy(Rig& rig, Scene& s) {
    for (int pic = 0; pic < 50 && rig.ltr->refreshed_total() < rig.ltr->blocks(); ++pic) {
        s.Next();
        ASSERT_EQ(rig.Run(s), 0);
        if (rig.ltr->full_refresh() != 0 || rig.ltr->refresh_some() != 0)
            rig.ltr->CopyToBackground(s.luma.data(), s.width, rig.ltr->full_refresh());
        rig.ltr->ClearRefreshFlags();
    }
    ASSERT_EQ(rig.ltr->refreshed_total(), rig.ltr->blocks());
}

// A block in the copy runs on only while it differs from the copy: a whole
// block when one 32x32 quarter's SAD passes 2 x 64 x 64 or the four pass
// 5 x 64 x 64; a block cut by the picture's edge when its SAD passes
// 5 x its area.
TEST(LtrBackground, BlocksInTheCopyRunWhileTheyDifferFromIt) {
    struct Case {
        int width, height, block;
        int x, y, w, h, delta;  // the change, in samples of the picture
        bool differs;
    } cases[] = {
        {128, 128, 0, 0, 0, 32, 32, 9, true},     // one quarter: 9,216 > 8,192
        {128, 128, 0, 0, 0, 32, 32, 8, false},    // 8,192 exactly
        {128, 128, 3, 64, 64, 64, 32, 8, false},  // two quarters: 16,384
        {128, 128, 3, 64, 64, 64, 48, 7, true},   // 3 x 7,168 = 21,504 > 20,480
        {128, 128, 3, 64, 64, 64, 48, 6, false},  // 18,432
        {128, 96, 2, 0, 64, 64, 32, 5, false},    // 64 x 32: 10,240 exactly
        {128, 96, 2, 0, 64, 64, 32, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " block " << c.block << " +" << c.delta);
        Scene s(c.width, c.height);
        Rig rig(c.width, c.height);
        FillTheCopy(rig, s);
        for (int y = c.y; y < c.y + c.h; ++y)
            for (int x = c.x; x < c.x + c.w; ++x) s.luma[size_t(y * c.width + x)] = uint8_t(90 + c.delta);
        s.Next();
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.ltr->block_run(c.block), c.differs ? 1 : 0);
    }
}

// With one temporal layer a block in the copy that differs from it needs 8
// such pictures in a row; with two layers 4.
TEST(LtrBackground, RenewalNeedsEightDifferingPicturesWithOneLayer) {
    for (int layers : {1, 2}) {
        SCOPED_TRACE(layers);
        Scene s(128, 128);
        Rig rig(128, 128);
        FillTheCopy(rig, s);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) s.luma[size_t(y * 128 + x)] = 100;
        const int needed = layers == 1 ? 8 : 4;
        for (int pic = 1; pic <= needed; ++pic) {
            s.Next();
            ASSERT_EQ(rig.Run(s, 90, layers), 0);
            const bool due = pic == needed;
            EXPECT_EQ(rig.ltr->block_run(0), due ? 0 : pic) << pic;  // a refreshed block starts again
            EXPECT_EQ(rig.ltr->refresh_some(), due ? 1 : 0) << pic;
            EXPECT_EQ(rig.ltr->refresh_flag()[0], due ? 1 : 0) << pic;
            EXPECT_EQ(rig.ltr->refresh_flag()[4], 0) << pic;  // block 1 stays as copied
        }
        // Its score (8 per picture, every neighbour stable) is above 5 x its
        // run: the larger step.
        EXPECT_EQ(rig.ltr->qp_offset()[0], -8);
    }
}

// More blocks qualify than may be refreshed (16 blocks, one a picture): the
// highest priority wins, from J (equal here), then the background count of
// the block, then the lower index.
TEST(LtrBackground, TheHighestPriorityIsRefreshed) {
    struct Case {
        std::vector<int> quieterBlocks;  // blocks with one macroblock not background (but quiet)
        int winner;
    } cases[] = {{{}, 0}, {{0}, 1}, {{0, 1, 2}, 3}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winner);
        Scene s(256, 256);
        for (int b : c.quieterBlocks) s.map[size_t((b / 4) * 4 * s.w + (b % 4) * 4)] = 0;
        Rig rig(256, 256);
        ASSERT_EQ(rig.Run(s), 0);
        for (int pic = 1; pic <= 4; ++pic) {
            s.Next();
            ASSERT_EQ(rig.Run(s), 0);
        }
        for (int b = 0; b < 16; ++b) {
            const int mb = (b / 4) * 4 * s.w + (b % 4) * 4;
            EXPECT_EQ(rig.ltr->refresh_flag()[mb], b == c.winner ? 1 : 0) << b;
        }
    }
}

}  // namespace
