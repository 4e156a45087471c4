// The key classification of colour-screen frames (labels, the key colour
// measured from the background regions, the chroma split, ramps) and the
// key block statistics that follow it.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_region.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

using namespace ns_vpp::bgx;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;
using bgx_test::BlockFrame;
using bgx_test::Rgb;

constexpr int32_t kDone = 0;
constexpr Rgb kScreen{30, 190, 60};
constexpr Rgb kSkin{210, 160, 130};
constexpr Rgb kShirt{40, 60, 160};

// One key frame through classification and block statistics (the boundary
// tables and the mask after them are still to come).
std::unique_ptr<rvcCBackgroundExtraction> KeyFrame(const BlockFrame& f, int32_t expect = kDone,
                                                   const std::function<void(rvcCBackgroundExtraction&)>& before = {}) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    EXPECT_TRUE(bgx->key_pipeline());
    if (before) before(*bgx);
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(16 * f.cols, 16 * f.rows);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), expect);
    return bgx;
}

// The label of the region holding block (c, r).
int32_t LabelAt(const rvcCBackgroundExtraction& b, int32_t c, int32_t r) {
    const auto& k = b.blocks()[r * b.geometry().c + c];
    return b.regions()[k.m_u16Region]->m_iLabel;
}

bool Same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// A person in front of the screen: skin above a blue shirt, standing on
// the bottom edge; a darker band of the screen (a shadow) on the left.
Rgb PersonScene(int32_t c, int32_t r) {
    if (c >= 5 && c < 9 && r >= 2) return r >= 6 ? kShirt : kSkin;
    if (c < 2) return Rgb{26, 168, 53};
    return kScreen;
}

TEST(BgxKeyClassify, ScreenShadowPersonAndShirt) {
    const BlockFrame f{14, 9, PersonScene};
    auto bgx = KeyFrame(f);
    ASSERT_NE(bgx->bg_region(), kNoRegion);
    for (int32_t r = 0; r < f.rows; ++r)
        for (int32_t c = 0; c < f.cols; ++c) {
            const Rgb v = PersonScene(c, r);
            // The screen and its shadow are key colour; skin and shirt are
            // the person.
            const int32_t want = (Same(v, kSkin) || Same(v, kShirt)) ? kLabelForeground : kLabelBackground;
            EXPECT_EQ(LabelAt(*bgx, c, r), want) << c << "," << r;
        }
    // This frame's key colour: the block-weighted mean of the background.
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (int32_t r = 0; r < f.rows; ++r)
        for (int32_t c = 0; c < f.cols; ++c) {
            const Rgb v = PersonScene(c, r);
            if (Same(v, kSkin) || Same(v, kShirt)) continue;
            sum[0] += v.r, sum[1] += v.g, sum[2] += v.b, ++n;
        }
    EXPECT_EQ(bgx->ref_count(), n);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bgx->avr_pure_bg_rgb()[k], (sum[k] + n / 2) / n) << k;
    const uint8_t* key = bgx->avr_pure_bg_rgb();
    EXPECT_EQ(bgx->key_hue(), rvcBgxHue(key[0], key[1], key[2]));
    EXPECT_EQ(bgx->key_chroma(), Chroma(bgx->sqrt16(), key[0], key[1], key[2]));
}

TEST(BgxKeyClassify, KeyBlockListsHoldOnlyInteriorBlocks) {
    const BlockFrame f{14, 9, PersonScene};
    auto bgx = KeyFrame(f);
    const auto& kb = bgx->key_blocks();
    const int32_t C = bgx->geometry().c;
    auto touches_person = [&](const rvcBgxBlock* b) {
        const int32_t dc[4] = {-1, 1, 0, 0}, dr[4] = {0, 0, -1, 1};
        for (int i = 0; i < 4; ++i) {
            const int32_t c = b->m_i16Col + dc[i], r = b->m_i16Row + dr[i];
            if (c < 0 || r < 0 || c >= C || r >= bgx->geometry().r) continue;
            if (LabelAt(*bgx, c, r) == kLabelForeground) return true;
        }
        return false;
    };
    size_t listed = 0;
    for (int h = 0; h < 2; ++h)
        for (const rvcBgxBlock* b : kb.bg_blocks[h]) {
            EXPECT_FALSE(touches_person(b)) << b->m_i16Col << "," << b->m_i16Row;
            EXPECT_EQ(h, b->m_u8Light >= bgx->key_light() ? 0 : 1);
            ++listed;
        }
    // 126 blocks: 28 person blocks, 18 screen blocks beside them (7 left,
    // 7 right, 4 above; the person stands on the bottom edge).
    EXPECT_EQ(listed, 126u - 28u - 18u);
    for (int h = 0; h < 2; ++h)
        for (const rvcBgxBlock* b : kb.fg_blocks[h])
            EXPECT_EQ(LabelAt(*bgx, b->m_i16Col, b->m_i16Row), kLabelForeground);
    // The hue band lies within 60 degrees of the key hue on both sides.
    EXPECT_LE(HueDistance(bgx->band_upper(), bgx->key_hue()), 60);
    EXPECT_LE(HueDistance(bgx->band_lower(), bgx->key_hue()), 60);
    EXPECT_EQ(kb.near_half_width[0][0], HueDistance(bgx->band_upper(), bgx->key_hue()));
    EXPECT_EQ(kb.near_half_width[1][1], HueDistance(bgx->key_hue(), bgx->band_lower()));
}

