// Reliable mode through our packet sockets: the client's reliable end and
// the server's reliable end survive a lost transport. The client reconnects
// on a new transport with its channel id, a new server socket finds the
// channel, and the data sent meanwhile arrives in order once; a reconnect
// for an unknown channel is refused with 513.
#include <gtest/gtest.h>

#include <string>

#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/pkg_client_socket.h"
#include "tp/h/pkg_server_socket.h"
#include "tp/h/rlb_socket.h"

using kpl::make_ref;
using kpl::pkg_cli_t;
using kpl::pkg_svr_t;
using kpl::ref_auto_ptr;
using packet_test::owner_sink_t;
using ev = packet_test::owner_event_t;

namespace {

struct rlb_resume : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{300};
    std::vector<std::unique_ptr<packet_test::fake_link_t>> links;
    std::vector<ref_auto_ptr<pkg_svr_t>> servers;
    ref_auto_ptr<owner_sink_t> cli_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<owner_sink_t> svr_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<pkg_cli_t> cli;
    int reconnects_asked = 0;
    std::string scheme;

    packet_test::fake_link_t& link() { return *links.back(); }

    // A new transport with a new server socket on it, as an acceptor makes.
    void new_transport() {
        links.push_back(std::make_unique<packet_test::fake_link_t>(scheme + "://127.0.0.1:4000",
                                                                   scheme + "://127.0.0.1:5000"));
        link().client->local_->m_version = 3;
        link().client->local_->m_retries = 0xFFFFFFFFu;
        auto svr = make_ref<pkg_svr_t>(kpl::pkg_mode::rlb, clock.thread(), &slots);
        svr->set_sink(svr_owner.get());
        svr->set_opt(0, link().server.get());
        link().server->set_sink(svr.get());
        svr->on_connect_ex(0, link().server.get(), nullptr, nullptr);
        servers.push_back(svr);
        link().client->set_sink(cli.get());
    }
    void start(const std::string& s) {
        scheme = s;
        cli = make_ref<pkg_cli_t>(kpl::pkg_mode::rlb, clock.thread());
        cli->set_sink(cli_owner.get());
        cli->set_transport([this] { return ++reconnects_asked, 0; }, [](int) {});
        new_transport();
        cli->on_connect_ex(0, link().client.get(), nullptr, link().client->peer_.get());
        link().pump();
    }
    kpl::async_socket_it* cli_end() { return cli_owner->connected.get(); }
    kpl::async_socket_it* svr_end() { return svr_owner->connected.get(); }
    void run(uint32_t ms) {
        clock.advance(ms, [this] { link().step(); });
    }
    void TearDown() override {
        if (cli_owner->connected) cli_owner->connected->close(0);
        if (svr_owner->connected) svr_owner->connected->close(0);
        if (cli) cli->close(0);
        for (auto& s : servers) s->close(0);
        cli_owner->connected.reset();
        svr_owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

TEST_F(rlb_resume, DatagramChannelResumesWithItsSequenceNumbersAndSendBuffer) {
    start("UDP_RLB");
    ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
    ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
    auto* c = dynamic_cast<kpl::rlb_cli_t*>(cli_end());
    auto* s = dynamic_cast<kpl::rlb_svr_t*>(svr_end());
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    const uint32_t channel = cli->channel_id();
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(s->channel_id(), channel);
    EXPECT_TRUE(c->ext());
    EXPECT_TRUE(s->ext());

    std::string sent;
    for (int i = 0; i < 5; ++i) {
        const std::string m = "before-" + std::to_string(i) + ";";
        ASSERT_EQ(packet_test::send_text(c, m), 19);
        sent += m;
    }
    run(200);
    EXPECT_EQ(svr_owner->data(), sent);

    // The transport goes; both ends keep the channel.
    link().cut(502);
    EXPECT_EQ(cli_owner->count(ev::send, 509), 1u);
    EXPECT_EQ(svr_owner->count(ev::send, 509), 1u);
    EXPECT_EQ(reconnects_asked, 1);
    EXPECT_EQ(cli->state(), kpl::pkg_state::suspended);
    EXPECT_EQ(servers.back()->state(), kpl::pkg_state::suspended);
    // Sent into the gap: kept in the send buffer.
    const uint16_t seq_before = c->next_seq();
    ASSERT_EQ(packet_test::send_text(c, "during;"), 19);
    sent += "during;";

    // The connector reports a new transport; a new server socket takes it.
    new_transport();
    cli->on_connect_ex(0, link().client.get(), nullptr, link().client->peer_.get());
    link().pump();
    EXPECT_EQ(cli->state(), kpl::pkg_state::connected);
    EXPECT_EQ(cli->channel_id(), channel);
    EXPECT_EQ(cli_owner->count(ev::send, 510), 1u);
    EXPECT_EQ(svr_owner->count(ev::send, 510), 1u);
    EXPECT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);  // no second connection
    EXPECT_EQ(c->next_seq(), seq_before + 1);
    for (int i = 0; i < 3; ++i) {
        const std::string m = "after-" + std::to_string(i) + ";";
        ASSERT_EQ(packet_test::send_text(c, m), 19);
        sent += m;
    }
    ASSERT_EQ(packet_test::send_text(s, "back to the client"), 19);
    run(2000);
    EXPECT_EQ(svr_owner->data(), sent);
    EXPECT_EQ(cli_owner->data(), "back to the client");
    EXPECT_EQ(c->in_flight(), 0u);
    EXPECT_EQ(s->in_flight(), 0u);
    // The old server socket gave its channel up.
    EXPECT_EQ(servers.front()->state(), kpl::pkg_state::closed);
}

TEST_F(rlb_resume, StreamChannelResendsFromTheOldestAfterReconnect) {
    start("TCP_RLB");
    auto* c = dynamic_cast<kpl::rlb_cli_t*>(cli_end());
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->datagram_mode());
    link().client->lossy_ = true;  // these never arrive
    ASSERT_EQ(packet_test::send_text(c, "lost-1;"), 19);
    ASSERT_EQ(packet_test::send_text(c, "lost-2;"), 19);
    link().cut(502);
    new_transport();
    cli->on_connect_ex(0, link().client.get(), nullptr, link().client->peer_.get());
    link().pump();
    run(500);
    EXPECT_EQ(svr_owner->data(), "lost-1;lost-2;");
    EXPECT_EQ(c->in_flight(), 0u);
}

