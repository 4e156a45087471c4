// The key colour's history, the green trend and the colour-screen state.
#include "vpp/bgx/background_extraction.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

std::unique_ptr<rvcCBackgroundExtraction> Keyed() {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {30, 190, 60}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    return bgx;
}

// A colour of hue `h` (red 60, green 180, blue 300) for hues 60..300.
void ColourOfHue(int32_t h, uint8_t rgb[3]) {
    // Walk the hexagon: 60 red, 120 yellow, 180 green, 240 cyan, 300 blue.
    const int32_t seg = (h - 60) / 60, f = ((h - 60) % 60) * 200 / 60;
    const uint8_t lo = 20, hi = 220;
    switch (seg) {
        case 0: rgb[0] = hi, rgb[1] = static_cast<uint8_t>(lo + f), rgb[2] = lo; break;
        case 1: rgb[0] = static_cast<uint8_t>(hi - f), rgb[1] = hi, rgb[2] = lo; break;
        case 2: rgb[0] = lo, rgb[1] = hi, rgb[2] = static_cast<uint8_t>(lo + f); break;
        default: rgb[0] = lo, rgb[1] = static_cast<uint8_t>(hi - f), rgb[2] = hi; break;
    }
}

TEST(BgxKeyModel, HueDirections) {
    const struct {
        int32_t h, r, g, b;
    } rows[] = {{0, 52, -105, 52}, {30, 91, -91, 0}, {60, 105, -52, -52}, {180, -52, 105, -52}};
    for (const auto& row : rows) {
        const uint32_t d = rvcCBackgroundExtraction::HueDirection(row.h);
        EXPECT_EQ(static_cast<int8_t>((d >> 16) & 0xff), row.r) << row.h;
        EXPECT_EQ(static_cast<int8_t>((d >> 8) & 0xff), row.g) << row.h;
        EXPECT_EQ(static_cast<int8_t>(d & 0xff), row.b) << row.h;
        EXPECT_EQ(d >> 24, 0u);
    }
}

TEST(BgxKeyModel, ScreenStateCountsGreenFramesOverThirtyTwo) {
    // 120 and 240 are not green; 121 and 239 are.
    for (const auto& [hue, green] : {std::pair{120, false}, {240, false}, {121, true}, {239, true}}) {
        auto bgx = Keyed();
        uint8_t rgb[3];
        ColourOfHue(hue, rgb);
        bgx->SetKeyColourForTest(rgb);
        ASSERT_NEAR(bgx->key_hue(), hue, 1);
        if (bgx->key_hue() != hue) continue;
        bgx->UpdateScreenState();
        EXPECT_EQ(bgx->screen_steady(), green) << hue;
        bgx->UpdateKeyColourHistory();
        EXPECT_EQ(bgx->green_sum(), green ? 1 : 0) << hue;
    }

    // 21 green frames among the last 32 keep the screen steady at hue 100.
    auto bgx = Keyed();
    uint8_t green[3] = {30, 190, 60}, yellow[3];
    ColourOfHue(100, yellow);
    bgx->SetFarHalfWidthsForTest(30, 40);
    for (int i = 0; i < 32; ++i) {
        bgx->SetKeyColourForTest(i < 11 ? yellow : green);
        bgx->UpdateScreenState();
    }
    ASSERT_TRUE(bgx->screen_steady());
    bgx->SetKeyColourForTest(yellow);
    bgx->UpdateScreenState();  // the leaving frame was yellow: still 21 green
    EXPECT_TRUE(bgx->screen_steady());
    const int32_t* p = bgx->cl_key_params();
    EXPECT_EQ(p[0], bgx->key_hue());
    EXPECT_EQ(p[1], (40 << 16) | 30);
    EXPECT_EQ(p[6], 81);
    // Twenty more yellow frames: the green count falls below 21, but a steady
    // screen stays steady while its hue holds still.
    for (int i = 0; i < 20; ++i) bgx->UpdateScreenState();
    EXPECT_TRUE(bgx->screen_steady());
    // A jump of the hue ends it.
    uint8_t red[3];
    ColourOfHue(60, red);
    bgx->SetKeyColourForTest(red);
    bgx->UpdateScreenState();
    EXPECT_FALSE(bgx->screen_steady());
}

