// The HTTP video server: a sender pairs on one connection, opens the
// reverse event channel on a second, and plays a video by its address; the
// host hears playback start once per start and its stop.
#include "as/vantor/server/servers/vn_airplay_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/loopback_client_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/python.h"

namespace {

using receiver_test::loopback_client;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;

// Runs the video server on a loopback port with a recording pipeline in place of a real player,
// then compares three views of one session: the answers the sender read, the events the host sink
// got, and the packets and controls that reached the pipeline. The fixture's factory stores a
// plain pointer to the pipeline here before giving up ownership, so tests may read it between
// SetUp and TearDown. Server events are read after an empty task has run on the server thread,
// which serves as a barrier for work queued there.
recording_pipeline* g_pipeline = nullptr;

class AirplayVideoServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory has to be in place before open_player, because the tests reach the pipeline
        // through the pointer it leaves behind. That pointer is taken before the move, which
        // empties p.
        vn_server_protocol::set_player_factory([] {
            auto p = std::make_unique<recording_pipeline>();
            g_pipeline = p.get();
            return std::unique_ptr<liveplay_it>(std::move(p));
        });
        // The protocol object is one instance for the whole process, so whatever an earlier test
        // left open is closed before a player is opened.
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
    }
    void TearDown() override {
        // The server goes first, while the player and the host sink it reports to still exist. The
        // pointer is cleared last because it does not own the pipeline.
        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
        g_pipeline = nullptr;
    }
    // Port 0 lets the system choose a free port, so callers must ask listen_port() for the real
    // one. A failed ASSERT here leaves this helper, not the test that called it.
    void start(const char* password) {
        server.reset(new vn_airplay_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(password, "Meeting Room", &init));
        thread.run([] {});
        ASSERT_NE(server->listen_port(), 0);
    }
    // Puts the port option ahead of the caller's arguments, runs the Python sender to its end and
    // returns its output one line per element. A non-zero exit is an EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    std::vector<std::string> sender(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--video-port", std::to_string(server->listen_port())});
        const auto run =
            test_support::run_python_file(test_support::source_path("tools/airplay_sender/air_sender.py"), extra);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<std::string> lines;
        std::istringstream in(run.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    void expect_playback(const std::vector<std::string>& out) {
        const std::string event = "event POST /event HTTP/1.1 1A2B3C4D-0000-4000-8000-00000000CAFE loading";
        const std::vector<std::string> expected = {
            "paired", "/reverse 101", "/play 200", event, "/rate?value=1.000000 200", "/playback-info 200", event,
            "/scrub?position=5.0 200", "/stop 200", "/play 200", event, "/stop 200", "done"};
        EXPECT_EQ(out, expected);
        // The sender's first connection ends the session; the reverse
        // channel's end is not news.
        ASSERT_TRUE(host.wait_for(110));
        // The 110 awaited above may be one that a /stop caused, so it does not prove that the
        // sender has gone. This polls until the connections are closed, for about ten seconds at
        // most (5000 sleeps of 2 ms).
        for (int i = 0; i < 5000 && server->has_connections(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Lets the server thread finish what it has queued, so that the last 110 is in the list
        // before it is read.
        thread.run([] {});
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        for (const auto& e : host.events()) seen.emplace_back(e.code, e.type);
        // Each /stop ends the played picture for the host (110) as the
        // sender's leaving does.
        const std::vector<std::pair<uint32_t, uint32_t>> events = {{102, 0}, {117, 0}, {110, 0}, {102, 0},
                                                                   {117, 0}, {110, 0}, {110, 0}};
        EXPECT_EQ(seen, events);
        // The address reached the pipeline with its start position, twice;
        // rate 1 plays, /stop stops.
        const auto packets = g_pipeline->packets();
        ASSERT_EQ(packets.size(), 2u);
        for (const auto& p : packets) {
            EXPECT_EQ(p.type, liveplay_notice_picture);
            EXPECT_EQ(p.payload, "http://127.0.0.1:8/movie.mp4");
            // 0.25 is exact in binary, so comparing with plain equality is sound.
            EXPECT_EQ(p.position, 0.25);
        }
        // One rate change and two stops make three entries; the /scrub request leaves none in this
        // list.
        const std::vector<std::pair<int32_t, int64_t>> controls = {{3, 0}, {4, 0}, {4, 0}};
        EXPECT_EQ(g_pipeline->controls(), controls);
        EXPECT_EQ(vn_server_protocol::instance().connection_count(), 0u);
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airplay_server> server;
};

TEST_F(AirplayVideoServer, PlaysByAddressWithEventsOnTheReverseChannel) {
    start(nullptr);
    expect_playback(sender({}));
}

TEST_F(AirplayVideoServer, WithAPasswordEachConnectionAuthenticates) {
    start("4321");
    expect_playback(sender({"--password", "4321"}));
}

TEST_F(AirplayVideoServer, AnUnpairedSenderChangesNothing) {
    start(nullptr);
    loopback_client c(server->listen_port());
    ASSERT_TRUE(c.connected());
    // The description names a session id, which makes no event channel of
    // an unpaired connection; nor does it play anything.
    c.send("GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: abc\r\n\r\n");
    // Reading up to the closing tag uses up this answer, so the next read starts at the following
    // status line. 17 is the length of that line with its CR LF.
    EXPECT_EQ(c.read_until("</plist>").substr(0, 17), "HTTP/1.1 200 OK\r\n");
    const std::string play = "Content-Location: http://127.0.0.1:8/movie.mp4\nStart-Position: 0\n";
    c.send("POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nX-Apple-Session-ID: abc\r\n\r\n"
           "POST /play HTTP/1.1\r\nContent-Length: " + std::to_string(play.size()) + "\r\n\r\n" + play);
    // Both requests went out in one send, and their refusals are read one after the other. The
    // second comparison holds only if the first 403 has no body, since leftover bytes would come
    // before its status line.
    EXPECT_EQ(c.read_until("\r\n\r\n").substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n").substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    c.close();
    ASSERT_TRUE(host.wait_for(110));
    // The unpaired connection's end is still reported, but no start (102 or 117) may appear beside
    // it.
    for (const auto& e : host.events()) EXPECT_EQ(e.code, 110u);
    EXPECT_TRUE(g_pipeline->packets().empty());
}

TEST_F(AirplayVideoServer, OnlyTheSenderWhosePlaybackRunsControlsIt) {
    start(nullptr);
    const auto run = test_support::run_python_file(
        test_support::source_path("tests/as/vantor/server/receiver/air_video_senders.py"),
        {std::to_string(server->listen_port())});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string event = "event POST /event HTTP/1.1 A0000000-0000-4000-8000-000000000001 loading\n";
    // B is refused while A's video runs, yet B may start its own, and from then on A is the one
    // refused. Control follows the latest accepted /play.
    EXPECT_EQ(run.out, "A /reverse 101\nA /play 200\n" + event +
                           "B /rate?value=0.000000 403\nB /stop 403\nB /play 200\n"
                           "A /rate?value=1.000000 403\nB /stop 200\n");
    // Two starts, one stop: the refused requests reached nothing.
    EXPECT_EQ(g_pipeline->packets().size(), 2u);
    const std::vector<std::pair<int32_t, int64_t>> controls = {{4, 0}};
    EXPECT_EQ(g_pipeline->controls(), controls);
    thread.run([] {});
    std::vector<uint32_t> codes;
    for (const auto& e : host.events())
        if (e.code != 110) codes.push_back(e.code);
    // Two videos were started but the host hears one start: B took over without a stop in between,
    // so nothing new is announced. The 110 events are filtered out above, which keeps this check
    // to the starts.
    EXPECT_EQ(codes, (std::vector<uint32_t>{102, 117}));
}

TEST_F(AirplayVideoServer, DropConnectionsReportsOnlyWhenThereWereAny) {
    start(nullptr);
    server->drop_connections(7);
    thread.run([] {});
    EXPECT_TRUE(host.events().empty());
    loopback_client c(server->listen_port());
    // A client's connect can succeed before the server has accepted it, so the test waits until
    // the server counts the connection; otherwise the drop could find nothing to close.
    for (int i = 0; i < 5000 && !server->has_connections(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->drop_connections(7);
    thread.run([] {});
    // An empty read to the end shows that the server closed the connection without sending a byte.
    EXPECT_EQ(c.read_to_end(), "");
    const auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 110u);
    // The argument of drop_connections comes back as the event's type.
    EXPECT_EQ(events[0].type, 7u);
}

}  // namespace
