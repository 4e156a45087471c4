// Cursor placement on a shared screen's frame and the follow-cursor viewport.
#include <gtest/gtest.h>

#include "orrery/orrery/source/render/as_cursor_geometry.h"

using namespace Orrery;

namespace {

TEST(AsCursorGeometry, PlacementScalesFromTheSharersScreenToTheFrame) {
    // A 32 x 32 image drawn at 64 x 64 with its hot spot at (4, 8), on a
    // 1920 x 1080 screen sent as 960 x 540.
    AsCursorPlacement in{{1000, 500}, {4, 8}, {32, 32}, {64, 64}, {1920, 1080}, {960, 540}};
    OrreryRect r;
    ASSERT_TRUE(PlaceAsCursor(in, &r));
    EXPECT_EQ(r.x, 496);  // (1000 - 8) / 2
    EXPECT_EQ(r.y, 242);  // (500 - 16) / 2
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.height, 32);
    // Without a reference size there is nothing to scale by: no cursor.
    in.reference[0] = 0;
    EXPECT_FALSE(PlaceAsCursor(in, &r));
}

TEST(AsCursorGeometry, FollowKeepsTheCursorInTheMarginsAndTheWindowInThePicture) {
    struct follow_case {
        OrreryPoint viewport, position;
        bool moves;
        OrreryPoint want;
    } cases[] = {
        {{0, 0}, {500, 300}, false, {0, 0}},        // inside the inner 70 %
        {{0, 0}, {600, 300}, true, {112, 0}},       // right beyond it: scrolls to the margin
        {{0, 0}, {1279, 719}, true, {1280, 720}},   // the far corner: stops at the picture's edge
        {{1280, 720}, {0, 0}, true, {0, 0}},        // back to the origin
    };
    for (const auto& c : cases) {
        AsFollowView in{{1280, 720}, 2.0f, c.viewport, c.position, {1280, 720}, {1280, 720}};
        OrreryPoint v{-1, -1};
        EXPECT_EQ(FollowAsCursor(in, &v), c.moves) << c.position.x << "," << c.position.y;
        if (c.moves) {
            EXPECT_EQ(v.x, c.want.x);
            EXPECT_EQ(v.y, c.want.y);
            // The cursor lies inside the margins of the new view.
            const int32_t px = c.position.x * 2, py = c.position.y * 2;
            EXPECT_GE(px - v.x, 0);
            EXPECT_LE(px - v.x, 1280);
            EXPECT_GE(py - v.y, 0);
            EXPECT_LE(py - v.y, 720);
        }
    }
    // A picture smaller than the window is centred.
    AsFollowView small{{1280, 720}, 1.0f, {0, 0}, {10, 10}, {640, 360}, {640, 360}};
    OrreryPoint v;
    ASSERT_TRUE(FollowAsCursor(small, &v));
    EXPECT_EQ(v.x, -320);
    EXPECT_EQ(v.y, -180);
    small.frame_size[0] = 0;
    EXPECT_FALSE(FollowAsCursor(small, &v));
}

}  // namespace
