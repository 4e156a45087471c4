// The installer window on an X display (Xvfb): a failed install shows the
// error layout (title, description, the blue retry button) and waits for the
// user; a click on "Close" ends the run.
#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "tests/installer/end_to_end_fixture.h"

#include <gtest/gtest.h>

// Xlib's macros after gtest.
#include "tests/compat/window/xvfb_server.h"
#include "tests/support/skip_or_fail.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace installer_e2e;

// The top-level X window whose name is `title`, or 0.
Window FindXWindow(Display* d, const char* title) {
    Window root = DefaultRootWindow(d);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
            if (std::string(name) == title) found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

void SendButton(Display* d, Window w, int x, int y, int type) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = d;
    e.xbutton.window = w;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    XFlush(d);
}

void SendMotion(Display* d, Window w, int x, int y) {
    XEvent e{};
    e.xmotion.type = MotionNotify;
    e.xmotion.display = d;
    e.xmotion.window = w;
    e.xmotion.root = DefaultRootWindow(d);
    e.xmotion.x = x;
    e.xmotion.y = y;
    e.xmotion.same_screen = True;
    XSendEvent(d, w, True, PointerMotionMask, &e);
    XFlush(d);
}

}  // namespace

// The whole installer run showing its window on an X display.
class X11EndToEnd : public EndToEnd {};

TEST_F(X11EndToEnd, FailedInstallWaitsOnTheXDisplayUntilClosed) {
    window_test::xvfb server;
    std::string why;
    if (!server.start(why)) VANTOR_SKIP_OR_FAIL() << why;
    // An untrusted package: the install fails and shows why.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("VANTOR_INSTALL_TRUSTED_SHA256=", 0) == 0; }),
              env.end());
    env.push_back("DISPLAY=" + server.name());
    test_support::spawn_options options;
    options.out = test_support::stream::inherit;
    options.env = env;
    test_support::child_process install({base + "/setup/install"}, options);
    const std::string log = base + "/data/KTXMeetings/installer.txt";
    Window w = 0;
    const bool shown = window_test::wait_for([&] {
        if (read_text_file(log).find("[CGLUIManager] buttons: 1") == std::string::npos) return false;
        w = FindXWindow(server.display(), "Kestrel Meet Installer");
        return w != 0;
    });
    ASSERT_TRUE(shown) << read_text_file(log);
    // Still waiting for the user.
    EXPECT_FALSE(install.try_wait());

    // Client coordinates within the X window: past the frame and caption of the installer's style.
    compat::win::rect frame{0, 0, 0, 0};
    ASSERT_TRUE(compat::win::adjust_window_rect_ex(
        frame, compat::win::WS_POPUP | compat::win::WS_CAPTION | compat::win::WS_SYSMENU | compat::win::WS_THICKFRAME,
        false, 0));
    const int ox = -frame.left;
    const int oy = -frame.top;

    // The painted error layout: the retry button's blue body and dark title text.
    Display* d = server.display();
    bool painted = window_test::wait_for([&] {
        XImage* image = XGetImage(d, w, 0, 0, 415, 368, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        const bool blue = (XGetPixel(image, ox + 215, oy + 285) & 0xffffff) == 0x0E71EB;
        int dark = 0;
        for (int y = 17; y < 41; ++y) {
            for (int x = 32; x < 368; ++x) {
                const unsigned long p = XGetPixel(image, ox + x, oy + y);
                if (((p >> 16) & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80) ++dark;
            }
        }
        XDestroyImage(image);
        return blue && dark > 20;
    });
    EXPECT_TRUE(painted);

    // A click on "Close" (300..371 x 269..301) ends the run.
    SendMotion(d, w, ox + 335, oy + 285);
    SendButton(d, w, ox + 335, oy + 285, ButtonPress);
    SendButton(d, w, ox + 335, oy + 285, ButtonRelease);
    const bool ended = window_test::wait_for([&] { return install.try_wait(); });
    ASSERT_TRUE(ended) << "the installer still runs after the click";
    EXPECT_NE(read_text_file(log).find("[Main] stop, current time"), std::string::npos);
}
