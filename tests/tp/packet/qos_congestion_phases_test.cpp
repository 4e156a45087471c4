// Congestion control's phases driven step by step on the injectable clock:
// the fast ramp (doubling on a quiet link up to its goal, and each way it
// stops), severe mode (entry on a queue that keeps growing, the floor rate
// while it lasts, the way out and recovery), the timing of the
// loss-confirmation phase for several round-trip floors, and the cap probe
// that follows a confirmation blaming the link rather than congestion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/util/h/platform_util.h"
#include "compat/clock/clock.h"
#include "tp/h/qos_congestion.h"

namespace {

using kpl::cc_report_set_t;
using kpl::cc_report_t;
using kpl::cc_step_result_t;
using kpl::congestion_control_t;
constexpr uint32_t Ki = 1024, Mi = 1048576;

struct link_t {
    uint32_t expected = 200;
    uint32_t lost = 0;
    uint32_t rtt = 40;
    uint32_t qd = 5;
    uint32_t receive = 600000;
    uint32_t period = 500;
};

cc_report_set_t report_of(const link_t& l) {
    cc_report_set_t s;
    s.period = l.period;
    cc_report_t r;
    r.receive_rate = l.receive;
    r.expected = l.expected;
    r.lost = l.lost;
    r.rtt = l.rtt;
    r.queue_delay = l.qd;
    r.ok_ok = static_cast<uint16_t>(l.expected - l.lost);
    r.ok_lost = static_cast<uint16_t>(l.lost);
    s.records.push_back(r);
    return s;
}

// A controller whose steps follow the test clock: each step moves the clock
// by the report's period and passes the tick.
struct driver_t {
    compat::manual_clock clock{10'000'000};
    compat::scoped_clock_source use{clock};
    congestion_control_t cc;

