// The FFmpeg picture decoders against ffmpeg's own decode of the same files:
// x264 streams pushed as access units and JPEG pictures in 4:2:0, 4:2:2 and
// 4:4:4 (odd sizes too) give the same 4:2:0 pictures byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/contract/liveplay.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_liveplay;
using namespace liveplay_test;

// Decodes one packet and answers the picture's MD5, or "" when none came.
std::string decode_one(decoder_base_t& d, const std::vector<uint8_t>& bytes, int32_t type, int* width = nullptr,
                       int* height = nullptr) {
    // FFmpeg reads up to its padding past the data.
    std::vector<uint8_t> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    AVPacket* packet = av_packet_alloc();
    // The packet only borrows these bytes: it has no buffer reference of its own, so
    // av_packet_free leaves them to `padded`. The size set next excludes the padding.
    packet->data = padded.data();
    packet->size = int(bytes.size());
    liveplay_stream_info info;
    liveplay_record in;
    in.type = type;
    in.info = &info;
    in.info_length = sizeof info;
    in.data.packet = packet;
    liveplay_record out;
    const int32_t b = d.decode(in, out);
    av_packet_free(&packet);
    EXPECT_GE(b, 0);
    liveplay_record picture;
    // A missing picture is not a failure here, and width and height keep the caller's values. The
    // caller's comparison with a real digest then fails on the empty string.
    if (d.get_frame(picture) != 0) return "";
    EXPECT_EQ(picture.type, 258);
    if (width) *width = picture.picture.width;
    if (height) *height = picture.picture.height;
    const uint8_t* planes[3] = {picture.picture.planes[0], picture.picture.planes[1], picture.picture.planes[2]};
    return i420_md5(planes, picture.picture.strides, picture.picture.width, picture.picture.height);
}

struct h264_case {
    int width, height;
    const char* profile;
    int slices;
};

class H264Decode : public ::testing::TestWithParam<h264_case> {};

// Expected pictures and decoder input come from the same file: framemd5 gives one digest per
// picture, access_units one packet per picture, and the two lists are compared by index.
TEST_P(H264Decode, AccessUnitsDecodeLikeFfmpeg) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 is needed (scripts/setup)";
    const auto& c = GetParam();
    temp_folder dir;
    const std::string file = dir.path() + "/stream.264";
    ASSERT_TRUE(make_h264(file, c.width, c.height, c.profile, c.slices, 20));
    const auto expected = framemd5(file, "yuv420p");
    const auto aus = access_units(read_file(file));
    // The index comparison below holds only if each access unit is one picture. make_h264 turns B
    // pictures off, so decoding order is also display order.
    ASSERT_EQ(aus.size(), expected.size());
    std::shared_ptr<decoder_base_t> d;
    ASSERT_EQ(decoder_create(liveplay_h264_mirror, &d), 0);
    ASSERT_EQ(d->open(liveplay_h264_mirror, nullptr), 0);
    EXPECT_EQ(d->get_type(), liveplay_h264_mirror);
    for (size_t i = 0; i < aus.size(); ++i) {
        int w = 0, h = 0;
        // Each packet must yield its own picture at once. A decoder that held pictures back would
        // return an empty string or the digest of an earlier one.
        EXPECT_EQ(decode_one(*d, aus[i], liveplay_h264_mirror, &w, &h), expected[i]) << "picture " << i;
        // The reported size must be the visible one: 90x66 is coded in 16x16 macroblocks as 96x80
        // and cropped back.
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

// Sizes off the macroblock grid, odd chroma sizes (90x66: 45x33), one and several slices.
INSTANTIATE_TEST_SUITE_P(Streams, H264Decode,
                         ::testing::Values(h264_case{176, 120, "baseline", 1}, h264_case{90, 66, "main", 3},
                                           h264_case{320, 240, "main", 4}, h264_case{62, 34, "baseline", 2},
                                           // Pictures in large blocks (compat/memory/large_block.h).
                                           h264_case{1280, 720, "main", 1}));

struct jpeg_case {
    int width, height;
    const char* pix_fmt;
};

class JpegDecode : public ::testing::TestWithParam<jpeg_case> {};

TEST_P(JpegDecode, PicturesDecodeLikeFfmpeg) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg is needed (scripts/setup)";
    const auto& c = GetParam();
    temp_folder dir;
    const std::string file = dir.path() + "/picture.jpg";
    // The source is forced to rgb24 first, so ffmpeg converts it to the wanted chroma layout
    // before the JPEG encoder sees it.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i",
                        "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ",format=rgb24", "-frames:v", "1",
                        "-pix_fmt", c.pix_fmt, "-c:v", "mjpeg", file}));
    // Pictures keep their full range: the oracle converts to the full-range 4:2:0 format.
    const auto expected = framemd5(file, "yuvj420p");
    ASSERT_EQ(expected.size(), 1u);
    std::shared_ptr<decoder_base_t> d;
    ASSERT_EQ(decoder_create(liveplay_jpeg, &d), 0);
    ASSERT_EQ(d->open(liveplay_jpeg, nullptr), 0);
    int w = 0, h = 0;
    // Twice: the conversion state is reused for the second picture.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(decode_one(*d, read_file(file), liveplay_jpeg, &w, &h), expected[0]) << round;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // The flag is set for limited-range pictures, and these JPEG pictures are full range.
        EXPECT_FALSE(d->get_flag());
    }
}

