// An Xvfb server on a free display number, started as a child and ended by
// its pid; for the window layer's X11 tests and benchmarks.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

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

// Starts on the first free display number from :91; skips numbers whose
// lock or socket exists and numbers where the server ends at once.
class xvfb {
public:
    bool start(std::string& why) {
        if (::access(xvfb_path, X_OK) != 0) {
            why = "Xvfb is not installed (Debian package xvfb)";
            return false;
        }
        for (int n = 91; n < 190; ++n) {
            if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            std::string name = std::to_string(n);
            name.insert(name.begin(), ':');
            test_support::spawn_options quiet;
            quiet.out = test_support::stream::null;
            quiet.err = test_support::stream::null;
            test_support::child_process server({xvfb_path, name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                                               quiet);
            if (!server.started()) {
                why = "cannot start Xvfb";
                return false;
            }
            bool ended = false;
            bool up = wait_for([&] {
                if (server.try_wait()) {
                    ended = true;  // it ended: the number was taken
                    return true;
                }
                Display* d = XOpenDisplay(name.c_str());
                if (!d) return false;
                display_ = d;
                return true;
            });
            if (!ended && up && display_) {
                server_ = std::move(server);
                name_ = name;
                return true;
            }
            if (!ended) server.stop(SIGTERM);
        }
        why = "no free display number";
        return false;
    }

    void stop() {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        server_.stop(SIGTERM);
    }

    ~xvfb() { stop(); }

    Display* display() const { return display_; }
    const std::string& name() const { return name_; }

private:
    test_support::child_process server_;
    std::string name_;
    Display* display_ = nullptr;
};

}  // namespace window_test
