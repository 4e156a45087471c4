// Our packet client socket against our packet server socket over an
// in-memory link, on a test clock: handshakes of every version over both
// header forms, out-of-band bytes, framing of split and coalesced reads,
// key agreement and the session cipher, keep-alives, round trips, the
// client's request repeats, silence warning and alive time-out.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/pkg_client_socket.h"
#include "tp/h/pkg_server_socket.h"
#include "tp/h/pkg_session_cipher.h"
#include "tp/h/rlb_socket.h"

using kpl::make_ref;
using kpl::pkg_cli_t;
using kpl::pkg_svr_t;
using kpl::ref_auto_ptr;
using packet_test::owner_event_t;
using packet_test::owner_sink_t;
using ev = owner_event_t;

namespace {

void collect_log(void* ctx, const char* bytes, uint32_t count) { static_cast<std::string*>(ctx)->append(bytes, count); }

// The records in the memory log since it was last emptied.
std::string memory_log() {
    std::string out;
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &out, &collect_log);
    return out;
}

struct pkg_pair : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{100};
    std::unique_ptr<packet_test::fake_link_t> link;
    ref_auto_ptr<owner_sink_t> cli_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<owner_sink_t> svr_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<pkg_cli_t> cli;
    ref_auto_ptr<pkg_svr_t> svr;

    void make(const std::string& scheme, uint16_t version, uint32_t cli_mode = 0, uint32_t svr_mode = 0) {
        link = std::make_unique<packet_test::fake_link_t>(scheme + "://127.0.0.1:4000", scheme + "://127.0.0.1:5000");
        link->client->local_->m_version = version;
        svr = make_ref<pkg_svr_t>(svr_mode, clock.thread(), &slots);
        svr->set_sink(svr_owner.get());
        svr->set_opt(0, link->server.get());
        link->server->set_sink(svr.get());
        svr->on_connect_ex(0, link->server.get(), nullptr, nullptr);
        cli = make_ref<pkg_cli_t>(cli_mode, clock.thread());
        cli->set_sink(cli_owner.get());
        link->client->set_sink(cli.get());
    }
    void start() { cli->on_connect_ex(0, link->client.get(), nullptr, link->client->peer_.get()); }
    void connect(const std::string& scheme, uint16_t version) {
        make(scheme, version);
        start();
        link->pump();
    }
    void TearDown() override {
        if (cli) cli->close(0);
        if (svr) svr->close(0);
        if (auto* s = dynamic_cast<kpl::async_socket_it*>(svr_owner->connected.get()); s && s != svr.get())
            s->close(0);
        if (auto* s = dynamic_cast<kpl::async_socket_it*>(cli_owner->connected.get()); s && s != cli.get())
            s->close(0);
        cli_owner->connected.reset();
        svr_owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

struct handshake_row {
    const char* scheme;
    uint16_t version;
};

class pkg_handshake : public pkg_pair, public ::testing::WithParamInterface<handshake_row> {};

TEST_P(pkg_handshake, BothEndsConnectAndCarryDataBothWays) {
    const handshake_row row = GetParam();
    make(row.scheme, row.version);
    cli_owner->out_of_band = "hello with the request";
    start();
    link->pump();
    ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
    ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
    EXPECT_EQ(cli->state(), kpl::pkg_state::connected);
    EXPECT_EQ(svr->state(), kpl::pkg_state::connected);
    // The server knows the client by the client's identifier.
    EXPECT_EQ(svr_owner->last_uid.first, cli->uid().first);
    EXPECT_EQ(svr_owner->last_uid.second, cli->uid().second);
    EXPECT_EQ(svr->peer_ctx()->m_version, row.version);
    // The request's out-of-band bytes reach the server's owner first.
    ASSERT_FALSE(svr_owner->events.empty());
    EXPECT_EQ(svr_owner->data(), "hello with the request");
    // Version 3 offers extensions and the server grants them.
    EXPECT_EQ(cli->ext_mode(), row.version == 3);
    EXPECT_EQ(svr->ext_mode(), row.version == 3);

    EXPECT_EQ(packet_test::send_text(cli.get(), "ping from the client"), 0);
    EXPECT_EQ(packet_test::send_text(svr.get(), "pong from the server"), 0);
    link->pump();
    EXPECT_EQ(svr_owner->data(), "hello with the requestping from the client");
    EXPECT_EQ(cli_owner->data(), "pong from the server");
    EXPECT_EQ(cli->bad_pdu_count(), 0u);
    EXPECT_EQ(svr->bad_pdu_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, pkg_handshake,
                         ::testing::Values(handshake_row{"TCP_PKG", 1}, handshake_row{"TCP_PKG", 2},
                                           handshake_row{"TCP_PKG", 3}, handshake_row{"UDP_PKG", 1},
                                           handshake_row{"UDP_PKG", 2}, handshake_row{"UDP_PKG", 3}));

TEST_F(pkg_pair, StreamFramingSurvivesOneByteReadsAndCoalescedReads) {
    make("TCP_PKG", 3);
    start();
    link->pump(1);  // the request and the response arrive a byte at a time
    ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
    ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
    for (const std::string& m : {std::string("one"), std::string("two"), std::string("three"), std::string(3000, 'x')})
        ASSERT_EQ(packet_test::send_text(cli.get(), m), 0);
    link->pump(0, true);  // all PDUs in one read
    EXPECT_EQ(svr_owner->data(), std::string("onetwothree") + std::string(3000, 'x'));
    EXPECT_EQ(svr_owner->count(ev::data), 4u);
    for (const char* m : {"four", "five"}) ASSERT_EQ(packet_test::send_text(cli.get(), m), 0);
    link->pump(2);  // headers split after their second byte
    EXPECT_EQ(svr_owner->count(ev::data), 6u);
}

TEST_F(pkg_pair, StreamGarbageClosesWithFifteenButDatagramGarbageIsCounted) {
    connect("TCP_PKG", 2);
    link->server->deliver(std::string("\x63\x00\x01\x00", 4));
    EXPECT_EQ(svr_owner->count(ev::close, 15), 1u);
    EXPECT_EQ(link->server->closed_, 15);

    svr_owner->events.clear();
    TearDown();
    connect("UDP_PKG", 2);
    ASSERT_EQ(svr->state(), kpl::pkg_state::connected);
    link->server->deliver(std::string("\x63garbage", 8));
    EXPECT_EQ(svr->bad_pdu_count(), 1u);
    EXPECT_EQ(svr->state(), kpl::pkg_state::connected);
    EXPECT_EQ(svr_owner->count(ev::close), 0u);
}

TEST_F(pkg_pair, SendWhilePendingAnswersElevenUntilTheTransportDrains) {
    connect("TCP_PKG", 2);
    link->client->accept_limit_ = 4;  // the next PDU goes out only in part
    EXPECT_EQ(packet_test::send_text(cli.get(), "first message"), 0);
    EXPECT_EQ(cli->state(), kpl::pkg_state::blocked);
    EXPECT_EQ(packet_test::send_text(cli.get(), "second"), 17);  // blocked is not connected
    cli->on_send(0, link->client.get());  // the transport drained
    EXPECT_EQ(cli->state(), kpl::pkg_state::connected);
    EXPECT_EQ(cli_owner->count(ev::send, 0), 1u);
    EXPECT_EQ(packet_test::send_text(cli.get(), "second"), 0);
    link->pump();
    EXPECT_EQ(svr_owner->data(), "first messagesecond");
}

TEST_F(pkg_pair, OwnerStopLeavesLaterPdusBufferedUntilTheNextRead) {
    connect("TCP_PKG", 2);
    svr_owner->data_answer = 3;
    ASSERT_EQ(packet_test::send_text(cli.get(), "a"), 0);
    ASSERT_EQ(packet_test::send_text(cli.get(), "b"), 0);
    link->pump(0, true);
    EXPECT_EQ(svr_owner->data(), "a");
    svr_owner->data_answer = 0;
    ASSERT_EQ(packet_test::send_text(cli.get(), "c"), 0);
    link->pump();
    EXPECT_EQ(svr_owner->data(), "abc");
}

TEST_F(pkg_pair, KeyAgreementTurnsTheSessionCipherOnAtBothEnds) {
    for (const char* scheme : {"TCP_PKG", "UDP_PKG"}) {
        SCOPED_TRACE(scheme);
        make(scheme, 3);
        link->client->local_->m_type |= kpl::ctx_key_agreement;
        link->client->local_->m_opt_flag = 0x05;  // asks for cipher mode 5
        start();
        link->pump();
        ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
        ASSERT_TRUE(cli->cipher_on());
        ASSERT_TRUE(svr->cipher_on());
        const std::string secret = "the meeting starts at nine";
        ASSERT_EQ(packet_test::send_text(cli.get(), secret), 0);
        ASSERT_EQ(packet_test::send_text(svr.get(), "ok"), 0);
        // The plaintext never crosses the link.
        for (const std::string& pdu : link->client->sent_) EXPECT_EQ(pdu.find(secret), std::string::npos);
        link->pump();
        EXPECT_EQ(svr_owner->data(), secret);
        EXPECT_EQ(cli_owner->data(), "ok");
        // A flipped ciphertext bit is refused, not delivered.
        ASSERT_EQ(packet_test::send_text(cli.get(), "tampered"), 0);
        std::string last = link->server->inbox_.back();
        link->server->inbox_.pop_back();
        last[last.size() - 20] ^= 0x01;
        link->server->deliver(last);
        EXPECT_EQ(svr_owner->data(), secret);
        TearDown();
        svr_owner = make_ref<owner_sink_t>();
        cli_owner = make_ref<owner_sink_t>();
    }
}

TEST_F(pkg_pair, SessionKeyInfoIsASettingBothEndsMustShare) {
    struct row_t {
        const char* server_info;
        const char* client_info;
        bool delivered;
    };
    const row_t rows[] = {
        {"tarn packet session key", "tarn packet session key", true},
        {"site key text 7", "site key text 7", true},
        {"site key text 7", "tarn packet session key", false},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.server_info + std::string(" / ") + row.client_info);
        EXPECT_EQ(kpl::session_info(), kpl::default_session_info());
        kpl::set_session_info(row.server_info);
        make("UDP_PKG", 3);  // the server reads the setting now
        kpl::set_session_info(row.client_info);
        cli = make_ref<pkg_cli_t>(0, clock.thread());  // and the client now
        cli->set_sink(cli_owner.get());
        link->client->set_sink(cli.get());
        kpl::set_session_info(kpl::default_session_info());
        link->client->local_->m_type |= kpl::ctx_key_agreement;
        link->client->local_->m_opt_flag = 0x05;
        start();
        link->pump();
        ASSERT_TRUE(cli->cipher_on());
        ASSERT_EQ(packet_test::send_text(cli.get(), "sealed"), 0);
        link->pump();
        EXPECT_EQ(svr_owner->data() == "sealed", row.delivered);
        TearDown();
        svr_owner = make_ref<owner_sink_t>();
        cli_owner = make_ref<owner_sink_t>();
    }
}

TEST_F(pkg_pair, MultiModeKeepsTheGroupHeaderInThePeerContextAndDeliversTheRest) {
    for (const char* scheme : {"TCP_PKG", "UDP_PKG"}) {
        SCOPED_TRACE(scheme);
        make(scheme, 3, kpl::pkg_mode::multi, 0);
        std::string group(25, '\0');
        for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<char>(0x40 + i);
        link->client->local_->m_type |= kpl::ctx_multi;
        kpl::msg_db_holder_t header(packet_test::chain_of_text(group));
        link->client->local_->set_multi_header(header.get());
        cli_owner->out_of_band = "after the group header";
        start();
        link->pump();
        ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
        kpl::socket_ctx_t* peer = svr->peer_ctx();
        ASSERT_NE(peer, nullptr);
        EXPECT_TRUE(peer->is_multi());
        ASSERT_NE(peer->m_multi_header, nullptr);
        std::string kept;
        for (const kpl::msg_db_t* n = peer->m_multi_header; n; n = n->next)
            kept.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
        EXPECT_EQ(kept, group + "after the group header");
        EXPECT_EQ(svr_owner->data(), "after the group header");
        TearDown();
        svr_owner = make_ref<owner_sink_t>();
        cli_owner = make_ref<owner_sink_t>();
    }
}

TEST_F(pkg_pair, DatagramRequestRepeatsAt0_100_300_700_1500_2500ThenEverySecond) {
    make("UDP_PKG", 2);
    link->client->lossy_ = true;  // nothing reaches the server
    const uint32_t t0 = clock.now();
    start();
    std::vector<uint32_t> at;
    size_t seen = 0;
    auto note = [&] {
        for (; seen < link->client->sent_.size(); ++seen)
            if (link->client->sent_[seen][0] == 1) at.push_back(clock.now() - t0);
    };
    note();
    clock.advance(5000, note);
    const std::vector<uint32_t> want{0, 100, 300, 700, 1500, 2500, 3500, 4500};
    EXPECT_EQ(at, want);
}

// While the connector is still authenticating, every tick of the client's
// timers is skipped: no request repeats, no silence warning, no time-out.
TEST_F(pkg_pair, TimersSkipTheirTicksWhileTheConnectorAuthenticates) {
    make("UDP_PKG", 2);
    link->client->lossy_ = true;
    bool authenticating = true;
    cli->set_transport([] { return 0; }, [](int) {}, [&authenticating] { return authenticating; });
    const uint32_t t0 = clock.now();
    start();
    std::vector<uint32_t> at;
    size_t seen = 0;
    auto note = [&] {
        for (; seen < link->client->sent_.size(); ++seen)
            if (link->client->sent_[seen][0] == 1) at.push_back(clock.now() - t0);
    };
    note();
    clock.advance(40000, note);
    EXPECT_EQ(at, std::vector<uint32_t>{0});
    EXPECT_EQ(cli_owner->count(ev::close), 0u);
    // Once the connector is through, the repeats resume at the next tick,
    // with the interval they had not yet grown from.
    authenticating = false;
    clock.advance(150, note);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_LE(at[1] - 40000, 100u);
}

TEST_F(pkg_pair, StreamRequestIsSentOnce) {
    make("TCP_PKG", 2);
    link->client->lossy_ = true;
    start();
    clock.advance(3000);
    size_t requests = 0;
    for (const std::string& s : link->client->sent_)
        if (s[0] == 1) ++requests;
    EXPECT_EQ(requests, 1u);
}

TEST_F(pkg_pair, KeepAlivesFollowTheIntervalAndMeasureRoundTrips) {
    connect("TCP_PKG", 2);
    EXPECT_EQ(cli->alive_ms(), 30000u);
    EXPECT_EQ(cli->keepalive_interval_ms(), 7500u);
    EXPECT_EQ(svr->alive_ms(), 60000u);
    EXPECT_EQ(svr->keepalive_interval_ms(), 10000u);
    // A link that answers 20 ms late.
    const size_t rtt_before = cli_owner->count(ev::rtt);
    std::vector<uint32_t> keepalive_at;
    size_t seen = 0;
    const uint32_t t0 = clock.now();
    clock.advance(16000, [&] {
        for (; seen < link->client->sent_.size(); ++seen)
            if (link->client->sent_[seen][0] == 3) keepalive_at.push_back(clock.now() - t0);
        link->step();
    });
    ASSERT_GE(keepalive_at.size(), 2u);
    EXPECT_EQ(keepalive_at[1] - keepalive_at[0], 7500u);
    EXPECT_GT(cli_owner->count(ev::rtt), rtt_before);
    EXPECT_GT(cli->rtt().last, 0u);
    EXPECT_LE(cli->rtt().minimum, cli->rtt().last);
    EXPECT_EQ(cli_owner->count(ev::close), 0u);
    EXPECT_EQ(svr_owner->count(ev::close), 0u);
}

TEST_F(pkg_pair, SilenceWarnsOnceThenTheAliveTimeCloses) {
    connect("UDP_PKG", 2);
    link->server->lossy_ = true;  // the server's answers are lost
    clock.advance(29000);
    EXPECT_EQ(cli_owner->count(ev::send, 514), 1u);
    EXPECT_EQ(cli_owner->count(ev::close), 0u);
    clock.advance(2000);
    EXPECT_EQ(cli_owner->count(ev::send, 514), 1u);
    ASSERT_EQ(cli_owner->count(ev::close, 16), 1u);
    EXPECT_EQ(cli_owner->last(ev::close)->socket, nullptr);
}

TEST_F(pkg_pair, ServerClosesAfterTwiceTheAliveTime) {
    connect("TCP_PKG", 2);
    link->client->lossy_ = true;
    cli->set_sink(nullptr);  // the client goes quiet
    clock.advance(59000);
    EXPECT_EQ(svr_owner->count(ev::close), 0u);
    clock.advance(11000);
    EXPECT_EQ(svr_owner->count(ev::close, 16), 1u);
    EXPECT_EQ(link->server->closed_, 16);
}

TEST_F(pkg_pair, AliveTimesAndIntervalsByRole) {
    struct row {
        bool server;
        uint32_t mode;
        uint32_t alive, reliable, interval;
    };
    for (const row& r : {row{false, 0, 30000, 30000, 7500}, row{true, 0, 60000, 60000, 10000},
                         row{true, 2, 60000, 20000, 5000}, row{false, 2, 30000, 15000, 3750}}) {
        ref_auto_ptr<kpl::pkg_t> s;
        if (r.server)
            s = make_ref<pkg_svr_t>(r.mode, clock.thread(), &slots);
        else
            s = make_ref<pkg_cli_t>(r.mode, clock.thread());
        EXPECT_EQ(s->alive_ms(), r.alive);
        EXPECT_EQ(s->reliable_alive_ms(), r.reliable);
        EXPECT_EQ(s->keepalive_interval_ms(), r.interval);
        EXPECT_EQ(s->set_alive_time(9999), 12);
        EXPECT_EQ(s->set_alive_time(3600000), 0);
        uint32_t five_s = 5000;
        s->set_opt(7, &five_s);
        EXPECT_EQ(s->alive_ms(), r.server ? 20000u : 10000u);
        s->close(0);
    }
}

TEST_F(pkg_pair, PeerClosePduEndsBothSides) {
    connect("TCP_PKG", 2);
    cli->close(0);
    link->pump();
    EXPECT_EQ(svr_owner->count(ev::close, 0), 1u);
    EXPECT_EQ(svr->state(), kpl::pkg_state::closed);
}

TEST_F(pkg_pair, AuthenticationSlotSignsDatagramControlPdus) {
    make("UDP_PKG", 3);
    cli_owner->auth_input = "shared input";
    svr_owner->auth_input = "shared input";
    start();
    link->pump();
    ASSERT_TRUE(cli->ext_mode());
    // Let a keep-alive go out and come back answered.
    clock.advance(7600, [this] { link->step(); });
    ASSERT_GT(cli_owner->count(ev::rtt), 1u);
    EXPECT_EQ(cli->bad_pdu_count(), 0u);
    EXPECT_EQ(svr->bad_pdu_count(), 0u);
    std::string keepalive;
    for (const std::string& s : link->client->sent_)
        if (s[0] == 3) keepalive = s;
    ASSERT_FALSE(keepalive.empty());
    // The slot is SHA-512 over the authentication bytes (channel id as 8 hex
    // digits, the identifier text, the input as hex pairs) and the PDU with
    // the slot zeroed: Python computes the same.
    std::string id;
    kpl::uuid_t::to_string(cli->uid(), id);
    const auto py = test_support::run_python(
        "import sys, hashlib\n"
        "pdu = bytearray(bytes.fromhex(sys.argv[1])); auth = ('%08X' % 0 + sys.argv[2] + sys.argv[3].encode().hex().upper()).encode()\n"
        "assert pdu[13] & 1 and pdu[14] == 5 and pdu[15] == 64\n"
        "slot = bytes(pdu[16:80]); pdu[16:80] = bytes(64)\n"
        "print(hashlib.sha512(auth + bytes(pdu)).digest() == slot)\n",
        {test_support::to_hex(keepalive.data(), keepalive.size()), id, "shared input"});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "True\n");
    // A keep-alive with one slot bit changed is dropped unanswered.
    std::string forged = keepalive;
    forged[40] ^= 0x01;
    const size_t answers = link->server->sent_.size();
    const uint32_t bad = svr->bad_pdu_count();
    link->server->deliver(forged);
    EXPECT_EQ(svr->bad_pdu_count(), bad + 1);
    EXPECT_EQ(link->server->sent_.size(), answers);
    link->server->deliver(keepalive);  // the genuine one is answered
    EXPECT_EQ(link->server->sent_.size(), answers + 1);

    // Closes are signed alike: a forged slot or a bare close (no slot) is
    // dropped and counted, the genuine close ends the server's side.
    cli->close(0);
    const std::string close_pdu = link->client->sent_.back();
    ASSERT_EQ(close_pdu[0], 7);
    ASSERT_EQ(static_cast<uint8_t>(close_pdu[9]) & 1, 1);  // the block carries options
    ASSERT_EQ(close_pdu[10], 5);                           // the slot, 64 bytes at offset 12
    ASSERT_EQ(close_pdu[11], 64);
    std::string forged_close = close_pdu;
    forged_close[20] ^= 0x01;
    const uint32_t bad_before_close = svr->bad_pdu_count();
    link->server->deliver(forged_close);
    link->server->deliver(std::string("\x07\x00\x00\x00\x00", 5) + std::string("\x00\x00\x00\x00", 4));
    link->server->deliver(std::string("\x07\x00\x00\x01\xFD", 5));
    EXPECT_EQ(svr->bad_pdu_count(), bad_before_close + 3);
    EXPECT_EQ(svr->state(), kpl::pkg_state::connected);
    EXPECT_EQ(svr_owner->count(ev::close), 0u);
    link->server->deliver(close_pdu);
    EXPECT_EQ(svr->state(), kpl::pkg_state::closed);
    EXPECT_EQ(svr_owner->count(ev::close, 0), 1u);
}

