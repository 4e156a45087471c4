// The receiver's deadlines for connections that hold a place without using
// it, on a process clock the test moves: a request begun and not complete in
// 10 s, or silence without a session for 60 s, closes the connection; a
// connection that owns a session stays as long as the session.
//
// The clock here runs with the system's and jumps forward when told; it is
// installed once and never removed, so that the process clock never goes
// back for whatever runs after these tests in this program.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "compat/clock/clock.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::closed_by_receiver;
using receiver_test::raw_peers;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;

class jumping_clock final : public compat::clock_source {
public:
    uint64_t monotonic_ms() override { return read(CLOCK_MONOTONIC) / 1'000'000 + offset_ms_.load(); }
    int64_t wall_time_us() override { return int64_t(read(CLOCK_REALTIME) / 1000 + offset_ms_.load() * 1000); }
    void jump_ms(uint64_t ms) {
        offset_ms_.fetch_add(ms);
        compat::clock_moved();
    }

private:
    static uint64_t read(clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
    }
    std::atomic<uint64_t> offset_ms_{0};
};

jumping_clock& test_clock() {
    static jumping_clock* clock = [] {
        auto* c = new jumping_clock;  // installed for the rest of the process
        compat::set_clock_source(c);
        return c;
    }();
    return *clock;
}

class ConnectionDeadlines : public ::testing::Test {
protected:
    void SetUp() override {
        test_clock();
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
        port = server->listen_port();
        ASSERT_EQ(wait_admitted(0), 0u);
    }
    void TearDown() override {
        if (!server) return;
        receiver_test::stop_server(thread, server);
    }
    size_t admitted() {
        size_t n = 0;
        thread.run([&] { n = server->admitted(); });
        return n;
    }
    size_t wait_admitted(size_t n, int ms = 10000) {
        return wait_admitted_until([n](size_t now) { return now == n; }, ms);
    }
    template <class Done>
    size_t wait_admitted_until(Done done, int ms = 10000) {
        size_t now = admitted();
        for (int i = 0; i < ms / 5 && !done(now); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = admitted();
        }
        return now;
    }
    // Moves the clock on as time passes for a thread that is busy: in steps
    // of a few hundred milliseconds, each taken in by the server thread
    // before the next (a thread's timers catch up with a long jump only a
    // turn at a time).
    void advance(uint64_t ms) {
        for (uint64_t done = 0; done < ms;) {
            const uint64_t step = std::min<uint64_t>(400, ms - done);
            test_clock().jump_ms(step);
            thread.run([] {});
            done += step;
        }
    }
    // Lets the receiver take in what the peers sent before the clock jumps.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        thread.run([] {});
    }
    static bool send_text(int fd, const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
    uint16_t port = 0;
};

