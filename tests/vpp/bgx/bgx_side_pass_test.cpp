// The second pass of the key classification: groups of undecided regions
// beside no similar region are decided from their mean hue, chroma and
// lightness against the background.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using ns_vpp::bgx::GroupList;
using ns_vpp::bgx::kLabelBackground;
using ns_vpp::bgx::kLabelFlat;
using ns_vpp::bgx::kLabelForeground;
using ns_vpp::bgx::rvcBgxRegion;
using ns_vpp::bgx::rvcBgxRegionGroup;

TEST(BgxSidePass, FreeGroupsByHueChromaAndLightness) {
    // A blue key (hue 300, chroma 100), side limits 40: with A 10, v 90,
    // B 50, C 37, D 63 the rule's terms are D4 = 30, E: h >= 27, G: u > 38,
    // I: u > 28, foreground at once for u <= 30 (not small and thin);
    // r = 65 around the lightness range 80..120 and lim30 = 160 - 90 = 70.
    // Blocks: a group of 6 blocks; the small thin ones have 2.
    const struct {
        const char* what;
        int32_t h, u, light;
        int32_t small_thin;
        uint8_t flags;
        uint32_t bg_cells, fg_cells;
        int32_t label;
    } rows[] = {
        {"at the side limit", 40, 95, 100, 0, 0, 0, 0, kLabelForeground},
        {"pale", 10, 30, 100, 0, 0, 0, 0, kLabelForeground},
        {"middling hue and chroma stays undecided", 28, 45, 100, 0, 0, 0, 0, kLabelFlat},
        {"lightness far outside the background's", 5, 70, 200, 0, 0, 0, 0, kLabelFlat},
        {"small and thin among background", 10, 70, 100, 1, 0, 4, 0, kLabelBackground},
        {"small and thin, too little background", 10, 70, 100, 1, 0, 3, 0, kLabelFlat},
        {"small and thin among foreground", 10, 8, 100, 1, 0x10, 0, 4, kLabelForeground},
        {"small and thin among both", 10, 70, 100, 1, 0, 4, 4, kLabelFlat},
    };
    for (const auto& row : rows) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        bgx->SetBgHueForTest(300);
        auto s = bgx->key_class_for_test();
        s.m_iBgChroma = 100;
        s.m_i16SideLimit[0] = s.m_i16SideLimit[1] = 40;
        s.m_iBgMinLight = 80;
        s.m_iBgMaxLight = 120;
        s.m_iBgMaxChroma = 160;
        s.m_iBgDarkBound = 60;
        s.m_iBgLightBound = 140;
        rvcBgxRegion member;
        member.m_iLabel = kLabelFlat;
        member.m_uCells = row.small_thin ? 2 : 6;
        member.m_bThin = row.small_thin;
        auto g = std::make_unique<rvcBgxRegionGroup>();
        g->AddMember(&member);
        g->m_iMeanHue = 300 - row.h;
        g->m_iMeanChroma2 = row.u;
        g->m_iMeanLight = row.light;
        g->m_bSmallThin = row.small_thin;
        g->m_u8Flags = row.flags;
        g->m_uBgCells = row.bg_cells;
        g->m_uFgCells = row.fg_cells;
        GroupList list;
        list.Insert(std::move(g));
        bgx->DecideFreeGroupsForTest(list, 10, 90, 63, 37, 50);
        EXPECT_EQ(member.m_iLabel, row.label) << row.what;
    }
}

}  // namespace

