// The vantor program started by careless launchers: command lines it cannot
// use, an endpoint name that another process serves, and what it leaves in
// the runtime folder (event files, sockets, inherited descriptors).
#include "as/vantor/app/host_rpc_ids.h"
#include "compat/process/process_event.h"
#include "compat/process/session.h"
#include "compat/rpc/endpoint_path.h"
#include "tests/support/child_role.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string vantor_bin() {
    const char* path = std::getenv("VANTOR_BIN");
    return path ? path : "";
}

// This environment without a display: the host runs headless.
std::vector<std::string> headless_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    return env;
}

struct ended {
    bool done = false;
    int status = -1;
    std::string output;  // standard output and error
};

// Runs vantor with `args` until it ends (bounded: a host still running after
// 30 s is killed and reported as not ended).
ended run_vantor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {vantor_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::spawn_options options;
    options.err = test_support::stream::to_out;
    options.env = headless_env();
    test_support::child_process host(argv, options);
    ended out;
    for (std::string line; host.read_line(line, 30000);) out.output += line + "\n";
    for (int i = 0; i < 100 && !out.done; ++i) {
        out.done = host.try_wait(&out.status);
        if (!out.done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!out.done) host.stop();
    return out;
}

std::string unique_name(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Holds the host endpoint name of this very process, then becomes vantor
// (same process id, so the same endpoint name): the listening socket stays
// open across exec, so the name is served by a live process.
int child_exec_with_endpoint_taken(const std::string& events) {
    uint32_t session = 0;
    if (!compat::process_session_id(compat::current_process_id(), session)) return 2;
    std::string path;
    if (compat::rpc::endpoint_socket_path(host_rpc::host_endpoint_name(session, compat::current_process_id()),
                                          path) != 0) {
        return 3;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no close-on-exec: it must outlive exec
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 4;
    const std::size_t space = events.find(' ');
    const std::string bin = vantor_bin();
    const std::string start = events.substr(0, space), exit_name = events.substr(space + 1);
    const std::string pid = std::to_string(::getppid());
    const char* argv[] = {bin.c_str(), "-evtname", start.c_str(), "-exitevtname", exit_name.c_str(), "-pid",
                          pid.c_str(), nullptr};
    ::execv(bin.c_str(), const_cast<char* const*>(argv));
    return 5;
}

const int roles = test_support::dispatch_child_roles({{"exec_with_endpoint_taken", child_exec_with_endpoint_taken}});

class vantor_startup : public ::testing::Test {
protected:
    void SetUp() override {
        if (vantor_bin().empty()) VANTOR_SKIP_OR_FAIL() << "vantor not built";
    }
};

// Every unusable command line ends the host at once with one line on
// standard error that names the argument, a non-zero status, and no start
// event set.
TEST_F(vantor_startup, an_unusable_command_line_is_named_on_stderr_and_ends_the_host) {
    compat::process_event start, exit_event, inherited;
    const std::string start_name = unique_name("vantortest-start-"), exit_name = unique_name("vantortest-exit-");
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(inherited.create_unnamed(compat::reset_mode::manual, false, true), 0);
    const std::string fd = std::to_string(inherited.fd());
    struct row {
        std::vector<std::string> args;
        std::string named;  // the argument the line must name
    } rows[] = {
        {{}, "-evtname or -event"},
        {{"-event", "abc"}, "-event \"abc\""},
        {{"-event", "-1"}, "-event \"-1\""},
        {{"-event", "0"}, "-event 0"},
        {{"-event", "2147483647"}, "-event 2147483647"},
        {{"-event", std::string(100000, '7')}, "-event \"7777"},
        {{"-evtname", "../x"}, "-evtname \"../x\""},
        {{"-evtname", std::string(128 * 1024 - 1, 'a')}, "-evtname \"aaaa"},  // the longest argument exec takes
        {{"-evtname", start_name + "-gone"}, "-evtname"},
        {{"-evtname", start_name}, "-exitevtname or -exitevent"},
        {{"-evtname", start_name, "-exitevent", "garbage"}, "-exitevent \"garbage\""},
        {{"-evtname", start_name, "-exitevtname", start_name}, "the same event as the start event"},
        {{"-event", fd, "-exitevent", fd}, "-exitevent " + fd + ": the start event's descriptor"},
        {{"-evtname", start_name, "-exitevtname", exit_name, "-pid", "12abc"}, "-pid \"12abc\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.named);
        const ended e = run_vantor(r.args);
        ASSERT_TRUE(e.done) << "the host kept running";
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(std::count(e.output.begin(), e.output.end(), '\n'), 1) << e.output;
        EXPECT_EQ(e.output.rfind("vantor: ", 0), 0u) << e.output;
        EXPECT_NE(e.output.find(r.named), std::string::npos) << e.output;
        EXPECT_LT(e.output.size(), 200u);
        EXPECT_FALSE(start.is_set());
    }
}

// A second host whose endpoint name is served by another live process does
// not tell its launcher it started, and ends with status 3.
TEST_F(vantor_startup, an_endpoint_served_by_another_process_is_not_reported_as_started) {
    compat::process_event start, exit_event;
    const std::string start_name = unique_name("vantortest-start-"), exit_name = unique_name("vantortest-exit-");
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, false), 0);
    auto host = test_support::spawn_role("exec_with_endpoint_taken", start_name + " " + exit_name);
    ASSERT_TRUE(host.started());
    std::string output;
    for (std::string line; host.read_line(line, 30000);) output += line + "\n";
    int status = -1;
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) {
        done = host.try_wait(&status);
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done) << "the host kept running";
    EXPECT_EQ(status, 3) << output;  // its standard error says why
    EXPECT_FALSE(start.is_set());
}

// Descriptors of this process's other end of a file (for the count of holders).
int descriptors_on(pid_t pid, const std::string& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec) == path) ++count;
    }
    return count;
}

