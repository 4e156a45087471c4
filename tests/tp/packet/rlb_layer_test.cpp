// The reliable datagram layer on its own (a recording lower socket, a test
// clock): send buffer limits, cumulative and selective acknowledgements,
// in-order delivery, retransmission steps and intervals, the dead-link rule,
// the resend of a packet the selective acknowledgements show missing, the
// gap skip for packets the sender gave up, and the reconnect storm rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tests/support/temp_files.h"
#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/rlb_socket.h"
#include "tp/h/rlb_window.h"

using kpl::make_ref;
using kpl::ref_auto_ptr;
using kpl::rlb_svr_t;
using packet_test::owner_sink_t;
using ev = packet_test::owner_event_t;

namespace {

using lower_t = packet_test::recording_lower_t;

// The monitor file of this program (invalid acknowledgement ranges and send
// buffer stalls are recorded there) lives in a temporary data folder.
class monitor_folder_t : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old, had_ = true;
        ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_)
            ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    const std::string& path() const { return home_.path(); }

private:
    test_support::temp_dir home_;
    std::string saved_;
    bool had_ = false;
};

monitor_folder_t* const monitor_folder =
    static_cast<monitor_folder_t*>(::testing::AddGlobalTestEnvironment(new monitor_folder_t));

// "p0", "p1", ... (appended, not concatenated: GCC 12 at -O3 misreads the
// temporary of "p" + std::to_string(i) as an oversized copy).
std::string numbered(const char* prefix, int i) {
    std::string text(prefix);
    text.append(std::to_string(i));
    return text;
}

std::string u16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A DATA packet without timestamp and without acknowledgements.
std::string data_packet(uint16_t seq, const std::string& payload) { return "\x0D" + u16(seq) + std::string(1, '\0') + payload; }

std::string ack_packet(const std::vector<uint16_t>& values) {
    std::string p = "\x0A";
    p += static_cast<char>(values.size());
    for (uint16_t v : values) p += u16(v);
    return p;
}

struct rlb_fixture : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{200};
    ref_auto_ptr<owner_sink_t> owner{make_ref<owner_sink_t>()};
    ref_auto_ptr<lower_t> lower;
    ref_auto_ptr<rlb_svr_t> end;

    void open(bool udp, int32_t send_limit, uint16_t version = 2) {
        lower = make_ref<lower_t>(udp, version);
        kpl::uuid_t uid{1, 2};
        end = make_ref<rlb_svr_t>(0, uid, owner.get(), send_limit, &slots, clock.thread());
        end->on_connect_ex(0, lower.get(), nullptr, nullptr);
    }
    int feed(const std::string& packet) { return end->on_data_indicate(packet_test::chain_of_text(packet), lower.get(), nullptr); }
    void TearDown() override {
        if (end) end->close(0);
        owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

TEST_F(rlb_fixture, SixtyFifthUnacknowledgedSendWaitsForTheOldestAck) {
    open(true, -1);
    ASSERT_EQ(owner->count(ev::connect_exx, 0), 1u);
    ASSERT_EQ(end->send_capacity(), 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(packet_test::send_text(end.get(), numbered("p", i)), 19) << i;
    EXPECT_EQ(packet_test::send_text(end.get(), "p64"), 11);
    EXPECT_EQ(end->next_seq(), 64);
    feed(ack_packet({0, 0}));
    EXPECT_EQ(owner->count(ev::send, 0), 1u);
    EXPECT_EQ(packet_test::send_text(end.get(), "p64"), 19);
}

TEST_F(rlb_fixture, StreamAckIsCumulativeFromTheOldest) {
    open(false, -1);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "x"), 19);
    feed(ack_packet({0, 3}));
    EXPECT_EQ(end->in_flight(), 8u);
    feed(ack_packet({7, 9}));  // the oldest unacknowledged is 4: 4..9 go
    EXPECT_EQ(end->in_flight(), 2u);
    EXPECT_EQ(end->sends_of(4), 0u);
    EXPECT_EQ(end->sends_of(10), 1u);
}

