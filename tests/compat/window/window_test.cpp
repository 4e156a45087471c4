// Windows: creation and destruction messages, properties, geometry and
// z-order, cross-thread changes, painting and the display model.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <latch>

#include "compat/window/backend.h"
#include "compat/window/detail/state.h"
#include "compat/window/display.h"
#include "compat/window/paint.h"
#include "compat/window/window_object.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using namespace window_test;

namespace {

// Creates windows on the headless backend and checks the messages they get, their geometry and
// stacking, and the pixels they end up with. Most tests use tracking_proc, which logs what it
// receives in g_seen and paints in one fixed colour, so a test can tell painted pixels from
// background or presented ones by reading them back. The fixture resets the log and the refusal
// switch before each test. Other threads take part through ui_thread, which owns windows and runs
// functions handed to it, or through plain threads that present pixels.
recorder g_seen;
// Atomic because the procedure runs on whichever thread owns the window, while tests set it from
// their own.
std::atomic<int> g_refuse{0};  // 1: refuse WM_NCCREATE, 2: fail WM_CREATE
void* g_create_param = nullptr;

// Logs a message before acting on it, so refused creations and messages sent from within default
// handling appear as well, in the order received.
lresult tracking_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    g_seen.add(message);
    switch (message) {
    case WM_NCCREATE:
        if (g_refuse.load() == 1) return 0;
        // For WM_NCCREATE, lp points to the creation data, which carries the caller's pointer from
        // the last argument of create_window.
        g_create_param = reinterpret_cast<create_struct*>(lp)->create_param;
        break;
    case WM_CREATE:
        if (g_refuse.load() == 2) return -1;
        return 0;
    case WM_PAINT: {
        paint_session ps(w);
        // Larger than any window the paint tests use, so what limits the fill is the session's
        // clipping to the invalid part.
        ps.context().fill_rect({0, 0, 1000, 1000}, rgb(10, 20, 30));
        return 0;
    }
    default: break;
    }
    return def_window_proc(w, message, wp, lp);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        select_backend(backend_choice::headless);
        // Class backgrounds are given as a system colour number plus one, which leaves 0 free to
        // mean no background. This one appears as white in the pixel checks.
        ensure_class("TrackingWindow", tracking_proc, CS_DBLCLKS, COLOR_WINDOW + 1);
        g_seen.clear();
        g_refuse.store(0);
    }
};

TEST_F(WindowTest, CreationSendsItsMessagesInOrder) {
    int marker = 0;
    // The class is registered as "TrackingWindow": the lookup ignores case, and get_class_name
    // later gives the registered spelling.
    hwnd w = create_window(0, "trackingwindow", u"title", WS_POPUP | WS_VISIBLE, 10, 20, 300, 200, nullptr, &marker);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(g_create_param, &marker);
    // WM_NCCREATE and WM_CREATE come first since either can still stop the creation. The show
    // message and the position pair follow because the window is created visible. WM_PAINT is
    // absent: it is fetched from the queue, and nothing pumps here.
    EXPECT_EQ(g_seen.seen(), (std::vector<uint32_t>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW,
                                                    WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
    EXPECT_EQ(get_window_text(w), u"title");
    EXPECT_EQ(get_class_name(w), "TrackingWindow");
    EXPECT_EQ(get_window_thread_id(w), current_thread_id());
    EXPECT_TRUE(is_window_visible(w));
    EXPECT_EQ(get_foreground_window(), w);
    destroy_window(w);
}

TEST_F(WindowTest, RefusedCreationGivesNoWindow) {
    g_refuse.store(1);
    EXPECT_EQ(create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr), nullptr);
    g_refuse.store(2);
    EXPECT_EQ(create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr), nullptr);
    // The log is not cleared between the two attempts, so this counts the WM_DESTROY messages of
    // both together.
    EXPECT_EQ(g_seen.count(WM_DESTROY), 2u);
    EXPECT_EQ(create_window(0, "NoSuchClass", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr), nullptr);
    EXPECT_EQ(last_error(), ERROR_CANNOT_FIND_WND_CLASS);
    window_class again;
    // Differs from the registered name in case alone and still counts as a duplicate.
    again.name = "TRACKINGWINDOW";
    again.proc = tracking_proc;
    EXPECT_FALSE(register_class(again));
    EXPECT_EQ(last_error(), ERROR_CLASS_ALREADY_EXISTS);
}

