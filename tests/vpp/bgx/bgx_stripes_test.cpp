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

// Snapshot of one run, filled by ProcessFrames and compared field by field between stripe counts.
// Results are kept for each frame, while the planes, blocks, regions and output are those left
// after the last frame. The job count is the one field expected to differ between runs.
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
        const uint8_t* p[] = {reinterpret_cast<const uint8_t*>(&k.m_u16LumaVar),
                              reinterpret_cast<const uint8_t*>(&k.m_u16ChromaVar),
                              reinterpret_cast<const uint8_t*>(&k.m_i16Hue)};
        // The three pointers address 16-bit fields, so two bytes are taken from each.
        for (auto* q : p) v.insert(v.end(), q, q + 2);
        v.insert(v.end(), {k.m_bTextured, k.m_u8Rgb[0], k.m_u8Rgb[1], k.m_u8Rgb[2], k.m_u8Chroma, k.m_u8Light,
                           k.m_u8State, k.m_u8PrevState});
    }
    return v;
}

Outcome ProcessFrames(int32_t cores, int32_t w, int32_t h, int frames, bool grey) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(cores);
    Ref ref{0, {30, 190, 60}};
    // A non-fatal EXPECT is needed here: gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    auto out = bgx_test::OutputI420(w, h);
    Outcome r;
    for (int f = 0; f < frames; ++f) {
        // The picture arguments depend on the frame index and not on the core count, so runs with
        // different stripe counts are fed the same sequence.
        auto in = bgx_test::Scene(w, h, 100 + f, grey);
        r.results.push_back(bgx->Process(&in.desc, &out.desc));
    }
    const auto g = bgx->geometry();
    for (const auto& region : bgx->regions()) {
        r.regions.push_back(region->m_uCells);
        r.regions.push_back(static_cast<uint32_t>(region->m_iLabel));
        r.regions.push_back(region->m_spans.empty() ? 0 : region->m_spans[0]);
    }
    for (int k = 0; k < 3; ++k) {
        // Rows are copied at their visible width, w / 4 here and c for the block plane, so bytes
        // between that width and the stride never enter the comparison.
        for (int32_t y = 0; y < g.h / 4; ++y)
            r.quarter.insert(r.quarter.end(), bgx->quarter_plane(k) + y * g.qs, bgx->quarter_plane(k) + y * g.qs + g.w / 4);
        for (int32_t y = 0; y < g.r; ++y)
            r.block.insert(r.block.end(), bgx->block_plane(k) + y * g.bs, bgx->block_plane(k) + y * g.bs + g.c);
    }
    r.blocks = BlockBytes(*bgx);
    // Addresses differ between objects, so each pointer becomes its index in the block array. The
    // order is kept, so stripes that list the same blocks in another order fail the test.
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
    // Each region adds three entries, so more than 3 means at least two regions; an empty or
    // single-region list would make the comparison below say little.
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
        // Eight cores still give four jobs, so that round checks the upper limit.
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
    // 34 block rows over 3 stripes give 34 / 3 = 11 each, and the last stripe takes the remaining
    // 12. Each end is the next start, in luma rows: 176, 352, 544.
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
    // The same large frame that ran in four jobs above now runs in one, because the object keeps
    // threading off once a small frame has been processed.
    ASSERT_EQ(bgx->Process(&big.desc, &big_out.desc), 0);
    EXPECT_EQ(bgx->job_count(), 1);
    EXPECT_FALSE(bgx->threaded());
}

// The mask stage in stripes: classification, refinement (with the key
// pipeline's block model), the temporal check and composition give the same
// output and mask in one to four stripes.
TEST(BgxStripes, MaskStageStripesAgreeWithOneStripe) {
    constexpr int32_t w = 1280, h = 720;
    std::vector<uint8_t> first_out, first_mask;
    // One stripe must come first: its output and mask become the reference for the other counts.
    for (int32_t cores : {1, 2, 3, 4}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        bgx->SetCoresForTest(cores);
        Ref ref{0, {30, 190, 60}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        auto bg = bgx_test::Scene(w, h, 9);
        ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
        auto out = bgx_test::OutputI420(w, h);
        std::vector<uint8_t> mask(static_cast<size_t>(w) * h), truth;
        rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
        uint8_t ext[48] = {};
        auto* at = &rec;
        // The record's address goes in at byte 40 of the 48-byte extension, so an 8-byte pointer
        // fills it exactly. The record in turn points into the mask vector, which must not be
        // resized while frames are processed.
        std::memcpy(ext + 40, &at, sizeof(void*));
        for (int32_t frame = 0; frame < 6; ++frame) {
            // After five frames the history is full: the temporal check
            // runs on the sixth.
            if (frame == 5) bgx->AdvanceHistoryForTest(30);
            auto in = bgx_test::NoisyKeyFrame(w, h, frame, truth);
            in.desc.ext = ext;
            in.desc.extSize = 48;
            ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        }
        // With four jobs this asks for more than 64 checks; with few or none, equal results would
        // prove nothing about splitting the temporal check.
        EXPECT_GT(bgx->temporal_checks(), 16 * bgx->job_count()) << "too few edge blocks to split the check";
        EXPECT_EQ(bgx->job_count(), cores);
        if (first_out.empty()) {
            first_out = out.bytes;
            first_mask = mask;
        } else {
            EXPECT_TRUE(out.bytes == first_out) << cores;
            EXPECT_TRUE(mask == first_mask) << cores;
        }
    }
}

}  // namespace
