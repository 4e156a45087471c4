// Known answers of background extraction's colour measures, tables,
// geometry, block sampler and sample statistics.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bgx/sample_stats.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace ns_vpp::bgx;
using ns_vpp::rvcCBackgroundExtraction;

TEST(BgxKnownAnswers, SquareRootTables) {
    std::vector<uint8_t> s8(kSqrt8Entries);
    std::vector<uint16_t> s16(kSqrt16Entries);
    BuildSqrt8(s8.data());
    BuildSqrt16(s16.data());
    const struct {
        int32_t i;
        int32_t v;
    } rows8[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {6, 2}, {7, 3}, {64770, 254}, {64771, 255}, {65535, 255}};
    for (const auto& r : rows8) EXPECT_EQ(s8[r.i], r.v) << r.i;
    // 1022.5^2 = 1045506.25: the last index below gives 1022, the next 1023.
    EXPECT_EQ(s16[1045506], 1022);
    EXPECT_EQ(s16[1045507], 1023);
    EXPECT_EQ(s16[kSqrt16Entries - 1], 1023);
    EXPECT_EQ(s16[390150], 625);
    // Below the caps every entry is sqrt rounded to nearest.
    for (int32_t i = 0; i < 1045506; i += 997) {
        ASSERT_EQ(s16[i], static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(i))))) << i;
    }
}

TEST(BgxKnownAnswers, HueChromaAndBackgroundColour) {
    const struct {
        int r, g, b, hue;
    } hues[] = {{255, 0, 255, 1}, {0, 0, 255, 300}, {128, 128, 128, 360}, {255, 0, 0, 60},
                {255, 255, 0, 120}, {0, 255, 0, 180}, {0, 255, 255, 240}};
    for (const auto& h : hues) EXPECT_EQ(rvcBgxHue(h.r, h.g, h.b), h.hue) << h.r << "," << h.g << "," << h.b;

    std::vector<uint16_t> s16(kSqrt16Entries);
    BuildSqrt16(s16.data());
    EXPECT_EQ(Chroma(s16.data(), 0, 255, 0), 208);
    EXPECT_EQ(Chroma(s16.data(), 128, 128, 128), 0);

    const struct {
        uint8_t r, g, b, y, u, v;
    } yuv[] = {{0, 0, 255, 29, 255, 107}, {255, 255, 255, 255, 128, 128}, {255, 0, 0, 77, 85, 255}};
    for (const auto& c : yuv) {
        const Yuv got = BackgroundYuv(c.r, c.g, c.b);
        EXPECT_EQ(got.y, c.y);
        EXPECT_EQ(got.u, c.u);
        EXPECT_EQ(got.v, c.v);
    }
    // Ties of the channel order: R beats G for the largest, G is the smaller.
    const uint8_t grey[3] = {9, 9, 9}, blue_tie[3] = {9, 3, 9};
    EXPECT_EQ(MaxChannel(grey), 0);
    EXPECT_EQ(MinChannel(grey), 1);
    EXPECT_EQ(MaxChannel(blue_tie), 0);
}

TEST(BgxKnownAnswers, FitAspect) {
    const struct {
        int32_t w, h, tw, th;
        Rect want;
    } rows[] = {{640, 480, 1280, 720, {0, 60, 640, 360}},
                {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},
                {1280, 720, 1280, 720, {0, 0, 1280, 720}},
                {1000, 400, 1280, 720, {144, 0, 710, 400}},
                {721, 1281, 1280, 720, {0, 438, 720, 404}}};
    for (const auto& r : rows) {
        const Rect got = FitAspect(r.w, r.h, r.tw, r.th);
        EXPECT_EQ(got, r.want) << r.w << "x" << r.h << ": " << got.x << "," << got.y << "," << got.w << "," << got.h;
    }
}

TEST(BgxKnownAnswers, BlockSamplerCases) {
    const auto& sampler = ns_vpp::kernels::bgx::plain().block_sampler;
    std::vector<uint8_t> p(3 * 16 * 16, 0);
    uint8_t* r = p.data();
    uint8_t* g = r + 256;
    uint8_t* b = g + 256;
    uint16_t l = 1, c = 1;
    sampler(&l, &c, r, g, b, 16);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(c, 0);
    // White centre, black corners: |L| = (765 + 2) >> 2 = 191, no chroma.
    r[8 * 16 + 8] = g[8 * 16 + 8] = b[8 * 16 + 8] = 255;
    sampler(&l, &c, r, g, b, 16);
    EXPECT_EQ(l, 191);
    EXPECT_EQ(c, 0);
    // Red bottom-right corner: L 64, cR 128, cG = cB = -64: C2 24576.
    r[8 * 16 + 8] = g[8 * 16 + 8] = b[8 * 16 + 8] = 0;
    r[15 * 16 + 15] = 255;
    sampler(&l, &c, r, g, b, 16);
    EXPECT_EQ(l, 64);
    EXPECT_EQ(c, 24576);
}

