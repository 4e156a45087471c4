// The encoding evaluation: the SSE against ffmpeg's psnr filter on the same
// planes, the activity test at its bounds, and the score cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/enc_analysis/enc_evaluation.h"
#include "tests/support/child_process.h"

namespace {

using namespace ns_avc;

struct Plane {
    int w, h;
    std::vector<uint8_t> px;
    Plane(int w_, int h_, uint8_t v = 0) : w(w_), h(h_), px(size_t(w_ * h_), v) {}
    ns_util::rvcVppPicDesc Desc() {
        ns_util::rvcVppPicDesc d;
        d.plane[0] = px.data();
        d.width = w;
        d.height = h;
        d.stride[0] = w;
        d.format = ns_util::VIDEOFMT_I420;
        return d;
    }
};

// Evaluates a against b through a picture wrapping a's plane.
std::pair<int32_t, double> Judge(Plane& a, Plane& b) {
    auto desc = a.Desc();
    ns_util::rvcCYuvPicBase pic;
    pic.AttachFrame(desc);
    rvcCEncEvaluation ev(0);
    auto ref = b.Desc();
    int32_t accept = -1;
    double score = -1;
    EXPECT_EQ(ev.Evaluate(&pic, &ref, &accept, &score), 0);
    return {accept, score};
}

TEST(EncEvaluation, SseEqualsFfmpegPsnrMse) {
    const int W = 64, H = 48;
    Plane a(W, H), b(W, H);
    std::mt19937 rng(3);
    for (size_t i = 0; i < a.px.size(); ++i) {
        a.px[i] = uint8_t(rng());
        b.px[i] = uint8_t(std::clamp(int(a.px[i]) + int(rng() % 21) - 10, 0, 255));
    }
    const std::string dir = ::testing::TempDir();
    const std::string fa = dir + "/eval_a.gray", fb = dir + "/eval_b.gray", stats = dir + "/eval_psnr.log";
    std::ofstream(fa, std::ios::binary).write(reinterpret_cast<const char*>(a.px.data()), std::streamsize(a.px.size()));
    std::ofstream(fb, std::ios::binary).write(reinterpret_cast<const char*>(b.px.data()), std::streamsize(b.px.size()));
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    auto r = test_support::run_program({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s", size, "-i",
                                        fa, "-f", "rawvideo", "-pix_fmt", "gray", "-s", size, "-i", fb, "-lavfi",
                                        "psnr=stats_file=" + stats, "-f", "null", "-"});
    ASSERT_EQ(r.status, 0);
    std::ifstream in(stats);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto at = line.find("mse_y:");
    ASSERT_NE(at, std::string::npos) << line;
    const double ffmse = std::stod(line.substr(at + 6));
    uint64_t sse = 0;
    rvcCEncEvaluation_kernel_c(a.px.data(), b.px.data(), W, W / 16, H / 16, &sse);
    EXPECT_NEAR(double(sse) / (W * H), ffmse, 0.01);
    std::remove(fa.c_str());
    std::remove(fb.c_str());
    std::remove(stats.c_str());
}

TEST(EncEvaluation, ActivityBounds) {
    // One macroblock: activities set by how many samples sit one level off.
    auto count = [](int devA, int devB) {
        Plane a(16, 16, 100), b(16, 16, 100);
        // devA samples at 101 on a 100 background: activity devA (mean stays 100 while devA < 128).
        for (int i = 0; i < devA; ++i) a.px[size_t(i)] = 101;
        for (int i = 0; i < devB; ++i) b.px[size_t(i)] = 101;
        uint64_t sse = 0;
        return rvcCEncEvaluation_kernel_c(a.px.data(), b.px.data(), 16, 1, 1, &sse);
    };
    EXPECT_EQ(count(0, 0), 1u);    // flat in both
    EXPECT_EQ(count(1, 0), 0u);    // flat reference, active picture
    EXPECT_EQ(count(0, 1), 0u);    // flat picture, active reference
    EXPECT_EQ(count(4, 3), 0u);    // (4 + 1) / (3 + 1) = 1.25 exactly: not counted
    EXPECT_EQ(count(3, 3), 1u);
    EXPECT_EQ(count(101, 126), 1u);  // 102 / 127 = 0.803
    EXPECT_EQ(count(8, 10), 1u);     // 9 / 11 = 0.818: 205 x 11 = 2255 < 2304
    EXPECT_EQ(count(6, 8), 0u);      // 7 / 9 = 0.778: below 205 / 256
}

TEST(EncEvaluation, ScoreCases) {
    {
        Plane a(64, 32), b(64, 32);
        std::mt19937 rng(1);
        for (auto& v : a.px) v = uint8_t(rng());
        b.px = a.px;
        auto [accept, score] = Judge(a, b);
        EXPECT_EQ(accept, 1);
        EXPECT_DOUBLE_EQ(score, 1.0);
    }
    {
        // A partial macroblock column counts in the area only.
        Plane a(72, 32, 50), b(72, 32, 50);
        auto [accept, score] = Judge(a, b);
        EXPECT_DOUBLE_EQ(score, std::pow(8.0 * 256 / (72 * 32), 2));
        EXPECT_EQ(accept, 1);
    }
    {
        Plane a(64, 32, 255), b(64, 32, 0);
        auto [accept, score] = Judge(a, b);
        EXPECT_EQ(accept, 0);
        EXPECT_LT(score, 0.0);
        EXPECT_GT(score, -1e-6);
    }
    {
        Plane a(8, 8, 3), b(8, 8, 3);  // below one macroblock: q 1, fraction 0
        auto [accept, score] = Judge(a, b);
        EXPECT_EQ(accept, 0);
        EXPECT_EQ(score, 0.0);
    }
    // The fidelity cap: an mse of 10.31 or less scores 1 per unit of area.
    EXPECT_DOUBLE_EQ(rvcCEncEvaluation::Score(8, 10 * 2048, 64, 32), 1.0);
    EXPECT_LT(rvcCEncEvaluation::Score(8, 11 * 2048, 64, 32), 1.0);
    // 0.65 exactly is not accepted; a fraction of sqrt(0.65) sits on the edge.
    EXPECT_FALSE(rvcCEncEvaluation::Score(0, 0, 0, 0) > 0.65);  // no samples: not a number
}

TEST(EncEvaluation, ErrorOfALargePictureDoesNotWrap) {
    // 4096 x 2304 = 9 x 2^20 samples, every one 64 levels off: the squared
    // error is 9 x 2^32 exactly, which a 32-bit sum turns into 0 (a perfect
    // match). The true mean squared error, 4096, is a clear reject.
    Plane a(4096, 2304, 64), b(4096, 2304, 128);
    uint64_t sse = 0;
    EXPECT_EQ(rvcCEncEvaluation_kernel_c(a.px.data(), b.px.data(), 4096, 256, 144, &sse), 256u * 144u);
    EXPECT_EQ(sse, 9ull << 32);
    auto [accept, score] = Judge(a, b);
    EXPECT_EQ(accept, 0);
    EXPECT_NEAR(score, (48.1308 - 10.0 * std::log10(4096.0)) / 38.0, 1e-9);
}

}  // namespace
