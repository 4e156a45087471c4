// The share presenter's placement rule and its full/half hysteresis on a
// test clock.
#include <gtest/gtest.h>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/render/share_presenter.h"

using namespace Orrery;

namespace {

OrreryRect present(CVideoSharePresent& p, int32_t cw, int32_t ch, int32_t ww, int32_t wh, uint32_t rw, uint32_t rh) {
    const int32_t frame[2] = {cw, ch}, window[2] = {ww, wh};
    const uint32_t reference[2] = {rw, rh};
    OrreryRect dst{-1, -1, -1, -1};
    p.ComputePresentRect(frame, window, reference, &dst);
    return dst;
}

void expect_rect(const OrreryRect& got, const OrreryRect& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
}

TEST(SharePresenter, PlacementCases) {
    compat::manual_clock clock(50000);
    compat::scoped_clock_source use(clock);
    struct placement {
        int32_t cw, ch, ww, wh;
        uint32_t rw, rh;
        OrreryRect want;
    } cases[] = {
        {800, 600, 1920, 1080, 1920, 1080, {480, 180, 960, 720}},  // full: the sharer's height, limited to 720
        {1920, 1080, 1280, 720, 1920, 1080, {0, 0, 1280, 720}},    // large and too big: fitted
        {2560, 1080, 1280, 720, 2560, 1080, {0, 90, 1280, 540}},   // wider than the window
        {1600, 1200, 1280, 720, 1600, 1200, {160, 0, 960, 720}},   // narrower than the window
        // Wide: the sharer's width, limited to 1280; the height truncates
        // 1280 / (1280 / 600.0f) = 599.99994.
        {1280, 600, 1920, 1080, 2560, 1200, {320, 240, 1280, 599}},
        {0, 600, 1280, 720, 1920, 1080, {0, 0, 0, 0}},             // no frame size: nothing to place
    };
    for (const auto& c : cases) {
        CVideoSharePresent p;
        SCOPED_TRACE(std::to_string(c.cw) + "x" + std::to_string(c.ch));
        expect_rect(present(p, c.cw, c.ch, c.ww, c.wh, c.rw, c.rh), c.want);
    }
}

TEST(SharePresenter, SmallFramesSwitchToHalfAndBackWithHysteresis) {
    compat::manual_clock clock(100000);
    compat::scoped_clock_source use(clock);
    CVideoSharePresent p;
    // Below 3/8 of the limit 720: half at once, 480 x 360.
    expect_rect(present(p, 200, 150, 1920, 1080, 1920, 1080), {720, 360, 480, 360});
    EXPECT_FALSE(p.FullSize());
    // Back above 2/3 of the limit: only after 5 s in the half state.
    clock.advance_ms(5000);
    present(p, 800, 600, 1920, 1080, 1920, 1080);
    EXPECT_FALSE(p.FullSize());
    clock.advance_ms(1);
    expect_rect(present(p, 800, 600, 1920, 1080, 1920, 1080), {480, 180, 960, 720});
    EXPECT_TRUE(p.FullSize());
    // Below half the limit (but not 3/8): half only after 10 s since the last switch.
    clock.advance_ms(10000);
    present(p, 400, 300, 1920, 1080, 1920, 1080);  // 300 is between 270 and 360
    EXPECT_TRUE(p.FullSize());
    clock.advance_ms(1);
    present(p, 400, 300, 1920, 1080, 1920, 1080);
    EXPECT_FALSE(p.FullSize());
    // At half the limit (360, below 480): full again only after 10 s.
    clock.advance_ms(10000);
    present(p, 480, 360, 1920, 1080, 1920, 1080);
    EXPECT_FALSE(p.FullSize());
    clock.advance_ms(1);
    present(p, 480, 360, 1920, 1080, 1920, 1080);
    EXPECT_TRUE(p.FullSize());
}

}  // namespace
