#include "audio/jitter/jitter_buffer.h"
#include "audio/playout_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace simpleWren {
namespace {

// A decoder whose payload says what to produce: bytes 0-1 the sample value
// (channel 0), bytes 2-3 the value of channel 1, bytes 4-5 the frame count.
// With `ramp`, a non-zero channel-0 value rises by one each frame (a, a + 1,
// ...), so that a cut frame shows in what is played.
struct FakeDecoder {
    int channels = 1;
    bool ramp = false;
    int decodes = 0;
    int inits = 0;
};

int FakeDecode(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity) {
    auto* d = static_cast<FakeDecoder*>(instance);
    if (length < 6) return -1;
    int16_t a, b;
    uint16_t frames;
    std::memcpy(&a, payload, 2);
    std::memcpy(&b, payload + 2, 2);
    std::memcpy(&frames, payload + 4, 2);
    ++d->decodes;
    const int n = frames * d->channels;
    for (int i = 0; i < n && i < capacity; ++i) {
        const int frame = i / d->channels;
        pcm[i] = (i % d->channels == 0) ? static_cast<int16_t>(a != 0 && d->ramp ? a + frame : a) : b;
    }
    return n;
}

int FakeInit(void* instance) {
    ++static_cast<FakeDecoder*>(instance)->inits;
    return 0;
}

struct RecordingSink : IDataSink {
    int PullPackets() override { return -1; }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int) override { return 0; }
    int OnPlayoutPcm(int rate, int ch, int bits, const int16_t*, int bytes) override {
        lastRate = rate;
        lastChannels = ch;
        lastBits = bits;
        lastBytes = bytes;
        ++blocks;
        return 0;
    }
    int lastRate = 0, lastChannels = 0, lastBits = 0, lastBytes = 0, blocks = 0;
};

class CoreFixture : public ::testing::Test {
protected:
    void Prepare(int deviceRate, int deviceChannels, int codecRate, int codecChannels, int payloadType = 10) {
        core.SetSink(&sink);
        core.SetSampleRate(deviceRate);
        core.SetChannels(static_cast<uint8_t>(deviceChannels));
        decoder.channels = codecChannels;
        CodecDescriptor codec;
        codec.decode = &FakeDecode;
        codec.init = &FakeInit;
        codec.instance = &decoder;
        codec.sampleRate = codecRate;
        codec.channels = codecChannels;
        codec.payloadType = payloadType;
        ASSERT_EQ(core.AddCodec(&codec), 0);
    }
    int Store(uint16_t seq, int16_t a, int16_t b, uint16_t frames, int payloadType = 10) {
        uint8_t payload[6];
        std::memcpy(payload, &a, 2);
        std::memcpy(payload + 2, &b, 2);
        std::memcpy(payload + 4, &frames, 2);
        PacketRecord r;
        r.payloadType = payloadType;
        r.seq = seq;
        r.timeMs = 1000u + seq * 10u;
        r.data = payload;
        r.length = 6;
        return core.StorePacket(r);
    }
    std::vector<int16_t> Pull(int samples) {
        EXPECT_EQ(core.RequestPlayoutData(samples), samples);
        std::vector<int16_t> block(static_cast<size_t>(samples) * core.channels());
        EXPECT_EQ(core.GetPlayoutData(block.data()), samples);
        return block;
    }
    static bool AllEqual(const std::vector<int16_t>& v, int16_t x) {
        for (int16_t s : v)
            if (s != x) return false;
        return true;
    }

    PlayoutCore core;
    RecordingSink sink;
    FakeDecoder decoder;
};

TEST(PlayoutCoreSetup, JitterBufferIsSizedAndInitialisedAtConstruction) {
    PlayoutCore core;
    ASSERT_NE(core.jitterBuffer(), nullptr);
    EXPECT_EQ(JitterBuffer_GetSampleRate(core.jitterBuffer()), 8000);
    EXPECT_EQ(JitterBuffer_GetMinimumDelay(core.jitterBuffer()), 100);
    EXPECT_EQ(JitterBuffer_GetBackgroundNoiseMode(core.jitterBuffer()), 2);
    EXPECT_EQ(JitterBuffer_GetSlotCount(core.jitterBuffer()), 600);
    EXPECT_EQ(core.RequestPlayoutData(480), -1);  // no format yet
}

