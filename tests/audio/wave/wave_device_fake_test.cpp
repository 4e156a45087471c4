// The waveOut device and its mixer manager on fake systems: what the device
// writes, how it reports a stream that stops taking blocks, and how the mixer
// manager finds its controls.
#include "audio/device/wave/audio_device_wave.h"
#include "audio/device/wave/mixer_manager.h"
#include "audio/playout_core.h"
#include "audio/simple_wren.h"
#include "audio/system/engine_event.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace simpleWren {
namespace {

// A stream that keeps what it is given (or refuses everything from some
// write on) and reports nothing queued, so every check writes.
struct StreamLog {
    std::mutex lock;
    std::vector<std::vector<int16_t>> blocks;
    // Atomic because the tests poll it without the lock while blocks are still being written.
    // Refused writes count too, so it can run ahead of blocks.size().
    std::atomic<int> writes{0};
    // The default is far beyond what a test reaches, so writes succeed; 1 makes the very first one
    // fail.
    int failFrom = 1 << 30;  // the first write (1-based) that fails
    int mixerId = 0;
};

// Keeps a reference to the log, not a copy, so the log has to outlive the stream. Streams opened
// one after another through the same FakeWave add to one common record.
class FakeStream final : public WaveOutStream {
public:
    FakeStream(StreamLog& log, int channels) : log_(log), channels_(channels) {}
    int Write(const int16_t* pcm, uint32_t frames) override {
        // Counted before the failure check, so a refused write shows up in the total. With
        // failFrom = 1, the eleventh refusal is seen as writes == 11.
        const int n = ++log_.writes;
        if (n >= log_.failFrom) {
            error_ = "No such device";
            return -1;
        }
        std::lock_guard<std::mutex> hold(log_.lock);
        // The samples are copied, so the tests can look at them after the device has stopped,
        // whatever became of the caller's buffer. The length is in values, not frames: 480 frames
        // in 2 channels give 960.
        log_.blocks.emplace_back(pcm, pcm + frames * channels_);
        return 0;
    }
    uint32_t PlayedPosition(uint32_t written) override { return written; }
    int QueuedBlocks() override { return 0; }
    int Reset() override { return 0; }
    int MixerId() override { return log_.mixerId; }
    const std::string& LastError() const override { return error_; }

private:
    StreamLog& log_;
    int channels_;
    std::string error_;
};

// Two output devices, of which index 0 opens and index 1 is refused. The log is passed on to the
// streams by reference and so must outlive this object too.
class FakeWave final : public WaveOutSystem {
public:
    explicit FakeWave(StreamLog& log) : log_(log) {}
    int DeviceCount() override {
        ++listings;
        return 2;
    }
    bool DeviceName(uint16_t index, std::string* name, std::string* id) override {
        ++listings;
        // A refused index returns before the outputs are touched, so the empty names the test
        // expects have to be produced by the device itself.
        if (index >= 2) return false;
        *name = "Speakers " + std::to_string(index);
        *id = "fake:" + std::to_string(index);
        return true;
    }
    std::unique_ptr<WaveOutStream> Open(const WaveOutTarget& target, int channels, std::string* error) override {
        // Only a choice by index can hit the busy device; a target that names a default device
        // (useIndex false) opens.
        if (target.useIndex && target.deviceIndex == 1) {
            *error = "busy";
            return nullptr;
        }
        return std::make_unique<FakeStream>(log_, channels);
    }
    // Wave-in device 0 belongs to mixer `waveInMixer`; device 1 cannot tell.
    int WaveInMixerId(const WaveOutTarget& target, std::string* error) override {
        if (target.useIndex && target.deviceIndex == 1) {
            *error = "no driver answer";
            return -1;
        }
        return waveInMixer;
    }
    // Device 0 sets all six low bits. Device 1 sets 0x20 + 0x04, which the trace spells as
    // SAMPLEACCURATE and VOLUME.
    uint32_t SupportFlags(uint16_t index) override { return index == 0 ? 0x3Fu : 0x24u; }
    int waveInMixer = 0;
    // Listings of the devices asked for (ALSA's is slow: each evaluates its
    // whole configuration).
    int listings = 0;

private:
    StreamLog& log_;
};

// Mixers described as tables; control values kept per id.
class FakeMixers final : public MixerSystem {
public:
    std::vector<std::vector<MixerLineInfo>> mixers;
    // Keyed by control id alone, not by mixer, so two mixers that use the same id share its value.
    std::map<uint32_t, uint32_t> values;
    // At most one mixer counts as open, -1 meaning none. A second Open simply replaces the first.
    int opened = -1;

