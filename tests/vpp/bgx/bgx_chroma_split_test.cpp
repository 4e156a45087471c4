// The chroma split of the key classification: a group of undecided regions
// resolved toward the key colour from its chroma jump.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using ns_vpp::bgx::kLabelBackground;
using ns_vpp::bgx::kLabelFlat;
using ns_vpp::bgx::kLabelForeground;
using ns_vpp::bgx::rvcBgxRegion;
using ns_vpp::bgx::rvcBgxRegionGroup;

TEST(BgxChromaSplit, ResolveTowardBackground) {
    // Key chroma 120 (D = 50), vivid foreground up to M = 30, pale
    // background from T = 100: f = 54, g = 65. Members are not thin and
    // the group meets no other kind of region (flags 0).
    const struct {
        const char* what;
        std::vector<int16_t> chroma;
        int32_t mean;
        std::vector<int32_t> label;
    } rows[] = {
        // Every member at or below M: the whole group is foreground.
        {"all at or below M", {10, 15, 20}, 15, {kLabelForeground, kLabelForeground, kLabelForeground}},
        // From 35 (the first above M) the largest step is 35 -> 60 (25); 80
        // follows with a step of at least half its distance above M, so the
        // cut is min(g, 80) = 65: only 80 reaches it, 60 ends the walk down.
        {"cut above the jump",
         {10, 20, 35, 60, 80},
         41,
         {kLabelFlat, kLabelFlat, kLabelFlat, kLabelFlat, kLabelBackground}},
    };
    for (const auto& row : rows) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        bgx->key_class_for_test().m_iBgChroma = 120;
        std::vector<rvcBgxRegion> regions(row.chroma.size());
        rvcBgxRegionGroup g;
        for (size_t i = 0; i < regions.size(); ++i) {
            regions[i].m_i16Chroma = row.chroma[i];
            regions[i].m_uCells = 2;
            regions[i].m_iLabel = kLabelFlat;
            g.AddMember(&regions[i]);
        }
        g.m_iMeanChroma = row.mean;
        rvcBgxRegion* lowest_bg = bgx->ResolveTowardBackgroundForTest(g, 30, 100, 0);
        for (size_t i = 0; i < regions.size(); ++i)
            EXPECT_EQ(regions[i].m_iLabel, row.label[i]) << row.what << " " << i;
        rvcBgxRegion* expected_bg = nullptr;
        for (size_t i = regions.size(); i-- > 0;)
            if (row.label[i] == kLabelBackground) expected_bg = &regions[i];
        EXPECT_EQ(lowest_bg, expected_bg) << row.what;
    }
}

}  // namespace
