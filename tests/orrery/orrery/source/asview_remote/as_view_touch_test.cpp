// Touch gestures of the application-sharing view: the mouse messages each
// sequence of touch records makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/window/messages.h"
#include "orrery/orrery/source/asview/as_view_touch.h"

namespace {

using namespace compat::win;
using Orrery::ASViewPostedInput;
using Orrery::CASViewGesture;

// Plays scripted touch sequences into a CASViewGesture and compares the mouse messages it posts
// with the expected ones. run turns each touch_event into an array of touch records and hands it
// to Interpret, which converts points through to_client and appends to one list. The gesture
// object keeps state between calls, so the events of a sequence must reach the same object in
// order. The first test works through a table with a new object for each row; the second covers
// ignored records, a failing conversion and Clear.
constexpr uint32_t P = TOUCHEVENTF_PRIMARY;

// One WM_TOUCH: `fingers` records, the first the primary one at (x, y)
// screen pixels; the others are secondary and ignored.
struct touch_event {
    uint32_t flags;
    int32_t x, y;
    uint32_t time;
    uint32_t fingers = 1;
};

// The client area starts at screen (100, 50).
bool to_client(point& p) {
    // A touch at screen (200, 150) is therefore expected at client (100, 100).
    p.x -= 100;
    p.y -= 50;
    return true;
}

std::vector<ASViewPostedInput> run(CASViewGesture& g, const std::vector<touch_event>& events) {
    std::vector<ASViewPostedInput> posts;
    for (const auto& e : events) {
        std::vector<touch_input> records(e.fingers);
        // For x = 200 this gives 20099, which must still come out as pixel 200; rounding would
        // give 201 and fail the rows.
        records[0].x = e.x * 100 + 99;  // hundredths, truncated
        records[0].y = e.y * 100 + 42;
        records[0].flags = e.flags | P;
        records[0].time = e.time;
        for (uint32_t i = 1; i < e.fingers; ++i) {
            // This is pixel 99999, so a wrongly used record would show in the posted coordinates.
            // It lacks P but still counts towards the fingers passed to Interpret.
            records[i].x = 9999900;  // a second finger far away, not primary
            records[i].flags = e.flags;
            records[i].time = e.time;
        }
        g.Interpret(records.data(), e.fingers, to_client, &posts);
    }
    return posts;
}

// make_lparam packs x into the low word and y into the high word, so comparing one value checks
// both coordinates.
ASViewPostedInput at(uint32_t message, wparam wp, int32_t x, int32_t y) { return {message, wp, make_lparam(x, y)}; }

struct gesture_case {
    std::string name;
    std::vector<touch_event> events;
    std::vector<ASViewPostedInput> posts;
};

TEST(ASViewGesture, SequencesOfTouchRecordsMakeTheirMouseMessages) {
    const uint32_t D = TOUCHEVENTF_DOWN, M = TOUCHEVENTF_MOVE, U = TOUCHEVENTF_UP;
    // As a 16-bit value -120 is 0xFF88. The wheel rows expect screen coordinates, (200, 148) and
    // not (100, 98), because WM_MOUSEWHEEL carries its position that way.
    const wparam wheel_up = 0xFF880000u;  // -120 in the high word
    const wparam wheel_down = 120u << 16;
    // Rows sit on both sides of the limits. A touch lifted after 499 ms is a left click, after 500
    // ms a right click. Moving 4 pixels is still a tap; 5 is a drag, even if the finger returns. A
    // second tap lifted 499 ms after the first and 19 pixels away is a double click; 500 ms or 20
    // pixels makes another plain click.
    const std::vector<gesture_case> cases = {
        {"tap", {{D, 200, 150, 1000}, {U, 202, 152, 1499}},
         {at(WM_LBUTTONDOWN, MK_LBUTTON, 102, 102), at(WM_LBUTTONUP, MK_LBUTTON, 102, 102)}},
        {"tap with a little movement", {{D, 200, 150, 1000}, {M, 203, 150, 1100}, {M, 204, 151, 1200}, {U, 204, 151, 1300}},
         {at(WM_LBUTTONDOWN, MK_LBUTTON, 104, 101), at(WM_LBUTTONUP, MK_LBUTTON, 104, 101)}},
        {"a move of 5 pixels is no tap", {{D, 200, 150, 1000}, {M, 200, 150, 1100}, {M, 200, 155, 1200}, {U, 200, 150, 1300}},
         {at(WM_MOUSEMOVE, 0, 100, 105)}},
        {"double tap at the first point",
         {{D, 200, 150, 1000}, {U, 200, 150, 1100}, {D, 215, 165, 1300}, {U, 219, 169, 1599}},
         {at(WM_LBUTTONDOWN, MK_LBUTTON, 100, 100), at(WM_LBUTTONUP, MK_LBUTTON, 100, 100),
          at(WM_LBUTTONDBLCLK, 0, 100, 100), at(WM_LBUTTONUP, MK_LBUTTON, 100, 100)}},
        {"second tap too late", {{D, 200, 150, 1000}, {U, 200, 150, 1100}, {D, 200, 150, 1500}, {U, 200, 150, 1600}},
         {at(WM_LBUTTONDOWN, MK_LBUTTON, 100, 100), at(WM_LBUTTONUP, MK_LBUTTON, 100, 100),
          at(WM_LBUTTONDOWN, MK_LBUTTON, 100, 100), at(WM_LBUTTONUP, MK_LBUTTON, 100, 100)}},
        {"second tap too far", {{D, 200, 150, 1000}, {U, 200, 150, 1100}, {D, 220, 150, 1200}, {U, 220, 150, 1300}},
         {at(WM_LBUTTONDOWN, MK_LBUTTON, 100, 100), at(WM_LBUTTONUP, MK_LBUTTON, 100, 100),
          at(WM_LBUTTONDOWN, MK_LBUTTON, 120, 100), at(WM_LBUTTONUP, MK_LBUTTON, 120, 100)}},
        {"long press", {{D, 200, 150, 1000}, {U, 201, 150, 1500}},
         {at(WM_RBUTTONDOWN, MK_RBUTTON, 101, 100), at(WM_RBUTTONUP, MK_RBUTTON, 101, 100)}},
        {"drag moves and clicks nothing",
         {{D, 200, 150, 1000}, {M, 201, 150, 1010}, {M, 202, 150, 1020}, {M, 210, 151, 1030}, {U, 210, 151, 1040}},
         {at(WM_MOUSEMOVE, 0, 110, 101)}},
        {"two fingers moving up", {{D, 200, 150, 1000, 2}, {M, 200, 150, 1010, 2}, {M, 200, 148, 1020, 2}},
         {at(WM_MOUSEWHEEL, wheel_up, 200, 148)}},
        {"two fingers moving down, and one pixel is not enough",
         {{D, 200, 150, 1000, 2}, {M, 200, 150, 1010, 2}, {M, 200, 151, 1020, 2}, {M, 200, 154, 1030, 2}},
         {at(WM_MOUSEWHEEL, wheel_down, 200, 154)}},
        {"three fingers make nothing",
         {{D, 200, 150, 1000, 3}, {M, 200, 150, 1010, 3}, {M, 200, 140, 1020, 3}, {U, 200, 140, 1030, 3}}, {}},
    };
    for (const auto& c : cases) {
        // The rows reuse the same times and places, so a tap remembered from one row could change
        // the result of the next.
        CASViewGesture g;
        EXPECT_EQ(run(g, c.events), c.posts) << c.name;
    }
}

TEST(ASViewGesture, SecondaryRecordsAreIgnoredAndAFailedConversionStops) {
    CASViewGesture g;
    std::vector<ASViewPostedInput> posts;
    touch_input secondary[1];
    secondary[0].flags = TOUCHEVENTF_DOWN;
    g.Interpret(secondary, 1, to_client, &posts);
    secondary[0].flags = TOUCHEVENTF_UP;
    g.Interpret(secondary, 1, to_client, &posts);
    EXPECT_TRUE(posts.empty());
    touch_input tap[2];
    tap[0].flags = TOUCHEVENTF_DOWN | P;
    tap[1].flags = TOUCHEVENTF_UP | P;
    g.Interpret(tap, 1, [](point&) { return false; }, &posts);
    g.Interpret(tap + 1, 1, [](point&) { return false; }, &posts);
    EXPECT_TRUE(posts.empty());
    // Clearing forgets the last tap: the next tap is a plain click.
    std::vector<ASViewPostedInput> clicks = run(g, {{TOUCHEVENTF_DOWN, 200, 150, 1000}, {TOUCHEVENTF_UP, 200, 150, 1010}});
    g.Clear();
    // This tap lifts 100 ms after the previous one at the same point, which would be a double tap
    // had Clear not come between.
    clicks = run(g, {{TOUCHEVENTF_DOWN, 200, 150, 1100}, {TOUCHEVENTF_UP, 200, 150, 1110}});
    ASSERT_EQ(clicks.size(), 2u);
    // The count alone proves nothing, since a double tap also posts two messages, the first being
    // WM_LBUTTONDBLCLK.
    EXPECT_EQ(clicks[0].message, WM_LBUTTONDOWN);
}

}  // namespace
