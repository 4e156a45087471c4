// Region growing of background extraction on planar RGB frames painted
// block by block.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace ns_vpp::bgx;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr int32_t kDone = 0;

using bgx_test::BlockFrame;
using bgx_test::Rgb;

// Runs one frame through the natural pipeline (block statistics, region
// growing, the colour stages; the mask stage after them is still to come).
// The reference colour is the one the background region is picked by.
std::unique_ptr<rvcCBackgroundExtraction> Grow(const BlockFrame& f, Rgb model = {128, 128, 128}) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0x02000000, {model.r, model.g, model.b}};
    EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(16 * f.cols, 16 * f.rows);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), kDone);
    return bgx;
}

TEST(BgxRegions, UniformFrameIsOneFlatRegion) {
    auto bgx = Grow({8, 4, [](int32_t, int32_t) { return Rgb{40, 90, 200}; }}, {40, 90, 200});
    ASSERT_EQ(bgx->regions().size(), 1u);
    const auto& g = *bgx->regions()[0];
    EXPECT_EQ(g.m_uCells, 32u);
    EXPECT_EQ(g.m_iLabel, kLabelFlat);
    EXPECT_EQ(bgx->bg_region(), 0);
    EXPECT_EQ(g.m_u8Rgb[0], 40);
    EXPECT_EQ(g.m_u8Rgb[1], 90);
    EXPECT_EQ(g.m_u8Rgb[2], 200);
    EXPECT_EQ(g.m_i16Hue, rvcBgxHue(40, 90, 200));
    EXPECT_EQ(g.m_i16Light, (40 + 90 + 200 + 1) / 3);
    EXPECT_EQ(g.m_i16MinCol, 0);
    EXPECT_EQ(g.m_i16MaxCol, 7);
    EXPECT_EQ(g.m_i16MinRow, 0);
    EXPECT_EQ(g.m_i16MaxRow, 3);
    EXPECT_EQ(g.m_bThin, 0);
    for (int32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(bgx->blocks()[i].m_u16Region, 0);
        EXPECT_EQ(bgx->blocks()[i].m_u8EdgeFlags, 0);
    }
}

TEST(BgxRegions, ColourDriftStartsNewRegionsAndMarksTheirBorder) {
    // 6 more per column: three columns stay within 16 of their seed.
    auto bgx = Grow({9, 2, [](int32_t c, int32_t) {
                         const auto v = static_cast<uint8_t>(60 + 6 * c);
                         return Rgb{v, v, v};
                     }},
                    {66, 66, 66});
    ASSERT_EQ(bgx->regions().size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bgx->regions()[i]->m_uCells, 6u);
        EXPECT_EQ(bgx->regions()[i]->m_i16MinCol, 3 * i);
    }
    const auto* k = bgx->blocks();
    // Region 0 stopped at a block without a region: no border there; region
    // 1's seed met region 0's block and marked the border on both sides.
    EXPECT_EQ(k[2].m_u8EdgeFlags, 2);
    EXPECT_EQ(k[3].m_u8EdgeFlags, 1);
    EXPECT_EQ(k[5].m_u8EdgeFlags, 2);
    EXPECT_EQ(k[6].m_u8EdgeFlags, 1);
    EXPECT_EQ(k[0].m_u8EdgeFlags, 0);
    // Regions of equal size: the model colour picks the first.
    EXPECT_EQ(bgx->bg_region(), 0);
}

TEST(BgxRegions, TexturedBlockInsideAFlatFrame) {
    BlockFrame f{6, 5, [](int32_t, int32_t) { return Rgb{200, 50, 50}; }};
    f.textured = [](int32_t c, int32_t r) { return c == 2 && r == 2; };
    auto bgx = Grow(f);
    ASSERT_EQ(bgx->regions().size(), 2u);
    const auto& flat = *bgx->regions()[0];
    const auto& tex = *bgx->regions()[1];
    EXPECT_EQ(flat.m_uCells, 29u);
    EXPECT_EQ(flat.m_iLabel, kLabelFlat);
    EXPECT_EQ(tex.m_uCells, 1u);
    EXPECT_EQ(tex.m_iLabel, kLabelTextured);
    EXPECT_EQ(tex.m_u16LumaVar, 191);
    const auto* k = bgx->blocks();
    EXPECT_EQ(k[2 * 6 + 1].m_u8EdgeFlags & 2, 2);  // left of the textured block
    EXPECT_EQ(k[2 * 6 + 3].m_u8EdgeFlags & 1, 1);  // right of it
    EXPECT_EQ(k[1 * 6 + 2].m_u8EdgeFlags & 8, 8);  // above it
    EXPECT_EQ(k[3 * 6 + 2].m_u8EdgeFlags & 4, 4);  // below it
    EXPECT_EQ(k[2 * 6 + 2].m_u8EdgeFlags, 1 | 2 | 4 | 8);
    // The block list itself is the mask stage's work list by the end of
    // the frame; the block keeps its flag.
    int32_t textured = 0;
    for (int32_t i = 0; i < 30; ++i) textured += k[i].m_bTextured;
    EXPECT_EQ(textured, 1);
    EXPECT_EQ(k[2 * 6 + 2].m_bTextured, 1);
}