// Stores the window with each message, because the three windows of the test share one procedure.
std::vector<std::pair<hwnd, uint32_t>> g_destroy_order;
lresult destroy_order_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    if (message == WM_DESTROY || message == WM_NCDESTROY) g_destroy_order.emplace_back(w, message);
    return def_window_proc(w, message, wp, lp);
}

TEST_F(WindowTest, DestructionTakesOwnedWindowsAndChildren) {
    ensure_class("DestroyOrder", destroy_order_proc);
    g_destroy_order.clear();
    hwnd owner = create_window(0, "DestroyOrder", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr);
    hwnd child = create_window(0, "DestroyOrder", u"", WS_CHILD, 0, 0, 50, 50, owner, nullptr);
    // Names the child as its parent, but a WS_POPUP window is owned and not contained, and its
    // owner becomes the child's top-level window.
    hwnd owned = create_window(0, "DestroyOrder", u"", WS_POPUP, 0, 0, 20, 20, child, nullptr);
    EXPECT_EQ(get_parent(child), owner);
    EXPECT_EQ(get_window_owner(owned), owner);  // the owner is always the top-level window
    EXPECT_TRUE(is_child(owner, child));
    ui_thread other;
    EXPECT_FALSE(other.call([owner] { return destroy_window(owner); }));
    // A second call on the same thread, so it sees the error that the refused destroy left there.
    EXPECT_EQ(other.call([] { return last_error(); }), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(destroy_window(owner));
    using P = std::pair<hwnd, uint32_t>;
    // Owned windows go completely before the owner starts. The owner's WM_DESTROY comes while its
    // child still exists, and its WM_NCDESTROY comes after the child is gone, so cleanup that
    // needs the children belongs in WM_DESTROY.
    EXPECT_EQ(g_destroy_order, (std::vector<P>{{owned, WM_DESTROY}, {owned, WM_NCDESTROY}, {owner, WM_DESTROY},
                                               {child, WM_DESTROY}, {child, WM_NCDESTROY}, {owner, WM_NCDESTROY}}));
    EXPECT_FALSE(is_window(owner));
    EXPECT_FALSE(is_window(child));
    EXPECT_FALSE(is_window(owned));
}

TEST_F(WindowTest, PropertiesAndWindowData) {
    hwnd w = create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // A missing property reads as 0, so a stored 0 could not be told from none. The tests
    // therefore store 1.
    EXPECT_EQ(get_prop(w, "Vantor"), 0);
    EXPECT_TRUE(set_prop(w, "Vantor", 1));
    // The second name begins with the first; the checks below show that removing one leaves the
    // other alone.
    EXPECT_TRUE(set_prop(w, "Vantor-Close", 1));
    EXPECT_EQ(get_prop(w, "Vantor"), 1);
    EXPECT_EQ(remove_prop(w, "Vantor-Close"), 1);
    EXPECT_EQ(get_prop(w, "Vantor-Close"), 0);
    EXPECT_EQ(remove_prop(w, "Vantor-Close"), 0);
    // Another thread reads properties without involving the owner.
    ui_thread other;
    EXPECT_EQ(other.call([w] { return get_prop(w, "Vantor"); }), 1);
    int object = 0;
    EXPECT_EQ(set_window_long(w, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&object)), 0);
    EXPECT_EQ(get_window_long(w, GWLP_USERDATA), reinterpret_cast<std::intptr_t>(&object));
    // WS_POPUP is the top bit of a 32-bit value, so the wider signed result is narrowed to
    // uint32_t before comparing, which drops any sign extension.
    EXPECT_EQ(static_cast<uint32_t>(get_window_long(w, GWL_STYLE)), WS_POPUP);
    EXPECT_TRUE(set_window_text(w, u"Share iPhone/iPad Screen"));
    EXPECT_EQ(get_window_text(w), u"Share iPhone/iPad Screen");
    char16_t buffer[6];
    // The count of 6 includes the terminating zero, so five characters fit and the answer is 5,
    // without the terminator.
    EXPECT_EQ(send_message(w, WM_GETTEXT, 6, reinterpret_cast<lparam>(buffer)), 5);
    EXPECT_EQ(std::u16string(buffer), u"Share");
    std::u16string title = u"Share iPhone/iPad Screen";
    EXPECT_EQ(find_window("TrackingWindow", &title), w);
    destroy_window(w);
    EXPECT_FALSE(set_prop(w, "Vantor", 1));
}