TEST_F(rlb_fixture, OutOfOrderArrivalIsDeliveredInOrderOnce) {
    open(true, -1);
    for (uint16_t s = 0; s < 5; ++s) feed(data_packet(s, "d" + std::to_string(s)));
    ASSERT_EQ(end->next_deliver(), 5);
    owner->events.clear();
    feed(data_packet(5, "five"));
    EXPECT_EQ(owner->data(), "five");
    feed(data_packet(7, "seven"));
    EXPECT_EQ(owner->data(), "five");
    feed(data_packet(6, "six"));
    EXPECT_EQ(owner->data(), "fivesixseven");
    feed(data_packet(6, "six"));  // a duplicate is not delivered again
    EXPECT_EQ(owner->data(), "fivesixseven");
    EXPECT_EQ(end->stats().duplicates, 1u);
}

TEST_F(rlb_fixture, ReceiveWindowEdges) {
    open(false, -1);  // stream mode: nothing is skipped
    feed(data_packet(0 + 63, "edge"));  // next_deliver + capacity − 1: kept
    EXPECT_EQ(end->stats().duplicates, 0u);
    feed(data_packet(64, "beyond"));  // next_deliver + capacity: dropped
    EXPECT_EQ(end->stats().duplicates, 1u);
}

TEST_F(rlb_fixture, AckPacketCarriesTrailingBytesAsData) {
    open(true, -1);
    feed(ack_packet({}) + "tail bytes");
    EXPECT_EQ(owner->data(), "tail bytes");
}

TEST_F(rlb_fixture, RetransmissionStepRows) {
    open(true, -1);
    struct row {
        uint32_t sample, before, after;
    };
    for (const row& r : {row{10, 50, 40}, row{2000, 40, 1000}, row{100, 1000, 550}, row{600, 550, 600}}) {
        ASSERT_EQ(end->rto_ms(), r.before);
        uint32_t s = r.sample;
        end->set_opt(9, &s);
        EXPECT_EQ(end->rto_ms(), r.after) << r.sample;
    }
    EXPECT_EQ(owner->last_rtt.last, 600u);  // the owner hears the step
    for (auto [in, out] : {std::pair<uint32_t, uint32_t>{1000, 2000}, {9000, 5000}, {3000, 3000}}) {
        end->set_opt(17, &in);
        EXPECT_EQ(end->max_resend_interval(), out);
    }
    for (auto [in, out] : {std::pair<uint32_t, uint32_t>{100, 64}, {5, 16}, {5000, 4096}}) {
        EXPECT_EQ(end->set_opt(14, &in), 0);
        EXPECT_EQ(end->send_capacity(), out);
    }
    packet_test::send_text(end.get(), "held");
    uint32_t big = 1000;
    EXPECT_EQ(end->set_opt(14, &big), 12);
    EXPECT_EQ(end->send_capacity(), 4096u);
}

TEST_F(rlb_fixture, UnacknowledgedPacketIsResentAtGrowingIntervalsCappedAtTheMaximum) {
    open(true, -1);
    ASSERT_EQ(packet_test::send_text(end.get(), "lonely"), 19);
    clock.advance(60000);
    const std::vector<uint32_t> t = lower->data_times(0, false);
    ASSERT_GE(t.size(), 40u);
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(t[i] - t[i - 1], 100 + 50 * i) << i;
    // count × 50 + 100 passes 2000 at the 39th send; from there on the cap holds.
    EXPECT_EQ(t[39] - t[38], 2000u);
    EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], 2000u);
}

// A gap in the selective acknowledgements is answered at once, without
// waiting for the packet's resend interval: packet 0 is sent again when
// at least three packets sent after it have arrived (fewer may only have
// overtaken it), in datagram mode only and below the send limit.
struct gap_case {
    const char* name;
    bool udp;
    int32_t send_limit;
    std::vector<uint16_t> ack;
    uint32_t sends_of_0;
};

class rlb_gap : public rlb_fixture, public ::testing::WithParamInterface<gap_case> {};

TEST_P(rlb_gap, HeldPacketOvertakenByLaterOnes) {
    const gap_case& c = GetParam();
    open(c.udp, c.send_limit);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(packet_test::send_text(end.get(), numbered("p", i)), 19) << i;
    feed(ack_packet(c.ack));
    EXPECT_EQ(lower->data_times(0, false).size(), c.sends_of_0) << c.name;
    if (c.udp) {
        EXPECT_EQ(end->sends_of(0), c.sends_of_0) << c.name;  // a stream ack is cumulative: 0 went with it
    }
}

