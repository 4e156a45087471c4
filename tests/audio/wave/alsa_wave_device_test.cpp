// The waveOut device on real ALSA PCMs that need no sound hardware: a test
// .asoundrc (under a HOME of the test's own) makes the default PCM and one
// listed PCM ALSA's "file" plugin over "null", which keeps every byte written
// and paces nothing.
#include "audio/device/output_device_factory.h"
#include "audio/device/wave/audio_device_wave.h"
#include "audio/playout_core.h"
#include "audio/simple_wren.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "tests/audio/facade/tone_source_support.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace simpleWren {
namespace {

// Set before any ALSA call of the process: ALSA reads ~/.asoundrc once.
struct AlsaHome {
    AlsaHome() {
        char path[] = "/tmp/vantor-alsa-XXXXXX";
        if (mkdtemp(path) == nullptr) return;
        dir = path;
        defaultFile = dir + "/default.raw";
        listedFile = dir + "/listed.raw";
        std::ofstream rc(dir + "/.asoundrc");
        rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << defaultFile
           << "\"\n  format \"raw\"\n}\n"
           << "pcm.vantor_file {\n  type file\n  slave.pcm \"null\"\n  file \"" << listedFile
           << "\"\n  format \"raw\"\n  hint {\n    show on\n    description \"Vantor test output\"\n  }\n}\n";
        setenv("HOME", dir.c_str(), 1);
    }
    ~AlsaHome() {
        if (!dir.empty()) test_support::run_program({"rm", "-rf", dir});
    }
    std::string dir, defaultFile, listedFile;
};
AlsaHome g_home;

std::vector<int16_t> ReadPcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// `aplay -L`: the playback PCM names and their descriptions (lines joined).
std::vector<std::pair<std::string, std::string>> AplayList() {
    std::vector<std::pair<std::string, std::string>> list;
    const auto r = test_support::run_program({"aplay", "-L"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            list.emplace_back(line, "");
        } else if (!list.empty()) {
            const std::string text = line.substr(line.find_first_not_of(' '));
            std::string& d = list.back().second;
            d += (d.empty() ? "" : " ") + text;
        }
    }
    return list;
}

TEST(AlsaWaveDevice, ListsTheOutputPcmsAsAplayDoes) {
    if (access("/usr/bin/aplay", X_OK) != 0) VANTOR_SKIP_OR_FAIL() << "alsa-utils is not installed";
    const auto expected = AplayList();
    AudioDeviceWindowsWave device;
    ASSERT_EQ(device.GetDeviceCount(), static_cast<int16_t>(expected.size()));
    bool sawOurs = false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char name[kDeviceNameBytes], id[kDeviceNameBytes];
        ASSERT_EQ(device.GetDeviceName(static_cast<uint16_t>(i), name, id), 0);
        EXPECT_EQ(id, expected[i].first);
        EXPECT_EQ(name, expected[i].second.empty() ? expected[i].first : expected[i].second.substr(0, 127));
        sawOurs |= expected[i].first == "vantor_file";
    }
    EXPECT_TRUE(sawOurs);
    char name[kDeviceNameBytes];
    EXPECT_EQ(device.GetDeviceName(static_cast<uint16_t>(expected.size()), name, nullptr), -1);
    EXPECT_EQ(device.GetDeviceName(0, nullptr, nullptr), -1);
    EXPECT_EQ(device.SelectDevice(static_cast<uint16_t>(expected.size())), -1);
}