    explicit driver_t(int32_t mode) : cc(mode) {
        cc.used_rate = cc.send_rate = cc.media_rate = cc.confirm_rate = 10 * Mi;
    }
    uint32_t now() const { return kpl::current_ticks(); }
    cc_step_result_t step(const link_t& l) {
        clock.advance_ms(l.period);
        return cc.step(now(), false, report_of(l));
    }
    // Quiet steps: the round-trip floor settles and recovery ends.
    void settle(const link_t& l, int n) {
        for (int i = 0; i < n; ++i) step(l);
    }
};

// ------------------------------------------------------------------ fast ramp

TEST(CongestionPhases, FastRampDoublesOnAQuietLinkUpToItsGoal) {
    driver_t d(0);
    d.cc.estimate = 133120;
    d.cc.ramp_goal = 2 * Mi;
    d.settle(link_t{}, 2);
    d.cc.recovering = false;
    d.cc.fast_start = 1;
    auto r = d.step(link_t{});
    ASSERT_TRUE(d.cc.fast_ramp);
    EXPECT_EQ(r.limit, 4);
    EXPECT_EQ(r.probe, 266240u);  // max(2 × 133120, 133120 + 24 Ki)
    std::vector<uint32_t> estimates{d.cc.estimate};
    for (int i = 0; i < 60 && d.cc.fast_ramp; ++i) {
        d.step(link_t{});
        if (d.cc.estimate != estimates.back()) estimates.push_back(d.cc.estimate);
    }
    EXPECT_FALSE(d.cc.fast_ramp);
    EXPECT_EQ(d.cc.phase, 0);
    EXPECT_GE(d.cc.estimate, 2 * Mi);
    // Doubling below 512000, then steps of a fifth.
    ASSERT_GE(estimates.size(), 4u);
    EXPECT_EQ(estimates[1], 266240u);
    EXPECT_EQ(estimates[2], 532480u);
    EXPECT_EQ(estimates[3], 532480u * 12 / 10);
    // One ramp per controller.
    d.cc.fast_start = 1;
    d.settle(link_t{}, 4);
    EXPECT_FALSE(d.cc.fast_ramp);
}

TEST(CongestionPhases, FastRampStops) {
    struct row_t {
        const char* name;
        link_t link;
        uint32_t gap_ms;    // extra clock before the first step of that link
        int steps;          // steps until the ramp stops
        uint8_t reason;
        uint32_t estimate;  // after the stop
    };
    link_t deep_queue;
    deep_queue.qd = 600;
    link_t slow;
    slow.rtt = 200;
    link_t lossy;
    lossy.lost = 60;  // 300 per mille
    const row_t rows[] = {
        // Strict (the first target): back to min(estimate, 0.95 × recv_avg).
        {"a queue of 501 ms or more", deep_queue, 0, 1, 1, 409600},
        {"a late report", slow, 1200, 1, 1, 409600},
        // A strict ramp on a link of low delay is not calm: it raises once
        // (to 800 Ki), then the loss of more than a second of the new
        // target's phase stops it, keeping what it reached.
        {"loss for more than a second of the phase", lossy, 0, 4, 2, 819200},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        driver_t d(0);
        d.cc.estimate = 400 * Ki;
        d.cc.ramp_goal = 10 * Mi;
        d.settle(link_t{}, 2);
        d.cc.recovering = false;
        d.cc.fast_start = 2;  // restarts the calm accumulators
        d.step(link_t{});
        ASSERT_TRUE(d.cc.fast_ramp);
        ASSERT_EQ(d.cc.estimate, 409600u);
        d.clock.advance_ms(row.gap_ms);
        int steps = 0;
        while (d.cc.fast_ramp && steps < 10) {
            d.step(row.link);
            ++steps;
        }
        EXPECT_EQ(steps, row.steps);
        EXPECT_EQ(d.cc.phase, 0);
        EXPECT_EQ(d.cc.step_summary.code, 4);
        EXPECT_EQ(d.cc.step_summary.reason, row.reason);
        EXPECT_EQ(d.cc.estimate, row.estimate);
        EXPECT_EQ(d.cc.last_probe_end, d.now());
    }
}

// ------------------------------------------------------------------ severe mode

// Queuing delay that keeps growing by more than a fifth each step, with a
// round trip far above the floor.
std::vector<link_t> growing_queue() {
    std::vector<link_t> v;
    for (uint32_t q : {100u, 200u, 400u, 800u, 1600u, 2500u, 3500u}) {
        link_t l;
        l.qd = q;
        l.rtt = 5000;
        v.push_back(l);
    }
    return v;
}

// A controller at 800 Ki on a settled link, then driven into severe mode.
void into_severe(driver_t& d) {
    d.cc.estimate = 800 * Ki;
    d.settle(link_t{}, 4);
    for (const link_t& l : growing_queue()) d.step(l);
}

TEST(CongestionPhases, SevereModeHoldsTheFloorRateUntilTheQueueDrains) {
    struct row_t {
        int32_t mode;
        bool enters;
    };
    for (const row_t row : {row_t{0, true}, row_t{1, false}, row_t{2, false}}) {
        SCOPED_TRACE(row.mode);
        driver_t d(row.mode);
        d.cc.estimate = 800 * Ki;
        d.settle(link_t{}, 4);
        d.cc.estimate = 800 * Ki;
        const uint32_t floor = d.cc.rtt_floor;
        ASSERT_EQ(floor, 40u);
        bool entered = false;
        for (const link_t& l : growing_queue()) {
            const auto r = d.step(l);
            if (d.cc.severe) {
                entered = true;
                EXPECT_LE(r.rate, 40960u);
                EXPECT_LE(d.cc.estimate, 40960u);
                EXPECT_EQ(r.limit, 1);
                EXPECT_EQ(d.cc.phase, 0);
                EXPECT_EQ(d.cc.probe_target, 0u);
            }
        }
        EXPECT_EQ(entered, row.enters);
        if (!row.enters) continue;
        EXPECT_EQ(d.cc.severe_prev, 800 * Ki);
        // severe_saved = max(min(0.9 × recv_avg, estimate), min_rate, estimate / 2)
        EXPECT_EQ(d.cc.severe_saved, 540000u);
        const uint32_t start = d.cc.severe_start;
        // Still deep: severe goes on.
        link_t deep;
        deep.qd = 3000;
        deep.rtt = 5000;
        d.step(deep);
        EXPECT_TRUE(d.cc.severe);
        // The queue drains: out of severe mode at min(max(0.9 × recv_avg,
        // saved), previous) with recovery on below 1 Mi.
        link_t drained;
        drained.qd = 50;
        drained.rtt = 5000;
        drained.receive = 700000;
        d.step(drained);
        EXPECT_FALSE(d.cc.severe);
        EXPECT_EQ(d.cc.severe_count, 1u);
        EXPECT_EQ(d.cc.severe_end, d.now());
        EXPECT_EQ(d.cc.severe_time, d.now() - start);
        EXPECT_EQ(d.cc.step_summary.code, 7);
        EXPECT_EQ(d.cc.step_summary.reason, 5);
        EXPECT_EQ(d.cc.estimate, std::min<uint32_t>(std::max<uint32_t>(d.cc.recv_avg * 9 / 10, 540000u), 800 * Ki));
        EXPECT_GT(d.cc.estimate, 540000u);
        EXPECT_TRUE(d.cc.recovering);
        EXPECT_TRUE(d.cc.fast_used);  // no fast ramp after a severe episode
    }
}

TEST(CongestionPhases, SevereModeEndsOnlyOnATimelyReport) {
    driver_t d(0);
    into_severe(d);
    ASSERT_TRUE(d.cc.severe);
    link_t drained;
    drained.qd = 50;
    drained.rtt = 300;
    d.clock.advance_ms(1100);  // this report is late
    d.step(drained);
    EXPECT_TRUE(d.cc.severe);
    d.step(drained);
    EXPECT_FALSE(d.cc.severe);
}

// Leaving severe mode hands out the new estimate itself (not the usual 0.9
// of it), and the probe wait counts from the last severe step: recovery
// waits 10 s before it probes.
TEST(CongestionPhases, LeavingSevereModeHandsOutItsRateAndWaitsBeforeProbing) {
    driver_t d(0);
    into_severe(d);
    ASSERT_TRUE(d.cc.severe);
    d.step(link_t{.rtt = 5000, .qd = 3000});
    ASSERT_TRUE(d.cc.severe);
    const uint32_t last_severe_step = d.now();
    EXPECT_EQ(d.cc.last_probe_end, last_severe_step);
    const link_t drained{.rtt = 40, .qd = 50, .receive = 700000};
    const auto out = d.step(drained);
    ASSERT_FALSE(d.cc.severe);
    ASSERT_TRUE(d.cc.recovering);
    EXPECT_GT(d.cc.estimate, 160 * Ki);
    EXPECT_EQ(out.rate, d.cc.estimate);
    uint32_t probe_at = 0;
    for (int i = 0; i < 60 && probe_at == 0; ++i) {
        d.step(drained);
        if (d.cc.phase == 2) probe_at = d.now();
    }
    ASSERT_NE(probe_at, 0u);
    EXPECT_GT(probe_at - last_severe_step, 10000u);
}

// A second severe episode that ends at 1 Mi or more, while the recovery of
// the first still runs, leaves recovery on: leaving severe mode only ever
// switches it on.
TEST(CongestionPhases, LeavingSevereModeAboveOneMiKeepsARunningRecovery) {
    driver_t d(0);
    d.cc.estimate = 800 * Ki;
    d.settle(link_t{}, 4);
    auto episode = [&](uint32_t receive) {
        for (link_t l : growing_queue()) {
            l.receive = receive;
            d.step(l);
        }
        EXPECT_TRUE(d.cc.severe);
        d.step(link_t{.rtt = 40, .qd = 50, .receive = receive});
        EXPECT_FALSE(d.cc.severe);
    };
    episode(700000);
    ASSERT_TRUE(d.cc.recovering);
    ASSERT_LT(d.cc.estimate, Mi);
    d.cc.estimate = 3 * Mi;
    episode(3 * Mi);
    EXPECT_EQ(d.cc.severe_count, 2u);
    EXPECT_GE(d.cc.estimate, Mi);
    EXPECT_TRUE(d.cc.recovering);
}

TEST(CongestionPhases, EnterSevereFromTheOwner) {
    struct row_t {
        int32_t mode;
        uint32_t forced;
        bool enters;
        uint32_t rate;
    };
    for (const row_t row :
         {row_t{0, 0, true, 40960}, row_t{0, 200 * Ki, true, 200 * Ki}, row_t{1, 0, false, 500 * Ki}}) {
        driver_t d(row.mode);
        d.cc.estimate = 600 * Ki;
        d.cc.forced_rate = row.forced;
        uint32_t rate = 500 * Ki;
        d.cc.enter_severe(d.now(), rate);
        EXPECT_EQ(d.cc.severe, row.enters);
        EXPECT_EQ(rate, row.rate);
        if (row.enters) {
            EXPECT_EQ(d.cc.severe_prev, 600 * Ki);
            EXPECT_EQ(d.cc.severe_saved, 300 * Ki);
            EXPECT_EQ(d.cc.last_decrease, d.now());
        }
    }
}

// ------------------------------------------------------------------ confirming loss

// Runs a controller into the confirming phase: lasting loss asks for a
// confirmation, and the owner's confirmation turns the next decision into
// the phase. Returns the tick the phase started.
uint32_t into_confirming(driver_t& d, uint32_t estimate, uint32_t rtt) {
    link_t quiet;
    quiet.rtt = rtt;
    d.cc.estimate = estimate;
    d.cc.used_rate = 0;  // the sender does not use the estimate: no probing meanwhile
    d.settle(quiet, 130);  // beyond the first two minutes: recovery ends
    d.cc.skip_confirm = false;
    link_t lossy = quiet;
    lossy.lost = 60;
    bool asked = false;
    for (int i = 0; i < 40 && !asked; ++i) asked = d.step(lossy).confirm;
    EXPECT_TRUE(asked);
    d.cc.confirm_pending = true;
    d.step(lossy);
    EXPECT_EQ(d.cc.phase, 3);
    return d.cc.last_change;
}

TEST(CongestionPhases, ConfirmationCountsFromFloorPlus2300AndEndsAfterFloorPlus7000) {
    struct row_t {
        uint32_t floor;
        uint32_t first_counted;  // first counted step, in 250 ms steps after the start
        uint32_t last;           // the step that ends the phase
    };
    // Steps at k × 250 ms: counted once k × 250 > floor + 2300, ended once
    // k × 250 > floor + 7000.
    const row_t rows[] = {{40, 10, 29}, {120, 10, 29}, {300, 11, 30}, {400, 11, 30}};
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.floor);
        for (int probe = 0; probe < 2; ++probe) {
            // probe 0: the loss falls in the step before counting starts (not
            // counted); probe 1: in the first counted step.
            driver_t d(0);
            into_confirming(d, 400 * Ki, row.floor);
            ASSERT_EQ(d.cc.rtt_floor, row.floor);
            uint32_t k = 0;
            while (d.cc.phase == 3 && k < 60) {
                ++k;
                link_t l;
                l.rtt = row.floor;
                l.period = 250;
                l.expected = 100;
                if (k == row.first_counted - 1 + static_cast<uint32_t>(probe)) l.lost = 40;
                d.step(l);
            }
            EXPECT_EQ(k, row.last);
            EXPECT_EQ(d.cc.step_summary.code, 6);
            const uint32_t counted = row.last - row.first_counted + 1;
            const uint32_t m = probe == 0 ? 0 : 40 * 1000 / (100 * counted);
            EXPECT_EQ(d.cc.episode_loss, m);
            EXPECT_EQ(d.cc.loss_time, 0u);
        }
    }
}

