// The local RPC server under careless and hostile peers: a peer that never
// reads its answers, headers that declare large bodies, too many
// connections, a connection asking for a second only context, running out of
// descriptors; the names of the run time's threads; and the frame reader and
// dispatch fed from memory.
#include "compat/kernel/thread.h"
#include "compat/rpc/client.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"
#include "compat/rpc/wire.h"
#include "tests/compat/rpc/raw_connection.h"
#include "tests/support/child_role.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace compat::rpc;
using rpc_test_support::raw_connection;

enum op : uint32_t { op_echo = 0, op_open_only = 1, op_close = 2 };

const interface_id limits_id = *interface_id::parse("3c1b2a9e-5d47-4f0b-8e16-7a2c90b4d3e1", 1, 0);

std::atomic<int> g_rundowns{0};

std::shared_ptr<interface_spec> limits_spec() {
    static const auto spec = [] {
        auto s = std::make_shared<interface_spec>();
        s->id = limits_id;
        s->operations.resize(3);
        s->operations[op_echo].run = [](server_call& call) {
            call.reply().assign(call.request().begin(), call.request().end());
            return status_ok;
        };
        s->operations[op_open_only] = {[](server_call& call) {
                                           static std::atomic<uintptr_t> tag{1};
                                           call.set_context(reinterpret_cast<void*>(tag++));
                                           return status_ok;
                                       },
                                       false, true};
        s->operations[op_close] = {[](server_call& call) {
                                       call.set_context(nullptr);
                                       return status_ok;
                                   },
                                   true};
        s->rundown = [](void*) { ++g_rundowns; };
        return s;
    }();
    return spec;
}

std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string(what) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::vector<uint8_t> request_body(uint32_t operation, const std::vector<uint8_t>& payload) {
    return wire::encode_request(0, operation, context_handle{}, payload);
}

// Resident memory of a process in KiB (VmRSS).
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// ---------------------------------------------------------------- children

// Serves an endpoint with the test interface, then waits to be killed.
int child_serve(const std::string& endpoint) {
    if (register_interface(limits_spec()) != 0 || use_endpoint(endpoint) != 0) return 2;
    test_support::child_ready();
    return test_support::child_wait_forever();
}

// Waits a moment (the parent lowers its descriptor limit meanwhile), connects
// to the endpoint, binds, says so, and waits to be killed.
int child_connect_late(const std::string& endpoint) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw_connection c(endpoint);
    if (!c.connected()) return 2;
    std::printf("connected\n");
    std::fflush(stdout);
    return test_support::child_wait_forever();
}

const int roles =
    test_support::dispatch_child_roles({{"serve", child_serve}, {"connect_late", child_connect_late}});

class rpc_limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(register_interface(limits_spec()), status_ok); }
    static void TearDownTestSuite() { unregister_interface(limits_id, true); }
    void SetUp() override { name_ = unique_name("lim"); }
    void TearDown() override { stop_endpoint(name_); }

    // A raw connection with the test interface bound as binding 0.
    raw_connection bound(const std::string& name) {
        raw_connection c(name);
        EXPECT_TRUE(c.connected());
        c.send_frame(1, 1, wire::encode_bind(limits_id), static_cast<uint32_t>(wire::bind_size));
        EXPECT_EQ(c.answer_status(), 0);
        return c;
    }
    std::string name_;
};

