// The hue band of the key colour: where the search for each band edge ends,
// from the four hue sectors 21..90, 91..120, 121..240, 241..320 (and the wrap
// sector 321..20, 60 wide), last frame's band and the all-blocks histogram.
#include "vpp/bgx/background_extraction.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ns_vpp::rvcCBackgroundExtraction;

struct Case {
    const char* what;
    int32_t bg_hue, band;  // background hue, last frame's edge on that side
    int32_t peak;          // a bin of 8 blocks in the all-blocks histogram (-1: none)
    bool green;
    int32_t edge;
};

std::unique_ptr<rvcCBackgroundExtraction> Prepared(const Case& c, bool upper) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    bgx->SetBgHueForTest(c.bg_hue);
    // Before 33 recorded frames the key is green by its sector counts.
    if (c.green)
        bgx->SetSectorCellsForTest(0, 10, 0);
    else
        bgx->SetSectorCellsForTest(10, 0, 0);
    if (upper)
        bgx->SetBandEdgesForTest(c.band, 0);
    else
        bgx->SetBandEdgesForTest(0, c.band);
    if (c.peak >= 0) bgx->hue_hist_all_for_test()[c.peak] = 8;
    return bgx;
}

TEST(BgxHueBand, UpperEdgeSearch) {
    const Case rows[] = {
        // c = 185 in 121..240: the search runs from the band + 10 to 240.
        {"empty histogram, to the sector's end", 180, 190, -1, false, 240},
        {"stops at the first bin of 8", 180, 190, 230, false, 230},
        // c = 241 on the lower edge of 241..320: the end moves down by two
        // thirds of 80 (53) to 267; a green key caps it at 260.
        {"edge sector narrowed", 236, 240, -1, false, 267},
        {"green: capped at 260", 236, 240, -1, true, 260},
        // A stop 45 short of the end: a green key takes the end itself.
        {"green: end taken over a stop 30 or more short", 236, 200, 215, true, 260},
        {"not green: the stop", 236, 200, 215, false, 215},
        {"green: a stop less than 30 short stays", 236, 240, 252, true, 252},
        // c = 238, 2 below 240: the end moves up by a third of the next
        // sector's width (80): 267.
        {"near the upper sector edge: widened", 233, 240, -1, false, 267},
    };
    for (const Case& c : rows) EXPECT_EQ(Prepared(c, true)->FindUpperHueEdgeForTest(0), c.edge) << c.what;
}

TEST(BgxHueBand, LowerEdgeSearch) {
    const Case rows[] = {
        // c = 175 in 121..240: the floor is 180 - d(121, 180) = 121; the
        // search runs down from the band - 10.
        {"empty histogram, to the floor", 180, 170, -1, false, 121},
        {"stops at the first bin of 8", 180, 170, 150, false, 150},
        {"green: a stop 29 above the floor stays", 180, 170, 150, true, 150},
        {"green: the floor taken below a stop 34 above it", 180, 170, 155, true, 121},
        {"not green: the stop", 180, 170, 155, false, 155},
        // c = 123, 2 above 121: the floor moves down by a third of the
        // width of 91..120 (30): 111.
        {"near the lower sector edge: widened", 128, 130, -1, false, 111},
    };
    for (const Case& c : rows) EXPECT_EQ(Prepared(c, false)->FindLowerHueEdgeForTest(0), c.edge) << c.what;
}

}  // namespace
