/*
 * Checks how the share and camera encode adaptors turn a peer's capability items, bitrate caps,
 * size lists and capture format into an encoder parameter set. Items go in through
 * SetCapabilityItem, with profile and level first, and GetEncodeParams then hands out a set if the
 * adaptor is dirty and has enough input. The fixtures install a manual clock, so steps limited to
 * one per second depend on advance_ms and not on real time. The camera tests also build the
 * expected level table themselves and compare it with the adaptor's.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/camera_encode_adaptor.h"
#include "orrery/orrery/source/core/share_encode_adaptor.h"

namespace {

using namespace Orrery;

constexpr uint32_t kBaselineMask = 1u << 6;  // H.241 profile bit of baseline
constexpr uint32_t kLevel31 = 71;            // H.241 level value of 3.1
constexpr uint32_t kLevel41 = 92;

TEST(EncodeAdaptorCaps, CapabilityItems) {
    struct Case {
        uint32_t level;
        uint32_t item, value;
        int32_t level_index;
        uint64_t mbps, fs, dpb, br, smbps;
    };
    // Items 2 and 6 count in units of 500, item 3 in 256 and item 5 in 30,000. So item 2 at 300
    // gives 150,000 and item 3 at 15 gives 3,840. A value of item 2, 3 or 4 that does not exceed
    // the level's own limit is stored as 0. The last row, 0xFFFFFFFF x 30,000, needs 64 bits.
    const Case cases[] = {
        {kLevel31, 2, 200, 9, 0, 0, 0, 0, 0},             // 100,000 <= MaxMBPS 108,000
        {kLevel31, 2, 300, 9, 150000, 0, 0, 0, 0},        // above
        {kLevel31, 3, 14, 9, 0, 0, 0, 0, 0},              // 3,584 <= 3,600
        {kLevel31, 3, 15, 9, 0, 3840, 0, 0, 0},
        {kLevel31, 4, 211, 9, 0, 0, 0, 0, 0},             // 18,005 -> 18,005 > 18,000
        {kLevel31, 4, 210, 9, 0, 0, 0, 0, 0},             // 17,920
        {kLevel31, 5, 1000, 9, 0, 0, 0, 30000000, 0},
        {kLevel31, 6, 400, 9, 0, 0, 0, 0, 200000},
        {12345, 5, 1, 0, 0, 0, 0, 30000, 0},              // an unknown level reads as level 1
        {kLevel41, 5, 0xFFFFFFFF, 12, 0, 0, 0, 0xFFFFFFFFull * 30000, 0},
    };
    for (const Case& c : cases) {
        CShareEncodeAdaptor a;
        // Profile and level go in before the item under test, because the value is judged against
        // the limits of the level.
        a.SetCapabilityItem(0, kBaselineMask);
        a.SetCapabilityItem(1, c.level);
        a.SetCapabilityItem(c.item, c.value);
        const EncodeAdaptorCaps& k = a.Caps();
        EXPECT_EQ(k.profileIdc, 66);
        EXPECT_EQ(k.levelIndex, c.level_index) << c.level;
        EXPECT_EQ(k.maxMbps, c.mbps) << c.item << "=" << c.value;
        EXPECT_EQ(k.maxFs, c.fs) << c.item << "=" << c.value;
        // The row with item 4 at 211 has 0 in its dpb column; its real expectation, 211 x 256 / 3
        // = 18,005 rounded down, is supplied here. At 210 the result is 17,920, below the limit,
        // and 0 is expected.
        EXPECT_EQ(k.maxDpb, c.item == 4 && c.value == 211 ? 18005u : c.dpb) << c.item << "=" << c.value;
        EXPECT_EQ(k.maxBr, c.br);
        EXPECT_EQ(k.maxSmbps, c.smbps);
        if (c.item == 5) {
            // The larger of max-br and the level's MaxBR.
            const uint64_t level_br = uint64_t{kH264Levels[c.level_index].maxBr} * 1000;
            EXPECT_EQ(k.EffectiveMaxBitrate(), std::max(c.br, level_br));
        }
    }
    // A cap is the smaller of the two.
    CShareEncodeAdaptor a;
    a.SetCapabilityItem(0, kBaselineMask);
    a.SetCapabilityItem(1, kLevel31);
    EXPECT_EQ(a.Caps().EffectiveMaxBitrate(), 14000000u);
    // Each call replaces the cap before it: 2,000,000 wins over the level's 14,000,000, then
    // 20,000,000 is too high to matter.
    a.SetBitrateCap(2000000);
    EXPECT_EQ(a.Caps().EffectiveMaxBitrate(), 2000000u);
    a.SetBitrateCap(20000000);
    EXPECT_EQ(a.Caps().EffectiveMaxBitrate(), 14000000u);
}

// Members are built in the order of declaration, so the clock must stand before the source that
// refers to it; it is also destroyed after it.
class ShareAdaptorTest : public ::testing::Test {
protected:
    ShareAdaptorTest() : clock_(100'000), source_(clock_) {}
    // The cap of 1,000,000 lies far below level 3.1's 14,000,000, so it is the effective maximum,
    // and the bitrates expected in these tests are fractions of it.
    void Configure(CShareEncodeAdaptor& a) {
        a.SetCapabilityItem(0, kBaselineMask);
        a.SetCapabilityItem(1, kLevel31);
        a.SetBitrateCap(1000000);
        a.SetCaptureFormat(1280, 720, 10);
    }
    compat::manual_clock clock_;
    compat::scoped_clock_source source_;
};

TEST_F(ShareAdaptorTest, BuildsAOneLayerSet) {
    CShareEncodeAdaptor a;
    const EncodeParamSet* p = nullptr;
    a.SetCaptureFormat(1280, 720, 10);
    // A capture format alone is not enough for a parameter set; the adaptor also needs the peer's
    // profile and level.
    EXPECT_FALSE(a.GetEncodeParams(&p)) << "no capabilities yet";
    Configure(a);
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(p->nSpatialLayerNum, 1);
    EXPECT_EQ(p->nConnectMode, 0x3000);
    EXPECT_EQ(p->nSourceLevel, 1u);
    const EncodeLayerParams& l = p->pLayers[0];
    EXPECT_EQ(l.stSize.width, 1280);
    EXPECT_EQ(l.stSize.height, 720);
    EXPECT_FLOAT_EQ(l.nFrameRate, 10);
    EXPECT_EQ(l.nBitrate, 1000000);
    EXPECT_EQ(l.nProfileIdx, 0);
    EXPECT_EQ(l.nEntropyCodingMode, 1u);
    EXPECT_EQ(l.nLevelIdx, 9);
    EXPECT_EQ(l.nTemporalLayerNum, 1);
    const EncodeParamSet* first = p;
    // A successful call uses up the dirty state. The next one returns false and sets the pointer
    // to null, so a caller cannot go on with the old set by mistake.
    EXPECT_FALSE(a.GetEncodeParams(&p)) << "not dirty";
    EXPECT_EQ(p, nullptr);
    const EncodeParamSet* q = nullptr;
    // Starts at 7 so that the 0 expected below must have been written by GetParams.
    uint32_t extra = 7;
    EXPECT_TRUE(a.GetParams(&q, &extra));
    EXPECT_EQ(extra, 0u);
    // GetParams works without the dirty state and returns the same storage as before, so a pointer
    // kept by a caller sees later changes.
    EXPECT_EQ(q, first);
}

// Level 14 sends half the effective maximum bitrate at a tenth of the rate,
// at least 1 frame/s; one step per second.
TEST_F(ShareAdaptorTest, QualityLevelsTradeBitrateAndRate) {
    struct Case {
        float capture_rate;
        int32_t bitrate;
        float rate;
    };
    // The effective maximum is 1,000,000, so half is 500,000 in each row. A tenth of 10 is 1 and
    // of 30 is 3, while a tenth of 5 would be 0.5 and is lifted to 1.
    const Case cases[] = {{10, 500000, 1}, {5, 500000, 1}, {30, 500000, 3}};
    for (const Case& c : cases) {
        CShareEncodeAdaptor a;
        Configure(a);
        a.SetThirtyFps(true);
        a.SetCaptureFormat(1280, 720, c.capture_rate);
        // 20 rounds are more than the 14 steps there are, so the level must stop at its top. The
        // 1,001 ms put each round just past the one-second limit.
        for (int i = 0; i < 20; ++i) {
            a.RaiseQualityLevel();
            a.RaiseQualityLevel();  // within the second: no second step
            clock_.advance_ms(1001);
        }
        EXPECT_EQ(a.QualityLevel(), 14);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(a.GetEncodeParams(&p));
        EXPECT_EQ(p->pLayers[0].nBitrate, c.bitrate);
        EXPECT_FLOAT_EQ(p->pLayers[0].nFrameRate, c.rate) << c.capture_rate;
    }
    CShareEncodeAdaptor a;
    Configure(a);
    a.RaiseQualityLevel();
    EXPECT_EQ(a.QualityLevel(), 1);
    // Zero sent and zero received must not count as a step: if it did, the next call would not be
    // more than a second later in the level's history.
    a.OnQualityRatio(0, 0);  // no sample
    clock_.advance_ms(1001);
    // A ratio of 100 in 100 lowers the level, and 79 in 100 raises it again once another second
    // has passed.
    a.OnQualityRatio(100, 100);
    EXPECT_EQ(a.QualityLevel(), 0);
    a.OnQualityRatio(100, 85);  // neither
    clock_.advance_ms(1001);
    a.OnQualityRatio(100, 79);
    EXPECT_EQ(a.QualityLevel(), 1);
}

// The headroom flag of a layer count is set once the effective maximum falls
// below 1.3 times the encoded total and cleared once it exceeds 1.5 times.
TEST_F(ShareAdaptorTest, HeadroomFlag) {
    CShareEncodeAdaptor a;
    Configure(a);
    struct Step {
        int32_t raises;  // quality steps before the poll
        uint8_t flag;    // total = factor x maximum
    };
    // Between 1.3 and 1.5 the flag keeps its value. At factor 0.7 the maximum is 1 / 0.7 = 1.43
    // times the total, so the flag set in the first step stays; at 0.6 it is 1.67 and the flag
    // clears.
    const Step steps[] = {
        {0, 1},  // 1.0: below 1.3
        {5, 1},  // 0.7: 1.43, not above 1.5
        {1, 0},  // 0.6: 1.67
        {0, 0},  // stays
    };
    for (const Step& s : steps) {
        for (int i = 0; i < s.raises; ++i) {
            clock_.advance_ms(1001);
            a.RaiseQualityLevel();
        }
        // GetEncodeParams returns false when nothing has changed, and the steps without a raise
        // change nothing, so each poll is forced.
        a.SetDirty(true);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(a.GetEncodeParams(&p));
        EXPECT_EQ(a.Caps().headroom[0].flag, s.flag) << a.QualityLevel();
        EXPECT_EQ(a.Caps().headroom[0].second, 51);
    }
    // Back to 0.8 (1.25): set again.
    for (int i = 0; i < 4; ++i) {
        clock_.advance_ms(1001);
        a.OnQualityRatio(10, 10);
    }
    EXPECT_EQ(a.QualityLevel(), 2);
    a.SetDirty(true);
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().headroom[0].flag, 1);
}

// The summary is rebuilt only after a capability item, a flag or a capture
// size changed.
TEST_F(ShareAdaptorTest, SummaryRebuiltOnlyOnChange) {
    CShareEncodeAdaptor a;
    Configure(a);
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 1u);
    // The assertion after each change shows that the change made the adaptor dirty; the counter
    // shows whether it also cost a rebuild. A new rate alone does the first and not the second.
    a.SetCaptureFormat(1280, 720, 15);  // same size
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 1u);
    a.SetLowRate(true);
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 2u);
    a.SetCaptureFormat(1920, 1080, 15);
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 3u);
    a.SetCapabilityItem(7, 5);  // dirty only
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 3u);
    a.SetCapabilityItem(6, 100);
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EXPECT_EQ(a.Caps().summaryBuilds, 4u);
}

// A peer's size list with tiny entries: at least one macroblock is counted.
TEST_F(ShareAdaptorTest, TinyAndBadSizeListEntries) {
    // The entries mix sides below 16, zeros and negative values. {15, 720} is 45 macroblocks high
    // but less than one wide, so a plain division by 16 would count none.
    const SizeEntry lists[][3] = {{{8, 8}, {0, 0}, {-5, 100}}, {{15, 720}, {0, 1}, {1, 0}}, {{16, 16}, {8, 8}, {4, 4}}};
    for (const auto& list : lists) {
        CShareEncodeAdaptor a;
        Configure(a);
        a.SetSizeList(list, 3);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(a.GetEncodeParams(&p));
        // Whatever the list holds, a set must come out with a rate of at least 1 frame/s, and the
        // sized rate must stay at or below 25.
        EXPECT_GE(p->pLayers[0].nFrameRate, 1.0f);
        EXPECT_LE(a.SizedRate(), 25.0f);
    }
}

class CameraAdaptorTest : public ::testing::Test {
protected:
    CameraAdaptorTest() : clock_(100'000), source_(clock_) {}
    compat::manual_clock clock_;
    compat::scoped_clock_source source_;
};

TEST_F(CameraAdaptorTest, SizesFromTheCapabilitiesAndAdaptsWithin) {
    struct Case {
        uint32_t level;
        bool allow_1080p;
        int32_t width, height;
    };
    // The sizes agree with the H.264 frame limits in macroblocks. 1280x720 takes 80 x 45 = 3,600,
    // just the limit of level 3.1 but over level 3's 1,620. 1920x1080 takes 120 x 68 = 8,160,
    // within level 4.1's 8,192, yet it is chosen only if 1080p is allowed.
    const Case cases[] = {
        {kLevel31, false, 1280, 720},
        {64 /* 3 */, false, 640, 360},
        {kLevel41, true, 1920, 1080},
        {kLevel41, false, 1280, 720},
    };
    for (const Case& c : cases) {
        CCameraEncodeAdaptor a;
        a.SetAllow1080p(c.allow_1080p);
        a.SetCapabilityItem(0, kBaselineMask);
        a.SetCapabilityItem(1, c.level);
        a.SetCapabilityItem(5, 1000);  // 30 Mbit/s
        a.SetCaptureFormat(1920, 1080, 30);
        const EncodeParamSet* p = nullptr;
        // The camera adaptor needs a maximum frame rate besides the capabilities and the capture
        // format. The retry below supplies it and sets the dirty flag explicitly.
        EXPECT_FALSE(a.GetEncodeParams(&p)) << "no maximum rate yet";
        a.SetMaxFrameRate(30);
        a.SetDirty(true);
        ASSERT_TRUE(a.GetEncodeParams(&p)) << c.level;
        EXPECT_EQ(p->nSpatialLayerNum, 1);
        EXPECT_EQ(p->nConnectMode, 0x3000);
        const EncodeLayerParams& l = p->pLayers[0];
        EXPECT_EQ(l.stSize.width, c.width) << c.level;
        EXPECT_EQ(l.stSize.height, c.height) << c.level;
        EXPECT_EQ(l.nTemporalLayerNum, 1);
        EXPECT_EQ(l.nLayerQosLevel, 2u);
        EXPECT_EQ(l.nProfileIdx, 0);
        EXPECT_GT(l.nBitrate, 0);
        EXPECT_LE(a.LevelCount(), static_cast<uint32_t>(kMaxLevelTableSize));
    }
}

