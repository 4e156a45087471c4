/*
 * Checks the integer rectangle helpers against values worked out by hand. Each test feeds literal
 * rectangles to a helper and compares position and size through one shared check. The cases lean
 * on the edges: borders, rounding, targets larger than the rectangle, and calls that must leave
 * their outputs alone.
 */
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/geometry.h"

namespace {

using namespace Orrery;

void ExpectRect(const OrreryRect& r, int32_t x, int32_t y, int32_t w, int32_t h) {
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
}

TEST(Geometry, RotationInsideAPicture) {
    struct Case {
        int32_t degrees;
        OrreryRect expected;
        int32_t width, height;
    };
    // The turned rectangle is placed in the turned picture. For 90 degrees x is 480 - 20 - 50 =
    // 410 and y is the old x, 10; 45 is no quarter turn, so nothing changes.
    const Case cases[] = {
        {90, {410, 10, 50, 100}, 480, 640},
        {180, {530, 410, 100, 50}, 640, 480},
        {270, {20, 530, 50, 100}, 480, 640},
        {45, {10, 20, 100, 50}, 640, 480},
    };
    for (const auto& c : cases) {
        int32_t w = 640, h = 480;
        OrreryRect r{10, 20, 100, 50};
        Rotate(c.degrees, &w, &h, &r);
        SCOPED_TRACE(c.degrees);
        ExpectRect(r, c.expected.x, c.expected.y, c.expected.width, c.expected.height);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST(Geometry, AspectPlacement) {
    const OrreryRect square{0, 0, 640, 640};
    ExpectRect(FitAspect({1920, 1080}, square), 0, 140, 640, 360);
    // Filling keeps the height: 640 * 1920 / 1080 rounds to 1138, and (640 - 1138) / 2 puts x at
    // -249.
    ExpectRect(FillAspect({1920, 1080}, square), -249, 0, 1138, 640);
    ExpectRect(FitAspectUnsigned({1920, 1080}, square), 0, 140, 640, 360);
    // Portrait source: the height is kept when fitting.
    ExpectRect(FitAspect({1080, 1920}, square), 140, 0, 360, 640);
    // Within 0.01 of the rectangle's aspect: unchanged, whatever the sizes.
    const OrreryRect wide{5, 7, 1280, 720};
    ExpectRect(FitAspect({1921, 1080}, wide), 5, 7, 1280, 720);
    ExpectRect(FillAspect({16, 9}, wide), 5, 7, 1280, 720);
}

TEST(Geometry, IntersectionAndContainment) {
    OrreryRect out{1, 2, 3, 4};
    EXPECT_FALSE(Intersect({0, 0, 10, 10}, {10, 0, 5, 5}, &out)) << "touching edges";
    ExpectRect(out, 1, 2, 3, 4);
    // The overlap runs from 5 to 10 across and from 0 to 5 down.
    ASSERT_TRUE(Intersect({0, 0, 10, 10}, {5, -5, 10, 10}, &out));
    ExpectRect(out, 5, 0, 5, 5);

    const OrreryRect r{0, 0, 10, 10};
    EXPECT_FALSE(r.Contains({0, 5})) << "on the border";
    EXPECT_FALSE(r.Contains({10, 5}));
    EXPECT_TRUE(r.Contains({1, 9}));
}

TEST(Geometry, MappingAndClipping) {
    // Scales are 2 across and 0.5 down: x = 10 + 50 * 2, y = 10 + 50 * 0.5, and the height 12.5
    // rounds up to 13.
    ExpectRect(MapBetween({0, 0, 100, 100}, {10, 10, 200, 50}, {50, 50, 25, 25}), 110, 35, 50, 13);

    OrreryRect src{0, 0, 100, 100}, dst{0, 0, 200, 200};
    ASSERT_TRUE(IntersectAndMap(&src, {50, 50, 100, 100}, &dst));
    ExpectRect(src, 50, 50, 50, 50);
    ExpectRect(dst, 100, 100, 100, 100);
    OrreryRect untouched{0, 0, 1, 1};
    EXPECT_FALSE(IntersectAndMap(&src, {500, 500, 1, 1}, &untouched));
    ExpectRect(untouched, 0, 0, 1, 1);
}

TEST(Geometry, MovingRectanglesIntoPlace) {
    const OrreryRect outer{0, 0, 100, 100};
    ExpectRect(outer.ClampInto({90, -5, 20, 20}), 80, 0, 20, 20);
    ExpectRect(outer.ClampInto({10, 10, 120, 50}), -10, 10, 120, 50);  // wider: centred
    ExpectRect(outer.MoveToContainPoint({150, -20}), 50, -20, 100, 100);
    // The far edge counts as reachable here, so y becomes 100, while Contains rejects a point on
    // the border.
    const OrreryPoint clamped = outer.ClampPoint({-3, 140});
    EXPECT_EQ(clamped.x, 0);
    EXPECT_EQ(clamped.y, 100);

    const OrreryRect view{0, 0, 50, 50};
    // The view moves only as far as needed: the target ends at 80, and 80 - 50 = 30.
    ExpectRect(view.CoverRect({60, 10, 20, 20}), 30, 0, 50, 50);
    ExpectRect(view.CoverRect({0, 0, 80, 20}), 15, 0, 50, 50);  // wider target: centred on it

    OrreryRect r{10, 10, 20, 20};
    r.Inflate(2, 3);
    ExpectRect(r, 8, 7, 24, 26);
    r.Transpose();
    ExpectRect(r, 7, 8, 26, 24);
    // Halves round up: 7 * 0.5 = 3.5 becomes 4.
    r.Scale(0.5f, 0.25f);
    ExpectRect(r, 4, 2, 13, 6);
}

}  // namespace