    int MixerCount() override { return static_cast<int>(mixers.size()); }
    bool Destinations(int mixer, std::vector<MixerLineInfo>* out) override {
        // An index out of range fails without changing the output list.
        if (mixer < 0 || mixer >= MixerCount()) return false;
        *out = mixers[mixer];
        return true;
    }
    bool Open(int mixer) override {
        opened = mixer;
        return true;
    }
    void Close(int mixer) override {
        // Closing a mixer other than the open one has no effect.
        if (opened == mixer) opened = -1;
    }
    bool SetValue(int mixer, uint32_t control, uint32_t value) override {
        // Values can be reached only through the mixer that is open now, so a manager that writes
        // before opening, after closing or to another mixer gets a failure instead of a silent
        // success.
        if (mixer != opened) return false;
        values[control] = value;
        return true;
    }
    // A control that was never set reads as 0, because the map creates its entry on first access.
    // Mutes therefore start out off.
    bool GetValue(int mixer, uint32_t control, uint32_t* value) override {
        if (mixer != opened) return false;
        *value = values[control];
        return true;
    }
    // Multiplexer items (line ids) and the selected index, per control id.
    std::map<uint32_t, std::pair<std::vector<uint32_t>, int>> lists;
    // Answers whichever mixer is open, or none, unlike the value calls above; the control id alone
    // decides. A control without an entry in the table fails.
    bool ListSelection(int, uint32_t control, std::vector<uint32_t>* items, int* selected) override {
        const auto it = lists.find(control);
        if (it == lists.end()) return false;
        *items = it->second.first;
        *selected = it->second.second;
        return true;
    }
    bool Bounds(int mixer, uint32_t, uint32_t* minimum, uint32_t* maximum, uint32_t* steps) override {
        if (mixer != opened) return false;
        *minimum = 0;
        *maximum = 65535;
        *steps = 100;
        return true;
    }
};

// Builds a line whose connection count follows from its sources, so a line made without sources
// also stands for one with nothing connected.
MixerLineInfo Line(uint32_t id, uint32_t type, std::vector<MixerControlInfo> controls,
                   std::vector<MixerLineInfo> sources = {}, uint32_t flags = kMixerLineActive) {
    MixerLineInfo line;
    line.lineId = id;
    line.componentType = type;
    line.flags = flags;
    // The size has to be taken before the list is moved into the line below; afterwards it could
    // no longer be relied on.
    line.connections = static_cast<uint32_t>(sources.size());
    line.controls = std::move(controls);
    line.sources = std::move(sources);
    return line;
}

// Counts device errors and, from inside the report, checks that another
// thread can take the device's lock (it would hang while the device holds it).
class ErrorSink final : public IDataSink {
public:
    // Both pointers have to be set before playout starts, since the first error report uses them
    // without a check.
    AudioDeviceWindowsWave* device = nullptr;
    StreamLog* log = nullptr;
    std::atomic<int> errors{0};
    std::atomic<int> writesAtFirstError{0};
    std::atomic<bool> lockFree{false};
    int PullPackets() override { return -1; }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int code) override {
        // The code is compared first, so reports with another code are not counted. The probe
        // below runs for the first counted error only; later ones just raise the count.
        if (code == 1 && errors++ == 0) {
            writesAtFirstError = log->writes.load();
            // The query needs a thread of its own: made from the reporting thread, it would prove
            // nothing if the lock could be taken twice by its holder. The explicit launch policy
            // rules out a deferred call, which would not run until get().
            auto other = std::async(std::launch::async, [this] {
                int type = 0;
                uint16_t ms = 0;
                return device->GetBufferMode(&type, &ms);
            });
            lockFree = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (lockFree) other.get();
        }
        return 0;
    }
    int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
};

// Runs the whole path from refused writes to the sink: the fake stream fails, the device counts
// the failures and the core's sink receives the report.
TEST(WaveDevice, EleventhFailedWriteReportsTheDeviceErrorOutsideTheLock) {
    StreamLog log;
    log.failFrom = 1;  // the device vanished: every write fails
    // The log is declared before the device, so it is destroyed after the device and the streams
    // that refer to it.
    AudioDeviceWindowsWave device(std::make_unique<FakeWave>(log), std::make_unique<FakeMixers>(), false);
    PlayoutCore core;
    ErrorSink sink;
    sink.device = &device;
    sink.log = &log;
    core.SetSink(&sink);
    device.AttachCore(&core);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.SelectDefaultDevice(kDefaultDevice), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    ASSERT_EQ(device.StartPlayout(), 0);
    // Waits up to 2000 x 5 ms, about 10 s, and stops early on the first error. If no report comes,
    // the assertion on the error count below fails instead of the test hanging.
    for (int i = 0; i < 2000 && sink.errors == 0; ++i) compat::sleep_ms(5);
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_EQ(device.Terminate(), 0);
    ASSERT_GE(sink.errors.load(), 1);
    // Ten failures in a row are tolerated and the eleventh is reported. As the very first write
    // already fails, a total of 11 also shows that no further write slipped in before the report.
    EXPECT_EQ(sink.writesAtFirstError.load(), 11);
    EXPECT_TRUE(sink.lockFree.load());
    EXPECT_EQ(device.GetPlayoutError(), 0);  // cleared again after the report
}

