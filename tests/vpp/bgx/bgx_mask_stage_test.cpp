// The mask stage of background extraction: the classifier parameters of a
// frame (worked by hand from the key colour and the natural colour model),
// the decoding of block words and the edge-marking pass with its pending
// marks.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bgx/bgx_records.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace bk = ns_vpp::kernels::bgx;
using ns_vpp::rvcCBackgroundExtraction;
using ns_vpp::bgx::rvcBgxBlock;

// An extraction object that has run one frame of w x h (its tables and
// blocks exist).
std::unique_ptr<rvcCBackgroundExtraction> AfterOneFrame(int32_t w, int32_t h) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    std::vector<uint8_t> truth;
    auto in = bgx_test::NoisyKeyFrame(w, h, 0, truth, 1);
    auto out = bgx_test::OutputI420(w, h);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    return bgx;
}

TEST(BgxMaskStage, KeyClassifierParameters) {
    // Lightness L = ((R + G + B) 341 + 512) >> 10; d = key - L; the norm is
    // the rounded root of |d|^2 plus 1; the spill parameters are half the
    // YCbCr of d, shifted arithmetically.
    struct Case {
        uint8_t key[3];
        int32_t light, vec[4], spill[3];
    };
    const Case cases[] = {
        {{100, 100, 100}, 100, {0, 0, 0, 1}, {0, 0, 0}},  // a grey key has no chromatic part
        {{0, 200, 0}, 67, {-67, 133, -67, 164}, {25, -33, -42}},
        {{200, 40, 180}, 140, {60, -100, 40, 124}, {-18, 21, 34}},
    };
    auto bgx = AfterOneFrame(64, 48);
    for (const Case& c : cases) {
        bgx->SetBackgroundModelForTest(c.key, 0, 0, 0, 0, 0, true);
        bgx->SetKeyColourForTest(c.key);
        ASSERT_EQ(bgx->key_light(), c.light);
        bgx->SetUpClassifiersForTest();
        const int key = c.key[0] * 65536 + c.key[1] * 256 + c.key[2];
        EXPECT_TRUE(bgx->key_classifier()) << std::hex << key;
        EXPECT_TRUE(bgx->screen_steady()) << std::hex << key;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bgx->key_vec()[i], c.vec[i]) << std::hex << key << " entry " << i;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bgx->spill_ycc()[i], c.spill[i]) << std::hex << key << " entry " << i;
    }
}

TEST(BgxMaskStage, NaturalClassifierBand) {
    // {t, u, E, D, v, w} = {low, high, tol, tol + clamp(n, 8, 12), low - 24,
    // high + 24}, n the root of the background colour's chroma offsets
    // c = (2X - Y - Z + 2) >> 2.
    struct Case {
        uint8_t rgb[3];
        int32_t low, high, tol;
        int16_t band[6];
    };
    const Case cases[] = {
        {{128, 128, 128}, -20, 30, 10, {-20, 30, 10, 18, -44, 54}},  // n = 0: at least 8
        {{140, 120, 120}, -6, 9, 4, {-6, 9, 4, 16, -30, 33}},        // c = 10, -5, -5: n = 12
        {{120, 130, 140}, -12, 14, 7, {-12, 14, 7, 18, -36, 38}},    // c = -7, 0, 8: n = 11
        {{255, 0, 0}, -40, 40, 25, {-40, 40, 25, 37, -64, 64}},      // c = 128, -64, -64: n = 157, at most 12
    };
    auto bgx = AfterOneFrame(64, 48);
    for (const Case& c : cases) {
        bgx->SetBackgroundModelForTest(c.rgb, c.low, c.high, c.tol, 0, 0, false);
        bgx->SetUpClassifiersForTest();
        EXPECT_FALSE(bgx->key_classifier());
        EXPECT_FALSE(bgx->screen_steady());
        for (int i = 0; i < 6; ++i) EXPECT_EQ(bgx->nat_band()[i], c.band[i]) << int(c.rgb[0]) << " entry " << i;
    }
}

