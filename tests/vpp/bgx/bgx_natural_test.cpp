// The colour stages of background extraction on painted block frames: the
// natural classification, the reference analysis of a sample, the hue
// sectors and the key colour's seed region.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ns_vpp::bgx;
using bgx_test::BlockFrame;
using bgx_test::Rgb;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr int32_t c(uint32_t v) { return static_cast<int32_t>(v); }
constexpr int32_t kDone = 0;

std::unique_ptr<rvcCBackgroundExtraction> Classify(const BlockFrame& f, Ref ref, int32_t want) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(16 * f.cols, 16 * f.rows);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), want);
    return bgx;
}

TEST(BgxNatural, WallAndPersonAreLabelled) {
    // A grey wall with a red "person" of 2 x 3 blocks and a textured patch.
    BlockFrame f{10, 6, [](int32_t col, int32_t row) {
                     return (col >= 4 && col < 6 && row >= 2) ? Rgb{200, 40, 40} : Rgb{120, 120, 120};
                 }};
    f.textured = [](int32_t col, int32_t row) { return col == 8 && row == 1; };
    auto bgx = Classify(f, Ref{0x02000000, {120, 120, 120}}, kDone);
    ASSERT_NE(bgx->bg_region(), kNoRegion);
    const auto& regions = bgx->regions();
    int32_t bg = 0, fg = 0;
    for (const auto& g : regions) {
        if (g->m_u8Rgb[0] == 120 && g->m_iLabel == kLabelBackground) bg += g->m_uCells;
        if (g->m_u8Rgb[0] == 200) {
            EXPECT_EQ(g->m_iLabel, kLabelForeground);
            fg += g->m_uCells;
        }
    }
    EXPECT_EQ(fg, 8);
    EXPECT_EQ(bgx->ref_count(), bg);
    EXPECT_EQ(bg, 60 - 8 - 1);
    EXPECT_EQ(bgx->avr_pure_bg_rgb()[0], 120);
    ASSERT_GE(bgx->clusters().size(), 1u);
    EXPECT_EQ(bgx->clusters()[0]->m_u8Rgb[0], 200);
    EXPECT_GE(bgx->chroma_thresh(), 20);
    EXPECT_LE(bgx->chroma_thresh(), 50);
}

TEST(BgxNatural, BlendOfBackgroundAndForegroundIsFlagged) {
    // Wall, a colour halfway to red, and red: the halfway colour lies on the
    // line from the wall to the red cluster.
    BlockFrame f{12, 4, [](int32_t col, int32_t) {
                     return col < 6 ? Rgb{100, 100, 100} : col < 9 ? Rgb{175, 55, 55} : Rgb{250, 10, 10};
                 }};
    auto bgx = Classify(f, Ref{0x02000000, {100, 100, 100}}, kDone);
    ASSERT_EQ(bgx->clusters().size(), 2u);
    for (const auto& cl : bgx->clusters())
        EXPECT_EQ(cl->m_bBlend, cl->m_u8Rgb[0] == 175 ? 1 : 0) << int(cl->m_u8Rgb[0]);
}

TEST(BgxNatural, NoBackgroundWhenNothingMatchesTheModel) {
    BlockFrame f{8, 4, [](int32_t, int32_t) { return Rgb{20, 200, 20}; }};
    auto bgx = Classify(f, Ref{0x02000000, {200, 20, 200}}, kDone);
    EXPECT_EQ(bgx->ref_count(), 0);
}

TEST(BgxNatural, SampleOfAWhiteWall) {
    auto sample = bgx_test::RgbPlanar(320, 240, 250, 250, 250);
    rvcCBackgroundExtraction::SampleRecord rec{40, 40, 0, {0, 0, 0}, 0};
    sample.desc.ext = &rec;
    sample.desc.extSize = 16;
    {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        ASSERT_EQ(bgx->SetParam(3, &sample.desc), 0);
        EXPECT_EQ(rec.answer >> 24, 2u);
        EXPECT_EQ(rec.answer & 0xff, 1u);
        EXPECT_EQ(rec.rgb[0], 250);
        EXPECT_TRUE(bgx->ref_ready());
        EXPECT_FALSE(bgx->key_pipeline());
        EXPECT_EQ(bgx->ref_count(), 20 * 15);
    }
    {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        EXPECT_EQ(bgx->SetParam(5, &sample.desc), c(0xfb83fff8));
        EXPECT_FALSE(bgx->ref_ready());
        auto in = bgx_test::Scene(320, 240, 1, true);
        auto out = bgx_test::OutputI420(320, 240);
        EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xfac1fff5));
    }
    {
        // A point sample on the wall takes the wall's colour.
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        rec = {100, 200, 0, {0, 0, 0}, 0};
        ASSERT_EQ(bgx->SetParam(2, &sample.desc), 0);
        EXPECT_EQ(rec.answer >> 24, 2u);
        EXPECT_EQ(rec.rgb[2], 250);
    }
}

