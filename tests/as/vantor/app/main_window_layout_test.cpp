// The main window's rules: fitting to content, resize limits, hit-test zones,
// the activation counter and the title suffix.
#include <gtest/gtest.h>

#include "as/vantor/app/main_window_layout.h"
#include "compat/window/messages.h"

using namespace compat::win;

namespace {

const rect work{0, 0, 1920, 1040};

TEST(MainWindowLayout, FittingGrowsSmallContentToTwoThirdsOfTheWorkArea) {
    struct fit_case {
        const char* name;
        int32_t w, h;
        rect expected;
        float aspect;
    };
    const std::vector<fit_case> cases = {
        {"800 x 400 grows by 1.6", 800, 400, {100, 100, 1380, 740}, 2.0f},
        {"1280 x 720 is two thirds wide already", 1280, 720, {100, 100, 1380, 820}, 1280.0f / 720.0f},
        {"too tall shrinks to the work area", 1000, 2080, {100, 100, 600, 1140}, 1000.0f / 2080.0f},
        {"too wide shrinks to the work area", 3840, 1000, {100, 100, 2020, 600}, 3.84f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fit_result r = fit_to_content(c.w, c.h, WS_POPUP, 0, work, {100, 100, 1024, 768});
        EXPECT_EQ(r.window, c.expected);
        EXPECT_FLOAT_EQ(r.aspect, c.aspect);
        EXPECT_TRUE(r.changed);
    }
    fit_result same = fit_to_content(1280, 720, WS_POPUP, 0, work, {100, 100, 1380, 820});
    EXPECT_FALSE(same.changed);
}

TEST(MainWindowLayout, SizingKeepsTheMinimumAndTheAspect) {
    const rect current{100, 100, 900, 500};  // 800 x 400, aspect 2
    // Dragging the bottom edge down by 100: the width follows on both sides.
    EXPECT_EQ(limit_sizing({100, 100, 900, 600}, current, 2.0f), (rect{0, 100, 1000, 600}));
    // Dragging the bottom edge up past the minimum stops at 120 high.
    rect low = limit_sizing({100, 100, 900, 150}, current, 2.0f);
    EXPECT_EQ(low.height(), 120);
    EXPECT_EQ(low.top, 100);
    EXPECT_EQ(low.width(), 240);
    // Dragging the right edge: the height follows at the top and the bottom.
    EXPECT_EQ(limit_sizing({100, 100, 700, 500}, current, 2.0f), (rect{100, 150, 700, 450}));
    // Narrower than trunc(2 x 120) from the left edge: the right edge stays.
    rect narrow = limit_sizing({800, 100, 900, 500}, current, 2.0f);
    EXPECT_EQ(narrow.right, 900);
    EXPECT_EQ(narrow.width(), 240);
    // No change at all.
    EXPECT_EQ(limit_sizing(current, current, 2.0f), current);
}

TEST(MainWindowLayout, HitTestZonesCoverTheBorderAndTheRest) {
    auto zones = hit_test_zones({100, 100, 500, 400}, 5);
    struct probe {
        point p;
        int code;
    };
    for (const probe& p : std::vector<probe>{{{100, 100}, HTTOPLEFT}, {{300, 102}, HTTOP}, {{499, 100}, HTTOPRIGHT},
                                             {{100, 200}, HTLEFT}, {{499, 200}, HTRIGHT}, {{100, 399}, HTBOTTOMLEFT},
                                             {{300, 399}, HTBOTTOM}, {{499, 399}, HTBOTTOMRIGHT},
                                             {{300, 200}, HTCAPTION}, {{500, 200}, HTERROR}, {{99, 99}, HTERROR}}) {
        EXPECT_EQ(hit_test(zones, p.p), p.code) << p.p.x << "," << p.p.y;
    }
}

TEST(MainWindowLayout, ActivationRunsWhileAnySourceIsOn) {
    int starts = 0, stops = 0, resets = 0, clears = 0;
    activation_counter counter({[&] { ++resets; }, [&] { ++starts; }, [&] { ++stops; }, [&] { ++clears; }});
    EXPECT_TRUE(counter.activate(true, 2));
    EXPECT_FALSE(counter.activate(true, 2));
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(counter.is_active(6));  // two sources on
    EXPECT_FALSE(counter.activate(false, 6));
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(counter.is_active(6));
    EXPECT_FALSE(counter.is_active(5));  // no kind-1 source
    EXPECT_TRUE(counter.activate(false, 6));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(clears, 1);
    EXPECT_FALSE(counter.activate(false, 6));  // nothing on
    EXPECT_FALSE(counter.activate(false, 1));

    counter.activate(true, 1);
    counter.activate(true, 0);
    counter.activate(true, 0);
    EXPECT_FALSE(counter.activate(false, 6));  // no kind-2 source
    EXPECT_TRUE(counter.activate(false, 9));   // forced stop
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(stops, 2);
    EXPECT_FALSE(counter.is_active(1));
}

TEST(MainWindowLayout, TitleTakesOneSuffixUntilReset) {
    window_title title;
    auto first = title.apply(u"iPhone", 6, u"air render");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, u"air render - iPhone");
    EXPECT_FALSE(title.apply(u"iPad", 4, *first));  // the first suffix stays
    EXPECT_FALSE(title.apply(nullptr, 3, *first));
    auto reset = title.apply(nullptr, 0, *first);
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, u"Share iPhone/iPad Screen");
    std::u16string long_name(300, u'x');
    auto cut = title.apply(long_name.c_str(), long_name.size(), *reset);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 255u);
}

}  // namespace
