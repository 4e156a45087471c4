#include "audio/device/wave/wave_playout_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simpleWren {
namespace {

// A waveOut stream seen by the control: `queued` samples not yet played, so
// the played position follows the written count; writes succeed.
class FakeQueue : public WaveQueueView {
public:
    explicit FakeQueue(WavePlayoutControl& control) : control_(control) {}
    uint32_t PlayedPosition(uint32_t written) override { return fixedPosition ? position : written - queued; }
    int QueuedHeaders() override { return headers >= 0 ? headers : static_cast<int>((queued + 479) / 480); }
    int WriteBlock() override {
        ++writes;
        control_.OnWrite(true);
        return 0;
    }
    void Trace(const std::string& line) override { traces.push_back(line); }

    uint32_t queued = 0;
    bool fixedPosition = false;
    uint32_t position = 0;
    int headers = -1;
    int writes = 0;
    std::vector<std::string> traces;

private:
    WavePlayoutControl& control_;
};

uint32_t Samples(uint32_t ms) { return ms * 48; }

struct Started {
    Started() {
        control.OnInitPlayout();
        control.OnPrime();
    }
    WavePlayoutControl control;
    FakeQueue queue{control};
    uint32_t now = 1000;
    // One check 10 ms after the last, with `ms` of sound queued.
    void CheckAt(uint32_t ms) {
        now += 10;
        queue.queued = Samples(ms);
        control.Check(queue, true, now);
    }
};

TEST(WavePlayoutControl, UnderrunsRaiseTargetAndFloorInThreeSteps) {
    struct Row {
        int underrun;
        uint16_t target, floor;
        int32_t blocksSinceAdjust;
    };
    // Floor 25 → 35 → 55 → 80, limited to 65 without sound-card errors.
    const Row rows[] = {{1, 95, 35, 50}, {2, 110, 55, 50}, {3, 140, 65, 0}};
    Started s;
    EXPECT_EQ(s.control.playBufDelay, 80);
    EXPECT_EQ(s.control.minPlayBufDelay, 25);
    // Consecutive empty checks: the first two leave 50 checks counted, so the
    // next one counts again at once.
    for (const Row& row : rows) {
        s.CheckAt(0);
        SCOPED_TRACE(row.underrun);
        EXPECT_EQ(s.control.playBufDelay, row.target);
        EXPECT_EQ(s.control.minPlayBufDelay, row.floor);
        EXPECT_EQ(s.control.blocksSinceAdjust, row.blocksSinceAdjust);
        EXPECT_EQ(s.control.waitTicks, 5);
    }
    EXPECT_EQ(s.control.underruns, 0);
    // The third restarts the count: the next 30 empty checks change nothing.
    for (int i = 0; i < 30; ++i) s.CheckAt(0);
    EXPECT_EQ(s.control.playBufDelay, 140);
    s.CheckAt(0);
    EXPECT_EQ(s.control.playBufDelay, 150);  // 155, limited
}

TEST(WavePlayoutControl, UnderrunWithin30ChecksOfAChangeIsNotCounted) {
    Started s;
    s.control.blocksSinceAdjust = 29;
    s.CheckAt(0);  // the 30th
    EXPECT_EQ(s.control.underruns, 0);
    EXPECT_EQ(s.control.playBufDelay, 80);
    EXPECT_EQ(s.queue.writes, 1);  // a block is written all the same
}

TEST(WavePlayoutControl, WritesBelowTheBandWaitsAboveIt) {
    struct Row {
        uint32_t queuedMs;
        bool writes;
        uint16_t waitTicks;
    };
    // Target 80: below 89 a block is written (wait 10 from 71 on, 5 below),
    // at 89 nothing changes, above it the thread checks every 2 ms.
    const Row rows[] = {{30, true, 5}, {70, true, 5}, {71, true, 10}, {88, true, 10}, {89, false, 10}, {90, false, 2}};
    for (const Row& row : rows) {
        Started s;
        s.control.waitTicks = 10;
        s.CheckAt(row.queuedMs);
        SCOPED_TRACE(row.queuedMs);
        EXPECT_EQ(s.queue.writes, row.writes ? 1 : 0);
        EXPECT_EQ(s.control.waitTicks, row.waitTicks);
        EXPECT_EQ(s.control.playBufDelay, 80);
    }
}

TEST(WavePlayoutControl, ShortQueueRaisesTheTargetByTen) {
    Started s;
    s.CheckAt(20);  // 0 < 20 < floor 25
    EXPECT_EQ(s.control.playBufDelay, 90);
    EXPECT_EQ(s.control.blocksSinceAdjust, 1701);  // adjustments still allowed: no restart
}

TEST(WavePlayoutControl, StablePlaybackDecaysTheTargetDownToTheFloor) {
    Started s;
    // 1700 after initialisation; the 301st check passes 2000.
    for (int i = 0; i < 300; ++i) s.CheckAt(80);
    EXPECT_EQ(s.control.playBufDelay, 80);
    s.CheckAt(80);
    EXPECT_EQ(s.control.playBufDelay, 79);
    EXPECT_EQ(s.control.adjustAllowed, 0);
    EXPECT_EQ(s.control.blocksSinceAdjust, 1990);
    // Then one step down per 11 further checks (1990 counts up to 2001).
    for (int i = 0; i < 10; ++i) s.CheckAt(s.control.playBufDelay);
    EXPECT_EQ(s.control.playBufDelay, 79);
    s.CheckAt(s.control.playBufDelay);
    EXPECT_EQ(s.control.playBufDelay, 78);
    for (int i = 0; i < 110; ++i) s.CheckAt(s.control.playBufDelay);
    EXPECT_EQ(s.control.playBufDelay, 68);
    for (int i = 0; i < 1000; ++i) s.CheckAt(s.control.playBufDelay);
    EXPECT_EQ(s.control.playBufDelay, s.control.minPlayBufDelay);
    EXPECT_EQ(s.control.playBufDelay, 25);
}

TEST(WavePlayoutControl, FloorAboveSixtyFiveFallsBackWithoutSoundCardErrors) {
    Started s;
    s.control.minPlayBufDelay = 90;
    s.CheckAt(80);
    EXPECT_EQ(s.control.minPlayBufDelay, 65);
    s.control.minPlayBufDelay = 90;
    s.control.soundCardErrors = 1;
    s.control.playBufDelay = 80;
    s.CheckAt(100);  // above the band: nothing written, target only limited
    EXPECT_EQ(s.queue.writes, 1);
    EXPECT_EQ(s.control.minPlayBufDelay, 90);
    EXPECT_EQ(s.control.playBufDelay, 90);  // limited to the floor
}

TEST(WavePlayoutControl, TargetIsLimitedTo150) {
    Started s;
    s.control.playBufDelay = 148;
    s.CheckAt(20);
    EXPECT_EQ(s.control.playBufDelay, 150);
}

TEST(WavePlayoutControl, PositionWrapAtTwoToThe27KeepsTheEstimate) {
    Started s;
    const uint32_t wrap = 1u << 27;
    // Written and played just below the wrap, 60 ms apart.
    s.control.writtenSamples = wrap - 1000;
    s.queue.fixedPosition = true;
    s.queue.headers = 6;
    s.queue.position = wrap - 1000 - Samples(60);
    EXPECT_EQ(s.control.Estimate(s.queue, true, 2000), 60u);
    // The device's counter wraps: 2000 samples later it reads 1000 - 60 ms.
    s.control.writtenSamples += 2000;
    s.queue.position = 1000 - Samples(60);
    EXPECT_EQ(s.control.Estimate(s.queue, true, 2040), 60u);
    EXPECT_EQ(s.control.writtenSamples, 1000u);
    // A small step back is no wrap.
    s.queue.position -= 100;
    s.control.Estimate(s.queue, true, 2050);
    EXPECT_EQ(s.control.writtenSamples, 1000u);
}

TEST(WavePlayoutControl, EstimateFallsBackToTheHeadersWhenTheyShowLess) {
    Started s;
    s.control.writtenSamples = 480 * 100;
    s.queue.fixedPosition = true;
    s.queue.position = 0;  // nothing played: 1000 ms by the counts
    s.queue.headers = 8;
    s.control.warnings = 0;
    EXPECT_EQ(s.control.Estimate(s.queue, true, 5000), 74u);  // 80 - 6
    ASSERT_EQ(s.queue.traces.size(), 1u);
    EXPECT_EQ(s.queue.traces[0].rfind("_no_of_msecleft_warnings=0, msecInPlayoutBuffer=1000 ms_Header=80", 0), 0u);
    // Headers showing more than 50 ms beyond the counts: traced every 20th time.
    s.control.writtenSamples = Samples(10);
    s.queue.headers = 10;
    s.control.warnings = 20;
    EXPECT_EQ(s.control.Estimate(s.queue, true, 5010), 10u);
    ASSERT_EQ(s.queue.traces.size(), 2u);
    EXPECT_EQ(s.queue.traces[1], "writtenSamples=480, playedSamples=0, msecInPlayoutBuffer=10, ms_Header=100");
    EXPECT_EQ(s.control.Estimate(s.queue, false, 5020), 10u);  // not playing: position 0
}

TEST(WavePlayoutControl, DeviceSlowerThanTheClockIsASoundCardError) {
    Started s;
    s.queue.fixedPosition = true;
    s.queue.headers = 10;
    s.control.writtenSamples = Samples(100000);
    // The position advances 5 ms per 10 ms of clock: the drift falls by 50 per
    // check once the hold of 20 checks is over.
    uint32_t now = 10000;
    s.queue.position = Samples(1000);
    int checks = 0;
    while (s.control.soundCardErrors == 0 && checks < 200) {
        now += 10;
        s.queue.position += Samples(5);
        s.control.Estimate(s.queue, true, now);
        ++checks;
    }
    EXPECT_EQ(s.control.soundCardErrors, 1);
    EXPECT_GT(checks, 20);
    EXPECT_EQ(s.control.minPlayBufDelay, 80);
    EXPECT_EQ(s.control.playoutWarning, 1);
    EXPECT_EQ(s.control.drift, 0);
    // With a sound-card error the estimate is the headers' count.
    now += 10;
    s.queue.position += Samples(10);
    EXPECT_EQ(s.control.Estimate(s.queue, true, now), 100u);
}

TEST(WavePlayoutControl, EleventhConsecutiveWriteFailureIsFatal) {
    WavePlayoutControl control;
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(control.OnWrite(false)) << i;
    EXPECT_TRUE(control.OnWrite(false));
    EXPECT_TRUE(control.OnWrite(true) == false);
    EXPECT_EQ(control.writeFailures, 0);
    EXPECT_EQ(control.writtenSamples, 480u);
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(control.OnWrite(false)) << i;
}

}  // namespace
}  // namespace simpleWren