INSTANTIATE_TEST_SUITE_P(Acks, rlb_gap,
                         ::testing::Values(gap_case{"three_later_arrived", true, -1, {1, 3}, 2},
                                           gap_case{"all_later_arrived", true, -1, {1, 9}, 2},
                                           gap_case{"two_later_may_be_reordering", true, -1, {1, 2}, 1},
                                           gap_case{"scattered_ranges", true, -1, {2, 2, 5, 5, 9, 9}, 2},
                                           gap_case{"at_the_send_limit", true, 1, {1, 9}, 1},
                                           gap_case{"stream_mode_never_resends", false, -1, {5, 9}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One loss, one resend: further acknowledgements of packets sent before the
// resend do not repeat it; once packets sent after the resend arrive without
// it, the resend was lost too and the packet goes once more. The timer's own
// resend stays as it was (count × rto + 100 after the last send).
TEST_F(rlb_fixture, GapResendOncePerLoss) {
    open(true, -1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "p"), 19);
    feed(ack_packet({1, 5}));
    ASSERT_EQ(end->sends_of(0), 2u);
    feed(ack_packet({6, 9}));  // sent before the resend: nothing new
    feed(ack_packet({1, 9}));
    EXPECT_EQ(end->sends_of(0), 2u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "q"), 19);
    feed(ack_packet({10, 11}));  // two sent after the resend: still within the margin
    EXPECT_EQ(end->sends_of(0), 2u);
    ASSERT_EQ(packet_test::send_text(end.get(), "r"), 19);
    feed(ack_packet({12, 12}));
    EXPECT_EQ(end->sends_of(0), 3u);
    EXPECT_EQ(end->stats().resends, 2u);
    const std::vector<uint32_t> t = lower->data_times(0, false);
    ASSERT_EQ(t.size(), 3u);
    clock.advance(3 * 50 + 100 - 10);
    EXPECT_EQ(end->sends_of(0), 3u);
    clock.advance(20);
    EXPECT_EQ(end->sends_of(0), 4u);
    feed(ack_packet({0, 0}));
    EXPECT_EQ(end->in_flight(), 0u);
}

// The send window from the measured path: a path of 50 ms round trip that
// delivers 2 packets a millisecond holds 100 packets, the window is twice
// that within the capacity, and never below the old fixed 64.
struct window_case {
    const char* name;
    uint32_t rtt_ms, per_ms, sends, capacity, window;
};

class rlb_window : public ::testing::TestWithParam<window_case> {};

TEST_P(rlb_window, TwiceBandwidthTimesRoundTrip) {
    const window_case& c = GetParam();
    kpl::rlb_window_t w;
    EXPECT_EQ(w.window(c.capacity), std::min<uint32_t>(64, c.capacity));
    // Packets sent every 1/per_ms ms, each acknowledged rtt_ms later.
    for (uint32_t t = 0; t < 2000; ++t)
        for (uint32_t k = 0; k < c.per_ms; ++k) w.on_acked(t, c.sends, t + c.rtt_ms);
    EXPECT_EQ(w.window(c.capacity), c.window) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, rlb_window,
                         ::testing::Values(window_case{"bdp_100", 50, 2, 1, 512, 200},
                                           window_case{"capped_by_the_capacity", 50, 2, 1, 128, 128},
                                           window_case{"small_path_keeps_64", 10, 1, 1, 512, 64},
                                           window_case{"no_round_trip_from_resends", 50, 2, 2, 512, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a large send buffer the window, not the buffer, holds the sender back
// before the path is measured; an acknowledgement reopens it and tells the
// owner. Stream mode keeps the whole buffer as its window.
TEST_F(rlb_fixture, LargeBufferSendsWithinTheWindow) {
    open(true, -1);
    ASSERT_EQ(end->resize(512, 512), 0);
    EXPECT_EQ(end->send_window(), 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "w"), 19) << i;
    EXPECT_EQ(packet_test::send_text(end.get(), "w"), 11);
    const size_t sends_before = owner->count(ev::send, 0);
    feed(ack_packet({0, 0}));
    EXPECT_EQ(owner->count(ev::send, 0), sends_before + 1);
    EXPECT_EQ(packet_test::send_text(end.get(), "w"), 19);
    end->close(0);

    open(false, -1);
    ASSERT_EQ(end->resize(512, 512), 0);
    EXPECT_EQ(end->send_window(), 512u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "s"), 19) << i;
}

TEST_F(rlb_fixture, SendLimitAbandonsThePacketAndFreesItsSlot) {
    open(true, 3);
    ASSERT_EQ(packet_test::send_text(end.get(), "three times"), 19);
    clock.advance(5000);
    EXPECT_EQ(lower->data_times(0, false).size(), 3u);
    EXPECT_EQ(end->in_flight(), 0u);
}

// A resend that the lower socket refuses: with 17 (no connection to carry
// it) the packet is not kept pending, so the application's next send is
// taken, and the resend counts as a send; any other refusal keeps it pending
// and the application hears 17 until it has gone. Either way the packet
// reaches the peer once the lower socket takes sends again.
TEST_F(rlb_fixture, RefusedResendIsPendingUnlessTheLowerSocketIsNotConnected) {
    struct row {
        int refusal;
        int next_send;         // send_post while the lower socket refuses
        uint32_t sends_after;  // transmissions of packet 0 by then
    };
    for (const row& r : {row{17, 19, 2}, row{12, 17, 1}, row{11, 17, 1}}) {
        SCOPED_TRACE(r.refusal);
        open(true, -1);
        ASSERT_EQ(packet_test::send_text(end.get(), "first"), 19);
        lower->refuse_with = r.refusal;
        clock.advance(200);  // the first resend is due after 150 ms
        ASSERT_GE(lower->refused, 1u);
        EXPECT_EQ(end->sends_of(0), r.sends_after);
        EXPECT_EQ(packet_test::send_text(end.get(), "second"), r.next_send);
        lower->refuse_with = 0;
        clock.advance(1000);
        EXPECT_FALSE(lower->data_times(0, false).empty());
        end->close(0);
    }
}

// A null value is refused with 2 for every option, 0 included: the lower
// socket stays attached. A socket given as option 0 replaces it.
TEST_F(rlb_fixture, NullOptionValueIsRefusedAndOptionZeroReplacesTheLowerSocket) {
    open(true, -1);
    for (int id : {0, 7, 9, 14, 16, 17, 20, 21, 40}) EXPECT_EQ(end->set_opt(id, nullptr), 2) << id;
    ASSERT_EQ(packet_test::send_text(end.get(), "still attached"), 19);
    EXPECT_EQ(lower->data_times(0, false).size(), 1u);
    auto other = make_ref<lower_t>(true, 2);
    EXPECT_EQ(end->set_opt(0, other.get()), 0);
    ASSERT_EQ(packet_test::send_text(end.get(), "moved"), 19);
    EXPECT_EQ(other->data_times(1, false).size(), 1u);
    EXPECT_TRUE(lower->data_times(1, false).empty());
}

TEST_F(rlb_fixture, FourthDeadLinkEndsTheConnectionWith517) {
    open(true, -1);
    ASSERT_EQ(packet_test::send_text(end.get(), "never acknowledged"), 19);
    for (int round = 0; round < 3; ++round) {
        clock.advance(200000);
        ASSERT_EQ(owner->count(ev::send, 509), static_cast<size_t>(round + 1)) << round;
        EXPECT_EQ(lower->closed, 509);
        EXPECT_EQ(end->dead_count(), static_cast<uint32_t>(round + 1));
        // The client comes back on a new transport.
        lower = make_ref<lower_t>(true, 2);
        end->on_connect_ex(510, lower.get(), nullptr, nullptr);
        EXPECT_EQ(end->sends_of(0), 30u);  // counts were capped at 30
    }
    clock.advance(200000);
    EXPECT_EQ(owner->count(ev::close, 517), 1u);
}

TEST_F(rlb_fixture, AnAcknowledgementOfTheDeadPacketClearsTheDeadCount) {
    open(true, -1);
    ASSERT_EQ(packet_test::send_text(end.get(), "late"), 19);
    clock.advance(200000);
    ASSERT_EQ(end->dead_count(), 1u);
    lower = make_ref<lower_t>(true, 2);
    end->on_connect_ex(510, lower.get(), nullptr, nullptr);
    feed(ack_packet({0, 0}));
    EXPECT_EQ(end->dead_count(), 0u);
    EXPECT_EQ(end->in_flight(), 0u);
}

TEST_F(rlb_fixture, GapOfAnAbandonedPacketIsSkippedAfterItsWait) {
    open(true, 3);
    feed(data_packet(0, "a"));
    feed(data_packet(2, "c"));  // 1 never comes: the sender gives it up after 3 sends
    EXPECT_EQ(owner->data(), "a");
    clock.advance(5990);
    EXPECT_EQ(owner->data(), "a");
    clock.advance(20);
    EXPECT_EQ(owner->data(), "ac");
    EXPECT_EQ(end->stats().skipped, 1u);
    EXPECT_EQ(end->next_deliver(), 3);
}

TEST_F(rlb_fixture, PacketBeyondTheWindowProvesTheSenderGaveUp) {
    open(true, 3);
    feed(data_packet(0, "a"));
    feed(data_packet(65, "far"));  // sent only after 1 left the sender's 64-slot buffer
    EXPECT_EQ(end->stats().skipped, 1u);
    EXPECT_EQ(end->next_deliver(), 2);
    EXPECT_EQ(end->stats().duplicates, 0u);
    for (uint16_t s = 2; s < 65; ++s) feed(data_packet(s, "."));
    EXPECT_EQ(owner->data(), "a" + std::string(63, '.') + "far");
}

TEST_F(rlb_fixture, InvalidRangesInDatagramModeTouchOnlyHeldPackets) {
    open(true, -1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "x"), 19);
    // A range far longer than the buffer: only the held packets inside it go.
    feed(ack_packet({1, 60000}));
    EXPECT_EQ(end->in_flight(), 1u);
    EXPECT_EQ(end->sends_of(0), 1u);
}

TEST_F(rlb_fixture, InvalidRangeInStreamModeBreaksTheLink) {
    open(false, -1);
    ASSERT_EQ(packet_test::send_text(end.get(), "x"), 19);
    feed(ack_packet({0, 1000}));
    EXPECT_EQ(lower->closed, 509);
    EXPECT_EQ(owner->count(ev::send, 509), 1u);
}

// Acknowledgement ranges longer than the send buffer and a stalled stream
// send buffer are recorded in the monitor file, with this end's address.
TEST_F(rlb_fixture, InvalidRangesAndStreamStallsGoToTheMonitorFile) {
    ASSERT_FALSE(monitor_folder->path().empty());
    char self[32];

    open(true, -1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "x"), 19);
    feed(ack_packet({1, 60000}));
    std::snprintf(self, sizeof self, ",%p", static_cast<const void*>(static_cast<kpl::rlb_t*>(end.get())));
    const std::string invalid = std::string(",RLB-SENDBUF_ACK_INVALID,1,60001,60000,NULL") + self;
    end->close(0);

    open(false, -1);
    ASSERT_EQ(packet_test::send_text(end.get(), "y"), 19);
    clock.advance(30100);
    EXPECT_EQ(lower->closed, 509);
    std::snprintf(self, sizeof self, ",%p", static_cast<const void*>(static_cast<kpl::rlb_t*>(end.get())));
    const std::string stall = std::string(",RLB-SENDBUF,0") + self;

    kpl::logger_file* monitor = kpl::monitor_logger();
    ASSERT_NE(monitor, nullptr);
    std::stringstream text;
    text << std::ifstream(monitor->current_path()).rdbuf();
    EXPECT_EQ(monitor->current_path().rfind(monitor_folder->path(), 0), 0u) << monitor->current_path();
    EXPECT_NE(text.str().find(invalid + ","), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(stall + ","), std::string::npos) << text.str();
}