// Walks through the selection states in order: nothing selected, a device that will not open, then
// one that does. The failed attempts must leave the device able to select and open again.
TEST(WaveDevice, SelectsOpensAndWritesWholeCountedBlocks) {
    StreamLog log;
    AudioDeviceWindowsWave device(std::make_unique<FakeWave>(log), std::make_unique<FakeMixers>(), false);
    PlayoutCore core;
    device.AttachCore(&core);
    // Attaching the core is enough to fix the format, before Init. At 48000 Hz, a block of 480
    // frames lasts 10 ms and holds 960 values in two channels.
    EXPECT_EQ(core.sampleRate(), 48000);
    EXPECT_EQ(core.channels(), 2);
    ASSERT_EQ(device.Init(), 0);
    EXPECT_EQ(device.InitPlayout(), -1);  // no device selected yet
    ASSERT_EQ(device.SelectDevice(1), 0);
    EXPECT_EQ(device.InitPlayout(), -1);  // that one cannot be opened
    ASSERT_EQ(device.SelectDevice(0), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    ASSERT_EQ(device.StartPlayout(), 0);
    // Starting again while already playing is accepted and reports success.
    EXPECT_EQ(device.StartPlayout(), 0);
    // Six writes are the three silent blocks plus at least three that follow them. The loop gives
    // up after about 10 s, leaving the checks below to fail.
    for (int i = 0; i < 2000 && log.writes < 6; ++i) compat::sleep_ms(5);
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_EQ(device.Terminate(), 0);
    const WavePlayoutControl control = device.ControlForTest();
    // Every written block after the three silent ones was pulled from the core.
    EXPECT_GT(device.PullTicks(), 0u);
    std::lock_guard<std::mutex> hold(log.lock);
    // Four is the smallest number that proves a block beyond the three silent ones.
    ASSERT_GE(log.blocks.size(), 4u);
    for (const auto& block : log.blocks) EXPECT_EQ(block.size(), 960u);
    // The control counts frames, not values, and includes the silent blocks: six blocks make 2880
    // written samples although they hold 5760 values.
    EXPECT_EQ(control.writtenSamples, 480u * log.blocks.size());
}

// A refused index leaves both name outputs empty, never an earlier name; a
// name (given or refused) takes one listing of the system's devices.
TEST(WaveDevice, DeviceNameClearsBothOutputsAndRefusesPastTheLastDevice) {
    StreamLog log;
    auto wave = std::make_unique<FakeWave>(log);
    // Ownership moves to the device on the next line, so this plain pointer is valid only while
    // the device lives.
    FakeWave* system = wave.get();
    AudioDeviceWindowsWave device(std::move(wave), std::make_unique<FakeMixers>(), false);
    char name[kDeviceNameBytes];
    char id[kDeviceNameBytes];
    // Drops whatever was listed during construction, so the counts below belong to the name
    // queries alone. Init is not needed for these queries.
    system->listings = 0;
    ASSERT_EQ(device.GetDeviceName(1, name, id), 0);
    EXPECT_STREQ(name, "Speakers 1");
    EXPECT_STREQ(id, "fake:1");
    // DeviceCount and DeviceName both raise the counter, so checking the range with one and then
    // reading with the other would give 2 here.
    EXPECT_EQ(system->listings, 1);
    EXPECT_EQ(device.GetDeviceName(2, name, id), -1);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(id, "");
    // The refused query adds exactly one listing to the earlier one, so the refusal must also come
    // from a single call.
    EXPECT_EQ(system->listings, 2);
    // The name buffer is required: a null one is refused even for a valid index.
    EXPECT_EQ(device.GetDeviceName(0, nullptr, id), -1);
}

// The playout thread's timer, driven by the test: each Fire() is one tick,
// and returns once the thread has handled it and waits again. Counts the
// timer (re)starts the device asks for.
class SteppedTimer final : public EngineEvent {
public:
    // Kept outside the timer because the device takes ownership of the timer while the test still
    // needs this state. It must outlive the device.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool waiting = false;
        // A tick is outstanding while posted is greater than consumed. Counting ticks rather than
        // using a flag means that one posted before the thread reaches Wait is not lost.
        int posted = 0, consumed = 0, starts = 0;
    };
    explicit SteppedTimer(Shared& shared) : s_(shared) {}
    // A Set from the device posts a tick just as Fire does, and so wakes a thread blocked in Wait.
    bool Set() override {
        std::lock_guard<std::mutex> hold(s_.lock);
        ++s_.posted;
        s_.changed.notify_all();
        return true;
    }
    bool Reset() override { return true; }
    // Ignores the timeout and never reports one: the thread moves only when a tick is posted,
    // which makes the number of its rounds exact.
    int Wait(uint32_t) override {
        std::unique_lock<std::mutex> hold(s_.lock);
        // Announced under the lock before blocking. Fire relies on this to know that the previous
        // round is over.
        s_.waiting = true;
        s_.changed.notify_all();
        s_.changed.wait(hold, [&] { return s_.posted > s_.consumed; });
        ++s_.consumed;
        // Cleared under the same lock that counts the tick as consumed, so Fire cannot see equal
        // counters together with a stale waiting flag and return before the round is done.
        s_.waiting = false;
        return kEventSignaled;
    }
    // Passes through StartTimer, so a restart is counted once, like a first start.
    bool RestartTimer(bool periodic, uint32_t ms) override { return StartTimer(periodic, ms); }
    // No real timer runs; the period is ignored and only the request is counted.
    bool StartTimer(bool, uint32_t) override {
        std::lock_guard<std::mutex> hold(s_.lock);
        ++s_.starts;
        s_.changed.notify_all();
        return true;
    }
    bool StopTimer() override { return true; }

private:
    Shared& s_;
};

// One tick: waits for the thread to sit in Wait, signals it, and waits until
// it has handled the tick and sits in Wait again.
void Fire(SteppedTimer::Shared& timer) {
    // Needs a running playout thread, as both waits are unlimited. With both counters at 3,
    // posting makes them 4 and 3; Wait takes the tick (4 and 4, not waiting), and only the
    // thread's next call to Wait satisfies the last condition.
    std::unique_lock<std::mutex> hold(timer.lock);
    timer.changed.wait(hold, [&] { return timer.waiting && timer.posted == timer.consumed; });
    ++timer.posted;
    timer.changed.notify_all();
    timer.changed.wait(hold, [&] { return timer.waiting && timer.consumed == timer.posted; });
}