// Odd sizes make the 4:2:0 chroma planes round up: 75x51 gives 38x26, and 1x1 still has one chroma
// sample in each plane.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegDecode,
                         ::testing::Values(jpeg_case{75, 51, "yuvj420p"}, jpeg_case{75, 51, "yuvj422p"},
                                           jpeg_case{33, 17, "yuvj422p"}, jpeg_case{64, 48, "yuvj444p"},
                                           jpeg_case{31, 9, "yuvj444p"}, jpeg_case{1, 1, "yuvj422p"}));

// A JPEG of another size and format after the first is converted with a
// conversion state of its own size.
TEST(JpegDecode, SizeChangeBetweenPictures) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg is needed (scripts/setup)";
    temp_folder dir;
    std::shared_ptr<decoder_base_t> d;
    ASSERT_EQ(decoder_create(liveplay_jpeg, &d), 0);
    ASSERT_EQ(d->open(liveplay_jpeg, nullptr), 0);
    // The second picture changes only the size, while the third is smaller and also changes the
    // chroma layout. One decoder takes all three, so state kept from an earlier picture would show
    // in the digest.
    const jpeg_case sequence[] = {{40, 30, "yuvj422p"}, {75, 51, "yuvj422p"}, {21, 13, "yuvj444p"}};
    for (const auto& c : sequence) {
        const std::string file = dir.path() + "/p" + std::to_string(c.width) + ".jpg";
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i",
                            "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ",format=rgb24", "-frames:v",
                            "1", "-pix_fmt", c.pix_fmt, "-c:v", "mjpeg", file}));
        // at(0) throws when ffmpeg gave no digest, which fails the test instead of reading past an
        // empty list.
        EXPECT_EQ(decode_one(*d, read_file(file), liveplay_jpeg), framemd5(file, "yuvj420p").at(0)) << c.width;
    }
}

TEST(DecoderFactory, TypesAndCodecIds) {
    struct row {
        int32_t type;
        int32_t codec;
        bool created;
    };
    // Being created and having an FFmpeg codec are separate: types 1, 2 and 4 get a decoder
    // although their codec lookup answers -31. Types 4097, 0 and -1 are refused by both functions.
    const row rows[] = {{1, -31, true},     {2, -31, true},      {3, AV_CODEC_ID_AAC, true}, {4, -31, true},
                        {256, AV_CODEC_ID_H264, true}, {257, AV_CODEC_ID_H264, true}, {4096, AV_CODEC_ID_MJPEG, true},
                        {4097, -31, false}, {0, -31, false},     {-1, -31, false}};
    for (const auto& r : rows) {
        std::shared_ptr<decoder_base_t> d;
        EXPECT_EQ(decoder_create(r.type, &d), r.created ? 0 : -14) << r.type;
        EXPECT_EQ(codec_id_of_type(r.type), r.codec) << r.type;
    }
    // Types 256 and 257 both map to H.264, so the way back can name only one of them, and it is
    // 257. A codec with no type, such as VP8, answers -31.
    EXPECT_EQ(type_of_codec_id(AV_CODEC_ID_H264), 257);
    EXPECT_EQ(type_of_codec_id(AV_CODEC_ID_MJPEG), 4096);
    EXPECT_EQ(type_of_codec_id(AV_CODEC_ID_AAC), 3);
    EXPECT_EQ(type_of_codec_id(AV_CODEC_ID_VP8), -31);
}

TEST(DecoderFactory, PictureDecoderRefusesMissingInput) {
    std::shared_ptr<decoder_base_t> d;
    ASSERT_EQ(decoder_create(liveplay_h264, &d), 0);
    // The order matters: the first decode has to run before open to meet the missing context, and
    // the second after it, so that only the packet is missing. Both answer -28.
    liveplay_record in, out;
    EXPECT_EQ(d->decode(in, out), -28);  // not opened: no context
    ASSERT_EQ(d->open(liveplay_h264, nullptr), 0);
    EXPECT_EQ(d->decode(in, out), -28);  // no packet
    EXPECT_EQ(d->get_frame(out), -27);   // nothing decoded
}

// The AAC-ELD decoder opens with its fixed configuration; a damaged packet
// gives no samples and -431, and nothing ends the process.
TEST(AacEldDecoder, OpensAndRefusesDamagedPackets) {
    std::shared_ptr<decoder_base_t> d;
    ASSERT_EQ(decoder_create(liveplay_aac_eld, &d), 0);
    ASSERT_EQ(d->open(liveplay_aac_eld, nullptr), 0);
    EXPECT_EQ(d->get_type(), liveplay_aac_eld);
    // The padding is filled with 0xFF too, but the packet size of 64 keeps it out of the data to
    // decode.
    std::vector<uint8_t> junk(64 + AV_INPUT_BUFFER_PADDING_SIZE, 0xFF);
    AVPacket* packet = av_packet_alloc();
    packet->data = junk.data();
    packet->size = 64;
    liveplay_record in;
    in.data.packet = packet;
    std::vector<int16_t> pcm(1920);
    liveplay_record out;
    out.data.pcm = pcm.data();
    // Offers 3840 bytes of room. The failed decode must bring this down to 0, so that a caller who
    // goes by the count plays nothing from the buffer.
    out.data.bytes = int32_t(pcm.size() * 2);
    EXPECT_EQ(d->decode(in, out), -432);
    EXPECT_EQ(out.data.bytes, 0);
    av_packet_free(&packet);
}

}  // namespace