namespace {

TEST(BgxSidePass, SideLimitsFollowTheHueSectors) {
    // Sectors 21..90, 91..140, 141..220, 221..250, 251..320 and the wrap
    // sector 321..20 (60 wide). Spreads 3 (side 0) and 4 (side 1).
    const struct {
        int32_t hue, hue_limit1;
        bool green;
        int16_t l0, l1;
    } rows[] = {
        // Inside 141..220: u = 40; side 0 min(40, 40 + 30/3 rounded up) = 40,
        // side 1 min(40, 39 + 50/3 rounded up) = 40.
        {180, 10, false, 43, 44},
        // 2 above the edge 141: both sides take a third of the width of the
        // sector holding 136 (91..140, 50 wide): 16.
        {143, 10, false, 19, 20},
        // The wrap sector, 29 from 321 and 30 from 20: u = 30.
        {350, 10, false, 33, 34},
        // The key's own hue limit on side 1 is the least.
        {180, 60, false, 43, 60},
        // Green: (981 - 4H) / 3 and (4H - 479) / 3.
        {180, 10, true, 87, 80},
    };
    for (const auto& row : rows) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        bgx->SetBgHueForTest(row.hue);
        // Before 33 recorded frames the key is green by its sector counts.
        if (row.green)
            bgx->SetSectorCellsForTest(0, 10, 0);
        else
            bgx->SetSectorCellsForTest(10, 0, 0);
        auto s = bgx->key_class_for_test();
        s.m_iBgHueSpread[0] = 3;
        s.m_iBgHueSpread[1] = 4;
        s.m_iHueLimit[0] = 10;
        s.m_iHueLimit[1] = row.hue_limit1;
        bgx->DecideSideLimitsForTest();
        EXPECT_EQ(s.m_i16SideLimit[0], row.l0) << row.hue;
        EXPECT_EQ(s.m_i16SideLimit[1], row.l1) << row.hue;
    }
}

}  // namespace

namespace {

TEST(BgxSidePass, RemeasureAcrossHueZeroUsesPlainDifferences) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);  // the object's tables
    // A colour of hue 2 (just past 0, the magenta end of blue 300 .. red 60).
    uint8_t rgb[3] = {200, 20, 0};
    for (int32_t b = 200; b > 20; --b)
        if (ns_vpp::bgx::rvcBgxHue(200, 20, b) == 2) {
            rgb[2] = static_cast<uint8_t>(b);
            break;
        }
    ASSERT_EQ(ns_vpp::bgx::rvcBgxHue(rgb[0], rgb[1], rgb[2]), 2);
    bgx->SetBgHueForTest(358);
    auto s = bgx->key_class_for_test();
    s.m_iBgHueSpread[0] = 3;
    s.m_iBgHueSpread[1] = 4;
    s.m_iHueLimit[0] = s.m_iHueLimit[1] = 30;
    auto& regions = bgx->regions_for_test();
    regions.clear();
    auto add = [&](const uint8_t c[3], int32_t hue, int32_t label, int32_t thin) {
        auto r = std::make_unique<rvcBgxRegion>();
        r->m_uIndex = static_cast<uint32_t>(regions.size());
        r->m_uCells = 3;
        r->m_iLabel = label;
        r->m_bThin = thin;
        r->m_i16Hue = static_cast<int16_t>(hue);
        for (int k = 0; k < 3; ++k) {
            r->m_u8Rgb[k] = c[k];
            r->Sum(k) = 3 * c[k];
        }
        regions.push_back(std::move(r));
    };
    add(rgb, 2, kLabelBackground, 1);  // the only background region is thin
    const uint8_t grey[3] = {90, 90, 90};
    add(grey, 100, kLabelFlat, 0);  // 102 from 358: beyond the window min(30, 3 + 5)
    add(grey, 355, kLabelFlat, 0);  // 3 from 358: inside it
    EXPECT_EQ(bgx->RemeasureKeyColourForTest(), 1);
    EXPECT_EQ(bgx->bg_hue(), 2);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bgx->avr_pure_bg_rgb()[k], rgb[k]);
    // The spread on side 0 was raised to 4 (2 lies 4 above 358) and then
    // moves by the plain difference 358 - 2: nearly a full turn.
    EXPECT_EQ(s.m_iBgHueSpread[0], 4 + 358 - 2);
    EXPECT_EQ(s.m_iBgHueSpread[1], 0);
    // No background region that is not thin: the extremes stay at their
    // starting values.
    EXPECT_EQ(s.m_iBgMinChroma, 1024);
    EXPECT_EQ(s.m_iBgMaxChroma, -1);
    EXPECT_EQ(s.m_iBgMinLight, 1024);
    EXPECT_EQ(s.m_iBgMaxLight, -1);
}

}  // namespace
