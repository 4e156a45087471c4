// An Xvfb server on a free display number, started as a child and ended by
// its pid; for the window layer's X11 tests and benchmarks.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
            std::string name = ":" + std::to_string(n);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            int rc = posix_spawn(&pid, xvfb_path, &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) {
                why = "cannot start Xvfb";
                return false;
            }
            bool up = wait_for([&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;  // it ended: the number was taken
                    return true;
                }
                Display* d = XOpenDisplay(name.c_str());
                if (!d) return false;
                display_ = d;
                return true;
            });
            if (pid > 0 && up && display_) {
                pid_ = pid;
                name_ = name;
                return true;
            }
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        why = "no free display number";
        return false;
    }

    void stop() {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    ~xvfb() { stop(); }

    Display* display() const { return display_; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

}  // namespace window_test