TEST_F(WindowTest, GeometryOfFramesChildrenAndClientAreas) {
    uint32_t style = WS_POPUP | WS_CAPTION | WS_THICKFRAME;
    rect wanted{0, 0, 400, 300};
    rect outer = wanted;
    // Grows the rectangle from the wanted client area to the whole frame. Its left and top may
    // move off 0, so only its width and height are passed on.
    adjust_window_rect_ex(outer, style, false, 0);
    hwnd w = create_window(0, "TrackingWindow", u"", style, 50, 60, outer.width(), outer.height(), nullptr, nullptr);
    rect client, wr;
    ASSERT_TRUE(get_client_rect(w, client));
    // The round trip: a window created with the adjusted size has exactly the client area asked
    // for.
    EXPECT_EQ(client, (rect{0, 0, 400, 300}));
    ASSERT_TRUE(get_window_rect(w, wr));
    EXPECT_EQ(wr, (rect{50, 60, 50 + outer.width(), 60 + outer.height()}));
    hwnd child = create_window(0, "TrackingWindow", u"", WS_CHILD | WS_VISIBLE, 10, 20, 100, 50, w, nullptr);
    point p{0, 0};
    client_to_screen(child, p);
    point c{0, 0};
    client_to_screen(w, c);
    // A child's position counts from its parent's client area, so the frame and caption are
    // already contained in c.
    EXPECT_EQ(p, (point{c.x + 10, c.y + 20}));
    screen_to_client(w, p);
    EXPECT_EQ(p, (point{10, 20}));
    // The hit tests below need a window on screen; it was created hidden.
    show_window(w, SW_SHOW);
    // The child covers 10 to 110 across and 20 to 70 down in client coordinates, so (15, 25) hits
    // it and (200, 200) falls through to the parent.
    EXPECT_EQ(window_from_point({c.x + 15, c.y + 25}), child);
    EXPECT_EQ(window_from_point({c.x + 200, c.y + 200}), w);
    EXPECT_EQ(window_from_point({5000, 5000}), nullptr);
    destroy_window(w);
}

TEST_F(WindowTest, PositionChangesSendTheirMessages) {
    hwnd w = create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr);
    pump();
    struct pos_case {
        const char* name;
        int32_t x, y, cx, cy;
        uint32_t flags;
        std::vector<uint32_t> expected;
    };
    // The cases share one window and build on each other: "nothing changes" works because "both"
    // has just left it at 1, 2 with size 3 by 4. Where SWP_NOSIZE or SWP_NOMOVE is set, the zeros
    // in that pair are ignored. Inserting or reordering rows changes what the later ones expect.
    const std::vector<pos_case> cases = {
        {"move", 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE}},
        {"size", 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_SIZE}},
        {"both", 1, 2, 3, 4, SWP_NOZORDER, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}},
        {"nothing changes", 1, 2, 3, 4, SWP_NOZORDER, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}},
        {"no changing message", 5, 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOSENDCHANGING, {WM_WINDOWPOSCHANGED, WM_MOVE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        ASSERT_TRUE(set_window_pos(w, nullptr, c.x, c.y, c.cx, c.cy, c.flags));
        EXPECT_EQ(g_seen.seen(), c.expected);
    }
    rect wr;
    get_window_rect(w, wr);
    // The position 5, 5 comes from the last case and the size 3 by 4 still from "both", which
    // gives 5 + 3 = 8 and 5 + 4 = 9.
    EXPECT_EQ(wr, (rect{5, 5, 8, 9}));
    destroy_window(w);
}