// A peer that sends requests and never reads the answers must not hold the
// workers: another client is answered meanwhile, and the stalling peer is
// dropped once its unread answers pass the cap.
TEST_F(rpc_limits, a_peer_that_never_reads_is_dropped_and_others_are_answered) {
    ASSERT_EQ(use_endpoint(name_), status_ok);
    raw_connection stalling = bound(name_);
    const timeval five{5, 0};
    ::setsockopt(stalling.fd(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    const std::vector<uint8_t> one = raw_connection::frame_bytes(
        3, 7, request_body(op_echo, {}), static_cast<uint32_t>(wire::request_fixed));
    std::vector<uint8_t> batch;
    for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), one.begin(), one.end());
    // Enough unread answers to fill the socket's buffers several times over.
    auto send_batch = [&] {
        std::size_t sent = 0;
        while (sent < batch.size()) {
            const ssize_t n = ::send(stalling.fd(), batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::size_t requests = 0;
    for (int i = 0; i < 10; ++i, requests += 1000) ASSERT_TRUE(send_batch()) << "batch " << i;

    // Another client is served while the stalling one is still connected.
    raw_connection other = bound(name_);
    const timeval thirty{30, 0};
    ::setsockopt(other.fd(), SOL_SOCKET, SO_RCVTIMEO, &thirty, sizeof thirty);
    other.send_frame(3, 9, request_body(op_echo, {1, 2, 3}), static_cast<uint32_t>(wire::request_fixed + 3));
    uint32_t id = 0;
    EXPECT_EQ(other.answer_status(&id), 0);
    EXPECT_EQ(id, 9u);

    // The stalling peer is dropped once more than the cap waits for it.
    bool dropped = false;
    for (int i = 0; i < 1000 && !dropped; ++i, requests += 1000) dropped = !send_batch();
    EXPECT_TRUE(dropped);
    ::setsockopt(stalling.fd(), SOL_SOCKET, SO_RCVTIMEO, &thirty, sizeof thirty);
    std::vector<uint8_t> sink(1 << 16);
    std::size_t answered = 0;
    for (ssize_t n; (n = ::recv(stalling.fd(), sink.data(), sink.size(), 0)) > 0;) answered += n;
    EXPECT_LT(answered / 40, requests) << "every answer was kept for a peer that never read";
}

// A header that declares the largest body holds no memory until the body's
// bytes come: a hundred of them in a server process leave its resident
// memory nearly where it was (not 1.6 GB higher).
TEST_F(rpc_limits, declared_lengths_hold_no_memory_before_their_bytes_come) {
    wire::frame_parser parser(default_max_frame);
    std::vector<wire::frame> frames;
    const auto head = raw_connection::frame_bytes(3, 1, {1, 2, 3, 4}, default_max_frame);
    ASSERT_EQ(parser.feed(head, frames), status_ok);
    EXPECT_TRUE(frames.empty());
    EXPECT_LE(parser.buffered(), 128u * 1024u);

    auto server = test_support::spawn_role("serve", name_);
    ASSERT_TRUE(test_support::wait_ready(server));
    const long before = resident_kib(server.pid());
    ASSERT_GT(before, 0);
    std::vector<raw_connection> open;
    for (int i = 0; i < 100; ++i) {
        open.emplace_back(name_);
        open.back().send_raw(head);
    }
    // Time for the server to read every header it accepted.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long during = resident_kib(server.pid());
    EXPECT_LT(during - before, 256L * 1024L) << "KiB held for declared but unsent bodies";
    open.clear();
    server.stop();
}

// At most `max_connections` admitted connections per endpoint (a call passed
// the caller check): a call that would admit one more is refused and its
// connection closed with a log line, and the connections kept go on working.
std::mutex g_log_lock;
std::vector<std::string> g_log;
void record_log(const char* line) {
    std::lock_guard guard(g_log_lock);
    g_log.emplace_back(line);
}
bool logged(const std::string& part) {
    std::lock_guard guard(g_log_lock);
    for (const auto& line : g_log)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Sends one echo call on binding 0 and answers its status.
int64_t echo(raw_connection& c, uint32_t call_id) {
    c.send_frame(3, call_id, request_body(op_echo, {}), static_cast<uint32_t>(wire::request_fixed));
    return c.answer_status();
}

TEST_F(rpc_limits, calls_beyond_the_endpoints_admitted_connections_are_refused_with_a_log_line) {
    set_log_sink(record_log);
    ASSERT_EQ(use_endpoint(name_, 10, default_max_frame, 5), status_ok);
    std::vector<raw_connection> kept;
    for (int i = 0; i < 5; ++i) {
        kept.push_back(bound(name_));
        ASSERT_EQ(echo(kept.back(), 2), 0);
    }
    raw_connection excess = bound(name_);  // bound, not admitted: it waits
    EXPECT_EQ(echo(excess, 2), static_cast<int64_t>(status_out_of_resources));
    EXPECT_TRUE(excess.closed_within(5000));
    for (auto& c : kept) EXPECT_EQ(echo(c, 4), 0);
    kept.pop_back();
    // A place came free: the next connection is admitted.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        raw_connection again = bound(name_);
        served = echo(again, 2) == 0;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    set_log_sink(nullptr);
    EXPECT_TRUE(logged("connections admitted")) << "no log line of the refused connection";
}

// Connections that never complete their handshake do not count: however many
// a peer of our user opens and leaves idle, the oldest give their places to
// newcomers, and a caller that calls at once is admitted.
TEST_F(rpc_limits, idle_connections_never_keep_a_caller_out) {
    set_log_sink(record_log);
    ASSERT_EQ(use_endpoint(name_, 10, default_max_frame, 5), status_ok);
    std::vector<raw_connection> idle;
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(name_);
        ASSERT_TRUE(idle.back().connected());
    }
    for (int round = 0; round < 3; ++round) {
        raw_connection caller = bound(name_);
        EXPECT_EQ(echo(caller, 2), 0) << round;
    }
    // Only as many wait as may be admitted: the older idle ones were closed.
    int closed = 0;
    for (auto& c : idle) closed += c.closed_within(closed < 40 - 5 ? 2000 : 0) ? 1 : 0;
    EXPECT_GE(closed, 40 - 5);
    set_log_sink(nullptr);
    EXPECT_TRUE(logged("the oldest not admitted"));
}

// A connection not admitted within the handshake time is closed; an admitted
// one that holds no context and sends nothing for the idle time is closed;
// one that holds a context stays. (Both times are shortened here.)
TEST_F(rpc_limits, connections_not_admitted_in_time_or_idle_too_long_are_closed) {
    const connection_timeouts saved = current_connection_timeouts();
    set_connection_timeouts({200, 400});
    ASSERT_EQ(use_endpoint(name_), status_ok);
    set_connection_timeouts(saved);

    raw_connection silent(name_);
    ASSERT_TRUE(silent.connected());
    raw_connection only_bound = bound(name_);
    raw_connection idle = bound(name_);
    ASSERT_EQ(echo(idle, 2), 0);
    raw_connection session = bound(name_);
    session.send_frame(3, 2, request_body(op_open_only, {}), static_cast<uint32_t>(wire::request_fixed));
    ASSERT_EQ(session.answer_status(), 0);

    EXPECT_TRUE(silent.closed_within(5000));
    EXPECT_TRUE(only_bound.closed_within(5000));
    EXPECT_TRUE(idle.closed_within(5000));
    // The session outlived them all, and still answers.
    EXPECT_FALSE(session.closed_within(0));
    EXPECT_EQ(echo(session, 3), 0);
}

// An operation that opens the connection's only context is refused with 183
// while the connection holds one, before its routine runs; once closed, it
// may open again. Other connections have their own.
TEST_F(rpc_limits, a_connection_holds_at_most_one_only_context) {
    ASSERT_EQ(use_endpoint(name_), status_ok);
    client_binding a, b;
    ASSERT_EQ(a.bind(name_), status_ok);
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    context_handle first, second, other;
    ASSERT_EQ(a.call(limits_id, op_open_only, {}, reply, &first), status_ok);
    ASSERT_FALSE(first.is_null());
    for (int i = 0; i < 1000; ++i) {
        context_handle again;
        ASSERT_EQ(a.call(limits_id, op_open_only, {}, reply, &again), status_already_exists);
        ASSERT_TRUE(again.is_null());
    }
    ASSERT_EQ(b.call(limits_id, op_open_only, {}, reply, &other), status_ok);
    ASSERT_EQ(a.call(limits_id, op_close, {}, reply, &first), status_ok);
    ASSERT_EQ(a.call(limits_id, op_open_only, {}, reply, &second), status_ok);
    EXPECT_FALSE(second.is_null());
}

int lowest_free_fd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Out of descriptors, the acceptor pauses (50 ms doubling to 1 s) instead of
// spinning, and serves the waiting connection once descriptors are back.
TEST_F(rpc_limits, out_of_descriptors_the_acceptor_backs_off_and_recovers) {
    ASSERT_EQ(use_endpoint(name_), status_ok);
    auto client = test_support::spawn_role("connect_late", name_);
    ASSERT_TRUE(client.started());
    const uint32_t before = accept_backoffs();
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string line;
    const bool connected = client.read_line(line, 30000);
    // Paused at least once; a pause lasts 50 ms or more, so a second of it
    // holds at most a handful (a spinning acceptor would count thousands).
    for (int i = 0; i < 500 && accept_backoffs() == before; ++i) compat::sleep_ms(2);
    compat::sleep_ms(1000);
    const uint32_t paused = accept_backoffs() - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(connected);
    EXPECT_EQ(line, "connected");
    EXPECT_GE(paused, 1u);
    EXPECT_LE(paused, 12u);
    // Descriptors are back: connections are served again.
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(limits_id, op_echo, std::vector<uint8_t>{7}, reply), status_ok);
}

// Every thread of the run time has a name of its own that the kernel keeps
// whole (15 bytes). (A client has no thread: its calls read their answers.)
TEST_F(rpc_limits, the_run_times_threads_have_names_of_their_own) {
    ASSERT_EQ(use_endpoint(name_), status_ok);
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    ASSERT_EQ(b.call(limits_id, op_echo, std::vector<uint8_t>{1}, reply), status_ok);
    std::set<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(tasks);
    for (const char* expected : {"rpc.accept", "rpc.conn", "rpc.worker"}) {
        EXPECT_TRUE(names.count(expected)) << expected;
    }
}

// The seam of the fuzz target: bytes in, the server's answers out, with no
// socket; a broken header ends the reading with 1728.
TEST_F(rpc_limits, the_frame_reader_and_dispatch_run_from_memory) {
    std::vector<uint8_t> input = raw_connection::frame_bytes(1, 1, wire::encode_bind(limits_id),
                                                                 static_cast<uint32_t>(wire::bind_size));
    const auto echo = raw_connection::frame_bytes(3, 2, request_body(op_echo, {5, 6}),
                                                       static_cast<uint32_t>(wire::request_fixed + 2));
    const auto open = raw_connection::frame_bytes(3, 3, request_body(op_open_only, {}),
                                                       static_cast<uint32_t>(wire::request_fixed));
    input.insert(input.end(), echo.begin(), echo.end());
    input.insert(input.end(), open.begin(), open.end());
    input.insert(input.end(), 16, 0x41);  // not a header
    const int rundowns = g_rundowns;
    const std::vector<uint8_t> out = serve_bytes(input, caller_info{1, 2, 3});
    wire::frame_parser parser(default_max_frame);
    std::vector<wire::frame> frames;
    ASSERT_EQ(parser.feed(out, frames), status_ok);
    ASSERT_EQ(frames.size(), 4u);
    const uint32_t expected_ids[] = {1, 2, 3, 0x41414141};
    const uint32_t expected_status[] = {0, 0, 0, status_protocol_error};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].call_id, expected_ids[i]);
        EXPECT_EQ(marshal_reader(frames[i].body).get_u32(), expected_status[i]);
    }
    wire::response_view echoed;
    ASSERT_TRUE(wire::decode_response(frames[1].body, echoed));
    EXPECT_EQ(std::vector<uint8_t>(echoed.payload.begin(), echoed.payload.end()), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(g_rundowns, rundowns + 1);  // the context opened is run down at the end
}

}  // namespace
