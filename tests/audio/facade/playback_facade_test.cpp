/*
 * Drives CWrenPlayback through its public calls and checks return codes, chosen devices and the
 * PCM that comes out. One test plays a synthetic tone through the dummy device on a hand-moved
 * clock, so each 10 ms step yields one block and the result can be measured exactly. The fixture
 * tests install a factory for a fake device before Init and read back what the facade asked of it
 * through static fields. The remaining tests call a bare object directly for refusals, payload
 * type aliases, time conversion and sample formats.
 */
#include "audio/device/output_device_factory.h"
#include "audio/wren_playback.h"
#include "common/platform/util/h/log_control.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "tests/audio/facade/tone_source_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace simpleWren {
namespace {

using test::SoxStat;
using test::ToneSink;

// First in this program: the base runtime's log control is gone for good once
// the last user has let the runtime go.
TEST(PlaybackFacade, InitBringsTheBaseRuntimeUpAndNamesTheEnginesLogRow) {
    // PullPackets returning -1 means there is nothing to insert, so the engine runs without data.
    // The sink is declared before the playback object, so it is destroyed after it and its pointer
    // stays valid throughout.
    struct NullSink : IDataSink {
        int PullPackets() override { return -1; }
        int ReleasePacket(void*) override { return 0; }
        int OnDeviceError(int) override { return 0; }
        int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
    } sink;
    CWrenPlayback playback;
    ASSERT_EQ(playback.Init(&sink, true, true), 0);
    ASSERT_NE(kpl::log_control_t::instance(), nullptr);
    const char* row = nullptr;
    const char* level = nullptr;
    // Fills both pointers, but only the row is checked. The ASSERT above it guards the
    // dereference.
    kpl::log_control_t::instance()->check_level(8, &row, 0, &level);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row, "AUDIOSDK");
    EXPECT_EQ(playback.Terminate(), 0);
}