// The facade with PulseAudio's probe off picks the waveOut device; the stream
// that reaches the default PCM is three silent blocks, then exactly the
// blocks the core handed to OnPlayoutPcm.
TEST(AlsaWaveDevice, FacadeFallsBackToWaveOutAndWritesTheCoresBlocks) {
    SetPulseProbeEnabled(false);
    ISimpleWrenPlayback* playback = nullptr;
    ASSERT_EQ(CreatePlayback(&playback), 0);
    test::ToneSink sink(playback, compat::monotonic_ms() - 200, 16384);
    ASSERT_EQ(playback->Init(&sink, false, true), 0);
    ASSERT_EQ(playback->SetDelayBounds(0, 1000), 0);
    const CodecDescriptor codec = test::ToneCodec();
    ASSERT_EQ(playback->RegisterCodec(&codec), 0);
    ASSERT_EQ(playback->SetCodecFormat(10, 44100, 2), 0);
    ASSERT_EQ(playback->StartPlaying(), 0);
    for (int i = 0; i < 200 && sink.blocks() < 60; ++i) compat::sleep_ms(10);
    EXPECT_EQ(playback->StopPlaying(), 0);
    EXPECT_EQ(playback->Terminate(), 0);
    DestroyPlayback(playback);
    SetPulseProbeEnabled(true);
    EXPECT_EQ(sink.rate(), 48000);
    EXPECT_EQ(sink.channels(), 2);
    EXPECT_EQ(sink.deviceErrors(), 0);

    const std::vector<int16_t> written = ReadPcm(g_home.defaultFile);
    const std::vector<int16_t> played = sink.played();
    const size_t block = 960;
    ASSERT_GE(written.size(), 3 * block + 40 * block) << "fewer than 40 blocks reached ALSA";
    ASSERT_EQ(written.size() % block, 0u);
    for (size_t i = 0; i < 3 * block; ++i) ASSERT_EQ(written[i], 0) << "sample " << i;
    const size_t blocks = written.size() / block - 3;
    ASSERT_LE(blocks * block, played.size());
    // The core's blocks, in order and whole (a block pulled while the device
    // stopped is not written).
    EXPECT_TRUE(std::equal(written.begin() + 3 * block, written.end(), played.begin()));
    EXPECT_GT(test::FirstAudibleFrame(written, 2), 3 * 480 - 1);
}

TEST(AlsaWaveDevice, PlaysToAListedPcmInMono) {
    AudioDeviceWindowsWave device;
    PlayoutCore core;
    device.AttachCore(&core);
    ASSERT_EQ(device.Init(), 0);
    // Each listing evaluates ALSA's whole configuration, which under
    // ThreadSanitizer takes up to a second: the count is asked for once.
    int index = -1;
    const int count = device.GetDeviceCount();
    for (int i = 0; i < count; ++i) {
        char name[kDeviceNameBytes], id[kDeviceNameBytes];
        ASSERT_EQ(device.GetDeviceName(static_cast<uint16_t>(i), name, id), 0);
        if (std::string(id) == "vantor_file") index = i;
    }
    ASSERT_GE(index, 0);
    ASSERT_EQ(device.SelectDevice(static_cast<uint16_t>(index)), 0);
    bool stereo = true;
    ASSERT_EQ(device.SetStereo(false), 0);
    ASSERT_EQ(device.GetStereo(&stereo), 0);
    EXPECT_FALSE(stereo);
    bool probe = false;
    ASSERT_EQ(device.ProbePlayout(&probe), 0);
    EXPECT_TRUE(probe);
    ASSERT_EQ(device.InitPlayout(), 0);
    EXPECT_EQ(device.SelectDevice(0), -1);  // not while playout is initialised
    EXPECT_EQ(core.channels(), 1);
    ASSERT_EQ(device.StartPlayout(), 0);
    EXPECT_TRUE(device.IsPlaying());
    compat::sleep_ms(100);
    uint16_t delay = 7;
    EXPECT_EQ(device.GetPlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, 0);
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_FALSE(device.IsPlaying());
    EXPECT_EQ(device.Terminate(), 0);
    const std::vector<int16_t> written = ReadPcm(g_home.listedFile);
    EXPECT_GE(written.size(), 3u * 480);
    EXPECT_EQ(written.size() % 480, 0u);
    // No speaker line without a sound card: volume and mute are unavailable.
    bool available = true;
    EXPECT_EQ(device.VolumeAvailable(&available), 0);
    EXPECT_FALSE(available);
    uint16_t left = 0, right = 0;
    EXPECT_EQ(device.SetWaveVolume(1, 2), -1);
    EXPECT_EQ(device.GetWaveVolume(&left, &right), -1);
}

TEST(AlsaWaveDevice, RefusesPlayoutWithoutASelectedDeviceAndConstructsWithoutInit) {
    { AudioDeviceWindowsWave unused; }
    AudioDeviceWindowsWave device;
    EXPECT_EQ(device.InitPlayout(), -1);
    EXPECT_EQ(device.StartPlayout(), -1);
    EXPECT_EQ(device.StopPlayout(), 0);
    EXPECT_EQ(device.ReservedQuery(), 0);
    int type = 0;
    uint16_t ms = 0;
    ASSERT_EQ(device.SetBufferMode(0, 120), 0);
    ASSERT_EQ(device.GetBufferMode(&type, &ms), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(ms, 120);
    ASSERT_EQ(device.SetBufferMode(1, 0), 0);
    ASSERT_EQ(device.GetBufferMode(&type, &ms), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(ms, 80);
}

}  // namespace
}  // namespace simpleWren
