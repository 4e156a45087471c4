// Conformance of the decoder core against ffmpeg on x264 streams: every
// output frame (cropped) must carry ffmpeg's per-frame MD5. One table of
// stream shapes; each row also runs with several threads and with slice input.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dec_test::CoreRun;
using ns_avc::rvcDecoderCoreSettings;

// One stream shape: a generated source, the options it is encoded with and the number of frames
// that must come back.
struct Row {
    const char* name;
    std::string lavfi;
    int frames;
    std::vector<std::string> x264;
};

const std::string kTest = "testsrc2=size=176x144:rate=25";
const std::string kNoise = "testsrc2=size=176x144:rate=25,noise=alls=90:allf=t+u";
// The fade lasts 0.5 s, or 12.5 frames at 25 per second, so the rows with 14 frames cover all of
// it.
const std::string kFade = "testsrc2=size=176x144:rate=25,fade=t=in:st=0:d=0.5";
// Weighted prediction is switched off here, which leaves it to the fade rows that ask for it
// themselves.
const std::vector<std::string> kCavlc = {"--no-cabac", "--weightp", "0"};

// Takes the first list by value, so the shared kCavlc stays unchanged, and puts the row's own
// options after it.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sizes matter as much as options. 34x18 is coded as 48x32 and tests the cropping, and 16x16 is a
// single macroblock without neighbours. Pictures of 176x144 are 11 macroblocks wide, so a limit of
// 37 per slice (three rows and four more) lets slices start inside a row.
std::vector<Row> Rows() {
    return {
        {"baseline", kTest, 12, {"--profile", "baseline"}},
        {"baseline_34x18", "testsrc2=size=34x18:rate=25", 8, {"--profile", "baseline"}},
        {"baseline_16x16", "mandelbrot=size=16x16:rate=25", 8, {"--profile", "baseline"}},
        {"mandelbrot_high_cavlc", "mandelbrot=size=176x144:rate=25", 10, kCavlc},
        {"slices4", kTest, 8, With(kCavlc, {"--slices", "4"})},
        {"slice_max_size", kTest, 8, With(kCavlc, {"--slice-max-size", "300"})},
        {"slice_max_mbs", kTest, 8, With(kCavlc, {"--slice-max-mbs", "37"})},
        {"deblock_offsets", kTest, 8, With(kCavlc, {"--deblock", "-3:3"})},
        {"no_deblock", kTest, 8, With(kCavlc, {"--no-deblock"})},
        {"constrained_intra", kNoise, 8, With(kCavlc, {"--constrained-intra"})},
        {"intra_refresh", kTest, 12, With(kCavlc, {"--intra-refresh", "--keyint", "6"})},
        {"ref16_partitions_all", kTest, 20, With(kCavlc, {"--ref", "16", "--partitions", "all"})},
        {"weightp_fade", kFade, 14, {"--no-cabac", "--weightp", "1"}},
        {"qp1_noise", kNoise, 4, With(kCavlc, {"--qp", "1"})},
        {"dct8x8", kNoise, 8, With(kCavlc, {"--8x8dct", "--qp", "24"})},
        {"no_dct8x8", kTest, 8, With(kCavlc, {"--no-8x8dct"})},
        {"cqm_jvt", kTest, 8, With(kCavlc, {"--cqm", "jvt"})},
        {"size_1366x766", "testsrc2=size=1366x766:rate=25", 3, With(kCavlc, {"--slices", "3"})},
        // Single-slice pictures large enough for wavefront rows.
        {"wavefront_1366x766", "testsrc2=size=1366x766:rate=25", 4, With(kCavlc, {"--ref", "3"})},
        {"wavefront_720p_noise", "testsrc2=size=1280x720:rate=25,noise=alls=40:allf=t", 3,
         With(kCavlc, {"--partitions", "all", "--constrained-intra"})},
        {"wavefront_720p_fade", "mandelbrot=size=1280x720:rate=25,fade=t=in:st=0:d=0.2", 4,
         {"--no-cabac", "--weightp", "1", "--no-8x8dct"}},
        // CABAC (x264's default entropy coding).
        {"cabac", kTest, 12, {}},
        {"cabac_noise_qp10", kNoise, 6, {"--qp", "10"}},
        {"cabac_noise_qp26", kNoise, 8, {"--qp", "26"}},
        {"cabac_qp45", kTest, 8, {"--qp", "45"}},
        {"cabac_no_dct8x8", kNoise, 8, {"--no-8x8dct"}},
        {"cabac_cqm_jvt", kNoise, 8, {"--cqm", "jvt"}},
        {"cabac_weightp1_fade", kFade, 14, {"--weightp", "1"}},
        {"cabac_weightp2_fade", kFade, 14, {"--weightp", "2", "--ref", "3"}},
        {"cabac_slices4", kTest, 8, {"--slices", "4"}},
        {"cabac_slice_max_size", kNoise, 6, {"--slice-max-size", "400"}},
        {"cabac_ref1", kTest, 10, {"--ref", "1"}},
        {"cabac_ref4_partitions_all", kNoise, 12, {"--ref", "4", "--partitions", "all"}},
        {"cabac_constrained_intra", kNoise, 8, {"--constrained-intra"}},
        {"cabac_intra_refresh", kTest, 12, {"--intra-refresh", "--keyint", "6"}},
        {"cabac_mandelbrot_34x18", "mandelbrot=size=34x18:rate=25", 8, {}},
        {"cabac_wavefront_720p_noise", "testsrc2=size=1280x720:rate=25,noise=alls=40:allf=t", 3,
         {"--partitions", "all"}},
        {"cabac_1920x1080", "testsrc2=size=1920x1080:rate=25,noise=alls=20:allf=t", 3, {"--preset", "veryfast"}},
    };
}

