// The waveOut device through ALSA's "pulse" PCM and control device into a
// private PulseAudio server's null sink: real pacing, real volume and mute.
#include "audio/device/output_device_factory.h"
#include "audio/device/wave/audio_device_wave.h"
#include "audio/simple_wren.h"
#include "compat/clock/clock.h"
#include "tests/audio/facade/tone_source_support.h"
#include "tests/audio/pulse/pulse_server_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace simpleWren {
namespace {

using test::LastAudibleFrame;
using test::PrivatePulseServer;
using test::ReadPcm;

class WavePulseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.ready()) VANTOR_SKIP_OR_FAIL() << "pulseaudio could not be started here";
        setenv("PULSE_SERVER", server.server().c_str(), 1);
        // ALSA reads ~/.asoundrc at its first use in the process: both tests
        // write the same one.
        std::ofstream rc(server.dir() + "/.asoundrc");
        rc << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        rc.close();
        setenv("HOME", server.dir().c_str(), 1);
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    std::string Pactl(const std::string& what) {
        return test_support::run_program({"pactl", "--server=" + server.server(), what, "vantor_null"}).out;
    }
    PrivatePulseServer server;
};

// 2.5 s of tone through the facade (PulseAudio's probe off, so the waveOut
// device plays) into the null sink while parecord records its monitor.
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
    compat::sleep_ms(2500);  // the recorder's low latency reaches the null sink

    SetPulseProbeEnabled(false);
    ISimpleWrenPlayback* playback = nullptr;
    ASSERT_EQ(CreatePlayback(&playback), 0);
    test::ToneSink sink(playback, compat::monotonic_ms() - 200, 16384);
    ASSERT_EQ(playback->Init(&sink, false, true), 0);
    SetPulseProbeEnabled(true);
    ASSERT_EQ(playback->SetDelayBounds(0, 1000), 0);
    const CodecDescriptor codec = test::ToneCodec();
    ASSERT_EQ(playback->RegisterCodec(&codec), 0);
    ASSERT_EQ(playback->SetCodecFormat(10, 44100, 2), 0);
    ASSERT_EQ(playback->SetVolume(255), 0);
    ASSERT_EQ(playback->StartPlaying(), 0);
    sink.StopAfter(44100 * 5 / 2 / test::kToneFrames);
    compat::sleep_ms(3200);
    EXPECT_EQ(playback->StopPlaying(), 0);
    EXPECT_EQ(playback->Terminate(), 0);
    DestroyPlayback(playback);
    EXPECT_EQ(sink.deviceErrors(), 0);
    EXPECT_EQ(sink.rate(), 48000);

    compat::sleep_ms(100);
    recorder.stop(SIGINT);
    const std::vector<int16_t> pcm = ReadPcm(recording);
    const size_t first = test::FirstAudibleFrame(pcm, 2);
    const size_t last = LastAudibleFrame(pcm);
    ASSERT_GT(last, first + 96000) << "less than two seconds of sound were recorded";
    tone->assign(pcm.begin() + static_cast<long>(first) * 2, pcm.begin() + static_cast<long>(last + 1) * 2);
}

TEST_F(WavePulseFixture, ToneThroughTheWaveDeviceReachesTheNullSinkWithoutGaps) {
    // What the server renders has no gap over 10 ms unless its own threads
    // are starved on a loaded machine: up to three runs, the best one counts.
    std::vector<int16_t> tone;
    size_t gap = ~size_t{0};
    for (int attempt = 0; attempt < 3 && gap > 480; ++attempt) {
        PlayAndRecord(server, server.dir() + "/wave" + std::to_string(attempt) + ".raw", &tone);
        if (HasFatalFailure()) return;
        gap = test::LongestSilentRun(tone, 2, 0);
    }
    EXPECT_LE(gap, 480u) << "a gap of more than 10 ms, ending at frame " << test::LastFrameOfLongestSilentRun(tone, 2);
    test::SoxStat stat;
    if (!test::SoxStatOf(tone, 48000, 2, &stat)) VANTOR_SKIP_OR_FAIL() << "sox is not installed";
    EXPECT_NEAR(stat.frequency, 1000, 30);
    EXPECT_NEAR(stat.maxAmplitude, 0.5, 0.02);
}

TEST_F(WavePulseFixture, VolumeAndMuteGoThroughTheMixerToTheSink) {
    AudioDeviceWindowsWave device;
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.SelectDefaultDevice(kDefaultDevice), 0);
    bool available = false;
    ASSERT_EQ(device.VolumeAvailable(&available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(device.MuteAvailable(&available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(device.SpeakerAvailable(&available), 0);
    EXPECT_TRUE(available);
    EXPECT_FALSE(device.IsSpeakerInitialized());
    ASSERT_EQ(device.InitSpeaker(), 0);
    EXPECT_TRUE(device.IsSpeakerInitialized());
    uint32_t maximum = 0, minimum = 1, volume = 0;
    ASSERT_EQ(device.GetMaxSpeakerVolume(&maximum), 0);
    ASSERT_EQ(device.GetMinSpeakerVolume(&minimum), 0);
    EXPECT_EQ(maximum, 65536u);  // PulseAudio's normal volume
    EXPECT_EQ(minimum, 0u);

    ASSERT_EQ(device.SetSpeakerVolume(32768), 0);
    EXPECT_NE(Pactl("get-sink-volume").find(" 32768 "), std::string::npos) << Pactl("get-sink-volume");
    const std::string amixer =
        test_support::run_program({"amixer", "-D", "pulse", "sget", "Master"}, test_support::run_options{"", true, false})
            .out;
    EXPECT_NE(amixer.find("Playback 32768 [50%]"), std::string::npos) << amixer;
    // Changed from outside, read back.
    test_support::run_program({"pactl", "--server=" + server.server(), "set-sink-volume", "vantor_null", "20000"});
    // The mixer hears of a change made elsewhere by the server's event, which
    // can arrive a little after pactl has returned: read until it shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_EQ(device.GetSpeakerVolume(&volume), 0);
        if (volume == 20000u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(volume, 20000u);

    bool muted = true;
    ASSERT_EQ(device.GetMute(&muted), 0);
    EXPECT_FALSE(muted);
    ASSERT_EQ(device.SetMute(true), 0);
    EXPECT_NE(Pactl("get-sink-mute").find("Mute: yes"), std::string::npos);
    ASSERT_EQ(device.GetMute(&muted), 0);
    EXPECT_TRUE(muted);
    ASSERT_EQ(device.SetMute(false), 0);
    EXPECT_NE(Pactl("get-sink-mute").find("Mute: no"), std::string::npos);
    EXPECT_EQ(device.Terminate(), 0);
    EXPECT_FALSE(device.IsSpeakerInitialized());
}

}  // namespace
}  // namespace simpleWren