TEST_F(rlb_fixture, StandaloneAckNamesOnePacketThreeTimes) {
    open(true, -1);
    feed(data_packet(0, "s"));
    clock.advance(60);
    ASSERT_FALSE(lower->sent.empty());
    EXPECT_EQ(lower->sent.back().first, ack_packet({0, 0, 0, 0, 0, 0}));
}

TEST_F(rlb_fixture, SendLimitZeroPassesDataThrough) {
    open(true, 0);
    EXPECT_EQ(packet_test::send_text(end.get(), "raw"), 0);
    ASSERT_EQ(lower->sent.size(), 1u);
    EXPECT_EQ(lower->sent[0].first, "raw");
    feed("raw in");
    EXPECT_EQ(owner->data(), "raw in");
    clock.advance(200);
    EXPECT_EQ(lower->sent.size(), 1u);  // no acknowledgements, no timer
}

TEST_F(rlb_fixture, StreamModeSendsEverythingAgainAfterAReconnect) {
    open(false, -1);
    for (const char* m : {"a", "b", "c"}) ASSERT_EQ(packet_test::send_text(end.get(), m), 19);
    feed(ack_packet({0, 0}));
    lower = make_ref<lower_t>(false, 2);
    end->on_connect_ex(510, lower.get(), nullptr, nullptr);
    ASSERT_EQ(lower->data_times(1, false).size(), 1u);
    ASSERT_EQ(lower->data_times(2, false).size(), 1u);
    EXPECT_EQ(lower->data_times(0, false).size(), 0u);
    EXPECT_EQ(end->stats().reconnects, 1u);
}

