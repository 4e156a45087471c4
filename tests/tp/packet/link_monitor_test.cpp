// Link monitors and the packet link history on the manual clock: loss spans
// and bursts, the burst summary, peaks, token rationing, CPU users, and the
// history's slots, loss-report blocks and dump text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/text_stream.h"
#include "compat/clock/clock.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/link_history.h"
#include "tp/h/link_monitors.h"

namespace {

using kpl::msg_db_holder_t;

// Gives each test a clock that it moves by hand, starting at 10000 ms. The monitors sample in
// timer_work, so a test first advances the clock by a whole period and then calls it; in the other
// order the period would not have ended yet.
class Monitors : public ::testing::Test {
protected:
    // Declared before src_, which is built from it. Members are built in this order and destroyed
    // in reverse, so the clock is there for the whole life of src_.
    compat::manual_clock clock_{10'000};
    compat::scoped_clock_source src_{clock_};
};

TEST_F(Monitors, LossPeriodsSpanAndBursts) {
    struct row_t {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t span;
        uint32_t loss;
        std::vector<uint32_t> bursts;
    };
    // The span counts the numbers from first to last, both included: 10 to 15 is 6, of which 4
    // came, so 2 / 6 gives 33 and one burst of 2. Across the wrap, 65535, 0, 1 is 3 with one
    // missing, again 33, yet no burst is expected. In the last row the second 5 and the late 4
    // count for nothing, which leaves 5 and 6.
    const row_t rows[] = {
        {"10 11 14 15", {10, 11, 14, 15}, 6, 33, {2}},
        {"65535 then 1", {65535, 1}, 3, 33, {}},
        {"in order", {1, 2, 3, 4}, 4, 0, {}},
        {"repeats refused", {5, 5, 4, 6}, 2, 0, {}},
    };
    for (const row_t& r : rows) {
        kpl::pkt_loss_t m;
        for (uint16_t s : r.seqs) m.on_seq(s);
        clock_.advance_ms(3000);
        m.timer_work();
        EXPECT_EQ(m.last_span(), r.span) << r.name;
        EXPECT_EQ(m.sample().loss_pct, r.loss) << r.name;
        EXPECT_EQ(m.sample().bursts, r.bursts) << r.name;
    }
    // A whole cycle of numbers twice round cannot wrap the span to 0.
    kpl::pkt_loss_t m;
    // The even numbers 0 to 65534 and then 0 again are 32769 arrivals over a span of 65537. The
    // loss, 32768 / 65537, is just under 50 % and is cut to 49.
    for (uint32_t i = 0; i <= 65536; i += 2) m.on_seq(static_cast<uint16_t>(i));
    clock_.advance_ms(3000);
    m.timer_work();
    EXPECT_EQ(m.last_span(), 65537u);
    EXPECT_EQ(m.sample().loss_pct, 49u);
}

TEST_F(Monitors, BurstSummary) {
    // Five buckets, each written as bound:count. The bounds fit 1 plus a whole-number step of
    // (longest - 1) / 4, with the longest burst as the last: 9 gives step 2 and the bounds 1, 3,
    // 5, 7, 9, so the burst of 2 counts under 3.
    EXPECT_EQ(kpl::burst_summary({1, 1, 2, 5, 9}), "|1:2-3:1-5:1-7:0-9:1|");
    EXPECT_EQ(kpl::burst_summary({}), "");
    // The step is (3 - 1) / 4 = 0 here, so four bounds stay at 1 and the last one is the longest
    // burst.
    EXPECT_EQ(kpl::burst_summary({3}), "|1:0-1:0-1:0-1:0-3:1|");
    // With equal bounds the burst is counted once, in the first bucket that can hold it.
    EXPECT_EQ(kpl::burst_summary({1}), "|1:1-1:0-1:0-1:0-1:0|");
}

TEST_F(Monitors, LossHistoryTextAndPeak) {
    kpl::pkt_loss_t m;
    EXPECT_EQ(m.history_text(), "");
    for (int period = 0; period < 10; ++period) {
        // Between periods 96 numbers are left out (3, then 100). The expected 0-0 entries show
        // that this is not loss: a span starts with the first number of its own period.
        const uint16_t b = static_cast<uint16_t>(period * 100);
        if (period == 9) {
            for (uint16_t s : {b, static_cast<uint16_t>(b + 3)}) m.on_seq(s);  // 2 of 4: 50 %
        } else {
            for (uint16_t s = b; s < b + 4; ++s) m.on_seq(s);
        }
        clock_.advance_ms(3000);
        m.timer_work();
    }
    EXPECT_EQ(m.history_text(), "|0-0|0-0|0-0|0-0|0-0|0-0|0-0|0-0|0-0|50-2||1:0-1:0-1:0-1:0-2:1|");
    // The peak text puts the time of the peak in seconds before the history: 10 periods of 3 s are
    // 30.
    EXPECT_EQ(m.peak_text(), "|30|0-0|0-0|0-0|0-0|0-0|0-0|0-0|0-0|0-0|50-2||1:0-1:0-1:0-1:0-2:1|");
}

TEST_F(Monitors, RttPeakOnlyWithAFullHistory) {
    kpl::rtt_t m;
    m.set(900);
    // Nine samples are one short of the ten that a peak needs, so the peak text stays empty
    // although the value is 900 from the start.
    for (int i = 0; i < 9; ++i) {
        clock_.advance_ms(3000);
        m.timer_work();
    }
    EXPECT_EQ(m.peak_text(), "");
    // One millisecond before the period ends, timer_work must not sample: the history still has
    // nine entries.
    clock_.advance_ms(2999);
    m.timer_work();
    EXPECT_EQ(m.history_text(), "|900|900|900|900|900|900|900|900|900|");
    clock_.advance_ms(1);
    m.timer_work();
    EXPECT_EQ(m.peak_text(), "|30|900|900|900|900|900|900|900|900|900|900|");
    EXPECT_EQ(m.threshold(), 900u);
    // 800 is below the threshold that the last peak left, so it enters the history and changes
    // nothing else. 1000 exceeds it at 12 * 3 = 36 s, and by then the two oldest of the twelve
    // samples have dropped out of the text.
    m.set(800);
    clock_.advance_ms(3000);
    m.timer_work();
    EXPECT_EQ(m.threshold(), 900u);
    m.set(1000);
    clock_.advance_ms(3000);
    m.timer_work();
    EXPECT_EQ(m.peak_text(), "|36|900|900|900|900|900|900|900|900|800|1000|");
}

TEST_F(Monitors, BandwidthPerSecond) {
    kpl::bandwidth_t m;
    m.on_received(1500);
    m.on_received(1500);
    m.on_sent(10);
    clock_.advance_ms(1000);
    m.timer_work();
    clock_.advance_ms(1000);
    m.timer_work();
    // Each entry is volume-packets for one second: 3000 bytes in two packets give 3-2, and 10
    // bytes in one packet give 1-1, so a part of a unit shows as a whole one. The second entry is
    // 0-0 because the counts start again each second.
    EXPECT_EQ(m.received_text(), "|3-2|0-0|");
    EXPECT_EQ(m.sent_text(), "|1-1|0-0|");
}

TEST_F(Monitors, MessageQueuePeakAndStop) {
    kpl::thread_msgq_t m;
    std::vector<std::pair<int32_t, int32_t>> samples = {{1, 2}, {70, 3}, {65, 66}, {0, 0}};
    size_t i = 0;
    bool same_thread = false;
    // The sampler fills both values and returns true; false ends the monitoring. It must run once
    // per period, and same_thread must be set before a fifth run, since samples holds four pairs.
    m.start([&](int32_t& w, int32_t& r) {
        if (same_thread) return false;
        w = samples[i].first;
        r = samples[i].second;
        ++i;
        return true;
    });
    for (size_t k = 0; k < samples.size(); ++k) {
        clock_.advance_ms(2000);
        m.timer_work();
    }
    EXPECT_EQ(m.history_text(), "|1-2|70-3|65-66|0-0|");
    // 70 is over the starting threshold, so the peak is taken at the second sample, 4 s in,
    // without waiting for a full history. 65-66 stays below the new threshold of 70 and does not
    // replace it.
    EXPECT_EQ(m.peak_text(), "|4|1-2|70-3|");
    EXPECT_EQ(m.threshold(), 70);
    same_thread = true;
    clock_.advance_ms(2000);
    m.timer_work();
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.threshold(), 64);
}

TEST_F(Monitors, CpuPeakAfterFiveHighSamplesAndUsers) {
    // Four high readings, then 79 breaks the run; the five from 95 to 99 complete one at the tenth
    // sample, hence a peak at 20 s. The -1 stands for a failed reading and must not appear in the
    // history.
    std::vector<int> values = {90, 91, 92, 93, 79, 95, 96, 97, 98, 99, -1, 50};
    size_t i = 0;
    kpl::thread_cpu_t cpu([&](uint32_t) { return values[i++]; });
    cpu.start();
    cpu.start();
    EXPECT_EQ(cpu.users(), 2);
    for (size_t k = 0; k < values.size(); ++k) {
        clock_.advance_ms(2000);
        cpu.timer_work();
    }
    EXPECT_EQ(cpu.peak_text(), "|20|90|91|92|93|79|95|96|97|98|99|");
    EXPECT_EQ(cpu.history_text(), "|90|91|92|93|79|95|96|97|98|99|50|");
    cpu.stop();
    EXPECT_EQ(cpu.users(), 1);
    // The second stop brings the count to 0 and the third must leave it there instead of wrapping
    // or going negative.
    cpu.stop();
    cpu.stop();
    EXPECT_EQ(cpu.users(), 0);
}

TEST_F(Monitors, TokensAreRationed) {
    kpl::monitor_mgr mgr;
    EXPECT_TRUE(mgr.take_token());
    EXPECT_TRUE(mgr.take_token());
    EXPECT_FALSE(mgr.take_token());
    EXPECT_FALSE(mgr.take_token());
    EXPECT_EQ(mgr.refused(), 2u);
    EXPECT_EQ(mgr.take_refused(), 2u);
    EXPECT_EQ(mgr.refused(), 0u);
    // One millisecond short of the 30 minutes after which tokens are refilled.
    clock_.advance_ms(1799999);
    mgr.timer_work(nullptr);
    EXPECT_EQ(mgr.tokens(), 0u);
    clock_.advance_ms(1);
    mgr.timer_work(nullptr);
    EXPECT_EQ(mgr.tokens(), 2u);
    // The refill of two came out of a budget of 25.
    EXPECT_EQ(mgr.budget(), 23u);
    // The budget runs out before the 12 hours are over.
    for (int k = 0; k < 12; ++k) {
        // Each round spends two tokens and refills two: 11 rounds take the budget from 23 to 1,
        // and the twelfth can add only the last one.
        mgr.take_token();
        mgr.take_token();
        clock_.advance_ms(1800000);
        mgr.timer_work(nullptr);
    }
    EXPECT_EQ(mgr.budget(), 0u);
    EXPECT_EQ(mgr.tokens(), 1u);
}

// ---------------------------------------------------------------- link history

TEST_F(Monitors, HistorySlotsFromTheInterval) {
    struct row_t {
        uint32_t interval, half, length;
    };
    // The values fit half = 180000 / interval, held between 1 and 48: 10000 gives 18, 1000 would
    // give 180 and is cut to 48, 200000 would give 0 and is raised to 1. The length is twice the
    // half.
    for (const row_t& r : {row_t{3750, 48, 96}, row_t{10000, 18, 36}, row_t{1000, 48, 96}, row_t{200000, 1, 2}}) {
        kpl::link_history_t h;
        h.configure(r.interval, true);
        EXPECT_EQ(h.half, r.half) << r.interval;
        EXPECT_EQ(h.length, r.length) << r.interval;
    }
    kpl::link_history_t h;
    // An index far past the window is not enough by itself: the answers turn true only after the
    // clock has moved 90 s.
    h.index = 200;
    EXPECT_FALSE(h.window_full());
    EXPECT_FALSE(h.due(60));
    clock_.advance_ms(90000);
    EXPECT_TRUE(h.window_full());
    EXPECT_TRUE(h.due(60));
    EXPECT_FALSE(h.due(48));
}

TEST_F(Monitors, HistoryBlocksAgainstTheWireTable) {
    kpl::link_history_t h;
    for (uint32_t w = 1; w <= 5; ++w) {
        h.index = w;
        // The totals keep growing while a slot holds the difference since the last close: sent
        // totals 10, 30, 60, 100, 150 give slots of 10 to 50.
        h.sent_total += 10 * w;
        h.received_total += w;
        h.close_counters();
        h.record(7, 9, static_cast<uint8_t>(w));
        h.record_rtt(static_cast<int32_t>(100 + w), w);
    }
    // The peer has seen index 3, so the block carries 5 - 3 = 2 records, newest first. Each is
    // loss, round-trip time, sent and received: 13 bytes, as many as the block's head.
    h.peer_index = 3;
    msg_db_holder_t c(packet_test::empty_chain(256));
    ASSERT_EQ(h.encode(c.get()), 0);
    // index 5, ooo 7, max 9, 2 records: slots 4 then 3.
    EXPECT_EQ(packet_test::hex_of(c.get()),
              "00000005" "00000007" "00000009" "02"
              "05" "00000069" "00000032" "00000005"
              "04" "00000068" "00000028" "00000004");
    kpl::link_history_t peer;
    ASSERT_EQ(peer.decode(c.get()), 0);
    EXPECT_EQ(peer.peer_index, 5u);
    EXPECT_EQ(peer.rtt[4], 105);
    EXPECT_EQ(peer.sent[3], 40);
    EXPECT_EQ(peer.loss[2], kpl::link_history_t::no_loss);

    // With nothing new for the peer the newest record is still sent, so the count is 1 and not 0.
    h.peer_index = 5;
    msg_db_holder_t one(packet_test::empty_chain(256));
    ASSERT_EQ(h.encode(one.get()), 0);
    EXPECT_EQ(packet_test::bytes_of(one.get())[12], 1);
    // Head and one record need 26 bytes, so 20 are too few.
    msg_db_holder_t tiny(packet_test::empty_chain(20));
    EXPECT_EQ(h.encode(tiny.get()), 24);

    msg_db_holder_t far(packet_test::chain_of_hex("00000062" "00000000" "00000000" "00"));
    EXPECT_EQ(kpl::link_history_t().decode(far.get()), 15);  // 98 > base 1 + 96
    msg_db_holder_t edge(packet_test::chain_of_hex("00000061" "00000000" "00000000" "00"));
    EXPECT_EQ(kpl::link_history_t().decode(edge.get()), 0);
    // The count announces one record but a single byte of its 13 follows.
    msg_db_holder_t shortr(packet_test::chain_of_hex("00000002" "00000000" "00000000" "01" "05"));
    EXPECT_EQ(kpl::link_history_t().decode(shortr.get()), 15);
}

// Index differences follow the tick rule (one less when the later index has
// wrapped below the earlier), for the window test and for the count of
// records a block carries.
TEST_F(Monitors, HistoryIndexDifferencesAcrossTheWrap) {
    kpl::link_history_t h;  // length 96
    h.base = 0xFFFFFFF0u;
    struct row_t {
        uint32_t v;
        bool in;
    };
    // 0x51 - 0xFFFFFFF0 is 97 plainly, 96 by the tick rule: still inside.
    for (const row_t& r : {row_t{0xFFFFFFF0u, true}, row_t{0xFFFFFFFFu, true}, row_t{0x50u, true}, row_t{0x51u, true},
                           row_t{0x52u, false}, row_t{0xFFFFFFEFu, false}}) {
        EXPECT_EQ(h.in_window(r.v), r.in) << std::hex << r.v;
    }
    // The plain differences would be 10 from the base and 4 from the peer's index; the wrap takes
    // one off each.
    h.base = 0xFFFFFFF8u;
    h.index = 0x2u;  // slot 9 across the wrap
    h.peer_index = 0xFFFFFFFEu;
    msg_db_holder_t c(packet_test::empty_chain(512));
    ASSERT_EQ(h.encode(c.get()), 0);
    EXPECT_EQ(packet_test::bytes_of(c.get())[12], 3);  // 2 - 0xFFFFFFFE by the tick rule
}

TEST_F(Monitors, HistoryDumpTextAndShift) {
    kpl::link_history_t h;
    h.configure(90000, true);  // half 2, length 4
    h.index = 1;
    h.sent_total = 3;
    h.close_counters();
    h.record(1, 2, 10);
    // A negative time is printed as it is; only the unset value, -1 as in the check on sent[0]
    // below, becomes N.
    h.record_rtt(-5, 1);
    char buf[512];
    kpl::text_stream_t s(buf, sizeof buf);
    EXPECT_TRUE(h.dump_text(s));
    const std::string text(s.view());
    const std::string tail = ",90000,|3|N|,|0|N|,|-5|N|,|10|N|,1,2,3,0,";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // A dump passes on half a window: the base moves from 1 to 1 + 2, and the slots shift down
    // with it.
    EXPECT_EQ(h.base, 3u);
    EXPECT_EQ(h.sent[0], -1);

    kpl::link_history_t a, b;
    a.configure(90000, true);
    b.configure(90000, true);
    a.index = 1;
    a.sent_total = 4;
    a.close_counters();
    b.sent[0] = 6;
    b.received[0] = 5;
    b.out_of_order = 8;
    kpl::text_stream_t s2(buf, sizeof buf);
    // The peer's history is dumped and shifted as well, so both bases must move together.
    EXPECT_TRUE(a.dump_text_with_peer(b, s2));
    const std::string t2(s2.view());
    const std::string tail2 = ",|4|N|,|6|N|,|5|N|,|0|N|,|N|N|,|N|N|,|N|N|,|N|N|,8,0,0,0,";
    EXPECT_EQ(t2.substr(t2.size() - tail2.size()), tail2);
    EXPECT_EQ(b.base, 3u);
}

}  // namespace

