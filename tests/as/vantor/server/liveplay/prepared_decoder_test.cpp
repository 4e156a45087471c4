// The H.264 decoder set up ahead of a stream (ff_prepared_decoder.h) and the
// flat stream it decodes (h264_warmup_stream.h):
// - ffmpeg reads the flat stream as grey pictures of the size asked for;
// - the next H.264 decoder opened takes the prepared one, and decodes every
//   stream (the prepared size, another size, full range, B pictures, a stream
//   that starts without its key picture) exactly as a decoder of its own does:
//   the same pictures, sizes, range and time stamps, and ffmpeg's framemd5;
// - a decoder that took one makes the next when it closes, while prepared;
//   after the drop nothing is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/server/liveplay/ff_prepared_decoder.h"
#include "as/vantor/server/liveplay/h264_warmup_stream.h"
#include "as/vantor/contract/liveplay.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_liveplay;
using namespace liveplay_test;

// What the sink sees of one decoded packet.
struct decoded {
    std::string md5;  // "" when no picture came
    int width = 0, height = 0;
    bool limited = false;
    int64_t time = 0, duration = 0;
    bool operator==(const decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const decoded& d) {
    return out << d.md5 << " " << d.width << "x" << d.height << (d.limited ? " limited" : " full") << " t=" << d.time
               << "+" << d.duration;
}

std::vector<decoded> decode_all(decoder_base_t& d, const std::vector<std::vector<uint8_t>>& units) {
    std::vector<decoded> out;
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(av_new_packet(packet, int(units[i].size())), 0);
        std::copy(units[i].begin(), units[i].end(), packet->data);
        packet->pts = int64_t(i) * 1500;
        liveplay_stream_info info;
        liveplay_record in;
        in.type = liveplay_h264_mirror;
        in.info = &info;
        in.info_length = sizeof info;
        in.data.packet = packet;
        liveplay_record unused;
        d.decode(in, unused);
        av_packet_unref(packet);
        decoded r;
        liveplay_record picture;
        if (d.get_frame(picture) == 0) {
            const uint8_t* planes[3] = {picture.picture.planes[0], picture.picture.planes[1],
                                        picture.picture.planes[2]};
            r.md5 = i420_md5(planes, picture.picture.strides, picture.picture.width, picture.picture.height);
            r.width = picture.picture.width;
            r.height = picture.picture.height;
            r.limited = d.get_flag();
            int64_t timing[2] = {0, 0};
            d.get_timing(timing);
            r.time = timing[0];
            r.duration = timing[1];
        }
        out.push_back(r);
    }
    av_packet_free(&packet);
    return out;
}

std::shared_ptr<decoder_base_t> open_h264() {
    std::shared_ptr<decoder_base_t> d;
    EXPECT_EQ(decoder_create(liveplay_h264_mirror, &d), 0);
    EXPECT_EQ(d->open(liveplay_h264_mirror, nullptr), 0);
    EXPECT_EQ(d->get_type(), liveplay_h264_mirror);
    return d;
}

// The bytes of an access unit before its first SEI or slice.
std::vector<uint8_t> parameter_sets_of(const std::vector<uint8_t>& unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        const int type = unit[i + 3] & 31;
        if (type != 7 && type != 8) return std::vector<uint8_t>(unit.begin(), unit.begin() + long(i > 0 && unit[i - 1] == 0 ? i - 1 : i));
    }
    return {};
}

// Leaves no prepared decoder behind for the other tests of the program.
struct prepared_guard {
    ~prepared_guard() { drop_prepared_h264_decoder(); }
};

TEST(H264WarmupStream, FfmpegReadsGreyPicturesOfTheSize) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg is needed (scripts/setup)";
    struct size {
        int width, height, references, pictures;
        int shown_width, shown_height;  // odd sizes keep one more column or row
    };
    const size sizes[] = {{1920, 1080, 4, 6, 1920, 1080},
                          {1366, 767, 1, 3, 1366, 768},
                          {16, 16, 15, 16, 16, 16},
                          {1281, 721, 3, 5, 1282, 722}};
    temp_folder dir;
    for (const size& s : sizes) {
        const auto units = make_h264_warmup_stream(s.width, s.height, s.references, s.pictures);
        ASSERT_EQ(units.size(), size_t(s.pictures));
        std::vector<uint8_t> bytes;
        for (const auto& u : units) bytes.insert(bytes.end(), u.begin(), u.end());
        const std::string file = dir.path() + "/warm" + std::to_string(s.width) + ".264";
        {
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
        const int w = s.shown_width, h = s.shown_height;
        std::vector<uint8_t> luma(size_t(w) * h, 128), chroma(size_t((w + 1) / 2) * ((h + 1) / 2), 128);
        const uint8_t* planes[3] = {luma.data(), chroma.data(), chroma.data()};
        const int strides[3] = {w, (w + 1) / 2, (w + 1) / 2};
        const std::string grey = i420_md5(planes, strides, w, h);
        const auto md5 = framemd5(file, "yuv420p");
        ASSERT_EQ(md5.size(), size_t(s.pictures)) << s.width << "x" << s.height;
        for (const auto& m : md5) EXPECT_EQ(m, grey) << s.width << "x" << s.height;
    }
    // Sizes and counts it does not make.
    EXPECT_TRUE(make_h264_warmup_stream(8, 64, 1, 2).empty());
    EXPECT_TRUE(make_h264_warmup_stream(64, 4000, 1, 2).empty());
    EXPECT_TRUE(make_h264_warmup_stream(64, 64, 0, 2).empty());
    EXPECT_TRUE(make_h264_warmup_stream(64, 64, 1, 17).empty());
}