// ------------------------------------------------------------------ cap probe

// A confirmation that measures 700 per mille on a quiet link blames the link
// (second outcome) and probes towards cap 1 = 1 Mi.
void into_cap_probe(driver_t& d) {
    into_confirming(d, 400 * Ki, 40);
    while (d.cc.phase == 3) {
        link_t l;
        l.lost = 140;  // 700 per mille
        d.step(l);
    }
}

TEST(CongestionPhases, CapProbeRaisesEveryFourSecondsUpToItsCap) {
    driver_t d(0);
    into_cap_probe(d);
    ASSERT_EQ(d.cc.phase, 2);
    ASSERT_TRUE(d.cc.cap_probe);
    EXPECT_EQ(d.cc.cap_rate, Mi);
    EXPECT_EQ(d.cc.episode_loss, 700u);
    EXPECT_EQ(d.cc.failed_confirms, 1u);
    EXPECT_FALSE(d.cc.skip_confirm);
    std::vector<uint32_t> raised_at;
    uint32_t last = d.cc.estimate;
    for (int i = 0; i < 200 && d.cc.cap_probe; ++i) {
        d.step(link_t{});
        if (d.cc.estimate != last) {
            raised_at.push_back(d.now());
            EXPECT_EQ(d.cc.estimate == Mi ? Mi : last * 12 / 10, d.cc.estimate) << i;
            last = d.cc.estimate;
        }
    }
    EXPECT_FALSE(d.cc.cap_probe);
    EXPECT_EQ(d.cc.estimate, Mi);
    EXPECT_TRUE(d.cc.app_limited);
    ASSERT_GE(raised_at.size(), 3u);
    for (size_t i = 1; i < raised_at.size(); ++i) EXPECT_EQ(raised_at[i] - raised_at[i - 1], 4500u);
}