TEST(PlayoutCoreSetup, QueueSizingFollowsThePayloadType) {
    struct Row {
        int pt, slots, bytes;
    };
    const Row rows[] = {{0, 1500, 123000},  {8, 1500, 123000}, {9, 750, 103500},  {10, 750, 1027500},
                        {11, 750, 1027500}, {18, 1000, 36500}, {110, 500, 53000}, {111, 600, 35600},
                        {112, 600, 75600},  {113, 600, 183600}, {114, 600, 183600}, {96, 1000, 77200}};
    for (const Row& r : rows) {
        const QueueSizing s = QueueSizingFor(r.pt);
        EXPECT_EQ(s.slots, r.slots) << r.pt;
        EXPECT_EQ(s.bytes, r.bytes) << r.pt;
    }
}

TEST_F(CoreFixture, EmptyQueueGivesSilenceAndRaisesTheThresholdOnce) {
    Prepare(48000, 2, 48000, 1);
    // Leave pre-buffering first: three packets, played out.
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 100, 0, 480), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(AllEqual(Pull(480), 100)) << i;
    const int before = core.plainState().threshold;
    EXPECT_TRUE(AllEqual(Pull(480), 0));
    EXPECT_TRUE(core.plainState().preBuffering);
    EXPECT_EQ(core.plainState().threshold, before + 1);
    EXPECT_TRUE(AllEqual(Pull(480), 0));
    EXPECT_EQ(core.plainState().threshold, before + 1);  // only on entering
    EXPECT_EQ(sink.lastRate, 48000);
    EXPECT_EQ(sink.lastChannels, 2);
    EXPECT_EQ(sink.lastBits, 16);
    EXPECT_EQ(sink.lastBytes, 480 * 4);
}

TEST_F(CoreFixture, FreshCoreThresholdFromEmptyQueue) {
    Prepare(48000, 2, 48000, 1);
    core.ResetBuffer(true);
    EXPECT_TRUE(AllEqual(Pull(480), 0));
    EXPECT_EQ(core.plainState().threshold, 3);  // already pre-buffering: unchanged
    uint64_t position = 0;
    EXPECT_EQ(core.GetPlayoutPosition(&position), -1);
}

TEST_F(CoreFixture, OnePacketBelowTheThresholdPlaysAfterAThousandPulls) {
    Prepare(48000, 2, 48000, 1);
    ASSERT_EQ(Store(1, 700, 0, 480), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(AllEqual(Pull(480), 0)) << i;
    EXPECT_EQ(core.plainState().underrunRun, 1000);
    EXPECT_TRUE(AllEqual(Pull(480), 700));
    EXPECT_FALSE(core.plainState().preBuffering);
    uint64_t position = 0;
    EXPECT_EQ(core.GetPlayoutPosition(&position), 0);
    EXPECT_EQ(position, 1010u);
}

TEST_F(CoreFixture, UnregisteredPayloadTypeIsDroppedAsSilence) {
    Prepare(48000, 1, 48000, 1);
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 500, 0, 480, 77), 0);
    EXPECT_TRUE(AllEqual(Pull(480), 0));
    EXPECT_EQ(core.plainState().queued, 2);
    EXPECT_EQ(decoder.decodes, 0);
}

