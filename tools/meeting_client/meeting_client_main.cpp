// The meeting-client stand-in: does what the meeting client does with the
// sharing host. It serves the sink endpoint, starts vantor with the launcher's
// command line (named events and -pid), connects over local RPC, runs the
// commands it is given, logs every sink call and reads the frame record and
// the audio ring from the mappings the host announces.
//
//   meeting_client [--vantor PATH] [--frame-dump FILE] [--audio-dump FILE] [COMMAND ...]
//
// Every frame record is logged with the MD5 of its picture and the
// CLOCK_MONOTONIC time the host's call about it arrived; --frame-dump
// writes the last picture to FILE, --audio-dump appends the PCM of every
// audio record to FILE.
//
// Commands (each one argument; without any, lines are read from stdin):
//   connect [ID]                 connect with client id ID (default 1)
//   start NAME [PASSWORD] [WxH] [FLAGS]
//                                receiver name, password (mode 1), share
//                                rectangle 0,0,W,H, video sharing on, then
//                                start sharing with FLAGS (default 2: audio
//                                wanted)
//   stop | disconnect
//   flag N | view N
//   param KEY VALUE              VALUE: u32:N, byte:N, text:T, wtext:T or none
//   window CMD ID [X Y W H]      a window command
//   forward TYPE TEXT
//   idle N                       opens N connections to the host's endpoint
//                                that never send anything (kept open)
//   wait MS                      sleep
//   cycles N                     N times: a new connection to the host,
//                                connect, disconnect, close it; prints the
//                                host's open descriptors and resident memory
//                                (all; anonymous; and of that, what glibc's
//                                per-thread malloc arenas hold) after the
//                                first cycle,
//                                after the 2,000th ("warm": the allocator's
//                                per-thread arenas have reached their size)
//                                and after the last,
//                                and, when VANTOR_HEAP_REPORT names a file
//                                (passed on to the host), the bytes the
//                                host's heap holds after the 100th and after
//                                the last cycle
//   quit                         set the exit event and wait for vantor
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/rpc_object_proxy.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/unique_fd.h"
#include "compat/process/session.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/text/utf16.h"
#include "tools/meeting_client/host_connection.h"
#include "tools/meeting_client/sink_server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How long the host may take to set its start event, and to end once the exit
// event is set. Generous: a host built with sanitizers on a busy machine
// starts and ends slowly (its leak check alone can take seconds); only a host
// that hangs reaches them, and both waits end as soon as the host does.
constexpr uint32_t host_start_ms = 120000;
constexpr uint32_t host_exit_ms = 120000;

