// The packet socket's link statistics: statistics intervals closed by a
// peer's window index, the loss-report block in keep-alives and their
// answers (read back by a Python parser written from the wire tables), the
// report timer, the "PKG-DUMP" record, and the switches that keep servers out
// of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/python.h"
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

namespace {

// Reads the loss-report option of a datagram keep-alive (type 3) or answer
// (type 4): header byte, 12 body bytes, the extension block's flag bytes,
// options as varint type, varint length, data, ending with type 0. Prints
// "index ooo disorder n" then one "loss rtt sent received" line per record,
// or "none".
const char* k_report_parser = R"(
import sys, struct
pdu = bytes.fromhex(sys.argv[1])
assert pdu[0] in (3, 4)
at = 13
flags = []
while True:
    flags.append(pdu[at]); at += 1
    if not flags[-1] & 0x80: break
def varint():
    global at
    v = 0; shift = 0
    while True:
        b = pdu[at]; at += 1
        v |= (b & 0x7F) << shift; shift += 7
        if not b & 0x80: return v
block = None
if flags[0] & 1:
    while True:
        t = varint()
        if t == 0: break
        n = varint()
        if t == 1: block = pdu[at:at + n]
        at += n
if block is None:
    print("none")
else:
    index, ooo, dis, n = struct.unpack(">IIIB", block[:13])
    print(index, ooo, dis, n)
    assert len(block) == 13 + 13 * n
    for k in range(n):
        loss, rtt, sent, rcv = struct.unpack(">Biii", block[13 + 13 * k:26 + 13 * k])
        print(loss, rtt, sent, rcv)
)";

std::string parse_report(const std::string& pdu) {
    const auto py = test_support::run_python(k_report_parser, {test_support::to_hex(pdu.data(), pdu.size())});
    EXPECT_EQ(py.status, 0) << py.err;
    return py.out;
}

std::string last_of_type(const std::vector<std::string>& sent, char type) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (!it->empty() && (*it)[0] == type) return *it;
    return {};
}

