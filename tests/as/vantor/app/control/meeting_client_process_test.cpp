// The meeting-client stand-in starting the real vantor program: the start-up
// handshake, connect and its 769 notification, an orderly disconnect, and the
// meeting client killed with SIGKILL.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat/memory/sanitizers.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

namespace {

bool private_network() {
    static const bool ok = test_support::run_program({"unshare", "-rn", "true"}).status == 0;
    return ok;
}

// The stand-in as a child with its output on a pipe; read line by line.
// Killed (SIGKILL) by its pid when the test ends early.
class stand_in {
public:
    explicit stand_in(const std::vector<std::string>& commands) {
        const char* path = std::getenv("VANTOR_MEETING_CLIENT");
        const char* vantor = std::getenv("VANTOR_BIN");
        if (!path || !vantor) return;
        std::vector<std::string> args = {path, "--vantor", vantor};
        // Sharing starts the receivers: their listeners and announcements
        // stay inside a network namespace of the test's own when it may
        // make one.
        if (private_network()) args.insert(args.begin(), {"unshare", "-rn"});
        args.insert(args.end(), commands.begin(), commands.end());
        client_ = test_support::child_process(args);
    }
    bool started() const { return client_.started(); }
    pid_t pid() const { return client_.pid(); }

    // The next line that starts with `prefix` (everything read is kept), or ""
    // when the output ends or nothing came for `quiet_ms` (30 s).
    std::string wait_for(const std::string& prefix, int quiet_ms = 30000) {
        for (std::string line; client_.read_line(line, quiet_ms);) {
            seen_.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return "";
    }
    void reap() { client_.wait(); }
    std::string transcript() const {
        std::string t;
        for (const auto& l : seen_) t += l + "\n";
        return t;
    }

private:
    test_support::child_process client_;
    std::vector<std::string> seen_;
};

uint32_t number_after(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(line.c_str() + at + key.size(), nullptr, 10));
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits for an orphaned vantor (re-parented to us as the sub-reaper) to end.
bool collected(pid_t pid, int seconds, int& status) {
    for (int i = 0; i < seconds * 20; ++i) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == ECHILD && !alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class meeting_client_process : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VANTOR_MEETING_CLIENT") || !std::getenv("VANTOR_BIN"))
            VANTOR_SKIP_OR_FAIL() << "programs not built";
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

TEST_F(meeting_client_process, connect_answers_769_with_the_host_pid_and_sharing_starts_and_stops) {
    if (!private_network()) VANTOR_SKIP_OR_FAIL() << "no private network namespace here (unshare -rn is not permitted)";
    stand_in client({"connect", "start Studio secret 1920x1080", "stop", "disconnect", "disconnect", "quit"});
    ASSERT_TRUE(client.started());
    const std::string launched = client.wait_for("launched vantor pid=");
    ASSERT_FALSE(launched.empty()) << client.transcript();
    const uint32_t host_pid = number_after(launched, "pid=");
    ASSERT_GT(host_pid, 0u);

    const std::string hello = client.wait_for("sink notify client=1 code=769");
    EXPECT_EQ(number_after(hello, "value="), host_pid) << client.transcript();
    EXPECT_EQ(client.wait_for("connect:"), "connect: status=0 context=true");
    // The AirPlay servers and the screen-share proxy start and stop.
    EXPECT_EQ(client.wait_for("start:"), "start: status=0 result=true") << client.transcript();
    EXPECT_EQ(client.wait_for("stop:"), "stop: status=0 result=true") << client.transcript();
    EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true");
    // The second disconnect carries a cleared handle: refused, false.
    EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=1775 result=false");
    EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
}

TEST_F(meeting_client_process, an_orderly_disconnect_leaves_the_host_running) {
    stand_in client({"connect", "disconnect", "wait 1500", "quit"});
    ASSERT_TRUE(client.started());
    const uint32_t host_pid = number_after(client.wait_for("launched vantor pid="), "pid=");
    ASSERT_GT(host_pid, 0u);
    ASSERT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive(static_cast<pid_t>(host_pid)));
    // The exit event, set when the stand-in quits, ends it.
    EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
}

TEST_F(meeting_client_process, killing_the_meeting_client_ends_the_host) {
    stand_in client({"connect", "wait 60000"});
    ASSERT_TRUE(client.started());
    const uint32_t host_pid = number_after(client.wait_for("launched vantor pid="), "pid=");
    ASSERT_GT(host_pid, 0u);
    ASSERT_EQ(client.wait_for("connect:"), "connect: status=0 context=true") << client.transcript();

    ::kill(client.pid(), SIGKILL);
    client.reap();
    // The rundown sets the exit event; the host closes its window and exits
    // normally. (Generous bound: this is not a timing test.)
    int status = 0;
    ASSERT_TRUE(collected(static_cast<pid_t>(host_pid), 20, status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A meeting client may disconnect while sharing, with or without having
// asked for the receiver to be advertised (flag bit 0 set: nothing
// advertised; post flag 1 advertises after all). The disconnect stops the
// sharing and is answered at once; the host goes on, and ends with the exit
// event.
TEST_F(meeting_client_process, a_disconnect_while_sharing_is_answered_and_the_host_lives_on) {
    if (!private_network()) VANTOR_SKIP_OR_FAIL() << "no private network namespace here (unshare -rn is not permitted)";
    const std::vector<std::vector<std::string>> sequences = {
        {"start Studio - 1280x720 0"},
        {"start Studio - 1280x720 1"},
        {"start Studio - 1280x720 1", "flag 1"},
        {"start Studio - 1280x720 3", "flag 1"},
        {"start Studio - 1280x720 2", "flag 0", "view 3", "flag 1"},
    };
    for (const auto& sequence : sequences) {
        std::vector<std::string> commands = {"connect"};
        commands.insert(commands.end(), sequence.begin(), sequence.end());
        commands.insert(commands.end(), {"disconnect", "connect", "disconnect", "quit"});
        stand_in client(commands);
        ASSERT_TRUE(client.started());
        EXPECT_EQ(client.wait_for("start:"), "start: status=0 result=true") << client.transcript();
        client.wait_for("> disconnect");
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
        // Answered at once, not after the worker's steps queued before it
        // (the registration that post flag 1 sets off takes 10 s there).
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 5.0)
            << client.transcript();
        // The host still serves: a new connect works (once the first object
        // is down, behind that registration).
        EXPECT_EQ(client.wait_for("connect:"), "connect: status=0 context=true") << client.transcript();
        EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
        // A teardown still running when the exit event comes ends the host
        // at its deadline (exit_forced_end) instead of after it.
        const std::string exited = client.wait_for("vantor exited:");
        EXPECT_TRUE(exited == "vantor exited: code 0" || exited == "vantor exited: code 4") << client.transcript();
    }
}

// Told to end, the host ends within its deadline (1 s) in every state, even
// while an RPC call is held up on its worker (the registration that post
// flag 1 sets off after a start with flag bit 0, while no DNS-SD responder
// runs, takes 10 s there): by the exit event, or when the meeting client that
// launched it is killed (2 s for a rundown to set the event, then the same
// deadline). The bounds below leave room for slow sanitizer builds but not
// for the 10 s hold-up.
TEST_F(meeting_client_process, the_host_ends_in_time_when_told_whatever_its_rpc_threads_do) {
    if (!private_network()) VANTOR_SKIP_OR_FAIL() << "no private network namespace here (unshare -rn is not permitted)";
    struct state {
        std::vector<std::string> commands;
        bool kill_client;  // else the exit event (quit)
    };
    const std::vector<state> states = {
        {{"connect"}, false},
        {{"connect", "start Studio - 1280x720 0"}, false},
        {{"connect", "start Studio - 1280x720 1", "flag 1", "wait 1000"}, false},
        {{"connect", "start Studio - 1280x720 3", "flag 1", "wait 500", "disconnect"}, true},
        {{"connect", "start Studio - 1280x720 1", "flag 1", "wait 1000"}, true},
    };
    for (const auto& st : states) {
        std::vector<std::string> commands = st.commands;
        commands.push_back(st.kill_client ? "wait 60000" : "quit");
        stand_in client(commands);
        ASSERT_TRUE(client.started());
        const uint32_t host_pid = number_after(client.wait_for("launched vantor pid="), "pid=");
        ASSERT_GT(host_pid, 0u);
        const auto told = [&] {
            if (st.kill_client) {
                client.wait_for("> wait 60000");
                ::kill(client.pid(), SIGKILL);
                client.reap();
            } else {
                client.wait_for("> quit");
            }
            return std::chrono::steady_clock::now();
        }();
        int status = 0;
        ASSERT_TRUE(collected(static_cast<pid_t>(host_pid), 20, status)) << client.transcript();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - told).count();
        EXPECT_LT(seconds, st.kill_client ? 7.0 : 5.0) << client.transcript();
        EXPECT_TRUE(WIFEXITED(status)) << client.transcript();
    }
}

// Idle connections of the same user (more than the endpoint admits) never
// keep the meeting client out: they are not admitted, and give way.
TEST_F(meeting_client_process, idle_connections_never_keep_the_meeting_client_out) {
    stand_in client({"idle 100", "connect", "disconnect", "quit"});
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.wait_for("idle:"), "idle: opened=100") << client.transcript();
    EXPECT_EQ(client.wait_for("connect:"), "connect: status=0 context=true") << client.transcript();
    EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
    EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
}

// A meeting client that connects and disconnects over and over (each time on
// a new connection, as a restarted one does) costs the host nothing lasting:
// its open descriptors are those after the first cycle, and what its heap
// holds after the last cycle is within 256 KB of what it held after the
// 100th (a connection's worker whose channel queues stayed with the idle
// timer thread left about 800 bytes a cycle: 8 MB here). Built without a
// sanitizer, its resident memory stops growing once the allocator's arenas
// have their size (below): host objects no longer pile up behind their
// teardown on a loaded machine (40 of them, 150 MB of heap, that the
// allocator's per-thread arenas then kept).
TEST_F(meeting_client_process, connect_and_disconnect_cycles_leave_descriptors_and_memory_as_they_were) {
#if defined(VANTOR_WITH_TSAN)
    constexpr uint32_t cycles = 2000;  // ThreadSanitizer's host is several times slower
#else
    constexpr uint32_t cycles = 10000;
#endif
    // The host's address sanitizer keeps little of what is freed, so that
    // its resident memory shows what stays allocated.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("quarantine_size_mb=1").c_str(), 1);
    // The host reports what its heap holds after each host object it took down.
    test_support::temp_dir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string heap_report = folder.path() + "/heap";
    ::setenv("VANTOR_HEAP_REPORT", heap_report.c_str(), 1);
    stand_in client({"cycles " + std::to_string(cycles), "quit"});
    ::unsetenv("VANTOR_HEAP_REPORT");
    if (asan) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(client.started());
    const std::string line = client.wait_for("cycles:", 600000);
    ASSERT_FALSE(line.empty()) << client.transcript();
    EXPECT_EQ(number_after(line, "failed="), 0u) << line;
    const std::size_t last = line.find("last ");
    ASSERT_NE(last, std::string::npos) << line;
    const std::string first_part = line.substr(0, last), last_part = line.substr(last);
    EXPECT_EQ(number_after(last_part, "fds="), number_after(first_part, "fds=")) << line;
    const uint64_t first_rss = number_after(first_part, "rss_kb="), last_rss = number_after(last_part, "rss_kb=");
    // Anonymous memory outside glibc's further malloc arenas: the main
    // arena, thread stacks, the program's own mappings.
    const uint64_t first_outside = number_after(first_part, "anon_kb=") - number_after(first_part, "arena_kb=");
    const uint64_t last_outside = number_after(last_part, "anon_kb=") - number_after(last_part, "arena_kb=");
    (void)last_rss;
    (void)first_outside;
    (void)last_outside;
    ASSERT_GT(first_rss, 0u) << line;
    ASSERT_GT(number_after(last_part, "anon_kb="), 0u) << line;
#if defined(VANTOR_WITH_ASAN)
    // The address sanitizer keeps records of every thread that ever ran
    // (each cycle starts and ends a host worker) and grows its own caches:
    // 3 KB a cycle on a quiet machine, above 20 KB on a loaded one, outside
    // the program's heap. Resident memory is therefore held only to a
    // quarter of what each leaked host object held (136 KB); what the program
    // itself keeps is held by the heap count below.
    EXPECT_LT(last_rss, first_rss + uint64_t{cycles} * 34) << line;
#elif !defined(VANTOR_WITH_TSAN)
    // Without a sanitizer (ThreadSanitizer keeps far more of each ended
    // thread, and its shadow memory: there only the descriptors and the heap
    // are checked). The host keeps glibc to one malloc arena: with the
    // default, a thread that allocates while every arena is taken got an
    // arena of its own, kept for good with up to 128 KB free at its top, and
    // the threads each cycle starts added arenas whenever a loaded machine
    // had more of them alive at once (8 or 9 arenas holding 280 KB after the
    // first cycle, 12 holding 1.4 MB after 1,500). What remains is the one
    // heap's high-water mark, reached within the first cycles (+0.2 to
    // 0.3 MB measured, quiet and at load 37). So no arena memory at all, and
    // resident memory within 512 KB of the first cycle (before host objects
    // were kept from piling up behind their teardown, a loaded machine added
    // 28 to 112 MB; without the arena limit, +0.8 to 1 MB).
    EXPECT_EQ(number_after(last_part, "arena_kb="), 0u) << line;
    EXPECT_LT(last_outside, first_outside + 512) << line;
    EXPECT_LT(last_rss, first_rss + 512) << line;
#endif
    // The heap is compared by its own count (the sanitizers' allocator's or
    // malloc's bytes in use), which neither thread records nor cached pages
    // blur: it holds what the program keeps.
    const std::size_t heap = line.find("heap after ");
    ASSERT_NE(heap, std::string::npos) << line;
    const std::string heap_part = line.substr(heap);
    const std::size_t end = heap_part.find("at the end:");
    ASSERT_NE(end, std::string::npos) << line;
    const std::string end_part = heap_part.substr(end);
    const uint64_t early_heap = std::strtoull(heap_part.c_str() + heap_part.find("bytes=") + 6, nullptr, 10);
    const uint64_t last_heap = std::strtoull(end_part.c_str() + end_part.find("bytes=") + 6, nullptr, 10);
    ASSERT_GT(early_heap, 0u) << line;
    ASSERT_GT(last_heap, 0u) << line;
    EXPECT_LT(last_heap, early_heap + 256 * 1024) << line;
    EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
}

// The context switches a thread made of its own accord (it blocked: a wait,
// a sleep, a poll), per thread id, with the thread's name.
struct task_switches {
    std::string name;
    uint64_t voluntary = 0;
};
std::map<std::string, task_switches> switches_of(pid_t pid) {
    std::map<std::string, task_switches> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        task_switches t;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
        }
        out[e->d_name] = t;
    }
    ::closedir(d);
    return out;
}

