// Jitter-buffer mode through the whole engine with the built-in decoders that
// SetCodecMode(1) installs (the test registers none): espeak-ng speech, made
// into SILK packets by our SILK encoder at 32 kHz and into Opus packets by
// libopus at 48 kHz, inserted by the data sink as their time comes and played
// by the facade's dummy device on the engine's manual clock. The engine's
// output equals each codec's own decode of the same packets over long
// stretches: libopus's decode for Opus; for SILK our decoder called directly,
// taken to 48 kHz by the engine's rate converter.
#include "audio/jitter/jitter_buffer.h"
#include "audio/codec/silk_encoder_adapter.h"
#include "audio/resampler/rate_converter.h"
#include "audio/silk/silk_codec.h"
#include "audio/simple_wren.h"
#include "audio/wren_playback.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/speech.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace simpleWren {
namespace {

const char kText[] = "The quick brown fox jumps over the lazy dog, while the jitter buffer keeps the time.";

// 20-ms packets and the codec's own decode of them, at 48 kHz: for SILK
// converted from 32 kHz once at each of the two input phases of the 2:3
// conversion, as the stream may start at an even or odd 32-kHz sample.
struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::vector<int16_t>> references;
};

Stream OpusStream() {
    Stream s;
    const std::vector<int16_t> pcm = test_support::espeak_pcm({kText}, 48000);
    if (pcm.empty()) return s;
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    if (encoder != nullptr && decoder != nullptr) {
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
            uint8_t out[1500];
            const int n = opus_encode(encoder, pcm.data() + at, 960, out, sizeof(out));
            if (n <= 0) break;
            s.packets.emplace_back(out, out + n);
            int16_t decoded[5760];
            const int d = opus_decode(decoder, out, n, decoded, 5760, 0);
            if (d != 960) break;
            s.references.resize(1);
            s.references[0].insert(s.references[0].end(), decoded, decoded + d);
        }
    }
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return s;
}

Stream SilkStream() {
    Stream s;
    const std::vector<int16_t> pcm = test_support::espeak_pcm({kText}, 32000);
    if (pcm.empty()) return s;
    SilkEncoderAdapter* encoder = nullptr;
    if (SilkAdapter_CreateEncoder(&encoder) != 0) return s;
    if (SilkAdapter_InitEncoder(encoder, 25000, 32000, 640) == 0) {
        for (size_t at = 0; at + 640 <= pcm.size(); at += 640) {
            uint8_t out[kSilkEncoderAdapterBudget];
            const int n = SilkAdapter_Encode(encoder, pcm.data() + at, 640, out);
            if (n <= 0) break;
            s.packets.emplace_back(out, out + n);
        }
    }
    SilkAdapter_FreeEncoder(encoder);
    // Our decoder, frame by frame, at 32 kHz.
    auto state = std::make_unique<SilkDecoderState>();
    SilkCodec_InitDecoder(state.get());
    SilkDecoderControl control{};
    control.apiSampleRate = 32000;
    std::vector<int16_t> decoded;
    for (const auto& p : s.packets) {
        do {
            int16_t frame[960];
            int16_t n = 0;
            if (SilkCodec_Decode(state.get(), &control, 0, p.data(), static_cast<int32_t>(p.size()), frame, &n) != 0)
                return {};
            decoded.insert(decoded.end(), frame, frame + n);
        } while (control.moreFrames == 1);
    }
    // To 48 kHz in 10-ms steps, as the engine converts.
    for (int phase = 0; phase < 2; ++phase) {
        std::vector<int16_t> in(static_cast<size_t>(phase), 0);
        in.insert(in.end(), decoded.begin(), decoded.end());
        RateConverter converter;
        if (converter.Configure(32000, 48000, 1) != 0) return {};
        std::vector<int16_t> reference;
        for (size_t at = 0; at + 320 <= in.size(); at += 320) {
            int16_t out[480];
            if (converter.Convert(in.data() + at, 320, out, 480) != 480) return {};
            reference.insert(reference.end(), out, out + 480);
        }
        s.references.push_back(std::move(reference));
    }
    return s;
}

