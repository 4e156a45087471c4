// The receiver's connection table under a crowd of peers: the caps close
// the surplus at once and serve everybody else, and a thousand idle peers
// hold up neither a mirroring sender nor a new peer's GET /info.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::raw_peers;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;

recording_pipeline* g_pipeline = nullptr;

bool have_program(const char* name) {
    return test_support::run_program({"/bin/sh", "-c", std::string("command -v ") + name}).status == 0;
}

std::string sha256_hex(const std::string& bytes) {
    uint8_t d[32];
    digest(digest_algo::sha256, d, {byte_view(bytes)});
    return test_support::to_hex(d, 32);
}

class ConnectionTable : public ::testing::Test {
protected:
    void SetUp() override { receiver_test::raise_descriptor_limit(); }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
    }
    void start(const air_connection_limits& limits) {
        server.reset(new vn_airtune_server(thread.get(), 0));
        server->set_connection_limits(limits);
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
        port = server->listen_port();
        ASSERT_EQ(wait_admitted(0), 0u);
    }
    size_t admitted() {
        size_t n = 0;
        thread.run([&] { n = server->admitted(); });
        return n;
    }
    // Waits (bounded) until the table holds `n` places; answers what it holds.
    size_t wait_admitted(size_t n, int ms = 10000) {
        size_t now = admitted();
        for (int i = 0; i < ms / 5 && now != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = admitted();
        }
        return now;
    }
    // Peers of `peers` the receiver has not closed.
    static std::vector<size_t> open_ones(raw_peers& peers) {
        std::vector<size_t> out;
        for (size_t i = 0; i < peers.size(); ++i)
            if (peers.fd(i) >= 0 && !receiver_test::closed_by_receiver(peers.fd(i), 0)) out.push_back(i);
        return out;
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
    uint16_t port = 0;
};

TEST_F(ConnectionTable, PeersOverTheCapsAreClosedAtOnceAndEveryOtherIsServed) {
    start(air_connection_limits{});  // 16 per address, 256 in all
    // One address: the first 16 stay, the 4 beyond are closed.
    raw_peers one;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(one.add("127.0.0.1", port)) << i;
    EXPECT_EQ(wait_admitted(16), 16u);
    EXPECT_EQ(one.closed_by_receiver(3000), 4u);
    const auto kept = open_ones(one);
    ASSERT_EQ(kept.size(), 16u);
    for (size_t i : kept) EXPECT_EQ(receiver_test::info_status(one.fd(i), 5000), "RTSP/1.0 200 OK") << i;

    // Fifteen more addresses fill the table; a peer beyond it is closed
    // whatever its address, and those in it are still served.
    raw_peers many;
    for (int a = 2; a <= 16; ++a)
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(many.add("127.0.0." + std::to_string(a), port)) << a << " " << i;
    EXPECT_EQ(wait_admitted(256), 256u);
    raw_peers beyond;
    ASSERT_TRUE(beyond.add("127.0.0.17", port));
    ASSERT_TRUE(beyond.add("127.0.0.1", port));
    EXPECT_EQ(beyond.closed_by_receiver(5000), 2u);
    EXPECT_EQ(open_ones(many).size(), 240u);
    EXPECT_EQ(receiver_test::info_status(many.fd(100), 5000), "RTSP/1.0 200 OK");
    EXPECT_EQ(admitted(), 256u);

    // A place given back is a place for the next peer.
    many.close(0);
    EXPECT_EQ(wait_admitted(255), 255u);
    raw_peers next;
    ASSERT_TRUE(next.add("127.0.0.17", port));
    EXPECT_EQ(wait_admitted(256), 256u);
    EXPECT_EQ(receiver_test::info_status(next.fd(0), 5000), "RTSP/1.0 200 OK");
}

