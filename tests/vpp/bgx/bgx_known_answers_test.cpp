// Known answers of background extraction's colour measures, tables,
// geometry, block sampler and sample statistics.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bgx/bgx_region_lists.h"
#include "vpp/bgx/sample_stats.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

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
    EXPECT_LE(s.values().m_iWeighted, 0x3f000000);
    EXPECT_EQ(s.values().bins[1], 1u);
    uint64_t total = 0, weighted = 0;
    for (int i = 0; i <= 1000; ++i) total += s.values().bins[i], weighted += uint64_t{s.values().bins[i]} * i;
    EXPECT_EQ(total, s.values().m_uTotal);
    EXPECT_EQ(weighted, static_cast<uint64_t>(s.values().m_iWeighted));
}

// The halving step on one histogram, as AddSample runs it: nothing below
// the threshold; above it, (bin + 1) >> 1 and the totals from the bins.
TEST(BgxKnownAnswers, HistogramHalving) {
    rvcBgxSampleStats::Histogram h;
    h.bins = std::make_unique<uint32_t[]>(4);
    h.m_iMaxBin = 3;
    const uint32_t bins[4] = {1, 0, 3, 2};
    std::copy(bins, bins + 4, h.bins.get());
    h.m_uTotal = 99;
    h.m_iWeighted = 0x3f000000;  // at the threshold: kept
    rvcBgxSampleStats::HalveHistogram(h);
    EXPECT_EQ(h.m_uTotal, 99u);
    EXPECT_EQ(h.bins[2], 3u);
    h.m_iWeighted = 0x3f000001;
    rvcBgxSampleStats::HalveHistogram(h);
    const uint32_t halved[4] = {1, 0, 2, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.bins[i], halved[i]) << i;
    EXPECT_EQ(h.m_uTotal, 4u);
    EXPECT_EQ(h.m_iWeighted, 2 * 2 + 3 * 1);
    // Counting: a negative value into bin 0, one past the last bin into it.
    rvcBgxSampleStats::AddToHistogram(h, -3);
    rvcBgxSampleStats::AddToHistogram(h, 9);
    EXPECT_EQ(h.bins[0], 2u);
    EXPECT_EQ(h.bins[3], 2u);
    EXPECT_EQ(h.m_iMax, 9);
    EXPECT_EQ(h.m_iWeighted, 7 - 3 + 9);
}

// The region group's operations: each appends and counts the region's
// blocks into its own total and the group's; AddMember also links the
// member into the chroma-ordered list; Reset empties everything.
TEST(BgxKnownAnswers, RegionGroupOperations) {
    rvcBgxRegion a, b, c, d;
    a.m_uCells = 3;
    b.m_uCells = 5;
    c.m_uCells = 7;
    c.m_i16Chroma = 40;
    d.m_uCells = 11;
    d.m_i16Chroma = 20;
    rvcBgxRegionGroup g;
    g.AddBgNeighbour(&a);
    g.AddFgNeighbour(&b);
    g.AddMember(&c);
    g.AddMember(&d);
    rvcBgxRegion e;
    e.m_uCells = 13;
    g.AddMemberUnlinked(&e);
    EXPECT_EQ(g.m_uBgCells, 3u);
    EXPECT_EQ(g.m_uFgCells, 5u);
    EXPECT_EQ(g.m_uMemberCells, 7u + 11 + 13);
    EXPECT_EQ(g.m_uTotalCells, 3u + 5 + 7 + 11 + 13);
    ASSERT_EQ(g.m_members.size(), 3u);
    EXPECT_EQ(g.m_pFirst, &d);  // lowest chroma first
    EXPECT_EQ(g.m_pLast, &c);
    g.Reset();
    EXPECT_TRUE(g.m_members.empty() && g.m_bgNeighbours.empty() && g.m_fgNeighbours.empty());
    EXPECT_EQ(g.m_uTotalCells, 0u);
    EXPECT_EQ(g.m_pFirst, nullptr);
}

