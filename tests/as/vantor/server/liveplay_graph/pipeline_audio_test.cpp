// The playback pipeline on the audio side, with a recording engine: ALAC
// packets pushed as the audio intake pushes them are pulled by the engine,
// decoded through the sink's codec back to the source PCM, and every played
// block reaches the host's data handler.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>

#include "as/vantor/server/liveplay/audio_sink.h"
#include "as/vantor/server/liveplay/liveplay_pipeline.h"
#include "as/vantor/server/liveplay/video_sink.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/as/vantor/server/liveplay_graph/recording_engine_support.h"

namespace {

using namespace liveplay_test;

// Tests drive the pipeline from both ends: the fixture opens it and pushes packets in, and the
// recording engine pulls them out through the sink it holds. Pushes only queue, and nothing is
// pulled until a test calls play() or PullPackets(), so a test decides exactly how full the ring
// is. A test that looks at the engine fetches it with use_recording_engine::last() after open().
// The last two tests work without an engine, on bare sinks and on a pipeline that was never
// opened.
class recording_host final : public liveplay_data_it {
public:
    int32_t on_audio_data(const liveplay_audio_data& d) override {
        blocks.push_back(d);
        // An arbitrary value, distinct from the 0 of success, so the test can tell that this
        // answer travelled back through OnPlayoutPcm.
        return 77;
    }
    // Holds copies of the descriptors, not of the samples: each pcm still points into the caller's
    // buffer.
    std::vector<liveplay_audio_data> blocks;
};

// Returns frames * 2 interleaved samples, left first. The channels differ in amplitude and pitch,
// so swapped channels or a shifted sample cannot compare equal to the source; the peaks of 9000
// and 7000 stay within 16 bits.
std::vector<int16_t> stereo_tone(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = int16_t(9000 * std::sin(double(i) * 0.05));
        pcm[2 * i + 1] = int16_t(7000 * std::sin(double(i) * 0.021));
    }
    return pcm;
}

class PipelineAudio : public ::testing::Test {
protected:
    // Maps the eleven fmtp values to the config by position, so the order here must match
    // alac_encode's. The ASSERT leaves only this helper when open fails; the calling test runs on.
    void open(const int32_t fmtp[11], int32_t channels = 2) {
        liveplay_open_params params;
        params.mode = 1;
        params.channels = channels;
        params.sample_rate = 44100;
        params.data_sink = &host;
        liveplay_alac_config& a = params.alac_config;
        a.frame_length = fmtp[0];
        a.compatible_version = fmtp[1];
        a.bit_depth = fmtp[2];
        a.pb = fmtp[3];
        a.mb = fmtp[4];
        a.kb = fmtp[5];
        a.channels = fmtp[6];
        a.max_run = fmtp[7];
        a.max_frame_bytes = fmtp[8];
        a.average_bit_rate = fmtp[9];
        a.sample_rate = fmtp[10];
        ASSERT_EQ(pipeline.open(params), 0);
    }
    // The info and packet structs live only for this call, so whatever is queued must not point at
    // them. The time is derived from the sequence: packet 5 carries time 40, which lets a test
    // check both fields from the index alone.
    int32_t push(int32_t type, const std::vector<uint8_t>& payload, int32_t sequence) {
        liveplay_packet_info info;
        info.sequence = sequence;
        info.time = sequence * 8;
        liveplay_packet p;
        p.type = type;
        p.info = &info;
        p.payload = payload.data();
        p.payload_length = int32_t(payload.size());
        return pipeline.push(p);
    }

    // Declared before the pipeline, so the engine hook is in place when the pipeline is built and,
    // like the host, outlives it on destruction.
    use_recording_engine engine_in_use;
    recording_host host;
    ns_liveplay::liveplay_t pipeline;
};