// Takes the lock because the playout thread may be asking for a restart at the same time.
int Starts(SteppedTimer::Shared& timer) {
    std::lock_guard<std::mutex> hold(timer.lock);
    return timer.starts;
}

// Opening the playout lists every output device's support flags by name.
TEST(WaveDevice, InitPlayoutTracesEveryDevicesSupportFlags) {
    StreamLog log;
    AudioDeviceWindowsWave device(std::make_unique<FakeWave>(log), std::make_unique<FakeMixers>(), false);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.SelectDevice(0), 0);
    // Capturing begins after the selection, so only what InitPlayout prints is searched.
    testing::internal::CaptureStderr();
    const int opened = device.InitPlayout();
    // The capture ends before the first assertion, so a failure cannot leave stderr redirected for
    // the tests that follow.
    const std::string traced = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 0);
    EXPECT_NE(traced.find("AUDIOSDK: support flags        : 0x3f "
                          "(PITCH)(PLAYBACKRATE)(VOLUME)(LRVOLUME)(SYNC)(SAMPLEACCURATE)\n"),
              std::string::npos)
        << traced;
    // Device 1 appears as well although device 0 was selected, which shows that the listing covers
    // the system and not just the chosen device.
    EXPECT_NE(traced.find("AUDIOSDK: support flags        : 0x24 (VOLUME)(SAMPLEACCURATE)\n"), std::string::npos)
        << traced;
    EXPECT_EQ(device.Terminate(), 0);
}

TEST(WaveDevice, RestartsTheTimerAfterMoreThanFiveLateTicksAtMostTwiceInARow) {
    compat::manual_clock clock(50'000);
    // Installed before the device is created and removed after it is destroyed, so the device sees
    // only the manual time during its life.
    compat::scoped_clock_source use(clock);
    StreamLog log;
    // Declared before the device, whose timer refers to it until it is destroyed.
    SteppedTimer::Shared timer;
    AudioDeviceWindowsWave device(std::make_unique<FakeWave>(log), std::make_unique<FakeMixers>(), false,
                                  std::make_unique<SteppedTimer>(timer));
    PlayoutCore core;
    device.AttachCore(&core);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.SelectDefaultDevice(kDefaultDevice), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    // Taken after InitPlayout, so a start requested during the setup is not mistaken for the one
    // made by StartPlayout.
    const int beforeStart = Starts(timer);
    // StartPlayout runs on another thread because it needs a tick handled before it returns, and
    // that tick has to be fired from here. Calling it directly would block both sides.
    auto started = std::async(std::launch::async, [&] { return device.StartPlayout(); });
    {
        // The start request is made (it starts the timer) before the tick that primes.
        std::unique_lock<std::mutex> hold(timer.lock);
        timer.changed.wait(hold, [&] { return timer.starts > beforeStart; });
    }
    Fire(timer);  // primes the stream and starts playing
    ASSERT_EQ(started.get(), 0);
    ASSERT_TRUE(device.IsPlaying());
    // The starts made so far are subtracted below, so the rows count restarts caused by lateness
    // alone.
    const int base = Starts(timer);

    // Ticks 10 ms apart (more than 7 ms late each) against on-time 2-ms ones.
    const auto late = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // The clock moves before the tick is fired, so the thread finds the new time when it
            // wakes. In the other order the lateness would show one tick later.
            clock.advance_ms(10);
            Fire(timer);
        }
    };
    const auto onTime = [&] {
        clock.advance_ms(2);
        Fire(timer);
    };
    // The rows build on one another: the device keeps its counts from row to row, and restarts is
    // the running total since base.
    struct Step {
        const char* what;
        int lateTicks;  // then the restarts counted so far
        int restarts;
    };
    // Traced through: five late ticks bring the count to 5, the sixth to 6, which restarts the
    // timer and sets the count to -20. Another 25 bring it back to 5, and the 26th restarts again.
    // The next 60 would suffice for two more restarts, but two in a row are already spent.
    const Step rows[] = {
        {"five late ticks are tolerated", 5, 0},
        {"the sixth restarts the timer", 1, 1},
        {"after a restart the count starts at -20", 25, 1},
        {"the 26th late tick after it restarts again", 1, 2},
        {"two restarts in a row are the most", 60, 2},
    };
    for (const Step& row : rows) {
        late(row.lateTicks);
        EXPECT_EQ(Starts(timer) - base, row.restarts) << row.what;
    }
    // One on-time tick clears both counts: six late ticks restart it again.
    onTime();
    late(5);
    // Still 2 after five late ticks. The sixth one below is enough, so the on-time tick has set
    // the count to 0 and not to -20, and has lifted the limit of two.
    EXPECT_EQ(Starts(timer) - base, 2);
    late(1);
    EXPECT_EQ(Starts(timer) - base, 3);
    // An on-time tick between late ones starts the count afresh.
    onTime();
    late(3);
    onTime();
    late(5);
    // Eight late ticks have passed since the last restart, but no run of them was longer than
    // five.
    EXPECT_EQ(Starts(timer) - base, 3);

    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_EQ(device.Terminate(), 0);
}

// One mixer layout and what the manager should make of it. When volume is false, volumeId is not
// looked at.
struct MixerRow {
    const char* name;
    std::vector<std::vector<MixerLineInfo>> mixers;
    int enumerate;     // EnumerateSpeakers
    int open;          // OpenSpeaker(-2) with the stream's mixer id 0
    bool volume, mute;
    uint32_t volumeId;  // the control volume operations act on
};

