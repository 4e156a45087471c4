// The pacing rules the receive channel does not run (the mode-0 variants,
// the common-clock and mapped-target rules, the depth-driven drop rule, the
// backlog gates, the second cursor pacer, the sender lead) and the
// delay-peak estimator: rows worked out by hand, then long seeded runs of
// every rule (the channel's own as well) against a Python model written from
// the rules' text (pacing_oracle.py), operation by operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/delay_peak_estimator.h"
#include "as/vantor/asproxy/media/playout_pacing.h"
#include "tests/support/python.h"

namespace {

using Orrery::Backlog;
using Orrery::BacklogGate;
using Orrery::DelayPeakEstimator;
using Orrery::PlayoutPacing;

constexpr uint32_t kStart = 100000;

// NTP 32.32 of a millisecond count.
uint64_t Ntp(uint64_t ms) { return ((ms / 1000) << 32) | (((ms % 1000) << 32) / 1000); }

// A state whose sender clock and common clock make a frame with time stamp
// `ts_ms` sent at `now` late by `late` ms (negative: early).
PlayoutPacing WithClocks(uint32_t now, uint32_t ts_ms, int64_t late) {
    PlayoutPacing p;
    const uint64_t base = 3'900'000'000'000ull;  // milliseconds of a plausible NTP date
    p.SetSenderReport(Ntp(base), ts_ms * 90, now);
    p.SetTimeReference(Ntp(static_cast<uint64_t>(static_cast<int64_t>(base) + late)), now);
    return p;
}

TEST(PacingVariants, ModeZeroVariantRows) {
    // Variant A, fallback (no clocks): within the 300 ms window factors by
    // depth as the main rule; outside it the frame shows at once.
    {
        PlayoutPacing p;
        p.PaceFrameMode0A(kStart, 0, 0, 0);
        EXPECT_EQ(p.PaceFrameMode0A(kStart, 90 * 100, 31, 0).delay, 50u);
        EXPECT_EQ(p.backlog(), Backlog::mild);
        EXPECT_EQ(p.PaceFrameMode0A(kStart + 10, 90 * 400, 0, 0).delay, 0u);  // d 300: outside the window
        // Severe only past 40 frames with a frame over 1 MiB; 150 frames alone are heavy.
        p.PaceFrameMode0A(kStart + 20, 90 * 433, 41, 0x100001);
        EXPECT_EQ(p.backlog(), Backlog::severe);
        p.PaceFrameMode0A(kStart + 30, 90 * 466, 41, 0x100000);
        EXPECT_EQ(p.backlog(), Backlog::mild);
        p.PaceFrameMode0A(kStart + 40, 90 * 499, 150, 0);
        EXPECT_EQ(p.backlog(), Backlog::heavy);
    }
    // Variant A, late frames: backlog from 40 and 10 queued frames.
    struct LateRow {
        int64_t late;
        uint32_t n;
        Backlog want;
    };
    for (const LateRow r : {LateRow{3001, 41, Backlog::severe}, LateRow{2500, 41, Backlog::heavy},
                            LateRow{1001, 11, Backlog::heavy}, LateRow{600, 11, Backlog::mild},
                            LateRow{3001, 10, Backlog::none}}) {
        PlayoutPacing p = WithClocks(kStart, 0, r.late);
        p.PaceFrameMode0A(kStart, 0, 0, 0);
        const auto out = p.PaceFrameMode0A(kStart, 0, r.n, 0);
        EXPECT_TRUE(out.has_sender_time);
        EXPECT_EQ(p.backlog(), r.want) << r.late << " ms late, " << r.n << " queued";
    }
    // Variant A, an early frame: no 3000 ms bound, but delays over 750 are dropped.
    {
        PlayoutPacing p = WithClocks(kStart, 0, -100);
        p.PaceFrameMode0A(kStart, 0, 0, 0);
        EXPECT_NEAR(p.PaceFrameMode0A(kStart, 90 * 600, 0, 0).delay, 700u, 1u);  // 700 early, d 600: outside 500
        PlayoutPacing q = WithClocks(kStart, 0, -800);
        q.PaceFrameMode0A(kStart, 0, 0, 0);
        EXPECT_EQ(q.PaceFrameMode0A(kStart, 0, 0, 0).delay, 0u);  // 800 > 750
    }
    // Variant B, fallback: the deeper table; a long delay is cut to 3000.
    struct FallRow {
        uint32_t n, delay;
        Backlog want;
    };
    for (const FallRow r : {FallRow{301, 10, Backlog::severe}, FallRow{151, 50, Backlog::heavy},
                            FallRow{101, 80, Backlog::mild}, FallRow{61, 90, Backlog::none},
                            FallRow{60, 100, Backlog::none}}) {
        PlayoutPacing p;
        p.PaceFrameMode0B(kStart, 0, 0);
        EXPECT_EQ(p.PaceFrameMode0B(kStart, 90 * 100, r.n).delay, r.delay) << r.n;
        EXPECT_EQ(p.backlog(), r.want) << r.n;
    }
    PlayoutPacing b;
    b.PaceFrameMode0B(kStart, 0, 0);
    EXPECT_EQ(b.PaceFrameMode0B(kStart, 90 * 5000, 0).delay, 3000u);
    EXPECT_EQ(b.last_show(), kStart + 3000);
}

TEST(PacingVariants, CommonClockMappedTargetAndLead) {
    // Factor by how far the sender time runs ahead of the common now.
    struct Row {
        int64_t late;
        uint32_t delay;  // d = 100, last show = now
    };
    for (const Row r : {Row{0, 100}, Row{-305, 110}, Row{-505, 120}, Row{-1005, 150}, Row{-2005, 200},
                        Row{-4990, 200}, Row{-5005, 50}, Row{4990, 100}, Row{5005, 20}}) {
        PlayoutPacing p = WithClocks(kStart, 0, r.late);
        p.PaceFrameCommonClock(kStart, 0, 0);
        // The second frame's sender time is 100 ms later; so is the lead.
        PlayoutPacing q = WithClocks(kStart, 100, r.late);
        q.PaceFrameCommonClock(kStart, 0, 0);
        EXPECT_EQ(q.PaceFrameCommonClock(kStart, 90 * 100, 0).delay, r.delay) << r.late;
        // (NTP to milliseconds may lose one.)
        EXPECT_NEAR(static_cast<double>(q.SenderLead(kStart, 90 * 100)), r.late < 0 ? -r.late : 0.0, 1.0) << r.late;
    }
    PlayoutPacing none;  // no clocks: 0.5
    none.PaceFrameCommonClock(kStart, 0, 0);
    EXPECT_EQ(none.PaceFrameCommonClock(kStart, 90 * 100, 0).delay, 50u);
    EXPECT_EQ(none.PaceFrameCommonClock(kStart, 90 * 5000, 0).delay, 300u);  // at most 300
    EXPECT_EQ(none.SenderLead(kStart, 0), 0u);

    // Mapped targets: factor 0.9 at depth 0, 0.65 at depth 8, 0 past 18;
    // the target runs on the common clock, so time passing shortens the wait.
    PlayoutPacing m = WithClocks(kStart, 0, 0);
    EXPECT_EQ(m.PaceFrameMappedTarget(kStart, 0, 0).delay, 0u);
    EXPECT_EQ(m.PaceFrameMappedTarget(kStart, 90 * 100, 0).delay, 90u);
    // (50 ms on the common clock read back from NTP may be 49.)
    EXPECT_NEAR(m.PaceFrameMappedTarget(kStart + 50, 90 * 200, 8).delay, 90u + 65u - 50u, 1u);
    EXPECT_NEAR(m.PaceFrameMappedTarget(kStart + 50, 90 * 300, 19).delay, 105u, 1u);  // factor 0: the old target
    EXPECT_EQ(m.PaceFrameMappedTarget(kStart + 50, 90 * 8000, 0).delay, 0u);    // 5000 or more: not applied
    PlayoutPacing unmapped;
    unmapped.PaceFrameMappedTarget(kStart, 0, 0);
    EXPECT_EQ(unmapped.PaceFrameMappedTarget(kStart, 90 * 100, 0).delay, 0u);
}

TEST(PacingVariants, DropByDepthGatesAndSecondCursor) {
    PlayoutPacing p;
    p.UpdateDeliveryTime(160);  // average 10
    EXPECT_FALSE(p.ShouldDropByDepth(kStart, 11));
    EXPECT_TRUE(p.ShouldDropByDepth(kStart + 15, 11));   // 15 < 20
    EXPECT_FALSE(p.ShouldDropByDepth(kStart + 15, 10));  // 10 queued: never
    EXPECT_TRUE(p.ShouldDropByDepth(kStart + 40, 16));   // 25 < 30
    EXPECT_FALSE(p.ShouldDropByDepth(kStart + 40, 11));  // 25 is not below 20

    struct Gate {
        BacklogGate gate;
        Backlog state;
        bool reference, second;
        uint32_t since_first;
        bool skips;
    };
    const Gate gates[] = {
        {BacklogGate::main, Backlog::none, false, false, 5000, false},
        {BacklogGate::main, Backlog::mild, false, false, 5000, true},
        {BacklogGate::main, Backlog::heavy, true, false, 5000, false},
        {BacklogGate::main, Backlog::severe, true, true, 5000, true},
        {BacklogGate::severe_unflagged, Backlog::severe, true, true, 5000, false},
        {BacklogGate::severe_unflagged, Backlog::severe, true, false, 5000, true},
        {BacklogGate::severe_unflagged, Backlog::severe, false, true, 5000, true},
        {BacklogGate::after_warmup, Backlog::severe, true, true, 999, false},
        {BacklogGate::after_warmup, Backlog::severe, true, true, 1000, true},
    };
    for (const Gate& g : gates)
        EXPECT_EQ(Orrery::BacklogSkips(g.gate, g.state, g.reference, g.second, g.since_first), g.skips)
            << static_cast<int>(g.gate) << " " << static_cast<int>(g.state) << " " << g.reference << g.second;

    // The second cursor pacer keeps its own fields.
    uint32_t delay = 0;
    EXPECT_TRUE(p.PaceCursor(kStart, 0, 1000, &delay));
    EXPECT_TRUE(p.PaceCursorSecond(kStart, 0, 5000, &delay));
    EXPECT_TRUE(p.PaceCursor(kStart + 10, 0, 1050, &delay));
    EXPECT_EQ(delay, 40u);
    EXPECT_FALSE(p.PaceCursorSecond(kStart + 10, 6, 5050, &delay));
    EXPECT_TRUE(p.PaceCursorSecond(kStart + 10, 4, 5050, &delay));
    EXPECT_EQ(delay, 30u);  // 50 x 0.8 - 10
}

TEST(DelayPeak, Rows) {
    DelayPeakEstimator e;
    EXPECT_EQ(e.Update(0, 90, 1000), 51200);  // first call: recorded only
    // On time: 255 x 33 - 256 x 33 < 0, the lag stays 0.
    EXPECT_EQ(e.Update(90 * 33, 90, 1033), 51200);
    EXPECT_EQ(e.lag(), 0);
    // 300 ms late: 255 x 333 - 256 x 33 = 76467 raises the peak.
    EXPECT_EQ(e.Update(90 * 66, 90, 1366), 76467);
    // In start-up the peak falls by 16 a millisecond, to 51200 and no lower.
    e.Update(90 * 66 + 90 * 100, 90, 1466);  // lag 76467 + 25500 - 25600 = 76367
    EXPECT_EQ(e.lag(), 76367);
    EXPECT_EQ(e.peak(), 76467 - 1600);
    e.Update(90 * 66 + 90 * 3100, 90, 4466);  // 3000 ms on: 48000 down
    EXPECT_EQ(e.peak(), 51200);
    EXPECT_FALSE(e.in_startup());
    // A rate of 0 changes nothing; more than 10000 ms of silence restarts.
    EXPECT_EQ(e.Update(0, 0, 9999), 51200);
    e.Update(0, 90, 4466 + 10001);
    EXPECT_TRUE(e.in_startup());
    EXPECT_EQ(e.lag(), 0);
    // Media running ahead of the arrivals: the lag never goes below 0.
    e.Update(90 * 1000, 90, 4466 + 10001 + 10);
    EXPECT_EQ(e.lag(), 0);
}

// ------------------------------------------------------------ against the model

struct Trace {
    std::string ops;
    std::vector<std::string> answers;
    void Op(const std::string& line) { ops += line + "\n"; }
    void Answer(const std::string& line) { answers.push_back(line); }
};

std::string Frame(const Orrery::PaceResult& r, const PlayoutPacing& p) {
    std::ostringstream s;
    s << r.delay << ' ' << (r.has_sender_time ? 1 : 0) << ' ' << (r.has_sender_time ? r.sender_time : 0) << ' '
      << static_cast<int>(p.backlog()) << ' ' << p.last_show() << ' ' << (p.catching_up() ? 1 : 0);
    return s.str();
}

// A seeded run over one pacing state. `kind` picks the rule most frames take.
Trace PacingRun(uint32_t seed, int kind) {
    std::mt19937 rng(seed);
    auto pick = [&](std::initializer_list<uint32_t> v) { return *(v.begin() + rng() % v.size()); };
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    Trace t;
    PlayoutPacing p;
    uint32_t now = seed % 3 == 0 ? 0xFFFF0000u : 50000 + rng() % 100000;  // some runs cross the clock's wrap
    uint32_t rtp = rng();
    uint32_t n = 0;
    uint32_t cursor_id = rng() % 1000;
    // The common clock runs with `now`; a sender report places the sender's
    // clock `late` ms behind it, so frames keep their lateness while the time
    // stamps advance with `now`.
    const uint64_t base_ms = 3'900'000'000'000ull;
    const uint32_t now0 = now;
    auto common_ms = [&] { return base_ms + (now - now0); };
    // Runs on odd seeds keep the queue depth for long stretches (catch-up needs it).
    const int depth_change = seed % 2 ? 2 : 10;
    for (int i = 0; i < 3000; ++i) {
        if (chance(depth_change)) {
            n = pick({0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 15, 16, 18, 19, 30, 31, 40, 41, 45, 50, 51, 60, 61, 100, 101,
                      149, 150, 151, 200, 300, 301, 400});
        }
        const int what = static_cast<int>(rng() % 100);
        if (what < 2) {
            const int64_t late = static_cast<int64_t>(pick({0, 50, 99, 101, 301, 401, 501, 1001, 2001, 3001, 9999,
                                                            10001, 20000})) *
                                 (chance(60) ? 1 : -1);
            const uint64_t ms = static_cast<uint64_t>(static_cast<int64_t>(common_ms()) - late);
            std::ostringstream s;
            s << "sr " << Ntp(ms) << ' ' << rtp << ' ' << now;
            t.Op(s.str());
            p.SetSenderReport(Ntp(ms), rtp, now);
        } else if (what < 6) {
            std::ostringstream s;
            const uint64_t ntp = Ntp(common_ms() + rng() % 3);
            s << "ref " << ntp << ' ' << now;
            t.Op(s.str());
            p.SetTimeReference(ntp, now);
        } else if (what < 64) {
            if (chance(85)) {
                now += 33;
                rtp += 90 * 33;
            } else {
                now += pick({0, 1, 100, 299, 300, 301, 499, 500, 600, 2500, 5001, 12000, 21000});
                rtp += 90 * pick({0, 1, 100, 299, 300, 499, 500, 1000, 4000});
            }
            int rule = chance(85) ? kind : static_cast<int>(rng() % 6);
            std::ostringstream s;
            Orrery::PaceResult r;
            switch (rule) {
            case 0:
            case 1:
                s << "frame " << rule << ' ' << now << ' ' << rtp << ' ' << n;
                r = p.PaceFrame(now, rtp, n, static_cast<uint8_t>(rule));
                break;
            case 2: {
                const uint32_t size = pick({0, 0x100000, 0x100001});
                s << "a " << now << ' ' << rtp << ' ' << n << ' ' << size;
                r = p.PaceFrameMode0A(now, rtp, n, size);
                break;
            }
            case 3:
                s << "b " << now << ' ' << rtp << ' ' << n;
                r = p.PaceFrameMode0B(now, rtp, n);
                break;
            case 4:
                s << "cc " << now << ' ' << rtp << ' ' << n;
                r = p.PaceFrameCommonClock(now, rtp, n);
                break;
            default:
                s << "mt " << now << ' ' << rtp << ' ' << n;
                r = p.PaceFrameMappedTarget(now, rtp, n);
                break;
            }
            t.Op(s.str());
            t.Answer(Frame(r, p));
        } else if (what < 76) {
            const bool by_depth = chance(40);
            const uint32_t at = now + rng() % 40;
            std::ostringstream s;
            s << (by_depth ? "dropn " : "drop ") << at;
            if (by_depth) s << ' ' << n;
            t.Op(s.str());
            t.Answer(by_depth ? (p.ShouldDropByDepth(at, n) ? "1" : "0") : (p.ShouldDrop(at) ? "1" : "0"));
        } else if (what < 84) {
            const uint32_t e = pick({0, 5, 15, 16, 40, 160, 1999, 2000, 2100});
            t.Op("deliver " + std::to_string(e));
            p.UpdateDeliveryTime(e);
        } else if (what < 95) {
            cursor_id += pick({0, 10, 50, 99, 100, 150, 199, 200, 400});
            const uint32_t depth = rng() % 9;
            const bool second = chance(50);
            uint32_t delay = 0;
            const uint32_t at = now + rng() % 60;
            const bool keep = second ? p.PaceCursorSecond(at, depth, cursor_id, &delay)
                                     : p.PaceCursor(at, depth, cursor_id, &delay);
            std::ostringstream s;
            s << (second ? "cursor2 " : "cursor ") << at << ' ' << depth << ' ' << cursor_id;
            t.Op(s.str());
            t.Answer(std::to_string(keep ? 1 : 0) + " " + std::to_string(keep ? delay : 0));
        } else if (what < 99) {
            std::ostringstream s;
            s << "lead " << now << ' ' << rtp;
            t.Op(s.str());
            t.Answer(std::to_string(p.SenderLead(now, rtp)));
        } else if (chance(30)) {
            t.Op("reset");
            p = PlayoutPacing();
        }
    }
    return t;
}

// Packets every 33 ms with zero-mean jitter. Seeds below 20 add random
// spikes, restarts and a media clock stepping back; the others only two
// spikes (one in start-up, one after) and then a long calm, in which the
// second peak and the slow fall of the peak show.
Trace EstimatorRun(uint32_t seed) {
    std::mt19937 rng(seed);
    Trace t;
    DelayPeakEstimator e;
    uint32_t a = rng(), c = seed % 2 ? 0xFFF00000u : rng() % 100000;
    const uint32_t rate = seed % 3 == 0 ? 48 : 90;
    const bool calm = seed >= 20;
    for (int i = 0; i < 12000; ++i) {
        const int what = static_cast<int>(rng() % 1000);
        uint32_t arrival_step = 33;
        if (calm ? (i == 50 || i == 1500) : what < 3)
            arrival_step += 600 + rng() % 1500;  // a spike
        else if (!calm && what < 4)
            arrival_step += 10001 + rng() % 100;  // silence: restart
        else if (what < 100)
            arrival_step += rng() % 30;
        else if (what < 200)
            arrival_step -= rng() % 30;
        a += rate * 33;
        c += arrival_step;
        if (!calm && what == 999) a -= rate * 500;  // the media clock steps back
        e.Update(a, rate, c);
        std::ostringstream s;
        s << "est " << a << ' ' << rate << ' ' << c;
        t.Op(s.str());
        t.Answer(std::to_string(e.peak()) + " " + std::to_string(e.lag()) + " " + std::to_string(e.second_peak()) +
                 " " + (e.in_startup() ? "1" : "0"));
    }
    return t;
}

void CompareWithModel(const Trace& t, const std::string& name) {
    test_support::run_options options;
    options.input = t.ops;
    const auto r = test_support::run_python_file(
        test_support::source_path("tests/as/vantor/asproxy/media/pacing_oracle.py"), {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::istringstream ops(t.ops);
    std::string op;
    size_t i = 0;
    int mismatches = 0;
    for (std::string line; std::getline(in, line); ++i) {
        ASSERT_LT(i, t.answers.size()) << name << ": the model answered more";
        if (line != t.answers[i] && ++mismatches <= 5)
            ADD_FAILURE() << name << " answer " << i << ": model \"" << line << "\", ours \"" << t.answers[i] << "\"";
    }
    EXPECT_EQ(i, t.answers.size()) << name;
    EXPECT_EQ(mismatches, 0) << name;
}

TEST(PacingVariants, EveryRuleFollowsTheModel) {
    const char* names[] = {"mode 0", "mode 1", "variant A", "variant B", "common clock", "mapped target"};
    for (int kind = 0; kind < 6; ++kind)
        for (uint32_t seed : {1u, 2u, 3u})
            CompareWithModel(PacingRun(seed * 7919 + static_cast<uint32_t>(kind), kind),
                             std::string(names[kind]) + " seed " + std::to_string(seed));
}

TEST(DelayPeak, FollowsTheModel) {
    for (uint32_t seed : {11u, 12u, 13u, 20u, 21u}) CompareWithModel(EstimatorRun(seed), "seed " + std::to_string(seed));
}

}  // namespace