TEST_F(ConnectionDeadlines, SlowRequestsAfterTenSecondsIdlePeersAfterSixty) {
    raw_peers p;
    enum { silent, half_line, answered, slow_header };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.add("127.0.0.1", port));
    ASSERT_EQ(wait_admitted(4), 4u);
    ASSERT_TRUE(send_text(p.fd(half_line), "GET /in"));
    ASSERT_TRUE(send_text(p.fd(slow_header), "GET /info RTSP/1.0\r\nCSeq: 1\r\n"));
    EXPECT_EQ(receiver_test::info_status(p.fd(answered), 5000), "RTSP/1.0 200 OK");
    settle();

    // 7 s on the test's clock (which also runs with real time: a loaded
    // machine may take a second or two over the steps and settling).
    advance(7'000);
    settle();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(closed_by_receiver(p.fd(i), 100)) << "closed before its time: " << i;
    EXPECT_EQ(admitted(), 4u);

    // 10.5 s: the unfinished requests are closed, the others stay.
    advance(3'500);
    EXPECT_TRUE(closed_by_receiver(p.fd(half_line), 5000));
    EXPECT_TRUE(closed_by_receiver(p.fd(slow_header), 5000));
    EXPECT_EQ(wait_admitted(2), 2u);
    EXPECT_FALSE(closed_by_receiver(p.fd(silent), 0));
    EXPECT_FALSE(closed_by_receiver(p.fd(answered), 0));

    // 30 s: a later peer's request counts from its own time.
    advance(19'500);
    raw_peers later;
    ASSERT_TRUE(later.add("127.0.0.2", port));
    EXPECT_EQ(receiver_test::info_status(later.fd(0), 5000), "RTSP/1.0 200 OK");
    settle();

    // 61 s: silent since the start (or since its one request), closed.
    advance(31'000);
    EXPECT_TRUE(closed_by_receiver(p.fd(silent), 5000));
    EXPECT_TRUE(closed_by_receiver(p.fd(answered), 5000));
    EXPECT_EQ(wait_admitted(1), 1u);
    EXPECT_FALSE(closed_by_receiver(later.fd(0), 0));

    // 91 s: the later one too.
    advance(30'000);
    EXPECT_TRUE(closed_by_receiver(later.fd(0), 5000));
    EXPECT_EQ(wait_admitted(0), 0u);
}

// A sender that holds its session (its pictures sent, waiting) keeps its
// connections past a minute of silence, and its TEARDOWN is answered
// afterwards; peers beside it without a session are closed.
TEST_F(ConnectionDeadlines, ASessionKeepsItsConnection) {
    if (test_support::run_program({"/bin/sh", "-c", "command -v ffmpeg"}).status != 0)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 is needed to make the stream (scripts/setup)";
    const test_support::temp_dir folder;
    const std::string& dir = folder.path();
    const auto v = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=30", "-frames:v", "30", "-c:v", "libx264",
                                              "-g", "15", "-bf", "0", "-f", "h264", dir + "/video.264"});
    ASSERT_EQ(v.status, 0) << v.err;
    vn_server_protocol::set_player_factory([] { return std::unique_ptr<liveplay_it>(new recording_pipeline); });
    vn_server_protocol::instance().close_all(true);
    ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));

    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::to_out;
    test_support::child_process sender({test_support::python_path(),
                                        test_support::source_path("tools/airplay_sender/air_sender.py"), "--port",
                                        std::to_string(port), "--h264", dir + "/video.264", "--hold"},
                                       o);
    ASSERT_TRUE(sender.started());
    std::string line, said;
    bool holding = false;
    while (!holding && sender.read_line(line, 30000)) {
        said += line + "\n";
        holding = line == "holding";
    }
    ASSERT_TRUE(holding) << said << line;
    // The sender has written its stream by now, but the receiver may not have
    // taken the stream's connection in yet on a busy machine.
    const size_t sender_places = wait_admitted_until([](size_t now) { return now >= 2; });
    ASSERT_GE(sender_places, 2u);  // the control connection and the mirroring stream
    settle();
    ASSERT_EQ(admitted(), sender_places) << "the sender's connections still coming in";

    raw_peers beside;
    ASSERT_TRUE(beside.add("127.0.0.3", port));
    ASSERT_TRUE(beside.add("127.0.0.3", port));
    ASSERT_TRUE(send_text(beside.fd(1), "OPTIONS * RTSP/1.0\r\n"));
    EXPECT_EQ(wait_admitted(sender_places + 2), sender_places + 2);
    settle();

    advance(61'000);
    EXPECT_EQ(beside.closed_by_receiver(5000), 2u);
    EXPECT_EQ(wait_admitted(sender_places), sender_places);
    settle();
    EXPECT_EQ(admitted(), sender_places) << "a connection of the session was closed";

    sender.write_input("\n");
    const std::string rest = sender.read_rest();
    EXPECT_EQ(sender.wait(), 0) << said << rest;
    EXPECT_NE(rest.find("done"), std::string::npos) << rest;

    vn_server_protocol::instance().close_all(true);
    vn_server_protocol::set_player_factory(nullptr);
}

}  // namespace
