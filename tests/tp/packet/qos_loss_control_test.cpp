// Loss control of one media index: first requests after three later
// packets, the timer's repeats and give-ups, jumps, duplicates, group ACKs
// ahead of NACKs, and the repair delay estimate. The clock is a manual one;
// the tests run the 50 ms timer themselves.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tests/tp/packet/qos_media_support.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_loss_control.h"

namespace {

using kpl::loss_control_receiver_t;
using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using packet_test::data_header;
using packet_test::media_packet;
using packet_test::media_packet_spec_t;

struct feedback_t {
    char what;  // 'N' NACK, 'G' group ACK
    std::vector<uint16_t> seqs;
    std::vector<kpl::group_item_t> items;
    uint32_t ts;
};

class capture_sink_t final : public kpl::loss_control_receiver_sink_it {
public:
    void on_nack(kpl::nack_t* nack) override { log.push_back({'N', nack->seqs, {}, nack->get_ts()}); }
    void on_group_ack(kpl::group_ack_t* ack) override { log.push_back({'G', {}, ack->items, 0}); }
    int feedback_level() override { return 100; }
    std::vector<feedback_t> log;
    std::vector<std::vector<uint16_t>> nacks() const {
        std::vector<std::vector<uint16_t>> out;
        for (const auto& f : log)
            if (f.what == 'N') out.push_back(f.seqs);
        return out;
    }
};

class LossControl : public ::testing::Test {
protected:
    static constexpr uint8_t lc_flag = kpl::qos_flag::loss_controlled;
    compat::manual_clock clock_{1'000'000};
    compat::scoped_clock_source source_{clock_};
    capture_sink_t sink_;

