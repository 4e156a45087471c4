// Long runs of the decoder core against ffmpeg's per-frame MD5: a 2,000-frame
// stream at a small size (frame_num wrapping, two IDR periods, many reference
// pictures, varied sources and rate control) and a short 1080p stream on one
// thread, on four slice threads and in wavefront rows. (x264's default
// --weightp 2 duplicates references beyond max_num_ref_frames, which the
// slice-header parser refuses by design; the streams use modes 0 and 1.)
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ns_avc;

#define SKIP_WITHOUT_TOOLS() \
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing"

void ExpectFrames(const std::vector<uint8_t>& stream, const std::vector<std::string>& expected,
                  rvcDecoderCoreSettings settings, const std::string& what) {
    const dec_test::CoreRun run = dec_test::RunCore(stream, settings);
    for (size_t i = 0; i < run.codes.size(); ++i)
        EXPECT_EQ(run.codes[i], 0) << what << ": call " << i << " code " << std::hex << run.codes[i];
    ASSERT_EQ(run.md5.size(), expected.size()) << what;
    size_t differ = 0, first = expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        if (run.md5[i] != expected[i]) {
            ++differ;
            first = std::min(first, i);
        }
    EXPECT_EQ(differ, 0u) << what << ": first differing frame " << first;
}

TEST(DecoderLongRun, TwoThousandFramesAtASmallSize) {
    SKIP_WITHOUT_TOOLS();
    const int frames = 2000;
    std::string err;
    // Moving, zooming and noisy content in turn; rate control varies QP per
    // macroblock; eight references; one IDR after 1,200 frames.
    const std::string source =
        "mandelbrot=size=96x64:rate=25,noise=alls=8:allf=t+u,"
        "drawbox=x='mod(t*37,96)':y='mod(t*23,64)':w=20:h=14:color=white@0.6:t=fill";
    const std::vector<uint8_t> stream = dec_test::MakeStream(
        source, frames,
        {"--no-cabac", "--weightp", "1", "--ref", "8", "--keyint", "1200", "--min-keyint", "1200", "--scenecut", "0",
         "--partitions", "all", "--8x8dct", "--bitrate", "150", "--vbv-maxrate", "300", "--vbv-bufsize", "300"},
        &err);
    ASSERT_FALSE(stream.empty()) << err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), size_t(frames)) << err;
    ExpectFrames(stream, expected, {}, "serial");
}

TEST(DecoderLongRun, ShortHdRunOnOneThreadSlicesAndWavefront) {
    SKIP_WITHOUT_TOOLS();
    const int frames = 4;
    std::string err;
    const std::vector<uint8_t> one = dec_test::MakeStream(
        "testsrc2=size=1920x1080:rate=25", frames, {"--no-cabac", "--weightp", "1", "--ref", "2", "--partitions", "all", "--8x8dct"},
        &err);
    ASSERT_FALSE(one.empty()) << err;
    const std::vector<uint8_t> four = dec_test::MakeStream(
        "mandelbrot=size=1920x1080:rate=25", frames, {"--no-cabac", "--weightp", "0", "--ref", "2", "--slices", "4"}, &err);
    ASSERT_FALSE(four.empty()) << err;
    const std::vector<std::string> oneMd5 = dec_test::FfmpegFrameMd5(one, &err);
    const std::vector<std::string> fourMd5 = dec_test::FfmpegFrameMd5(four, &err);
    ASSERT_EQ(oneMd5.size(), size_t(frames)) << err;
    ASSERT_EQ(fourMd5.size(), size_t(frames)) << err;
    rvcDecoderCoreSettings serial;
    rvcDecoderCoreSettings wavefront;
    wavefront.threadRequest = 4;
    wavefront.wavefront = 1;
    rvcDecoderCoreSettings sliced;
    sliced.threadRequest = 4;
    ExpectFrames(one, oneMd5, serial, "one slice, serial");
    ExpectFrames(one, oneMd5, wavefront, "one slice, wavefront");
    ExpectFrames(four, fourMd5, serial, "four slices, serial");
    ExpectFrames(four, fourMd5, sliced, "four slices on four threads");
}

// CABAC (x264's default entropy coding, with its default weighted
// prediction): 300 pictures at 720p, zooming, moving and noisy content,
// QP varying per macroblock, three references, in one slice, serially and
// in wavefront rows.
TEST(DecoderLongRun, CabacThreeHundredPicturesAt720p) {
    SKIP_WITHOUT_TOOLS();
    const int frames = 300;
    std::string err;
    const std::string source =
        "mandelbrot=size=1280x720:rate=25,noise=alls=6:allf=t,"
        "drawbox=x='mod(t*211,1280)':y='mod(t*97,720)':w=160:h=90:color=white@0.5:t=fill,"
        "fade=t=in:st=4:d=2";
    const std::vector<uint8_t> stream = dec_test::MakeStream(
        source, frames,
        {"--preset", "veryfast", "--ref", "3", "--weightp", "2", "--keyint", "250", "--bitrate", "2500",
         "--vbv-maxrate", "4000", "--vbv-bufsize", "4000"},
        &err);
    ASSERT_FALSE(stream.empty()) << err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), size_t(frames)) << err;
    rvcDecoderCoreSettings wavefront;
    wavefront.threadRequest = 4;
    wavefront.wavefront = 1;
    ExpectFrames(stream, expected, {}, "serial");
    ExpectFrames(stream, expected, wavefront, "wavefront");
}

}  // namespace