struct stream_case {
    const char* name;
    int width, height;
    std::vector<std::string> x264;  // ffmpeg arguments after the source
    int skip_units;                 // access units left out at the start
    bool framemd5;                  // one picture per access unit, as ffmpeg gives them
};

class PreparedDecoder : public ::testing::TestWithParam<stream_case> {};

TEST_P(PreparedDecoder, DecodesEveryStreamLikeADecoderOfItsOwn) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 is needed (scripts/setup)";
    const stream_case& c = GetParam();
    prepared_guard guard;
    temp_folder dir;
    const std::string file = dir.path() + "/stream.264";
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                         ":rate=30",
                                     "-frames:v", "20", "-c:v", "libx264"};
    args.insert(args.end(), c.x264.begin(), c.x264.end());
    args.insert(args.end(), {"-f", "h264", file});
    ASSERT_TRUE(ffmpeg(args));
    auto units = access_units(read_file(file));
    ASSERT_GT(units.size(), size_t(c.skip_units));
    if (c.skip_units > 0) {
        // The parameter sets stay, in front of the first picture kept.
        std::vector<uint8_t> first = parameter_sets_of(units[0]);
        ASSERT_FALSE(first.empty());
        units.erase(units.begin(), units.begin() + c.skip_units);
        units[0].insert(units[0].begin(), first.begin(), first.end());
    }

    // The prepared size is the one the host asks senders for.
    prepare_h264_decoder(640, 360);
    ASSERT_TRUE(wait_prepared_h264_decoder());
    const auto prepared = open_h264();
    EXPECT_FALSE(wait_prepared_h264_decoder()) << "the decoder opened did not take the prepared one";
    const std::vector<decoded> got = decode_all(*prepared, units);
    drop_prepared_h264_decoder();

    const auto own = open_h264();
    const std::vector<decoded> expected = decode_all(*own, units);
    ASSERT_EQ(got.size(), expected.size());
    int pictures = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << c.name << " packet " << i;
        pictures += got[i].md5.empty() ? 0 : 1;
    }
    EXPECT_GT(pictures, 8) << c.name;
    if (c.framemd5) {
        const auto md5 = framemd5(file, "yuv420p");
        ASSERT_EQ(md5.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].md5, md5[i]) << c.name << " picture " << i;
    }
}

const std::vector<std::string> no_b = {"-bf", "0", "-pix_fmt", "yuv420p"};

INSTANTIATE_TEST_SUITE_P(
    Streams, PreparedDecoder,
    ::testing::Values(
        stream_case{"the prepared size, High, CABAC, 3 references", 640, 360, {"-bf", "0", "-refs", "3", "-pix_fmt", "yuv420p"}, 0, true},
        stream_case{"the prepared size, Baseline, several slices", 640, 360,
                    {"-profile:v", "baseline", "-x264-params", "slices=3", "-pix_fmt", "yuv420p"}, 0, true},
        stream_case{"a smaller size", 320, 180, no_b, 0, true},
        stream_case{"a larger size, off the macroblock grid", 854, 482, no_b, 0, true},
        stream_case{"full range", 640, 360, {"-bf", "0", "-pix_fmt", "yuvj420p"}, 0, false},
        stream_case{"B pictures (output delayed)", 640, 360, {"-bf", "2", "-pix_fmt", "yuv420p"}, 0, false},
        stream_case{"no key picture at the start", 640, 360,
                    {"-bf", "0", "-x264-params", "keyint=8:min-keyint=8:scenecut=0", "-pix_fmt", "yuv420p"}, 3,
                    false}));

TEST(PreparedDecoderStore, NextIsMadeWhenATakerClosesUntilDropped) {
    prepared_guard guard;
    prepare_h264_decoder(320, 176);
    ASSERT_TRUE(wait_prepared_h264_decoder());
    prepare_h264_decoder(320, 176);  // the same size: the one there stays
    ASSERT_TRUE(wait_prepared_h264_decoder());
    {
        const auto taker = open_h264();
        EXPECT_FALSE(wait_prepared_h264_decoder());
        // A JPEG decoder never takes it.
        std::shared_ptr<decoder_base_t> jpeg;
        ASSERT_EQ(decoder_create(liveplay_jpeg, &jpeg), 0);
        ASSERT_EQ(jpeg->open(liveplay_jpeg, nullptr), 0);
    }
    // The taker closed: the next one is made.
    EXPECT_TRUE(wait_prepared_h264_decoder());
    // Another size replaces it.
    prepare_h264_decoder(176, 144);
    EXPECT_TRUE(wait_prepared_h264_decoder());
    const auto taker = open_h264();
    drop_prepared_h264_decoder();
    ASSERT_EQ(taker->close(), 0);
    EXPECT_FALSE(wait_prepared_h264_decoder()) << "made after the drop";
    // Without one, decoders open their own contexts.
    const auto own = open_h264();
    EXPECT_FALSE(wait_prepared_h264_decoder());
    // A size the flat stream cannot have: nothing is kept.
    prepare_h264_decoder(8, 8);
    EXPECT_FALSE(wait_prepared_h264_decoder());
}

}  // namespace