std::string default_vantor_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "vantor";
    std::string self(buf, static_cast<std::size_t>(n));
    // <build>/tools/meeting_client/meeting_client -> <build>/as/vantor/app/program/vantor
    for (int i = 0; i < 3; ++i) self = self.substr(0, self.rfind('/'));
    return self + "/as/vantor/app/program/vantor";
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One whole line with one write, so that the sink's lines never cut into it.
void say(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    std::strcat(text, "\n");
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::vector<uint8_t> u32_bytes(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> wtext_bytes(const std::string& text) {
    const std::u16string w = compat::utf8_to_utf16(text);
    std::vector<uint8_t> b((w.size() + 1) * 2, 0);
    std::memcpy(b.data(), w.data(), w.size() * 2);
    return b;
}

// A parameter value: u32:N, byte:N, text:T (8-bit, with its zero), wtext:T or none.
bool parse_value(const std::string& v, std::vector<uint8_t>& out, bool& present) {
    present = true;
    if (v == "none") {
        present = false;
    } else if (v.rfind("u32:", 0) == 0) {
        out = u32_bytes(static_cast<uint32_t>(std::stoul(v.substr(4))));
    } else if (v.rfind("byte:", 0) == 0) {
        out = {static_cast<uint8_t>(std::stoul(v.substr(5)))};
    } else if (v.rfind("text:", 0) == 0) {
        out.assign(v.begin() + 5, v.end());
        out.push_back(0);
    } else if (v.rfind("wtext:", 0) == 0) {
        out = wtext_bytes(v.substr(6));
    } else {
        return false;
    }
    return true;
}

const char* yes(bool b) { return b ? "true" : "false"; }

class driver {
public:
    driver(rpc_object_proxy_base& launcher, host_connection& host) : launcher_(launcher), host_(host) {}

    bool run(const std::string& command_line) {
        std::istringstream in(command_line);
        std::vector<std::string> w;
        for (std::string t; in >> t;) w.push_back(t);
        if (w.empty()) return true;
        say("> %s", command_line.c_str());
        const std::string& c = w[0];
        bool r = false;
        uint32_t s = 0;
        if (c == "connect") {
            s = host_.connect(w.size() > 1 ? std::stoull(w[1]) : 1, r);
            say("connect: status=%u context=%s", s, yes(r && !host_.context().is_null()));
        } else if (c == "start" && w.size() >= 2) {
            bool p = false;
            std::vector<uint8_t> name = wtext_bytes(w[1]);
            host_.set_param(host_rpc::param_receiver_name, &name, p);
            if (w.size() >= 3 && w[2] != "-") {
                std::vector<uint8_t> mode = u32_bytes(1);
                host_.set_param(host_rpc::param_password_mode, &mode, p);
                std::vector<uint8_t> password(w[2].begin(), w[2].end());
                password.push_back(0);
                host_.set_param(host_rpc::param_password, &password, p);
            }
            if (w.size() >= 4) {
                int width = 0, height = 0;
                if (std::sscanf(w[3].c_str(), "%dx%d", &width, &height) == 2) {
                    const int32_t rect[4] = {0, 0, width, height};
                    std::vector<uint8_t> block(sizeof rect);
                    std::memcpy(block.data(), rect, sizeof rect);
                    host_.set_param(host_rpc::param_share_rect, &block, p);
                }
            }
            // The meeting client wants the pictures in shared memory.
            std::vector<uint8_t> video_on = {1};
            host_.set_param(host_rpc::param_video_sharing, &video_on, p);
            const uint32_t flags = w.size() >= 5 ? static_cast<uint32_t>(std::stoul(w[4])) : 2;
            s = host_.start_sharing(flags, r);
            say("start: status=%u result=%s", s, yes(r));
        } else if (c == "stop") {
            s = host_.stop_sharing(r);
            say("stop: status=%u result=%s", s, yes(r));
        } else if (c == "disconnect") {
            s = host_.disconnect(r);
            say("disconnect: status=%u result=%s", s, yes(r));
        } else if ((c == "flag" || c == "view") && w.size() >= 2) {
            const uint32_t v = static_cast<uint32_t>(std::stoul(w[1]));
            s = c == "flag" ? host_.post_flag(v, r) : host_.view_mode(v, r);
            say("%s: status=%u result=%s", c.c_str(), s, yes(r));
        } else if (c == "param" && w.size() >= 3) {
            std::vector<uint8_t> value;
            bool present = false;
            if (!parse_value(w[2], value, present)) {
                say("param: bad value %s", w[2].c_str());
                return true;
            }
            s = host_.set_param(static_cast<uint8_t>(w[1][0]), present ? &value : nullptr, r);
            say("param %s: status=%u result=%s", w[1].c_str(), s, yes(r));
        } else if (c == "window" && w.size() >= 3) {
            std::vector<uint8_t> block(36, 0);
            const uint32_t cmd = static_cast<uint32_t>(std::stoul(w[1]));
            const int32_t id = std::stoi(w[2]);
            std::memcpy(block.data(), &cmd, 4);
            for (std::size_t i = 0; i < 4 && i + 3 < w.size(); ++i) {
                const int32_t v = std::stoi(w[i + 3]);
                std::memcpy(block.data() + 8 + 4 * i, &v, 4);
            }
            std::memcpy(block.data() + 32, &id, 4);
            s = host_.window_command(block, r);
            int32_t back = 0;
            std::memcpy(&back, block.data() + 32, 4);
            say("window: status=%u result=%s id=%d", s, yes(r), back);
        } else if (c == "forward" && w.size() >= 3) {
            std::vector<uint8_t> data(w[2].begin(), w[2].end());
            s = host_.forward_data(static_cast<uint32_t>(std::stoul(w[1])), &data, r);
            say("forward: status=%u result=%s", s, yes(r));
        } else if (c == "idle" && w.size() >= 2) {
            open_idle(static_cast<uint32_t>(std::stoul(w[1])));
        } else if (c == "cycles" && w.size() >= 2) {
            run_cycles(static_cast<uint32_t>(std::stoul(w[1])));
        } else if (c == "wait" && w.size() >= 2) {
            compat::sleep_ms(static_cast<uint32_t>(std::stoul(w[1])));
        } else if (c == "quit") {
            return false;
        } else {
            say("unknown command: %s", command_line.c_str());
        }
        return true;
    }

private:
    // What the host holds: open descriptors and resident kilobytes (all;
    // anonymous: not the program's files, which the kernel may drop; and of
    // that, in glibc's malloc arenas other than the main one).
    void host_usage(uint32_t& fds, uint64_t& rss_kb, uint64_t& anon_kb, uint64_t& arena_kb) {
        const std::string proc = "/proc/" + std::to_string(launcher_.peer_pid());
        fds = 0;
        if (DIR* d = ::opendir((proc + "/fd").c_str())) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ++fds;
            ::closedir(d);
        }
        rss_kb = anon_kb = 0;
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
            if (line.rfind("RssAnon:", 0) == 0) anon_kb = std::strtoull(line.c_str() + 8, nullptr, 10);
        }
        arena_kb = 0;
        // glibc maps each further arena as a heap of its own 64 MiB
        // reservation, aligned to its size: the used part read-write and
        // anonymous from the aligned start, the rest reserved without access
        // up to the reservation's end. Both ends are checked: the sanitizers'
        // allocators also map read-write regions from such aligned starts,
        // each within a far larger reservation, and hold none of glibc's
        // arenas (their allocator replaces malloc).
        constexpr unsigned long long heap_size = 64ull << 20;
        std::ifstream smaps(proc + "/smaps");
        unsigned long long heap_start = 0, heap_used_end = 0, heap_kb = 0;
        bool in_heap = false;    // the mapping whose lines come is a heap's used part
        bool heap_open = false;  // a used part seen, its reservation's end not yet
        auto close_heap = [&](bool whole) {
            if (heap_open && whole) arena_kb += heap_kb;
            heap_open = false;
        };
        for (std::string line; std::getline(smaps, line);) {
            // A mapping's line: "start-end perms offset device inode [name]".
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, name;
            fields >> range >> perms >> offset >> device >> inode >> name;
            const std::size_t dash = range.find('-');
            if (!inode.empty() && dash != std::string::npos && range.find(':') == std::string::npos) {
                const unsigned long long start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
                const unsigned long long end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
                // The rest of an open heap's reservation ends it.
                close_heap(heap_open && name.empty() && perms == "---p" && start == heap_used_end &&
                           end == heap_start + heap_size);
                in_heap = name.empty() && perms == "rw-p" && start % heap_size == 0 && end - start <= heap_size;
                if (in_heap) {
                    heap_start = start;
                    heap_used_end = end;
                    heap_kb = 0;
                    heap_open = true;
                }
            } else if (in_heap && line.rfind("Anonymous:", 0) == 0) {
                heap_kb += std::strtoull(line.c_str() + 10, nullptr, 10);
                // A heap whose used part is the whole reservation has no rest.
                if (heap_used_end == heap_start + heap_size) close_heap(true);
            }
        }
        close_heap(false);
    }
    // A settled host: what the last disconnect set off has ended.
    void settle() { compat::sleep_ms(300); }

    // What the host's heap holds, from the report it writes after each
    // host object it took down (see as/vantor/app/heap_report.h); 0 when no
    // report is asked for or none was written yet.
    static uint64_t host_heap_bytes() {
        const char* path = std::getenv("VANTOR_HEAP_REPORT");
        if (!path || !*path) return 0;
        std::ifstream report(path);
        uint64_t bytes = 0;
        report >> bytes;
        return report ? bytes : 0;
    }

    void run_cycles(uint32_t n) {
        struct usage {
            uint32_t fds = 0;
            uint64_t rss = 0, anon = 0, arena = 0;
        };
        usage first, warm, last;
        uint32_t failed = 0;
        uint64_t early_heap = 0;
        // The heap is compared from a later cycle on: the first ones still
        // fill caches (the allocators', the run time's) that then stay.
        const uint32_t heap_from = std::min<uint32_t>(n, 100);
        const uint32_t warm_from = std::min<uint32_t>(n, 2000);
        for (uint32_t i = 0; i < n; ++i) {
            host_connection c;
            bool connected = false, done = false;
            if (c.bind(launcher_.peer_pid()) != 0 || c.connect(1, connected) != 0 || !connected ||
                c.disconnect(done) != 0 || !done) {
                ++failed;
            }
            c.binding().unbind();
            if (i == 0) {
                settle();
                host_usage(first.fds, first.rss, first.anon, first.arena);
            }
            if (i + 1 == heap_from) {
                settle();
                early_heap = host_heap_bytes();
            }
            if (i + 1 == warm_from) {
                settle();
                host_usage(warm.fds, warm.rss, warm.anon, warm.arena);
            }
        }
        settle();
        host_usage(last.fds, last.rss, last.anon, last.arena);
        const auto kb = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        say("cycles: n=%u failed=%u first fds=%u rss_kb=%llu anon_kb=%llu arena_kb=%llu warm after %u: fds=%u "
            "rss_kb=%llu anon_kb=%llu arena_kb=%llu last fds=%u rss_kb=%llu anon_kb=%llu arena_kb=%llu heap after %u: "
            "bytes=%llu, at the end: bytes=%llu",
            n, failed, first.fds, kb(first.rss), kb(first.anon), kb(first.arena), warm_from, warm.fds, kb(warm.rss),
            kb(warm.anon), kb(warm.arena), last.fds, kb(last.rss), kb(last.anon), kb(last.arena), heap_from,
            kb(early_heap), kb(host_heap_bytes()));
    }

    // Connections that complete no handshake, as an idle peer of the same
    // user leaves them.
    void open_idle(uint32_t n) {
        uint32_t session = 0;
        std::string path;
        if (!compat::process_session_id(launcher_.peer_pid(), session) ||
            compat::rpc::endpoint_socket_path(host_rpc::host_endpoint_name(session, launcher_.peer_pid()), path) != 0) {
            say("idle: no endpoint");
            return;
        }
        uint32_t opened = 0;
        for (uint32_t i = 0; i < n; ++i) {
            compat::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
            idle_.push_back(std::move(fd));
            ++opened;
        }
        say("idle: opened=%u", opened);
    }

    rpc_object_proxy_base& launcher_;
    host_connection& host_;
    std::vector<compat::unique_fd> idle_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string vantor = default_vantor_path();
    std::string frame_dump, audio_dump;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--vantor" && i + 1 < argc) {
            vantor = argv[++i];
        } else if (a == "--frame-dump" && i + 1 < argc) {
            frame_dump = argv[++i];
        } else if (a == "--audio-dump" && i + 1 < argc) {
            audio_dump = argv[++i];
        } else {
            commands.push_back(a);
        }
    }

    sink_server sink(stdout);
    sink.set_frame_dump(frame_dump);
    sink.set_audio_dump(audio_dump);
    if (uint32_t s = sink.start()) {
        say("sink endpoint could not be served: %u", s);
        return 1;
    }

    rpc_object_proxy_base launcher;
    // The sink admits the host once its pid is known; the host may call at once.
    const int e = launcher.launch(vantor, {}, host_start_ms);
    if (e != 0) {
        say("vantor could not be started (%s): %s", vantor.c_str(), std::strerror(e));
        return 1;
    }
    const uint32_t host_pid = launcher.peer_pid();
    sink.allow(host_pid);
    say("launched vantor pid=%u", host_pid);

    host_connection host;
    if (uint32_t s = host.bind(host_pid)) say("bind: status=%u", s);

    driver d(launcher, host);
    if (commands.empty()) {
        for (std::string line; std::getline(std::cin, line);)
            if (!d.run(line)) break;
    } else {
        for (const std::string& c : commands)
            if (!d.run(c)) break;
    }

    launcher.end();
    int status = 0;
    if (launcher.wait_exit(host_exit_ms, &status)) {
        say("vantor exited: %s %d", WIFEXITED(status) ? "code" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    } else {
        say("vantor did not exit within %u s", host_exit_ms / 1000);
    }
    host.binding().unbind();
    sink.stop();
    return 0;
}