namespace {

// Links on several threads take record tokens while the manager's timer
// refills them on another.
TEST(MonitorTokens, TakenFromSeveralThreads) {
    compat::manual_clock clock{10'000};
    compat::scoped_clock_source src{clock};
    kpl::monitor_mgr mgr;
    std::atomic<uint32_t> taken{0}, refused{0};
    std::vector<std::thread> links;
    for (int t = 0; t < 4; ++t)
        links.emplace_back([&] {
            // The conditional yields one of the two atomics itself, so the increment counts the
            // outcome without a lock.
            for (int i = 0; i < 2000; ++i) (mgr.take_token() ? taken : refused)++;
        });
    std::thread refill([&] {
        for (int i = 0; i < 20; ++i) {
            clock.advance_ms(1800000);
            mgr.timer_work(nullptr);
        }
    });
    for (auto& l : links) l.join();
    refill.join();
    EXPECT_EQ(taken + refused, 8000u);
    // Two tokens at the start and a budget of 25 are the most that can be handed out, however
    // takes and refills interleave.
    EXPECT_LE(taken.load(), 2u + 25u);
    // Read after the joins, the manager's own count must match the threads' count exactly; a lost
    // update would show here.
    EXPECT_EQ(mgr.take_refused(), refused.load());
}

}  // namespace
