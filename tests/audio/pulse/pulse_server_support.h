// A private PulseAudio server for the audio tests, and reading what it recorded.
#pragma once

#include "compat/kernel/thread.h"
#include "tests/support/child_process.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simpleWren::test {

// A PulseAudio server of the test's own: private runtime folder, a null sink
// at 48 kHz stereo, low latency; ended by its pid when the test ends.
class PrivatePulseServer {
public:
    PrivatePulseServer() {
        char dir[] = "/tmp/vantor-pulse-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        chmod(dir, 0700);
        socket_ = dir_ + "/native";
        test_support::spawn_options options;
        options.out = test_support::stream::null;
        options.err = test_support::stream::null;
        options.end_with_test = true;
        options.env = std::vector<std::string>{"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                               "PATH=/usr/bin:/bin"};
        // Where allowed (root), the server runs in the real-time class, so
        // that a loaded machine does not starve its rendering threads.
        std::vector<std::string> argv;
        if (geteuid() == 0 && access("/usr/bin/chrt", X_OK) == 0) argv = {"/usr/bin/chrt", "-f", "10"};
        for (const char* a : {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                              "--disable-shm=yes", "--realtime=yes", "--high-priority=yes"})
            argv.emplace_back(a);
        argv.push_back("--load=module-null-sink sink_name=vantor_null rate=48000 channels=2 format=s16le");
        argv.push_back("--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1");
        argv.push_back("--log-target=stderr");
        server_ = test_support::child_process(argv, options);
        if (!server_.started()) return;
        for (int i = 0; i < 200 && !ready_; ++i) {
            const auto info = test_support::run_program({"pactl", "--server=unix:" + socket_, "info"},
                                                        test_support::run_options{"", true, false});
            ready_ = info.status == 0;
            if (!ready_) compat::sleep_ms(25);
        }
    }
    ~PrivatePulseServer() {
        server_.stop(SIGTERM);
        if (!dir_.empty()) {
            unlink(socket_.c_str());
            test_support::run_program({"rm", "-rf", dir_});
        }
    }
    bool ready() const { return ready_; }
    std::string server() const { return "unix:" + socket_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, socket_;
    test_support::child_process server_;
    bool ready_ = false;
};

inline std::vector<int16_t> ReadPcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

inline size_t LastAudibleFrame(const std::vector<int16_t>& pcm) {
    for (size_t i = pcm.size(); i-- > 0;)
        if (pcm[i] != 0) return i / 2;
    return 0;
}

}  // namespace simpleWren::test
