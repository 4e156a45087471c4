// The main window under an Xvfb server that the test starts itself: what the
// window layer made of it is read back through the X server.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <thread>

#include "as/vantor/app/main_window.h"
#include "compat/window/backend.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/as/vantor/app/render_test_support.h"
#include "tests/compat/window/xvfb_server.h"
#include "tests/support/skip_or_fail.h"

using namespace compat::win;
using namespace render_test;

namespace {

// One server serves the whole suite: SetUpTestSuite starts it, and both the window layer and the
// test's own queries connect to it.
window_test::xvfb g_server;
// Empty while the tests can run; any text makes SetUp skip or fail each test with it as the
// reason.
std::string g_skip;

void pump() {
    msg m;
    while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) dispatch_message(m);
}

// Each round first handles the queued window messages, then waits with XSync until the server has
// processed this connection's requests. `done` may run many times, so it has to tolerate being
// repeated.
template <class Pred>
bool pump_until(Pred done) {
    return window_test::wait_for([&] {
        pump();
        XSync(g_server.display(), False);
        return done();
    });
}

class MainWindowX11 : public ::testing::Test {
protected:
    // The order matters: the server's name exists only once it runs, and DISPLAY must hold it
    // before the x11 backend is selected.
    static void SetUpTestSuite() {
        if (!g_server.start(g_skip)) return;
        ::setenv("DISPLAY", g_server.name().c_str(), 1);
        if (!select_backend(backend_choice::x11)) g_skip = "the window layer cannot reach " + g_server.name();
    }
    static void TearDownTestSuite() {
        shutdown_backend();  // before the server goes
        g_server.stop();
    }
    // The factory has to be in place before a test calls create(), which already makes the
    // renderer of the render child.
    void SetUp() override {
        if (!g_skip.empty()) VANTOR_SKIP_OR_FAIL() << g_skip;
        set_window_renderer_factory(&make_renderer);
        set_client_mode(true);
    }
    void TearDown() override { set_window_renderer_factory(nullptr); }

    // Our top-level X window with this class.
    static Window find_by_class(const char* wanted) {
        // XQueryTree lists direct children of the root only, so a window reparented into a frame
        // would not be found. A result of 0 means no match, which lets callers poll on it.
        Display* d = g_server.display();
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XClassHint hint;
            if (XGetClassHint(d, children[i], &hint)) {
                if (hint.res_class && std::string(hint.res_class) == wanted) found = children[i];
                // XGetClassHint allocates both strings for the caller, so they are freed for
                // non-matching windows too.
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
        return found;
    }


};

TEST_F(MainWindowX11, MappedWithItsSizeClassAndProperties) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(dlg.show(2, true));
    Display* d = g_server.display();
    Window xw = 0;
    // Mapping is asynchronous, so the test polls until the window is viewable; `xw` keeps the id
    // for the checks below.
    ASSERT_TRUE(pump_until([&] {
        xw = find_by_class("VantorMainWindow");
        XWindowAttributes a;
        return xw && XGetWindowAttributes(d, xw, &a) && a.map_state == IsViewable;
    }));
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, xw, &a));
    EXPECT_EQ(a.width, 924);
    EXPECT_EQ(a.height, 668);
    rect r;
    get_window_rect(w, r);
    Window child = 0;
    int x = 0, y = 0;
    // Translating the window's own origin gives root coordinates, whatever its parent is, to
    // compare with the window layer's rectangle.
    XTranslateCoordinates(d, xw, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, r.left);
    EXPECT_EQ(y, r.top);
    XClassHint hint;
    ASSERT_TRUE(XGetClassHint(d, xw, &hint));
    EXPECT_STREQ(hint.res_class, "VantorMainWindow");
    XFree(hint.res_name);
    XFree(hint.res_class);
    EXPECT_EQ(g_server.cardinal(xw, "Vantor"), 1);
    EXPECT_FALSE(g_server.cardinal(xw, "Vantor-Close").has_value());

    // Closing in client mode hides the window and marks it for the meeting client.
    send_message(w, WM_CLOSE, 0, 0);
    EXPECT_TRUE(pump_until([&] { return g_server.cardinal(xw, "Vantor-Close") == 1; }));
    EXPECT_EQ(g_server.cardinal(xw, "Vantor"), 1);
    // The attributes must still be readable: the window is unmapped, not destroyed.
    EXPECT_TRUE(pump_until([&] { return XGetWindowAttributes(d, xw, &a) && a.map_state != IsViewable; }));
    destroy_window(w);
    EXPECT_TRUE(pump_until([&] { return find_by_class("VantorMainWindow") == 0; }));
}

TEST_F(MainWindowX11, RenderedFrameIsWhatTheServerShows) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    ASSERT_NE(w, nullptr);
    recording_renderer* renderer = last_made();
    ASSERT_NE(renderer, nullptr);
    ASSERT_EQ(renderer->window(), dlg.render_child().handle());
    rect client;
    get_client_rect(w, client);
    surface picture(client.width(), client.height());
    // The colour depends on the position, so a shifted or swapped picture would differ: x = 300, y
    // = 5 gives 44, 5 and 41.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) picture.set_pixel(x, y, argb(255, x & 0xff, y & 0xff, (x ^ y) & 0xff));
    renderer->picture = &picture;
    dlg.show(2, true);
    Window xw = 0;
    ASSERT_TRUE(pump_until([&] { return (xw = find_by_class("VantorMainWindow")) != 0; }));

    // The frame reaches the renderer on the delivery thread, which draws it
    // into the render child. An Expose may still repaint the window between
    // two frames, so each check follows a fresh frame.
    fake_frame frame;
    // The width is widened before the shift, because shifting a 32-bit value by 32 is undefined.
    frame.set_frame_size((uint64_t(picture.width()) << 32) | uint32_t(picture.height()));
    EXPECT_TRUE(pump_until([&] {
        // join() handles no messages, so Receive must return without waiting for this thread. If
        // the drawing comes later than the check, the next round tries again.
        std::thread([&] { dlg.get_video_input()->Receive(frame.get()); }).join();
        return g_server.shows(xw, picture);
    }));
    surface drawn;
    ASSERT_TRUE(read_window_pixels(w, drawn));
    EXPECT_EQ(drawn, picture);
    // The renderer only borrows the picture, which is destroyed before `dlg`.
    renderer->picture = nullptr;
}

}  // namespace