// A connected host that is not sharing has nothing to do: its loops sleep
// until a deadline or a message, so over 5 s it wakes a handful of times a
// second in all, not hundreds (every loop that polls on a short timer would
// add 10 to 100 a second).
TEST_F(meeting_client_process, an_idle_connected_host_hardly_wakes) {
    stand_in client({"connect", "wait 60000"});
    ASSERT_TRUE(client.started());
    const uint32_t host_pid = number_after(client.wait_for("launched vantor pid="), "pid=");
    ASSERT_GT(host_pid, 0u);
    ASSERT_EQ(client.wait_for("connect:"), "connect: status=0 context=true") << client.transcript();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what the connect set off settles

    constexpr int seconds = 5;
    const auto before = switches_of(static_cast<pid_t>(host_pid));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = switches_of(static_cast<pid_t>(host_pid));
    ASSERT_FALSE(after.empty());
    uint64_t total = 0;
    std::ostringstream per_thread;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        const uint64_t n = t.voluntary - (b == before.end() ? 0 : b->second.voluntary);
        total += n;
        per_thread << "  " << t.name << " (" << tid << "): " << n << "\n";
    }
    EXPECT_LT(total, 25u * seconds) << "wake-ups over " << seconds << " s:\n" << per_thread.str();
    std::cout << "idle host: " << total << " wake-ups in " << seconds << " s\n" << per_thread.str();

    ::kill(client.pid(), SIGKILL);
    client.reap();
    int status = 0;
    EXPECT_TRUE(collected(static_cast<pid_t>(host_pid), 20, status));
}

}  // namespace