TEST_F(pkg_pair, UnsignedExtensionLinkTakesABareClose) {
    // Without authentication bytes a bare close (reason only) still ends an
    // extension-mode datagram link.
    connect("UDP_PKG", 3);
    ASSERT_TRUE(svr->ext_mode());
    link->server->deliver(std::string("\x07\x00\x00\x01\xFD", 5));
    EXPECT_EQ(svr->state(), kpl::pkg_state::closed);
    EXPECT_EQ(svr_owner->count(ev::close, 509), 1u);
}

TEST_F(pkg_pair, DatagramDataOf892BytesIsPadded) {
    connect("UDP_PKG", 3);
    ASSERT_TRUE(cli->ext_mode());
    // 891 payload bytes + the 1-byte empty extension block would make 892.
    ASSERT_EQ(packet_test::send_text(cli.get(), std::string(891, 'p')), 0);
    const std::string& pdu = link->client->sent_.back();
    // type, seq, channel, then the block: flags 0x02 (padding), length 1, one byte.
    EXPECT_EQ(static_cast<uint8_t>(pdu[7]) & 0x02, 0x02);
    EXPECT_EQ(pdu.size(), 1u + 6u + 3u + 891u);
    link->pump();
    EXPECT_EQ(svr_owner->data(), std::string(891, 'p'));
}

