// Rectangle conversions and the quarter-turn world transforms.
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/windows/rect_transforms.h"

using namespace Orrery;

namespace {

struct rect_case {
    OrreryRect in;
    RECT out;
};

// A negative size marks a mirrored rectangle whose x or y is its last pixel, so the exclusive edge
// lies one further. x = 100 with width -100 gives left 101 and right 100 - 100 + 1 = 1. Left
// greater than right is what lets the way back restore the sign.
TEST(RectTransforms, ConvertsBothWaysIncludingMirroredRectangles) {
    const rect_case cases[] = {
        {{10, 20, 30, 40}, {10, 20, 40, 60}},
        {{100, 5, -100, 10}, {101, 5, 1, 15}},
        {{639, 0, -640, 480}, {640, 0, 0, 480}},
        {{0, 9, 4, -10}, {0, 10, 4, 0}},
    };
    for (const auto& c : cases) {
        RECT r;
        OrreryRectToRECT(c.in, &r);
        EXPECT_EQ(r, c.out);
        OrreryRect back;
        RECTToOrreryRect(r, &back);
        EXPECT_TRUE(back.Equals(c.in)) << back.x << "," << back.y << "," << back.width << "," << back.height;
    }
}

TEST(RectTransforms, MirrorsOnlyForFlagsEqualToOne) {
    // Mirroring moves the origin to the last pixel and negates the size: 0 + 640 - 1 = 639.
    OrreryRect r{0, 0, 640, 480};
    ApplyMirrorToRect(1, 0, &r);
    EXPECT_TRUE(r.Equals({639, 0, -640, 480}));
    RECT w;
    OrreryRectToRECT(r, &w);
    EXPECT_EQ(w, (RECT{640, 0, 0, 480}));
    OrreryRect same{3, 4, 5, 6};
    ApplyMirrorToRect(2, -1, &same);
    EXPECT_TRUE(same.Equals({3, 4, 5, 6}));
    // The vertical case works alike: 4 + 6 - 1 = 9.
    ApplyMirrorToRect(0, 1, &same);
    EXPECT_TRUE(same.Equals({3, 9, 5, -6}));
}

// Applies the transform to a row vector, so m21 carries y into x and m12 carries x into y.
void map(const XFORM& t, float x, float y, float* ox, float* oy) {
    *ox = x * t.m11 + y * t.m21 + t.dx;
    *oy = x * t.m12 + y * t.m22 + t.dy;
}

TEST(RectTransforms, QuarterTurnsMapTheUnitSquare) {
    struct corner_case {
        int32_t rotation, h, v;
        float x, y, ex, ey;
    };
    const corner_case cases[] = {
        {2, 0, 0, 0, 0, 1, 1},  // half turn: (0,0) to (1,1)
        {1, 0, 0, 0, 0, 1, 0},  // quarter turn clockwise: top-left to top-right
        {3, 0, 0, 0, 0, 0, 1},
        {5, 0, 0, 0.25f, 0.5f, 0.25f, 0.5f},  // other codes: identity
        {0, 1, 0, 0, 0, 1, 0},                // horizontal mirror
        {0, 0, 1, 0, 0, 0, 1},                // vertical mirror
        {1, 1, 0, 0, 0, 0, 0},                // quarter turn then mirror: a transpose
    };
    for (const auto& c : cases) {
        XFORM t;
        ASSERT_NE(BuildRotationXform(c.rotation, c.h, c.v, &t), 0);
        float x, y;
        map(t, c.x, c.y, &x, &y);
        EXPECT_FLOAT_EQ(x, c.ex) << c.rotation << " " << c.h << " " << c.v;
        EXPECT_FLOAT_EQ(y, c.ey) << c.rotation << " " << c.h << " " << c.v;
    }
}

// A clockwise turn with a horizontal mirror is a transpose, its own inverse, and so is the
// opposite turn with a vertical mirror. The half turn keeps its flags. Comparing bytes demands
// identical floats, including the sign of zero.
TEST(RectTransforms, InverseExchangesQuarterTurnsAndMirrors) {
    XFORM a, b;
    BuildInverseRotationXform(1, 1, 0, &a);
    BuildRotationXform(3, 0, 1, &b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    BuildInverseRotationXform(2, 1, 0, &a);
    BuildRotationXform(2, 1, 0, &b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

}  // namespace