TEST(BgxMaskStage, BlockWordsDecode) {
    // Sixteen alphas: a uniform block and blocks whose left column sums to
    // the edge limits (15 / 16 background / mixed, 1004 / 1005 mixed /
    // foreground); the word's count of samples below 16 decides the
    // mostly-background flag (13 or more).
    struct Case {
        const char* name;
        uint8_t fill, left_column[4];
        uint8_t state, edge[4];
        int32_t mostly_bg;
    };
    const Case cases[] = {
        {"all 0", 0, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1},
        {"all 255", 255, {255, 255, 255, 255}, 1, {1, 1, 1, 1}, 0},
        {"left 15", 0, {15, 0, 0, 0}, 2, {0, 0, 0, 0}, 1},
        {"left 16", 0, {4, 4, 4, 4}, 2, {2, 0, 0, 0}, 1},
        {"left 1004", 255, {251, 251, 251, 251}, 2, {2, 1, 1, 1}, 0},
        {"left 1005", 255, {252, 251, 251, 251}, 2, {1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        uint8_t alpha[16];
        std::memset(alpha, c.fill, sizeof alpha);
        for (int y = 0; y < 4; ++y) alpha[4 * y] = c.left_column[y];
        // The top and bottom rows hold one left-column sample each.
        rvcBgxBlock k;
        rvcCBackgroundExtraction::DecodeWordForTest(k, bk::block_word(alpha, 4));
        EXPECT_EQ(k.m_u8State, c.state) << c.name;
        EXPECT_EQ(k.m_bMostlyBg, c.mostly_bg) << c.name;
        EXPECT_EQ(k.m_u8Edge[0], c.edge[0]) << c.name << " left";
        EXPECT_EQ(k.m_u8Edge[1], c.edge[1]) << c.name << " right";
        EXPECT_EQ(k.m_u8Edge[2], c.edge[2]) << c.name << " top";
        EXPECT_EQ(k.m_u8Edge[3], c.edge[3]) << c.name << " bottom";
    }
    // Twelve background samples are not enough, thirteen are.
    uint8_t alpha[16];
    for (int n : {12, 13}) {
        for (int i = 0; i < 16; ++i) alpha[i] = i < n ? 0 : 200;
        rvcBgxBlock k;
        rvcCBackgroundExtraction::DecodeWordForTest(k, bk::block_word(alpha, 4));
        EXPECT_EQ(k.m_bMostlyBg, n >= 13 ? 1 : 0) << n;
        EXPECT_EQ(k.m_u8State, 2) << n;
    }
}

TEST(BgxMaskStage, EdgeMarkingSpreadsEdgesThroughPendingMarks) {
    // 4 x 3 blocks in raster order; a border block is its own right and
    // bottom neighbour.
    struct Case {
        const char* name;
        uint8_t before[3][4], after[3][4];
    };
    const Case cases[] = {
        // The foreground pair at the top right marks the blocks below it;
        // block (1, 1) then sees its right neighbour's pending mark and
        // becomes an edge although both are background.
        {"pending mark", {{0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {{0, 2, 2, 2}, {0, 2, 2, 2}, {0, 0, 0, 0}}},
        // An edge block stays an edge; the blocks above and left of it see
        // it differ, those right of and below it get the pending mark, and
        // the block left of a marked one sees the mark.
        {"edge block", {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 1, 1, 1}}, {{1, 2, 1, 1}, {2, 2, 2, 1}, {2, 2, 1, 1}}},
        // A boundary between two definite rows makes both rows edges; the
        // row away from it keeps its state.
        {"agreeing", {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}, {{0, 0, 0, 0}, {2, 2, 2, 2}, {2, 2, 2, 2}}},
    };
    auto bgx = AfterOneFrame(64, 48);
    rvcBgxBlock* blocks = bgx->BlocksForTest();
    ASSERT_NE(blocks, nullptr);
    for (const Case& c : cases) {
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 4; ++col) blocks[4 * r + col].m_u8State = c.before[r][col];
        bgx->MarkEdgesForTest();
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 4; ++col)
                EXPECT_EQ(blocks[4 * r + col].m_u8State, c.after[r][col]) << c.name << " " << col << "," << r;
    }
}

}  // namespace

namespace {

TEST(BgxMaskStage, NoiseFiguresOfAScreenThatFlickers) {
    // A screen of the key colour whose three channels step up and down by d
    // from frame to frame: every visited block is background in both frames
    // and differs by d in every sample, so each frame's figure is
    // (n / 2 + (n (768 d + 128 >> 8) + 1) / 3) / n = d. The first frame of
    // a size has no figure.
    constexpr int32_t w = 160, h = 96, d = 5;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto out = bgx_test::OutputI420(w, h);
    for (int32_t frame = 0; frame < 40; ++frame) {
        const uint8_t up = frame % 2 ? d : 0;
        auto in = bgx_test::RgbPlanar(w, h, static_cast<uint8_t>(30 + up), static_cast<uint8_t>(190 + up),
                                      static_cast<uint8_t>(60 + up));
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0) << frame;
        ASSERT_TRUE(bgx->key_model_ready()) << frame;
        const int32_t figures = frame;  // one per frame from the second on
        ASSERT_EQ(bgx->noise_pos(), figures % 32) << frame;
        if (frame > 0) {
            EXPECT_EQ(bgx->noise_hist()[(figures - 1) % 32], d) << frame;
        }
        EXPECT_EQ(bgx->noise_sum(), std::min(figures, 32) * d) << frame;
    }
    // A running mean of 5 over a light key colour: level 16.
    EXPECT_EQ(bgx->noise_level(), 16);
}

}  // namespace