    // Feeds one packet; answers on_packet's result. `delivered` gets this
    // packet's number when delivered now, then the released packets' numbers.
    int feed(loss_control_receiver_t& lc, uint16_t seq, uint8_t flags = lc_flag, std::vector<uint16_t>* delivered = nullptr,
             uint32_t ts = 0, const media_packet_spec_t& spec = {}) {
        msg_db_holder_t p(media_packet(spec));
        // The packet's number rides in its RTP body so released chains can be named.
        uint8_t nb[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        if (spec.rtp_body.size() >= 2) msg_db_t::poke(p.get(), nb, 2, msg_db_t::length(p.get()) - 2);
        uint8_t deliver = 0;
        uint16_t count = 0;
        msg_db_t* const* list = nullptr;
        const int r = lc.on_packet(seq, data_header(3, seq, flags, 0, ts), p.get(), deliver, count, list);
        if (delivered) {
            if (deliver == 0) delivered->push_back(seq);
            for (uint16_t i = 0; i < count; ++i) {
                const auto b = packet_test::bytes_of(list[i]);
                delivered->push_back(static_cast<uint16_t>((b[b.size() - 2] << 8) | b.back()));
            }
        }
        return r;
    }
    static media_packet_spec_t two_byte_body() {
        media_packet_spec_t s;
        s.rtp_body = {0, 0};
        return s;
    }
};

TEST_F(LossControl, FirstRequestWaitsForThreeLaterPackets) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    for (uint16_t s : {0, 1, 2, 4, 5}) feed(lc, s);
    EXPECT_TRUE(sink_.log.empty());
    feed(lc, 6);
    ASSERT_EQ(sink_.nacks().size(), 1u);
    EXPECT_EQ(sink_.nacks()[0], std::vector<uint16_t>{3});
    EXPECT_EQ(lc.outstanding(), 1u);
    // Serial 1 in the low byte, the tick's low 24 bits above it.
    EXPECT_EQ(sink_.log[0].ts, 1u | (static_cast<uint32_t>(compat::tick_count()) << 8));
}

TEST_F(LossControl, DeliveryStaysInOrderAcrossARepair) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    std::vector<uint16_t> delivered;
    const media_packet_spec_t spec = two_byte_body();
    for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s, lc_flag, &delivered, 0, spec);
    EXPECT_EQ(delivered, (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(feed(lc, 3, lc_flag | kpl::qos_flag::retransmission, &delivered, 0, spec), 1);
    EXPECT_EQ(delivered, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(lc.outstanding(), 0u);
    // The same packet again is a duplicate.
    EXPECT_EQ(feed(lc, 3, lc_flag | kpl::qos_flag::retransmission, &delivered, 0, spec), 0);
    EXPECT_EQ(delivered.size(), 7u);
    const kpl::loss_stats_t st = lc.take_stats();
    EXPECT_EQ(st.packets, 8u);
    EXPECT_EQ(st.duplicates, 1u);
    EXPECT_EQ(st.retransmissions, 2u);
    EXPECT_EQ(st.delivered, 7u);
    EXPECT_EQ(lc.take_stats().packets, 0u);
}

TEST_F(LossControl, JumpsAboveFiftyFlushInsteadOfAsking) {
    struct row_t {
        uint16_t to;
        size_t requested;   // asked for at once
        uint32_t outstanding;
    };
    // 100 → 151: 50 missing, all registered; 101..148 asked for now, 149 and 150 wait.
    // 100 → 152: 51 missing: nothing registered, nothing asked.
    for (const row_t& r : {row_t{151, 48, 48}, row_t{152, 0, 0}}) {
        capture_sink_t sink;
        loss_control_receiver_t lc(&sink, 3, 3);
        std::vector<uint16_t> delivered;
        const media_packet_spec_t spec = two_byte_body();
        for (uint16_t s = 90; s <= 100; ++s) feed(lc, s, lc_flag, &delivered, 0, spec);
        feed(lc, r.to, lc_flag, &delivered, 0, spec);
        size_t asked = 0;
        for (const auto& n : sink.nacks()) asked += n.size();
        EXPECT_EQ(asked, r.requested) << r.to;
        EXPECT_EQ(lc.outstanding(), r.outstanding) << r.to;
        EXPECT_EQ(lc.tries_of(149), r.to == 151 ? 0 : -1) << r.to;
        EXPECT_EQ(lc.highest(), r.to);
        if (r.to == 152) {
            EXPECT_EQ(delivered.back(), 152);
        }
    }
}

TEST_F(LossControl, GivesUpAfterMaxTriesOnceNewPacketsArrive) {
    loss_control_receiver_t lc(&sink_, 3, 2);
    lc.set_rtt_code(0);  // 30 ms, raised to the 100 ms repair estimate
    for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s);
    ASSERT_EQ(lc.tries_of(3), 1);
    clock_.advance_ms(60);
    lc.timer_work();  // not yet due
    EXPECT_EQ(sink_.nacks().size(), 1u);
    EXPECT_EQ(lc.stats().nack_interval, 100u);
    clock_.advance_ms(50);
    lc.timer_work();  // second request
    EXPECT_EQ(sink_.nacks().size(), 2u);
    EXPECT_EQ(lc.tries_of(3), 2);
    // No new packets: the loss waits, one round per due run, until 15 tries.
    int runs = 0;
    while (lc.tries_of(3) != -1 && runs < 40) {
        clock_.advance_ms(101);
        lc.timer_work();
        ++runs;
    }
    EXPECT_EQ(runs, 14);  // tries 2 → 15 in 13 runs, given up at the 14th
    EXPECT_EQ(sink_.nacks().size(), 2u);
    EXPECT_EQ(lc.given_up_total(), 1u);
    EXPECT_EQ(lc.outstanding(), 0u);

    // A fresh loss at max tries gives up at the next due run once a new packet came.
    for (uint16_t s : {7, 9, 10, 11}) feed(lc, s);
    clock_.advance_ms(101);
    lc.timer_work();
    EXPECT_EQ(lc.tries_of(8), 2);
    feed(lc, 12);
    clock_.advance_ms(101);
    lc.timer_work();
    EXPECT_EQ(lc.tries_of(8), -1);
    EXPECT_EQ(lc.given_up_total(), 2u);
}

TEST_F(LossControl, NackIntervalFromTheRoundTripCode) {
    struct row_t {
        uint32_t code;
        uint32_t interval;
    };
    // 0 → 30, 1 → 48, 2 → 80 before the 100 ms repair estimate raises them;
    // 3 → 96 + 24; 100 → 4000; bit 7 is not part of the code.
    for (const row_t& r : {row_t{0, 100}, row_t{1, 100}, row_t{2, 100}, row_t{3, 120}, row_t{100, 4000},
                           row_t{0x80 | 3, 120}}) {
        capture_sink_t sink;
        loss_control_receiver_t lc(&sink, 3, 3);
        lc.set_rtt_code(r.code);
        for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s);
        lc.timer_work();
        EXPECT_EQ(lc.stats().nack_interval, r.interval) << r.code;
    }
}