// A sender mirrors in real time while a thousand idle peers connect: under
// the usual caps (most of them closed at once) and with caps raised so that
// the receiver holds every one. The pictures keep arriving, all of them
// unchanged, and a new peer's GET /info is answered at once.
class IdlePeers : public ConnectionTable {
protected:
    static void SetUpTestSuite() {
        if (!have_program("ffmpeg")) return;
        folder = std::make_unique<test_support::temp_dir>();
        dir = folder->path();
        const auto v = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=size=160x120:rate=30", "-frames:v", "150", "-c:v",
                                                  "libx264", "-g", "15", "-bf", "0", "-f", "h264", dir + "/video.264"});
        ready = v.status == 0;
    }
    static void TearDownTestSuite() {
        folder.reset();
        dir.clear();
    }
    void SetUp() override {
        ConnectionTable::SetUp();
        if (!ready) VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 is needed to make the stream (scripts/setup)";
        vn_server_protocol::set_player_factory([] {
            auto p = std::make_unique<recording_pipeline>();
            g_pipeline = p.get();
            return std::unique_ptr<liveplay_it>(std::move(p));
        });
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
    }
    void TearDown() override {
        ConnectionTable::TearDown();
        if (!ready) return;
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
        g_pipeline = nullptr;
    }
    size_t pictures() {
        size_t n = 0;
        for (const auto& p : g_pipeline->packets()) n += p.type == liveplay_h264_mirror ? 1 : 0;
        return n;
    }

    static inline std::unique_ptr<test_support::temp_dir> folder;
    static inline std::string dir;
    static inline bool ready = false;
};

TEST_F(IdlePeers, AThousandIdlePeersHoldUpNeitherTheSenderNorANewPeer) {
    struct {
        const char* name;
        air_connection_limits limits;
        size_t idle_held;  // of the thousand, what the receiver keeps
    } cases[] = {
        {"usual caps", air_connection_limits{}, 4 * 16},
        {"caps raised", air_connection_limits{10'000, 60'000, 2000, 2000}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.limits);
        const std::string report = dir + "/report.txt";
        test_support::spawn_options o;
        o.in = test_support::stream::pipe;
        o.err = test_support::stream::to_out;
        test_support::child_process sender(
            {test_support::python_path(), test_support::source_path("tools/airplay_sender/air_sender.py"), "--port",
             std::to_string(port), "--h264", dir + "/video.264", "--report", report, "--realtime", "--hold"},
            o);
        ASSERT_TRUE(sender.started());
        for (int i = 0; i < 3000 && pictures() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pictures() < 5) {
            std::string said, l;
            while (sender.read_line(l, 2000)) said += l + "\n";
            FAIL() << "the sender's pictures never came: " << said << l;
        }
        const size_t sender_places = admitted();

        // The crowd: a thousand connections from four addresses, none of
        // which ever sends a byte.
        const size_t before = pictures();
        raw_peers idle;
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(idle.add("127.0.1." + std::to_string(i % 4), port)) << i;
        EXPECT_EQ(wait_admitted(sender_places + c.idle_held), sender_places + c.idle_held);

        // A new peer is answered at once (the best of a few tries, so that
        // one descheduled moment of a loaded machine does not decide).
        double best_ms = 1e9;
        for (int t = 0; t < 5; ++t) {
            const int fd = receiver_test::connect_from("127.0.0.77", port);
            ASSERT_GE(fd, 0);
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(receiver_test::info_status(fd, 5000), "RTSP/1.0 200 OK");
            best_ms = std::min(
                best_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            ::close(fd);
        }
        EXPECT_LT(best_ms, 100.0);

        // The pictures went on arriving while the crowd stood.
        std::string line;
        bool holding = false;
        while (!holding && sender.read_line(line, 30000)) holding = line == "holding";
        ASSERT_TRUE(holding) << "the sender did not finish its pictures: " << line;
        EXPECT_GT(pictures(), before) << "no picture arrived while the idle peers were connected";
        EXPECT_EQ(idle.size() - open_ones(idle).size(), 1000 - c.idle_held) << "idle peers closed by the receiver";

        sender.write_input("\n");
        const std::string rest = sender.read_rest();
        EXPECT_EQ(sender.wait(), 0) << rest;
        EXPECT_NE(rest.find("done"), std::string::npos) << rest;
        std::vector<std::pair<std::string, size_t>> sent;
        std::ifstream in(report);
        std::string kind, sha;
        size_t length;
        int64_t value;
        while (in >> kind >> sha >> length >> value)
            if (kind == "au") sent.emplace_back(sha, length);
        ASSERT_EQ(sent.size(), 150u);
        std::vector<recorded_packet> video;
        for (auto& p : g_pipeline->packets())
            if (p.type == liveplay_h264_mirror) video.push_back(p);
        ASSERT_EQ(video.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sha256_hex(video[i].payload), sent[i].first) << i;

        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
    }
}

}  // namespace