// Holds no state of its own; it only gives each test its Row.
class DecoderConformance : public ::testing::TestWithParam<Row> {};

TEST_P(DecoderConformance, EveryFrameEqualsFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    // The stream and ffmpeg's sums are made once for each row and shared by all modes below, so a
    // mismatch in a single mode points to that mode's settings and not to the encoding.
    const Row& row = GetParam();
    std::string err;
    const std::vector<uint8_t> stream = dec_test::MakeStream(row.lavfi, row.frames, row.x264, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    // Checked before any decoding, so that a short encode or a failed ffmpeg run is not taken for
    // a decoder fault.
    ASSERT_EQ(expected.size(), size_t(row.frames)) << err;
    struct Mode {
        const char* name;
        uint32_t threads;
        uint32_t sliceInput;
        uint32_t cpu;
        // The default lets the other modes leave it out; only the last one turns it on.
        uint32_t wavefront = 0;
    };
    const uint32_t cpu = ns_util::rvc_cpu_flags();
    // Words plain, SSE2 alone and the machine's (no decoder kernel chooses on SSSE3 or SSE4.1).
    const uint32_t sse2 = cpu & (ns_util::cpuflag::present | ns_util::cpuflag::sse2);
    // The first three modes differ only in the kernels and run on one thread. The rest keep the
    // machine's flags and vary how the work is divided or fed in. On a machine without SSE2 the
    // mask leaves that bit clear, so the second mode asks for nothing the processor lacks.
    for (const Mode mode : {Mode{"plain kernels", 1, 0, 0}, Mode{"SSE2 kernels", 1, 0, sse2},
                            Mode{"vector kernels", 1, 0, cpu},
                            Mode{"threads 4", 4, 0, cpu}, Mode{"slice input", 1, 1, cpu},
                            Mode{"wavefront", 4, 0, cpu, 1}}) {
        rvcDecoderCoreSettings settings;
        settings.threadRequest = mode.threads;
        settings.sliceInput = mode.sliceInput;
        settings.wavefront = mode.wavefront;
        const CoreRun run = dec_test::RunCore(stream, settings, mode.cpu);
        for (size_t i = 0; i < run.codes.size(); ++i)
            EXPECT_EQ(run.codes[i], 0) << mode.name << ": call " << i << " low half " << std::hex
                                       << ns_avc::rvcLowHalf(run.codes[i]);
        // Frames are compared and not calls: slice input may take several calls for one picture
        // but must output the same pictures. The ASSERT also protects the indexing below.
        ASSERT_EQ(run.md5.size(), expected.size()) << mode.name;
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << mode.name << ": frame " << i;
    }
}

// Matrices of our own from a cqm file, in the PPS, with the 8x8 transform.
TEST(DecoderConformanceCqm, CqmFileMatricesEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    test_support::temp_dir dir;
    std::string text;
    // A fixed seed makes the same matrices, and so the same failure, on every run.
    unsigned seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits of the generator, whose low bits repeat quickly, and maps them to
        // weights from 4 to 60. The first seed gives 52332, and 52332 % 57 = 6 makes a weight of
        // 10. Zero must not occur, because in a coded scaling list it does not stand for a weight.
        return 4 + int((seed >> 16) % 57);
    };
    for (const char* name : {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA", "INTER4X4_CHROMAU",
                             "INTER4X4_CHROMAV", "INTRA8X8_LUMA", "INTER8X8_LUMA"}) {
        // The name decides the length: 64 weights for an 8x8 list, 16 for a 4x4 one. There are no
        // 8x8 chroma lists, as 4:2:0 chroma uses the 4x4 transform only.
        const int n = std::string(name).find("8X8") != std::string::npos ? 64 : 16;
        text += std::string(name) + " =\n";
        for (int i = 0; i < n; ++i) text += std::to_string(next()) + (i + 1 < n ? "," : "\n");
    }
    // The file lives in the temporary directory, so dir must stay in scope until MakeStream has
    // run the encoder that reads it.
    const std::string path = dir.path() + "/own.cqm";
    test_support::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    std::string err;
    // --8x8dct is needed for the two 8x8 lists to have any effect on the picture.
    const std::vector<uint8_t> stream = dec_test::MakeStream(
        kNoise, 6, With(kCavlc, {"--8x8dct", "--cqmfile", path, "--qp", "22"}), &err);
    ASSERT_FALSE(stream.empty()) << err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), 6u) << err;
    const CoreRun run = dec_test::RunCore(stream, {}, ns_util::rvc_cpu_flags());
    ASSERT_EQ(run.md5.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
}