TEST(BgxKnownAnswers, GroupListsOrderBySizeAndKeepCreationOrder) {
    // Groups go to list m_u8Flags & 3, by member blocks descending; a group
    // goes after the groups of equal size.
    const struct {
        uint8_t flags;
        uint32_t cells;
    } made[] = {{0x01, 4}, {0x05, 9}, {0x41, 4}, {0x02, 7}, {0x01, 6}, {0x03, 1}, {0x81, 4}, {0x00, 2}};
    ns_vpp::bgx::GroupLists lists;
    std::vector<const rvcBgxRegionGroup*> order;
    for (const auto& m : made) {
        auto g = std::make_unique<rvcBgxRegionGroup>();
        g->m_u8Flags = m.flags;
        g->m_uMemberCells = m.cells;
        order.push_back(g.get());
        lists.Insert(std::move(g));
    }
    const std::vector<int> expected[4] = {{7}, {1, 4, 0, 2, 6}, {3}, {5}};  // indices into `made`
    for (int k = 0; k < 4; ++k) {
        std::vector<int> got;
        const rvcBgxRegionGroup* prev = nullptr;
        for (const rvcBgxRegionGroup* g : lists.list[k]) {
            EXPECT_EQ(g->m_pPrevGroup, prev);
            prev = g;
            got.push_back(static_cast<int>(std::find(order.begin(), order.end(), g) - order.begin()));
        }
        EXPECT_EQ(lists.list[k].tail, prev);
        EXPECT_EQ(got, expected[k]) << "list " << k;
    }
    lists.Clear();
    for (const auto& l : lists.list) EXPECT_TRUE(l.empty() && l.tail == nullptr);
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
    in.desc.cropWidth = 1921;
    in.desc.cropHeight = 1081;
    auto out = bgx_test::OutputI420(1922, 1082);
    out.desc.cropWidth = 1921;
    out.desc.cropHeight = 1081;
    bgx->Process(&in.desc, &out.desc);
    const auto g = bgx->geometry();
    EXPECT_EQ(g.w, 1936);
    EXPECT_EQ(g.h, 1088);
    EXPECT_EQ(g.c, 121);
    EXPECT_EQ(g.r, 68);
    EXPECT_EQ(g.c16, 128);
    EXPECT_EQ(g.qs, 1936 / 4 + 4);
    EXPECT_EQ(g.bs, 128 + 16);
    // Every plane geometry of the three resolutions, worked out by hand
    // from W x H = 1936 x 1088.
    struct Field {
        const char* name;
        int64_t got, want;
    };
    const Field fields[] = {
        {"crop width", g.a, 1921},
        {"crop height", g.b, 1081},
        {"full stride", g.stride, 1936},
        {"full plane", g.plane_size, 1936 * 1088},
        {"mask stride", g.mask_stride, 1968},
        {"quarter width", g.q_width, 484},
        {"quarter height", g.q_height, 272},
        {"quarter pixels", g.q_pixels, 484 * 272},
        {"quarter rows", g.q_rows, 276},
        {"quarter plane", g.q, 488 * 276},
        {"block pixels", g.b_pixels, 68 * 128},
        {"block rows", g.b_rows, 84},
        {"block plane", g.bplane, 144 * 84},
    };
    for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.name;

    auto bg = bgx_test::I420(641, 361, 90, 100, 110);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    const auto& u = bgx->user_bg_pic();
    EXPECT_EQ(u.cropWidth, 640);
    EXPECT_EQ(u.cropHeight, 360);
    EXPECT_EQ(u.width, 656);
    EXPECT_EQ(u.height, 384);
    EXPECT_EQ(int64_t{u.planeSize[0]} + u.planeSize[1] + u.planeSize[2], 377856);
    EXPECT_EQ(u.plane[0][0], 90);
    EXPECT_EQ(u.plane[1][0], 100);
}

}  // namespace