TEST(WaveMixerManager, FindsTheSpeakerLineAndItsControls) {
    // Ids 11 and 12 sit on the destination line and 21 and 22 on its wave-out source, so the id
    // that receives a value tells which control was picked.
    const MixerControlInfo vol{11, kMixerControlVolume, 1}, mute{12, kMixerControlMute, 1};
    const MixerControlInfo srcVol{21, kMixerControlVolume, 1}, srcMute{22, kMixerControlMute, 1};
    const MixerLineInfo waveSource = Line(20, kMixerSrcWaveOut, {srcVol, srcMute});
    const MixerLineInfo micSource = Line(30, kMixerSrcMicrophone, {{31, kMixerControlVolume, 1}});
    // The two controls are looked up separately: in the second row the line supplies the mute
    // while the volume comes from its source, id 21. A usable line is enough for enumeration and
    // opening to succeed even without a volume. The last row refuses 41 mixers, though each of
    // them alone would be accepted.
    const std::vector<MixerRow> rows = {
        {"speakers with both controls", {{Line(10, kMixerDstSpeakers, {vol, mute}, {waveSource})}}, 0, 0, true, true, 11},
        {"volume only on the wave-out source", {{Line(10, kMixerDstSpeakers, {mute}, {waveSource})}}, 0, 0, true, true, 21},
        {"headphones", {{Line(10, kMixerDstHeadphones, {vol}, {micSource})}}, 0, 0, true, false, 11},
        {"a microphone source gives no volume", {{Line(10, kMixerDstSpeakers, {}, {micSource})}}, 0, 0, false, false, 0},
        {"wave-in destination only", {{Line(10, kMixerDstWaveIn, {vol}, {waveSource})}}, -1, -1, false, false, 0},
        {"disconnected speakers", {{Line(10, kMixerDstSpeakers, {vol}, {waveSource}, kMixerLineActive | kMixerLineDisconnected)}},
         -1, -1, false, false, 0},
        {"inactive line", {{Line(10, kMixerDstSpeakers, {vol}, {waveSource}, 0)}}, -1, -1, false, false, 0},
        {"no connections", {{Line(10, kMixerDstSpeakers, {vol})}}, -1, -1, false, false, 0},
        {"no mixer at all", {}, -1, -1, false, false, 0},
        {"41 mixers", std::vector<std::vector<MixerLineInfo>>(41, {Line(10, kMixerDstSpeakers, {vol}, {waveSource})}), -1,
         -1, false, false, 0},
    };
    for (const MixerRow& row : rows) {
        SCOPED_TRACE(row.name);
        StreamLog log;
        FakeWave wave(log);
        FakeMixers mixers;
        mixers.mixers = row.mixers;
        MixerManager manager(mixers, wave, nullptr);
        EXPECT_EQ(manager.EnumerateSpeakers(), row.enumerate);
        EXPECT_EQ(manager.OpenSpeaker(kDefaultDevice), row.open);
        EXPECT_EQ(manager.VolumeAvailable(), row.volume);
        EXPECT_EQ(manager.MuteAvailable(), row.mute);
        uint32_t value = 0;
        if (row.volume) {
            ASSERT_EQ(manager.SetSpeakerVolume(1234), 0);
            // Read from the fake's table and not through the manager, which proves that the value
            // went to the expected control.
            EXPECT_EQ(mixers.values[row.volumeId], 1234u);
            ASSERT_EQ(manager.GetSpeakerVolume(&value), 0);
            EXPECT_EQ(value, 1234u);
            ASSERT_EQ(manager.GetMaxSpeakerVolume(&value), 0);
            EXPECT_EQ(value, 65535u);
        } else {
            EXPECT_EQ(manager.SetSpeakerVolume(1234), -1);
            EXPECT_EQ(manager.GetSpeakerVolume(&value), -1);
        }
        // Closing succeeds only if the opening did, so the rows without a usable line return -1
        // already here.
        EXPECT_EQ(manager.CloseSpeaker(), row.open == 0 ? 0 : -1);
        EXPECT_EQ(manager.CloseSpeaker(), -1);  // nothing open any more
        EXPECT_EQ(manager.SetSpeakerVolume(1), -1);
    }
}

