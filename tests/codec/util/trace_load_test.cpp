/*
 * Checks that trace lines reach the installed sink filtered and with the right length, that the
 * timers lap and convert correctly, and that the load monitor changes its levels at the expected
 * second. The trace tests install a recorder, call the trace functions and read back what it
 * stored. The load tests run on a hand-driven clock: feed moves g_now_us on by one frame, calls
 * Update, and level reads the outcome. The installed sink and g_now_us are shared by the whole
 * process, so tests that depend on them set them first.
 */
#include "codec/util/load_monitor.h"
#include "codec/util/trace.h"

#include "compat/clock/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ns_util;

namespace {
// Keeps a copy of the text up to its terminator and, separately, the length the caller passed, so
// a test can compare the two.
struct recording_trace : rvcITraceCallBack {
    std::vector<std::pair<int32_t, std::string>> lines;
    std::vector<int32_t> lengths;
    rvcResult Trace(int32_t level, const char* text, int32_t length) override {
        lines.emplace_back(level, text);
        lengths.push_back(length);
        return 0;
    }
};

int64_t g_now_us = 0;
int64_t fake_now() { return g_now_us; }

// Declare it after the sink it installs: it is then destroyed first, and no pointer to a dead sink
// stays installed. The destructor installs null; it does not bring back an earlier sink.
struct scoped_sink {
    scoped_sink(int32_t mask, rvcITraceCallBack* sink) { rvcSetTraceSink(mask, sink); }
    ~scoped_sink() { rvcSetTraceSink(0, nullptr); }
};
}  // namespace

TEST(CodecTrace, MaskFiltersLevelsAndLinesKeepTheirLength) {
    recording_trace sink;
    scoped_sink use(4, &sink);
    rvcTrace(2, "dropped %d", 1);
    rvcTrace(4, "kept %d", 2);
    rvcTrace(4, "%s", std::string(2046, 'a').c_str());
    rvcTraceThis(4, reinterpret_cast<void*>(0x10), "obj");
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0].second, "kept 2");
    // The length counts the terminating zero: "kept 2" has 6 characters and is passed as 7.
    EXPECT_EQ(sink.lengths[0], 7);
    EXPECT_EQ(sink.lines[1].second.size(), 2046u);
    EXPECT_EQ(sink.lengths[1], 2047);
    // rfind with position 0 is a starts-with test. The printed addresses are not predictable, so
    // just the fixed parts are compared.
    EXPECT_EQ(sink.lines[2].second.rfind("obj trace=0x", 0), 0u);
    EXPECT_NE(sink.lines[2].second.find(", this=0x"), std::string::npos);
    EXPECT_EQ(sink.lengths[2], static_cast<int32_t>(sink.lines[2].second.size()) + 1);
}

// Clearing takes back only the sink still installed: an owner that was
// replaced does not turn its successor off.
TEST(CodecTrace, ClearingRemovesOnlyTheInstalledSink) {
    recording_trace first, second;
    // A mask of -1 has every bit set, so level 8 passes for both sinks.
    scoped_sink use(-1, &first);
    rvcSetTraceSink(-1, &second);
    rvcClearTraceSink(&first);
    rvcTrace(8, "still traced");
    EXPECT_TRUE(first.lines.empty());
    ASSERT_EQ(second.lines.size(), 1u);
    rvcClearTraceSink(&second);
    rvcTrace(8, "nowhere");
    EXPECT_EQ(second.lines.size(), 1u);
}

TEST(CodecTrace, NativeSinkPrintsThePrefixOfTheLevel) {
    rvcCNativeTrace native;
    EXPECT_EQ(static_cast<uint32_t>(native.Trace(2, nullptr, 3)), 0xFFD5FFC0u);
    EXPECT_EQ(static_cast<uint32_t>(native.Trace(2, "x", 0)), 0xFFD5FFC0u);
    // The sink is called directly, so no mask applies. Length 5 is the four letters of "line" plus
    // the terminator, and the sink adds the newline itself.
    const struct {
        int32_t level;
        const char* prefix;
    } cases[] = {{1, "[Vesper][DEBUG] "}, {2, "[Vesper][INFO] "},  {3, "[Vesper][INFO] "},
                 {4, "[Vesper][WARNING] "}, {8, "[Vesper][ERROR] "}, {16, "[Vesper][SERVER] "}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(native.Trace(c.level, "line", 5), 0);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.prefix) + "line\n");
    }
}

TEST(CodecTimer, Lap3sAndTheMicrosecondTick) {
    compat::manual_clock clock(5000);
    compat::scoped_clock_source use(clock);
    EXPECT_EQ(rvcTickMicroseconds(), 5'000'000u);
    rvcCTimer t;
    clock.advance_ms(3000);
    // Exactly 3000 ms is not yet a lap; the limit has to be exceeded.
    EXPECT_EQ(t.Lap3s(), 0);
    clock.advance_ms(3100);
    EXPECT_EQ(t.Lap3s(), 1);
    const int64_t a = rvcCTimer::NowMicroseconds(), b = rvcCTimer::NowMicroseconds();
    EXPECT_LE(a, b);
}

TEST(CodecLoadMonitor, AdjustedTimes) {
    // The correction is (230400 - pixels) / 40: for 2073600 pixels that is -46080, and 60000 -
    // 46080 = 13920.
    EXPECT_EQ(rvcAdjustedFrameTime(1920, 1080, 60000), 13920);
    // The same correction would give -45080 here, so the measured time comes back unchanged.
    EXPECT_EQ(rvcAdjustedFrameTime(1920, 1080, 1000), 1000);
    EXPECT_EQ(rvcAdjustedFrameTime(320, 180, 0), (230400 - 57600) / 40);
}