TEST_F(CoreFixture, OnlySilentFramesAreHalvedWhileTooManyPacketsWait) {
    // Twenty 20-ms frames wait (more than the threshold): a silent frame
    // loses its second half to catch up, a frame with sound is played whole,
    // also while the decoded-level meter, which measures every third frame,
    // still shows 0 (the first two frames of a stream; a frame of sound
    // after silence, until the meter's next measure).
    struct Case {
        const char* name;
        std::vector<int16_t> frames;  // the first frames' values (0: silence); 3000s follow
    };
    const Case cases[] = {
        {"silence", {0, 0, 0, 0, 0, 0}},
        {"sound from the first frame", {3000, 3000, 3000}},
        {"sound after silence", {0, 0, 0, 0, 3000, 3000, 3000}},
    };
    for (const Case& c : cases) {
        core.~PlayoutCore();
        new (&core) PlayoutCore();
        decoder = FakeDecoder{};
        decoder.ramp = true;
        Prepare(48000, 1, 48000, 1);
        std::vector<int16_t> expected;
        for (int16_t v : c.frames) {
            if (v == 0) expected.insert(expected.end(), 480, 0);
            for (int i = 0; v != 0 && i < 960; ++i) expected.push_back(static_cast<int16_t>(v + i));
        }
        for (uint16_t s = 1; s <= 20; ++s)
            ASSERT_EQ(Store(s, s <= c.frames.size() ? c.frames[s - 1] : int16_t{3000}, 0, 960), 0);
        std::vector<int16_t> played;
        while (played.size() < expected.size()) {
            const auto block = Pull(480);
            played.insert(played.end(), block.begin(), block.end());
        }
        played.resize(expected.size());
        const auto differ = std::mismatch(expected.begin(), expected.end(), played.begin());
        EXPECT_TRUE(differ.first == expected.end()) << c.name << ": sample " << (differ.first - expected.begin())
                                                    << " played " << *differ.second << ", expected " << *differ.first;
    }
}

TEST_F(CoreFixture, ThresholdsFollowTheDelayBoundsAndFrameLength) {
    struct Case {
        int minMs, maxMs, frames, channels;
        int minThreshold, maxThreshold;
    };
    const Case cases[] = {
        {100, 4000, 960, 1, 5, 200},   // 20-ms mono: min 5
        {100, 4000, 480, 1, 10, 200},  // 10-ms: max 400 limited to 200
        {100, 1000, 480, 1, 10, 100},
        {300, 1000, 960, 2, 14, 50},   // stereo: v counts both channels (40 "ms"), then doubled
    };
    for (const Case& c : cases) {
        core.~PlayoutCore();
        new (&core) PlayoutCore();
        decoder = FakeDecoder{};
        Prepare(48000, 2, 48000, c.channels);
        core.SetDelayBounds(c.minMs, c.maxMs);
        for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 1000, 1000, static_cast<uint16_t>(c.frames)), 0);
        Pull(480);
        const auto state = core.plainState();
        EXPECT_EQ(state.minThreshold, c.minThreshold) << c.minMs << " " << c.frames;
        EXPECT_EQ(state.maxThreshold, c.maxThreshold) << c.maxMs << " " << c.frames;
        EXPECT_GE(state.threshold, state.minThreshold);
    }
}

TEST_F(CoreFixture, StereoCodecOnMonoDeviceAveragesWithAnArithmeticShift) {
    Prepare(48000, 1, 48000, 2);
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, -3, 0, 480), 0);
    EXPECT_TRUE(AllEqual(Pull(480), -2));  // (-3 + 0) >> 1
}

TEST_F(CoreFixture, SixChannelDeviceGetsTheFirstChannelEverywhere) {
    Prepare(48000, 6, 48000, 2);
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 1111, 2222, 480), 0);
    const auto block = Pull(480);
    ASSERT_EQ(block.size(), 480u * 6);
    EXPECT_TRUE(AllEqual(block, 1111));
    EXPECT_EQ(sink.lastChannels, 2);
    EXPECT_EQ(sink.lastBytes, 480 * 12);
}