TEST(WaveMixerManager, OpensTheMixerOfTheSelectedStreamAndReadsSourceMute) {
    const MixerControlInfo vol{11, kMixerControlVolume, 1}, mute{12, kMixerControlMute, 1};
    const MixerLineInfo waveSource = Line(20, kMixerSrcWaveOut, {{22, kMixerControlMute, 1}});
    StreamLog log;
    log.mixerId = 1;  // the stream belongs to the second mixer
    FakeWave wave(log);
    FakeMixers mixers;
    // The two mixers differ only in the line's own mute, id 12, which the second one has.
    mixers.mixers = {{Line(10, kMixerDstSpeakers, {vol}, {waveSource})},
                     {Line(10, kMixerDstSpeakers, {vol, mute}, {waveSource})}};
    MixerManager manager(mixers, wave, nullptr);
    ASSERT_EQ(manager.EnumerateSpeakers(), 0);
    // The uint16_t argument selects by index, unlike the signed value used for a default device.
    // The manager opens that stream to ask for its mixer, which is 1 here.
    ASSERT_EQ(manager.OpenSpeaker(uint16_t{0}), 0);
    EXPECT_EQ(mixers.opened, 1);
    // Starts as true so that the false expected below must have been written by the call.
    bool muted = true;
    ASSERT_EQ(manager.GetSpeakerMute(&muted), 0);
    EXPECT_FALSE(muted);
    // The line is not muted but its wave-out source is.
    mixers.values[22] = 1;
    // Either mute is enough: id 12 on the line is still 0, but id 22 on the source is 1, so the
    // speaker counts as muted.
    ASSERT_EQ(manager.GetSpeakerMute(&muted), 0);
    EXPECT_TRUE(muted);
    ASSERT_EQ(manager.SetSpeakerMute(true), 0);
    // Setting goes to the line's own mute when there is one.
    EXPECT_EQ(mixers.values[12], 1u);
    // A stream that cannot be opened: the default mixer (0).
    std::vector<std::string> traces;
    MixerManager traced(mixers, wave, [&](const std::string& line) { traces.push_back(line); });
    ASSERT_EQ(traced.EnumerateSpeakers(), 0);
    // The fake refuses device 1 with "busy". The manager traces this text and still succeeds,
    // using mixer 0 instead of the stream's mixer.
    ASSERT_EQ(traced.OpenSpeaker(uint16_t{1}), 0);
    EXPECT_EQ(mixers.opened, 0);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], "Error details: busy");
    traces.clear();
    traced.DumpAll();
    // The first line gives three entries (flags, component, media type) and its first control, the
    // volume, three more.
    ASSERT_GE(traces.size(), 6u);
    EXPECT_EQ(traces[0], "status & support flags : 0x1 (ACTIVE DESTINATION)");
    EXPECT_EQ(traces[1], "component type         : 0x4 (DST_SPEAKERS)");
    EXPECT_EQ(traces[2], "media device type      : 0x0 (UNDEFINED)");
    // The class is the top hexadecimal digit of the control type: 0x50030001 gives 0x50000000.
    EXPECT_EQ(traces[3], "class type             : 0x50000000 (CT_CLASS_FADER)");
    EXPECT_EQ(traces[4], "control type           : 0x50030001 (CONTROLTYPE_VOLUME)");
    EXPECT_EQ(traces[5], "control support flags  : 0x1 (CONTROLF_UNIFORM)");
}