// A forced rate ends any probe: the phase, the fast ramp and the cap probe,
// with the probing limit and target gone from the step's answer.
TEST(CongestionPhases, AForcedRateEndsFastRampAndCapProbe) {
    struct row_t {
        const char* name;
        bool cap;
    };
    for (const row_t row : {row_t{"fast ramp", false}, row_t{"cap probe", true}}) {
        SCOPED_TRACE(row.name);
        driver_t d(0);
        if (row.cap) {
            into_cap_probe(d);
            ASSERT_TRUE(d.cc.cap_probe);
        } else {
            d.cc.ramp_goal = 2 * Mi;
            d.settle(link_t{}, 2);
            d.cc.recovering = false;
            d.cc.fast_start = 1;
            d.step(link_t{});
            ASSERT_TRUE(d.cc.fast_ramp);
        }
        ASSERT_EQ(d.cc.phase, 2);
        d.cc.forced_rate = 300 * Ki;
        const auto out = d.step(link_t{});
        EXPECT_EQ(out.rate, 300 * Ki);
        EXPECT_EQ(d.cc.estimate, 300 * Ki);
        EXPECT_EQ(d.cc.phase, 0);
        EXPECT_FALSE(d.cc.fast_ramp);
        EXPECT_FALSE(d.cc.cap_probe);
        EXPECT_EQ(out.limit, 1);
        EXPECT_EQ(out.probe, 0u);
        EXPECT_EQ(d.cc.last_probe_end, d.now());
    }
}

