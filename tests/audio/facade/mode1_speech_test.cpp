// Jitter-buffer mode through the whole engine: espeak-ng speech, resampled
// by sox to 48 kHz and encoded by libopus into 20-ms packets, inserted by the
// data sink as their time comes, played by the facade's dummy device on the
// engine's manual clock. The engine's output equals libopus's own decode of
// the same packets over long stretches.
#include "audio/codec/opus_adapter.h"
#include "audio/simple_wren.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace simpleWren {
namespace {

// espeak-ng speaking `text`, as 16-bit mono at `rate` (sox resamples); empty
// when a tool is missing.
std::vector<int16_t> Speech(const std::string& text, int rate) {
    char dir[] = "/tmp/vantor-speech-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string wav = std::string(dir) + "/speech.wav", raw = std::string(dir) + "/speech.raw";
    std::vector<int16_t> pcm;
    if (test_support::run_program({"espeak-ng", "-w", wav, text}).status == 0 &&
        test_support::run_program({"sox", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                                   "-t", "raw", raw})
                .status == 0) {
        std::ifstream in(raw, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pcm.resize(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    }
    test_support::run_program({"rm", "-rf", dir});
    return pcm;
}

std::vector<std::vector<uint8_t>> OpusPackets(const std::vector<int16_t>& pcm) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<std::vector<uint8_t>> packets;
    if (encoder == nullptr) return packets;
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
    for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
        uint8_t out[1500];
        const int n = opus_encode(encoder, pcm.data() + at, 960, out, sizeof(out));
        if (n <= 0) break;
        packets.emplace_back(out, out + n);
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// Inserts packet i when the clock reaches start + 20 i ms; keeps every block.
class SpeechSink final : public IDataSink {
public:
    SpeechSink(ISimpleWrenPlayback* playback, const std::vector<std::vector<uint8_t>>& packets, uint64_t startMs)
        : playback_(playback), packets_(packets), startMs_(startMs) {}
    int PullPackets() override {
        if (next_ >= packets_.size()) return -1;
        const uint64_t due = startMs_ + 20 * next_;
        if (compat::monotonic_ms() < due) return -1;
        const auto& p = packets_[next_];
        inserted_ += playback_->InsertPacketEx(static_cast<uint16_t>(100 + next_), due, 113, p.data(),
                                               static_cast<uint32_t>(p.size()), 0) == 0;
        ++next_;
        return 0;
    }
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int) override { return 0; }
    int OnPlayoutPcm(int rate, int channels, int, const int16_t* pcm, int bytes) override {
        rate_ = rate;
        channels_ = channels;
        std::lock_guard<std::mutex> hold(lock_);
        for (int i = 0; i + channels <= bytes / 2; i += channels) left_.push_back(pcm[i]);
        ++blocks_;
        return 0;
    }
    std::vector<int16_t> left() {
        std::lock_guard<std::mutex> hold(lock_);
        return left_;
    }
    std::atomic<int> blocks_{0}, rate_{0}, channels_{0}, inserted_{0};

private:
    ISimpleWrenPlayback* playback_;
    const std::vector<std::vector<uint8_t>>& packets_;
    uint64_t startMs_;
    size_t next_ = 0;
    std::mutex lock_;
    std::vector<int16_t> left_;
};

TEST(PlaybackFacadeJitterMode, OpusSpeechThroughTheDummyDeviceEqualsLibopusDecode) {
    const std::vector<int16_t> speech =
        Speech("The quick brown fox jumps over the lazy dog, while the jitter buffer keeps the time.", 48000);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    const auto packets = OpusPackets(speech);
    ASSERT_GT(packets.size(), 150u);
    // libopus's own decode of the packets, in order, by one decoder.
    std::vector<int16_t> reference;
    {
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
        ASSERT_NE(decoder, nullptr);
        for (const auto& p : packets) {
            int16_t out[5760];
            const int n = opus_decode(decoder, p.data(), static_cast<opus_int32>(p.size()), out, 5760, 0);
            ASSERT_EQ(n, 960);
            reference.insert(reference.end(), out, out + n);
        }
        opus_decoder_destroy(decoder);
    }

    compat::manual_clock clock(50'000);
    compat::scoped_clock_source use(clock);
    ISimpleWrenPlayback* playback = nullptr;
    ASSERT_EQ(CreatePlayback(&playback), 0);
    SpeechSink sink(playback, packets, 50'000);
    ASSERT_EQ(playback->Init(&sink, true, true), 0);
    ASSERT_EQ(playback->SetCodecMode(1), 0);
    ASSERT_EQ(playback->SetDelayBounds(300, 1000), 0);
    OpusDecoderAdapter* adapter = nullptr;
    ASSERT_EQ(OpusAdapter_Create(&adapter), 0);
    CodecDescriptor opus;
    opus.decodeWithType = &OpusAdapter_DecodeLeft;
    opus.conceal = &OpusAdapter_ConcealLeft;
    opus.init = &OpusAdapter_InitMono;
    opus.instance = adapter;
    opus.sampleRate = 48000;
    opus.channels = 1;
    opus.payloadType = 113;
    ASSERT_EQ(playback->RegisterCodec(&opus), 0);
    ASSERT_EQ(playback->StartPlaying(), 0);
    const int blocks = static_cast<int>(packets.size()) * 2 + 100;
    for (int i = 1; i <= blocks; ++i) {
        clock.advance_ms(10);
        while (sink.blocks_ < i) compat::sleep_ms(1);
    }
    ASSERT_EQ(playback->StopPlaying(), 0);
    ASSERT_EQ(playback->Terminate(), 0);
    DestroyPlayback(playback);
    OpusAdapter_Free(adapter);

    EXPECT_EQ(sink.inserted_.load(), static_cast<int>(packets.size()));
    EXPECT_EQ(sink.rate_.load(), 48000);
    EXPECT_EQ(sink.channels_.load(), 2);
    const std::vector<int16_t> out = sink.left();
    ASSERT_EQ(out.size(), static_cast<size_t>(blocks) * 480);
    // Exactly one block per 10 ms; one second of speech from the middle of the
    // output is the reference at one offset (the buffer's delay).
    const size_t from = out.size() / 2 - 24000, length = 48000;
    int bestSame = 0, bestOffset = 0;
    for (int offset = 0; offset < 48000 && static_cast<size_t>(offset) <= from; offset += 1) {
        if (from - offset + length > reference.size()) continue;
        int same = 0;
        for (size_t i = 0; i < length; i += 16) same += out[from + i] == reference[from - offset + i];
        if (same > bestSame) {
            bestSame = same;
            bestOffset = offset;
        }
    }
    int same = 0;
    for (size_t i = 0; i < length; ++i) same += out[from + i] == reference[from - bestOffset + i];
    EXPECT_GT(same, static_cast<int>(length * 9 / 10)) << "offset " << bestOffset;
    // The offset is the buffer's delay on a clean network: a few packets.
    EXPECT_GE(bestOffset, 48 * 20);
    EXPECT_LE(bestOffset, 48 * 200);
}

}  // namespace
}  // namespace simpleWren