// The anchors behind the chosen size, written out from the camera tables:
// width, height, rate, q, low, high, minimum and maximum rate.
struct AnchorRow {
    uint32_t w, h;
    float rate, q, low, high, min_rate, max_rate;
};

// Turns the rows into a level table through BuildLevelTable, the reference for the adaptor's own
// table. Each anchor describes one layer, so only the first entry of its arrays is filled.
std::vector<EncodeLevel> LevelsOf(const std::vector<AnchorRow>& rows) {
    std::vector<EncodeAnchor> anchors;
    for (const AnchorRow& r : rows) {
        anchors.push_back({1, {r.w}, {r.h}, {r.rate}, {r.q}, {r.low}, {r.high}, {r.min_rate}, {r.max_rate}});
    }
    // BuildLevelTable writes through a bare pointer, so the vector has the full table size at
    // first and is cut to the reported count afterwards.
    std::vector<EncodeLevel> levels(kMaxLevelTableSize);
    int32_t map[4] = {};
    uint32_t count = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(BuildLevelTable(anchors.data(), static_cast<uint8_t>(anchors.size()), 0, 1, map, levels.data(), &count),
              err::ok);
    levels.resize(count);
    return levels;
}

// The size the capabilities allow picks the anchor table the controller's
// levels are built from (variant 0, fixed steps), and the maximum level is
// the highest whose size fits that size.
TEST_F(CameraAdaptorTest, ChosenSizePicksTheAnchorTable) {
    const std::vector<AnchorRow> cif = {{352, 288, 15, 1.0f, 0.2f, 1.5f, 9, 15}};
    const std::vector<AnchorRow> p720 = {{1280, 720, 6, 0.3f, 0.2f, 0.4f, 6, 12},
                                         {1280, 720, 12, 0.4f, 0.65f, 0.6f, 12, 15},
                                         {1280, 720, 24, 0.6f, 0.75f, 0.8f, 15, 24},
                                         {1280, 720, 30, 0.8f, 0.75f, 1.35f, 24, 30}};
    std::vector<AnchorRow> p1080 = p720;
    for (AnchorRow& r : p1080) {
        r.w = 1920;
        r.h = 1080;
    }
    // The last row is larger than 640x360. It still shapes the table, but levels of that size lie
    // above the maximum level computed below.
    const std::vector<AnchorRow> p360 = {{640, 360, 6, 0.5f, 0.2f, 0.9f, 6, 12},
                                         {640, 360, 12, 0.6f, 0.65f, 1.2f, 12, 15},
                                         {640, 360, 24, 0.6f, 0.8f, 1.2f, 21, 24},
                                         {1280, 720, 30, 0.8f, 1.1f, 1.5f, 21, 30}};
    struct Case {
        const char* name;
        uint32_t level;  // H.241 level value
        bool allow_1080p;
        std::vector<SizeEntry> list;
        int32_t width, height;
        std::vector<AnchorRow> rows;
    };
    // An allowed list replaces the default choice of size. 800x600 gets a one-row table of its
    // own, and of two listed sizes the larger is taken. 1920x1200 takes 120 x 75 = 9,000
    // macroblocks, over level 4.1's 8,192, so the size falls back to 352x288, with a different row
    // from the level 1.3 case.
    const Case cases[] = {
        {"3.1", kLevel31, false, {}, 1280, 720, p720},
        {"3", 64, false, {}, 640, 360, p360},
        {"1.3", 36, false, {}, 352, 288, cif},
        {"4.1 with 1080p", kLevel41, true, {}, 1920, 1080, p1080},
        {"4.1", kLevel41, false, {}, 1280, 720, p720},
        {"list 800x600", kLevel41, false, {{800, 600}}, 800, 600, {{800, 600, 30, 1.0f, 0.2f, 1.5f, 6, 30}}},
        {"list 1280x720", kLevel41, false, {{640, 360}, {1280, 720}}, 1280, 720, p720},
        {"5.1 list 1920x1200 with 1080p", 113, true, {{1920, 1200}}, 1920, 1080, p1080},
        {"5.1 list 1920x1200", 113, false, {{1920, 1200}}, 1280, 720, p720},
        {"4.1 list 1920x1200 does not fit",
         kLevel41,
         true,
         {{1920, 1200}},
         352,
         288,
         {{352, 288, 30, 1.0f, 0.2f, 1.5f, 6, 30}}},
    };
    for (const Case& k : cases) {
        CCameraEncodeAdaptor a;
        a.SetAllow1080p(k.allow_1080p);
        a.SetCapabilityItem(0, kBaselineMask);
        a.SetCapabilityItem(1, k.level);
        a.SetCapabilityItem(5, 1000);
        // An empty list is passed as null with a count of 0, which means no restriction, as in the
        // first row.
        a.SetSizeList(k.list.empty() ? nullptr : k.list.data(), static_cast<uint32_t>(k.list.size()));
        a.SetCaptureFormat(1920, 1080, 30);
        a.SetMaxFrameRate(30);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(a.GetEncodeParams(&p)) << k.name;
        EXPECT_EQ(p->pLayers[0].stSize.width, k.width) << k.name;
        EXPECT_EQ(p->pLayers[0].stSize.height, k.height) << k.name;
        const std::vector<EncodeLevel> expected = LevelsOf(k.rows);
        // Equal counts are required first, so that memcmp stays inside both tables. It compares
        // whole EncodeLevel objects, including the array entries past the first layer.
        ASSERT_EQ(a.LevelCount(), expected.size()) << k.name;
        EXPECT_EQ(std::memcmp(a.Levels(), expected.data(), expected.size() * sizeof(EncodeLevel)), 0) << k.name;
        int32_t max_level = -1;
        // Later matches overwrite earlier ones, leaving the highest index that fits, or -1 if none
        // does.
        for (size_t l = 0; l < expected.size(); ++l) {
            if (expected[l].width[0] <= static_cast<uint32_t>(k.width) &&
                expected[l].height[0] <= static_cast<uint32_t>(k.height)) {
                max_level = static_cast<int32_t>(l);
            }
        }
        EXPECT_EQ(a.Controller().MaxLevel(), max_level) << k.name;
    }
}

