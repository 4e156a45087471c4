// Colour ramps of the key classification: the colour offset of a region from
// the background mean and the step test of a ramp's hue distances.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"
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
        r.m_uCells = 3;
        std::copy(row.rgb, row.rgb + 3, r.m_u8Rgb);
        bgx->MeasureOffset(r, ref);
        const int32_t d[3] = {row.rgb[0] - 100, row.rgb[1] - 100, row.rgb[2] - 100};
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.m_i16Off[k], d[k]) << int(row.rgb[0]) << "," << int(row.rgb[1]);
        EXPECT_EQ(r.m_iOffSq, row.sq);
        EXPECT_EQ(r.m_i16OffLen, row.len);
        EXPECT_EQ(r.m_iOffWeight, 3 * row.len);
        EXPECT_EQ(r.m_i16OffHue, row.hue) << int(row.rgb[0]) << "," << int(row.rgb[1]) << "," << int(row.rgb[2]);
        EXPECT_EQ(r.m_i16OffAngle, row.angle) << int(row.rgb[0]) << "," << int(row.rgb[1]) << "," << int(row.rgb[2]);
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
            regions[i].m_u16HueKey = static_cast<uint16_t>(row.members[i].distance);
            regions[i].m_uCells = row.members[i].cells;
            ramp.Insert(&regions[i], RampBefore);
        }
        EXPECT_EQ(bgx->TestRampSteps(ramp, 40, 10), row.result) << row.what;
    }
}

}  // namespace

namespace {

using ns_vpp::bgx::kLabelBackground;
using ns_vpp::bgx::kLabelBlend;
using ns_vpp::bgx::kLabelFlat;
using ns_vpp::bgx::kLabelForeground;

// A chain of regions: the key colour, blends at the given shares of the way
// from the key colour to the person's colour, the person. Each region has
// 3 blocks and touches the ones before and after it.
struct Chain {
    std::unique_ptr<rvcCBackgroundExtraction> bgx;
    std::vector<rvcBgxRegion*> blends;
};

Chain BlendChain(const uint8_t key[3], const uint8_t person[3], const std::vector<int32_t>& percent, bool with_person) {
    static const std::vector<uint16_t> sqrt16 = [] {
        std::vector<uint16_t> t(ns_vpp::bgx::kSqrt16Entries);
        ns_vpp::bgx::BuildSqrt16(t.data());
        return t;
    }();
    Chain c;
    c.bgx.reset(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {key[0], key[1], key[2]}};
    EXPECT_EQ(c.bgx->SetParam(1, &ref), 0);  // a 1280 x 720 frame's buffers
    c.bgx->SetKeyColourForTest(key);
    const int32_t key_hue = ns_vpp::bgx::rvcBgxHue(key[0], key[1], key[2]);
    c.bgx->SetBgHueForTest(key_hue);
    auto s = c.bgx->key_class_for_test();
    s.m_iBgChroma = ns_vpp::bgx::Chroma(sqrt16.data(), key[0], key[1], key[2]);
    s.m_iHueLimit[0] = s.m_iHueLimit[1] = 120;
    s.m_iBgHueSpread[0] = s.m_iBgHueSpread[1] = 5;
    auto& regions = c.bgx->regions_for_test();
    regions.clear();
    auto add = [&](const uint8_t rgb[3], int32_t label) {
        auto r = std::make_unique<rvcBgxRegion>();
        r->m_uIndex = static_cast<uint32_t>(regions.size());
        r->m_uCells = 3;
        r->m_iLabel = label;
        for (int k = 0; k < 3; ++k) {
            r->m_u8Rgb[k] = rgb[k];
            r->Sum(k) = 3 * rgb[k];
        }
        r->m_i16Hue = ns_vpp::bgx::rvcBgxHue(rgb[0], rgb[1], rgb[2]);
        r->m_i16Chroma = static_cast<int16_t>(ns_vpp::bgx::Chroma(sqrt16.data(), rgb[0], rgb[1], rgb[2]));
        r->m_i16Sat = static_cast<int16_t>(ns_vpp::bgx::Saturation(rgb, r->m_i16Hue));
        if (!regions.empty()) {
            r->m_neighbours.push_back(regions.back().get());
            regions.back()->m_neighbours.push_back(r.get());
        }
        regions.push_back(std::move(r));
        return regions.back().get();
    };
    add(key, kLabelBackground);
    for (int32_t p : percent) {
        uint8_t mix[3];
        for (int k = 0; k < 3; ++k) mix[k] = static_cast<uint8_t>((key[k] * (100 - p) + person[k] * p + 50) / 100);
        c.blends.push_back(add(mix, kLabelFlat));
    }
    if (with_person) add(person, kLabelForeground);
    return c;
}

TEST(BgxRamps, BlendBetweenKeyAndPersonIsARamp) {
    const uint8_t key[3] = {30, 190, 60}, skin[3] = {210, 160, 130};
    const std::vector<int32_t> shares = {15, 30, 45, 60, 75};
    // The blends lie on the segment from the key colour to the person's
    // colour, strictly inside it: every one is a ramp region.
    {
        Chain c = BlendChain(key, skin, shares, true);
        c.bgx->DetectColourRampsForTest();
        for (size_t i = 0; i < c.blends.size(); ++i) EXPECT_EQ(c.blends[i]->m_iLabel, kLabelBlend) << shares[i];
    }
    // Key chroma 120, so blends of chroma 105 or more are too close to the
    // key colour to enter the ramp (3%: chroma 116); a blend beyond 239/256
    // of the segment (95%: position 243) enters it (its hue lies 15 beyond
    // the 85% blend's, within the ramp's hue gap) but is not inside. Both
    // stay undecided; the rest are ramp.
    {
        const std::vector<int32_t> ends = {3, 15, 30, 45, 60, 75, 85, 95};
        Chain c = BlendChain(key, skin, ends, true);
        c.bgx->DetectColourRampsForTest();
        for (size_t i = 0; i < c.blends.size(); ++i)
            EXPECT_EQ(c.blends[i]->m_iLabel, ends[i] == 3 || ends[i] == 95 ? kLabelFlat : kLabelBlend) << ends[i];
    }
    // Without a person beside them there is no far end: they stay undecided.
    {
        Chain c = BlendChain(key, skin, shares, false);
        c.bgx->DetectColourRampsForTest();
        for (size_t i = 0; i < c.blends.size(); ++i) EXPECT_EQ(c.blends[i]->m_iLabel, kLabelFlat) << shares[i];
    }
}

}  // namespace