TEST(BgxNatural, PointOnATexturedRegionTakesThatPixel) {
    BlockFrame f{6, 4, [](int32_t, int32_t) { return Rgb{90, 100, 110}; }};
    f.textured = [](int32_t col, int32_t row) { return col == 2 && row == 1; };
    auto sample = f.Paint();
    // The block's centre pixel is white; the point names it.
    rvcCBackgroundExtraction::SampleRecord rec{2 * 16 + 8, 16 + 8, 0, {0, 0, 0}, 0};
    sample.desc.ext = &rec;
    sample.desc.extSize = 16;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    ASSERT_EQ(bgx->SetParam(2, &sample.desc), 0);
    EXPECT_EQ(rec.rgb[0], 255);
    EXPECT_EQ(rec.rgb[1], 255);
    EXPECT_EQ(rec.rgb[2], 255);
}

TEST(BgxNatural, HueSectorsAndAngles) {
    EXPECT_EQ(rvcBgxHueSector(20).index, 5);
    EXPECT_EQ(rvcBgxHueSector(21).index, 0);
    EXPECT_EQ(rvcBgxHueSector(360).index, 5);
    EXPECT_EQ(rvcBgxHueSector(221).width, 30);
    EXPECT_EQ(rvcBgxHueSectorsAdjacent(20, 21), 1);
    EXPECT_EQ(rvcBgxHueSectorsAdjacent(20, 90), 0);
    EXPECT_EQ(rvcBgxHueSectorsAdjacent(180, 200), 1);
    EXPECT_EQ(rvcBgxHueSectorsAdjacent(220, 251), 0);  // sectors 2 and 4
    EXPECT_EQ(rvcBgxHue(255, 0, 254), 1);
    EXPECT_EQ(AcosDegrees(2320), 56);
    EXPECT_EQ(AcosDegrees(0), 90);
    EXPECT_EQ(AcosDegrees(4096), 0);
    const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0}, red[3] = {255, 0, 0};
    EXPECT_EQ(rvcBgxOffsetGeometry(white, black).angle, 0);
    EXPECT_EQ(rvcBgxOffsetGeometry(black, white).angle, 180);
    EXPECT_EQ(rvcBgxOffsetGeometry(white, black).length, 442);
    EXPECT_EQ(rvcBgxOffsetGeometry(red, black).hue, 60);
    EXPECT_EQ(rvcBgxOffsetGeometry(black, black).hue, 60);
}

TEST(BgxNatural, KeyScreenRegionNeedsAQuarterOfTheFrame) {
    // 8 x 8 blocks: a green area of exactly 16 blocks, then one fewer.
    for (int32_t cells : {16, 15}) {
        BlockFrame f{8, 8, [cells](int32_t col, int32_t row) {
                         return row * 8 + col < cells ? Rgb{40, 200, 60} : Rgb{128, 128, 128};
                     }};
        auto bgx = Classify(f, Ref{0x02000000, {128, 128, 128}}, kDone);
        const uint16_t k = bgx->FindKeyScreenRegion(5);
        if (cells == 16) {
            ASSERT_NE(k, kNoRegion);
            EXPECT_EQ(bgx->regions()[k]->m_uCells, 16u);
        } else {
            EXPECT_EQ(k, kNoRegion);
        }
        EXPECT_NE(bgx->FindKeyScreenRegion(3), kNoRegion);
    }
}

TEST(BgxNatural, KeyPipelineFindsItsSeedOnAGreenBackdrop) {
    BlockFrame f{10, 6, [](int32_t col, int32_t row) {
                     return (col >= 4 && col < 6 && row >= 2) ? Rgb{210, 160, 130} : Rgb{30, 190, 60};
                 }};
    auto bgx = Classify(f, Ref{0, {30, 190, 60}}, kDone);
    ASSERT_TRUE(bgx->key_pipeline());
    ASSERT_NE(bgx->bg_region(), kNoRegion);
    EXPECT_EQ(bgx->regions()[bgx->bg_region()]->m_u8Rgb[1], 190);
    EXPECT_EQ(bgx->key_chroma_floor(), 22);
    // The backdrop is a key screen; the skin colour is not.
    EXPECT_EQ(bgx->IsKeyScreen(*bgx->regions()[bgx->bg_region()]), 1);
}

}  // namespace