TEST(BgxKnownAnswers, SampleStatistics) {
    rvcBgxSampleStats s;
    ASSERT_EQ(s.Reset(255), 0);
    for (int v : {10, 20, 30}) s.AddSample(v, v);
    EXPECT_EQ(s.count(), 3);
    EXPECT_EQ(s.sum(), 60);
    EXPECT_EQ(s.mean(), 20);
    EXPECT_EQ(s.delta(), 10);
    EXPECT_EQ(s.deltas().bins[0], 1u);
    EXPECT_EQ(s.deltas().bins[10], 2u);

    ASSERT_EQ(s.Reset(255), 0);
    for (int i = 0; i < 128; ++i) s.AddSample(100, 100);
    s.AddSample(228, 228);
    EXPECT_EQ(s.sum(), 12928);
    EXPECT_EQ(s.mean(), 101);

    ASSERT_EQ(s.Reset(10), 0);
    s.AddSample(-5, 0);
    s.AddSample(50, 0);
    EXPECT_EQ(s.values().bins[0], 1u);
    EXPECT_EQ(s.values().bins[10], 1u);

    ASSERT_EQ(s.Reset(255), 0);
    for (int i = 0; i < 3; ++i) s.AddSample(7, 5);
    EXPECT_EQ(s.trend(), 3);
    s.AddSample(4, 5);
    EXPECT_EQ(s.trend(), -1);
    s.AddSample(5, 5);
    EXPECT_EQ(s.trend(), 0);

    // Past 0x3f000000 of weight every bin is halved, rounding up, and the
    // totals are counted again from the bins.
    ASSERT_EQ(s.Reset(1000), 0);
    s.AddSample(1, 1);
    for (int i = 0; i < 1100000; ++i) s.AddSample(1000, 1000);
    EXPECT_LE(s.values().weighted, 0x3f000000);
    EXPECT_EQ(s.values().bins[1], 1u);
    uint64_t total = 0, weighted = 0;
    for (int i = 0; i <= 1000; ++i) total += s.values().bins[i], weighted += uint64_t{s.values().bins[i]} * i;
    EXPECT_EQ(total, s.values().total);
    EXPECT_EQ(weighted, static_cast<uint64_t>(s.values().weighted));
}

TEST(BgxKnownAnswers, SampleStatisticsWithoutBinsCountNothing) {
    rvcBgxSampleStats s;
    s.AddSample(5, 5);  // never reset: no bins, nothing counted
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.ready());
}

TEST(BgxKnownAnswers, GeometryAndBackgroundBlock) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::I420(1922, 1082);
    in.desc.crop_w = 1921;
    in.desc.crop_h = 1081;
    auto out = bgx_test::OutputI420(1922, 1082);
    out.desc.crop_w = 1921;
    out.desc.crop_h = 1081;
    bgx->Process(&in.desc, &out.desc);
    const auto g = bgx->geometry();
    EXPECT_EQ(g.w, 1936);
    EXPECT_EQ(g.h, 1088);
    EXPECT_EQ(g.c, 121);
    EXPECT_EQ(g.r, 68);
    EXPECT_EQ(g.c16, 128);
    EXPECT_EQ(g.qs, 1936 / 4 + 4);
    EXPECT_EQ(g.bs, 128 + 16);

    auto bg = bgx_test::I420(641, 361, 90, 100, 110);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    const auto& u = bgx->user_bg_pic();
    EXPECT_EQ(u.crop_w, 640);
    EXPECT_EQ(u.crop_h, 360);
    EXPECT_EQ(u.width, 656);
    EXPECT_EQ(u.height, 384);
    EXPECT_EQ(int64_t{u.plane_size[0]} + u.plane_size[1] + u.plane_size[2], 377856);
    EXPECT_EQ(u.plane[0][0], 90);
    EXPECT_EQ(u.plane[1][0], 100);
}

}  // namespace
