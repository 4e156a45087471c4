// What the window calls leave as the last error: a window that does not exist
// gives ERROR_INVALID_WINDOW_HANDLE everywhere; a window that exists but does
// not fit the call gives the call's own error.
#include <gtest/gtest.h>

#include <functional>

#include "compat/window/backend.h"
#include "compat/window/paint.h"
#include "compat/window/timers.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using namespace window_test;

namespace {

// Checks how window functions fail and how they treat extreme coordinates. The first test runs
// tables of calls, first against a destroyed window and then against a live one that does not suit
// the call, and compares the last error after each; it ends with calls from a thread that does not
// own the window. The second creates and moves windows with positions and sizes at the limits of
// 32-bit integers and compares the resulting rectangles. Both use this procedure, which leaves
// each message to default handling.
lresult plain_proc(hwnd w, uint32_t message, wparam wp, lparam lp) { return def_window_proc(w, message, wp, lp); }

// The functions report failure differently, some with false and some with 0. Each row turns its
// own failure value into true, so one loop can check them all.
struct error_case {
    const char* name;
    std::function<bool(hwnd)> call;  // true: the call failed
    uint32_t error;
};

TEST(WindowErrors, EveryCallNamesTheFault) {
    select_backend(backend_choice::headless);
    ensure_class("WindowErrorsTest", plain_proc);
    hwnd gone = create_window(0, "WindowErrorsTest", u"gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // The handle keeps its old nonzero value but no longer names a window, which is the state the
    // first table needs.
    ASSERT_TRUE(destroy_window(gone));
    hwnd plain = create_window(0, "WindowErrorsTest", u"plain", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    // A valid surface, so that the window is the only thing wrong in the calls that take pixels.
    surface pixels(4, 4);
    rect r;
    // A missing window is reported ahead of other problems: update_layered_window gives the handle
    // error here, although it gives ERROR_INVALID_PARAMETER for a live window that is not layered.
    // For send_message and get_window_long a 0 can also be a proper answer, so there the last
    // error is the real check.
    const std::vector<error_case> missing = {
        {"post_message", [](hwnd w) { return !post_message(w, WM_USER, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
        {"send_message", [](hwnd w) { return send_message(w, WM_USER, 0, 0) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
        {"send_notify_message", [](hwnd w) { return !send_notify_message(w, WM_USER, 0, 0); },
         ERROR_INVALID_WINDOW_HANDLE},
        {"set_timer", [](hwnd w) { return set_timer(w, 1, 100) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
        {"kill_timer", [](hwnd w) { return !kill_timer(w, 1); }, ERROR_INVALID_WINDOW_HANDLE},
        {"invalidate_rect", [](hwnd w) { return !invalidate_rect(w, nullptr, false); }, ERROR_INVALID_WINDOW_HANDLE},
        {"present", [&](hwnd w) { return !present(w, pixels, pixels.bounds(), {0, 0}); },
         ERROR_INVALID_WINDOW_HANDLE},
        {"get_window_rect", [&](hwnd w) { return !get_window_rect(w, r); }, ERROR_INVALID_WINDOW_HANDLE},
        {"get_client_rect", [&](hwnd w) { return !get_client_rect(w, r); }, ERROR_INVALID_WINDOW_HANDLE},
        {"set_window_pos", [](hwnd w) { return !set_window_pos(w, nullptr, 1, 1, 5, 5, 0); },
         ERROR_INVALID_WINDOW_HANDLE},
        {"get_window_long", [](hwnd w) { return get_window_long(w, GWL_STYLE) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
        {"set_window_long", [](hwnd w) { return set_window_long(w, GWLP_USERDATA, 5) == 0; },
         ERROR_INVALID_WINDOW_HANDLE},
        {"set_prop", [](hwnd w) { return !set_prop(w, "Vantor", 1); }, ERROR_INVALID_WINDOW_HANDLE},
        {"set_layered_window_attributes", [](hwnd w) { return !set_layered_window_attributes(w, 0, 10, LWA_ALPHA); },
         ERROR_INVALID_WINDOW_HANDLE},
        {"update_layered_window",
         [&](hwnd w) { return !update_layered_window(w, nullptr, nullptr, &pixels, {0, 0}, 255, ULW_ALPHA); },
         ERROR_INVALID_WINDOW_HANDLE},
        {"destroy_window", [](hwnd w) { return !destroy_window(w); }, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left; otherwise its identical error would satisfy this row
        // even if the call set none.
        set_last_error(ERROR_SUCCESS);
        EXPECT_TRUE(c.call(gone));
        EXPECT_EQ(last_error(), c.error);
    }

    // The window exists in these rows, so the fault lies in an argument or in the window's kind.
    // The two layered calls fail because plain was created without WS_EX_LAYERED.
    const std::vector<error_case> unfit = {
        {"set_prop without a name", [](hwnd w) { return !set_prop(w, "", 1); }, ERROR_INVALID_PARAMETER},
        {"get_window_long of no index", [](hwnd w) { return get_window_long(w, 12345) == 0; },
         ERROR_INVALID_PARAMETER},
        {"set_window_long of no index", [](hwnd w) { return set_window_long(w, 12345, 1) == 0; },
         ERROR_INVALID_PARAMETER},
        {"layered attributes of a window that is not layered",
         [](hwnd w) { return !set_layered_window_attributes(w, 0, 10, LWA_ALPHA); }, ERROR_INVALID_PARAMETER},
        {"layered pixels of a window that is not layered",
         [&](hwnd w) { return !update_layered_window(w, nullptr, nullptr, &pixels, {0, 0}, 255, ULW_ALPHA); },
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : unfit) {
        SCOPED_TRACE(c.name);
        set_last_error(ERROR_SUCCESS);
        EXPECT_TRUE(c.call(plain));
        EXPECT_EQ(last_error(), c.error);
    }

    // Another thread's window: the owner thread alone sets its timers and destroys it.
    ui_thread other;
    // The error is read inside the function, on the thread that made the call. If the call worked,
    // 0 comes back and the comparison fails.
    EXPECT_EQ(other.call([&] { return set_timer(plain, 1, 100) == 0 ? last_error() : 0u; }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(other.call([&] { return destroy_window(plain) ? 0u : last_error(); }), ERROR_ACCESS_DENIED);
    // And the calls that work still do.
    EXPECT_TRUE(set_prop(plain, "Vantor", 1));
    EXPECT_EQ(get_prop(plain, "Vantor"), 1);
    // Returns the value held before, which is 0 for a new window; the next line reads back the 7.
    EXPECT_EQ(set_window_long(plain, GWLP_USERDATA, 7), 0);
    EXPECT_EQ(get_window_long(plain, GWLP_USERDATA), 7);
    EXPECT_TRUE(destroy_window(plain));
}

}  // namespace

namespace {

// Positions and sizes at the ends of the 32-bit range: the window is kept
// within the layer's coordinate limit (a negative size counts as 0) and every
// call on it goes on working.
TEST(WindowGeometry, ExtremePositionsAndSizesAreClampedNotOverflowed) {
    select_backend(backend_choice::headless);
    ensure_class("WindowGeometryTest", plain_proc);
    const int32_t lim = coordinate_limit;
    // Input is position and size, while expected holds edges: left, top, right, bottom. In the
    // third row x becomes -lim and the width of -1 counts as 0, so left and right are both -lim,
    // while 5 + 10 gives the bottom of 15. In the fourth, position and size are each cut to lim,
    // so the far edges are 2 * lim. The last row is in range and stays as given: -3 + 30 = 27 and
    // -4 + 40 = 36.
    struct row {
        int32_t x, y, w, h;
        rect expected;
    } rows[] = {
        {INT32_MAX, 0, 100, 100, {lim, 0, lim + 100, 100}},
        {0, INT32_MAX, 100, 100, {0, lim, 100, lim + 100}},
        {INT32_MIN + 1, 5, -1, 10, {-lim, 5, -lim, 15}},
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, {lim, lim, 2 * lim, 2 * lim}},
        {-3, -4, 30, 40, {-3, -4, 27, 36}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        hwnd made = create_window(0, "WindowGeometryTest", u"made", WS_POPUP | WS_BORDER, r.x, r.y, r.w, r.h, nullptr,
                                  nullptr);
        ASSERT_NE(made, nullptr);
        rect got;
        ASSERT_TRUE(get_window_rect(made, got));
        EXPECT_EQ(got, r.expected);
        // Starts with an ordinary rectangle and gets the extreme one from move_window, so creating
        // and moving must agree on the same limits.
        hwnd moved = create_window(0, "WindowGeometryTest", u"moved", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
        ASSERT_TRUE(move_window(moved, r.x, r.y, r.w, r.h, true));
        ASSERT_TRUE(get_window_rect(moved, got));
        EXPECT_EQ(got, r.expected);
        // A child far inside: its screen position saturates instead of wrapping.
        hwnd child = create_window(0, "WindowGeometryTest", u"child", WS_CHILD | WS_BORDER, INT32_MAX, INT32_MAX,
                                   INT32_MAX, INT32_MAX, made, nullptr);
        ASSERT_NE(child, nullptr);
        // Opposite extremes on the two axes. Just the success of both conversions is checked, as a
        // saturated point need not convert back to itself.
        point p{INT32_MAX, INT32_MIN};
        EXPECT_TRUE(client_to_screen(child, p));
        EXPECT_TRUE(screen_to_client(child, p));
        ASSERT_TRUE(get_window_rect(child, got));
        // If the addition of position and width wrapped around, right would turn negative and fall
        // below left.
        EXPECT_LE(got.left, got.right);
        ASSERT_TRUE(get_client_rect(child, got));
        // The border is taken off the window's size, and what remains must not go below zero.
        EXPECT_GE(got.right, 0);
        EXPECT_TRUE(invalidate_rect(made, nullptr, true));
        EXPECT_TRUE(destroy_window(moved));
        // Takes the child along, so the child has no destroy call of its own.
        EXPECT_TRUE(destroy_window(made));
    }
}

}  // namespace