TEST(rlb_client, FourReconnectsWithinTenSecondsReport519Once) {
    packet_test::test_clock_t clock;
    auto owner = make_ref<owner_sink_t>();
    auto lower = make_ref<lower_t>(false, 2);
    auto c = make_ref<kpl::rlb_cli_t>(0, kpl::uuid_t{3, 4}, owner.get(), -1, clock.thread());
    c->on_connect_ex(0, lower.get(), nullptr, nullptr);
    for (int i = 0; i < 4; ++i) {
        c->on_send(510, lower.get());
        clock.advance(1000);
    }
    EXPECT_EQ(owner->count(ev::send, 519), 1u);
    EXPECT_EQ(c->reconnect_count(), 0u);
    c->close(0);
    owner->connected.reset();
}

TEST(rlb_container, ShardsAndRegistration) {
    EXPECT_EQ(kpl::svr_socket_container_t::shard_of(0x00000001), 1u);
    EXPECT_EQ(kpl::svr_socket_container_t::shard_of(0x01000000), 1u);
    EXPECT_EQ(kpl::svr_socket_container_t::shard_of(0x00010200), 3u);
    kpl::svr_socket_container_st c;
    auto a = make_ref<lower_t>(true, 2);
    auto b = make_ref<lower_t>(true, 2);
    EXPECT_EQ(c.add(9, a.get()), 0);
    EXPECT_EQ(c.add(9, b.get()), 10);
    ref_auto_ptr<kpl::async_socket_it> out;
    ASSERT_TRUE(c.find(9, out));
    EXPECT_EQ(out.get(), a.get());
    EXPECT_EQ(c.remove(9), 0);
    EXPECT_EQ(c.remove(9), 5);
    EXPECT_TRUE(c.is_empty());
}

TEST(channel_slots, ConsecutiveIdsFromTheStartAndReleasedOnesLast) {
    kpl::channel_slots_t pool(0x12345);  // masked to 15 bits
    const uint32_t first = pool.first_id();
    EXPECT_EQ(first, 0x2345u);
    EXPECT_EQ(pool.allocate(), first);
    EXPECT_EQ(pool.allocate(), first + 1);
    pool.release(first);
    pool.release(first);  // twice: queued once
    uint32_t last = 0;
    for (uint32_t i = 2; i < kpl::channel_slots_t::initial_ids; ++i) last = pool.allocate();
    EXPECT_EQ(last, first + kpl::channel_slots_t::initial_ids - 1);
    EXPECT_EQ(pool.allocate(), first);
    EXPECT_NE(pool.allocate(), first);
    kpl::channel_slots_t zero(0);
    EXPECT_EQ(zero.first_id(), 1u);
    const uint32_t process_first = kpl::channel_slots_t::instance()->first_id();
    EXPECT_GE(process_first, 1u);
    EXPECT_LE(process_first, 32767u);
}

}  // namespace
