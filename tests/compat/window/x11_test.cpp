// The X11 back-end under an Xvfb server that the test starts itself. What the
// window layer did is read back through the X server with Xlib.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "compat/window/backend.h"
#include "compat/window/cursor.h"
#include "compat/window/detail/x11_shm_image.h"
#include "compat/window/paint.h"
#include "compat/window/text.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/compat/window/xvfb_server.h"
#include "tests/support/skip_or_fail.h"

using namespace compat::win;
using namespace window_test;

namespace {

window_test::xvfb g_server;
std::string g_skip;
recorder g_seen;

constexpr int width = 320;
constexpr int height = 200;

lresult x11_test_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    g_seen.add(message);
    switch (message) {
    case WM_PAINT: {
        paint_session ps(w);
        dc& d = ps.context();
        d.fill_rect({0, 0, width / 2, height / 2}, rgb(200, 30, 30));
        d.fill_rect({width / 2, 0, width, height / 2}, rgb(30, 200, 30));
        d.fill_rect({0, height / 2, width / 2, height}, rgb(30, 30, 200));
        d.fill_rect({width / 2, height / 2, width, height}, rgb(240, 240, 240));
        static auto f = font::create({-20, FW_BOLD, false, "Segoe UI", ANTIALIASED_QUALITY});
        d.select_font(f);
        d.set_bk_mode(TRANSPARENT);
        d.set_text_color(rgb(0, 0, 0));
        d.text_out(170, 140, u"Vantor");
        return 0;
    }
    case WM_CLOSE: return 0;  // recorded only
    default: return def_window_proc(w, message, wp, lp);
    }
}

class X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!g_server.start(g_skip)) return;
        ::setenv("DISPLAY", g_server.name().c_str(), 1);
        if (!select_backend(backend_choice::x11)) g_skip = "the window layer cannot reach " + g_server.name();
        ensure_class("VantorX11Test", x11_test_proc, CS_HREDRAW | CS_VREDRAW, COLOR_WINDOW + 1);
    }
    static void TearDownTestSuite() {
        shutdown_backend();  // before the server goes
        g_server.stop();
    }
    void SetUp() override {
        if (!g_skip.empty()) VANTOR_SKIP_OR_FAIL() << g_skip;
        g_seen.clear();
    }

    hwnd make_shown_window(const std::u16string& title) {
        hwnd w = create_window(0, "VantorX11Test", title, WS_POPUP, 100, 120, width, height, nullptr, nullptr);
        if (w) show_window(w, SW_SHOW);
        return w;
    }

    // The X window of ours with this title, found through the server.
    Window find_x_window(const std::string& title) {
        Display* d = g_server.display();
        Window root_return, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    void check_painted_frame(const char* title);

    // Serves our queue until `done` holds.
    template <class Pred>
    bool pump_until(Pred done) {
        return wait_until([&] {
            pump();
            return done();
        });
    }


};

TEST_F(X11Test, MappedWindowHasItsSizeClassAndProperties) {
    EXPECT_EQ(backend_name(), "x11");
    hwnd w = make_shown_window(u"vantor x11 atoms");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(set_prop(w, "Vantor", 1));
    ASSERT_TRUE(set_prop(w, "Vantor-Close", 1));
    Display* d = g_server.display();
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] {
        xw = find_x_window("vantor x11 atoms");
        XWindowAttributes a;
        return xw && XGetWindowAttributes(d, xw, &a) && a.map_state == IsViewable;
    }));
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, xw, &a));
    EXPECT_EQ(a.width, width);
    EXPECT_EQ(a.height, height);
    EXPECT_EQ(a.x, 100);
    EXPECT_EQ(a.y, 120);
    XClassHint hint;
    ASSERT_TRUE(XGetClassHint(d, xw, &hint));
    EXPECT_STREQ(hint.res_name, "VantorX11Test");
    EXPECT_STREQ(hint.res_class, "VantorX11Test");
    XFree(hint.res_name);
    XFree(hint.res_class);
    EXPECT_EQ(g_server.cardinal(xw, "Vantor"), 1);
    EXPECT_EQ(g_server.cardinal(xw, "Vantor-Close"), 1);
    remove_prop(w, "Vantor-Close");
    EXPECT_TRUE(wait_until([&] { return !g_server.cardinal(xw, "Vantor-Close").has_value(); }));
    EXPECT_EQ(g_server.cardinal(xw, "Vantor"), 1);

    surface icon(16, 16);
    icon.fill(0xff102030u);
    send_message(w, WM_SETICON, ICON_SMALL, reinterpret_cast<lparam>(&icon));
    // The window layer writes the icon on its own connection: wait until this
    // connection sees it, as for the properties above.
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    EXPECT_TRUE(wait_until([&] {
        if (data != nullptr) XFree(data);
        data = nullptr;
        return XGetWindowProperty(d, xw, XInternAtom(d, "_NET_WM_ICON", False), 0, 1024, False, XA_CARDINAL, &type,
                                  &format, &items, &after, &data) == Success &&
               items == 2u + 16u * 16u;
    }));
    ASSERT_EQ(items, 2u + 16u * 16u);
    auto* longs = reinterpret_cast<unsigned long*>(data);
    EXPECT_EQ(longs[0], 16u);
    EXPECT_EQ(longs[2] & 0xffffffffu, 0xff102030u);  // Xlib widens 32-bit items to long
    XFree(data);
    destroy_window(w);
    EXPECT_TRUE(wait_until([&] { return find_x_window("vantor x11 atoms") == 0; }));
}

