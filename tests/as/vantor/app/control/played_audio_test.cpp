// Played sound leaving the host: the playback pipeline, opened with the
// host's sharing data handler as its data sink, hands every block its audio
// engine plays to the handler, which writes it as records 204 into the audio
// ring that the meeting client reads (checked by Python's mmap).
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/vn_sharing_data_handler.h"
#include "as/vantor/server/liveplay/liveplay_pipeline.h"
#include "compat/shm/named_mapping.h"
#include "compat/text/utf16.h"
#include "tests/as/vantor/app/control/host_doubles.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/as/vantor/server/liveplay_graph/recording_engine_support.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace host_doubles;

namespace {

// Adapts the recording sink to the interface the handler expects. It does not own the sink, and it
// returns the sink's answers unchanged to the handler.
struct sink_part : vn_sharing_data_sink {
    recording_sink* sink;
    explicit sink_part(recording_sink* s) : sink(s) {}
    int32_t send_data(const uint8_t* d, uint32_t n) override { return sink->send_data(d, n); }
    int32_t notify(uint32_t c, uint32_t v, const uint8_t* d, uint32_t n) override { return sink->notify(c, v, d, n); }
};

// Interleaves left at 2i and right at 2i + 1. The channels differ in amplitude, sign and
// frequency, so swapped or merged channels cannot compare equal to the source.
std::vector<int16_t> stereo_tone(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = int16_t(9000 * std::sin(double(i) * 0.05));
        pcm[2 * i + 1] = int16_t(-7000 * std::sin(double(i) * 0.021));
    }
    return pcm;
}

class played_audio : public ::testing::Test {
protected:
    void TearDown() override {
        // The pipeline was given the handler as a raw pointer, so it must close before the handler
        // is destroyed.
        pipeline.close();
        handler.reset();
        for (const auto& f : files) std::remove(f.c_str());
    }
    void open(const int32_t fmtp[11]) {
        liveplay_open_params params;
        params.mode = 1;
        params.channels = 2;
        params.sample_rate = 44100;
        params.data_sink = handler.get();
        // Copies the eleven values through a pointer to the first field. This relies on
        // alac_config holding consecutive int32_t fields from frame_length on, in the order of
        // fmtp; reordering or inserting a field would silently shift the values.
        int32_t* a = &params.alac_config.frame_length;
        for (int i = 0; i < 11; ++i) a[i] = fmtp[i];
        ASSERT_EQ(pipeline.open(params), 0);
    }
    std::string file(const std::vector<int16_t>& pcm) {
        // mkstemp replaces the X characters in place, so this must be a writable array. It also
        // creates the file, which reserves the name until the stream reopens it.
        char path[] = "/tmp/vantor-played-XXXXXX";
        const int fd = ::mkstemp(path);
        ::close(fd);
        // The stream is a temporary, so the file is flushed and closed before its path is
        // returned. Each sample takes 2 bytes.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
        files.push_back(path);
        return path;
    }
    std::string run_oracle(const std::vector<std::string>& args) {
        test_support::run_options options;
        // Python's error output joins the result, so a traceback shows up in the failed comparison
        // with "ok".
        options.err_to_out = true;
        std::string out = test_support::run_python_file(
                              test_support::source_path("tests/as/vantor/app/control/shm_oracle.py"), args, options)
                              .out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Member order matters: the handler points to part and part to sink, so each is built before
    // its user and destroyed after it. The recording engine is likewise in place before the
    // pipeline exists.
    liveplay_test::use_recording_engine engine_in_use;
    recording_sink sink;
    sink_part part{&sink};
    std::unique_ptr<vn_sharing_data_handler_rpc> handler = std::make_unique<vn_sharing_data_handler_rpc>(&part);
    ns_liveplay::liveplay_t pipeline;
    std::vector<std::string> files;
};

TEST_F(played_audio, alac_played_by_the_engine_reaches_the_audio_ring_as_the_source_pcm) {
    // 24 blocks of 352 frames, a whole number of packets, so no padded last block disturbs the
    // comparison.
    const auto source = stereo_tone(352 * 24);
    const auto stream = liveplay_test::alac_encode(source, 2, 352);
    ASSERT_EQ(stream.frames.size(), 24u);
    open(stream.fmtp);
    liveplay_test::recording_engine* engine = liveplay_test::use_recording_engine::last();
    ASSERT_NE(engine, nullptr);
    // The host's handler is present: the engine plays on its dummy device.
    EXPECT_TRUE(engine->dummy_device);
    liveplay_packet_info info;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        info.sequence = int32_t(i);
        info.time = int64_t(i) * 8;
        liveplay_packet p;
        p.type = liveplay_alac;
        p.info = &info;
        p.payload = stream.frames[i].data();
        p.payload_length = int32_t(stream.frames[i].size());
        ASSERT_EQ(pipeline.push(p), 0);
    }
    std::vector<int16_t> played;
    engine->play(&played);
    // ALAC is lossless, so the decoded samples must equal the source exactly.
    ASSERT_EQ(played, source);

    // The engine's playout callback, one 352-frame block at a time; the
    // record size comes back to the engine unchanged.
    for (size_t at = 0; at < played.size(); at += 352 * 2)
        ASSERT_EQ(engine->sink->OnPlayoutPcm(44100, 2, 16, played.data() + at, 1408), 33 + 1408);
    ASSERT_TRUE(handler->audio_mapped());
    EXPECT_EQ(sink.last(sink_code::audio_mapping_open).code, sink_code::audio_mapping_open);
    EXPECT_EQ(sink.data().front(), (std::vector<uint8_t>{0, 0, 4}));
    // Linux shows POSIX shared memory under /dev/shm, so Python can open the ring as a file. The
    // expected duration is in whole milliseconds: 352 x 1000 / 44100 = 7.98, giving 7.
    const std::string shm = "/dev/shm" + compat::named_mapping::object_name(
                                             compat::utf16_to_utf8(handler->audio_mapping_name()));
    // 352 frames at 44100 Hz: 7 ms per record.
    EXPECT_EQ(run_oracle({"audio", shm, file(source), "44100", "2", "16", "7"}), "ok");
}

TEST_F(played_audio, blocks_with_negative_fields_are_refused_before_the_ring_is_made) {
    std::vector<int16_t> pcm(64, 3);
    struct row {
        int32_t rate, channels, bits, bytes;
    };
    // Each row negates one field of an otherwise valid block (64 samples of 2 bytes are 128
    // bytes), so only the sign can cause the refusal. Taken as unsigned 32-bit, -128 would become
    // 4294967168.
    const row rows[] = {{-44100, 2, 16, 128}, {44100, -2, 16, 128}, {44100, 2, -16, 128}, {44100, 2, 16, -128}};
    for (const row& r : rows) {
        liveplay_audio_data d;
        d.sample_rate = r.rate;
        d.channels = r.channels;
        d.bits_per_sample = r.bits;
        d.bytes = r.bytes;
        d.pcm = pcm.data();
        EXPECT_EQ(static_cast<liveplay_data_it*>(handler.get())->on_audio_data(d), 0);
    }
    // A return of 0 alone would not show that the ring was left unmade, so both the mapping and
    // its announcement are checked.
    EXPECT_FALSE(handler->audio_mapped());
    EXPECT_FALSE(sink.has(sink_code::audio_mapping_open));
}

}  // namespace