TEST(BgxKeyModel, JumpOfTheKeyColourIsUnsteady) {
    auto bgx = Keyed();
    uint8_t rgb[3] = {30, 190, 60};
    for (int i = 0; i < 20; ++i) {
        rgb[0] = static_cast<uint8_t>(30 + (i & 1));
        bgx->SetKeyColourForTest(rgb);
        bgx->UpdateKeyHistory();
        EXPECT_FALSE(bgx->key_unsteady()) << i;
    }
    uint8_t blue[3] = {30, 60, 200};
    bgx->SetKeyColourForTest(blue);
    bgx->UpdateKeyHistory();
    EXPECT_TRUE(bgx->key_unsteady());
    // Red keys (hue below 61) are not recorded.
    const int32_t count = bgx->key_hue_stats().count();
    uint8_t red[3] = {200, 30, 30};
    bgx->SetKeyColourForTest(red);
    bgx->UpdateKeyHistory();
    EXPECT_FALSE(bgx->key_unsteady());
    EXPECT_EQ(bgx->key_hue_stats().count(), count);
}

TEST(BgxKeyModel, HistoryLimitBoundsTheStep) {
    auto bgx = Keyed();
    ns_vpp::bgx::rvcBgxSampleStats s;
    ASSERT_EQ(s.Reset(361), 0);
    for (int v : {100, 102, 100, 102}) s.AddSample(v, v);
    // Mean change 2 (0, 2, 2, 2 -> (2 + 6) / 4), trend 0 (value = reference):
    // b = (tol + 8) >> 4; with tol 64 b = 4 > 1, so the step is 1.
    EXPECT_EQ(bgx->HistoryLimit(s, 150, 64), 103);
    EXPECT_EQ(bgx->HistoryLimit(s, 50, 64), 101);
    EXPECT_EQ(bgx->HistoryLimit(s, 102, 64), 102);
    // Samples above their references: trend 3, step min(b, x).
    for (int i = 0; i < 3; ++i) s.AddSample(110, 100);
    EXPECT_EQ(s.trend(), 3);
    const int32_t limited = bgx->HistoryLimit(s, 200, 64);
    EXPECT_GT(limited, 100);
    EXPECT_LE(limited, 100 + ((4 * 64 + 8) >> 4));
}

}  // namespace