TEST_F(WindowTest, ZOrderKeepsTopmostWindowsInFront) {
    hwnd a = create_window(0, "TrackingWindow", u"a", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    hwnd top = create_window(WS_EX_TOPMOST, "TrackingWindow", u"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    hwnd b = create_window(0, "TrackingWindow", u"b", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // Lists front to back and skips windows the test did not create, so others on the desktop do
    // not disturb the comparison.
    auto order = [&] {
        std::vector<hwnd> out;
        for (hwnd h : top_level_windows())
            if (h == a || h == b || h == top) out.push_back(h);
        return out;
    };
    // A new window goes to the front of its own group, so b is ahead of a, but both stay behind
    // the topmost window although b was created later.
    EXPECT_EQ(order(), (std::vector<hwnd>{top, b, a}));
    set_window_pos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(order(), (std::vector<hwnd>{top, a, b}));
    // Moves b into the topmost group, ahead of the window already there.
    set_window_pos(b, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(order(), (std::vector<hwnd>{b, top, a}));
    // Back among the plain windows b lands at their front, ahead of a, and not at its old place.
    set_window_pos(b, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(order(), (std::vector<hwnd>{top, b, a}));
    set_window_pos(top, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(order(), (std::vector<hwnd>{top, b, a}));  // still in front of every plain window
    // The style bit was set and cleared by the z-order calls alone.
    EXPECT_EQ(get_window_long(b, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    for (hwnd h : {a, b, top}) destroy_window(h);
}

TEST_F(WindowTest, OtherThreadsChangeWindowsThroughTheOwner) {
    ui_thread owner;
    hwnd w = owner.call([] { return create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr); });
    // Synchronous: done when the call returns.
    ASSERT_TRUE(set_window_pos(w, nullptr, 7, 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    rect wr;
    // Queries from this thread answer directly, even though another thread owns the window.
    get_window_rect(w, wr);
    EXPECT_EQ(wr.left, 7);
    EXPECT_FALSE(show_window(w, SW_SHOWNOACTIVATE));  // answers the earlier visibility
    EXPECT_TRUE(is_window_visible(w));
    // Asynchronous forms are applied when the owner serves its queue.
    std::latch hold(1), holding(1);
    std::thread blocker([&] {
        owner.call([&] {
            holding.count_down();
            hold.wait();
            return 0;
        });
    });
    // From here the owner cannot serve its queue, so the two asynchronous requests must stay
    // pending.
    holding.wait();
    EXPECT_TRUE(show_window_async(w, SW_HIDE));
    EXPECT_TRUE(set_window_pos(w, nullptr, 70, 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_ASYNCWINDOWPOS));
    // Both requests reported success, yet neither has taken effect while the owner is held.
    EXPECT_TRUE(is_window_visible(w));
    get_window_rect(w, wr);
    EXPECT_EQ(wr.left, 7);
    hold.count_down();
    blocker.join();
    // Polls for both results together, as the owner applies the two requests some time after its
    // release.
    EXPECT_TRUE(wait_until([&] {
        rect now;
        get_window_rect(w, now);
        return !is_window_visible(w) && now.left == 70;
    }));
    // Only the owning thread may destroy a window.
    owner.call([w] { return destroy_window(w); });
}

TEST_F(WindowTest, PaintComesWhenIdleAndOnlyForInvalidVisibleWindows) {
    hwnd w = create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 64, 48, nullptr, nullptr);
    pump();
    msg m;
    rect part{4, 4, 20, 10};
    invalidate_rect(w, &part, false);
    EXPECT_FALSE(peek_message(m, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE));  // hidden: no paint
    show_window(w, SW_SHOWNA);
    // PM_NOREMOVE is used just to see that a paint is due; the session below answers it without
    // the window procedure.
    ASSERT_TRUE(peek_message(m, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE));
    EXPECT_EQ(m.window, w);
    {
        // Nothing is drawn inside, so the pixels read afterwards show the class background and not
        // the procedure's fill. Closing the session validates the window, which ends the paint
        // requests.
        paint_session ps(w);
        EXPECT_EQ(ps.paint_rect(), (rect{0, 0, 64, 48}));  // showing invalidated all of it
        EXPECT_FALSE(ps.erase());  // the class background erased it
    }
    surface pixels;
    ASSERT_TRUE(read_window_pixels(w, pixels));
    EXPECT_EQ(pixels.pixel(30, 30), 0xffffffffu);  // white background
    EXPECT_FALSE(peek_message(m, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE));
    invalidate_rect(w, &part, false);
    rect update;
    // Reads the invalid area without validating it, so the pump that follows still has a paint to
    // do.
    ASSERT_TRUE(get_update_rect(w, update));
    EXPECT_EQ(update, part);
    pump();  // the procedure fills everything it may: only the invalid part changes
    read_window_pixels(w, pixels);
    // The invalid part runs from (4, 4) to (20, 10): (5, 5) lies in it and takes the fill, while
    // (30, 30) keeps the white background.
    EXPECT_EQ(pixels.pixel(5, 5), pixel_of(rgb(10, 20, 30)));
    EXPECT_EQ(pixels.pixel(30, 30), 0xffffffffu);
    EXPECT_FALSE(get_update_rect(w, update));
    validate_rect(w, nullptr);
    destroy_window(w);
}

TEST_F(WindowTest, ChildrenDrawIntoTheirParentsPixels) {
    hwnd parent = create_window(0, "TrackingWindow", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 40, 40,
                                nullptr, nullptr);
    hwnd child = create_window(0, "TrackingWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 10, 10, parent, nullptr);
    pump();
    surface pixels;
    // The child owns no pixels of its own to compare; what it drew is read from the top-level
    // window.
    read_window_pixels(parent, pixels);
    EXPECT_EQ(pixels.pixel(15, 15), pixel_of(rgb(10, 20, 30)));  // the child's fill
    EXPECT_EQ(pixels.pixel(5, 5), pixel_of(rgb(10, 20, 30)));    // the parent's fill
    // Presenting from another thread lands at the child's place only.
    surface red(30, 30);
    // At 30 by 30 the red surface is larger than the 10 by 10 child, so it would spill over unless
    // cut to the child.
    red.fill(pixel_of(rgb(255, 0, 0)));
    // Joined straight away, so the pixels are in place before they are read.
    std::thread([&] { EXPECT_TRUE(present(child, red, red.bounds(), {0, 0})); }).join();
    read_window_pixels(parent, pixels);
    // The child covers 10 to 19 on both axes: (19, 19) is its last pixel, and (20, 20) and (9, 9)
    // are the nearest diagonal neighbours outside it.
    EXPECT_EQ(pixels.pixel(19, 19), pixel_of(rgb(255, 0, 0)));
    EXPECT_EQ(pixels.pixel(20, 20), pixel_of(rgb(10, 20, 30)));
    EXPECT_EQ(pixels.pixel(9, 9), pixel_of(rgb(10, 20, 30)));
    destroy_window(parent);
}

// A picture made row by row into the window lands exactly where the same
// picture presented from a surface does: clipped by a child (the parent clips
// its children), moved by the destination point, cut at the window's edge.
TEST_F(WindowTest, RowsPresentedLandWhereASurfaceWould) {
    // Wider than the 40 by 40 window, so its right side is cut off even when placed at the origin.
    surface picture(50, 30);
    // Puts the row and column into the colour, so each pixel is unique and a shift by one shows
    // up: column 3 of row 2 is 0xff000203. Columns stay below 50 and so fit in the low byte.
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 50; ++x) picture.row(y)[x] = 0xff000000u | static_cast<uint32_t>(y << 8 | x);
    struct placement {
        point dst;
    };
    // The negative values cut the picture at the window's left or top edge; the others move it
    // inwards.
    for (const placement& p : {placement{{0, 0}}, placement{{-7, 3}}, placement{{12, -5}}}) {
        SCOPED_TRACE(p.dst.x);
        surface by_surface, by_rows;
        // Route 0 presents the finished surface and route 1 supplies the rows on request. Each
        // gets a fresh pair of windows, so pixels left by the first cannot hide a gap in the
        // second.
        for (int route = 0; route < 2; ++route) {
            hwnd parent = create_window(0, "TrackingWindow", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 40,
                                        40, nullptr, nullptr);
            hwnd child = create_window(0, "TrackingWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 10, 10, parent, nullptr);
            pump();
            if (route == 0) {
                ASSERT_TRUE(present(parent, picture, picture.bounds(), p.dst));
                read_window_pixels(parent, by_surface);
            } else {
                std::vector<int32_t> rows_asked;
                // The callback fills count pixels of row y starting at column x, which may be just
                // part of a row. The checks inside hold the requests to the 50 columns the picture
                // has, since the copy reads straight from its memory.
                ASSERT_TRUE(present_rows(parent, size{50, 30}, p.dst, [&](int32_t y, int32_t x, int32_t count, uint32_t* out) {
                    rows_asked.push_back(y);
                    ASSERT_GE(x, 0);
                    ASSERT_LE(x + count, 50);
                    std::copy_n(picture.row(y) + x, count, out);
                }));
                EXPECT_FALSE(rows_asked.empty());
                read_window_pixels(parent, by_rows);
            }
            (void)child;
            destroy_window(parent);
        }
        // Checked before the pixel loops, which use one surface's size to index both.
        ASSERT_EQ(by_rows.width(), by_surface.width());
        ASSERT_EQ(by_rows.height(), by_surface.height());
        for (int32_t y = 0; y < by_rows.height(); ++y)
            for (int32_t x = 0; x < by_rows.width(); ++x)
                ASSERT_EQ(by_rows.pixel(x, y), by_surface.pixel(x, y)) << x << "," << y;
        // The child's pixels are its own fill, the rest the picture's.
        EXPECT_EQ(by_rows.pixel(15, 15), pixel_of(rgb(10, 20, 30)));
    }
}

// A renderer asked to redraw in the window's paint presents while the paint
// session is open (the video window does so); the end of the paint must not
// bring back what the window showed when the paint began.
TEST_F(WindowTest, PixelsPresentedDuringAPaintOutliveItsEnd) {
    hwnd parent = create_window(0, "TrackingWindow", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 40, 40,
                                nullptr, nullptr);
    hwnd child = create_window(0, "TrackingWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, parent, nullptr);
    pump();
    // old_fill equals the colour tracking_proc paints with, so the parent and the child's starting
    // state look alike.
    const uint32_t old_fill = pixel_of(rgb(10, 20, 30)), painted = pixel_of(rgb(0, 0, 255));
    surface red(20, 20);
    red.fill(pixel_of(rgb(255, 0, 0)));
    struct step {
        const char* name;
        bool other_thread;  // a drawing thread presents, or the paint itself
        bool paint_draws;   // the paint also fills the child's top-left 5x5 after the present
    };
    for (const step& s : {step{"present on the painting thread", false, false},
                          step{"present from another thread", true, false},
                          step{"present, then the paint draws a part", false, true}}) {
        SCOPED_TRACE(s.name);
        surface grey(20, 20);
        grey.fill(old_fill);
        // Puts the child back to the old colour before each case; otherwise red left by the case
        // before could pass for a successful present.
        ASSERT_TRUE(present(child, grey, grey.bounds(), {0, 0}));
        invalidate_rect(child, nullptr, false);
        {
            // The session's closing brace is the moment under test, so the pixels are read only
            // after this block.
            paint_session ps(child);
            ASSERT_TRUE(ps.ok());
            // The painting thread waits in join with the session open, so present has to finish
            // without any help from it.
            if (s.other_thread) std::thread([&] { EXPECT_TRUE(present(child, red, red.bounds(), {0, 0})); }).join();
            else EXPECT_TRUE(present(child, red, red.bounds(), {0, 0}));
            // Drawn in child coordinates, so it covers 10 to 14 in the parent. That is why (10,
            // 10) and (14, 14) change to blue while (16, 16) and (29, 29) stay red.
            if (s.paint_draws) ps.context().fill_rect({0, 0, 5, 5}, rgb(0, 0, 255));
        }
        surface pixels;
        read_window_pixels(parent, pixels);
        EXPECT_EQ(pixels.pixel(29, 29), pixel_of(rgb(255, 0, 0)));
        EXPECT_EQ(pixels.pixel(16, 16), pixel_of(rgb(255, 0, 0)));
        EXPECT_EQ(pixels.pixel(10, 10), s.paint_draws ? painted : pixel_of(rgb(255, 0, 0)));
        EXPECT_EQ(pixels.pixel(14, 14), s.paint_draws ? painted : pixel_of(rgb(255, 0, 0)));
        EXPECT_EQ(pixels.pixel(5, 5), old_fill);  // the parent, outside the child
    }
    destroy_window(parent);
}

TEST_F(WindowTest, LayeredWindowsKeepOpacityAndPixels) {
    hwnd plain = create_window(0, "TrackingWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // Fails because the window lacks WS_EX_LAYERED, which the next one is created with.
    EXPECT_FALSE(set_layered_window_attributes(plain, 0, 250, LWA_ALPHA));
    hwnd layered = create_window(WS_EX_LAYERED, "TrackingWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    ASSERT_TRUE(set_layered_window_attributes(layered, 0, 250, LWA_ALPHA));
    uint8_t alpha = 0;
    uint32_t flags = 0;
    // The colour key is not wanted, and passing null for it is allowed.
    ASSERT_TRUE(get_layered_window_attributes(layered, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 250);
    EXPECT_EQ(flags, LWA_ALPHA);
    surface image(50, 20);
    image.fill(0x80400000u);  // premultiplied half-transparent red
    point at{300, 200};
    size sz{50, 20};
    // Sets position, size and pixels in one call, so the 10 by 10 window becomes 50 by 20 at (300,
    // 200).
    ASSERT_TRUE(update_layered_window(layered, &at, &sz, &image, {0, 0}, 255, ULW_ALPHA));
    rect wr;
    get_window_rect(layered, wr);
    EXPECT_EQ(wr, (rect{300, 200, 350, 220}));
    surface pixels;
    read_window_pixels(layered, pixels);
    // Compares the whole surface, so the alpha must come through unchanged too.
    EXPECT_EQ(pixels, image);
    // Such a window keeps its pixels: showing it paints nothing over them.
    show_window(layered, SW_SHOWNA);
    invalidate_rect(layered, nullptr, true);
    msg m;
    EXPECT_FALSE(peek_message(m, layered, WM_PAINT, WM_PAINT, PM_NOREMOVE));
    read_window_pixels(layered, pixels);
    EXPECT_EQ(pixels, image);
    destroy_window(plain);
    destroy_window(layered);
}

TEST_F(WindowTest, DisplayModelAnswersMonitorQueries) {
    // Two monitors side by side, each with a 40 pixel strip outside its work area. They differ in
    // height and dpi, so an answer taken from the wrong one is noticed. The first acts as the
    // primary monitor.
    display_model model;
    model.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
    model.monitors.push_back({{1920, 0, 3840, 1200}, {1920, 0, 3840, 1160}, 144, "two"});
    // Its left edge at 2000 puts it wholly on the second monitor, which starts at 1920.
    hwnd w = create_window(0, "TrackingWindow", u"", WS_POPUP, 2000, 100, 300, 200, nullptr, nullptr);
    pump();
    g_seen.clear();
    {
        // Installs the model for this block and tells the windows at once: the message is counted
        // before anything is pumped.
        scoped_display_model scope(model);
        EXPECT_EQ(g_seen.count(WM_DISPLAYCHANGE), 1u);
        monitor_info info;
        ASSERT_TRUE(get_monitor_info(monitor_from_window(w, MONITOR_DEFAULTTONEAREST), info));
        EXPECT_EQ(info.work, (rect{1920, 0, 3840, 1160}));
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(get_dpi_for_monitor(monitor_from_window(w, MONITOR_DEFAULTTONULL)), 144u);
        // Off every monitor: nearest, primary or none as asked.
        ASSERT_TRUE(get_monitor_info(monitor_from_point({5000, 50}, MONITOR_DEFAULTTONEAREST), info));
        EXPECT_EQ(info.device, "two");
        ASSERT_TRUE(get_monitor_info(monitor_from_point({5000, 50}, MONITOR_DEFAULTTOPRIMARY), info));
        EXPECT_EQ(info.flags, MONITORINFOF_PRIMARY);
        EXPECT_EQ(monitor_from_point({5000, 50}, MONITOR_DEFAULTTONULL), nullptr);
        EXPECT_EQ(get_system_metrics(SM_CXSCREEN), 1920);
        // The span over both monitors, 0 to 3840, whereas SM_CXSCREEN gives the primary's 1920
        // alone.
        EXPECT_EQ(get_system_metrics(SM_CXVIRTUALSCREEN), 3840);
        EXPECT_EQ(get_system_metrics(SM_CMONITORS), 2);
        // Reports the primary's dpi, although the test window sits on the monitor with 144.
        EXPECT_EQ(get_device_caps(LOGPIXELSY), 96);
        // Maximizing fills the work area of the window's own monitor, so the bottom edge is 1160
        // and not the full 1200.
        show_window(w, SW_SHOWMAXIMIZED);
        rect wr;
        get_window_rect(w, wr);
        EXPECT_EQ(wr, (rect{1920, 0, 3840, 1160}));
    }
    // The model's scope has ended, so these answers come from the display in force before it.
    monitor_info info;
    ASSERT_TRUE(get_monitor_info(monitor_from_point({10, 10}, MONITOR_DEFAULTTONEAREST), info));
    EXPECT_EQ(info.work, (rect{0, 0, 1920, 1040}));
    EXPECT_FALSE(get_monitor_info(nullptr, info));
    destroy_window(w);
}

// Shared by both procedures, so the order between parent and child is kept as well.
std::vector<std::pair<uint32_t, lparam>> g_mouse;
// Answering HTTRANSPARENT passes the pointer on to the window beneath. Whatever still arrives is
// logged with 0x10000 added, which marks it as the child's.
lresult transparent_child_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    if (message == WM_NCHITTEST) return HTTRANSPARENT;
    if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONUP) g_mouse.emplace_back(message + 0x10000, lp);
    return def_window_proc(w, message, wp, lp);
}
lresult mouse_parent_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    // Also logs presses on the caption, whose message number lies outside the range of the client
    // mouse messages.
    if ((message >= WM_MOUSEMOVE && message <= WM_MBUTTONUP) || message == WM_NCLBUTTONDOWN)
        g_mouse.emplace_back(message, lp);
    return def_window_proc(w, message, wp, lp);
}

TEST_F(WindowTest, PointerInputSkipsTransparentChildrenAndFindsDoubleClicks) {
    ensure_class("MouseParent", mouse_parent_proc, CS_DBLCLKS);
    ensure_class("TransparentChild", transparent_child_proc, CS_DBLCLKS);
    hwnd parent = create_window(0, "MouseParent", u"", WS_POPUP | WS_VISIBLE | WS_CAPTION, 100, 100, 200, 200,
                                nullptr, nullptr);
    hwnd child = create_window(0, "TransparentChild", u"", WS_CHILD | WS_VISIBLE, 0, 0, 150, 150, parent, nullptr);
    ASSERT_NE(child, nullptr);
    pump();
    g_mouse.clear();
    point client{0, 0};
    client_to_screen(parent, client);
    // native_mouse takes points from the window's outer corner, which is at (100, 100) on the
    // screen. Subtracting that from the client origin gives the frame's thickness, and adding 20
    // and 30 gives the wanted client point.
    point in_window{client.x - 100 + 20, client.y - 100 + 30};  // client (20, 30), over the child
    detail::native_mouse(parent, WM_LBUTTONDOWN, in_window, MK_LBUTTON);
    detail::native_mouse(parent, WM_LBUTTONUP, in_window, 0);
    // A second press at the same place soon after the first becomes WM_LBUTTONDBLCLK, since the
    // class has CS_DBLCLKS.
    detail::native_mouse(parent, WM_LBUTTONDOWN, in_window, MK_LBUTTON);
    detail::native_mouse(parent, WM_LBUTTONDOWN, {50, 5}, MK_LBUTTON);  // on the caption
    pump();
    using P = std::pair<uint32_t, lparam>;
    // Client messages carry client coordinates, but the caption press carries screen ones: (50, 5)
    // inside the window is (150, 105) on the screen. No entry has the child's mark, though the
    // first three points lie over it.
    EXPECT_EQ(g_mouse, (std::vector<P>{{WM_LBUTTONDOWN, make_lparam(20, 30)},
                                       {WM_LBUTTONUP, make_lparam(20, 30)},
                                       {WM_LBUTTONDBLCLK, make_lparam(20, 30)},
                                       {WM_NCLBUTTONDOWN, make_lparam(150, 105)}}));
    // A capturing window gets the input wherever the pointer is.
    g_mouse.clear();
    set_capture(child);
    detail::native_mouse(parent, WM_MOUSEMOVE, {190, 190}, 0);
    pump();
    ASSERT_EQ(g_mouse.size(), 1u);
    // The mark shows that the child got the move: with capture set, its HTTRANSPARENT answer no
    // longer sends input past it.
    EXPECT_EQ(g_mouse[0].first, WM_MOUSEMOVE + 0x10000);
    // Ends the capture before the window goes, so it cannot affect later input.
    release_capture();
    destroy_window(parent);
}

class counting_window final : public window_object {
public:
    int creates = 0;
    int closes = 0;
    bool finished = false;

protected:
    // Returning true means handled, with result as the answer; false passes the message on.
    // WM_CREATE is counted but passed on, so creation runs its normal course, whereas WM_CLOSE is
    // kept back and the default handling cannot destroy the window.
    bool on_message(uint32_t message, wparam, lparam, lresult& result) override {
        if (message == WM_CREATE) ++creates;
        if (message == WM_CLOSE) {
            ++closes;  // handled: the window stays
            result = 0;
            return true;
        }
        return false;
    }
    void on_final_message() override { finished = true; }
};

TEST_F(WindowTest, WindowObjectsReceiveTheirWindowsMessages) {
    // One static procedure serves each object of the class, so it has to find the right object
    // from the window; the separate close counts of a and b check this.
    ensure_class("BoundWindow", &window_object::procedure);
    counting_window a, b;
    ASSERT_NE(a.create(0, "BoundWindow", u"a", WS_POPUP, {0, 0, 10, 10}, nullptr), nullptr);
    ASSERT_NE(b.create(0, "BoundWindow", u"b", WS_POPUP, {0, 0, 10, 10}, nullptr), nullptr);
    // WM_CREATE is sent while create is still running, so the object must be tied to its window
    // before create returns.
    EXPECT_EQ(a.creates, 1);
    send_message(b.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(a.closes, 0);
    EXPECT_TRUE(is_window(b.handle()));
    // Copied beforehand because the object's own handle is null once its window is destroyed.
    hwnd gone = a.handle();
    destroy_window(gone);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_FALSE(is_window(gone));
    {
        counting_window scoped;
        scoped.create(0, "BoundWindow", u"c", WS_POPUP, {0, 0, 10, 10}, nullptr);
        // Kept for the check after the block, when the object itself no longer exists.
        gone = scoped.handle();
    }
    EXPECT_FALSE(is_window(gone));  // the object's end destroys its window
}

}  // namespace