// The server socket's companion lives as long as the connection: it goes on
// close and on a final close from below, and stays while a reliable channel
// waits for its client to come back.
TEST_F(pkg_pair, CompanionGoesWithTheConnection) {
    struct row_t {
        const char* name;
        uint32_t mode;
        bool close_from_below;  // else the owner's close
        bool kept;
    } rows[] = {
        {"owner's close", 0, false, false},
        {"transport closed", 0, true, false},
        {"reliable channel's owner close", kpl::pkg_mode::rlb, false, false},
        {"reliable channel's transport lost", kpl::pkg_mode::rlb, true, true},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        cli_owner = make_ref<owner_sink_t>();
        svr_owner = make_ref<owner_sink_t>();
        make("UDP_PKG", 2, row.mode, row.mode);
        start();
        link->pump();
        ASSERT_EQ(svr->state(), kpl::pkg_state::connected);
        auto companion = make_ref<owner_sink_t>();
        svr->set_companion(companion.get());
        EXPECT_EQ(svr->companion(), static_cast<kpl::ref_count_it*>(companion.get()));
        EXPECT_EQ(companion->ref_count(), 2u);
        if (row.close_from_below)
            svr->on_close(16, link->server.get());
        else
            svr->close(0);
        EXPECT_EQ(companion->ref_count(), row.kept ? 2u : 1u);
        EXPECT_EQ(svr->companion() != nullptr, row.kept);
        TearDown();
        EXPECT_EQ(companion->ref_count(), 1u);
    }
}