TEST_F(PipelineAudio, AlacPacketsPlayBackAsTheSourcePcm) {
    // 7140 sample pairs: twenty full frames of 352 and a last one of 100. ALAC is lossless, so the
    // exact comparison below also proves that the short frame is not padded to 352.
    const auto source = stereo_tone(352 * 20 + 100);
    const auto stream = alac_encode(source, 2, 352);
    ASSERT_FALSE(stream.frames.empty());
    open(stream.fmtp);
    recording_engine* engine = use_recording_engine::last();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->dummy_device);
    EXPECT_EQ(engine->codec.payloadType, 10);
    EXPECT_EQ(engine->codec.sampleRate, 44100);
    EXPECT_EQ(engine->codec.channels, 2);
    for (size_t i = 0; i < stream.frames.size(); ++i) ASSERT_EQ(push(liveplay_alac, stream.frames[i], int32_t(i)), 0);
    std::vector<int16_t> played;
    engine->play(&played);
    ASSERT_EQ(engine->packets.size(), stream.frames.size());
    for (size_t i = 0; i < engine->packets.size(); ++i) {
        EXPECT_EQ(engine->packets[i].seq, uint16_t(i));
        EXPECT_EQ(engine->packets[i].time, int32_t(i * 8));
    }
    EXPECT_TRUE(played == source);
    // The first packet after the decoder was made reset the engine's buffer.
    EXPECT_NE(std::find(engine->calls.begin(), engine->calls.end(), "reset"), engine->calls.end());
    // Becomes true only after a pull has found the queue empty, so play() went one pull past the
    // last packet.
    EXPECT_TRUE(pipeline.router()->audio_sink()->is_empty());
    // Played blocks go to the host; its answer goes back to the engine.
    EXPECT_EQ(engine->sink->OnPlayoutPcm(44100, 2, 16, played.data(), 1408), 77);
    // Exactly one block: the play() above decoded every packet without reporting any to the host.
    ASSERT_EQ(host.blocks.size(), 1u);
    // 352 pairs * 2 channels * 2 bytes.
    EXPECT_EQ(host.blocks[0].bytes, 1408);
    // The same address, so the block is passed on without a copy.
    EXPECT_EQ(host.blocks[0].pcm, played.data());
}

TEST_F(PipelineAudio, DuplicateSequenceIsSkippedInTheSamePull) {
    const auto stream = alac_encode(stereo_tone(352 * 3), 2, 352);
    open(stream.fmtp);
    recording_engine* engine = use_recording_engine::last();
    // The engine turns down sequence 0 as it would a packet it already has.
    engine->refuse_sequence = 0;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(push(liveplay_alac, stream.frames[i], int32_t(i)), 0);
    // One pull steps over the refused packet 0 and delivers packet 1; packet 2 stays queued.
    EXPECT_EQ(engine->sink->PullPackets(), 0);
    ASSERT_EQ(engine->packets.size(), 1u);
    EXPECT_EQ(engine->packets[0].seq, 1);
}

TEST_F(PipelineAudio, RingHoldsOneLessThanItsEntries) {
    const auto stream = alac_encode(stereo_tone(352), 2, 352);
    open(stream.fmtp);
    // Stops one short of the entry count: a ring of 8 entries would take 7 packets.
    for (uint32_t i = 0; i + 1 < ns_liveplay::kAudioRingEntries; ++i)
        ASSERT_EQ(push(liveplay_alac, stream.frames[0], int32_t(i)), 0) << i;
    EXPECT_EQ(push(liveplay_alac, stream.frames[0], 1), -26);
}

// The ring wraps: a pull frees one entry for the next push, which lands at
// the array's first entry; a flush then drops everything queued (the
// sanitizer sees a packet copy lost or freed twice) and the next pull finds
// the ring empty.
TEST_F(PipelineAudio, RingWrapsAndAFlushDropsWhatIsQueued) {
    const auto stream = alac_encode(stereo_tone(352), 2, 352);
    open(stream.fmtp);
    recording_engine* engine = use_recording_engine::last();
    const int32_t queued = int32_t(ns_liveplay::kAudioRingEntries) - 1;
    for (int32_t i = 0; i < queued; ++i) ASSERT_EQ(push(liveplay_alac, stream.frames[0], i), 0) << i;
    EXPECT_EQ(push(liveplay_alac, stream.frames[0], queued), -26);
    EXPECT_EQ(engine->sink->PullPackets(), 0);
    EXPECT_EQ(engine->sink->PullPackets(), 0);
    ASSERT_EQ(engine->packets.size(), 2u);
    EXPECT_EQ(engine->packets[0].seq, 0);
    EXPECT_EQ(engine->packets[1].seq, 1);
    // The two pulls freed two places, so two pushes fit and the third is refused again. This
    // sequence was refused above and is accepted now.
    EXPECT_EQ(push(liveplay_alac, stream.frames[0], queued), 0);
    EXPECT_EQ(push(liveplay_alac, stream.frames[0], queued + 1), 0);
    EXPECT_EQ(push(liveplay_alac, stream.frames[0], queued + 2), -26);
    // Reopening for audio flushes the sink.
    open(stream.fmtp);
    // The engine fetched before the reopen is still used, because opening again without a close
    // keeps it and its two recorded packets. Here -26 means nothing to pull; from push it means no
    // room.
    EXPECT_EQ(engine->sink->PullPackets(), -26);
    EXPECT_TRUE(pipeline.router()->audio_sink()->is_empty());
    EXPECT_EQ(engine->packets.size(), 2u);
    // Pushes after the flush come out in order.
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(push(liveplay_alac, stream.frames[0], 100 + i), 0);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(engine->sink->PullPackets(), 0);
    ASSERT_EQ(engine->packets.size(), 5u);
    // Indexes 0 and 1 are the packets pulled before the flush.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(engine->packets[2 + i].seq, 100 + int32_t(i));
}