TEST_F(CoreFixture, DuplicateFilterRefusesRepeatsAndEvictsTheFarthest) {
    Prepare(48000, 2, 48000, 1);
    ASSERT_EQ(Store(1, 1, 0, 480), 0);
    EXPECT_EQ(Store(1, 1, 0, 480), kStoreDuplicate);
    for (uint16_t s = 2; s <= 128; ++s) ASSERT_EQ(Store(s, 1, 0, 480), 0);
    core.ResetBuffer(true);  // empties the queue, not the filter
    EXPECT_EQ(Store(2, 1, 0, 480), kStoreDuplicate);
    ASSERT_EQ(Store(1000, 1, 0, 480), 0);  // evicts 1, the farthest from 1000
    EXPECT_EQ(Store(1, 1, 0, 480), 0);
    EXPECT_EQ(Store(3, 1, 0, 480), kStoreDuplicate);
}

TEST_F(CoreFixture, StoreRefusesOversizedPayloadsAndAFullQueue) {
    Prepare(48000, 2, 48000, 1);
    std::vector<uint8_t> big(7681, 0);
    PacketRecord r;
    r.payloadType = 10;
    r.seq = 5;
    r.data = big.data();
    r.length = 7681;
    EXPECT_EQ(core.StorePacket(r), -1);
    core.SetDelayBounds(0, 40);  // max threshold follows after a decode
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 1, 0, 480), 0);
    Pull(480);  // 10-ms frames: max threshold 4
    EXPECT_EQ(core.plainState().maxThreshold, 4);
    int code = 0;
    for (uint16_t s = 10; s < 20 && code == 0; ++s) code = Store(s, 1, 0, 480);
    EXPECT_EQ(code, kStoreFull);
}

TEST_F(CoreFixture, ResetBufferFalseChangesNothing) {
    Prepare(48000, 2, 48000, 1);
    for (uint16_t s = 1; s <= 3; ++s) ASSERT_EQ(Store(s, 1, 0, 480), 0);
    EXPECT_EQ(core.ResetBuffer(false), 0);
    EXPECT_EQ(core.plainState().queued, 3);
    EXPECT_EQ(core.ResetBuffer(true), 0);
    EXPECT_EQ(core.plainState().queued, 0);
}

TEST_F(CoreFixture, RefillThatProducesNothingLeavesSilenceNotStaleAudio) {
    Prepare(48000, 2, 48000, 1);
    // A 15-ms pull of 20-ms frames leaves 5 ms in the buffer.
    for (uint16_t s = 1; s <= 6; ++s) ASSERT_EQ(Store(s, 4000, 0, 960), 0);
    EXPECT_TRUE(AllEqual(Pull(720), 4000));
    // In jitter-buffer mode, with no packet given to the jitter buffer, the
    // half block left is played and the rest is the jitter buffer's silence.
    core.SetCodecMode(1);
    const auto block = Pull(480);
    int loud = 0, silent = 0;
    for (int16_t v : block) (v == 4000 ? loud : silent) += (v == 4000 || v == 0);
    EXPECT_EQ(loud, 240 * 2);
    EXPECT_EQ(silent, 240 * 2);
    EXPECT_TRUE(AllEqual(Pull(480), 0));
}

// A decoder that fills the room it is given and claims eight times as much.
int OverclaimingDecode(void*, const uint8_t*, int, int16_t* pcm, int capacity) {
    for (int i = 0; i < capacity; ++i) pcm[i] = 3000;
    return capacity * 8;
}

TEST_F(CoreFixture, ADecoderClaimingMoreThanItsRoomIsHeldToIt) {
    // Mono 8 kHz onto a six-channel device: each claimed sample would become
    // two mapped ones and twelve converted ones.
    Prepare(48000, 6, 8000, 1);
    CodecDescriptor codec;
    codec.decode = &OverclaimingDecode;
    codec.sampleRate = 8000;
    codec.channels = 1;
    codec.payloadType = 11;
    ASSERT_EQ(core.AddCodec(&codec), 0);
    for (uint16_t s = 1; s <= 8; ++s) ASSERT_EQ(Store(s, 0, 0, 1, 11), 0);
    // What was decoded plays as the decoder's value on every channel, and
    // nothing is written past a buffer (the sanitizer build would stop).
    for (int pull = 0; pull < 20; ++pull) {
        const auto block = Pull(480);
        if (pull == 0) continue;  // the converter's start
        EXPECT_TRUE(AllEqual(block, 3000)) << pull;
    }
}