// The reliable buffers of a version-3 handshake: the client's context asks
// (receive, send), the server grants at most its listener's sizes and at
// most 512, and both reliable ends size their buffers from the grant (the
// client's send buffer is the server's receive buffer and the other way
// round). A server that keeps 64 still connects; its answer bounds the
// client's window.
TEST_F(pkg_pair, ReliableBuffersFollowTheServersGrant) {
    struct row_t {
        const char* name;
        uint16_t ask_rcv, ask_snd;      // client context
        uint16_t bound_rcv, bound_snd;  // server's listener context
        uint32_t cli_snd, cli_rcv;      // client end's capacities
        uint32_t svr_snd, svr_rcv;      // server end's capacities
    };
    const row_t rows[] = {
        {"both ends' defaults", 512, 512, 512, 512, 512, 512, 512, 512},
        {"a client asking the old default 64", 64, 64, 512, 512, 64, 64, 64, 64},
        {"a server keeping 64", 512, 512, 64, 64, 64, 64, 64, 64},
        {"a client asking more than any server allows", 4096, 4096, 4096, 4096, 512, 512, 512, 512},
        {"uneven sizes, each direction bounded apart", 128, 256, 64, 512, 64, 128, 128, 64},
        {"a grant that is no power of two", 512, 512, 300, 100, 256, 64, 64, 256},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        cli_owner = make_ref<owner_sink_t>();
        svr_owner = make_ref<owner_sink_t>();
        make("UDP_PKG", 3, kpl::pkg_mode::rlb, kpl::pkg_mode::rlb);
        link->client->local_->m_rlb_rcv_size = row.ask_rcv;
        link->client->local_->m_rlb_snd_size = row.ask_snd;
        link->server->local_->m_rlb_rcv_size = row.bound_rcv;
        link->server->local_->m_rlb_snd_size = row.bound_snd;
        start();
        link->pump();
        ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
        ASSERT_EQ(svr_owner->count(ev::connect_exx, 0), 1u);
        auto* cli_end = dynamic_cast<kpl::rlb_t*>(cli_owner->connected.get());
        auto* svr_end = dynamic_cast<kpl::rlb_t*>(svr_owner->connected.get());
        ASSERT_NE(cli_end, nullptr);
        ASSERT_NE(svr_end, nullptr);
        EXPECT_EQ(cli_end->send_capacity(), row.cli_snd);
        EXPECT_EQ(cli_end->receive_capacity(), row.cli_rcv);
        EXPECT_EQ(svr_end->send_capacity(), row.svr_snd);
        EXPECT_EQ(svr_end->receive_capacity(), row.svr_rcv);
        // Data still crosses both ways (these ends pass it through: the
        // context's send limit is 0; the loopback test moves data through
        // the buffers of a smaller grant).
        EXPECT_EQ(packet_test::send_text(cli_end, "to the server"), 0);
        EXPECT_EQ(packet_test::send_text(svr_end, "to the client"), 0);
        link->pump();
        EXPECT_EQ(svr_owner->data(), "to the server");
        EXPECT_EQ(cli_owner->data(), "to the client");
        TearDown();
    }
}

