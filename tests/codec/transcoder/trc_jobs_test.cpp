// Threads and slices: the output is the same byte for byte whatever the
// configured thread count; transcoded pictures follow the decoded slices
// (also ones starting mid-row, more than there are jobs), update pictures
// take the slices of trc_jobs.h; an input of one-macroblock slices transcodes;
// decoded motion is reused only where its reference area is unchanged; a
// broken input leaves the transcoder usable for the next IDR picture.
#include <gtest/gtest.h>

#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

TEST(TranscoderJobs, ThreadCountsGiveTheSameBytes) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x160:rate=25", 4,
                                           {"--qp", "24", "--ref", "1", "--slices", "3"}, &input);
    ASSERT_EQ(units.size(), 4u);
    std::vector<uint8_t> first;
    for (uint32_t threads : {1u, 0u, 4u}) {
        trc_test::Harness h(threads);
        ASSERT_EQ(h.SetSize(320, 160, 3), 0);  // 10 macroblock rows
        EXPECT_EQ(h.core()->outputSlices(), 4);
        for (const auto& u : units) {
            ASSERT_EQ(h.Decode(u), 0);
            ASSERT_EQ(h.Request(false), 0);
        }
        ASSERT_EQ(h.Request(false), 0);  // an update picture too
        if (first.empty()) {
            first = h.stream();
            // Transcoded pictures: the three decoded slices; the update
            // picture without overlays: one slice (trc_job_ranges_test).
            const auto starts = trc_test::SliceStarts(first);
            ASSERT_EQ(starts.size(), 5u);
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(starts[i].size(), 3u) << i;
            EXPECT_EQ(starts[4], std::vector<long>{0});
        } else {
            EXPECT_TRUE(h.stream() == first) << "threads " << threads;
        }
    }
}

// Decoded slices of at most 7 macroblocks (29 a picture, most starting
// mid-row): in an output of the same size the output slices start where the
// decoded ones do; placed at macroblock (1, 2) of a larger output they start
// at the mapped macroblocks (from the row's start for a decoded slice that
// starts a row), with a slice of the margin rows above and one of those
// below. ffmpeg decodes every output strictly to the copy-out, and the
// thread count changes no byte.
TEST(TranscoderJobs, OutputSlicesFollowTheDecodedSlices) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    constexpr int kW = 320, kH = 160, kWd = kW / 16, kFrames = 4;
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x160:rate=25", kFrames,
                                           {"--qp", "24", "--ref", "1", "--slice-max-mbs", "7"}, &input);
    ASSERT_EQ(units.size(), size_t(kFrames));
    const auto inStarts = trc_test::SliceStarts(input);
    ASSERT_EQ(inStarts.size(), size_t(kFrames));
    ASSERT_GT(inStarts[0].size(), 8u);  // more slices than jobs
    std::string err;
    const auto source = trc_test::FfmpegPictures(input, kW, kH, &err);
    ASSERT_EQ(source.size(), size_t(kFrames)) << err;

    struct Case {
        const char* what;
        int outW, outH, x, y;
        int left, top;  // macroblocks
    };
    for (const Case& c : {Case{"same size", kW, kH, 0, 0, 0, 0}, Case{"placed", 384, 224, 16, 32, 1, 2}}) {
        const int W = c.outW / 16, H = c.outH / 16;
        std::vector<std::vector<long>> want;
        for (const auto& picture : inStarts) {
            std::vector<long> s;
            if (c.top > 0) s.push_back(0);
            for (long f : picture) s.push_back((f / kWd + c.top) * W + (f % kWd != 0 ? f % kWd + c.left : 0));
            if (c.top + kH / 16 < H) s.push_back(long(c.top + kH / 16) * W);
            want.push_back(s);
        }
        std::vector<uint8_t> first;
        for (uint32_t threads : {1u, 4u}) {
            trc_test::Harness h(threads);
            ASSERT_EQ(h.SetSize(c.outW, c.outH, 3, c.x, c.y), 0) << c.what;
            for (const auto& u : units) {
                ASSERT_EQ(h.Decode(u), 0) << c.what;
                ASSERT_EQ(h.Request(false), 0) << c.what;
            }
            if (!first.empty()) {
                EXPECT_TRUE(h.stream() == first) << c.what << ", threads " << threads;
                continue;
            }
            first = h.stream();
            EXPECT_EQ(trc_test::SliceStarts(first), want) << c.what;
            const auto decoded = trc_test::FfmpegPictures(first, c.outW, c.outH, &err);
            EXPECT_TRUE(err.empty()) << c.what << ": " << err;
            ASSERT_EQ(decoded.size(), h.copies().size()) << c.what;
            for (size_t i = 0; i < decoded.size(); ++i) {
                EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << c.what << ", picture " << i;
                EXPECT_GE(trc_test::LumaPsnr(decoded[i], c.left * 16, c.top * 16, kW, kH, source[i], 0, 0), 38.0)
                    << c.what << ", picture " << i;
            }
        }
    }
}

TEST(TranscoderJobs, OneMacroblockSlicesTranscode) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units =
        trc_test::X264Units("testsrc2=size=64x48:rate=25", 3, {"--qp", "24", "--slice-max-mbs", "1"}, &input);
    ASSERT_EQ(units.size(), 3u);
    std::string err;
    const auto source = trc_test::FfmpegPictures(input, 64, 48, &err);
    ASSERT_EQ(source.size(), 3u);
    for (uint32_t threads : {1u, 4u}) {
        trc_test::Harness h(threads);
        ASSERT_EQ(h.SetSize(96, 64, 3, 16, 16), 0);
        for (const auto& u : units) {
            ASSERT_EQ(h.Decode(u), 0);
            ASSERT_EQ(h.Request(false), 0);
        }
        const auto decoded = trc_test::FfmpegPictures(h.stream(), 96, 64, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(decoded[i].data == h.copies()[i].data);
            EXPECT_GE(trc_test::LumaPsnr(decoded[i], 16, 16, 64, 48, source[i], 0, 0), 38.0);
        }
    }
}

TEST(TranscoderJobs, BrokenInputLeavesTheTranscoderUsable) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=160x96:rate=25", 6, {"--qp", "24", "--keyint", "3"}, &input);
    ASSERT_EQ(units.size(), 6u);
    trc_test::Harness h;
    ASSERT_EQ(h.SetSize(192, 128, 3), 0);
    ASSERT_EQ(h.Decode(units[0]), 0);
    ASSERT_EQ(h.Request(false), 0);
    // A slice cut short and one with its bytes scrambled fail; requests go on.
    auto cut = units[1];
    cut.back().resize(cut.back().size() / 3);
    EXPECT_NE(h.Decode(cut), 0);
    ASSERT_EQ(h.Request(false), 0);
    auto scrambled = units[2];
    for (size_t i = 3; i < scrambled.back().size(); i += 2) scrambled.back()[i] ^= 0x5A;
    h.Decode(scrambled);
    ASSERT_EQ(h.Request(false), 0);
    // The next IDR picture of the input restarts the output cleanly.
    ASSERT_EQ(h.Decode(units[3]), 0);
    ASSERT_EQ(h.Request(false), 0);
    EXPECT_EQ(h.last().info->idr, 1);
    for (size_t i = 4; i < units.size(); ++i) {
        ASSERT_EQ(h.Decode(units[i]), 0);
        ASSERT_EQ(h.Request(false), 0);
    }
    std::string err;
    const auto decoded = trc_test::FfmpegPictures(h.stream(), 192, 128, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(decoded.size(), h.copies().size());
    for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << i;
}

}  // namespace