TEST_F(CoreFixture, CodecTableKeepsTriplesUniqueAndSixAtMost) {
    Prepare(48000, 2, 48000, 1);
    CodecDescriptor codec;
    codec.payloadType = 10;
    codec.sampleRate = 48000;
    codec.channels = 1;
    EXPECT_EQ(core.AddCodec(&codec), -1);  // same triple
    for (int pt = 20; pt < 25; ++pt) {
        codec.payloadType = pt;
        EXPECT_EQ(core.AddCodec(&codec), 0);
    }
    codec.payloadType = 30;
    EXPECT_EQ(core.AddCodec(&codec), -1);  // seventh
    EXPECT_EQ(core.AddCodec(nullptr), -1);
    codec.payloadType = 22;
    EXPECT_EQ(core.DeleteCodec(&codec), 0);
    EXPECT_EQ(core.DeleteCodec(&codec), -1);
    int rate = 0, channels = 0;
    EXPECT_EQ(core.SetCodecFormat(10, 44100, 2), 0);
    EXPECT_EQ(core.GetCodecFormat(10, &rate, &channels), 0);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(core.SetCodecFormat(99, 44100, 2), -1);
    EXPECT_EQ(core.GetCodecFormat(99, &rate, &channels), -1);
}

}  // namespace
}  // namespace simpleWren

namespace simpleWren {
namespace {

// Jitter-buffer mode: 16-bit big-endian PCM at 16 kHz, 20-ms packets handed
// over by the sink from inside PullPackets, played on a 48-kHz mono device.
int DecodeL16WithType(void*, const uint8_t* payload, int16_t length, int16_t* pcm, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr) return 0;
    for (int i = 0; i < length / 2; ++i) pcm[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return length / 2;
}

struct FeedingSink : IDataSink {
    int PullPackets() override {
        if (core == nullptr || pulls++ % 2 != 0 || next >= 150) return -1;
        std::vector<uint8_t> payload(640);
        for (int i = 0; i < 320; ++i) {
            const int n = next * 320 + i;
            const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * n / 16000)));
            payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            payload[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
        }
        PacketRecord r;
        r.payloadType = 96;
        r.seq = static_cast<uint16_t>(next);
        r.timeMs = 1000u + 20u * static_cast<unsigned>(next);
        r.data = payload.data();
        r.length = 640;
        stored += core->StorePacket(r) == 0;
        ++next;
        return -1;
    }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int) override { return 0; }
    int OnPlayoutPcm(int rate, int channels, int, const int16_t* pcm, int bytes) override {
        lastRate = rate;
        lastChannels = channels;
        pcmOut.insert(pcmOut.end(), pcm, pcm + bytes / 2);
        return 0;
    }
    PlayoutCore* core = nullptr;
    int pulls = 0, next = 0, stored = 0, lastRate = 0, lastChannels = 0;
    std::vector<int16_t> pcmOut;
};

