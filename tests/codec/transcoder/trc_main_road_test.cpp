// The main road: x264 streams decoded and transcoded into a larger output;
// ffmpeg decodes every output access unit without a message, its pictures
// equal the transcoder's copy-out, the sub-picture keeps the input's
// quality and the margins are black.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

struct Row {
    const char* name;
    const char* lavfi;
    int inW, inH, frames;
    int outW, outH;
    int x, y;           // position words of the size record
    int left, top;      // expected placement, macroblocks
};

class TranscoderMainRoad : public ::testing::TestWithParam<Row> {};

TEST_P(TranscoderMainRoad, FfmpegDecodesTheOutputAsCopiedOut) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Row& row = GetParam();
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units(row.lavfi, row.frames, {"--qp", "20", "--ref", "1"}, &input);
    ASSERT_EQ(units.size(), size_t(row.frames));
    std::string err;
    const auto source = trc_test::FfmpegPictures(input, row.inW, row.inH, &err);
    ASSERT_EQ(source.size(), size_t(row.frames)) << err;

    trc_test::Harness h;
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(h.SetSize(row.outW, row.outH, 3, row.x, row.y), 0);
    std::vector<int> followed;
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(h.Decode(units[i]), 0) << i;
        ASSERT_EQ(h.Request(false), 0) << i;
        ASSERT_GT(h.last().length, 0u) << i;
        EXPECT_EQ(h.last().info->idr, i == 0 ? 1 : 0) << i;
        // The decoded decisions are followed, not searched again: intra
        // macroblocks always, inter ones when their motion can be reused.
        followed.push_back(h.core()->followedMbs());
        EXPECT_GT(followed.back(), (row.inW / 16) * (row.inH / 16) / 2) << i;
    }
    EXPECT_EQ(h.core()->placement().left, row.left);
    EXPECT_EQ(h.core()->placement().top, row.top);

    const auto decoded = trc_test::FfmpegPictures(h.stream(), row.outW, row.outH, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(decoded.size(), h.copies().size());
    const int px = row.left * 16, py = row.top * 16;
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << "picture " << i;
        EXPECT_GE(trc_test::LumaPsnr(decoded[i], px, py, row.inW, row.inH, source[i], 0, 0), 38.0) << "picture " << i;
        // Margin macroblocks are black, except for the three samples next to
        // the sub-picture that the deblocking filter may smooth across its edge.
        const int sw = (row.inW + 15) & ~15, sh = (row.inH + 15) & ~15;
        int wrong = 0;
        std::string firstWrong;
        for (int y = 0; y < row.outH; ++y)
            for (int x = 0; x < row.outW; ++x) {
                const bool near = x >= px - 4 && x < px + sw + 4 && y >= py - 4 && y < py + sh + 4;
                if (near) continue;
                if (decoded[i].y()[size_t(y) * row.outW + x] != 0 && wrong++ == 0)
                    firstWrong = "luma x " + std::to_string(x) + " y " + std::to_string(y) + " = " +
                                 std::to_string(decoded[i].y()[size_t(y) * row.outW + x]);
                const uint8_t u = decoded[i].u()[size_t(y / 2) * (row.outW / 2) + x / 2];
                if ((x & 1) == 0 && (y & 1) == 0 && u != 128 && wrong++ == 0)
                    firstWrong = "cb x " + std::to_string(x / 2) + " y " + std::to_string(y / 2) + " = " +
                                 std::to_string(u);
            }
        EXPECT_EQ(wrong, 0) << "picture " << i << ", first " << firstWrong;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TranscoderMainRoad,
    ::testing::Values(Row{"720p_centred", "testsrc2=size=1280x720:rate=25", 1280, 720, 4, 1920, 1080, -1, -1, 20, 11},
                      Row{"1080p_same", "testsrc2=size=1920x1080:rate=25", 1920, 1080, 3, 1920, 1080, -1, -1, 0, 0},
                      Row{"720p_at_x20", "mandelbrot=size=1280x720:rate=25", 1280, 720, 3, 1920, 1080, 20, 0, 1, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Macroblocks that show the decoded picture are coded with the QPs they were
// decoded with (x264's adaptive quantisation gives them many different
// ones, 0 in flat areas, which become 18), as the plain decoder core reads
// them in the input and the output.
TEST(TranscoderQps, DecodedQpsGoIntoTheOutput) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int inW = 320, inH = 192, frames = 4, W = 480, H = 288, left = 2, top = 3;
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x192:rate=25", frames,
                                           {"--crf", "24", "--aq-strength", "2", "--ref", "1"}, &input);
    ASSERT_EQ(units.size(), size_t(frames));
    const auto in = trc_test::DecodedQps(input);
    ASSERT_EQ(in.size(), size_t(frames));
    trc_test::Harness h;
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(h.SetSize(W, H, 3, left * 16, top * 16), 0);
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(h.Decode(units[i]), 0) << i;
        ASSERT_EQ(h.Request(false), 0) << i;
    }
    const auto out = trc_test::DecodedQps(h.stream());
    ASSERT_EQ(out.size(), size_t(frames));
    for (int f = 0; f < frames; ++f) {
        ASSERT_EQ(in[size_t(f)].size(), size_t(inW / 16 * inH / 16));
        ASSERT_EQ(out[size_t(f)].size(), size_t(W / 16 * H / 16));
        int same = 0, total = 0;
        std::vector<int> distinct;
        for (int r = 0; r < inH / 16; ++r)
            for (int c = 0; c < inW / 16; ++c) {
                const int q = in[size_t(f)][size_t(r * (inW / 16) + c)];
                if (std::find(distinct.begin(), distinct.end(), q) == distinct.end()) distinct.push_back(q);
                // A decoded QP of 0 (x264 gives flat areas that much) becomes 18.
                const int want = q == 0 ? 18 : q;
                const size_t n = size_t((r + top) * (W / 16) + c + left);
                const int got = out[size_t(f)][n];
                same += got == want ? 1 : 0;
                ++total;
                // A macroblock coded without residual carries no QP of its own:
                // it keeps the one before it (the slice's at a slice start).
                EXPECT_TRUE(got == want || got == out[size_t(f)][n - 1] || got == 22)
                    << "picture " << f << " macroblock " << c << "," << r << ": " << got << " for " << want;
            }
        EXPECT_GE(distinct.size(), 4u) << "picture " << f;  // the input's QPs do vary
        EXPECT_GE(same, total * 3 / 4) << "picture " << f;
    }
}

}  // namespace