TEST_F(pkg_pair, RefusedResponseReportsTheClientsCodeNotZero) {
    // A response granting more reliable buffers than the client asked for
    // (the server would send past the client's receive buffer) is refused
    // by the client's own check: it sends a close PDU with 506 and reports
    // 506 to its owner (not 0, which would read as success).
    make("UDP_PKG", 3, kpl::pkg_mode::rlb, kpl::pkg_mode::rlb);
    start();
    link->pump(0);
    ASSERT_EQ(link->client->inbox_.size(), 0u);
    TearDown();
    cli_owner = make_ref<owner_sink_t>();
    svr_owner = make_ref<owner_sink_t>();
    make("UDP_PKG", 3, kpl::pkg_mode::rlb, kpl::pkg_mode::rlb);
    start();
    // Deliver the request by hand and patch the response's rlb_rcv_size.
    ASSERT_EQ(link->server->inbox_.size(), 1u);
    link->server->deliver(link->server->inbox_.front());
    link->server->inbox_.clear();
    ASSERT_FALSE(link->client->inbox_.empty());
    std::string resp = link->client->inbox_.front();
    link->client->inbox_.clear();
    ASSERT_EQ(resp[0], 2);
    resp[1 + 34] = 0x7F;
    link->client->deliver(resp);
    ASSERT_EQ(cli_owner->count(ev::connect_exx), 1u);
    EXPECT_EQ(cli_owner->last(ev::connect_exx)->reason, 506);
    const std::string& close_pdu = link->client->sent_.back();
    ASSERT_EQ(close_pdu[0], 7);
    EXPECT_EQ(close_pdu.substr(1, 4), std::string("\x00\x00\x01\xFA", 4));
}