namespace {

// The shading correction against the background colour (200, 120, 40)
// (largest channel R, smallest B, middle G): a shadow of it (every channel
// darker, R and G by about the same amount) gets its B replaced, a
// highlight (every channel brighter, B and G alike) its R; the corrected
// region's luma offset is held inside the foreground luma mean.
TEST(BgxNatural, ShadingCorrection) {
    const uint8_t K[3] = {200, 120, 40};
    const struct {
        const char* name;
        uint8_t rgb[3];
        int32_t fg_luma_mean;
        int32_t fixed;          // m_bShadeFixed
        uint16_t fixed_rgb[3];  // m_u16FixedRgb
        int32_t luma_diff, chroma_diff;
    } rows[] = {
        // dMax 60, dMid 58, dMin 30: a = 59; 40 - 60 < 16 and 59 - 30 > 10.
        {"shadow", {140, 62, 10}, 80, 1, {140, 62, 0}, 59, 110},
        {"shadow, offset held below the mean", {140, 62, 10}, 30, 1, {140, 62, 0}, 29, 110},
        {"shadow, no foreground luma mean", {140, 62, 10}, 0, 1, {140, 62, 0}, -1, 110},
        // dMax 60 and dMid 30 differ by more than 9: nothing changes.
        {"uneven shadow", {140, 90, 10}, 80, 0, {140, 90, 10}, -7, -7},
        // dMin -60, dMid -55, dMax -10: a = -57; 200 + 60 > 239 and -10 + 57 > 10.
        {"highlight", {210, 175, 100}, 80, 1, {255, 175, 100}, -57, 110},
        {"highlight, offset held above the mean", {210, 175, 100}, 40, 1, {255, 175, 100}, -39, 110},
        // dMin -60, dMid -55, dMax -50: -50 + 57 = 7 is not above 10.
        {"highlight of a bright background", {250, 175, 100}, 80, 0, {255, 175, 100}, -7, -7},
    };
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    for (const auto& row : rows) {
        rvcBgxRegion g;
        std::copy(row.rgb, row.rgb + 3, g.m_u8Rgb);
        g.m_iLumaDiff = g.m_iChromaDiff = -7;
        bgx->CorrectShadingForTest(g, K, 2, 0, row.fg_luma_mean);
        EXPECT_EQ(g.m_bShadeFixed, row.fixed) << row.name;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(g.m_u16FixedRgb[ch], row.fixed_rgb[ch]) << row.name << " channel " << ch;
        }
        EXPECT_EQ(g.m_iLumaDiff, row.luma_diff) << row.name;
        EXPECT_EQ(g.m_iChromaDiff, row.chroma_diff) << row.name;
    }
}

}  // namespace

namespace {

// A grey run of n blocks along the top row of a red frame of 6 block rows,
// with the model of the grey reference colour: the run is the background
// only when it holds more blocks than the frame has block rows.
TEST(BgxNatural, BackgroundRegionNeedsMoreBlocksThanBlockRows) {
    const struct {
        int32_t n;
        bool found;
    } rows[] = {{5, false}, {6, false}, {7, true}, {9, true}};
    for (const auto& row : rows) {
        BlockFrame f{10, 6, [n = row.n](int32_t col, int32_t r) {
                         return (r == 0 && col < n) ? Rgb{120, 120, 120} : Rgb{200, 40, 40};
                     }};
        auto bgx = Classify(f, Ref{0x02000000, {120, 120, 120}}, kDone);
        if (!row.found) {
            EXPECT_EQ(bgx->ref_count(), 0) << row.n;
            continue;
        }
        ASSERT_NE(bgx->bg_region(), kNoRegion) << row.n;
        const auto& g = *bgx->regions()[bgx->bg_region()];
        EXPECT_EQ(g.m_u8Rgb[0], 120) << row.n;
        EXPECT_EQ(g.m_uCells, static_cast<uint32_t>(row.n));
        EXPECT_EQ(bgx->ref_count(), row.n);
    }
}

}  // namespace