TEST_F(PipelineAudio, NotSixteenBitStereoIsRefusedAtTheFirstPacket) {
    // In open()'s order the third value is the bit depth; 24 is what breaks the 16-bit stereo
    // rule, as the channel count is 2.
    const int32_t fmtp[11] = {352, 0, 24, 40, 10, 14, 2, 255, 0, 0, 44100};
    open(fmtp);
    // open() accepted this config; the refusal comes with the first packet, and nothing is queued.
    EXPECT_EQ(push(liveplay_alac, {0x20, 0, 0, 0}, 0), -27);
    recording_engine* engine = use_recording_engine::last();
    engine->play(nullptr);
    EXPECT_TRUE(engine->packets.empty());
}

TEST_F(PipelineAudio, TypeChangeReplacesTheDecoderAndPcmPassesThrough) {
    const auto stream = alac_encode(stereo_tone(352), 2, 352);
    open(stream.fmtp);
    recording_engine* engine = use_recording_engine::last();
    ASSERT_EQ(push(liveplay_alac, stream.frames[0], 0), 0);
    std::vector<int16_t> played;
    engine->play(&played);
    // Forgets the calls made for the ALAC decoder, so the list checked at the end holds only what
    // the type change caused.
    engine->calls.clear();
    // Four little-endian 16-bit samples, 1 to 4, or two stereo pairs.
    const std::vector<uint8_t> pcm = {1, 0, 2, 0, 3, 0, 4, 0};
    ASSERT_EQ(push(liveplay_pcm, pcm, 1), 0);
    std::vector<int16_t> raw;
    engine->play(&raw);
    EXPECT_EQ(raw, (std::vector<int16_t>{1, 2, 3, 4}));
    // The whole list is compared: the change costs one reset and no second format call.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"reset"}));
}

TEST_F(PipelineAudio, OptionsReachTheEngineAndSurviveAClose) {
    const auto stream = alac_encode(stereo_tone(352), 2, 352);
    const int32_t device = 3;
    // Set before any engine exists, so the pipeline has to keep the value and apply it on open.
    pipeline.set_option(liveplay_opt_output_device, &device);
    open(stream.fmtp);
    recording_engine* engine = use_recording_engine::last();
    const int32_t volume = 200;
    pipeline.set_option(liveplay_opt_volume, &volume);
    liveplay_packet_info flush;
    flush.sequence = 1234;
    pipeline.set_option(liveplay_opt_flush, &flush);
    for (const char* call : {"device 3", "volume 200", "sequence 1234", "bounds 0 1000", "format 10 44100 2"})
        EXPECT_NE(std::find(engine->calls.begin(), engine->calls.end(), call), engine->calls.end()) << call;
    pipeline.close();
    // The device is not set again, so the call found below can only come from the remembered
    // option.
    open(stream.fmtp);
    engine = use_recording_engine::last();
    EXPECT_NE(std::find(engine->calls.begin(), engine->calls.end(), "device 3"), engine->calls.end());
}

// Both sinks answer the router's "ran dry" question through their common
// base: the video sink never, the audio sink only once a pull found its
// queue empty (a pull without an engine finds nothing out).
TEST(DeviceSinks, IsEmptyThroughTheCommonBase) {
    // Held and deleted through the base, which needs a virtual destructor there.
    std::unique_ptr<ns_liveplay::device_sink_t> video(new ns_liveplay::video_sink_t);
    std::unique_ptr<ns_liveplay::device_sink_t> audio(new ns_liveplay::audio_direct_sink_t(nullptr));
    EXPECT_FALSE(video->is_empty());
    EXPECT_FALSE(audio->is_empty());
    EXPECT_NE(static_cast<ns_liveplay::audio_direct_sink_t*>(audio.get())->PullPackets(), 0);
    EXPECT_FALSE(audio->is_empty());
}

TEST(PipelineCalls, RefusalsWithoutARouter) {
    ns_liveplay::liveplay_t pipeline;
    liveplay_packet_info info;
    liveplay_packet p;
    p.type = liveplay_alac;
    p.info = &info;
    EXPECT_EQ(pipeline.push(p), -31);
    p.type = liveplay_notice_picture;
    EXPECT_EQ(pipeline.push(p), -31);
    EXPECT_EQ(pipeline.control(4, 0), -31);
    // Preset so that a write would show: the call succeeds yet leaves the value alone.
    double d = 1.5;
    EXPECT_EQ(pipeline.get_property(1, &d), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(pipeline.get_property(1, nullptr), -28);
    EXPECT_EQ(pipeline.close(), 0);
}

}  // namespace