TEST_F(pkg_pair, ConfiguredVersionAboveThreeFollowsTheServersAnswer) {
    // A client configured above version 3 asks with version 3 on the wire;
    // the server settles on 3, and the client takes that version over into
    // its context. Versions up to 3 stay as configured.
    for (const uint16_t configured : {uint16_t{4}, uint16_t{3}, uint16_t{2}}) {
        SCOPED_TRACE(configured);
        cli_owner = make_ref<owner_sink_t>();
        svr_owner = make_ref<owner_sink_t>();
        make("UDP_PKG", configured);
        ASSERT_EQ(kpl::mem_log_file::keep_tail(0), 0);
        start();
        ASSERT_FALSE(link->server->inbox_.empty());
        const std::string request = link->server->inbox_.front();
        ASSERT_EQ(request[0], 1);
        EXPECT_EQ(request[2], configured > 3 ? 3 : configured);  // the version field, big-endian
        link->pump();
        ASSERT_EQ(cli_owner->count(ev::connect_exx, 0), 1u);
        EXPECT_EQ(link->client->local_->m_version, configured > 3 ? 3 : configured);
        const std::string log = memory_log();
        EXPECT_NE(log.find("pkg_cli_t::connect_request, m_mode = 0, m_channel_id = 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("pkg_cli_t::on_response downgrade version case, m_local_ctx->m_version = 4, "
                           "pdu.get_ver() = 3") != std::string::npos,
                  configured == 4)
            << log;
        TearDown();
    }
}

}  // namespace