TEST(CongestionPhases, CapProbeEndsWhenTheLinkObjects) {
    struct row_t {
        const char* name;
        link_t link;
        uint8_t reason;
    };
    link_t deep;
    deep.qd = 350;
    link_t slow;
    slow.rtt = 400;
    link_t lossy;
    lossy.lost = 190;  // loss well above 1.2 × the episode's 700
    const row_t rows[] = {
        {"queue of 301 ms or more", deep, 1},
        {"round trip past the floor", slow, 1},
        {"only the loss test fails", lossy, 2},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        driver_t d(0);
        into_cap_probe(d);
        ASSERT_TRUE(d.cc.cap_probe);
        const uint32_t probes = d.cc.probe_count;
        for (int i = 0; i < 10 && d.cc.phase == 2; ++i) d.step(row.link);
        EXPECT_EQ(d.cc.phase, 0);
        EXPECT_FALSE(d.cc.cap_probe);
        EXPECT_EQ(d.cc.probe_count, probes + 1);
        EXPECT_EQ(d.cc.step_summary.code, 4);
        EXPECT_EQ(d.cc.step_summary.reason, row.reason);
    }
}

}  // namespace

// ------------------------------------------------------------------ probing back

namespace {

// A bottleneck of `capacity` bits/s in front of a queue that holds up to
// 8 s; the sender sends at the controller's rate. Each step is one report
// period of 500 ms.
struct bottleneck_t {
    uint64_t capacity = 100ull * Mi;
    double queue_bits = 0;