namespace {

namespace bk = ns_vpp::kernels::bgx;

TEST(BgxKnownAnswers, BlockSamplerTakesTheLaterSampleMinusTheEarlier) {
    std::vector<uint8_t> p(3 * 256, 10);
    uint8_t *r = p.data(), *g = r + 256, *b = g + 256;
    uint16_t l = 9, c = 9;
    r[0] = g[0] = 9;  // top-left (9, 9, 10): the later samples are brighter by 2 in sum
    bk::plain().block_sampler(&l, &c, r, g, b, 16);
    EXPECT_EQ(l, 1);
    r[0] = g[0] = 11;  // (11, 11, 10): (-2 + 2) >> 2 = 0
    bk::plain().block_sampler(&l, &c, r, g, b, 16);
    EXPECT_EQ(l, 0);
}

TEST(BgxKnownAnswers, MacroblockBlend) {
    // Mask 255 keeps the foreground exactly in the plain form; the vector
    // forms' formula gives one less above 128. Mask 0 and a background of
    // 100 give 100 everywhere; mask 128 the formula in every form.
    const struct {
        uint8_t mask, fg, bg, plain, vector;
    } rows[] = {{255, 200, 7, 200, 199}, {0, 30, 100, 100, 100}, {0, 30, 200, 200, 199}, {128, 200, 100, (128 * 200 + 127 * 100 + 128) >> 8, (128 * 200 + 127 * 100 + 128) >> 8}};
    for (const auto& row : rows) {
        std::vector<uint8_t> fy(256, row.fg), by(256, row.bg), m(256, row.mask), fc(64, row.fg), bc(64, row.bg);
        std::vector<uint8_t> dy(256), du(64), dv(64);
        bk::plain().blend_mb(dy.data(), du.data(), dv.data(), 16, fy.data(), fc.data(), fc.data(), 16, by.data(),
                             bc.data(), bc.data(), 16, m.data(), 16);
        EXPECT_EQ(dy[37], row.plain) << int(row.mask);
        EXPECT_EQ(du[5], row.plain) << int(row.mask);
        bk::blend_vector_model(dy.data(), du.data(), dv.data(), 16, fy.data(), fc.data(), fc.data(), 16, by.data(),
                               bc.data(), bc.data(), 16, m.data(), 16);
        EXPECT_EQ(dy[37], row.vector) << int(row.mask);
    }
    // Mask 254 over foreground F and background B: (F 254 + B + 128) >> 8.
    std::vector<uint8_t> fy(256, 180), by(256, 20), m(256, 254), fc(64, 180), bc(64, 20), dy(256), du(64), dv(64);
    bk::plain().blend_mb(dy.data(), du.data(), dv.data(), 16, fy.data(), fc.data(), fc.data(), 16, by.data(), bc.data(),
                         bc.data(), 16, m.data(), 16);
    EXPECT_EQ(dy[0], (180 * 254 + 20 + 128) >> 8);
}

TEST(BgxKnownAnswers, MeansAndExpansion) {
    // 8-neighbour mean leaves the centre out.
    std::vector<uint8_t> src(6 * 6, 0), dst(16, 0);
    src[1 * 6 + 1] = 200;  // the block's top-left sample
    bk::plain().mean8_4(dst.data(), 4, src.data() + 6 + 1, 6);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], (200 + 4) >> 3);
    // 5 x 5 mean: 25 samples of 100 give (2500 41 + 512) >> 10 = 100.
    std::vector<uint8_t> flat(8 * 8, 100), out(16);
    bk::plain().mean25_4(out.data(), 4, flat.data() + 2 * 8 + 2, 8);
    EXPECT_EQ(out[5], (2500 * 41 + 512) >> 10);
    // 4x expansion: the top-left sample of a group is
    // (25 m + 15 left + 15 above + 9 above-left + 32) >> 6.
    std::vector<uint8_t> m(6 * 6, 0), big(256);
    m[1 * 6 + 1] = 64;  // m(0, 0)
    m[0 * 6 + 0] = 128;  // above-left of it
    bk::plain().expand4(big.data(), 16, m.data() + 6 + 1, 6);
    EXPECT_EQ(big[0], (25 * 64 + 9 * 128 + 32) >> 6);
    // Top-right of the group: its right and upper neighbours are 0 here.
    EXPECT_EQ(big[3], (25 * 64 + 32) >> 6);
    // Inner sample (1/8 in both directions): 49 m + 7 + 7 + 1 parts.
    EXPECT_EQ(big[1 * 16 + 1], (49 * 64 + 1 * 128 + 32) >> 6);
}

}  // namespace