// A host started with both forms of each event keeps one descriptor per
// event; after a clean exit the event files it held are gone, and entries
// that ended processes left (an event nobody holds, a socket nobody serves)
// are removed when it starts.
TEST_F(vantor_startup, a_host_keeps_one_descriptor_per_event_and_leaves_nothing_behind) {
    const std::string events = compat::named_event_folder();
    const std::string rpc = compat::rpc::endpoint_folder();
    ASSERT_FALSE(events.empty());
    ASSERT_FALSE(rpc.empty());
    const std::string stale_event = events + "/m." + unique_name("vantortest-stale-");
    ASSERT_EQ(::mkfifo(stale_event.c_str(), 0600), 0);
    const std::string stale_socket = rpc + "/" + unique_name("stale");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, stale_socket.c_str(), stale_socket.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // its server is gone; the file stays
    }

    compat::process_event start, exit_event;
    const std::string start_name = unique_name("vantortest-start-"), exit_name = unique_name("vantortest-exit-");
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, true), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, true), 0);
    test_support::spawn_options options;
    options.err = test_support::stream::to_out;
    options.env = headless_env();
    test_support::child_process host({vantor_bin(), "-event", std::to_string(start.fd()), "-evtname", start_name,
                                      "-exitevent", std::to_string(exit_event.fd()), "-exitevtname", exit_name,
                                      "-pid", std::to_string(::getpid())},
                                     options);
    ASSERT_TRUE(host.started());
    ::fcntl(start.fd(), F_SETFD, FD_CLOEXEC);
    ::fcntl(exit_event.fd(), F_SETFD, FD_CLOEXEC);
    ASSERT_EQ(compat::wait_one(start, 30000), compat::wait_object_0);

    const std::string exit_file = events + "/m." + exit_name;
    EXPECT_EQ(descriptors_on(host.pid(), exit_file), 1) << "the inherited copy stayed open beside the by-name one";
    struct stat st{};
    EXPECT_NE(::lstat(stale_event.c_str(), &st), 0) << "an event nobody held was left";
    EXPECT_NE(::lstat(stale_socket.c_str(), &st), 0) << "a socket nobody served was left";

    // The launcher sets the exit event and lets go of both events first.
    ASSERT_TRUE(exit_event.set());
    start.close();
    exit_event.close();
    std::string output;
    for (std::string line; host.read_line(line, 30000);) output += line + "\n";
    int status = -1;
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) {
        done = host.try_wait(&status);
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(::lstat(exit_file.c_str(), &st), 0) << "the exit event's file was left behind";
    EXPECT_NE(::lstat((events + "/m." + start_name).c_str(), &st), 0) << "the start event's file was left behind";
}

}  // namespace