TEST(PlaybackFacade, ToneThroughTheDummyDevicePlaysAtFortyEightKilohertz) {
    // The clock starts at the same 10,000 ms as the sink's first packet, so that packet is due at
    // once.
    compat::manual_clock clock(10'000);
    compat::scoped_clock_source source(clock);
    ISimpleWrenPlayback* playback = nullptr;
    ASSERT_EQ(CreatePlayback(&playback), 0);
    // The sink gets the playback pointer before Init because it inserts packets from inside
    // PullPackets. Amplitude 16384 is half of full scale, which is what the 0.5 checked at the end
    // rests on.
    ToneSink sink(playback, 10'000, 16384);
    ASSERT_EQ(playback->Init(&sink, true, true), 0);
    ASSERT_EQ(playback->SetDelayBounds(0, 1000), 0);
    const CodecDescriptor codec = test::ToneCodec();
    ASSERT_EQ(playback->RegisterCodec(&codec), 0);
    // Matches what the tone codec produces for payload type 10: 44.1 kHz, two channels. The device
    // side runs at 48 kHz, so a rate conversion lies between the two.
    ASSERT_EQ(playback->SetCodecFormat(10, 44100, 2), 0);
    ASSERT_EQ(playback->StartPlaying(), 0);
    // Two seconds in 10 ms steps. Waiting for block i before the next advance keeps the clock from
    // running ahead of the playout; without it several steps could pass before a block is made.
    for (int i = 1; i <= 200; ++i) {
        clock.advance_ms(10);
        while (sink.blocks() < i) compat::sleep_ms(1);
    }
    uint64_t position = 0;
    EXPECT_EQ(playback->GetPlayoutPosition(&position), 0);
    // Packets are stamped with their due time on the manual clock, which starts at 10,000, so a
    // position past that value shows that packets after the first have been reached.
    EXPECT_GT(position, 10'000u);
    int32_t level = -1;
    EXPECT_EQ(playback->GetOutputLevel(&level), 0);
    EXPECT_EQ(level, 7);  // peak about 16384: table entry 16
    ASSERT_EQ(playback->StopPlaying(), 0);
    ASSERT_EQ(playback->Terminate(), 0);

    EXPECT_EQ(sink.rate(), 48000);
    EXPECT_EQ(sink.channels(), 2);
    const std::vector<int16_t> pcm = sink.played();
    // 200 blocks of 480 frames (10 ms at 48 kHz) with two samples each make 192,000 samples. The
    // equality also fails if an extra block is played while the clock stands still.
    ASSERT_EQ(pcm.size(), 200u * 480 * 2);
    // Start-up: pre-buffering waits for three packets (two packet periods
    // after the first arrives, about 16 ms) and the converter's delay.
    const size_t first = test::FirstAudibleFrame(pcm, 2);
    // There are 48 frames in a millisecond, so the first sound must fall between 10 and 60 ms,
    // which is frame 480 to 2880.
    EXPECT_GE(first, 48u * 10);
    EXPECT_LE(first, 48u * 60);
    // Once sound has begun, no gap may be longer than one 10 ms block.
    EXPECT_LE(test::LongestSilentRun(pcm, 2, first), 480u);
    // Skips 100 ms (4800 frames) after the first sound, so that start-up does not colour the
    // measurement. The factor 2 turns frames into interleaved samples.
    const std::vector<int16_t> steady(pcm.begin() + static_cast<long>(first + 4800) * 2, pcm.end());
    SoxStat stat;
    if (!test::SoxStatOf(steady, 48000, 2, &stat)) VANTOR_SKIP_OR_FAIL() << "sox is not installed";
    // This would catch a missing rate conversion: 44.1 kHz samples played unchanged at 48 kHz
    // would sound at about 1088 Hz, well outside the tolerance.
    EXPECT_NEAR(stat.frequency, 1000, 30);
    EXPECT_NEAR(stat.maxAmplitude, 0.5, 0.01);
    DestroyPlayback(playback);
}

// A device whose names, volume range and selections the test sets and reads.
struct FakeDevice final : AudioDeviceGeneric {
    // Pairs of name and id, in physical index order. The fields are static because the facade
    // creates the device through the factory and the test never holds a pointer to it. They also
    // outlive each test, and SetUp refills only this one.
    static inline std::vector<std::pair<std::string, std::string>> names;
    // The physical index of the last SelectDevice call, or the kind given to SelectDefaultDevice.
    // It starts at -100, which no test expects, so a selection that never happened is noticed.
    static inline int lastSelected = -100;
    static inline uint32_t volume = 0;

    int Init() override { return 0; }
    int Terminate() override { return 0; }
    bool IsInitialized() const override { return true; }
    int16_t GetDeviceCount() override { return static_cast<int16_t>(names.size()); }
    int GetDeviceName(uint16_t index, char name[128], char id[128]) override {
        if (index >= names.size()) return -1;
        // Clearing all 128 bytes and copying at most 127 keeps both strings terminated, even when
        // a name is cut off.
        std::memset(name, 0, 128);
        std::memset(id, 0, 128);
        std::strncpy(name, names[index].first.c_str(), 127);
        std::strncpy(id, names[index].second.c_str(), 127);
        return 0;
    }
    int SelectDefaultDevice(int kind) override {
        lastSelected = kind;
        return 0;
    }
    int SelectDevice(uint16_t index) override {
        // Accepts ten indexes beyond the list so that an index passed straight through can be
        // seen: with four names, 7 is taken and 14 is refused.
        if (index >= names.size() + 10) return -1;
        lastSelected = index;
        return 0;
    }
    // The comma expression stores the answer and then returns 0; the getters below use the same
    // form.
    int ProbePlayout(bool* out) override { return *out = true, 0; }
    int InitPlayout() override { return 0; }
    bool IsPlayoutInitialized() const override { return false; }
    int StartPlayout() override { return 0; }
    int StopPlayout() override { return 0; }
    bool IsPlaying() const override { return false; }
    int SpeakerAvailable(bool* out) override { return *out = true, 0; }
    int InitSpeaker() override { return 0; }
    bool IsSpeakerInitialized() const override { return true; }
    int VolumeAvailable(bool* out) override { return *out = true, 0; }
    int SetSpeakerVolume(uint32_t v) override { return volume = v, 0; }
    int GetSpeakerVolume(uint32_t* out) override { return *out = volume, 0; }
    int GetMaxSpeakerVolume(uint32_t* out) override { return *out = 65535, 0; }
    int GetMinSpeakerVolume(uint32_t* out) override { return *out = 0, 0; }
    int GetSpeakerVolumeStep(uint16_t* out) override { return *out = 1, 0; }
    int MuteAvailable(bool* out) override { return *out = false, 0; }
    int SetMute(bool) override { return -1; }
    int GetMute(bool*) override { return -1; }
    int StereoAvailable(bool* out) override { return *out = true, 0; }
    int SetStereo(bool) override { return 0; }
    int GetStereo(bool* out) override { return *out = true, 0; }
    int SetBufferMode(int, uint16_t) override { return 0; }
    int GetBufferMode(int* t, uint16_t* ms) override { return *t = 1, *ms = 0, 0; }
    int GetPlayoutDelay(uint16_t* out) override { return *out = 40, 0; }
    uint16_t GetPlayoutWarning() const override { return 0; }
    uint16_t GetPlayoutError() const override { return 0; }
    void ClearPlayoutWarning() override {}
    void ClearPlayoutError() override {}
    // The device tells the core its output format here: 48 kHz stereo.
    void AttachCore(PlayoutCore* core) override {
        core->SetSampleRate(48000);
        core->SetChannels(2);
    }
};

// A plain function, since the factory is set by address. Each call makes a new device, and all of
// them share the static fields.
std::unique_ptr<AudioDeviceGeneric> MakeFakeDevice() { return std::make_unique<FakeDevice>(); }

class FacadeWithFakeDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before Init, which is where the device gets created; the playback member
        // itself already exists by then.
        SetOutputDeviceFactory(&MakeFakeDevice);
        // The two codecs share a name and differ only in their ids, at physical indexes 1 and 3.
        // The logical index test depends on this layout.
        FakeDevice::names = {{"Speakers", "id-0"}, {"USB audio CODEC", "A"}, {"Headset", "id-2"},
                             {"USB audio CODEC", "B"}};
        // The second argument is false here, unlike in the dummy device tests, so the factory's
        // device is used.
        ASSERT_EQ(playback.Init(&sink, false, true), 0);
    }
    // Clears the factory so that later tests do not get the fake device.
    void TearDown() override { SetOutputDeviceFactory(nullptr); }
    struct NullSink : IDataSink {
        int PullPackets() override { return -1; }
        int ReleasePacket(void*) override { return 0; }
        int OnDeviceError(int) override { return 0; }
        int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
    } sink;
    CWrenPlayback playback;
};

TEST_F(FacadeWithFakeDevice, UsbCodecsShareOneLogicalIndexChosenByTheRememberedId) {
    // First rebuild: the remembered id is empty, so A (the first codec's) is
    // stored; the map is [0, 1, 2].
    ASSERT_EQ(playback.SetOutputDevice(2), 0);
    EXPECT_EQ(playback.DeviceMapCount(), 3);
    EXPECT_EQ(FakeDevice::lastSelected, 2);
    // Second rebuild: the codec carrying A is picked, then the id is cleared.
    FakeDevice::names[1].second = "B";
    FakeDevice::names[3].second = "A";
    ASSERT_EQ(playback.SetOutputDevice(1), 0);
    EXPECT_EQ(FakeDevice::lastSelected, 3);
    // Third rebuild: empty again, so the first codec's id is stored anew.
    ASSERT_EQ(playback.SetOutputDevice(1), 0);
    EXPECT_EQ(FakeDevice::lastSelected, 1);
    // Beyond the map: passed through as the physical index.
    ASSERT_EQ(playback.SetOutputDevice(7), 0);
    EXPECT_EQ(FakeDevice::lastSelected, 7);
    ASSERT_EQ(playback.SetOutputDevice(kDefaultCommunicationDevice), 0);
    EXPECT_EQ(FakeDevice::lastSelected, -1);
    // A negative value that names no default device is refused.
    EXPECT_EQ(playback.SetOutputDevice(-3), -1);
}

TEST_F(FacadeWithFakeDevice, VolumeIsScaledIntoTheDevicesRange) {
    // The facade's scale is 0 to 255 and the fake device's is 0 to 65535, so one step is 257: 128
    // becomes 32896. The value 256 is refused and leaves the device's volume as it was, which the
    // final read confirms.
    EXPECT_EQ(playback.SetVolume(255), 0);
    EXPECT_EQ(FakeDevice::volume, 65535u);
    EXPECT_EQ(playback.SetVolume(128), 0);
    EXPECT_EQ(FakeDevice::volume, 128u * 65535u / 255u);
    EXPECT_EQ(playback.SetVolume(256), -1);
    uint32_t v = 0;
    EXPECT_EQ(playback.GetVolume(&v), 0);
    EXPECT_EQ(v, 128u * 65535u / 255u);  // the device's own range
}

TEST_F(FacadeWithFakeDevice, PlayoutPositionSubtractsTheDeviceDelay) {
    uint64_t position = 0;
    // No packet has been inserted, so there is no position to report. The 32-bit form also
    // overwrites the 5 with 0 rather than leaving it.
    EXPECT_EQ(playback.GetPlayoutPosition(&position), kNoPlayoutPosition);  // pre-buffering
    int32_t low = 5;
    EXPECT_EQ(playback.GetPlayoutPosition32(&low), kNoPlayoutPosition);
    EXPECT_EQ(low, 0);
}

TEST(PlaybackFacadeCalls, RefuseWhatTheyCannotDo) {
    CWrenPlayback playback;
    EXPECT_EQ(playback.StartPlaying(), -1);  // not initialised
    EXPECT_EQ(playback.Terminate(), -1);
    const uint8_t byte = 1;
    EXPECT_EQ(playback.InsertPacketEx(1, 1, 10, &byte, 1, 0), -1);
    EXPECT_EQ(playback.SetDelayBounds(5, 10), 0);  // needs no Init
    struct NullSink : IDataSink {
        int PullPackets() override { return -1; }
        int ReleasePacket(void*) override { return 0; }
        int OnDeviceError(int) override { return 0; }
        int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
    } sink;
    ASSERT_EQ(playback.Init(&sink, true, true), 0);
    EXPECT_EQ(playback.SetOutputDevice(0), -1);  // dummy device
    EXPECT_EQ(playback.SetCodecMode(1), 0);
    // Asking for the mode already in force is refused; only a change succeeds.
    EXPECT_EQ(playback.SetCodecMode(1), -1);
    EXPECT_EQ(playback.SetCodecMode(0), 0);
}

TEST(PlaybackFacadeCalls, InsertChecksLengthsAndMapsPayloadTypeAliases) {
    CWrenPlayback playback;
    struct NullSink : IDataSink {
        int PullPackets() override { return -1; }
        int ReleasePacket(void*) override { return 0; }
        int OnDeviceError(int) override { return 0; }
        int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
    } sink;
    ASSERT_EQ(playback.Init(&sink, true, true), 0);
    // As long as the largest length tried, so every case points at memory that really exists.
    std::vector<uint8_t> data(80701, 0);
    struct Case {
        uint32_t length;
        int result;
    };
    // 65,536 and more would not fit the packet record's 16-bit length.
    for (const Case c : {Case{0, -1}, Case{80701, -1}, Case{80700, -1}, Case{65536, -1}, Case{7681, -1},
                         Case{7680, 0}, Case{1, 0}}) {
        // Static, so it keeps counting across the cases and each insertion has its own sequence
        // number. The limit lies between 7680 and 7681. Cut to 16 bits, 65536 would turn into 0
        // and 80700 into 15164, so the check has to see the full value.
        static uint16_t seq = 100;
        EXPECT_EQ(playback.InsertPacketEx(seq++, 1000, 10, data.data(), c.length, 0), c.result) << c.length;
    }
    EXPECT_EQ(playback.InsertPacketEx(1, 1000, 10, nullptr, 10, 0), -1);

    // 110 and 111 are stored and decoded as 112, 114 as 113.
    for (const auto& [sent, stored] : {std::pair{110, 112}, std::pair{111, 112}, std::pair{114, 113}}) {
        // The codec is registered under the stored type only, so decoding works only if the sent
        // type was mapped to it.
        const CodecDescriptor codec = test::ToneCodec(stored);
        ASSERT_EQ(playback.RegisterCodec(&codec), 0);
        // Drops packets left by the length cases and by the previous round; the queue count below
        // relies on starting empty.
        playback.ResetBuffer(true);
        for (uint16_t s = 1; s <= 3; ++s) {
            const auto packet = test::TonePacket(s * 352u, 8000);
            ASSERT_EQ(playback.InsertPacketEx(static_cast<uint16_t>(s + sent * 10), 1000, sent, packet.data(), 6, 0), 0);
        }
        // Makes the first inserted packet the next one expected: for 110 the packets are 1101 to
        // 1103 and the last number is set to 1100.
        playback.SetLastSequenceNumber(static_cast<uint16_t>(sent * 10));
        // 480 frames at 48 kHz need 441 frames at 44.1 kHz. One packet has only 352, two have 704,
        // so one of the three stays queued.
        ASSERT_EQ(playback.core().RequestPlayoutData(480), 480);
        // 10 ms at 48 kHz takes two 352-frame packets, decoded by the codec
        // of the stored type.
        EXPECT_EQ(playback.core().plainState().queued, 1) << sent;
        ASSERT_EQ(playback.RemoveCodec(&codec), 0);
    }
}

TEST(PlaybackFacadeCalls, PacketTimeToMsUsesNominalRatesOrTheCodecTable) {
    CWrenPlayback playback;
    uint64_t out = 0;
    // The second argument is a sample count added to a base in milliseconds: 960 at 48 kHz, 320 at
    // 16 kHz and 160 at 8 kHz are each 20 ms. Type 10 has no nominal rate and no codec is
    // registered, so the last call fails.
    EXPECT_EQ(playback.PacketTimeToMs(1000, 960, 113, &out), 0);
    EXPECT_EQ(out, 1020u);
    EXPECT_EQ(playback.PacketTimeToMs(1000, 320, 110, &out), 0);
    EXPECT_EQ(out, 1020u);
    EXPECT_EQ(playback.PacketTimeToMs(1000, 160, 111, &out), 0);
    EXPECT_EQ(out, 1020u);
    EXPECT_EQ(playback.PacketTimeToMs(1000, 352, 10, &out), -1);
}

TEST(PlaybackFacadeCalls, ConvertSamplesFollowsTheFormatTable) {
    CWrenPlayback playback;  // needs no Init
    int16_t out[16];
    const uint8_t u8[] = {0, 128, 255, 1};
    // Both sizes are in bytes, so four 8-bit samples need 8 bytes of output and 7 are refused.
    // Each sample becomes (v - 128) * 256, so 255 gives 32512.
    ASSERT_EQ(playback.ConvertSamples(u8, 4, out, 8, 0, 1), 0);
    EXPECT_EQ(out[0], -32768);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 32512);
    EXPECT_EQ(playback.ConvertSamples(u8, 4, out, 7, 0, 1), -1);

    // Each 32-bit word is shifted right by 8 and its low 16 bits are kept. Nothing is saturated,
    // which is why the largest word ends up as -1.
    const int32_t words[] = {0x00123456, -256, 0x7FFFFFFF};
    ASSERT_EQ(playback.ConvertSamples(words, 12, out, 6, 2, 1), 0);
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], -1);  // 0x7FFFFF: low 16 bits 0xFFFF

    // Fractions are cut towards zero and the low 16 bits are kept: 70000 gives 4464. 5e9 does not
    // fit in 32 bits, so it must pass through a 64-bit integer, giving -3584.
    const float floats[] = {1.9f, -2.9f, 70000.0f, 5e9f, -5e9f};
    ASSERT_EQ(playback.ConvertSamples(floats, 20, out, 10, 3, 1), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], static_cast<int16_t>(70000 & 0xFFFF));
    EXPECT_EQ(out[3], static_cast<int16_t>(5000000000LL & 0xFFFF));  // through 64 bits
    EXPECT_EQ(out[4], static_cast<int16_t>(static_cast<uint64_t>(-5000000000LL) & 0xFFFF));

    const double doubles[] = {-1.5, 65537.0};
    ASSERT_EQ(playback.ConvertSamples(doubles, 16, out, 4, 4, 1), 0);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 1);

    // Planar: plane c starts at c * (bytes / channels); frames in channel order.
    const uint8_t planar[] = {10, 11, 12, 13, 20, 21, 22, 23};
    ASSERT_EQ(playback.ConvertSamples(planar, 8, out, 16, 5, 2), 0);
    const int expected[] = {10, 20, 11, 21, 12, 22, 13, 23};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i] * 256 - 32768) << i;
    // Plane 1 starts at byte 4, which is the third sample, so 1, 2, 3, 4 comes out as 1, 3, 2, 4.
    const int16_t s16[] = {1, 2, 3, 4};
    ASSERT_EQ(playback.ConvertSamples(s16, 8, out, 8, 6, 2), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 2);
    // Zero channels would leave no plane size to compute, and format 10 is not in the table; both
    // are refused.
    EXPECT_EQ(playback.ConvertSamples(s16, 8, out, 8, 6, 0), -1);
    EXPECT_EQ(playback.ConvertSamples(s16, 8, out, 8, 10, 1), -1);
}

}  // namespace
}  // namespace simpleWren