// Paints a window, then presents a frame from another thread, and reads both
// back from the server.
void X11Test::check_painted_frame(const char* title) {
    const std::u16string wide(title, title + std::strlen(title));
    hwnd w = make_shown_window(wide);
    ASSERT_NE(w, nullptr);
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] { return (xw = find_x_window(title)) != 0 && g_seen.count(WM_PAINT) > 0; }));
    surface drawn;
    ASSERT_TRUE(read_window_pixels(w, drawn));
    EXPECT_EQ(drawn.pixel(10, 10) & 0xffffff, pixel_of(rgb(200, 30, 30)) & 0xffffff);
    EXPECT_TRUE(pump_until([&] { return g_server.shows(xw, drawn); }));

    // A renderer presents from a thread of its own. A late Expose may still
    // make the window repaint itself over the frame while the loop pumps, as
    // it would between two frames of a real renderer, so each check follows a
    // fresh present.
    surface frame(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) frame.set_pixel(x, y, argb(255, x & 0xff, y & 0xff, (x ^ y) & 0xff));
    EXPECT_TRUE(pump_until([&] {
        bool presented = false;
        std::thread([&] { presented = present(w, frame, frame.bounds(), {0, 0}); }).join();
        return presented && g_server.shows(xw, frame);
    }));
    // A part of the window only (the shared segment holds just that part).
    surface part = frame;
    for (int y = 40; y < 90; ++y)
        for (int x = 30; x < 170; ++x) part.set_pixel(x, y, argb(255, 9, (x * 3) & 0xff, y & 0xff));
    EXPECT_TRUE(pump_until([&] {
        bool presented = false;
        std::thread([&] { presented = present(w, part, {30, 40, 170, 90}, {30, 40}); }).join();
        return presented && g_server.shows(xw, part);
    }));
    destroy_window(w);
}

// Xvfb takes shared-memory pictures (MIT-SHM).
TEST_F(X11Test, PaintedFrameIsWhatTheServerShows) {
    EXPECT_TRUE(detail::current_backend()->shared_memory_pictures());
    check_painted_frame("vantor x11 paint");
}

// Without shared memory (a display on another machine) pictures are sent.
TEST_F(X11Test, PaintedFrameIsWhatTheServerShowsWithoutSharedMemory) {
    shutdown_backend();
    detail::allow_x11_shared_memory(false);
    const bool selected = select_backend(backend_choice::x11);
    detail::allow_x11_shared_memory(true);
    ASSERT_TRUE(selected);
    EXPECT_FALSE(detail::current_backend()->shared_memory_pictures());
    check_painted_frame("vantor x11 paint sent");
    shutdown_backend();
    ASSERT_TRUE(select_backend(backend_choice::x11));
}

TEST_F(X11Test, ServerEventsBecomeWindowMessages) {
    hwnd w = make_shown_window(u"vantor x11 events");
    ASSERT_NE(w, nullptr);
    Display* d = g_server.display();
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] { return (xw = find_x_window("vantor x11 events")) != 0 && g_seen.count(WM_PAINT) > 0; }));

    // Expose -> WM_PAINT.
    size_t paints = g_seen.count(WM_PAINT);
    XClearArea(d, xw, 0, 0, 0, 0, True);
    XFlush(d);
    EXPECT_TRUE(pump_until([&] { return g_seen.count(WM_PAINT) > paints; }));

    // ConfigureNotify -> the new size and WM_SIZE.
    XResizeWindow(d, xw, 400, 300);
    XFlush(d);
    EXPECT_TRUE(pump_until([&] {
        rect client;
        get_client_rect(w, client);
        return client == rect{0, 0, 400, 300};
    }));
    EXPECT_GT(g_seen.count(WM_SIZE), 0u);

    // Pointer input -> WM_LBUTTONDOWN at client coordinates.
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.display = d;
    e.xbutton.window = xw;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.x = 15;
    e.xbutton.y = 25;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d, xw, False, ButtonPressMask, &e);
    XFlush(d);
    EXPECT_TRUE(pump_until([&] { return g_seen.count(WM_LBUTTONDOWN) > 0; }));

    // The window manager's close request -> WM_CLOSE.
    XEvent c{};
    c.xclient.type = ClientMessage;
    c.xclient.window = xw;
    c.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    c.xclient.format = 32;
    c.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, xw, False, NoEventMask, &c);
    XFlush(d);
    EXPECT_TRUE(pump_until([&] { return g_seen.count(WM_CLOSE) > 0; }));
    destroy_window(w);
}

