// Weighted prediction through the transcoder: an x264 fade coded with
// explicit weights (--weightp 2) transcoded into an output with margins.
// The output's P slices carry the input's weights field for field
// (trace_headers), ffmpeg (strictly) and our own decoder decode the output
// to the transcoder's copy-out, the sub-picture keeps the input's quality
// and the margins stay black although reference 0 is weighted.
#include <gtest/gtest.h>

#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

constexpr int kInW = 320, kInH = 192, kFrames = 10;
constexpr int kOutW = 384, kOutH = 240;  // sub-picture at macroblock (2, 1)

TEST(TranscoderWeights, DecodedWeightsGoIntoTheOutput) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    // A fade to black over the pictures after the first.
    const auto units = trc_test::X264Units(
        "testsrc2=size=320x192:rate=25,fade=t=out:s=1:n=10", kFrames,
        {"--qp", "22", "--ref", "1", "--weightp", "2"}, &input);
    ASSERT_EQ(units.size(), size_t(kFrames));
    const std::string inTrace = trc_test::Trace(input);
    // The input is really weighted (else the test shows nothing).
    int weightedSlices = 0;
    for (long f : trc_test::Field(inTrace, "luma_weight_l0_flag")) weightedSlices += f != 0 ? 1 : 0;
    ASSERT_GE(weightedSlices, 4);
    std::string err;
    const auto source = trc_test::FfmpegPictures(input, kInW, kInH, &err);
    ASSERT_EQ(source.size(), size_t(kFrames)) << err;

    for (uint32_t threads : {1u, 4u}) {
        trc_test::Harness h(threads);
        ASSERT_EQ(h.SetSize(kOutW, kOutH, 3, 32, 16), 0);
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(h.Decode(units[i]), 0) << i;
            ASSERT_EQ(h.Request(false), 0) << i;
            ASSERT_GT(h.last().length, 0u) << i;
        }
        // Three output slices per picture (the margin rows above, the
        // sub-picture's rows, the margin rows below), each with the table of
        // the input picture's one slice.
        const std::string outTrace = trc_test::Trace(h.stream());
        for (const char* field : {"luma_log2_weight_denom", "chroma_log2_weight_denom", "luma_weight_l0_flag",
                                  "luma_weight_l0", "luma_offset_l0", "chroma_weight_l0_flag", "chroma_weight_l0",
                                  "chroma_offset_l0"}) {
            std::vector<long> want;
            for (long v : trc_test::Field(inTrace, field)) want.insert(want.end(), 3, v);
            EXPECT_EQ(trc_test::Field(outTrace, field), want) << field;
        }

        const auto decoded = trc_test::FfmpegPictures(h.stream(), kOutW, kOutH, &err);
        EXPECT_TRUE(err.empty()) << err;
        const auto own = trc_test::OwnDecoderPictures(h.stream(), kOutW, kOutH, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), h.copies().size());
        ASSERT_EQ(own.size(), h.copies().size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << "ffmpeg, picture " << i;
            EXPECT_TRUE(own[i].data == h.copies()[i].data) << "own decoder, picture " << i;
            EXPECT_GE(trc_test::LumaPsnr(decoded[i], 32, 16, kInW, kInH, source[i], 0, 0), 38.0) << "picture " << i;
            // Margins away from the sub-picture's edge (which deblocking may
            // smooth): black in both planes.
            int wrong = 0;
            for (int y = 0; y < kOutH; ++y)
                for (int x = 0; x < kOutW; ++x) {
                    const bool near = x >= 32 - 4 && x < 32 + kInW + 4 && y >= 16 - 4 && y < 16 + kInH + 4;
                    if (near) continue;
                    wrong += decoded[i].y()[size_t(y) * kOutW + x] != 0 ? 1 : 0;
                    if ((x & 1) == 0 && (y & 1) == 0) {
                        const size_t c = size_t(y / 2) * (kOutW / 2) + x / 2;
                        wrong += decoded[i].u()[c] != 128 || decoded[i].v()[c] != 128 ? 1 : 0;
                    }
                }
            EXPECT_EQ(wrong, 0) << "picture " << i;
        }
    }
}

}  // namespace
