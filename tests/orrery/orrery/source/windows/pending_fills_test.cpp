// Waiting fills against fills done when asked: seeded random sequences of
// fills (each its own value) and opaque drawing (each its own value, drawn at
// once) over a grid of old pixels. The waiting form notes each step first and
// settles when there is no room, as the draw contexts do, and settles at the
// end. The grids must be equal, and one settling may paint no pixel twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orrery/orrery/source/windows/pending_fills.h"

using namespace Orrery;
using compat::win::rect;

namespace {

constexpr int32_t kW = 40, kH = 30;
constexpr uint32_t kOld = 0xDEAD;

struct grid {
    std::vector<uint32_t> cells = std::vector<uint32_t>(kW * kH, kOld);
    std::vector<int> paints = std::vector<int>(kW * kH, 0);
    void paint(const rect& r, uint32_t v, bool count = false) {
        for (int32_t y = std::max(0, r.top); y < std::min(kH, r.bottom); ++y)
            for (int32_t x = std::max(0, r.left); x < std::min(kW, r.right); ++x) {
                cells[y * kW + x] = v;
                if (count) ++paints[y * kW + x];
            }
    }
};

// Within the grid, as the draw contexts clip what they note to their target.
rect random_rect(std::mt19937& rng) {
    std::uniform_int_distribution<int32_t> pos(0, kW), len(0, 25);
    const int32_t x = pos(rng), y = pos(rng);
    return compat::win::intersect({x, y, x + len(rng), y + len(rng)}, {0, 0, kW, kH});
}

TEST(PendingFills, GiveThePixelsOfFillsDoneWhenAsked) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 500; ++trial) {
        struct step {
            bool fill;
            rect area;
            uint32_t value;
        };
        std::vector<step> steps;
        // A frame: mostly a clear of everything first, then window backgrounds
        // and pictures; sometimes long runs that overflow the notes.
        if (trial % 3 != 0) steps.push_back({true, {0, 0, kW, kH}, 1});
        const int count = static_cast<int>(rng() % (trial % 10 == 0 ? 80 : 30));
        for (int i = 0; i < count; ++i) {
            const bool fill = rng() % 3 == 0;
            steps.push_back({fill, random_rect(rng), static_cast<uint32_t>(100 + i)});
            if (trial % 7 == 0 && i == count / 2) steps.push_back({true, {0, 0, kW, kH}, 2});
        }

        grid want;
        for (const step& s : steps) want.paint(s.area, s.value);

        grid got;
        CPendingFills fills;
        auto paint = [&](const rect& r, uint32_t v) {
            EXPECT_FALSE(r.empty());
            got.paint(r, v, true);
        };
        // One settling paints a pixel once at most.
        auto settle = [&] {
            fills.Settle(paint);
            EXPECT_LE(*std::max_element(got.paints.begin(), got.paints.end()), 1) << "trial " << trial;
            std::fill(got.paints.begin(), got.paints.end(), 0);
        };
        for (const step& s : steps) {
            if (s.fill) {
                if (!fills.Fill(s.area, s.value)) {
                    settle();
                    ASSERT_TRUE(fills.Fill(s.area, s.value));
                }
            } else {
                if (!fills.Cover(s.area)) settle();
                got.paint(s.area, s.value);  // opaque drawing happens at once
            }
        }
        settle();
        EXPECT_FALSE(fills.Pending());
        ASSERT_EQ(got.cells, want.cells) << "trial " << trial;
    }
}

TEST(PendingFills, ACoveredFrameIsNeverPaintedAndDroppedFillsAreForgotten) {
    CPendingFills fills;
    int painted = 0;
    auto paint = [&](const rect& r, uint32_t) { painted += r.width() * r.height(); };
    // The clear, the wall's background, four windows' backgrounds and their pictures.
    ASSERT_TRUE(fills.Fill({0, 0, 8, 6}, 1));
    ASSERT_TRUE(fills.Fill({0, 0, 8, 6}, 2));
    for (int i = 0; i < 4; ++i) {
        const rect q{(i % 2) * 4, (i / 2) * 3, (i % 2) * 4 + 4, (i / 2) * 3 + 3};
        ASSERT_TRUE(fills.Fill(q, 3));
        ASSERT_TRUE(fills.Cover(q));
    }
    fills.Settle(paint);
    EXPECT_EQ(painted, 0);
    // Drawing with no fill waiting notes nothing.
    EXPECT_TRUE(fills.Cover({0, 0, 1, 1}));
    EXPECT_FALSE(fills.Pending());
    ASSERT_TRUE(fills.Fill({0, 0, 4, 4}, 1));
    fills.Drop();
    fills.Settle(paint);
    EXPECT_EQ(painted, 0);
}

}  // namespace