    link_t carry(uint32_t rate) {
        const double period_s = 0.5;
        const double sent = rate * period_s;
        queue_bits += sent;
        const double out = std::min(queue_bits, capacity * period_s);
        queue_bits -= out;
        double dropped = 0;
        const double limit = capacity * 8.0;
        if (queue_bits > limit) {
            dropped = queue_bits - limit;
            queue_bits = limit;
        }
        link_t l;
        const double qd = queue_bits * 1000.0 / capacity;
        l.expected = std::max<uint32_t>(1, static_cast<uint32_t>(sent / 8000));
        l.lost = std::min(l.expected, static_cast<uint32_t>(dropped / 8000));
        l.rtt = 40 + static_cast<uint32_t>(qd);
        l.qd = static_cast<uint32_t>(qd) + 5;
        l.receive = static_cast<uint32_t>(out / period_s);
        return l;
    }
};

}  // namespace

// The sender wants 4 Mi. After 80 s on a clear link a 300 kbit/s bottleneck
// with an 8-s queue comes for 8 s: the rate falls to its floor, recovers to
// a lower rate once the queue has drained, holds it for a good while and
// then probes back above it, step by step, past where it was before the
// episode, never past what the sender wants.
TEST(CongestionPhases, ProbesBackAboveTheRecoveryRateOnceTheLinkIsClearAgain) {
    driver_t d(0);
    d.cc.used_rate = d.cc.send_rate = d.cc.media_rate = d.cc.confirm_rate = 4 * Mi;
    bottleneck_t link;
    uint32_t rate = d.cc.estimate;
    std::vector<std::pair<uint32_t, uint32_t>> trace;  // manual clock, rate
    auto run = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            const link_t l = link.carry(rate);
            rate = d.step(l).rate;
            d.cc.used_rate = rate;
            trace.emplace_back(d.now(), rate);
        }
    };
    run(160);
    const uint32_t before = rate;
    const uint32_t capped_at = d.now();
    link.capacity = 300 * 1000;
    run(16);
    link.capacity = 100ull * Mi;
    run(360);
    std::string text;
    for (const auto& [t, r] : trace) text += std::to_string((t - trace[0].first) / 1000) + "s:" + std::to_string(r / 1024) + " ";

    uint32_t floor_at = 0, recovered = 0, recovered_at = 0, probed_at = 0, highest = 0;
    for (const auto& [t, r] : trace) {
        if (t <= capped_at) continue;
        if (!floor_at) {
            if (r <= 40 * Ki) floor_at = t;
            continue;
        }
        // The recovery rate: where the rate stands 5 s after it left the floor.
        if (!recovered_at) {
            if (r > 40 * Ki) recovered_at = t;
            continue;
        }
        if (!recovered) {
            if (t >= recovered_at + 5000) recovered = r;
            continue;
        }
        if (!probed_at && r > recovered) probed_at = t;
        highest = std::max(highest, r);
    }
    ASSERT_NE(floor_at, 0u) << text;
    ASSERT_NE(recovered, 0u) << text;
    EXPECT_LT(recovered, before) << text;
    ASSERT_NE(probed_at, 0u) << "never probed back above " << recovered << ": " << text;
    EXPECT_GE(probed_at - recovered_at, 30000u) << text;
    EXPECT_GT(highest, before) << text;
    EXPECT_LE(highest, 4 * Mi) << text;
    EXPECT_EQ(rate, highest) << text;  // settled at its highest
}