namespace {

// The guided-filter solve against a double-precision model of the same
// statistics on random 5 x 5 windows of colour and mask samples.
TEST(BgxKnownAnswers, GuidedSolveAgreesWithDoublePrecision) {
    std::mt19937 rng(42);
    const float scale[8] = {0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f};
    for (int round = 0; round < 200; ++round) {
        int32_t sums[13 * 16] = {};
        double want[4][16];
        for (int i = 0; i < 16; ++i) {
            // 25 samples per pixel; a person-like mask that follows red.
            double m[13] = {};
            const int spread = round % 4 == 0 ? 0 : 1 + static_cast<int>(rng() % 80);
            const int pixel_base = 40 + static_cast<int>(rng() % 150);
            for (int k = 0; k < 25; ++k) {
                const int base = spread ? 40 + static_cast<int>(rng() % 150) : pixel_base;
                const int r = std::clamp(base + (spread ? static_cast<int>(rng() % spread) : 0), 0, 255);
                const int g = std::clamp(base / 2 + (spread ? static_cast<int>(rng() % spread) : 0), 0, 255);
                const int b = std::clamp(255 - base + (spread ? static_cast<int>(rng() % spread) : 0), 0, 255);
                const int mk = spread ? std::clamp(r + static_cast<int>(rng() % 20) - 10, 0, 255) : 77;
                const int v[13] = {r, g, b, mk, r * r, g * g, b * b, r * g, r * b, g * b, r * mk, g * mk, b * mk};
                for (int j = 0; j < 13; ++j) m[j] += v[j];
            }
            for (int j = 0; j < 13; ++j) sums[j * 16 + i] = static_cast<int32_t>(m[j]);
            // The same solve in double precision.
            const double s = 0.04;
            const double mR = m[0] * s, mG = m[1] * s, mB = m[2] * s, mM = m[3] * s;
            const double vR = m[4] * s - mR * mR + 25, vG = m[5] * s - mG * mG + 25, vB = m[6] * s - mB * mB + 25;
            const double cRG = m[7] * s - mR * mG, cRB = m[8] * s - mR * mB, cGB = m[9] * s - mG * mB;
            const double cRM = m[10] * s - mR * mM, cGM = m[11] * s - mG * mM, cBM = m[12] * s - mB * mM;
            // Solve [vR cRG cRB; cRG vG cGB; cRB cGB vB] a = [cRM cGM cBM] by Cramer's rule.
            const double det = vR * (vG * vB - cGB * cGB) - cRG * (cRG * vB - cGB * cRB) + cRB * (cRG * cGB - vG * cRB);
            const double aR = (cRM * (vG * vB - cGB * cGB) - cRG * (cGM * vB - cGB * cBM) + cRB * (cGM * cGB - vG * cBM)) / det;
            const double aG = (vR * (cGM * vB - cBM * cGB) - cRM * (cRG * vB - cGB * cRB) + cRB * (cRG * cBM - cGM * cRB)) / det;
            const double aB = (vR * (vG * cBM - cGB * cGM) - cRG * (cRG * cBM - cGM * cRB) + cRM * (cRG * cGB - vG * cRB)) / det;
            want[0][i] = aR;
            want[1][i] = aG;
            want[2][i] = aB;
            want[3][i] = mM - aR * mR - aG * mG - aB * mB;
        }
        float got[64];
        bk::plain().solve(got, sums, scale);
        for (int i = 0; i < 16; ++i) {
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[16 * k + i], want[k][i], 1e-3 + 1e-3 * std::fabs(want[k][i])) << round;
            ASSERT_NEAR(got[48 + i], want[3][i], 0.05 + 1e-3 * std::fabs(want[3][i])) << round;
        }
        if (round % 4 == 0) {
            // Equal colours in every window: no covariance, the mask mean.
            for (int i = 0; i < 16; ++i) {
                EXPECT_NEAR(got[i], 0.0f, 1e-3);
                EXPECT_NEAR(got[48 + i], 77.0f, 1e-2);
            }
        }
    }
}

}  // namespace