// Quick moves and resizes of our own: the server reports each on the way to
// the last, and those reports must not read as the user resizing the window
// (they used to go through WM_SIZING and back to the server, which a window
// correcting its aspect there turned into ever taller windows).
TEST_F(X11Test, ReportsOfOurOwnEarlierResizesAreNotTheUsers) {
    hwnd w = make_shown_window(u"vantor x11 resizes");
    ASSERT_NE(w, nullptr);
    Display* d = g_server.display();
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] { return (xw = find_x_window("vantor x11 resizes")) != 0; }));
    pump();
    g_seen.clear();

    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(set_window_pos(w, nullptr, 100 + 3 * i, 120 + 2 * i, width + 7 * i, height + 5 * i,
                                   SWP_NOZORDER | SWP_NOACTIVATE));
    }
    const rect last{160, 160, 160 + width + 140, 160 + height + 100};
    auto server_geometry = [&] {
        Window root = 0, child = 0;
        int x = 0, y = 0;
        unsigned gw = 0, gh = 0, border = 0, depth = 0;
        if (!XGetGeometry(d, xw, &root, &x, &y, &gw, &gh, &border, &depth)) return rect{};
        XTranslateCoordinates(d, xw, root, 0, 0, &x, &y, &child);
        return rect{x, y, x + static_cast<int32_t>(gw), y + static_cast<int32_t>(gh)};
    };
    EXPECT_TRUE(pump_until([&] { return server_geometry() == last; }));
    // Every report is in by now; serve them all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_seen.count(WM_SIZING), 0u);
    rect now;
    ASSERT_TRUE(get_window_rect(w, now));
    EXPECT_EQ(now, last);
    EXPECT_EQ(server_geometry(), last);
    destroy_window(w);
}

}  // namespace

namespace {

// The current cursor is what the server shows over our windows.
TEST_F(X11Test, CurrentCursorIsShownOverTheWindows) {
    hwnd w = make_shown_window(u"vantor x11 cursor");
    ASSERT_NE(w, nullptr);
    Display* d = g_server.display();
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] { return (xw = find_x_window("vantor x11 cursor")) != 0 && g_seen.count(WM_PAINT) > 0; }));
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) VANTOR_SKIP_OR_FAIL() << "the server has no XFixes";
    // 3 x 2 colour cursor with its own alpha, hot spot (2, 1).
    const uint32_t pixels[6] = {0xFF0000FFu, 0x80404040u, 0u, 0xFFFFFFFFu, 0xFF00FF00u, 0xFFFF0000u};
    gdi::bitmap_info info;
    info.header.width = 3;
    info.header.height = -2;
    void* bits = nullptr;
    gdi::hbitmap color = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(color, nullptr);
    std::memcpy(bits, pixels, sizeof pixels);
    gdi::hbitmap mask = gdi::create_bitmap(3, 2, 1, 1, nullptr);
    hcursor c = create_icon_indirect({false, 2, 1, mask, color});
    ASSERT_NE(c, nullptr);
    set_cursor(c);
    XWarpPointer(d, None, xw, 0, 0, 0, 0, 20, 20);
    XSync(d, False);
    bool same = false;
    EXPECT_TRUE(pump_until([&] {
        XFixesCursorImage* im = XFixesGetCursorImage(d);
        if (!im) return false;
        same = im->width == 3 && im->height == 2 && im->xhot == 2 && im->yhot == 1;
        for (int i = 0; same && i < 6; ++i) same = static_cast<uint32_t>(im->pixels[i]) == pixels[i];
        XFree(im);
        return same;
    }));
    set_cursor(nullptr);
    destroy_icon(c);
    gdi::delete_object(color);
    gdi::delete_object(mask);
    destroy_window(w);
}

}  // namespace
