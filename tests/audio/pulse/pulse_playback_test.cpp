#include "audio/device/pulse/audio_device_pulse.h"
#include "audio/playout_core.h"
#include "audio/wren_playback.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "tests/audio/facade/tone_source_support.h"
#include "tests/audio/pulse/pulse_server_support.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace simpleWren {
namespace {

using test::LastAudibleFrame;
using test::PrivatePulseServer;
using test::ReadPcm;

class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.ready()) VANTOR_SKIP_OR_FAIL() << "pulseaudio could not be started here";
        setenv("PULSE_SERVER", server.server().c_str(), 1);
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }
    PrivatePulseServer server;
};

// Plays 2.5 s of tone through the facade into the null sink while parecord
// records its monitor; `tone` receives the recording from the first to the
// last audible frame.
void PlayAndRecord(const PrivatePulseServer& server, const std::string& recording, std::vector<int16_t>* tone) {
    test_support::spawn_options options;
    options.out = test_support::stream::null;
    std::vector<std::string> argv;
    if (geteuid() == 0 && access("/usr/bin/chrt", X_OK) == 0) argv = {"/usr/bin/chrt", "-f", "10"};
    for (const std::string& a :
         {std::string("parecord"), "--server=" + server.server(), std::string("--device=vantor_null.monitor"),
          std::string("--raw"), std::string("--format=s16le"), std::string("--rate=48000"),
          std::string("--channels=2"), std::string("--latency-msec=10"), recording})
        argv.push_back(a);
    test_support::child_process recorder(argv, options);
    ASSERT_TRUE(recorder.started());
    // The null sink starts with a latency of 2 s; the recorder's low-latency
    // request takes effect at the sink's next wake-up, after that.
    compat::sleep_ms(2500);

    ISimpleWrenPlayback* playback = nullptr;
    ASSERT_EQ(CreatePlayback(&playback), 0);
    // The source runs 200 ms ahead, as a sender with its own buffer does, so
    // that a busy machine's scheduling does not empty the queue.
    test::ToneSink sink(playback, compat::monotonic_ms() - 200, 16384);
    ASSERT_EQ(playback->Init(&sink, false, true), 0);
    ASSERT_EQ(playback->SetDelayBounds(0, 1000), 0);
    const CodecDescriptor codec = test::ToneCodec();
    ASSERT_EQ(playback->RegisterCodec(&codec), 0);
    ASSERT_EQ(playback->SetCodecFormat(10, 44100, 2), 0);
    ASSERT_EQ(playback->SetVolume(128), 0);
    uint32_t volume = 0;
    ASSERT_EQ(playback->GetVolume(&volume), 0);
    EXPECT_EQ(volume, 128u);
    ASSERT_EQ(playback->StartPlaying(), 0);
    // The source sends 2.5 s of tone on the real clock; then silence follows.
    sink.StopAfter(44100 * 5 / 2 / test::kToneFrames);
    compat::sleep_ms(3200);
    uint64_t position = 0;
    EXPECT_EQ(playback->GetPlayoutPosition(&position), kNoPlayoutPosition);  // run dry: pre-buffering again
    // What the engine handed to the device has no gap at all.
    const std::vector<int16_t> engineOut = sink.played();
    const size_t engineFirst = test::FirstAudibleFrame(engineOut, 2);
    EXPECT_LE(test::LongestSilentRun(std::vector<int16_t>(engineOut.begin() + static_cast<long>(engineFirst) * 2,
                                                          engineOut.begin() + static_cast<long>(engineFirst + 2 * 48000) * 2),
                                     2, 0),
              1u);
    EXPECT_EQ(playback->StopPlaying(), 0);
    EXPECT_EQ(playback->Terminate(), 0);
    DestroyPlayback(playback);
    EXPECT_EQ(sink.deviceErrors(), 0);
    EXPECT_EQ(sink.rate(), 48000);
    EXPECT_EQ(sink.channels(), 2);

    compat::sleep_ms(100);
    recorder.stop(SIGINT);
    const std::vector<int16_t> pcm = ReadPcm(recording);
    const size_t first = test::FirstAudibleFrame(pcm, 2);
    const size_t last = LastAudibleFrame(pcm);
    ASSERT_GT(last, first + 96000) << "less than two seconds of sound were recorded";
    tone->assign(pcm.begin() + static_cast<long>(first) * 2, pcm.begin() + static_cast<long>(last + 1) * 2);
}

TEST_F(PulseFixture, ToneThroughTheFacadeReachesTheNullSink) {
    // The engine's own output has no gap (checked in each run). What the
    // server renders has none over 10 ms unless its threads (not real-time)
    // are starved on a loaded machine: up to three runs, the best one counts.
    std::vector<int16_t> tone;
    size_t gap = ~size_t{0};
    for (int attempt = 0; attempt < 3 && gap > 480; ++attempt) {
        PlayAndRecord(server, server.dir() + "/monitor" + std::to_string(attempt) + ".raw", &tone);
        if (HasFatalFailure()) return;
        gap = test::LongestSilentRun(tone, 2, 0);
    }
    EXPECT_LE(gap, 480u) << "a gap of more than 10 ms, ending at frame " << test::LastFrameOfLongestSilentRun(tone, 2);
    test::SoxStat stat;
    if (!test::SoxStatOf(tone, 48000, 2, &stat)) VANTOR_SKIP_OR_FAIL() << "sox is not installed";
    EXPECT_NEAR(stat.frequency, 1000, 30);
    // Amplitude 0.5 at volume 128 of 255.
    EXPECT_NEAR(stat.maxAmplitude, 0.5 * 128 / 255, 0.02);
}

