// The legacy mirroring server on its own: who gets a handler, what is
// answered before the stream, and what the host hears. The stream itself is
// walked with the test sender (session_walk_test).
#include "as/vantor/server/servers/vn_airplay_mirror_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/loopback_client_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"

namespace {

using receiver_test::loopback_client;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;

// Stands for a sender's control connection in the registry.
const int control_connection = 0;

class LegacyMirrorServer : public ::testing::Test {
protected:
    void SetUp() override {
        vn_server_protocol::instance().close_all(true);
        server = start_server(0, host);
        ASSERT_NE(server->listen_port(), 0);
    }
    void TearDown() override {
        for (auto* s : {&server, &other}) {
            if (!*s) continue;
            (*s)->stop();
            thread.run([] {});
            *s = nullptr;
        }
        thread.run([] {});
        vn_server_protocol::instance().close_all(true);
    }
    kpl::ref_auto_ptr<vn_airplay_mirror_server> start_server(uint16_t port, recording_host_sink& sink) {
        kpl::ref_auto_ptr<vn_airplay_mirror_server> s(new vn_airplay_mirror_server(thread.get(), port));
        vn_server_init init{};
        init.server_sink = &sink;
        EXPECT_TRUE(s->start(&init));
        thread.run([] {});  // the start has run
        return s;
    }
    bool wait_connections(size_t n) {
        for (int i = 0; i < 5000 && server->connection_count() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        thread.run([] {});
        return server->connection_count() == n;
    }
    size_t count_of(uint32_t code) {
        size_t n = 0;
        for (const auto& e : host.events()) n += e.code == code ? 1 : 0;
        return n;
    }

    server_thread thread;
    recording_host_sink host;
    kpl::ref_auto_ptr<vn_airplay_mirror_server> server, other;
};

TEST_F(LegacyMirrorServer, PortInUseTellsTheHost) {
    recording_host_sink second;
    other = start_server(server->listen_port(), second);
    ASSERT_TRUE(second.wait_for(116));
    EXPECT_EQ(other->listen_port(), 0);
    const auto events = second.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 116u);
    EXPECT_EQ(events[0].type, 1u);
    EXPECT_TRUE(host.events().empty());
}

TEST_F(LegacyMirrorServer, ConnectionNoSessionWaitsForIsIgnored) {
    loopback_client c(server->listen_port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(wait_connections(1));
    c.send("GET /stream.xml HTTP/1.1\r\n\r\nPOST /stream HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
    c.shutdown_write();
    // Nothing is answered; the server closes when the sender ends.
    EXPECT_EQ(c.read_to_end(), "");
    ASSERT_TRUE(host.wait_for(108));
    EXPECT_EQ(count_of(103), 0u);
}

TEST_F(LegacyMirrorServer, PairedConnectionIsAnsweredRequestByRequest) {
    // A control connection of this sender (loopback) waits for its stream.
    vn_server_protocol::instance().add_connection(&control_connection, air_session_params{}, nullptr, "127.0.0.1");
    loopback_client c(server->listen_port());
    ASSERT_TRUE(c.connected());
    // The session's sender has not paired: POST /stream is refused; the
    // connection stays in its request phase, and the next request is framed
    // and answered.
    c.send("POST /stream HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET /stream.xml HTTP/1.1\r\n\r\n");
    const std::string refusal = c.read_until("\r\n\r\n");
    EXPECT_EQ(refusal.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << refusal;
    const std::string reply = c.read_until("</plist>\n");
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(reply.find("<key>version</key>\n\t<string>220.68</string>"), std::string::npos) << reply;
    c.close();
    ASSERT_TRUE(host.wait_for(108));
    EXPECT_EQ(count_of(103), 0u);
    // The control connection's session is still there.
    EXPECT_NE(vn_server_protocol::instance().find_handler(&control_connection), nullptr);
}

TEST_F(LegacyMirrorServer, OnlyTheLatestConnectionsEndIsReported) {
    loopback_client first(server->listen_port());
    ASSERT_TRUE(wait_connections(1));
    loopback_client second(server->listen_port());
    ASSERT_TRUE(wait_connections(2));
    first.close();
    ASSERT_TRUE(wait_connections(1));
    EXPECT_EQ(count_of(108), 0u);
    second.close();
    ASSERT_TRUE(wait_connections(0));
    EXPECT_EQ(count_of(108), 1u);
}

TEST_F(LegacyMirrorServer, DropConnectionsClosesThemAndReportsTheReason) {
    loopback_client c(server->listen_port());
    ASSERT_TRUE(wait_connections(1));
    EXPECT_TRUE(server->has_connections());
    server->drop_connections(5);
    thread.run([] {});
    EXPECT_FALSE(server->has_connections());
    EXPECT_EQ(c.read_to_end(), "");
    const auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 108u);
    EXPECT_EQ(events[0].type, 5u);
}

}  // namespace