TEST_F(LossControl, SixHundredDueRequestsSplitAt512) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    lc.set_rtt_code(0);
    // Two of every five numbers arrive; 600 losses are asked for once.
    uint32_t losses = 0;
    uint16_t s = 0;
    for (; losses < 600 || s % 5 < 2; ++s) {
        if (s % 5 < 2)
            feed(lc, s);
        else
            ++losses;
    }
    feed(lc, s);  // two more numbers so that the last losses were asked for once
    feed(lc, static_cast<uint16_t>(s + 1));
    uint32_t asked = 0;
    for (const auto& n : sink_.nacks()) asked += static_cast<uint32_t>(n.size());
    ASSERT_EQ(asked, 600u);
    sink_.log.clear();
    clock_.advance_ms(101);
    lc.timer_work();
    ASSERT_EQ(sink_.nacks().size(), 2u);
    EXPECT_EQ(sink_.nacks()[0].size(), 512u);
    EXPECT_EQ(sink_.nacks()[1].size(), 88u);
    EXPECT_EQ(sink_.nacks()[0][0], 2);
}

TEST_F(LossControl, GroupAcksGoJustAheadOfNacks) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    lc.set_rtt_code(0);
    const uint8_t on = 1;
    lc.set_groups_on(&on);
    lc.set_groups_allowed(true);
    // 171 groups of one packet each complete; nothing is sent until a NACK.
    for (uint16_t s = 0; s <= 170; ++s) {
        media_packet_spec_t g;
        g.ext_flags = kpl::qos_ext::group;
        g.group = static_cast<uint16_t>(1000 + s);
        g.group_size = 1;
        feed(lc, s, lc_flag, nullptr, 0, g);
    }
    EXPECT_TRUE(sink_.log.empty());
    EXPECT_EQ(lc.pending_acks(), 171u);
    for (uint16_t s : {172, 173, 174}) feed(lc, s);
    ASSERT_EQ(sink_.log.size(), 2u);
    EXPECT_EQ(sink_.log[0].what, 'G');
    EXPECT_EQ(sink_.log[0].items.size(), 170u);
    EXPECT_EQ(sink_.log[0].items[0].group, 1000);
    EXPECT_EQ(sink_.log[0].items[0].ssrc, 0x11223344u);
    EXPECT_EQ(sink_.log[1].what, 'N');
    clock_.advance_ms(101);
    lc.timer_work();
    ASSERT_EQ(sink_.log.size(), 4u);
    EXPECT_EQ(sink_.log[2].what, 'G');
    ASSERT_EQ(sink_.log[2].items.size(), 1u);
    EXPECT_EQ(sink_.log[2].items[0].group, 1170);
    EXPECT_EQ(sink_.log[3].what, 'N');
    EXPECT_EQ(lc.stats().groups_completed, 171u);
}

TEST_F(LossControl, LossInsideACompleteGroupIsSettledWithoutARequest) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    const uint8_t on = 1;
    lc.set_groups_on(&on);
    lc.set_groups_allowed(true);
    // Group 7: data 10, 11, 12 and an FEC packet 13; any three complete it.
    // 11 is lost; 12's backward offsets (1, 2) name 11 and 10 as members.
    auto g = [](uint16_t backward = 0) {
        media_packet_spec_t s;
        s.ext_flags = kpl::qos_ext::group | kpl::qos_ext::neighbours;
        s.group = 7;
        s.group_size = 3;
        s.backward = backward;
        return s;
    };
    media_packet_spec_t fec = g();
    fec.payload_type = 110;
    fec.rtp_body = {0};
    lc.restart(10);
    feed(lc, 10, lc_flag, nullptr, 0, g());
    feed(lc, 12, lc_flag | kpl::qos_flag::neighbours, nullptr, 0, g(0x0201));
    EXPECT_EQ(lc.stats().groups_completed, 0u);
    feed(lc, 13, lc_flag, nullptr, 0, fec);
    EXPECT_EQ(lc.stats().groups_completed, 1u);
    EXPECT_EQ(lc.stats().group_packets, 3u);
    // 11's first request would come with 14; its group is complete.
    feed(lc, 14);
    EXPECT_TRUE(sink_.nacks().empty());
    EXPECT_EQ(lc.stats().settled_by_group, 1u);
    EXPECT_EQ(lc.outstanding(), 0u);
    EXPECT_EQ(lc.tries_of(11), -1);
}