TEST(BgxKeyClassify, BackgroundTouchingForegroundEverywhereLeavesTheListsEmpty) {
    // Columns of screen and skin: every screen block has a skin neighbour.
    const BlockFrame f{12, 6, [](int32_t c, int32_t) { return c % 2 ? kSkin : kScreen; }};
    auto bgx = KeyFrame(f);
    for (int32_t c = 0; c < f.cols; ++c) ASSERT_EQ(LabelAt(*bgx, c, 0), c % 2 ? kLabelForeground : kLabelBackground);
    const auto& kb = bgx->key_blocks();
    EXPECT_TRUE(kb.bg_blocks[0].empty());
    EXPECT_TRUE(kb.bg_blocks[1].empty());
    EXPECT_EQ(kb.bg_chroma_cut[0], bgx->key_chroma() - 1);
    EXPECT_EQ(kb.bg_chroma_cut[1], bgx->key_chroma() - 1);
    EXPECT_EQ(kb.bg_light_max, bgx->key_light());
    EXPECT_EQ(kb.bg_light_min, bgx->key_light());
    EXPECT_EQ(kb.counted_blocks, 0);
}

// A patch of the screen's hue at half its chroma (a pale green shirt or
// strong spill) in the middle of the screen.
Rgb PalePatch(int32_t c, int32_t r) {
    if (c >= 4 && c < 7 && r >= 2 && r < 5) return Rgb{62, 142, 77};
    if (c >= 9 && r >= 3) return kSkin;
    return kScreen;
}

TEST(BgxKeyClassify, HalfChromaPatchOfKeyHueStaysUndecidedInTheBand) {
    auto bgx = KeyFrame({12, 7, PalePatch});
    const auto& g = *bgx->regions()[bgx->blocks()[3 * bgx->geometry().c + 5].m_u16Region];
    ASSERT_EQ(g.m_uCells, 9u);
    // Middle chroma class, no similar neighbour, the band not separable:
    // neither key colour nor person.
    EXPECT_EQ(g.m_u8ChromaClass, 3);
    EXPECT_EQ(g.m_iLabel, kLabelFlat);
    EXPECT_EQ(g.m_bInBand, 1);
    EXPECT_EQ(LabelAt(*bgx, 0, 0), kLabelBackground);
    EXPECT_EQ(LabelAt(*bgx, 10, 5), kLabelForeground);
}

TEST(BgxKeyClassify, FailedGroupRecordAbandonsTheFrame) {
    KeyFrame({12, 7, PalePatch}, static_cast<int32_t>(0xe1e7ffee),
             [](rvcCBackgroundExtraction& b) { b.FailGroupAllocationForTest(0); });
}

TEST(BgxKeyClassify, RampCorrelationInThousandths) {
    const struct {
        std::vector<int32_t> pos, dist;
        int32_t r;
    } rows[] = {
        {{10, 20, 30, 40}, {1, 2, 3, 4}, 1000},                                    // a straight rising line
        {{40, 30, 20, 10}, {1, 2, 3, 4}, static_cast<int32_t>(1000 + 0x80000000u)},  // falling: sign bit set
        {{10, 10, 10, 10}, {1, 2, 3, 4}, 0},                                       // no spread of positions
        {{10, 30, 20, 40}, {1, 2, 3, 4}, 640},                                     // r = 0.8, squared
    };
    for (const auto& row : rows)
        EXPECT_EQ(rvcCBackgroundExtraction::RampCorrelation(row.pos.data(), row.dist.data(),
                                                            static_cast<int32_t>(row.pos.size())),
                  row.r);
}

}  // namespace

namespace {

// The chroma cut of the bright half: a screen (chroma 120) with a few weaker
// blocks of the same hue and lightness sum (chroma 102 and 110). The first
// bin below the key chroma is the cut when it holds 4 blocks or more;
// otherwise the next one (or K - 1 when there is none).
TEST(BgxKeyClassify, ChromaCutSkipsAFirstBinOfFewerThanFourBlocks) {
    static constexpr Rgb kPale{40, 175, 65}, kMid{35, 182, 63};
    const struct {
        int32_t pale, mid;
        bool cut_at_pale, cut_at_mid;
    } cases[] = {
        {3, 0, false, false},  // K - 1
        {4, 0, true, false},
        {3, 50, false, true},
        {4, 50, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pale) + " pale, " + std::to_string(c.mid) + " mid");
        // 12 x 8 blocks: pale blocks along row 3 from column 2, the mid
        // colour over the first c.mid blocks of rows 5 to 7 and rows 0 to 2.
        const BlockFrame f{12, 8, [&c](int32_t col, int32_t row) {
                               if (row == 3 && col >= 2 && col < 2 + c.pale) return kPale;
                               const int32_t i = row < 3 ? row * 12 + col : row >= 5 ? 36 + (row - 5) * 12 + col : 999;
                               return i < c.mid ? kMid : kScreen;
                           }};
        auto bgx = KeyFrame(f);
        for (int32_t r = 0; r < f.rows; ++r)
            for (int32_t col = 0; col < f.cols; ++col)
                ASSERT_EQ(LabelAt(*bgx, col, r), kLabelBackground) << col << "," << r;
        const auto& kb = bgx->key_blocks();
        const int32_t K = bgx->key_chroma();
        const int32_t pale = Chroma(bgx->sqrt16(), kPale.r, kPale.g, kPale.b);
        const int32_t mid = Chroma(bgx->sqrt16(), kMid.r, kMid.g, kMid.b);
        ASSERT_EQ(pale, 102);
        ASSERT_EQ(mid, 110);
        ASSERT_GT(K, mid);
        ASSERT_LE(K, 120);
        EXPECT_EQ(kb.bg_chroma_cut[0], c.cut_at_pale ? pale : c.cut_at_mid ? mid : K - 1);
    }
}

}  // namespace