namespace {
// Feeds `seconds` seconds of 30 frames each with the given time.
void feed(rvcCDecLoadMonitor& m, int32_t w, int32_t h, int64_t time, int32_t profile, int seconds) {
    for (int s = 0; s < seconds; ++s)
        for (int f = 0; f < 30; ++f) {
            // A step is 33334 us, so 30 frames take 1000020 us, slightly over a second. Without
            // the + 1 a block would last 999990 us and fall short of the second boundary.
            g_now_us += 1'000'000 / 30 + 1;
            m.Update({w, h, 0}, time, profile);
        }
}
int32_t level(const rvcCDecLoadMonitor& m, int32_t profile) {
    // Starts at -1 so that a GetLevel that writes nothing cannot pass for a real level.
    int32_t l = -1;
    m.GetLevel(&l, profile);
    return l;
}
}  // namespace

TEST(CodecLoadMonitor, FastVideoRisesAfterTwentyFiveSecondsAndStaysAtThree) {
    g_now_us = 1'000'000;
    rvcCDecLoadMonitor m(&fake_now);
    EXPECT_EQ(level(m, 0), 2);
    EXPECT_EQ(level(m, 4), 1);
    feed(m, 640, 360, 10000, 0, 24);
    EXPECT_EQ(level(m, 0), 2);
    // Brackets the change: level 2 after 24 seconds, level 3 after 27. The clock runs on between
    // feed calls, so the seconds add up.
    feed(m, 640, 360, 10000, 0, 3);
    EXPECT_EQ(level(m, 0), 3);
    feed(m, 640, 360, 10000, 0, 30);
    EXPECT_EQ(level(m, 0), 3);
    m.GetLevel(nullptr, 0);  // nothing written
}

TEST(CodecLoadMonitor, SlowVideoFallsAfterFifteenSeconds) {
    g_now_us = 1'000'000;
    rvcCDecLoadMonitor m(&fake_now);
    feed(m, 640, 360, 60000, 2, 14);
    EXPECT_EQ(level(m, 2), 2);
    feed(m, 640, 360, 60000, 2, 3);
    EXPECT_EQ(level(m, 2), 1);
    // Level 1 is the floor for this profile under slow load, whereas the screen profile 4 below
    // reaches 0.
    feed(m, 640, 360, 60000, 2, 40);
    EXPECT_EQ(level(m, 2), 1);
}

TEST(CodecLoadMonitor, TenSlowSecondsOfFifteenDoNotLowerTheLevelElevenDo) {
    for (int slow_seconds : {10, 11}) {
        // The clock goes back before a new monitor is built, so both rounds start from the same
        // time with no history.
        g_now_us = 1'000'000;
        rvcCDecLoadMonitor m(&fake_now);
        m.Update({640, 360, 0}, 30000, 0);  // starts the first second, so seconds match the blocks fed
        feed(m, 640, 360, 30000, 0, 16 - slow_seconds);  // medium seconds (state 2, the level)
        feed(m, 640, 360, 60000, 0, slow_seconds);
        EXPECT_EQ(level(m, 0), slow_seconds == 11 ? 1 : 2) << slow_seconds;
    }
}

TEST(CodecLoadMonitor, ScreenStreamsResetOnANewSizeAndIgnoreEmptyFrames) {
    g_now_us = 1'000'000;
    rvcCDecLoadMonitor m(&fake_now);
    feed(m, 1280, 720, 300000, 4, 17);
    EXPECT_EQ(level(m, 4), 0);
    // A zero width is skipped before the size comparison; treated as a new size it would have put
    // the level back to 1.
    m.Update({0, 720, 0}, 300000, 4);
    EXPECT_EQ(level(m, 4), 0);
    m.Update({720, 1280, 0}, 300000, 5);  // the same size turned: no reset
    EXPECT_EQ(level(m, 5), 0);
    m.Update({1920, 1080, 0}, 300000, 5);
    EXPECT_EQ(level(m, 5), 1);
    EXPECT_EQ(level(m, 0), 2);  // the video estimator never moved
}

// The monitor is one object for the process. These expectations hold as long as no other test in
// the same process feeds it real frames.
TEST(CodecLoadMonitor, TheProcessMonitorExistsFromStartUpWithTheInitialLevels) {
    rvcCDecLoadMonitor& m = rvcProcessLoadMonitor();
    EXPECT_EQ(&m, &rvcProcessLoadMonitor());
    EXPECT_EQ(level(m, 4), 1);
    EXPECT_EQ(level(m, 0), 2);
    m.Update({0, 0, 0}, 1000, 0);  // an empty frame changes nothing
    EXPECT_EQ(level(m, 0), 2);
}

TEST(CodecTimers, CounterReadingsConvertToRoundedMicroseconds) {
    const struct {
        int64_t counter, frequency, expected;
    } cases[] = {
        {25'000'000, 10'000'000, 2'500'000},  // a 10 MHz counter
        {3, 2'000'000, 2},                    // 1.5 us rounds up
        {1, 3'000'000, 0},                    // 0.33 us rounds down
        {1'500'000'000, 1'000'000'000, 1'500'000},
        {7, 0, 7'000'000},  // a zero frequency counts as 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rvcCounterToMicroseconds(c.counter, c.frequency), c.expected) << c.counter << "/" << c.frequency;
    }
    const int64_t a = rvcCTimer::NowMicroseconds();
    const int64_t b = rvcCTimer::NowMicroseconds();
    EXPECT_GE(b, a);
}