// Inserts packet i when the clock reaches start + 20 i ms; keeps every block.
class SpeechSink final : public IDataSink {
public:
    SpeechSink(ISimpleWrenPlayback* playback, const Stream& stream, int payloadType, uint64_t startMs)
        : playback_(playback), packets_(stream.packets), payloadType_(payloadType), startMs_(startMs) {}
    int PullPackets() override {
        if (next_ >= packets_.size()) return -1;
        const uint64_t due = startMs_ + 20 * next_;
        if (compat::monotonic_ms() < due) return -1;
        const auto& p = packets_[next_];
        inserted_ += playback_->InsertPacketEx(static_cast<uint16_t>(100 + next_), due, payloadType_, p.data(),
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
    int payloadType_;
    uint64_t startMs_;
    size_t next_ = 0;
    std::mutex lock_;
    std::vector<int16_t> left_;
};

TEST(PlaybackFacadeJitterMode, BuiltInDecodersPlaySpeechAsTheCodecsOwnDecode) {
    const Stream silk = SilkStream();
    if (silk.packets.empty()) VANTOR_SKIP_OR_FAIL() << "espeak-ng or sox is not installed";
    const Stream opus = OpusStream();
    ASSERT_GT(silk.packets.size(), 150u);
    ASSERT_GT(opus.packets.size(), 150u);
    ASSERT_EQ(silk.references.size(), 2u);
    ASSERT_GE(silk.references[0].size(), silk.packets.size() * 960);
    ASSERT_EQ(opus.references.size(), 1u);
    ASSERT_EQ(opus.references[0].size(), opus.packets.size() * 960);
    struct Case {
        const char* codec;
        const Stream* stream;
        int insertedAs;  // 110 and 111 are stored as SILK's 112, 114 as Opus's 113
    };
    for (const Case c : {Case{"SILK", &silk, 112}, Case{"SILK", &silk, 110}, Case{"Opus", &opus, 113},
                         Case{"Opus", &opus, 114}}) {
        SCOPED_TRACE(std::string(c.codec) + " inserted as " + std::to_string(c.insertedAs));
        const Stream& stream = *c.stream;
        compat::manual_clock clock(50'000);
        compat::scoped_clock_source use(clock);
        ISimpleWrenPlayback* playback = nullptr;
        ASSERT_EQ(CreatePlayback(&playback), 0);
        SpeechSink sink(playback, stream, c.insertedAs, 50'000);
        ASSERT_EQ(playback->Init(&sink, true, true), 0);
        ASSERT_EQ(playback->SetCodecMode(1), 0);
        ASSERT_EQ(playback->SetDelayBounds(300, 1000), 0);
        ASSERT_EQ(playback->StartPlaying(), 0);
        const int blocks = static_cast<int>(stream.packets.size()) * 2 + 100;
        for (int i = 1; i <= blocks; ++i) {
            clock.advance_ms(10);
            while (sink.blocks_ < i) compat::sleep_ms(1);
        }
        ASSERT_EQ(playback->StopPlaying(), 0);
        ASSERT_EQ(playback->Terminate(), 0);
        DestroyPlayback(playback);

        EXPECT_EQ(sink.inserted_.load(), static_cast<int>(stream.packets.size()));
        EXPECT_EQ(sink.rate_.load(), 48000);
        EXPECT_EQ(sink.channels_.load(), 2);
        const std::vector<int16_t> out = sink.left();
        ASSERT_EQ(out.size(), static_cast<size_t>(blocks) * 480);
        // Exactly one block per 10 ms; one second of speech from the middle
        // of the output is the reference at one offset (the buffer's delay).
        const size_t from = out.size() / 2 - 24000, length = 48000;
        int bestSame = 0, bestOffset = 0;
        const std::vector<int16_t>* best = &stream.references[0];
        for (const std::vector<int16_t>& reference : stream.references) {
            for (int offset = 0; offset < 48000 && static_cast<size_t>(offset) <= from; offset += 1) {
                if (from - offset + length > reference.size()) continue;
                int same = 0;
                for (size_t i = 0; i < length; i += 16) same += out[from + i] == reference[from - offset + i];
                if (same > bestSame) {
                    bestSame = same;
                    bestOffset = offset;
                    best = &reference;
                }
            }
        }
        int same = 0;
        for (size_t i = 0; i < length; ++i) same += out[from + i] == (*best)[from - bestOffset + i];
        EXPECT_GT(same, static_cast<int>(length * 9 / 10)) << "offset " << bestOffset;
        // The offset is the buffer's delay on a clean network: a few packets.
        EXPECT_GE(bestOffset, 48 * 20);
        EXPECT_LE(bestOffset, 48 * 200);
    }
}

// The built-ins belong to the playback object: made once, registered on
// every entry into mode 1, and out of both codec tables once Terminate has
// freed them (the leak checker sees whether they are freed).
TEST(PlaybackFacadeJitterMode, ModeOneInstallsTheBuiltInsAndTerminateTakesThemOut) {
    struct NullSink : IDataSink {
        int PullPackets() override { return -1; }
        int ReleasePacket(void*) override { return 0; }
        int OnDeviceError(int) override { return 0; }
        int OnPlayoutPcm(int, int, int, const int16_t*, int) override { return 0; }
    } sink;
    auto jitterCodecs = [](CWrenPlayback& p) {
        int count = -1, capacity = 0;
        JitterBuffer_GetCodecCount(p.core().jitterBuffer(), &count, &capacity);
        return count;
    };
    {
        CWrenPlayback playback;
        // Before Init the registration is refused, and made on a later return
        // to mode 1.
        ASSERT_EQ(playback.SetCodecMode(1), 0);
        ASSERT_EQ(playback.Init(&sink, true, true), 0);
        int rate = 0, channels = 0;
        EXPECT_EQ(playback.GetCodecFormat(112, &rate, &channels), -1);
        EXPECT_EQ(jitterCodecs(playback), 0);
        ASSERT_EQ(playback.SetCodecMode(0), 0);
        ASSERT_EQ(playback.SetCodecMode(1), 0);
        EXPECT_EQ(playback.SetCodecMode(1), -1);  // registers nothing more
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(playback.GetCodecFormat(112, &rate, &channels), 0);
            EXPECT_EQ(rate, 32000);
            EXPECT_EQ(channels, 1);
            ASSERT_EQ(playback.GetCodecFormat(113, &rate, &channels), 0);
            EXPECT_EQ(rate, 48000);
            EXPECT_EQ(channels, 1);
            EXPECT_EQ(jitterCodecs(playback), 2);
            ASSERT_EQ(playback.SetCodecMode(0), 0);
            ASSERT_EQ(playback.SetCodecMode(1), 0);
        }
        // Four more codecs fit: the built-ins hold two of the six entries.
        for (int pt = 96; pt < 100; ++pt) {
            CodecDescriptor codec;
            codec.payloadType = pt;
            codec.sampleRate = 16000;
            codec.channels = 1;
            EXPECT_EQ(playback.RegisterCodec(&codec), 0) << pt;
        }
        CodecDescriptor seventh;
        seventh.payloadType = 100;
        EXPECT_EQ(playback.RegisterCodec(&seventh), -1);
        EXPECT_EQ(jitterCodecs(playback), 3);  // SILK, Opus and the shared id 14
        ASSERT_EQ(playback.Terminate(), 0);
        EXPECT_EQ(playback.GetCodecFormat(112, &rate, &channels), -1);
        EXPECT_EQ(playback.GetCodecFormat(113, &rate, &channels), -1);
        EXPECT_EQ(playback.GetCodecFormat(96, &rate, &channels), 0);
        EXPECT_EQ(jitterCodecs(playback), 1);  // the others share the jitter buffer's id 14
    }
    {
        // Destroyed without Terminate: the destructor frees them.
        CWrenPlayback playback;
        ASSERT_EQ(playback.Init(&sink, true, true), 0);
        ASSERT_EQ(playback.SetCodecMode(1), 0);
        int rate = 0, channels = 0;
        EXPECT_EQ(playback.GetCodecFormat(113, &rate, &channels), 0);
    }
}

}  // namespace
}  // namespace simpleWren