TEST_F(LossControl, SkipNoticeSettlesALoss) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    const uint8_t on = 1;
    lc.set_groups_on(&on);
    lc.set_groups_allowed(true);
    for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s);
    ASSERT_EQ(lc.outstanding(), 1u);
    media_packet_spec_t spec;
    spec.ext_flags = kpl::qos_ext::skip;
    spec.skip = 3;
    msg_db_holder_t p(media_packet(spec));
    lc.on_skip_notice(p.get());
    EXPECT_EQ(lc.outstanding(), 0u);
    EXPECT_EQ(lc.tries_of(3), -1);
    EXPECT_EQ(lc.stats().settled_by_notice, 1u);
    // The field was overwritten with "none": a second notice does nothing.
    uint16_t v = 0;
    uint8_t l = 0;
    ASSERT_TRUE(kpl::qos_data_header_length(p.get(), l));
    EXPECT_TRUE(kpl::take_ext2(p.get(), kpl::qos_ext::skip, l, v));
    EXPECT_EQ(v, 0x8000);
}

TEST_F(LossControl, CopiesRepeatEveryFeedbackPdu) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    lc.set_copies(3);
    lc.set_copies(7);  // ignored
    EXPECT_EQ(lc.copies(), 3);
    for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s);
    EXPECT_EQ(sink_.nacks().size(), 3u);
    EXPECT_EQ(sink_.log[0].ts, sink_.log[2].ts);
}

TEST_F(LossControl, EchoedStampFeedsTheRepairHistogram) {
    loss_control_receiver_t lc(&sink_, 3, 3);
    for (uint16_t s : {0, 1, 2, 4, 5, 6}) feed(lc, s);
    const uint32_t ts = sink_.log.at(0).ts;
    clock_.advance_ms(40);
    const uint8_t flags = lc_flag | kpl::qos_flag::retransmission | kpl::qos_flag::echo;
    feed(lc, 3, flags, nullptr, ts);
    EXPECT_EQ(lc.outstanding(), 0u);
    ASSERT_NE(lc.delay(), nullptr);
    EXPECT_EQ(lc.delay()->estimate, 100u);  // the window has not closed
    // One more 40 ms echo after the 5 s window closes it: both samples in bin 0.
    for (uint16_t s : {7, 9, 10, 11}) feed(lc, s);
    const uint32_t ts2 = sink_.log.back().ts;
    clock_.advance_ms(5001);
    lc.delay()->histogram_add(compat::tick_count(), 0);
    EXPECT_EQ(lc.delay()->estimate, 50u);
    (void)ts2;
}

TEST(RepairDelay, HistogramPicksTheBinHoldingTheSlowTail) {
    compat::manual_clock clock{50'000};
    compat::scoped_clock_source src{clock};
    kpl::repair_delay_estimator_t e;
    uint32_t now = 50'000;
    // 25 samples at 20 ms and 8 at 420 ms: bin 8 holds 242 ‰ (above 200).
    for (int i = 0; i < 25; ++i) e.histogram_add(now, 20);
    for (int i = 0; i < 7; ++i) e.histogram_add(now, 420);
    EXPECT_EQ(e.estimate, 100u);
    e.histogram_add(now + 5001, 420);
    EXPECT_EQ(e.estimate, 450u);
    // A lone fast sample: min bin → 50.
    e.histogram_add(now + 5002, 10);
    e.histogram_add(now + 10004, 10);
    EXPECT_EQ(e.estimate, 50u);
}

TEST(RepairDelay, GapsAreTimedUntilTheMissingNumberArrives) {
    kpl::repair_delay_estimator_t e;
    e.histogram_mode = false;
    e.on_packet(10, 1000, true);
    e.on_packet(13, 1010, true);      // 11 and 12 noticed at 1010
    e.on_packet(11, 1090, false);     // 80 ms later
    EXPECT_EQ(e.sample, 80u);
    EXPECT_EQ(e.estimate, (80u + 300u) / 4);
    e.on_packet(200, 1100, false);    // far behind: restarts
    e.on_packet(12, 1200, false);
    EXPECT_EQ(e.sample, 80u);
}

}  // namespace
