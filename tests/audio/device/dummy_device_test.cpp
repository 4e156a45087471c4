/*
 * Drives the dummy audio device from a hand-advanced clock and checks that it requests one block
 * for every 10 ms that clock moves. The fixture links a counting sink to the core and the core to
 * the device, so a pull on the device's thread ends as an increment that the test thread polls
 * for. The tests without the fixture check the device's fixed answers and its destruction without
 * Init.
 */
#include "audio/device/audio_device_dummy.h"
#include "audio/playout_core.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace simpleWren {
namespace {

struct CountingSink : IDataSink {
    int PullPackets() override { return -1; }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int) override { return 0; }
    int OnPlayoutPcm(int rate, int channels, int, const int16_t*, int bytes) override {
        // Only 10 ms of 48 kHz stereo 16-bit audio counts: 480 frames of 4 bytes, 1920 in all.
        // Blocks in another format leave the count short, so WaitForBlocks would keep waiting.
        if (rate == 48000 && channels == 2 && bytes == 480 * 4) ++blocks;
        return 0;
    }
    std::atomic<int> blocks{0};
};

// Waits (without a time limit of its own; ctest's applies) until the device
// thread has pulled `count` blocks.
void WaitForBlocks(const CountingSink& sink, int count) {
    while (sink.blocks.load() < count) compat::sleep_ms(1);
}

class DummyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        core.SetSink(&sink);
        device.AttachCore(&core);
        ASSERT_EQ(device.Init(), 0);
        ASSERT_EQ(device.InitPlayout(), 0);
    }
    // Members are destroyed in reverse order, so the device goes first, while the core, sink and
    // clock still exist.
    compat::manual_clock clock{5000};
    compat::scoped_clock_source source{clock};
    CountingSink sink;
    PlayoutCore core;
    AudioDeviceDummy device;
};

TEST_F(DummyFixture, PullsOneBlockPerTenMillisecondsOfTheEnginesClock) {
    ASSERT_EQ(device.StartPlayout(), 0);
    EXPECT_TRUE(device.IsPlaying());
    EXPECT_EQ(device.StartPlayout(), 0);  // already playing
    for (int i = 1; i <= 100; ++i) {
        clock.advance_ms(10);
        // Waiting at every step keeps the device from seeing several advances as one.
        WaitForBlocks(sink, i);
    }
    EXPECT_EQ(sink.blocks.load(), 100);
    // A second in one step is made up in one wake-up.
    clock.advance_ms(1000);
    WaitForBlocks(sink, 200);
    ASSERT_EQ(device.StopPlayout(), 0);
    EXPECT_EQ(sink.blocks.load(), 200);
    EXPECT_FALSE(device.IsPlaying());
    EXPECT_FALSE(device.IsPlayoutInitialized());
}

TEST_F(DummyFixture, ALateWakeUpRequestsTheMissedBlocksAndCarriesTheRemainder) {
    ASSERT_EQ(device.StartPlayout(), 0);
    // 35 ms gives three blocks and leaves 5 ms; if that rest were dropped, the wait for a fourth
    // block below would hang.
    clock.advance_ms(35);
    WaitForBlocks(sink, 3);
    compat::sleep_ms(30);  // more wake-ups on an unchanged clock add nothing
    EXPECT_EQ(sink.blocks.load(), 3);
    clock.advance_ms(5);  // the 5 ms carried over complete a fourth period
    WaitForBlocks(sink, 4);
    device.StopPlayout();
    EXPECT_EQ(sink.blocks.load(), 4);
}

TEST(DummyDevice, AnswersItsFixedProperties) {
    AudioDeviceDummy device;
    PlayoutCore core;
    device.AttachCore(&core);
    EXPECT_EQ(core.sampleRate(), 48000);
    EXPECT_EQ(core.channels(), 2);
    EXPECT_EQ(device.GetDeviceCount(), 1);
    // Non-empty starting values show that the call really writes the empty strings.
    char name[128] = "x", id[128] = "y";
    EXPECT_EQ(device.GetDeviceName(0, name, id), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(id, "");
    EXPECT_EQ(device.GetDeviceName(1, name, id), -1);
    EXPECT_EQ(device.SelectDevice(1), -1);
    EXPECT_EQ(device.SelectDefaultDevice(kDefaultCommunicationDevice), 0);
    EXPECT_EQ(device.SetStereo(true), -1);
    EXPECT_EQ(device.SetStereo(false), 0);
    EXPECT_EQ(core.channels(), 2);  // fed in stereo anyway
    EXPECT_EQ(device.ReservedQuery(), 0);
    EXPECT_EQ(device.Extra(), 1);
    EXPECT_EQ(device.StartPlayout(), -1);  // playout not initialised
    bool b = true;
    EXPECT_EQ(device.VolumeAvailable(&b), 0);
    EXPECT_FALSE(b);
    uint32_t volume = 77;
    EXPECT_EQ(device.GetSpeakerVolume(&volume), 0);
    EXPECT_EQ(volume, 77u);  // nothing written
    ASSERT_EQ(device.InitPlayout(), 0);
    // Index 0 is in range, so this refusal comes from the playout state, unlike that of index 1
    // above.
    EXPECT_EQ(device.SelectDevice(0), -1);  // refused while playout is initialised
    uint16_t delay = 9;
    EXPECT_EQ(device.GetPlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, 0);
}

TEST(DummyDevice, ConstructedAndDestroyedWithoutInit) { AudioDeviceDummy device; }

}  // namespace
}  // namespace simpleWren
