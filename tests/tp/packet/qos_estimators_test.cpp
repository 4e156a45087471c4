// The in-order queue, the delay trend estimator and the link quality scorer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/in_order_queue.h"
#include "tp/h/qos_link_figures.h"

namespace {

using kpl::in_order_queue_t;
using kpl::msg_db_holder_t;
using kpl::msg_db_t;

// ---------------------------------------------------------------- in-order queue

// One step of a queue script: insert (with a packet whose byte is its
// number's low byte, or without), stop_waiting, or flush.
struct step_t {
    enum kind_t { insert, insert_empty, stop, stop_append, flush } kind;
    uint16_t seq;
    bool delivered;                 // deliver_now 0
    std::vector<uint8_t> released;  // first byte of each released chain
};

struct script_t {
    const char* name;
    uint16_t start;
    std::vector<step_t> steps;
    uint16_t expected;
    uint32_t held;
};

TEST(InOrderQueue, ScriptsDeliverInOrder) {
    const script_t scripts[] = {
        {"next in order", 10, {{step_t::insert, 10, true, {}}}, 11, 0},
        {"12 waits for 11",
         10,
         {{step_t::insert, 10, true, {}}, {step_t::insert, 12, false, {}}, {step_t::insert, 11, true, {12}}},
         13,
         0},
        {"stop_waiting passes over a hole",
         10,
         {{step_t::insert, 12, false, {}}, {step_t::stop, 11, false, {}}, {step_t::insert, 10, true, {12}}},
         13,
         0},
        {"behind the delivery point", 10, {{step_t::insert, 9, false, {}}}, 10, 0},
        {"repeat replaces the held copy",
         10,
         {{step_t::insert, 12, false, {}},
          {step_t::insert, 12, false, {}},
          {step_t::insert, 14, false, {}},
          {step_t::insert, 14, false, {}},
          {step_t::insert, 11, false, {}},
          {step_t::insert, 10, true, {11, 12}}},
         13,
         1},
        {"out of order fill",
         0,
         {{step_t::insert, 3, false, {}},
          {step_t::insert, 1, false, {}},
          {step_t::insert, 2, false, {}},
          {step_t::insert, 0, true, {1, 2, 3}}},
         4,
         0},
        {"flush releases all, holes or not",
         10,
         {{step_t::insert, 12, false, {}}, {step_t::insert, 15, false, {}}, {step_t::flush, 13, false, {12, 13, 15}}},
         16,
         0},
        {"held numbers without packets pass",
         10,
         {{step_t::insert_empty, 11, false, {}}, {step_t::insert, 12, false, {}}, {step_t::insert, 10, true, {12}}},
         13,
         0},
        {"stop at the tail with append",
         10,
         {{step_t::insert, 12, false, {}},
          {step_t::stop_append, 13, false, {}},
          {step_t::insert, 14, false, {}},
          {step_t::insert, 11, false, {}},
          {step_t::insert, 10, true, {11, 12, 14}}},
         15,
         0},
        {"wraps", 65534, {{step_t::insert, 0, false, {}}, {step_t::insert, 65535, false, {}}, {step_t::insert, 65534, true, {255, 0}}}, 1, 0},
    };
    for (const script_t& s : scripts) {
        in_order_queue_t q;
        q.restart(s.start);
        for (const step_t& st : s.steps) {
            uint8_t now = 7;
            uint16_t count = 9;
            msg_db_t* const* released = nullptr;
            msg_db_holder_t packet(packet_test::chain_of({static_cast<uint8_t>(st.seq)}));
            switch (st.kind) {
            case step_t::stop: q.stop_waiting(st.seq, false); continue;
            case step_t::stop_append: q.stop_waiting(st.seq, true); continue;
            case step_t::insert: q.insert(st.seq, packet.get(), now, count, released); break;
            case step_t::insert_empty: q.insert(st.seq, nullptr, now, count, released); break;
            case step_t::flush: q.insert(st.seq, packet.get(), now, count, released, true); break;
            }
            EXPECT_EQ(now, st.delivered ? 0 : 255) << s.name << " seq " << st.seq;
            std::vector<uint8_t> got;
            for (uint16_t i = 0; i < count; ++i) got.push_back(packet_test::bytes_of(released[i]).at(0));
            EXPECT_EQ(got, st.released) << s.name << " seq " << st.seq;
            if (count == 0) {
                EXPECT_EQ(released, nullptr);
            }
        }
        EXPECT_EQ(q.expected(), s.expected) << s.name;
        EXPECT_EQ(q.held(), s.held) << s.name;
    }
}

TEST(InOrderQueue, MoreThan1024HeldForcesDeliveryToJump) {
    in_order_queue_t q;
    q.restart(0);
    uint8_t now = 0;
    uint16_t count = 0;
    msg_db_t* const* released = nullptr;
    msg_db_holder_t packet(packet_test::chain_of({1}));
    for (uint16_t s = 2; s < 2 + 1024; ++s) {
        q.insert(s, packet.get(), now, count, released);
        EXPECT_EQ(count, 0u) << s;
    }
    // The 1025th held packet makes delivery jump to the first held number,
    // releasing at most 1024 chains in one operation.
    q.insert(2000, packet.get(), now, count, released);
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(q.expected(), 2 + 1024);
    EXPECT_EQ(q.held(), 1u);
    q.insert(0, packet.get(), now, count, released);  // now behind: refused
    EXPECT_EQ(now, 255);
    EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------- delay trend

TEST(DelayTrend, FollowsGrowingDelayAndRestartsOnGaps) {
    kpl::delay_trend_estimator_t steady;
    for (uint32_t i = 1; i <= 50; ++i) EXPECT_EQ(steady.trend_sample(1000 + 20 * i, 5000 + 20 * i), 0) << i;

    // Sent every 20 ms, arriving every 30 ms: acc grows by 10 × 1024 − 120.
    kpl::delay_trend_estimator_t slow;
    slow.trend_sample(1000, 5000);
    int32_t acc = 0, trend = 0;
    for (uint32_t i = 1; i <= 20; ++i) {
        acc += 10 * 1024 - 120;
        trend += (acc / 1024 - trend) / 8;
        EXPECT_EQ(slow.trend_sample(1000 + 20 * i, 5000 + 30 * i), trend) << i;
        EXPECT_EQ(slow.acc, acc) << i;
    }
    EXPECT_GT(trend, 0);

    // More than 10 s between arrivals restarts and returns 0.
    EXPECT_EQ(slow.trend_sample(2000, 5000 + 600 + 10001), 0);
    EXPECT_EQ(slow.acc, 0);
    EXPECT_EQ(slow.last_arrival, 5000u + 600u + 10001u);

    // A variation of 10001 ms returns 0 and the next sample is a first one.
    kpl::delay_trend_estimator_t jump;
    jump.trend_sample(100, 100);
    EXPECT_EQ(jump.trend_sample(99, 100 + 10000), 0);  // d 10000, send step −1: x 10001
    EXPECT_EQ(jump.last_send, 0u);
    EXPECT_EQ(jump.last_arrival, 0u);
}

// ---------------------------------------------------------------- loss window

TEST(LossWindow, SlidesOverAboutFiftyExpectedPackets) {
    struct row {
        uint32_t expected, lost;
        uint32_t rate, total_expected, samples;
    } rows[] = {
        {10, 1, 20, 10, 1}, {10, 1, 40, 20, 2}, {10, 1, 60, 30, 3}, {10, 1, 80, 40, 4},  // over the full window
        {10, 1, 100, 50, 5}, {10, 1, 100, 60, 6},  // 60 − 10 is not above 50: nothing dropped
        {10, 1, 100, 60, 6},                       // 70 − 10 = 60: the oldest goes, then 60 − 10 = 50 stops
        {0, 9, 100, 60, 6},                        // an empty sample is ignored
        {65535, 9, 100, 60, 6},
        {50, 50, 850, 60, 2},                      // 51 of the 60 left after four samples go
    };
    kpl::loss_window_t w;
    for (const row& r : rows) {
        EXPECT_EQ(w.update(r.expected, r.lost), r.rate) << r.expected << "/" << r.lost;
        EXPECT_EQ(w.total_expected(), r.total_expected);
        EXPECT_EQ(w.samples(), r.samples);
    }
    kpl::loss_window_t small;
    EXPECT_EQ(small.update(2, 1), 20u);  // divided by the window while fewer were expected
    // More samples than the window holds empty it.
    kpl::loss_window_t tiny(3);
    for (int i = 0; i < 3; ++i) tiny.update(1, 0);
    EXPECT_EQ(tiny.samples(), 3u);
    EXPECT_EQ(tiny.update(1, 1), 250u);  // answered, then the fourth sample empties it
    EXPECT_EQ(tiny.samples(), 0u);
    EXPECT_EQ(tiny.total_expected(), 0u);
}

// ---------------------------------------------------------------- link quality

TEST(LinkQuality, ScoresFromRateDelayAndLoss) {
    struct row {
        const char* name;
        uint32_t rate;
        std::vector<uint32_t> rtts;
        uint32_t loss;
        uint32_t ok_lost, lost_lost;
        uint32_t rate_factor, delay_factor, loss_factor, score;
    } rows[] = {
        {"1 Mbit/s, rtt 120, no loss", 1000000, {100, 140}, 0, 0, 0, 70, 80, 100, 56},
        {"loss runs weigh", 1000000, {120}, 50, 10, 10, 70, 80, 70, 39},
        {"below 96000", 95999, {10}, 0, 0, 0, 0, 95, 100, 0},
        {"top rows", 2048000, {1000}, 400, 0, 0, 100, 40, 20, 8},
    };
    for (const row& r : rows) {
        kpl::link_quality_scorer_t s;
        for (uint32_t rtt : r.rtts) {
            kpl::loss_transitions_t t;
            t.ok_lost = r.ok_lost;
            t.lost_lost = r.lost_lost;
            s.add(rtt, 5, 3, r.loss, t, 100, r.rate, r.rate, 1, 2, 3, 4);
        }
        s.close(777, r.rate, 3, 4);
        EXPECT_EQ(s.rate_factor, r.rate_factor) << r.name;
        EXPECT_EQ(s.delay_factor, r.delay_factor) << r.name;
        EXPECT_EQ(s.loss_factor, r.loss_factor) << r.name;
        EXPECT_EQ(s.score, r.score) << r.name;
        EXPECT_TRUE(s.restart);
        EXPECT_EQ(s.closed_at, 777u);
        EXPECT_EQ(s.high_delay_steps, 4u);
    }
    kpl::link_quality_scorer_t s;
    kpl::loss_transitions_t t;
    t.ok_lost = 10;
    t.lost_lost = 10;
    s.add(120, 0, 0, 50, t, 400, 1, 1, 0, 0, 0, 0);
    s.add(120, 0, 0, 20, t, 600, 1, 1, 0, 0, 0, 0);
    s.close(1, 1000000, 0, 0);
    EXPECT_EQ(s.run_ratio, 10u);
    EXPECT_EQ(s.run_share, 40u);  // (20 + 20) × 1000 / 1000
    EXPECT_EQ(s.loss_max, 50u);
    EXPECT_EQ(s.loss_min, 20u);
    EXPECT_EQ(s.count, 2u);
    s.add(50, 0, 0, 0, {}, 0, 1, 1, 0, 0, 0, 0);  // a new period
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.ok_lost, 0u);
}

}  // namespace
