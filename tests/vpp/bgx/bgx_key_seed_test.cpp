// The key colour's seed: which regions carry a remembered key colour in each
// matching variant, and which colour the seed search starts from.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using bgx_test::BlockFrame;
using bgx_test::Rgb;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;
using ns_vpp::bgx::Chroma;
using ns_vpp::bgx::kNoRegion;

// A green key colour X = (40, 200, 60) (hue 188, chroma 123, lightness 100),
// and the same hue and lightness at about 0.7 of its chroma: (58, 170, 72).
constexpr uint8_t kKey[3] = {40, 200, 60};
constexpr Rgb kPale{58, 170, 72};
constexpr Rgb kGrey{128, 128, 128};

// 8 x 8 blocks: the left five columns in `left`, the rest grey.
std::unique_ptr<rvcCBackgroundExtraction> Frame(Rgb left) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {128, 128, 128}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    BlockFrame f{8, 8, [left](int32_t col, int32_t) { return col < 5 ? left : kGrey; }};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(16 * f.cols, 16 * f.rows);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    return bgx;
}

uint16_t RegionOf(const rvcCBackgroundExtraction& bgx, Rgb colour) {
    for (const auto& r : bgx.regions())
        if (r->m_u8Rgb[0] == colour.r && r->m_u8Rgb[1] == colour.g && r->m_u8Rgb[2] == colour.b)
            return static_cast<uint16_t>(r->m_uIndex);
    return kNoRegion;
}

TEST(BgxKeySeed, ChromaOfAMatchingRegionPerVariant) {
    using V = rvcCBackgroundExtraction::MatchVariant;
    const struct {
        Rgb region;
        int32_t prev_bg;
        V variant;
        bool match;
    } cases[] = {
        // The key colour itself matches in every variant of its flag.
        {Rgb{40, 200, 60}, 1, V::kMatchPrevBg, true},
        {Rgb{40, 200, 60}, 0, V::kMatchOther, true},
        {Rgb{40, 200, 60}, 1, V::kMatchWide, true},
        // Chroma 0.7 F: below 3F/4, above F/2: only the wide variant takes it.
        {kPale, 1, V::kMatchPrevBg, false},
        {kPale, 0, V::kMatchOther, false},
        {kPale, 1, V::kMatchWide, true},
        // The flag selects the regions a variant looks at.
        {Rgb{40, 200, 60}, 0, V::kMatchPrevBg, false},
        {Rgb{40, 200, 60}, 1, V::kMatchOther, false},
        {Rgb{40, 200, 60}, 0, V::kMatchWide, false},
    };
    for (const auto& c : cases) {
        auto bgx = Frame(c.region);
        const uint16_t k = RegionOf(*bgx, c.region);
        ASSERT_NE(k, kNoRegion);
        SCOPED_TRACE(std::to_string(c.region.r) + " flag " + std::to_string(c.prev_bg) + " variant " +
                     std::to_string(static_cast<int>(c.variant)));
        for (const auto& r : bgx->regions()) r->m_bPrevBg = c.prev_bg;
        uint16_t best = kNoRegion;
        uint32_t best_cells = 4;
        bgx->MatchKeyRegions(best, best_cells, kKey, c.variant);
        EXPECT_EQ(best, c.match ? k : kNoRegion);
        if (c.match) {
            EXPECT_EQ(best_cells, 40u);
        }
    }
}

// Too few matching blocks in all (fewer than the block rows) drop the best
// region even when it is larger than the best so far.
TEST(BgxKeySeed, TooFewMatchingBlocksDropTheRegion) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    // Five key-coloured blocks on an 8 x 8 grid: more than 4, fewer than 8.
    BlockFrame f{8, 8, [](int32_t col, int32_t row) { return row == 0 && col < 5 ? Rgb{40, 200, 60} : kGrey; }};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(16 * f.cols, 16 * f.rows);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    for (const auto& r : bgx->regions()) r->m_bPrevBg = 0;
    uint16_t best = kNoRegion;
    uint32_t best_cells = 4;
    bgx->MatchKeyRegions(best, best_cells, kKey, rvcCBackgroundExtraction::kMatchOther);
    EXPECT_EQ(best, kNoRegion);
    EXPECT_EQ(best_cells, 5u);
}

// The seed search starts from the slow background colour when the current
// colour lies in another colour family or is too pale.
TEST(BgxKeySeed, SearchColourFallsBackToTheSlowColour) {
    const struct {
        uint8_t cur[3], slow[3], ana[3];
        bool replaced;
    } cases[] = {
        {{40, 60, 200}, {40, 200, 60}, {40, 200, 60}, true},    // blue against green
        {{40, 200, 60}, {40, 200, 60}, {40, 60, 200}, true},    // analysis colour blue
        {{110, 130, 112}, {40, 200, 60}, {40, 200, 60}, true},  // too pale (chroma at most the floor)
        {{50, 190, 70}, {40, 200, 60}, {40, 200, 60}, false},
    };
    for (const auto& c : cases) {
        auto bgx = Frame(Rgb{40, 200, 60});
        bgx->SetSeedColoursForTest(c.cur, c.slow, c.ana);
        (void)bgx->PickKeyRegion();
        const uint8_t* want = c.replaced ? c.slow : c.cur;
        EXPECT_EQ(bgx->cur_ref_rgb()[0], want[0]) << int{c.cur[0]} << "," << int{c.cur[1]} << "," << int{c.cur[2]};
        EXPECT_EQ(bgx->cur_ref_rgb()[1], want[1]);
        EXPECT_EQ(bgx->cur_ref_rgb()[2], want[2]);
    }
}

TEST(BgxKeySeed, SaturatedColourFromChroma23) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    const uint16_t* sq16 = bgx->sqrt16();
    ASSERT_NE(sq16, nullptr);
    // Grey pushed from red toward green: chroma 21 at a push of 15 (not
    // saturated), 23 at 16 (saturated).
    bool seen_at = false;
    for (int32_t d = 0; d < 40; ++d) {
        const uint8_t rgb[3] = {static_cast<uint8_t>(128 - d), static_cast<uint8_t>(128 + d), 128};
        const int32_t chroma = Chroma(sq16, rgb[0], rgb[1], rgb[2]);
        EXPECT_EQ(bgx->IsSaturatedColour(rgb), chroma >= 23 ? 1 : 0) << d;
        if (d == 15) {
            EXPECT_EQ(bgx->IsSaturatedColour(rgb), 0);
        }
        seen_at |= chroma == 23 && d == 16;
    }
    EXPECT_TRUE(seen_at);
}

}  // namespace