struct pkg_statistics : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{100};
    std::unique_ptr<packet_test::fake_link_t> link;
    ref_auto_ptr<owner_sink_t> cli_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<owner_sink_t> svr_owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<pkg_cli_t> cli;
    ref_auto_ptr<pkg_svr_t> svr;

    void make(const std::string& scheme, uint16_t version) {
        link = std::make_unique<packet_test::fake_link_t>(scheme + "://127.0.0.1:4000", scheme + "://127.0.0.1:5000");
        link->client->local_->m_version = version;
        svr = make_ref<pkg_svr_t>(0, clock.thread(), &slots);
        svr->set_sink(svr_owner.get());
        svr->set_opt(0, link->server.get());
        link->server->set_sink(svr.get());
        svr->on_connect_ex(0, link->server.get(), nullptr, nullptr);
        cli = make_ref<pkg_cli_t>(0, clock.thread());
        cli->set_sink(cli_owner.get());
        link->client->set_sink(cli.get());
    }
    void connect(const std::string& scheme, uint16_t version) {
        make(scheme, version);
        cli->on_connect_ex(0, link->client.get(), nullptr, link->client->peer_.get());
        link->pump();
        ASSERT_EQ(cli->state(), kpl::pkg_state::connected);
    }
    // The server sends data PDUs 0 .. n − 1; `lost` never arrive, `swap`
    // arrives after the PDU behind it.
    void server_sends(int n, const std::vector<int>& lost, int swap) {
        for (int i = 0; i < n; ++i) {
            link->server->lossy_ = std::find(lost.begin(), lost.end(), i) != lost.end();
            ASSERT_EQ(packet_test::send_text(svr.get(), "media " + std::to_string(i)), 0);
        }
        link->server->lossy_ = false;
        auto& q = link->client->inbox_;
        const int at = swap - static_cast<int>(std::count_if(lost.begin(), lost.end(), [&](int l) { return l < swap; }));
        if (swap >= 0 && at + 1 < static_cast<int>(q.size())) std::swap(q[at], q[at + 1]);
        link->pump();
    }
    void TearDown() override {
        if (cli) cli->close(0);
        if (svr) svr->close(0);
        cli_owner->connected.reset();
        svr_owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

TEST_F(pkg_statistics, PeerWindowIndexClosesTheIntervalAndTheAnswerCarriesTheLossReport) {
    connect("UDP_PKG", 3);
    ASSERT_TRUE(cli->ext_mode());
    // Nothing in the server asks for statistics; the client is switched on
    // here as the response's link-statistics flag would.
    kpl::link_history_t& h = cli->sending_history();
    h.active = true;
    EXPECT_EQ(h.length, 48u);  // interval 7500: 24 slots a half
    for (int i = 0; i < 4; ++i) ASSERT_EQ(packet_test::send_text(cli.get(), "up " + std::to_string(i)), 0);
    link->pump();
    // Sequence numbers 0..9 with 3 and 5 lost and 7 ahead of 6: span 10,
    // 8 received, loss 100 − 800 / 10 = 20 %, one out of order with gap 1.
    server_sends(10, {3, 5}, 6);
    EXPECT_EQ(cli->interval_stats().received, 8u);

    // The server's keep-alive with report items names window index 5 and
    // says it holds the client's index 3.
    svr->sending_history().index = 5;
    svr->receiving_history().peer_index = 3;
    svr->send_keepalive(true);
    link->pump();

    EXPECT_EQ(h.index, 5u);
    EXPECT_EQ(h.peer_index, 3u);
    const uint32_t s = h.slot_of(5);
    EXPECT_EQ(s, 4u);
    EXPECT_EQ(h.loss[s], 20);
    EXPECT_EQ(h.sent[s], 4);
    EXPECT_EQ(h.received[s], 8);
    EXPECT_EQ(h.rtt[s], static_cast<int32_t>(cli->rtt().last));
    EXPECT_EQ(h.out_of_order, 1u);
    EXPECT_EQ(h.max_disorder, 1u);
    EXPECT_TRUE(cli->interval_stats().fresh);
    EXPECT_TRUE(cli->report_timer_armed());

    // Index 5 is 2 past the peer's 3: the answer carries slots 4 and 3.
    const std::string answer = last_of_type(link->client->sent_, 4);
    ASSERT_FALSE(answer.empty());
    const std::string rtt = std::to_string(cli->rtt().last);
    EXPECT_EQ(parse_report(answer), "5 1 1 2\n20 " + rtt + " 4 8\n255 -1 -1 -1\n");

    // The same index again changes nothing.
    svr->send_keepalive(true);
    link->pump();
    EXPECT_EQ(h.loss[s], 20);
    EXPECT_EQ(h.received[s], 8);
}

TEST_F(pkg_statistics, ReportTimerClosesEmptyIntervalsAndKeepAlivesCarryTheBacklog) {
    connect("UDP_PKG", 3);
    kpl::link_history_t& h = cli->sending_history();
    h.active = true;
    server_sends(10, {3, 5}, -1);
    svr->sending_history().index = 5;
    svr->receiving_history().peer_index = 3;
    svr->send_keepalive(true);
    link->pump();
    ASSERT_EQ(h.index, 5u);

    // Two report ticks close intervals 6 and 7 without data: loss 255.
    clock.advance(2 * cli->keepalive_interval_ms() + 20, [this] { link->step(); });
    EXPECT_EQ(h.index, 7u);
    EXPECT_EQ(h.loss[h.slot_of(6)], 255);
    EXPECT_EQ(h.loss[h.slot_of(7)], 255);

    // 7 is more than 3 past the peer's 3: a plain keep-alive now carries the
    // four unacknowledged slots, newest first.
    cli->send_keepalive(false);
    const std::string ka = last_of_type(link->client->sent_, 3);
    const std::string out = parse_report(ka);
    EXPECT_EQ(out.substr(0, out.find('\n')), "7 0 0 4");
    std::vector<std::string> rows;
    for (size_t at = out.find('\n') + 1; at < out.size(); at = out.find('\n', at) + 1)
        rows.push_back(out.substr(at, out.find(' ', at) - at));
    EXPECT_EQ(rows, (std::vector<std::string>{"255", "255", "20", "255"}));

    // While the peer keeps up (index 3 or less behind) no report is added.
    h.peer_index = 4;
    cli->send_keepalive(false);
    EXPECT_EQ(parse_report(last_of_type(link->client->sent_, 3)), "none\n");
}

TEST_F(pkg_statistics, DumpRecordListsTheHistoryAndShiftsIt) {
    connect("UDP_PKG", 3);
    kpl::link_history_t& h = cli->sending_history();
    // Not active: no record even when forced.
    EXPECT_EQ(cli->dump(true), "");
    h.active = true;
    // A fresh history is not due.
    EXPECT_EQ(cli->dump(false), "");
    uint8_t app[16];
    for (int i = 0; i < 16; ++i) app[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(cli->set_opt(kpl::pkg_opt::app_uid, app), 0);
    uint8_t id[5] = {0x39, 0x30, 0, 0, 7};  // dump id 12345 (host order), flag 7
    ASSERT_EQ(cli->set_opt(kpl::pkg_opt::dump_id, id), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(packet_test::send_text(cli.get(), "up"), 0);
    server_sends(4, {}, -1);
    cli->close_interval(1);

    const std::string text = cli->dump(true);
    kpl::uuid_t app_id;
    std::memcpy(&app_id, app, 16);
    std::string app_text, uid_text;
    kpl::uuid_t::to_string(app_id, app_text);
    kpl::uuid_t::to_string(cli->uid(), uid_text);
    const std::string head =
        app_text + ",PKG-DUMP,12345,7," + uid_text + "," + std::to_string(cli->channel_id()) + ",";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // Then the local time, the interval and the lists of the first half.
    std::string tail = text.substr(head.size());
    tail = tail.substr(tail.find(',') + 1);
    auto list = [](const std::string& first) {
        std::string l = ",|" + first + "|";
        for (int i = 1; i < 24; ++i) l += "N|";
        return l;
    };
    const std::string rtt = std::to_string(cli->rtt().last);
    EXPECT_EQ(tail, "7500" + list("3") + list("4") + list(rtt) + list("0") + ",0,0,3,4,,");
    // The dump shifted the ring by a half.
    EXPECT_EQ(h.base, 25u);
}

TEST_F(pkg_statistics, ServersStayOutOfStatistics) {
    make("UDP_PKG", 3);
    svr->sending_history().active = true;
    cli->on_connect_ex(0, link->client.get(), nullptr, link->client->peer_.get());
    link->pump();
    ASSERT_EQ(svr->state(), kpl::pkg_state::connected);
    // The handshake switched the server's history off, and the response did
    // not ask the client for statistics.
    EXPECT_FALSE(svr->sending_history().active);
    EXPECT_FALSE(cli->sending_history().active);
    EXPECT_FALSE(cli->report_timer_armed());
    // The server's ticks leave the history alone.
    clock.advance(25000, [this] { link->step(); });
    EXPECT_EQ(svr->sending_history().index, 0u);
    EXPECT_EQ(svr->dump(true), "");
    // Statistics are reported off (option 42) by the packet socket.
    uint8_t on = 1;
    EXPECT_EQ(cli->get_opt(kpl::pkg_opt::metrics_enabled, &on), 0);
    EXPECT_EQ(on, 0);
}

}  // namespace
