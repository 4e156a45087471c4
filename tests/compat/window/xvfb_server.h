// An Xvfb server on a free display number, started as a child and ended by
// its pid; for the window layer's X11 tests and benchmarks.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "compat/window/surface.h"
#include "tests/support/child_process.h"

namespace window_test {

inline constexpr const char* xvfb_path = "/usr/bin/Xvfb";

template <class Pred>
bool wait_for(Pred done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A 32-bit CARDINAL property of an X window, or nothing when it is absent.
inline std::optional<long> cardinal_property(Display* d, Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Atom atom = XInternAtom(d, name, False);
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success)
        return std::nullopt;
    std::optional<long> value;
    if (type == XA_CARDINAL && format == 32 && items == 1) value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
}

// Whether the server shows exactly `expected` (colour bits) at the window's origin.
inline bool window_shows(Display* d, Window xw, const compat::win::surface& expected) {
    XImage* image = XGetImage(d, xw, 0, 0, static_cast<unsigned>(expected.width()),
                              static_cast<unsigned>(expected.height()), AllPlanes, ZPixmap);
    if (!image) return false;
    bool same = true;
    for (int y = 0; y < expected.height() && same; ++y)
        for (int x = 0; x < expected.width() && same; ++x)
            same = (XGetPixel(image, x, y) & 0xffffff) == (expected.pixel(x, y) & 0xffffff);
    XDestroyImage(image);
    return same;
}

// Lets the server pick a free display number itself (-displayfd): it takes
// the number's lock atomically and reports the number once it accepts
// connections, so tests starting servers at the same time never share one.
class xvfb {
public:
    bool start(std::string& why) {
        if (::access(xvfb_path, X_OK) != 0) {
            why = "Xvfb is not installed (Debian package xvfb)";
            return false;
        }
        test_support::spawn_options options;
        options.out = test_support::stream::pipe;  // the display number comes here
        options.err = test_support::stream::null;
        test_support::child_process server(
            {xvfb_path, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, options);
        if (!server.started()) {
            why = "cannot start Xvfb";
            return false;
        }
        std::string number;
        if (!server.read_line(number, 10000) || number.empty() ||
            number.find_first_not_of("0123456789") != std::string::npos) {
            server.stop(SIGTERM);
            why = "Xvfb reported no display number";
            return false;
        }
        std::string name = ":" + number;
        Display* d = XOpenDisplay(name.c_str());
        if (!d) {
            server.stop(SIGTERM);
            why = "cannot connect to Xvfb on " + name;
            return false;
        }
        display_ = d;
        server_ = std::move(server);
        name_ = name;
        return true;
    }

    void stop() {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        server_.stop(SIGTERM);
    }

    ~xvfb() { stop(); }

    Display* display() const { return display_; }
    // A 32-bit CARDINAL property of an X window, or nothing when it is absent.
    std::optional<long> cardinal(Window w, const char* name) const { return cardinal_property(display_, w, name); }
    // Whether the server shows exactly `expected` (colour bits) at the window's origin.
    bool shows(Window w, const compat::win::surface& expected) const { return window_shows(display_, w, expected); }
    const std::string& name() const { return name_; }

private:
    test_support::child_process server_;
    std::string name_;
    Display* display_ = nullptr;
};

}  // namespace window_test