// Lists far from symmetric: each rises three times faster down its columns
// than along its rows, or the other way round, so a weight applied to the
// transposed position (horizontal and vertical frequency swapped) changes the
// picture. Intra and inter, 4x4 and 8x8 transforms, I and P slices.
TEST(DecoderConformanceCqm, AsymmetricMatricesEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    test_support::temp_dir dir;
    std::string text;
    int list = 0;
    for (const char* name : {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA", "INTER4X4_CHROMAU",
                             "INTER4X4_CHROMAV", "INTRA8X8_LUMA", "INTER8X8_LUMA"}) {
        // Here n is the side of the matrix, not the number of weights as in the test above.
        const int n = std::string(name).find("8X8") != std::string::npos ? 8 : 4;
        // Integer division gives steps of 9 and 3 for 4x4 lists, 4 and 1 for 8x8 lists.
        const int steep = 36 / n, gentle = 12 / n;
        // Even lists rise steeply downwards and odd ones across, so neighbouring lists also lean
        // in opposite directions.
        const int down = list % 2 == 0 ? steep : gentle, across = list % 2 == 0 ? gentle : steep;
        text += std::string(name) + " =\n";
        // In the first list, row 3 column 1 holds 6 + 27 + 3 = 36 and its mirror, row 1 column 3,
        // holds 6 + 9 + 9 = 24. The term 2 * list gives each list its own start, so using the
        // wrong list shows too. The largest weight is 55, at the end of the last list, well within
        // 8 bits.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                text += std::to_string(6 + 2 * list + down * r + across * c) + (r * n + c + 1 < n * n ? "," : "\n");
        ++list;
    }
    const std::string path = dir.path() + "/asymmetric.cqm";
    test_support::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    struct Case {
        const char* name;
        std::vector<std::string> x264;
    };
    const Case cases[] = {
        {"8x8 transform", With(kCavlc, {"--8x8dct", "--qp", "20"})},
        {"4x4 transform only", With(kCavlc, {"--no-8x8dct", "--qp", "20"})},
        {"intra only", With(kCavlc, {"--8x8dct", "--keyint", "1", "--qp", "26"})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.x264;
        // The path is known only at run time and is the same for all cases, so it is added to a
        // copy of the options.
        args.insert(args.end(), {"--cqmfile", path});
        std::string err;
        const std::vector<uint8_t> stream = dec_test::MakeStream(kNoise, 10, args, &err);
        ASSERT_FALSE(stream.empty()) << c.name << ": " << err;
        const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(expected.size(), 10u) << c.name << ": " << err;
        // One run with the machine's kernels is enough here, as threads and slice input are
        // covered by the table above.
        const CoreRun run = dec_test::RunCore(stream, {}, ns_util::rvc_cpu_flags());
        ASSERT_EQ(run.md5.size(), expected.size()) << c.name;
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << c.name << ": frame " << i;
    }
}

// Names each test after its row instead of a number. GoogleTest requires such names to be unique
// and made of letters, digits and underscores, which limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(X264, DecoderConformance, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