// A keep-alive that reaches a fresh server socket (the client came back from
// a new address) for a channel in extension mode is answered with closes for
// 509, one of them signed for the channel, only when its authentication slot
// verifies; one with a forged slot, or for a channel nobody holds, goes
// unanswered.
TEST_F(rlb_resume, KeepAliveFromANewAddressIsAnsweredOnlyWhenItsSlotVerifies) {
    cli_owner->auth_input = "shared input";
    svr_owner->auth_input = "shared input";
    start("UDP_RLB");
    ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
    ASSERT_TRUE(cli->ext_mode());
    run(8000);
    std::string keepalive;
    for (const std::string& s : link().client->sent_)
        if (!s.empty() && s[0] == 3) keepalive = s;
    ASSERT_GT(keepalive.size(), 80u);
    std::string forged = keepalive;
    forged[40] ^= 0x01;  // inside the 64-byte slot
    std::string stranger = keepalive;
    stranger[9] ^= 0x40;  // another channel id
    struct row_t {
        const char* name;
        const std::string* pdu;
        size_t closes;
    } rows[] = {
        {"genuine", &keepalive, 2},
        {"forged slot", &forged, 0},
        {"channel nobody holds", &stranger, 0},
    };
    for (const row_t& row : rows) {
        new_transport();
        link().server->deliver(*row.pdu);
        size_t closes = 0;
        for (const std::string& s : link().server->sent_)
            if (!s.empty() && s[0] == 7) ++closes;
        EXPECT_EQ(closes, row.closes) << row.name;
    }
}

TEST_F(rlb_resume, ReconnectToAnUnknownChannelIsRefusedWith513) {
    start("UDP_RLB");
    link().cut(502);
    // The server side forgets the channel before the client comes back.
    svr_owner->connected->close(0);
    svr_owner->connected.reset();
    new_transport();
    cli->on_connect_ex(0, link().client.get(), nullptr, link().client->peer_.get());
    link().pump();
    EXPECT_EQ(cli_owner->count(ev::close, 513), 1u);
}

}  // namespace