TEST(PlayoutCoreJitterMode, RegisteredCodecPlaysThroughTheJitterBufferAtTheDeviceRate) {
    PlayoutCore core;
    FeedingSink sink;
    sink.core = &core;
    core.SetSink(&sink);
    core.SetSampleRate(48000);
    core.SetChannels(1);
    core.SetCodecMode(1);
    CodecDescriptor codec;
    codec.decodeWithType = &DecodeL16WithType;
    codec.sampleRate = 16000;
    codec.channels = 1;
    codec.payloadType = 96;
    ASSERT_EQ(core.AddCodec(&codec), 0);
    std::vector<int16_t> block(480);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(core.RequestPlayoutData(480), 480);
        ASSERT_EQ(core.GetPlayoutData(block.data()), 480);
    }
    EXPECT_EQ(sink.stored, 150);
    EXPECT_EQ(sink.lastRate, 48000);
    EXPECT_EQ(sink.lastChannels, 1);
    ASSERT_EQ(sink.pcmOut.size(), 300u * 480u);
    // One second in the middle: a 1-kHz tone at the source's level.
    int crossings = 0, peak = 0;
    for (size_t i = 48000; i < 96000; ++i) {
        crossings += (sink.pcmOut[i - 1] < 0) != (sink.pcmOut[i] < 0);
        peak = std::max(peak, std::abs(static_cast<int>(sink.pcmOut[i])));
    }
    EXPECT_NEAR(crossings, 2000, 20);
    EXPECT_NEAR(peak, 8000, 400);
    uint64_t position = 0;
    EXPECT_EQ(core.GetPlayoutPosition(&position), 0);
    EXPECT_GT(position, 1000u);
    EXPECT_LT(position, 1000u + 20u * 150u);
}

// A decoder failure inside the jitter buffer is reported as a failed pull,
// but the block it hands out (the fade into background noise) is played, not
// replaced by a block of silence.
struct FailOnce {
    int failAt = 0;
    int decodes = 0;
};

int DecodeL16FailingOnce(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm, int16_t* speechType) {
    auto* d = static_cast<FailOnce*>(instance);
    if (d->decodes++ == d->failAt) return -1;
    return DecodeL16WithType(nullptr, payload, length, pcm, speechType);
}

TEST(PlayoutCoreJitterMode, ABlockReportedWithADecodeFailureIsPlayed) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "one decode fails" : "no decode fails");
        PlayoutCore core;
        FeedingSink sink;
        sink.core = &core;
        core.SetSink(&sink);
        core.SetSampleRate(48000);
        core.SetChannels(1);
        core.SetCodecMode(1);
        FailOnce decoder;
        decoder.failAt = fails ? 60 : -1;
        CodecDescriptor codec;
        codec.decodeWithType = &DecodeL16FailingOnce;
        codec.instance = &decoder;
        codec.sampleRate = 16000;
        codec.channels = 1;
        codec.payloadType = 96;
        ASSERT_EQ(core.AddCodec(&codec), 0);
        std::vector<int16_t> block(480);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(core.RequestPlayoutData(480), 480);
            ASSERT_EQ(core.GetPlayoutData(block.data()), 480);
        }
        ASSERT_GT(decoder.decodes, 100);
        EXPECT_EQ(JitterBuffer_GetErrorCode(core.jitterBuffer()), fails ? 2002 : 0);  // RECOUT_ERROR_DECODING
        // From the first sound on, for two seconds: no click. The tone's own
        // steepest step is 8000 sin(2 pi / 48), about 1044; the fade keeps
        // close to it, where a block of silence in its place cuts the tone.
        const std::vector<int16_t>& out = sink.pcmOut;
        size_t first = 0;
        while (first < out.size() && out[first] == 0) ++first;
        ASSERT_LT(first + 96000, out.size());
        int steepest = 0;
        for (size_t i = first + 1; i < first + 96000; ++i) steepest = std::max(steepest, std::abs(out[i] - out[i - 1]));
        EXPECT_LT(steepest, 2000);
    }
}

TEST(PlayoutCoreJitterMode, StoreRefusesWhatTheRtpBufferCannotHold) {
    PlayoutCore core;
    core.SetCodecMode(1);
    std::vector<uint8_t> payload(2037, 1);
    PacketRecord r;
    r.payloadType = 96;
    r.seq = 1;
    r.timeMs = 100;
    r.data = payload.data();
    r.length = 2037;
    EXPECT_EQ(core.StorePacket(r), -1);
    r.length = 2036;
    EXPECT_EQ(core.StorePacket(r), 0);
    r.timeMs = 0;
    EXPECT_EQ(core.StorePacket(r), -1);
    r.timeMs = 100;
    r.data = nullptr;
    EXPECT_EQ(core.StorePacket(r), -1);
}

}  // namespace
}  // namespace simpleWren
