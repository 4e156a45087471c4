// Playout pacing on explicit clock readings: both video modes, the backlog
// states, the drop rule, the cursor rule, the rate counter and the clock
// mappings, row by row.
#include <gtest/gtest.h>

#include <cstdint>

#include "as/vantor/asproxy/media/playout_pacing.h"
#include "orrery/orrery/source/core/rate_counter.h"

namespace {

using Orrery::Backlog;
using Orrery::PlayoutPacing;

constexpr uint32_t kStart = 100000;  // well past the first 3000 ms after a switch into mode 1

// A pacing state that has shown one frame at `now` with time stamp 0.
PlayoutPacing Primed(uint32_t now, uint8_t mode) {
    PlayoutPacing p;
    EXPECT_EQ(p.PaceFrame(now, 0, 0, mode).delay, 0u);
    return p;
}

TEST(Pacing, ModeOneRows) {
    struct Row {
        const char* name;
        uint32_t n;
        uint32_t ts_ms;    // time stamp of the second frame, ms
        uint32_t now_gap;  // ms after the first frame
        uint32_t delay;
        Backlog backlog;
    };
    const Row rows[] = {
        {"n 0, d 33: last show + 29", 0, 33, 10, 19, Backlog::none},
        {"n 0, d 33, late arrival: now", 0, 33, 40, 0, Backlog::none},
        {"n 12: factor 0, at once", 12, 33, 10, 0, Backlog::none},
        {"jump of 300 ms: at once", 0, 300, 10, 0, Backlog::none},
        {"n 101: severe", 101, 33, 10, 0, Backlog::severe},
        {"n 16: mild", 16, 33, 10, 0, Backlog::mild},
        {"n 15: none", 15, 33, 10, 0, Backlog::none},
        {"n 4: factor 0.7", 4, 100, 10, 60, Backlog::none},
    };
    for (const Row& r : rows) {
        PlayoutPacing p = Primed(kStart, 1);
        const auto result = p.PaceFrame(kStart + r.now_gap, r.ts_ms * 90, r.n, 1);
        EXPECT_EQ(result.delay, r.delay) << r.name;
        EXPECT_EQ(p.backlog(), r.backlog) << r.name;
        EXPECT_EQ(p.last_show(), kStart + r.now_gap + r.delay) << r.name;
    }
    // Within 3000 ms of the last switch into mode 1 (0 after a reset) the factor is at least 0.7.
    PlayoutPacing p = Primed(1000, 1);
    EXPECT_EQ(p.PaceFrame(1010, 90 * 100, 12, 1).delay, 60u);
    // A computed delay over 300 ms becomes 0: last show far ahead, d just under 300.
    PlayoutPacing q = Primed(kStart, 1);
    q.PaceFrame(kStart + 1, 90 * 299, 0, 1);  // shows at kStart + 269
    const auto far = q.PaceFrame(kStart + 2, 90 * 598, 0, 1);
    EXPECT_EQ(far.delay, 0u);  // 269 + 269 - 2 = 536 > 300
}

// Leaving mode 0 for mode 1 (the sound went away) keeps the mode-1 factor at
// 0.7 or more for 3000 ms; staying in mode 1 does not.
TEST(Pacing, ModeOneGraceAfterLeavingModeZero) {
    // n 12: factor 0 unless the grace holds it at 0.7. Frame 2 is 100 ms of
    // time stamp after frame 1, 10 ms of clock after it was shown.
    struct Row {
        const char* name;
        uint8_t first_mode;
        uint32_t delay;
    };
    for (const Row& r : {Row{"after mode 0", 0, 60}, Row{"mode 1 throughout", 1, 0}}) {
        PlayoutPacing p = Primed(kStart, 1);
        EXPECT_EQ(p.PaceFrame(kStart + 100, 90 * 100, 12, r.first_mode).delay, 0u) << r.name;
        EXPECT_EQ(p.PaceFrame(kStart + 110, 90 * 200, 12, 1).delay, r.delay) << r.name;
    }
    // The grace ends 3000 ms after the switch.
    PlayoutPacing p = Primed(kStart, 0);
    const uint32_t since = kStart + 100;  // the switch into mode 1
    uint32_t ts_ms = 100;
    for (uint32_t now = since; now <= since + 2900; now += 100, ts_ms += 100)
        EXPECT_EQ(p.PaceFrame(now, 90 * ts_ms, 12, 1).delay, 0u) << now - since;
    EXPECT_EQ(p.PaceFrame(since + 2950, 90 * ts_ms, 12, 1).delay, 20u);  // 2900 + 70 - 2950
    ts_ms += 100;
    EXPECT_EQ(p.PaceFrame(since + 3010, 90 * ts_ms, 12, 1).delay, 0u);  // factor 0 again
}

TEST(Pacing, ModeZeroFallbackAndLateness) {
    // No time reference: factor and backlog by queue depth.
    struct Row {
        uint32_t n;
        uint32_t delay;  // d = 100
        Backlog backlog;
    };
    for (const Row r : {Row{61, 10, Backlog::heavy}, Row{150, 10, Backlog::severe}, Row{31, 50, Backlog::mild},
                        Row{16, 80, Backlog::none}, Row{11, 90, Backlog::none}, Row{10, 100, Backlog::none}}) {
        PlayoutPacing p = Primed(kStart, 0);
        EXPECT_EQ(p.PaceFrame(kStart, 90 * 100, r.n, 0).delay, r.delay) << r.n;
        EXPECT_EQ(p.backlog(), r.backlog) << r.n;
    }
    // With a sender report and a time reference: a frame L ms late.
    auto late_state = [](uint32_t late, uint32_t n) {
        PlayoutPacing p;
        const uint64_t ntp = uint64_t{1000} << 32;  // sender clock 1000 s
        p.SetSenderReport(ntp, 0, kStart);          // time stamp 0 = 1000 s
        p.SetTimeReference(ntp, kStart - late);     // common now = 1000 s + late
        p.PaceFrame(kStart, 0, 0, 0);
        const auto r = p.PaceFrame(kStart, 0, n, 0);
        EXPECT_TRUE(r.has_sender_time);
        return p.backlog();
    };
    EXPECT_EQ(late_state(2500, 200), Backlog::heavy);
    EXPECT_EQ(late_state(3001, 200), Backlog::severe);
    EXPECT_EQ(late_state(1001, 60), Backlog::heavy);
    EXPECT_EQ(late_state(600, 60), Backlog::mild);
    EXPECT_EQ(late_state(600, 45), Backlog::mild);
    EXPECT_EQ(late_state(400, 45), Backlog::none);
    EXPECT_EQ(late_state(4000, 30), Backlog::none);
    // An early frame waits for its sender time, at most 3000 ms.
    PlayoutPacing e;
    const uint64_t ntp = uint64_t{1000} << 32;
    e.SetSenderReport(ntp, 90 * 2000, kStart);  // time stamp 2000 ms = 1000 s
    e.SetTimeReference(ntp, kStart);
    e.PaceFrame(kStart, 90 * 2000, 0, 0);
    const auto early = e.PaceFrame(kStart + 1, 90 * 2800, 0, 0);  // 800 ms early, d = 800 (no window)
    EXPECT_NEAR(early.delay, 799u, 1u);
    EXPECT_EQ(e.backlog(), Backlog::none);
}

TEST(Pacing, DropRuleAndDeliveryAverage) {
    // Both divisions truncate: 15 ms deliveries never lift an average of 0.
    PlayoutPacing p;
    for (int i = 0; i < 50; ++i) p.UpdateDeliveryTime(15);
    EXPECT_EQ(p.average_delivery(), 0u);
    // An average of exactly 10 from zero: 0 x 15 / 16 + 160 / 16.
    PlayoutPacing r = Primed(kStart, 1);
    r.PaceFrame(kStart, 90 * 33, 16, 1);
    r.UpdateDeliveryTime(160);
    ASSERT_EQ(r.average_delivery(), 10u);
    EXPECT_FALSE(r.ShouldDrop(kStart));          // sets the last delivery (0 was long ago)
    EXPECT_TRUE(r.ShouldDrop(kStart + 15));      // 15 < 2 x 10
    EXPECT_FALSE(r.ShouldDrop(kStart + 20));     // 20 is not below 20
    r.UpdateDeliveryTime(2000);                  // not counted
    EXPECT_EQ(r.average_delivery(), 10u);
}

TEST(Pacing, CursorRule) {
    PlayoutPacing p;
    uint32_t delay = 99;
    EXPECT_TRUE(p.PaceCursor(kStart, 0, 1000, &delay));
    EXPECT_EQ(delay, 0u);
    EXPECT_FALSE(p.PaceCursor(kStart + 10, 6, 1050, &delay));  // n 6, 50 ms apart
    EXPECT_TRUE(p.PaceCursor(kStart + 10, 5, 1050, &delay));   // n 5: kept, factor 0.8
    EXPECT_EQ(delay, 30u);                                      // 40 - 10
    // Before the last show time the difference wraps: shown at once.
    EXPECT_TRUE(p.PaceCursor(kStart + 20, 0, 1100, &delay));
    EXPECT_EQ(delay, 0u);
    EXPECT_TRUE(p.PaceCursor(kStart + 30, 0, 1150, &delay));
    EXPECT_EQ(delay, 40u);  // last show kStart + 20, + 50 x 1.0
    EXPECT_TRUE(p.PaceCursor(kStart + 500, 0, 1400, &delay));
    EXPECT_EQ(delay, 0u);
}

TEST(Pacing, ClockMappingRows) {
    Orrery::ClockMapping u;
    u.unsigned_delta = true;
    const uint64_t base = uint64_t{5000} << 32;
    u.Set(base, 1000);
    uint64_t out = 0;
    ASSERT_TRUE(u.Map(999, &out));
    EXPECT_EQ(out, base + (uint64_t{0xFFFFFFFF} << 32) / 1000);
    Orrery::ClockMapping s;
    s.Set(base, 1000);
    ASSERT_TRUE(s.Map(999, &out));
    EXPECT_EQ(out, base - 4294967);
    s.Set(4294966, 1000);
    EXPECT_FALSE(s.Map(999, &out));
    ASSERT_TRUE(s.Map(2000, &out));
    EXPECT_EQ(out, 4294966u + (uint64_t{1000} << 32) / 1000);
    // 2^32 (one second) is 1000 ms; 1000 ms maps to 2^32 + 296.
    EXPECT_EQ(Orrery::NtpToMs(uint64_t{1} << 32), 1000u);
    Orrery::ClockMapping zero;
    zero.unsigned_delta = true;
    zero.Set(0, 0);
    ASSERT_TRUE(zero.Map(1000, &out));
    EXPECT_EQ(out, (uint64_t{1000} << 32) / 1000);
    EXPECT_EQ(out, uint64_t{1} << 32);
    EXPECT_EQ(Orrery::NtpToMs(uint64_t{1} << 31), 500u);
}

TEST(Pacing, SerialComparisons) {
    EXPECT_TRUE(Orrery::seq16_not_before(0, 65535));
    EXPECT_TRUE(Orrery::seq16_before(65534, 65535));
    EXPECT_FALSE(Orrery::seq16_before(32767, 65535));  // exactly half way
    EXPECT_FALSE(Orrery::seq16_before(32768, 0));
    EXPECT_TRUE(Orrery::seq16_not_after(1, 2));
    EXPECT_FALSE(Orrery::seq16_not_after(2, 1));
    EXPECT_TRUE(Orrery::serial_within(0x80000000u, 0));
    EXPECT_TRUE(Orrery::serial_beyond(0x80000001u, 0));
    EXPECT_TRUE(Orrery::serial_not_before(5, 5));
    EXPECT_TRUE(Orrery::serial_after(0, 0xFFFFFFFFu));
    EXPECT_FALSE(Orrery::serial_after(5, 5));
}

TEST(RateCounter, UpdateMeasuresAndTickHolds) {
    Orrery::rate_counter_t meter;
    uint32_t t = 0xFFFFF000u;  // runs across the 32-bit wrap
    EXPECT_EQ(meter.update(t), -1.0f);
    float last = 0;
    for (int i = 1; i <= 10; ++i) last = meter.update(t += 100);
    EXPECT_FLOAT_EQ(last, 11.0f);
    for (int w = 0; w < 3; ++w) {
        for (int i = 1; i <= 10; ++i) last = meter.update(t += 100);
        EXPECT_FLOAT_EQ(last, 10.0f);
    }
    EXPECT_FLOAT_EQ(meter.update(t += 1500), 10.0f);  // first gap: the last rate
    EXPECT_FLOAT_EQ(meter.update(t += 1500), 1.0f);   // second gap in a row
    EXPECT_FLOAT_EQ(meter.update(t += 100), 1.0f);

    Orrery::rate_counter_t holder(10.0f);  // 10 events a second
    int due = 0;
    for (uint32_t now = 1000; now < 3000; now += 10) due += holder.tick(now) ? 0 : 1;
    EXPECT_GE(due, 20);
    EXPECT_LE(due, 22);
}

}  // namespace