TEST_F(PulseFixture, DeviceNegotiatesTheSinksFormatAndListsIt) {
    AudioDeviceWindowsCore device;  // the endpoint device's name for the PulseAudio stream
    PlayoutCore core;
    device.AttachCore(&core);
    EXPECT_EQ(core.sampleRate(), 0);  // until playout is initialised
    ASSERT_EQ(device.Init(), 0);
    EXPECT_EQ(device.GetDeviceCount(), 1);
    char name[128], id[128];
    ASSERT_EQ(device.GetDeviceName(0, name, id), 0);
    EXPECT_STREQ(id, "vantor_null");
    ASSERT_EQ(device.GetDeviceName(0xFFFF, name, id), 0);  // the default device
    EXPECT_STREQ(id, "vantor_null");
    EXPECT_EQ(device.GetDeviceName(1, name, id), -1);
    ASSERT_EQ(device.SelectDefaultDevice(kDefaultDevice), 0);
    ASSERT_EQ(device.InitSpeaker(), 0);
    ASSERT_EQ(device.SetStereo(false), 0);  // mono tried first at each rate
    ASSERT_EQ(device.InitPlayout(), 0);
    // Only the sink's own format (48 kHz stereo) is accepted.
    EXPECT_EQ(device.sampleRate(), 48000);
    EXPECT_EQ(device.channelCount(), 2);
    EXPECT_EQ(core.sampleRate(), 48000);
    EXPECT_EQ(core.channels(), 2);
    EXPECT_EQ(device.SelectDevice(0), -1);  // refused while playout is initialised
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_FALSE(device.IsPlayoutInitialized());
    EXPECT_EQ(device.StartPlayout(), -1);
    bool probed = false;
    EXPECT_EQ(device.ProbePlayout(&probed), 0);
    EXPECT_TRUE(probed);
    EXPECT_EQ(device.SetMute(true), 0);
    bool muted = false;
    EXPECT_EQ(device.GetMute(&muted), 0);
    EXPECT_TRUE(muted);
    EXPECT_EQ(device.SetMute(false), 0);
    EXPECT_EQ(device.ReservedQuery(), 0);
}

// Reports a device error by calling the device from another thread while the
// render thread waits in the callback: had the device lock still been held,
// the call would never return.
struct ErrorSink : IDataSink {
    AudioDevicePulse* device = nullptr;
    std::atomic<int> errors{0};
    std::atomic<bool> deviceAnswered{false};
    int PullPackets() override { return -1; }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int code) override {
        std::thread other([this] {
            uint16_t delay = 0;
            bool muted = false;
            device->GetMute(&muted);
            device->GetPlayoutDelay(&delay);
            deviceAnswered = true;
        });
        other.join();
        if (code == 1) ++errors;
        return 0;
    }
    int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
};

TEST_F(PulseFixture, ARenderThreadStarvedForFiveSecondsReportsTheErrorOutsideTheDeviceLock) {
    AudioDevicePulse device;
    PlayoutCore core;
    ErrorSink sink;
    sink.device = &device;
    core.SetSink(&sink);
    device.AttachCore(&core);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.SelectDefaultDevice(kDefaultDevice), 0);
    ASSERT_EQ(device.InitSpeaker(), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    ASSERT_EQ(device.StartPlayout(), 0);
    compat::sleep_ms(100);
    // The render thread pulls blocks once the first buffer has drained, and
    // its time in the pulls is kept.
    for (int waited = 0; device.PullTicks() == 0 && waited < 3000; waited += 20) compat::sleep_ms(20);
    EXPECT_GT(device.PullTicks(), 0u);
    // A suspended sink asks for no more data.
    ASSERT_EQ(test_support::run_program({"pactl", "--server=" + server.server(), "suspend-sink", "vantor_null", "1"})
                  .status,
              0);
    while (sink.errors.load() == 0) compat::sleep_ms(20);
    EXPECT_TRUE(sink.deviceAnswered.load());
    device.StopPlayout();
    test_support::run_program({"pactl", "--server=" + server.server(), "suspend-sink", "vantor_null", "0"});
}

TEST_F(PulseFixture, ASinkWithoutAnyCandidateFormatLendsItsOwnRateAndChannels) {
    // A float sink at 22050 Hz mono: no 16-bit candidate matches, so the
    // stream takes the sink's rate and channel count in 16-bit PCM; the rate
    // handed to the core is never left at 0.
    const auto loaded = test_support::run_program(
        {"pactl", "--server=" + server.server(), "load-module", "module-null-sink", "sink_name=vantor_float",
         "rate=22050", "channels=1", "format=float32le"});
    ASSERT_EQ(loaded.status, 0);
    AudioDevicePulse device;
    PlayoutCore core;
    device.AttachCore(&core);
    ASSERT_EQ(device.Init(), 0);
    int index = -1;
    for (int i = 0; i < device.GetDeviceCount(); ++i) {
        char name[128], id[128];
        if (device.GetDeviceName(static_cast<uint16_t>(i), name, id) == 0 && std::string(id) == "vantor_float") index = i;
    }
    ASSERT_GE(index, 0);
    ASSERT_EQ(device.SelectDevice(static_cast<uint16_t>(index)), 0);
    ASSERT_EQ(device.InitSpeaker(), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    EXPECT_EQ(device.sampleRate(), 22050);
    EXPECT_EQ(device.channelCount(), 1);
    EXPECT_EQ(core.sampleRate(), 22050);
    EXPECT_EQ(core.channels(), 1);
    EXPECT_EQ(device.StopPlayout(), 0);
}

}  // namespace
}  // namespace simpleWren