// The listing names every mixer constant by its Windows name without the
// common prefix; the values are those of the Windows mixer headers.
// The input side: the wave-in line of each mixer, its controls and those of
// the microphone source its multiplexer selects (or its first source).
TEST(WaveMixerManager, FindsTheWaveInLineAndTheSelectedMicrophone) {
    // The id 30 links this control to its entry in the fake's selection table.
    const MixerControlInfo mux{30, kMixerControlMux, 0};
    // Listed ahead of the microphone with a volume of its own, so simply taking the first source
    // would yield id 41 instead of 51.
    const MixerLineInfo line = Line(40, 4098u, {{41, kMixerControlVolume, 1}});
    const MixerLineInfo mic = Line(50, kMixerSrcMicrophone, {{51, kMixerControlVolume, 1}, {52, kMixerControlMute, 1},
                                                            {53, kMixerControlLoudness, 0}});
    // Its only control is an on/off switch, which is expected to serve as the boost, just as the
    // loudness control does on the other microphone.
    const MixerLineInfo micFirst = Line(60, kMixerSrcMicrophone, {{61, kMixerControlOnOff, 0}});
    FakeMixers mixers;
    mixers.mixers = {
        // Mixer 0: speakers only.
        {Line(10, kMixerDstSpeakers, {{11, kMixerControlVolume, 1}})},
        // Mixer 1: a disconnected wave-in line first, then one whose only
        // control is the multiplexer, selecting the microphone (item 1).
        {Line(20, kMixerDstWaveIn, {}, {line}, kMixerLineActive | kMixerLineDisconnected),
         Line(21, kMixerDstWaveIn, {mux}, {line, mic})},
        // Mixer 2: a wave-in line with a mute of its own; its first source.
        {Line(22, kMixerDstWaveIn, {{23, kMixerControlMute, 1}}, {micFirst, mic})},
    };
    mixers.lists[30] = {{40, 50}, 1};
    StreamLog log;
    FakeWave wave(log);
    std::vector<std::string> traces;
    MixerManager manager(mixers, wave, [&](const std::string& t) { traces.push_back(t); });
    // Succeeds although mixer 0 has no wave-in line; its record merely stays empty.
    ASSERT_EQ(manager.EnumerateMicrophones(), 0);

    struct Expected {
        bool line;
        uint32_t lineId, volume, mute, boost;
        bool volumeFound, muteFound, boostFound;
    } const expected[] = {
        {false, 0, 0, 0, 0, false, false, false},
        {true, 21, 51, 52, 53, true, true, true},
        {true, 22, 0, 23, 61, false, true, true},
    };
    for (int i = 0; i < 3; ++i) {
        const MixerManager::MicrophoneRecord& r = manager.Microphone(i);
        const Expected& e = expected[i];
        EXPECT_EQ(r.lineFound, e.line) << i;
        EXPECT_EQ(r.lineId, e.lineId) << i;
        EXPECT_EQ(r.volumeFound, e.volumeFound) << i;
        // An id stays 0 when its control was not found, so the found flag has to be checked before
        // the id is used.
        EXPECT_EQ(r.volumeId, e.volume) << i;
        EXPECT_EQ(r.muteFound, e.muteFound) << i;
        EXPECT_EQ(r.muteId, e.mute) << i;
        EXPECT_EQ(r.boostFound, e.boostFound) << i;
        EXPECT_EQ(r.boostId, e.boost) << i;
    }

    // Nothing open: every operation refuses.
    uint32_t value = 0;
    bool flag = false;
    // Enumeration has filled the records but opened nothing, so even the controls it found cannot
    // be used yet.
    EXPECT_EQ(manager.CloseMicrophone(), -1);
    EXPECT_EQ(manager.SetMicrophoneVolume(5), -1);
    EXPECT_EQ(manager.GetMicrophoneMute(&flag), -1);
    EXPECT_EQ(manager.GetSelectedMicrophone(&value), -1);

    wave.waveInMixer = 1;
    ASSERT_EQ(manager.OpenMicrophone(uint16_t{0}), 0);
    EXPECT_TRUE(manager.MicrophoneOpen());
    // The mixer index comes from the wave-in device's answer, not from the device index, which is
    // 0.
    EXPECT_EQ(mixers.opened, 1);
    ASSERT_EQ(manager.SetMicrophoneVolume(1234), 0);
    EXPECT_EQ(mixers.values[51], 1234u);
    ASSERT_EQ(manager.GetMicrophoneVolume(&value), 0);
    EXPECT_EQ(value, 1234u);
    ASSERT_EQ(manager.GetMaxMicrophoneVolume(&value), 0);
    EXPECT_EQ(value, 65535u);
    uint16_t step = 0;
    ASSERT_EQ(manager.GetMicrophoneVolumeStep(&step), 0);
    // The step is the third value of the fake's bounds, handed on as it is.
    EXPECT_EQ(step, 100);
    ASSERT_EQ(manager.SetMicrophoneMute(true), 0);
    EXPECT_EQ(mixers.values[52], 1u);
    ASSERT_EQ(manager.GetMicrophoneMute(&flag), 0);
    EXPECT_TRUE(flag);
    ASSERT_EQ(manager.SetMicrophoneBoost(true), 0);
    // The boost is written to the loudness control, id 53.
    EXPECT_EQ(mixers.values[53], 1u);
    ASSERT_EQ(manager.GetMicrophoneBoost(&flag), 0);
    EXPECT_TRUE(flag);
    ASSERT_EQ(manager.GetSelectedMicrophone(&value), 0);
    // The result is the line id of the selected item and not its position in the list.
    EXPECT_EQ(value, 50u);
    // Changes the selection behind the manager's back. The new answer without another enumeration
    // shows that the list is read at the time of the call.
    mixers.lists[30].second = 0;
    ASSERT_EQ(manager.GetSelectedMicrophone(&value), 0);
    EXPECT_EQ(value, 40u);

    // A mixer without a wave-in line, and a device whose mixer cannot be told
    // (traced, the default mixer 0, which has no wave-in line).
    wave.waveInMixer = 0;
    EXPECT_EQ(manager.OpenMicrophone(-2), -1);
    // Mixer 1 was open until now; a failed opening does not leave the earlier microphone in use.
    EXPECT_FALSE(manager.MicrophoneOpen());
    EXPECT_EQ(manager.OpenMicrophone(uint16_t{1}), -1);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "Error details: no driver answer");

    // Closing clears the record until the next enumeration.
    wave.waveInMixer = 2;
    // Mixer 2 has a wave-in line, so it opens even though it lacks a volume; the operations that
    // need a missing control then fail one by one.
    ASSERT_EQ(manager.OpenMicrophone(-1), 0);
    ASSERT_EQ(manager.SetMicrophoneVolume(1), -1) << "mixer 2 has no volume";
    EXPECT_EQ(manager.GetSelectedMicrophone(&value), -1) << "no multiplexer";
    ASSERT_EQ(manager.CloseMicrophone(), 0);
    EXPECT_FALSE(manager.Microphone(2).lineFound);
    EXPECT_EQ(mixers.opened, -1);

    FakeMixers none;
    MixerManager empty(none, wave, nullptr);
    // Without a single mixer the enumeration itself fails, unlike the case of one mixer without a
    // wave-in line.
    EXPECT_EQ(empty.EnumerateMicrophones(), -1);
}

