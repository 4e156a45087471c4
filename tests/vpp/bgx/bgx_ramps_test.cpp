// Colour ramps of the key classification: the colour offset of a region from
// the background mean and the step test of a ramp's hue distances.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using ns_vpp::bgx::RampBefore;
using ns_vpp::bgx::RampList;
using ns_vpp::bgx::rvcBgxRegion;

std::unique_ptr<rvcCBackgroundExtraction> Object() {
    return std::unique_ptr<rvcCBackgroundExtraction>(rvcCBackgroundExtraction::Create(0));
}

TEST(BgxRamps, OffsetFromTheBackgroundMean) {
    // Expected values worked from the offset d = colour - (100, 100, 100):
    // length trunc(sqrt(|d|^2) + 0.5); hue 120 * max + 60 + the rounded
    // share of the middle component (red 60, green 180, blue 300; equal
    // components 60); angle arccos((d0 + d1 + d2) / (|d| sqrt 3)), 0 for
    // pure lightening, 180 for pure darkening.
    const uint8_t ref[3] = {100, 100, 100};
    const struct {
        uint8_t rgb[3];
        int32_t sq, len, hue, angle;
    } rows[] = {
        {{110, 110, 110}, 300, 17, 60, 0},    // lighter grey
        {{90, 90, 90}, 300, 17, 60, 180},     // darker grey
        {{120, 90, 90}, 600, 24, 60, 90},     // toward red, same lightness
        {{90, 120, 90}, 600, 24, 180, 90},    // toward green
        {{90, 90, 120}, 600, 24, 300, 90},    // toward blue
        {{120, 120, 60}, 2400, 49, 120, 90},  // toward yellow
        {{130, 110, 100}, 1000, 32, 80, 43},  // orange and lighter
        {{100, 80, 95}, 425, 21, 16, 134},    // magenta-red and darker
        {{100, 100, 100}, 0, 0, 60, 90},      // no offset
    };
    auto bgx = Object();
    for (const auto& row : rows) {
        rvcBgxRegion r;
        r.cells = 3;
        std::copy(row.rgb, row.rgb + 3, r.rgb);
        bgx->MeasureOffset(r, ref);
        const int32_t d[3] = {row.rgb[0] - 100, row.rgb[1] - 100, row.rgb[2] - 100};
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.off[k], d[k]) << int(row.rgb[0]) << "," << int(row.rgb[1]);
        EXPECT_EQ(r.off_sq, row.sq);
        EXPECT_EQ(r.off_len, row.len);
        EXPECT_EQ(r.off_weight, 3 * row.len);
        EXPECT_EQ(r.off_hue, row.hue) << int(row.rgb[0]) << "," << int(row.rgb[1]) << "," << int(row.rgb[2]);
        EXPECT_EQ(r.off_angle, row.angle) << int(row.rgb[0]) << "," << int(row.rgb[1]) << "," << int(row.rgb[2]);
    }
}

TEST(BgxRamps, StepTestOfTheHueDistances) {
    // A ramp is a list of regions by hue distance (the low 14 bits of the
    // hue key); each step gathers the blocks of one distance, and the first
    // member's blocks count twice. E = 40 (so E' = 30), V = 10.
    struct Member {
        int32_t distance;
        uint32_t cells;
    };
    const struct {
        const char* what;
        std::vector<Member> members;
        int32_t result;  // 0 pass, 1 fail
    } rows[] = {
        {"one distance only", {{12, 5}, {12, 5}, {12, 5}}, 1},
        {"spread over both splits", {{2, 5}, {10, 5}, {20, 5}, {30, 5}}, 0},
        {"a single block beyond V", {{2, 5}, {5, 5}, {20, 1}}, 1},
        // Near E' only the first member (1 block, counted twice): x = 2,
        // k = 1, y = 10 is not weak; with the block counted once it would be.
        {"first member counted twice", {{2, 1}, {35, 10}}, 0},
        {"one step beyond V, far outweighed", {{2, 30}, {5, 30}, {20, 3}}, 1},
        {"empty", {}, 1},
    };
    auto bgx = Object();
    for (const auto& row : rows) {
        std::vector<rvcBgxRegion> regions(row.members.size());
        RampList ramp;
        for (size_t i = 0; i < regions.size(); ++i) {
            regions[i].hue_key = static_cast<uint16_t>(row.members[i].distance);
            regions[i].cells = row.members[i].cells;
            ramp.Insert(&regions[i], RampBefore);
        }
        EXPECT_EQ(bgx->TestRampSteps(ramp, 40, 10), row.result) << row.what;
    }
}

}  // namespace