namespace {

// One update of the background history: the sums take this frame's luma
// bounds and chroma spread (root of the squared tolerance, less 4), the
// averages round half away from zero, and once a sum or the frame count
// passes 0x3fffffff all of them are halved while the averages just
// computed stay.
TEST(BgxNatural, BackgroundHistoryUpdate) {
    using H = rvcCBackgroundExtraction::HistoryState;
    const struct {
        const char* name;
        H in;
        H sums;                  // sums and frames after the update
        int32_t low, high, tol;  // averages
    } rows[] = {
        {"plain update", {-10, 20, 5, 2, -5, 7, 100}, {-15, 27, 11, 3, 0, 0, 0}, -5, 9, 4},
        {"frame count passes the bound",
         {-0x3fffffff, 0x3fffffff, 0, 0x3fffffff, -1, 1, 16},
         {-0x20000000, 0x20000000, 0, 0x20000000, 0, 0, 0},
         -1,
         1,
         0},
        {"chroma sum passes the bound",
         {0, 0, 0x3ffffffe, 10, 0, 0, 36},
         {0, 0, 0x20000000, 5, 0, 0, 0},
         0,
         0,
         97612893},
    };
    for (const auto& row : rows) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        Ref ref{0x02000000, {120, 120, 120}};  // builds the tables and seeds the history
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        bgx->UpdateBackgroundHistoryForTest(row.in);
        const H got = bgx->history_for_test();
        EXPECT_EQ(got.low_sum, row.sums.low_sum) << row.name;
        EXPECT_EQ(got.high_sum, row.sums.high_sum) << row.name;
        EXPECT_EQ(got.tol_sum, row.sums.tol_sum) << row.name;
        EXPECT_EQ(got.frames, row.sums.frames) << row.name;
        const auto avg = bgx->model_averages();
        EXPECT_EQ(avg.luma_low, row.low) << row.name;
        EXPECT_EQ(avg.luma_high, row.high) << row.name;
        EXPECT_EQ(avg.chroma_tol, row.tol) << row.name;
    }
}

}  // namespace

namespace {

// IsKeyScreen on a region of chroma 11..36 and one flat neighbour of the
// same colour (100, 130, 110) (chroma 22, lightness 113): a clearly weak
// or strong chroma answers at once; otherwise the neighbour joins the set
// unless it is thin, and the set's hues may span at most 64 degrees.
TEST(BgxNatural, KeyScreenByHueSpanOfTheMergedSet) {
    const struct {
        const char* name;
        int16_t chroma, hue_s, hue_p;
        int32_t thin, want;
    } rows[] = {
        {"weak chroma", 11, 150, 150, 0, 0},     {"strong chroma", 36, 150, 300, 0, 1},
        {"hues 150 to 210", 20, 150, 210, 0, 1}, {"hues 150 to 214", 20, 150, 214, 0, 1},
        {"hues 150 to 215", 20, 150, 215, 0, 0}, {"hues 150 to 220", 20, 150, 220, 0, 0},
        {"hues across 0", 20, 340, 40, 0, 1},    {"thin neighbour stays out", 20, 150, 220, 1, 1},
    };
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0x02000000, {120, 120, 120}};  // builds the tables
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    for (const auto& row : rows) {
        rvcBgxRegion s, p;
        for (rvcBgxRegion* g : {&s, &p}) {
            const uint8_t rgb[3] = {100, 130, 110};
            std::copy(rgb, rgb + 3, g->m_u8Rgb);
            g->m_uCells = 4;
            for (int ch = 0; ch < 3; ++ch) g->Sum(ch) = 4 * rgb[ch];
            g->m_iLabel = kLabelFlat;
            g->m_i16Light = 113;
            g->m_i16Chroma = row.chroma;
        }
        s.m_i16Hue = row.hue_s;
        p.m_i16Hue = row.hue_p;
        p.m_bThin = row.thin;
        s.m_neighbours.push_back(&p);
        p.m_neighbours.push_back(&s);
        EXPECT_EQ(bgx->IsKeyScreen(s), row.want) << row.name;
        EXPECT_EQ(s.m_bUndecided + p.m_bUndecided, 0) << row.name << ": marks left";
    }
}

}  // namespace

namespace {

// Beside a red person, a patch of 34 blocks within 15 of the wall on
// every channel but with a chroma offset (C2 242) that the first background
// test refuses, and one 16 away in R: the first is background by the
// channel test (and enough blocks for the outlier cut to keep it), the
// second is not (neither near the wall nor beyond the thresholds, so it
// stays undecided).
TEST(BgxNatural, RegionWithin15OnEveryChannelIsBackground) {
    const struct {
        Rgb patch;
        int32_t label, ref_count;
    } rows[] = {{{135, 105, 120}, kLabelBackground, 196}, {{136, 105, 120}, kLabelFlat, 162}};
    for (const auto& row : rows) {
        BlockFrame f{20, 10, [&row](int32_t col, int32_t r) {
                         if (col >= 18 && r < 2) return Rgb{200, 40, 40};
                         return (col < 17 && r >= 8) ? row.patch : Rgb{120, 120, 120};
                     }};
        auto bgx = Classify(f, Ref{0x02000000, {120, 120, 120}}, kDone);
        int32_t seen = 0;
        for (const auto& g : bgx->regions()) {
            if (g->m_u8Rgb[0] != row.patch.r) continue;
            ++seen;
            EXPECT_EQ(g->m_uCells, 34u);
            EXPECT_EQ(g->m_iLabel, row.label) << int(row.patch.r);
        }
        EXPECT_EQ(seen, 1) << int(row.patch.r);
        EXPECT_EQ(bgx->ref_count(), row.ref_count) << int(row.patch.r);
    }
}

}  // namespace