TEST_F(CameraAdaptorTest, MaxBitrateItemMovesTheControllerAtOnce) {
    CCameraEncodeAdaptor a;
    a.SetCapabilityItem(0, kBaselineMask);
    a.SetCapabilityItem(1, 64);  // level 3: MaxBR 10,000 kbit/s
    uint32_t s[13] = {};
    a.Controller().GetStatus(s);
    EXPECT_EQ(s[4] & 0xFF, 255u);
    // No GetEncodeParams call comes between this and the status read: the item must reach the
    // controller directly.
    a.SetCapabilityItem(5, 1000);  // 30,000,000
    a.Controller().GetStatus(s);
    // The low byte of this word holds the rate in units of 64 kbit/s, rounded up and cut to 8
    // bits: 30,063 / 64 = 469, and 469 - 256 = 213. The cap of 640,000 below gives 703 / 64 = 10.
    EXPECT_EQ(s[4] & 0xFF, (30000u + 63) / 64 & 0xFF);
    a.SetBitrateCap(640000);
    a.Controller().GetStatus(s);
    EXPECT_EQ(s[4] & 0xFF, 10u);
}

// Layer reports: at most five per call, converted field by field; a bad
// layer index does not reach past the controller's statistics.
TEST_F(CameraAdaptorTest, LayerReportsAreConvertedAndBounded) {
    CCameraEncodeAdaptor a;
    a.SetCapabilityItem(0, kBaselineMask);
    a.SetCapabilityItem(1, kLevel31);
    a.SetCapabilityItem(5, 1000);
    a.SetCaptureFormat(1280, 720, 30);
    a.SetMaxFrameRate(30);
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(a.GetEncodeParams(&p));
    EncoderLayerReport reports[9];
    // Nine reports, more than one call takes, with layer indices from 0 to 8. The third field is
    // cut to 8 bits, so i = 7 gives 280 - 256 = 24.
    for (uint32_t i = 0; i < 9; ++i) reports[i] = {i, 0, static_cast<uint8_t>(i * 40), 60, 0};
    a.OnLayerStats(reports, 9);
    // A null array must be ignored even with a count of 3.
    a.OnLayerStats(nullptr, 3);
    // After the odd reports come ordinary ones for layer 0, spaced over a second apart, to show
    // that the statistics still work.
    const EncoderLayerReport good[] = {{0, 0, 0, 30, 0}};
    for (int i = 0; i < 3; ++i) {
        a.OnLayerStats(good, 1);
        clock_.advance_ms(1001);
    }
    // Starts at 9 so that the 0 expected below must have been written by the call.
    uint8_t down = 9;
    a.OnDeliveryReport(1000, 1000, 0, 0, 1, &down);
    EXPECT_EQ(down, 0);
    // Nothing is checked after this report; the call only has to return with the layer statistics
    // already filled.
    CpuReport cpu{2, 2, 95, 90, 0, {}};
    a.OnCpuReport(cpu);
}

}  // namespace
