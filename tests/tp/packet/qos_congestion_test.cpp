// Congestion control of a QoS sender: the round-trip code and threshold,
// decrease rates, the handed-out rate, the confirmation outcomes, and whole
// steps over report sets: a quiet link probes upward, a lasting loss asks
// for a confirmation, and a step without expected packets changes nothing.
#include <gtest/gtest.h>

#include "tp/h/qos_congestion.h"

namespace {

using kpl::cc_report_set_t;
using kpl::cc_report_t;
using kpl::congestion_control_t;
constexpr uint32_t Ki = 1024, Mi = 1048576;

cc_report_set_t reports(uint32_t expected, uint32_t lost, uint32_t rtt, uint32_t qd, uint32_t receive = 600000) {
    cc_report_set_t s;
    s.period = 500;
    cc_report_t r;
    r.receive_rate = receive;
    r.expected = expected;
    r.lost = lost;
    r.rtt = rtt;
    r.queue_delay = qd;
    r.ok_ok = static_cast<uint16_t>(expected - lost);
    r.ok_lost = static_cast<uint16_t>(lost);
    s.records.push_back(r);
    return s;
}

TEST(CongestionControl, ThresholdAndRoundTripCode) {
    struct row_t {
        uint32_t floor, threshold;
    };
    for (const row_t& r : {row_t{100, 150}, row_t{300, 380}, row_t{350, 400}, row_t{1000, 400}})
        EXPECT_EQ(congestion_control_t::congestion_threshold(r.floor), r.threshold) << r.floor;
    EXPECT_EQ(congestion_control_t::congestion_threshold(1000, false), 1220u);
    EXPECT_EQ(congestion_control_t::rtt_code_from(4064), 127);
    EXPECT_EQ(congestion_control_t::rtt_code_from(5000), 127);
    EXPECT_EQ(congestion_control_t::rtt_code_from(4063), 127);
    EXPECT_EQ(congestion_control_t::rtt_code_from(100), 4);

    // Through a step: a floor of 100 ms flags round trips from 150 ms.
    congestion_control_t cc(0);
    cc.step(10000, false, reports(100, 0, 100, 0));
    EXPECT_EQ(cc.rtt_floor, 100u);
    EXPECT_EQ(cc.rtt_code_flagged, 4);
    congestion_control_t big(0);
    big.step(10000, false, reports(100, 0, 5000, 0));
    EXPECT_EQ(big.rtt_code, 127);
    EXPECT_EQ(big.rtt_code_flagged, 255);
}

TEST(CongestionControl, DecreaseRates) {
    struct row_t {
        const char* name;
        uint8_t reason;
        uint32_t estimate, recv_avg, steady_cuts, send_rate;
        uint32_t want;
    };
    const row_t rows[] = {
        {"reason 7 from 1 Mi", 7, Mi, 0, 2, 0, 768 * Ki},
        {"plain from 1 Mi", 1, Mi, 400 * Ki, 2, 0, 512 * Ki},
        {"plain from 400 Ki", 1, 400 * Ki, 400 * Ki, 2, 0, 380 * Ki},
        {"first steady cut follows the receive rate", 1, Mi, 400 * Ki, 1, 900 * Ki, 380 * Ki},
        {"never below min_rate", 1, 140 * Ki, 10 * Ki, 2, 0, 133120},
    };
    for (const row_t& r : rows) {
        congestion_control_t cc(0);
        cc.estimate = r.estimate;
        cc.recv_avg = r.recv_avg;
        cc.steady_cuts = r.steady_cuts;
        cc.send_rate = r.send_rate;
        EXPECT_EQ(cc.cut_rate(r.reason), r.want) << r.name;
    }
}

TEST(CongestionControl, HandedOutRate) {
    congestion_control_t cc(0);
    EXPECT_EQ(cc.handed_out(0, 200 * Ki), 180 * Ki);
    EXPECT_EQ(cc.handed_out(0, 170 * Ki), 160 * Ki);
    EXPECT_EQ(cc.handed_out(0, 150 * Ki), 150 * Ki);
    cc.heavy_count = 6;
    EXPECT_EQ(cc.handed_out(0, Mi), Mi / 10 * 8 + (Mi % 10) * 8 / 10);
}

TEST(CongestionControl, ConfirmationOutcomes) {
    struct row_t {
        uint32_t m;
        uint32_t episode;
        bool congestion;
        uint32_t rate;
    };
    const row_t rows[] = {
        {650, 700, false, 2 * Mi},        // cap 2 = 2 Mi
        {760, 700, false, 3 * Mi / 2},    // cap 2 = 512 Ki, half the estimate wins
        {200, 700, true, 3 * Mi / 2},     // 200 < 350: congestion; (200 − 700 + 1000)/1000 × 3 Mi
    };
    for (const row_t& r : rows) {
        congestion_control_t cc(0);
        cc.estimate = 3 * Mi;
        cc.episode_loss = r.episode;
        uint32_t rate = 0;
        uint8_t limit = 1;
        EXPECT_EQ(cc.confirm_outcome(1000, r.m, 0, rate, limit), r.congestion) << r.m;
        EXPECT_EQ(rate, r.rate) << r.m;
        EXPECT_EQ(cc.episode_loss, r.m);
        EXPECT_FALSE(cc.skip_confirm && !r.congestion);
    }
}

TEST(CongestionControl, StepWithoutExpectedPacketsChangesNothing) {
    congestion_control_t cc(0);
    cc.estimate = 400 * Ki;
    const auto r = cc.step(10000, false, reports(0, 0, 50, 0));
    EXPECT_EQ(r.rate, 400 * Ki);
    EXPECT_EQ(cc.estimate, 400 * Ki);
    EXPECT_EQ(cc.steps, 0u);
    const auto none = cc.step(10500, false, cc_report_set_t{});
    EXPECT_EQ(none.rate, 400 * Ki);
}

TEST(CongestionControl, QuietLinkProbesUpward) {
    congestion_control_t cc(0);
    cc.used_rate = cc.send_rate = cc.media_rate = 10 * Mi;
    uint32_t now = 100000;
    uint32_t first = 0;
    bool probed = false;
    for (int i = 0; i < 400; ++i) {
        const auto r = cc.step(now, false, reports(200, 0, 40, 5, cc.estimate));
        if (i == 0) first = cc.estimate;
        if (r.limit == 4) probed = true;
        now += 500;
    }
    EXPECT_TRUE(probed);
    EXPECT_GT(cc.estimate, first);
    EXPECT_EQ(cc.rtt_floor, 40u);
}

TEST(CongestionControl, LastingLossAsksForAConfirmationFirst) {
    congestion_control_t cc(0);
    cc.estimate = 2 * Mi;
    cc.used_rate = cc.send_rate = cc.media_rate = cc.confirm_rate = 2 * Mi;
    cc.skip_confirm = false;
    uint32_t now = 500000;
    bool asked = false;
    int step_of_request = -1;
    for (int i = 0; i < 40 && !asked; ++i) {
        const auto r = cc.step(now, false, reports(200, 40, 60, 10, 1500000));
        if (r.confirm) {
            asked = true;
            step_of_request = i;
        }
        now += 500;
    }
    ASSERT_TRUE(asked);
    // Loss above 80 ‰ for more than 4000 ms of 500 ms steps.
    EXPECT_GE(step_of_request, 8);
    EXPECT_EQ(cc.estimate, 2 * Mi);  // no decrease before the confirmation
    // With the confirmation pending the next due decision decreases into the
    // confirming phase.
    cc.confirm_pending = true;
    cc.last_confirm_request = now - 20000;
    const auto r = cc.step(now, false, reports(200, 40, 60, 10, 1500000));
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(cc.phase, 3);
    EXPECT_FALSE(cc.confirm_pending);
}

TEST(CongestionControl, LossRuleRows) {
    congestion_control_t cc(0);
    cc.rtt_floor = 100;
    cc_report_t r;
    r.sender_rate = Mi;
    r.receive_rate = Mi;
    r.expected = 100;
    r.lost = 0;
    r.t1 = 1000;
    r.t2 = 10;
    r.t3 = 1100;  // 90 ms round trip
    uint32_t rate = 0;
    uint8_t state = 9;
    cc.loss_rule(7, r, rate, state);
    // (receive / 1000) × 1000: the division first.
    EXPECT_EQ(state, 0);
    EXPECT_EQ(rate, 1048000u);
    EXPECT_EQ(cc.estimate, 1048000u);
    EXPECT_EQ(cc.last_raise, 7u);
    EXPECT_EQ(cc.rtt_code, 3);
    EXPECT_EQ(cc.rtt_code_flagged, 3);
    r.lost = 100;
    cc.loss_rule(8, r, rate, state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(rate, 1048000u);
    r.lost = 10;
    r.t3 = 1200;  // 190 ms: flagged
    cc.loss_rule(9, r, rate, state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(cc.rtt_code_flagged, 6 + 0x80);
}

}  // namespace