TEST(BgxRegions, DiagonalTexturedBlocksGrowTogether) {
    BlockFrame f{6, 4, [](int32_t, int32_t) { return Rgb{20, 120, 20}; }};
    f.textured = [](int32_t c, int32_t r) { return c == r; };
    auto bgx = Grow(f);
    int32_t textured_regions = 0;
    for (const auto& g : bgx->regions())
        if (g->m_iLabel == kLabelTextured) {
            ++textured_regions;
            EXPECT_EQ(g->m_uCells, 4u);
        }
    EXPECT_EQ(textured_regions, 1);
}

TEST(BgxRegions, Thinness) {
    const struct {
        uint32_t n;
        int32_t w, h, thin;
    } rows[] = {{3, 3, 1, 1}, {5, 1, 5, 1}, {6, 3, 4, 1}, {12, 4, 3, 0}, {4, 2, 2, 0}, {6, 5, 2, 1}, {9, 3, 3, 0}};
    for (const auto& r : rows) EXPECT_EQ(IsThin(r.n, r.w, r.h), r.thin) << r.n << " " << r.w << "x" << r.h;
    // A one-block-wide column of 5 in a frame: thin.
    BlockFrame f{5, 5, [](int32_t c, int32_t) { return c == 2 ? Rgb{250, 250, 0} : Rgb{0, 0, 250}; }};
    auto bgx = Grow(f);
    ASSERT_EQ(bgx->regions().size(), 3u);
    EXPECT_EQ(bgx->regions()[1]->m_uCells, 5u);
    EXPECT_EQ(bgx->regions()[1]->m_bThin, 1);
}

TEST(BgxRegions, SaturationAndPivot) {
    EXPECT_EQ(HuePivot(0), 170);
    EXPECT_EQ(HuePivot(60), 85);
    EXPECT_EQ(HuePivot(180), 85);
    EXPECT_EQ(HuePivot(100), HuePivot(20));
    const uint8_t red[3] = {255, 0, 0}, pale[3] = {250, 200, 200}, grey[3] = {90, 90, 90};
    EXPECT_EQ(Saturation(red, 60), 1000);
    EXPECT_EQ(Saturation(grey, 360), 0);
    // Above the pivot: the distance from white. Sum 650, 3*max - sum = 100.
    EXPECT_EQ(Saturation(pale, rvcBgxHue(250, 200, 200)), (100 * 1000 + 115 / 2) / 115);
}

TEST(BgxRegions, NearestRegionAndHueDeviation) {
    BlockFrame f{4, 2, [](int32_t c, int32_t) { return c < 2 ? Rgb{200, 40, 40} : Rgb{40, 40, 200}; }};
    auto bgx = Grow(f);
    ASSERT_EQ(bgx->regions().size(), 2u);
    const uint8_t reddish[3] = {180, 60, 50}, bluish[3] = {30, 50, 220};
    EXPECT_EQ(bgx->NearestRegion(reddish), 0);
    EXPECT_EQ(bgx->NearestRegion(bluish), 1);
    const auto& red = *bgx->regions()[0];
    EXPECT_EQ(bgx->MaxHueDeviation(red.m_spans, red.m_i16Hue), 0);
    EXPECT_EQ(bgx->MaxHueDeviation(red.m_spans, red.m_i16Hue + 200), 160);
    EXPECT_EQ(bgx->MaxHueDeviation({}, 10), 0);
}

TEST(BgxRegions, FailedRegionAllocationKeepsTheRegionsMade) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0x02000000, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    BlockFrame f{4, 2, [](int32_t c, int32_t) { return c < 2 ? Rgb{200, 40, 40} : Rgb{40, 40, 200}; }};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(64, 32);
    bgx->FailRegionAllocationForTest(1);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), static_cast<int32_t>(0xf59fffee));
    EXPECT_EQ(bgx->regions().size(), 1u);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), kDone);
    EXPECT_EQ(bgx->regions().size(), 2u);
}

}  // namespace

namespace {

// The record helpers: a region's two lists freed (capacity gone), one
// region deleted, a region list and a cluster list emptied.
TEST(BgxRegions, RecordHelpers) {
    using ns_vpp::rvcCBackgroundExtraction;
    std::vector<std::unique_ptr<ns_vpp::bgx::rvcBgxRegion>> list;
    for (int i = 0; i < 3; ++i) list.push_back(std::make_unique<ns_vpp::bgx::rvcBgxRegion>());
    list[0]->m_spans.assign(40, 7);
    list[0]->m_neighbours.push_back(list[1].get());
    rvcCBackgroundExtraction::ClearRegionLists(*list[0]);
    EXPECT_EQ(list[0]->m_spans.capacity(), 0u);
    EXPECT_EQ(list[0]->m_neighbours.capacity(), 0u);
    rvcCBackgroundExtraction::DeleteRegion(list[2]);
    EXPECT_EQ(list[2], nullptr);
    rvcCBackgroundExtraction::FreeRegions(list);
    EXPECT_TRUE(list.empty());
    std::vector<std::unique_ptr<ns_vpp::bgx::rvcBgxCluster>> clusters;
    clusters.push_back(std::make_unique<ns_vpp::bgx::rvcBgxCluster>());
    rvcCBackgroundExtraction::DeleteAll(clusters);
    EXPECT_TRUE(clusters.empty());
}

}  // namespace
