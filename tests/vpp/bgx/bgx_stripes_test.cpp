// Stripes of background extraction: one to four stripes give the same block
// statistics and the same output; small frames turn threading off for good.
#include "vpp/bgx/background_extraction.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

struct Outcome {
    std::vector<uint8_t> quarter, block, blocks, out;
    std::vector<int32_t> textured;
    std::vector<int32_t> results;
    std::vector<uint32_t> regions;  // cells, label, first run of every region
    uint8_t frame_rgb[3];
    int32_t jobs;
};

// Block measures in a comparable form.
std::vector<uint8_t> BlockBytes(const rvcCBackgroundExtraction& bgx) {
    const auto g = bgx.geometry();
    std::vector<uint8_t> v;
    for (int32_t i = 0; i < g.c * g.r; ++i) {
        const auto& k = bgx.blocks()[i];
        const uint8_t* p[] = {reinterpret_cast<const uint8_t*>(&k.luma_var), reinterpret_cast<const uint8_t*>(&k.chroma_var),
                              reinterpret_cast<const uint8_t*>(&k.hue)};
        for (auto* q : p) v.insert(v.end(), q, q + 2);
        v.insert(v.end(), {k.textured, k.rgb[0], k.rgb[1], k.rgb[2], k.chroma, k.light, k.state, k.prev_state});
    }
    return v;
}

Outcome ProcessFrames(int32_t cores, int32_t w, int32_t h, int frames, bool grey) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(cores);
    Ref ref{0, {30, 190, 60}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    auto out = bgx_test::OutputI420(w, h);
    Outcome r;
    for (int f = 0; f < frames; ++f) {
        auto in = bgx_test::Scene(w, h, 100 + f, grey);
        r.results.push_back(bgx->Process(&in.desc, &out.desc));
    }
    const auto g = bgx->geometry();
    for (const auto& region : bgx->regions()) {
        r.regions.push_back(region->cells);
        r.regions.push_back(static_cast<uint32_t>(region->label));
        r.regions.push_back(region->spans.empty() ? 0 : region->spans[0]);
    }
    for (int k = 0; k < 3; ++k) {
        for (int32_t y = 0; y < g.h / 4; ++y)
            r.quarter.insert(r.quarter.end(), bgx->quarter_plane(k) + y * g.qs, bgx->quarter_plane(k) + y * g.qs + g.w / 4);
        for (int32_t y = 0; y < g.r; ++y)
            r.block.insert(r.block.end(), bgx->block_plane(k) + y * g.bs, bgx->block_plane(k) + y * g.bs + g.c);
    }
    r.blocks = BlockBytes(*bgx);
    for (const auto* k : bgx->textured_blocks()) r.textured.push_back(static_cast<int32_t>(k - bgx->blocks()));
    std::memcpy(r.frame_rgb, bgx->frame_rgb(), 3);
    r.out = out.bytes;
    r.jobs = bgx->job_count();
    return r;
}

TEST(BgxStripes, OneToFourStripesAgree) {
  for (bool grey : {true, false}) {
    const Outcome one = ProcessFrames(1, 1280, 720, 2, grey);
    ASSERT_EQ(one.jobs, 1);
    EXPECT_FALSE(one.textured.empty());
    EXPECT_GT(one.regions.size(), 3u);
    // Grey frames pass through (no key colour); coloured ones reach stages
    // still to come.
    if (grey) {
        EXPECT_EQ(one.results, std::vector<int32_t>(2, 0));
    }
    for (int32_t cores : {2, 3, 4, 8}) {
        const Outcome many = ProcessFrames(cores, 1280, 720, 2, grey);
        EXPECT_EQ(many.results, one.results);
        EXPECT_EQ(many.regions, one.regions);
        EXPECT_EQ(many.jobs, std::min(cores, 4));
        EXPECT_EQ(many.quarter, one.quarter) << cores;
        EXPECT_EQ(many.block, one.block) << cores;
        EXPECT_EQ(many.blocks, one.blocks) << cores;
        EXPECT_EQ(many.textured, one.textured) << cores;
        EXPECT_EQ(std::memcmp(many.frame_rgb, one.frame_rgb, 3), 0);
        EXPECT_EQ(many.out, one.out) << cores;
    }
  }
}

TEST(BgxStripes, StripesCoverWholeBlockRows) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    bgx->SetCoresForTest(3);
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(1280, 544, 1, true);  // R = 34
    auto out = bgx_test::OutputI420(1280, 544);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    ASSERT_EQ(bgx->job_count(), 3);
    const auto s = bgx->last_stripes();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], std::make_pair(0, 16 * 11));
    EXPECT_EQ(s[1], std::make_pair(16 * 11, 16 * 22));
    EXPECT_EQ(s[2], std::make_pair(16 * 22, 16 * 34));
}

TEST(BgxStripes, SmallFrameTurnsThreadingOffForGood) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    bgx->SetCoresForTest(4);
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto big = bgx_test::Scene(1280, 720, 2, true);
    auto big_out = bgx_test::OutputI420(1280, 720);
    ASSERT_EQ(bgx->Process(&big.desc, &big_out.desc), 0);
    EXPECT_EQ(bgx->job_count(), 4);
    EXPECT_TRUE(bgx->threaded());
    auto small = bgx_test::Scene(640, 352, 3, true);
    auto small_out = bgx_test::OutputI420(640, 352);
    ASSERT_EQ(bgx->Process(&small.desc, &small_out.desc), 0);
    EXPECT_EQ(bgx->job_count(), 1);
    EXPECT_FALSE(bgx->threaded());
    ASSERT_EQ(bgx->Process(&big.desc, &big_out.desc), 0);
    EXPECT_EQ(bgx->job_count(), 1);
    EXPECT_FALSE(bgx->threaded());
}

}  // namespace