namespace {

TEST(BgxKnownAnswers, RgbBlockToI420) {
    for (uint32_t word : {0u, 0x1u, 0x101u}) {
        const auto slots = bk::SlotsFor(word);
        const struct {
            uint8_t r, g, b;
            int y, u, v;  // -1: not checked
        } rows[] = {{255, 255, 255, 255, 128, 128}, {0, 0, 255, 29, 255, -1}};
        for (const auto& row : rows) {
            std::vector<uint8_t> r(256, row.r), g(256, row.g), b(256, row.b), y(256), u(64), v(64);
            slots.rgb_block_to_i420(r.data(), g.data(), b.data(), 16, y.data(), u.data(), v.data(), 16);
            EXPECT_EQ(y[100], row.y) << word;
            EXPECT_EQ(u[10], row.u) << word;
            if (row.v >= 0) {
                EXPECT_EQ(v[10], row.v) << word;
            }
        }
    }
}

// The soft-mask slots in every form: slot 7 with the radii 10 and 20 at
// every hue and elevation (so the forms' angles do not matter): distances
// 0, 10, 15, 17, 20 give 0, 0, 128, 179, 255, and a block of the key colour
// the word 0x100000; slot 8 around (100, 100, 100) with the lightness window -10..10
// (outer -34..34) and the colour window 6..16: outside the outer window
// 255, a grey shift inside it 0, samples inside the lightness window 0, and (130, 114, 110) on the upper ramp
// (k 14, M 11): 5 * 4 * 255 / (10 * 24) = 21.
TEST(BgxKnownAnswers, SoftMaskSlots) {
    namespace bk = ns_vpp::kernels::bgx;
    std::vector<uint32_t> shape(361 * 181, 10u | (20u << 16));
    std::vector<uint8_t> sqrt8(kSqrt8Entries);
    BuildSqrt8(sqrt8.data());
    const uint8_t key[3] = {100, 100, 100};
    struct Sample {
        uint8_t rgb[3];
        uint8_t key_alpha, band_alpha;
    };
    const Sample samples[] = {
        {{100, 100, 100}, 0, 0},   {{106, 108, 100}, 0, 0},     {{109, 112, 100}, 128, 0},
        {{112, 116, 100}, 255, 0}, {{200, 200, 200}, 255, 255}, {{120, 120, 120}, 255, 0},
        {{90, 90, 90}, 179, 0},    {{130, 114, 110}, 255, 21},
    };
    for (const auto& form : bk::forms()) {
        SCOPED_TRACE(form.name);
        for (const Sample& s : samples) {
            SCOPED_TRACE(std::to_string(s.rgb[0]) + "," + std::to_string(s.rgb[1]) + "," + std::to_string(s.rgb[2]));
            uint8_t planes[3][16], alpha[16];
            for (int k = 0; k < 3; ++k) std::fill(planes[k], planes[k] + 16, s.rgb[k]);
            const uint32_t key_word = form.fn->key_mask(planes[0], planes[1], planes[2], 4, key, shape.data(), alpha, 4);
            EXPECT_TRUE(std::all_of(alpha, alpha + 16, [&](uint8_t a) { return a == s.key_alpha; }));
            if (s.key_alpha == 0) {
                EXPECT_EQ(key_word, 0x100000u);
            }
            const uint32_t band_word = form.fn->band_mask(planes[0], planes[1], planes[2], 4, alpha, 4, 100, 100, 100,
                                                          sqrt8.data(), -10, 10, 6, 16, -34, 34);
            EXPECT_TRUE(std::all_of(alpha, alpha + 16, [&](uint8_t a) { return a == s.band_alpha; }))
                << int{alpha[0]};
            if (s.band_alpha == 0) {
                EXPECT_EQ(band_word, 0x100000u);
            }
            if (s.band_alpha == 255) {
                EXPECT_EQ(band_word, 0x155u);
            }
        }
    }
}

}  // namespace