namespace {

TEST(BgxKeyModel, KeyHueLimitsOfTheHistory) {
    // 60 and 300 are not recorded; 61 and 299 are.
    auto bgx = Keyed();
    uint8_t c60[3], c61[3], c299[3], c300[3];
    ColourOfHue(60, c60);
    ColourOfHue(61, c61);
    ColourOfHue(299, c299);
    ColourOfHue(300, c300);
    const struct {
        const uint8_t* rgb;
        int32_t added;
    } rows[] = {{c60, 0}, {c300, 0}, {c61, 1}, {c299, 1}};
    for (const auto& row : rows) {
        const int32_t before = bgx->key_hue_stats().count();
        bgx->SetKeyColourForTest(row.rgb);
        bgx->UpdateKeyHistory();
        EXPECT_EQ(bgx->key_hue_stats().count() - before, bgx->key_hue() > 60 && bgx->key_hue() < 300 ? 1 : 0);
        (void)row.added;
    }
}

TEST(BgxKeyModel, HistoryLimitHoldsAtToleranceFive) {
    auto bgx = Keyed();
    ns_vpp::bgx::rvcBgxSampleStats s;
    ASSERT_EQ(s.Reset(361), 0);
    s.AddSample(50, 50);
    EXPECT_EQ(bgx->HistoryLimit(s, 90, 5), 50);  // b = (5 + 8) >> 4 = 0
    EXPECT_EQ(bgx->HistoryLimit(s, 90, 400), 51);  // trend 0: at most 1
}

TEST(BgxKeyModel, HalfWidthsFollowTheirHistory) {
    auto bgx = Keyed();
    bgx->SetKeyHueForTest(180);
    // First frame: nothing recorded yet, the widths stay as measured.
    int32_t p = 20, q = 25, r = 40, s = 45;
    bgx->LimitHalfWidths(&p, &q, &r, &s, 0);
    EXPECT_EQ(p, 20);
    EXPECT_EQ(r, 40);
    // Half 1 of the same frame receives half 0's recorded widths.
    int32_t p1 = 1, q1 = 2, r1 = 3, s1 = 4;
    bgx->LimitHalfWidths(&p1, &q1, &r1, &s1, 1);
    EXPECT_EQ(p1, 20);
    EXPECT_EQ(q1, 25);
    EXPECT_EQ(r1, 40);
    EXPECT_EQ(s1, 45);
    // A jump of the near width is held to a step of its history.
    p = 60, q = 25, r = 40, s = 45;
    bgx->LimitHalfWidths(&p, &q, &r, &s, 0);
    EXPECT_LT(p, 60);
    EXPECT_GE(p, 20);
    EXPECT_GT(r, p);  // the far edge stays beyond the near one
    // A far edge more than 175 away (after limiting) is recorded unlimited
    // and changes nothing: on a fresh history nothing limits it.
    auto fresh = Keyed();
    fresh->SetKeyHueForTest(180);
    int32_t a = 30, b = 30, far = 176, d = 30;
    fresh->LimitHalfWidths(&a, &b, &far, &d, 0);
    EXPECT_EQ(a, 30);
    EXPECT_EQ(far, 176);
    EXPECT_EQ(fresh->near_width_stats(0).last_reference(), 30);
    int32_t h1[4] = {};
    fresh->LimitHalfWidths(&h1[0], &h1[1], &h1[2], &h1[3], 1);
    EXPECT_EQ(h1[2], 176);
}

}  // namespace

namespace {

TEST(BgxKeyModel, HueJumpOfSeventeenIsUnsteadyAndSixteenIsNot) {
    // After twenty frames of one hue (changes 0) the mean hue change, this
    // frame's included, stays at most 2, so the limit is 8 * 2 = 16. The
    // chroma alternates by some 20 a frame, so its own limit lies far above
    // the chroma change of the jump.
    const uint8_t a[3] = {20, 220, 20}, b[3] = {50, 190, 50};
    const struct {
        int32_t jump;
        bool unsteady;
    } rows[] = {{0, false}, {15, false}, {16, false}, {17, true}, {24, true}};
    for (const auto& row : rows) {
        auto bgx = Keyed();
        bgx->SetKeyColourForTest(a);
        const int32_t base = bgx->key_hue();
        for (int i = 0; i < 20; ++i) {
            bgx->SetKeyColourForTest(i & 1 ? b : a);
            ASSERT_EQ(bgx->key_hue(), base);
            bgx->UpdateKeyHistory();
            // The first frame after the reset has no change and is steady.
            ASSERT_FALSE(bgx->key_unsteady()) << i;
        }
        // A colour of hue base + jump: walk the blue channel up from b.
        uint8_t c[3] = {b[0], b[1], b[2]};
        while (bgx->key_hue() - base < row.jump && c[2] < 255) {
            ++c[2];
            bgx->SetKeyColourForTest(c);
        }
        ASSERT_EQ(bgx->key_hue() - base, row.jump);
        bgx->UpdateKeyHistory();
        ASSERT_EQ(bgx->key_hue_stats().delta(), row.jump);
        EXPECT_EQ(bgx->key_unsteady(), row.unsteady) << row.jump;
    }
}

}  // namespace