TEST(WaveMixerManager, ListingNamesEveryControlTypeClassAndMediaType) {
    // Each row gives a type, then the class and name expected for it. The class keeps only the top
    // digit, so 0x21010000 still belongs to 0x20000000. A type that is not known, such as
    // 0x50030009, keeps its class but is named INVALID.
    const struct {
        uint32_t type;
        const char* klass;
        const char* name;
    } kControls[] = {
        {0x00000000, "0x0 (CT_CLASS_CUSTOM)", "(CONTROLTYPE_CUSTOM)"},
        {0x10010000, "0x10000000 (CT_CLASS_METER)", "(CONTROLTYPE_BOOLEANMETER)"},
        {0x10020000, "0x10000000 (CT_CLASS_METER)", "(CONTROLTYPE_SIGNEDMETER)"},
        {0x10020001, "0x10000000 (CT_CLASS_METER)", "(CONTROLTYPE_PEAKMETER)"},
        {0x10030000, "0x10000000 (CT_CLASS_METER)", "(CONTROLTYPE_UNSIGNEDMETER)"},
        {0x20010000, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_BOOLEAN)"},
        {0x20010001, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_ONOFF)"},
        {0x20010002, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_MUTE)"},
        {0x20010003, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_MONO)"},
        {0x20010004, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_LOUDNESS)"},
        {0x20010005, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_STEREOENH)"},
        {0x20012277, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_BASS_BOOST)"},
        {0x21010000, "0x20000000 (CT_CLASS_SWITCH)", "(CONTROLTYPE_BUTTON)"},
        {0x30040000, "0x30000000 (CT_CLASS_NUMBER)", "(CONTROLTYPE_DECIBELS)"},
        {0x30020000, "0x30000000 (CT_CLASS_NUMBER)", "(CONTROLTYPE_SIGNED)"},
        {0x30030000, "0x30000000 (CT_CLASS_NUMBER)", "(CONTROLTYPE_UNSIGNED)"},
        {0x30050000, "0x30000000 (CT_CLASS_NUMBER)", "(CONTROLTYPE_PERCENT)"},
        {0x40020000, "0x40000000 (CT_CLASS_SLIDER)", "(CONTROLTYPE_SLIDER)"},
        {0x40020001, "0x40000000 (CT_CLASS_SLIDER)", "(CONTROLTYPE_PAN)"},
        {0x40020002, "0x40000000 (CT_CLASS_SLIDER)", "(CONTROLTYPE_QSOUNDPAN)"},
        {0x50030000, "0x50000000 (CT_CLASS_FADER)", "(CONTROLTYPE_FADER)"},
        {0x50030001, "0x50000000 (CT_CLASS_FADER)", "(CONTROLTYPE_VOLUME)"},
        {0x50030002, "0x50000000 (CT_CLASS_FADER)", "(CONTROLTYPE_BASS)"},
        {0x50030003, "0x50000000 (CT_CLASS_FADER)", "(CONTROLTYPE_TREBLE)"},
        {0x50030004, "0x50000000 (CT_CLASS_FADER)", "(CONTROLTYPE_EQUALIZER)"},
        {0x60030000, "0x60000000 (CT_CLASS_TIME)", "(CONTROLTYPE_MICROTIME)"},
        {0x61030000, "0x60000000 (CT_CLASS_TIME)", "(CONTROLTYPE_MILLITIME)"},
        {0x70010000, "0x70000000 (CT_CLASS_LIST)", "(CONTROLTYPE_SINGLESELECT)"},
        {0x70010001, "0x70000000 (CT_CLASS_LIST)", "(CONTROLTYPE_MUX)"},
        {0x71010000, "0x70000000 (CT_CLASS_LIST)", "(CONTROLTYPE_MULTIPLESELECT)"},
        {0x71010001, "0x70000000 (CT_CLASS_LIST)", "(CONTROLTYPE_MIXER)"},
        {0x50030009, "0x50000000 (CT_CLASS_FADER)", "(INVALID)"},
        {0x80000000, "0x80000000 (CT_CLASS_LIST)", "(INVALID)"},
    };
    std::vector<MixerControlInfo> controls;
    // The same flags for all of them: 0x80000003 is 0x1 + 0x2 + 0x80000000, the three names
    // expected below. The shared id 1 does no harm, as the listing does not show ids.
    for (const auto& c : kControls) controls.push_back({1, c.type, 0x80000003u});
    // The last value, 5, lies just past the named media types and checks the fallback.
    const uint32_t kMedia[] = {0, 1, 2, 3, 4, 5};
    const char* const kMediaNames[] = {"(UNDEFINED)", "(WAVEOUT)", "(WAVEIN)", "(MIDIOUT)", "(MIDIIN)", "(INVALID)"};
    FakeMixers mixers;
    std::vector<MixerLineInfo> lines;
    for (uint32_t m : kMedia) {
        // Only the first line carries controls, which keeps the others at three entries each and
        // the positions below easy to compute.
        MixerLineInfo line = Line(m, kMixerDstSpeakers, m == 0 ? controls : std::vector<MixerControlInfo>{});
        line.targetType = m;
        lines.push_back(line);
    }
    mixers.mixers = {lines};
    StreamLog log;
    FakeWave wave(log);
    std::vector<std::string> traces;
    MixerManager manager(mixers, wave, [&](const std::string& line) { traces.push_back(line); });
    // The listing needs neither an enumeration nor an open mixer beforehand.
    manager.DumpAll();
    // Line 0: flags, component, media, then three lines per control.
    ASSERT_EQ(traces.size(), 3 * std::size(kMedia) + 3 * std::size(kControls));
    // Control i takes the entries 3 + 3i to 5 + 3i, after the first line's own three: control 0
    // has 3 to 5 and control 1 has 6 to 8.
    for (size_t i = 0; i < std::size(kControls); ++i) {
        EXPECT_EQ(traces[3 + 3 * i], std::string("class type             : ") + kControls[i].klass);
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%x ", kControls[i].type);
        EXPECT_EQ(traces[4 + 3 * i], std::string("control type           : ") + hex + kControls[i].name);
        EXPECT_EQ(traces[5 + 3 * i],
                  "control support flags  : 0x80000003 (CONTROLF_UNIFORM)(CONTROLF_MULTIPLE)(CONTROLF_DISABLED)");
    }
    // First entry of the second line. With 33 controls this is 3 + 99 = 102, and its media type is
    // two further on, at 104.
    size_t at = 3 + 3 * std::size(kControls);
    EXPECT_EQ(traces[2], "media device type      : 0x0 (UNDEFINED)");
    for (size_t m = 1; m < std::size(kMedia); ++m, at += 3) {
        char expected[64];
        std::snprintf(expected, sizeof(expected), "media device type      : 0x%x %s", kMedia[m], kMediaNames[m]);
        EXPECT_EQ(traces[at + 2], expected);
    }
}

}  // namespace
}  // namespace simpleWren
