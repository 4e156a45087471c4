#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/encode_controller.h"
#include "orrery/orrery/source/core/stream_levels.h"

namespace {

using namespace Orrery;

// Four resolution groups of three levels each, all at 30 frames/s:
// 0-2 320x180, 3-5 640x360, 6-8 960x540, 9-11 1280x720.
const uint32_t kTotals[12] = {150000,  200000,  250000,  400000,  500000,  600000,
                              800000, 1000000, 1200000, 1500000, 1800000, 2100000};

EncodeLevel OneLayer(uint32_t w, uint32_t h, float rate, uint32_t bitrate) {
    EncodeLevel l{};
    l.layerCount = 1;
    l.width[0] = w;
    l.height[0] = h;
    l.frameRate[0] = rate;
    l.bitrate[0] = l.bitrateB[0] = l.bitrateC[0] = bitrate;
    l.temporalHint[0] = 2;
    return l;
}

std::vector<EncodeLevel> SingleLayerTable(float rate = 30) {
    const uint32_t sizes[4][2] = {{320, 180}, {640, 360}, {960, 540}, {1280, 720}};
    std::vector<EncodeLevel> t;
    for (int i = 0; i < 12; ++i) t.push_back(OneLayer(sizes[i / 3][0], sizes[i / 3][1], rate, kTotals[i]));
    return t;
}

// Two-layer levels: a 320x180 base under the same top sizes.
std::vector<EncodeLevel> TwoLayerTable() {
    std::vector<EncodeLevel> t = SingleLayerTable();
    for (auto& l : t) {
        l.layerCount = 2;
        l.width[1] = l.width[0];
        l.height[1] = l.height[0];
        l.frameRate[1] = 30;
        l.bitrate[1] = l.bitrate[0] - 100000;
        l.width[0] = 320;
        l.height[0] = 180;
        l.frameRate[0] = 15;
        l.bitrate[0] = 100000;
    }
    return t;
}

EncodeConfig Config(int32_t scenario = 0) {
    EncodeConfig c{};
    c.scenario = scenario;
    c.auxFlag = 1;
    c.auxValues[0] = c.auxValues[1] = c.auxValues[2] = -1;
    c.width = 1280;
    c.height = 720;
    return c;
}

class EncodeControllerTest : public ::testing::Test {
protected:
    EncodeControllerTest() : clock_(1'000'000), source_(clock_) {}

    // Installs the table, sets the bandwidth, activates up to the last level
    // and gives a 1280x720 capture at 30 frames/s.
    void Activate(CEncodeController& c, const std::vector<EncodeLevel>& table, const EncodeConfig& config,
                  uint32_t bandwidth) {
        c.ClearTrimAllOnMax();
        ASSERT_TRUE(c.SetLevelTable(table.data(), static_cast<uint32_t>(table.size()), &config));
        c.SetBandwidth(bandwidth, 0, 1);
        ASSERT_TRUE(c.SetMaxLevel(static_cast<int32_t>(table.size()) - 1));
        ASSERT_TRUE(c.SetCaptureFormat(1280, 720, 30));
    }

    const EncodeParamSet* Poll(CEncodeController& c) {
        const EncodeParamSet* p = nullptr;
        return c.GetEncodeParams(&p) ? p : nullptr;
    }

    compat::manual_clock clock_;
    compat::scoped_clock_source source_;
};

TEST_F(EncodeControllerTest, NothingIsDecidedBeforeActivation) {
    CEncodeController c;
    const auto table = SingleLayerTable();
    const EncodeConfig config = Config();
    const EncodeParamSet* p = reinterpret_cast<const EncodeParamSet*>(1);
    EXPECT_FALSE(c.GetEncodeParams(&p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(c.SetCaptureFormat(1280, 720, 30));
    ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
    EXPECT_FALSE(c.GetEncodeParams(&p));
    EXPECT_FALSE(c.SetCaptureFormat(1280, 720, 30));
    c.OnDeliveryReport(100, 100, 0, 0, 1);
    LayerQpReport r{0, 0, 0, 30, 0};
    c.OnLayerStats(&r, 1);
    EXPECT_EQ(c.CurrentLevel(), -1);
    // The same table and configuration again change nothing.
    EXPECT_FALSE(c.SetLevelTable(table.data(), 12, &config));
    // Bad tables and limits are refused.
    EXPECT_FALSE(c.SetMaxLevel(12));
    EXPECT_FALSE(c.SetMaxLevel(-1));
    EXPECT_FALSE(c.SetMaxLevel(-100));
    std::vector<EncodeLevel> bad = table;
    for (uint32_t n : {0u, 6u, 0xFFFFFFFFu}) {
        bad[5].layerCount = n;
        EXPECT_FALSE(c.SetLevelTable(bad.data(), 12, &config)) << n;
    }
    EXPECT_FALSE(c.SetLevelTable(nullptr, 12, &config));
    EXPECT_FALSE(c.SetLevelTable(table.data(), 0, &config));
    EXPECT_FALSE(c.SetLevelTable(table.data(), 12, nullptr));
    // The stored (good) table is still active after SetMaxLevel.
    EXPECT_TRUE(c.SetMaxLevel(11));
    EXPECT_EQ(c.MaxLevel(), 11);
}

TEST_F(EncodeControllerTest, ActivationPicksTheBandwidthLevelAndFillsParameters) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 512000);
    // 95 % of 512 kbit/s covers 400 kbit/s (level 3), not 500.
    EXPECT_EQ(c.CurrentLevel(), 3);
    EXPECT_EQ(c.LevelCap(), 11);
    EXPECT_EQ(c.CaptureLevel(), 11);
    const EncodeParamSet* p = Poll(c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nSpatialLayerNum, 1);
    EXPECT_EQ(p->nConnectMode, 3);
    EXPECT_EQ(p->nPreprocLevel, 2u);
    EXPECT_EQ(p->nSourceLevel, 0u);
    EXPECT_FLOAT_EQ(p->nInputFrameRate, 30);
    const EncodeLayerParams& l = p->pLayers[0];
    EXPECT_EQ(l.stSize.width, 640);
    EXPECT_EQ(l.stSize.height, 360);
    EXPECT_EQ(l.nBitrate, 400000);
    EXPECT_EQ(l.nTemporalLayerNum, 3);
    EXPECT_EQ(l.nFixQp, -1);
    EXPECT_EQ(l.nProfileIdx, 2);
    EXPECT_EQ(l.nLevelIdx, 255);
    EXPECT_EQ(l.nEntropyCodingMode, 0u);
    EXPECT_EQ(l.stReferenceFrameCtrl.nLtr, 0);
    EXPECT_EQ(l.nLayerQosLevel, 1u);
    EXPECT_EQ(l.nLayerComplexityLevel, 2u);
    // Not dirty: no new set until something changes.
    EXPECT_EQ(Poll(c), nullptr);
    const EncodeParamSet* cur = nullptr;
    EXPECT_TRUE(c.GetCurrentParams(&cur));
    EXPECT_EQ(cur, p);
}

TEST_F(EncodeControllerTest, TemporalLayersAndModesFollowTheConfiguration) {
    struct Case {
        int32_t scenario;
        uint32_t low_latency;
        float rate;
        uint64_t options;
        uint32_t width, height;
        int8_t temporal;
        uint16_t connect;
        int32_t ltr;
    };
    const Case cases[] = {
        {0, 0, 30, 0, 1280, 720, 3, 3, 0},  {0, 0, 15, 0, 1280, 720, 2, 3, 0},
        {0, 1, 30, 0, 1280, 720, 2, 2, 1},  {4, 0, 30, 0, 1280, 720, 1, 2, 1},
        {0, 0, 30, 0, 1920, 1080, 2, 3, 0}, {0, 0, 30, 1, 1920, 1080, 3, 3, 0},
        {3, 0, 30, 1, 1920, 1088, 3, 3, 0}, {1, 0, 30, 1, 1920, 1080, 2, 3, 0},
    };
    for (const Case& k : cases) {
        CEncodeController c;
        const std::vector<EncodeLevel> t = {OneLayer(k.width, k.height, k.rate, 2000000)};
        EncodeConfig config = Config(k.scenario);
        config.lowLatency = k.low_latency;
        config.options = k.options;
        c.ClearTrimAllOnMax();
        ASSERT_TRUE(c.SetLevelTable(t.data(), 1, &config));
        c.SetBandwidth(10000000, 0, 1);
        ASSERT_TRUE(c.SetMaxLevel(0));
        c.SetCaptureFormat(k.width, k.height, 30);
        const EncodeParamSet* p = Poll(c);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, k.temporal) << k.scenario << " " << k.width;
        EXPECT_EQ(p->nConnectMode, k.connect) << k.scenario;
        EXPECT_EQ(p->pLayers[0].stReferenceFrameCtrl.nLtr, k.ltr) << k.scenario;
        EXPECT_EQ(p->nSourceLevel, k.width > 1280 ? 1u : 0u);
        if (k.scenario == 4) {
            EXPECT_EQ(p->pLayers[0].nLayerQosLevel, 2u);
        }
    }
}

// A rise of many levels first climbs to four below the bandwidth level; a
// move of up to four that changes the resolution within 2 s of the last
// resolution change stays at the current resolution, a move of five does not.
TEST_F(EncodeControllerTest, BandwidthClimbAndResolutionDamping) {
    struct Case {
        uint32_t bandwidth;  // after dropping to level 2
        uint64_t wait_ms;
        int32_t expected;
    };
    const Case cases[] = {
        {2000000, 500, 2},   // bandwidth level 10: climb to 6 (960x540) damped back to 320x180
        {2000000, 2001, 6},  // the same after the hold
        {3000000, 500, 7},   // bandwidth level 11: a climb of five is not damped
        {700000, 500, 2},    // bandwidth level 5: within four, SetBandwidth does not climb
    };
    for (const Case& k : cases) {
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 512000);
        c.SetBandwidth(300000, 0, 1);  // 285,000 usable: level 2, a resolution change
        ASSERT_EQ(c.CurrentLevel(), 2);
        clock_.advance_ms(k.wait_ms);
        c.SetBandwidth(k.bandwidth, 0, 1);
        EXPECT_EQ(c.CurrentLevel(), k.expected) << k.bandwidth << " after " << k.wait_ms;
    }
}

// A smaller capture drops the level to what fits, and that drop counts as a
// step down (its time is the last down time): delivery trouble within 500 ms
// of it drops no further, later trouble drops at once.
TEST_F(EncodeControllerTest, CaptureShrinkIsAStepDown) {
    struct Case {
        uint64_t wait_ms;  // from the shrink to a report of 10 % delivery
        int32_t expected;
    };
    const Case cases[] = {
        {0, 5},    // just stamped: hold
        {500, 5},  // not more than 500 ms
        {501, 1},  // past it: a drop of at most four levels
    };
    for (const Case& k : cases) {
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 3000000);
        ASSERT_EQ(c.CurrentLevel(), 11);
        clock_.advance_ms(10000);
        ASSERT_TRUE(c.SetCaptureFormat(640, 360, 30));
        ASSERT_EQ(c.CaptureLevel(), 5);
        ASSERT_EQ(c.CurrentLevel(), 5);
        clock_.advance_ms(k.wait_ms);
        c.OnDeliveryReport(1000, 100, 0, 0, 1);
        EXPECT_EQ(c.CurrentLevel(), k.expected) << k.wait_ms << " ms after the shrink";
    }
}

// The climb needs more than 80,000 bits/s of gain and a forced drop more than
// 3 s old.
TEST_F(EncodeControllerTest, ClimbWaitsForAQuietForcedDropAndARealGain) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 300000);
    ASSERT_EQ(c.CurrentLevel(), 2);
    c.OnDeliveryReport(1000, 100, 0, 0, 1);
    clock_.advance_ms(501);
    c.OnDeliveryReport(1000, 100, 0, 0, 1);  // a forced drop
    ASSERT_EQ(c.CurrentLevel(), 0);
    clock_.advance_ms(3000);
    c.SetBandwidth(3000000, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 0);
    clock_.advance_ms(1);
    c.SetBandwidth(3000000, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 7);

    // Levels 5,000 bits/s apart: a climb of seven gains only 35,000.
    std::vector<EncodeLevel> flat;
    for (uint32_t i = 0; i < 12; ++i) flat.push_back(OneLayer(320, 180, 30, 100000 + 5000 * i));
    CEncodeController d;
    Activate(d, flat, Config(), 108000);
    ASSERT_EQ(d.CurrentLevel(), 0);
    clock_.advance_ms(5000);
    d.SetBandwidth(1000000, 0, 1);
    EXPECT_EQ(d.CurrentLevel(), 0);
}

TEST_F(EncodeControllerTest, DropsAtMostMaxDropPerStep) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 3000000);
    ASSERT_EQ(c.CurrentLevel(), 11);
    // Delivery of 10 %: the drop targets are far below, reached in steps of
    // four, each more than 500 ms after the last drop.
    c.OnDeliveryReport(1000, 100, 0, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 11);  // the down time was just stamped
    const int32_t expected[] = {7, 3, 0};
    int32_t level = 11;
    for (int32_t e : expected) {
        clock_.advance_ms(400);
        c.OnDeliveryReport(1000, 100, 0, 0, 1);
        EXPECT_EQ(c.CurrentLevel(), level) << "too soon after the last drop";
        // Past the 2-s resolution hold, so that each drop is a whole step.
        clock_.advance_ms(1601);
        c.OnDeliveryReport(1000, 100, 0, 0, 1);
        EXPECT_EQ(c.CurrentLevel(), e);
        level = e;
    }
    EXPECT_TRUE(c.IsTrendDown());
}

TEST_F(EncodeControllerTest, GoodDeliveryClimbsOneLevelPerWindow) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 3000000);
    c.SetBandwidth(1300000, 0, 1);  // usable 1,235,000: level 8
    ASSERT_EQ(c.CurrentLevel(), 8);
    c.SetBandwidth(3000000, 0, 1);  // within four: no climb here
    ASSERT_EQ(c.CurrentLevel(), 8);
    // Level 9 has another resolution: a 5-s window of full delivery.
    clock_.advance_ms(4000);
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 8);
    clock_.advance_ms(1001);
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 9);
    // Level 10 has the same resolution: a 2-s window.
    clock_.advance_ms(2001);
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 10);
    // 98 % delivery is not enough to climb, and not bad enough to drop.
    clock_.advance_ms(2001);
    for (int i = 0; i < 3; ++i) c.OnDeliveryReport(1000, 980, 0, 0, 1);
    EXPECT_EQ(c.CurrentLevel(), 10);
}

TEST_F(EncodeControllerTest, LossPercentIsCappedAndZeroSentIgnored) {
    struct Case {
        uint32_t sent, lost;
        uint32_t expected;
    };
    const Case cases[] = {
        {100, 0, 0}, {100, 50, 50}, {100, 85, 85}, {100, 90, 85}, {100, 300, 85}, {100, 356, 85},
        {3, 1, 33},  {0xFFFFFFFF, 0xFFFFFFFF, 85}, {0, 50, 0},
    };
    for (const Case& k : cases) {
        CEncodeController c;
        c.OnDeliveryReport(k.sent, 0, k.lost, 0, 1);
        uint32_t s[13] = {};
        c.GetStatus(s);
        EXPECT_EQ((s[6] >> 16) & 0xFF, k.expected) << k.sent << "/" << k.lost;
    }
}

// A capture smaller than level 0 builds one custom layer at the capture size;
// an empty capture builds none.
TEST_F(EncodeControllerTest, CustomLevelForASmallCapture) {
    struct Case {
        uint32_t w, h, bandwidth;
    };
    const Case cases[] = {{160, 90, 512000}, {300, 170, 100000}, {300, 170, 20000}, {0, 0, 512000}};
    for (const Case& k : cases) {
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), k.bandwidth);
        EXPECT_FALSE(c.SetCaptureFormat(k.w, k.h, 30));
        EXPECT_TRUE(c.NoLevelFitsCapture());
        const EncodeParamSet* p = Poll(c);
        if (k.w == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr) << k.w;
        const uint64_t b = uint64_t{95} * k.bandwidth / 100;
        uint32_t w = k.w, h = k.h;
        double g = ModelBitrate(w, h, 24, 1);
        if (w * h > 43199 && b < g / 2.5) {
            w /= 2;
            h /= 2;
            g = ModelBitrate(w, h, 24, 1);
        }
        const uint32_t bitrate = static_cast<uint32_t>(std::min<double>(b, static_cast<uint32_t>(g * 1.5)));
        EXPECT_EQ(p->nSpatialLayerNum, 1);
        EXPECT_EQ(static_cast<uint32_t>(p->pLayers[0].stSize.width), w);
        EXPECT_EQ(static_cast<uint32_t>(p->pLayers[0].stSize.height), h);
        EXPECT_EQ(static_cast<uint32_t>(p->pLayers[0].nBitrate), bitrate);
        const double r = 24.0 * (bitrate / g) * (bitrate / g);
        EXPECT_NEAR(p->pLayers[0].nFrameRate, std::min(std::max(r, 3.0), 24.0), 1e-4);
        // The same bandwidth again: within 10 % of the last custom bitrate
        // when the bandwidth set it.
        if (bitrate == b) {
            EXPECT_EQ(Poll(c), nullptr);
        }
    }
}

// Quantiser reports above the high mark lower the trims (more bitrate) down
// to the floor: -5 for scenarios 1 and 2 (150 % of the base), 0 otherwise.
TEST_F(EncodeControllerTest, HighQuantiserLowersTrimsToTheFloor) {
    struct Case {
        int32_t scenario;
        uint32_t low_latency;
        int8_t floor;
    };
    const Case cases[] = {{1, 0, -5}, {2, 0, -5}, {0, 1, -2}, {0, 0, 0}};
    for (const Case& k : cases) {
        CEncodeController c;
        EncodeConfig config = Config(k.scenario);
        config.lowLatency = k.low_latency;
        Activate(c, SingleLayerTable(), config, 50000000);
        ASSERT_EQ(c.CurrentLevel(), 11);
        for (int round = 0; round < 12; ++round) {
            for (int s = 0; s < 3; ++s) {
                const LayerQpReport r{0, 0, 0, 45, 0};
                c.OnLayerStats(&r, 1);
                clock_.advance_ms(1001);
                c.OnLayerStats(&r, 1);
            }
            c.OnDeliveryReport(1000, 1000, 0, 0, 1);
            ASSERT_GE(c.Trim(0), k.floor);
            ASSERT_LE(c.Trim(0), 7);
        }
        EXPECT_EQ(c.Trim(0), k.floor) << k.scenario;
        EXPECT_EQ(c.WorkingBitrate(11, 0), CEncodeController::TrimmedBitrate(2100000, k.floor));
    }
    EXPECT_EQ(CEncodeController::TrimmedBitrate(2100000, -5), 3150000u);
    EXPECT_EQ(CEncodeController::TrimmedBitrate(2100000, 4), 1260000u);
    EXPECT_EQ(CEncodeController::TrimmedBitrate(2100000, 7), 630000u);
}

// The high quantiser mark by the layer's size class (2 from 320x240, 1 from
// 320x180, else 0) and low latency, 6 lower for a peer-limited top layer of
// at least 960x540. Three levels of one size (500, 800 and 1,000 kbit/s)
// start at trim 4 (60 %); 650 kbit/s carries the top level at trim 4 but not
// at 3, so only two one-second averages at or above the mark lower the trim.
TEST_F(EncodeControllerTest, QuantiserHighMarkByClassAndLatency) {
    struct Case {
        uint32_t width, height;
        uint32_t low_latency;
        uint8_t peer_limited;
        uint8_t qp;
        int8_t expected;
    };
    const Case cases[] = {
        {320, 240, 0, 0, 32, 3}, {320, 240, 0, 0, 31, 4}, {320, 240, 1, 0, 34, 3}, {320, 240, 1, 0, 33, 4},
        {320, 180, 0, 0, 28, 3}, {320, 180, 0, 0, 27, 4}, {320, 180, 1, 0, 27, 3}, {320, 180, 1, 0, 26, 4},
        {320, 179, 0, 0, 27, 3}, {320, 179, 0, 0, 26, 4}, {319, 240, 0, 0, 27, 3}, {319, 240, 1, 0, 26, 4},
        {960, 540, 0, 0, 32, 3}, {960, 540, 0, 0, 26, 4}, {960, 540, 0, 1, 26, 3}, {960, 540, 0, 1, 25, 4},
        {960, 540, 1, 1, 28, 3}, {960, 540, 1, 1, 27, 4}, {958, 540, 0, 1, 26, 4}, {958, 540, 0, 1, 32, 3},
    };
    for (const Case& k : cases) {
        CEncodeController c;
        EncodeConfig config = Config(0);
        config.lowLatency = k.low_latency;
        config.peerLimited = k.peer_limited;
        const std::vector<EncodeLevel> table = {OneLayer(k.width, k.height, 30, 500000),
                                                OneLayer(k.width, k.height, 30, 800000),
                                                OneLayer(k.width, k.height, 30, 1000000)};
        ASSERT_TRUE(c.SetLevelTable(table.data(), 3, &config));
        c.SetBandwidth(650000, 0, 1);
        ASSERT_TRUE(c.SetMaxLevel(2));  // every trim 4
        ASSERT_TRUE(c.SetCaptureFormat(1280, 720, 30));
        ASSERT_EQ(c.CurrentLevel(), 2);
        const LayerQpReport r{0, 0, 0, k.qp, 0};
        c.OnLayerStats(&r, 1);
        for (int s = 0; s < 2; ++s) {
            clock_.advance_ms(1001);
            c.OnLayerStats(&r, 1);
        }
        c.OnDeliveryReport(1000, 1000, 0, 0, 1);
        EXPECT_EQ(c.Trim(0), k.expected) << k.width << "x" << k.height << " low latency " << k.low_latency << " peer "
                                         << int(k.peer_limited) << " qp " << int(k.qp);
        // At trim 3 the top level needs 700 kbit/s: the level below carries it.
        EXPECT_EQ(c.CurrentLevel(), k.expected == 3 ? 1 : 2);
    }
}

TEST_F(EncodeControllerTest, MaxLevelTrimsEverythingTo60Percent) {
    CEncodeController c;
    const auto table = SingleLayerTable();
    const EncodeConfig config = Config();
    ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
    c.SetBandwidth(50000000, 0, 1);
    ASSERT_TRUE(c.SetMaxLevel(11));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Trim(i), 4);
    EXPECT_EQ(c.WorkingBitrate(11, 0), 1260000u);
    EXPECT_EQ(c.WorkingBitrate(0, 0), 90000u);
}

// Stats beyond the current level's top layer are skipped, a failed record or
// a qp over 51 ends the batch.
TEST_F(EncodeControllerTest, LayerStatsIgnoreMalformedRecords) {
    CEncodeController c;
    EncodeConfig config = Config(0);
    config.lowLatency = 1;  // floor -2, reached only through quantiser reports
    Activate(c, TwoLayerTable(), config, 50000000);
    ASSERT_EQ(c.CurrentLevel(), 11);
    const LayerQpReport beyond[] = {{0, 1, 0, 45, 0}, {0, 4, 0, 45, 0}, {0, 200, 0, 45, 0}, {0, 1, 0, 45, 0}};
    const LayerQpReport last_beyond[] = {{0, 1, 0, 45, 0}, {0, 7, 0, 45, 0}};
    const LayerQpReport bad_qp[] = {{0, 1, 0, 52, 0}, {0, 1, 0, 45, 0}};
    const LayerQpReport failed[] = {{0, 1, 1, 45, 0}};
    for (int i = 0; i < 4; ++i) {
        c.OnLayerStats(last_beyond, 2);  // ignored whole
        c.OnLayerStats(bad_qp, 2);       // stops at once
        c.OnLayerStats(failed, 1);
        c.OnLayerStats(nullptr, 3);
        c.OnLayerStats(beyond, 0);
        clock_.advance_ms(1001);
    }
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_EQ(c.Trim(1), 0);
    for (int i = 0; i < 3; ++i) {
        c.OnLayerStats(beyond, 4);
        clock_.advance_ms(1001);
    }
    c.OnLayerStats(beyond, 4);
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_EQ(c.Trim(1), -1);
    EXPECT_EQ(c.Trim(0), 0) << "layer 0 had no reports";
}

TEST_F(EncodeControllerTest, StatusReportsUnsetValuesAs255) {
    CEncodeController c;
    const auto table = SingleLayerTable();
    EncodeConfig config = Config();
    config.dualChannel = 1;
    ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
    uint32_t s[13];
    std::fill(std::begin(s), std::end(s), 0xDEADBEEF);
    c.GetStatus(s);
    EXPECT_EQ(s[0], 0xDEADBEEFu) << "word 0 is the caller's";
    EXPECT_EQ(s[4], 0xFFFFFFFFu);
    EXPECT_EQ(s[5] & 0xFF, 255u);
    // Cap, capture and max level unset; the ladder was built from the table.
    EXPECT_EQ(s[2], 0x02FFFFFFu);
    EXPECT_EQ(s[3] & 0xFFFF, 12u);
    // Set values: (kbit/s + 63) / 64.
    c.SetBandwidth(2000000, 250, 1);
    c.SetBandwidth(1000000, 120, 0);
    c.SetPeerMaxBitrate(640000);
    c.SetMaxBitrate(64000);
    c.GetStatus(s);
    EXPECT_EQ(s[4], (2000u + 63) / 64 | ((1000u + 63) / 64) << 8 | ((640u + 63) / 64) << 16 | 1u << 24);
    EXPECT_EQ(s[6] & 0xFFFF, 25u | 12u << 8);
    EXPECT_EQ((s[12] >> 16) & 3, 2u);
    EXPECT_EQ(s[12] & 0x3F, 0u | 2u << 2 | 2u << 4);
}

TEST_F(EncodeControllerTest, StatusWordsOfAnActiveController) {
    CEncodeController c;
    Activate(c, TwoLayerTable(), Config(), 1300000);
    ASSERT_EQ(c.CurrentLevel(), 8);
    ASSERT_NE(Poll(c), nullptr);
    uint32_t s[13] = {};
    c.GetStatus(s);
    EXPECT_EQ(s[2], 11u | 11u << 8 | 11u << 16 | 11u << 24);
    EXPECT_EQ(s[3], 12u | 0u << 8 | 8u << 16 | 8u << 24);
    EXPECT_EQ(s[5] & 0xFF, 8u);
    EXPECT_EQ(s[7], (100u + 63) / 64 | ((1100u + 63) / 64) << 8);
    EXPECT_EQ(s[8], 20u | 60u << 8);
    EXPECT_EQ(s[9], 12u | 34u << 8);
    c.SetRandomAccess(true);
    c.SetSourceFlagA(true);
    c.GetStatus(s);
    EXPECT_EQ(s[1] & (1u << 10 | 1u << 13), 1u << 10 | 1u << 13);
    const EncodeParamSet* p = Poll(c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nSourceLevel, 2u + (uint64_t{1} << 47));
    EXPECT_EQ(p->pLayers[1].stRandomAccessCtrl.nPeriod, 30);
}

// Six overloaded seconds before a reduction, more than ten underloaded ones
// before an increase; a neutral second resets both counts.
TEST_F(EncodeControllerTest, EncodeTimeAdaptation) {
    CEncodeController c;
    auto second = [&](uint32_t ms) {
        for (int i = 0; i < 10; ++i) {
            c.OnEncodeTime(ms);
            clock_.advance_ms(100);
        }
        c.OnEncodeTime(ms);
    };
    auto index = [&] {
        uint32_t s[13] = {};
        c.GetStatus(s);
        return (s[12] >> 4) & 3;
    };
    c.OnEncodeTime(40);
    for (int i = 0; i < 5; ++i) second(40);
    EXPECT_EQ(index(), 2u) << "five overloaded seconds";
    second(25);  // neutral
    for (int i = 0; i < 5; ++i) second(40);
    EXPECT_EQ(index(), 2u);
    second(40);
    EXPECT_EQ(index(), 1u) << "the sixth overloaded second";
    EXPECT_TRUE(c.IsDirty());
    // The next change waits 5 s after the last.
    second(40);
    EXPECT_EQ(index(), 1u);
    for (int i = 0; i < 10; ++i) second(10);
    EXPECT_EQ(index(), 1u) << "ten underloaded seconds";
    second(10);
    EXPECT_EQ(index(), 2u);
}

// The processor limit by report type: 45 after Init (and for type 3 or a
// peer-limited configuration), 35 for type 1, 55 for the other types; the
// first typed report sets it once. A second above the limit counts as
// overloaded, below 80 % of it (truncated) as underloaded, else neutral.
TEST_F(EncodeControllerTest, ProcessorLimitByReportType) {
    struct Case {
        int32_t first_type;  // report types in order; 0 = not given
        int32_t second_type;
        uint8_t peer_limited;
        int32_t cpu;
        uint32_t over, under;  // the status counters after one second
    };
    const Case cases[] = {
        // Untyped: 45.
        {0, 0, 0, 46, 1, 0},
        {0, 0, 0, 45, 0, 0},
        {0, 0, 0, 36, 0, 0},
        {0, 0, 0, 35, 0, 1},
        // Type 1: 35.
        {1, 0, 0, 36, 1, 0},
        {1, 0, 0, 35, 0, 0},
        {1, 0, 0, 28, 0, 0},
        {1, 0, 0, 27, 0, 1},
        // Type 3: 45.
        {3, 0, 0, 46, 1, 0},
        {3, 0, 0, 35, 0, 1},
        // Other types: 55.
        {2, 0, 0, 56, 1, 0},
        {2, 0, 0, 55, 0, 0},
        {2, 0, 0, 44, 0, 0},
        {2, 0, 0, 43, 0, 1},
        {7, 0, 0, 56, 1, 0},
        // Loaded once: a second type changes nothing; an untyped report does
        // not use up the once.
        {1, 2, 0, 36, 1, 0},
        {0, 2, 0, 56, 1, 0},
        {0, 2, 0, 55, 0, 0},
        // Peer-limited: type 0 reloads at 45, and it wins over type 2's 55.
        {0, 0, 1, 46, 1, 0},
        {0, 0, 1, 35, 0, 1},
        {2, 0, 1, 36, 0, 0},
        {2, 0, 1, 46, 1, 0},
    };
    for (const Case& k : cases) {
        CEncodeController c;
        if (k.peer_limited) {
            EncodeConfig config = Config();
            config.peerLimited = 1;
            const auto table = SingleLayerTable();
            ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
        }
        for (int32_t type : {k.first_type, k.second_type}) {
            CpuReport r{};
            r.state = 1;
            r.cpuTotal = 1;  // below every mark; only the last report's figure counts below
            r.type = type;
            c.OnCpuReport(r);
        }
        clock_.advance_ms(50000);  // the earlier samples are past the monitor's 48 s
        CpuReport r{};
        r.state = 1;
        r.cpuTotal = k.cpu;
        c.OnCpuReport(r);
        c.OnEncodeTime(10);
        clock_.advance_ms(1000);
        c.OnEncodeTime(10);  // one fast second: only the processor decides
        uint32_t status[13] = {};
        c.GetStatus(status);
        EXPECT_EQ((status[10] >> 16) & 0xFF, k.over)
            << "types " << k.first_type << "," << k.second_type << " peer " << int(k.peer_limited) << " cpu " << k.cpu;
        EXPECT_EQ(status[10] >> 24, k.under)
            << "types " << k.first_type << "," << k.second_type << " peer " << int(k.peer_limited) << " cpu " << k.cpu;
    }
}

TEST_F(EncodeControllerTest, CpuOverloadWalksTheLadderDown) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 50000000);
    ASSERT_EQ(c.CurrentLevel(), 11);
    EXPECT_EQ(c.Ladder(), (std::vector<int32_t>{2, 5, 8, 11}));
    CpuReport r{};
    r.state = 2;
    r.cpuTotal = 95;
    r.cpuSelf = 80;
    r.baseThreads = 2;
    const int32_t levels[] = {8, 5, 2, 2};  // never below the 320x180 floor
    for (int32_t l : levels) {
        c.OnCpuReport(r);
        EXPECT_EQ(c.LevelCap(), l);
        EXPECT_EQ(c.CurrentLevel(), l);
        clock_.advance_ms(1000);
    }
    r.state = 0;
    r.cpuTotal = 20;
    c.OnCpuReport(r);
    EXPECT_EQ(c.LevelCap(), 5);
    uint32_t w = 0, h = 0;
    c.GetLadderResolution(&w, &h);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);
}

// The capability bound keeps 5 % headroom below the receiver's bitrate and
// stays within its macroblock size. Enabling a record the top level no longer
// fits raises the top trim to 2 (80 % of the base bitrate).
TEST_F(EncodeControllerTest, CapabilityBound) {
    struct Case {
        uint32_t max_bitrate;
        uint16_t mb_w, mb_h;
        int32_t expected;
    };
    const Case cases[] = {
        {1263158, 200, 200, 9}, {1263157, 200, 200, 8}, {100000000, 80, 45, 11}, {100000000, 79, 45, 8},
        {100000000, 60, 34, 8}, {100000000, 59, 34, 5}, {1000, 200, 200, 0},
    };
    for (const Case& k : cases) {
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 50000000);
        EncodeCapability cap{};
        cap.enabled = 1;
        cap.maxBitrate = k.max_bitrate;
        cap.profile = 'M';
        cap.level = 40;
        cap.maxMbWidth = k.mb_w;
        cap.maxMbHeight = k.mb_h;
        c.SetCapability(cap);
        const uint32_t bw[2] = {50000000, 50000000};
        const uint8_t loss[2] = {0, 0};
        EXPECT_EQ(c.SelectLevelForBandwidth(11, bw, loss), k.expected) << k.max_bitrate << " " << k.mb_w;
        const EncodeParamSet* p = Poll(c);
        if (p != nullptr) {
            const EncodeLayerParams& top = p->pLayers[p->nSpatialLayerNum - 1];
            EXPECT_EQ(top.nProfileIdx, 1);
            EXPECT_EQ(top.nLevelIdx, 16);
            EXPECT_EQ(top.nTemporalLayerNum, 1);
            EXPECT_EQ(top.nToolsControlFlag, 2u);
        }
    }
}

// Enabling a capability whose bitrate the top level's layer no longer fits
// raises that layer's trim step by step until it fits, at most to 2 (80 %).
TEST_F(EncodeControllerTest, EnablingACapabilityRaisesTheTopTrim) {
    struct Case {
        const char* name;
        uint32_t bandwidth;
        uint32_t max_bitrate;
        int8_t trim;
    };
    // The top level carries 2.1 Mbit/s: trim 1 gives 1.89, trim 2 1.68 Mbit/s.
    const Case cases[] = {
        {"fits at once", 50000000, 3000000, 0},
        {"fits with one step", 50000000, 2000000, 1},
        {"fits with two steps", 50000000, 1800000, 2},
        {"never fits: stops at 2", 50000000, 1000000, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), k.bandwidth);
        ASSERT_EQ(c.LevelCap(), 11);
        ASSERT_EQ(c.Trim(0), 0);
        ASSERT_NE(Poll(c), nullptr);
        EncodeCapability cap{};
        cap.enabled = 1;
        cap.maxBitrate = k.max_bitrate;
        cap.maxMbWidth = cap.maxMbHeight = 200;
        c.SetCapability(cap);
        EXPECT_EQ(c.Trim(0), k.trim);
        EXPECT_EQ(c.WorkingBitrate(11, 0), CEncodeController::TrimmedBitrate(2100000, k.trim));
        if (k.trim != 0) {
            EXPECT_TRUE(c.IsDirty());
        }
        // A second record while enabled changes no trim by itself.
        c.SetCapability(cap);
        EXPECT_EQ(c.Trim(0), k.trim);
    }
}

// The top layer's hint flag: with a capability it is set while the record's
// bitrate B is below 1.6 x S (S: the bandwidth level's total) and held up to
// 1.8 x S; beyond those marks, and without a capability, the ladder decides:
// set when the bandwidth level is below the rung under the ladder's cap.
TEST_F(EncodeControllerTest, TopHintFlagFollowsTheCapabilityWithHysteresis) {
    struct Step {
        uint8_t enabled;
        uint32_t max_bitrate;
        int32_t flag;
    };
    struct Case {
        const char* name;
        uint32_t bandwidth;
        std::vector<Step> steps;
    };
    // The ladder is 2, 5, 8, 11 (one rung per size); its cap is the last rung,
    // so the rung below it is level 8.
    const Case cases[] = {
        // 50 Mbit/s: bandwidth level 11, S = 2.1 Mbit/s; 1.6 x S = 3.36, 1.8 x S = 3.78.
        {"bandwidth above the rung",
         50000000,
         {{1, 3000000, 1},    // below 1.6 x S: set
          {1, 3500000, 1},    // between the marks: held
          {1, 5000000, 0},    // above 1.8 x S: the ladder clears it
          {1, 3500000, 0},    // between the marks while clear: stays clear
          {1, 3000000, 1},    // below 1.6 x S again
          {0, 3000000, 0}}},  // no capability: the ladder decides
        // 1 Mbit/s: bandwidth level 6 (below rung 8), S = 800 kbit/s.
        {"bandwidth below the rung",
         1000000,
         {{0, 0, 1},          // the ladder sets it
          {1, 2000000, 1},    // above both marks: still the ladder's 1
          {1, 1000000, 1}}},  // below 1.6 x S: set by the capability
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), k.bandwidth);
        ASSERT_NE(Poll(c), nullptr);
        for (const Step& s : k.steps) {
            SCOPED_TRACE(testing::Message() << "enabled " << int{s.enabled} << ", " << s.max_bitrate);
            EncodeCapability cap{};
            cap.enabled = s.enabled;
            cap.maxBitrate = s.max_bitrate;
            cap.maxMbWidth = cap.maxMbHeight = 200;
            c.SetCapability(cap);
            c.SetDirty(true);
            ASSERT_NE(Poll(c), nullptr);
            EXPECT_EQ(c.LayerHintFlag(0), s.flag);
        }
    }
}

TEST_F(EncodeControllerTest, CapabilityMeterMeasuresWhatFits) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 50000000);
    EncodeCapability cap{};
    cap.enabled = 1;
    cap.maxBitrate = 800000;  // 100,000 bytes per second
    cap.maxMbWidth = cap.maxMbHeight = 200;
    c.SetCapability(cap);
    EXPECT_EQ(c.PassPercent(), -1);
    // 2,000 bytes every 33 ms: well under the rate.
    for (int i = 0; i < 40; ++i) {
        c.OnFrameEncoded(2000);
        clock_.advance_ms(33);
    }
    EXPECT_EQ(c.PassPercent(), 100);
    // 30,000 bytes every 33 ms: most of it is over.
    for (int i = 0; i < 100; ++i) {
        c.OnFrameEncoded(30000);
        clock_.advance_ms(33);
    }
    EXPECT_GT(c.PassPercent(), 0);
    EXPECT_LT(c.PassPercent(), 50);
    // Delivery that is perfect still drops while the meter passes little.
    const int32_t before = c.CurrentLevel();
    clock_.advance_ms(600);
    c.OnDeliveryReport(1000, 1000, 0, 0, 1);
    EXPECT_LT(c.CurrentLevel(), before);
    // Disabling resets the meter.
    cap.enabled = 0;
    c.SetCapability(cap);
    EXPECT_EQ(c.PassPercent(), -1);
}

TEST_F(EncodeControllerTest, PlannerChoosesTheTemporalLayersAndCodes) {
    CEncodeController c;
    const std::vector<EncodeLevel> t = {OneLayer(640, 360, 30, 300000), OneLayer(1280, 720, 30, 1500000)};
    EncodeConfig config = Config(2);
    c.ClearTrimAllOnMax();
    ASSERT_TRUE(c.SetLevelTable(t.data(), 2, &config));
    c.SetBandwidth(50000000, 0, 1);
    ASSERT_TRUE(c.SetMaxLevel(1));
    c.SetCaptureFormat(1280, 720, 30);
    const EncodeParamSet* p = Poll(c);
    ASSERT_NE(p, nullptr);

    TemporalFecPlanner ref;
    ref.SetBitrate(1500000);
    ref.SetFrameRate(30);
    uint32_t layers = 0, overhead = 0;
    ASSERT_TRUE(ref.Plan(&layers, &overhead));
    EXPECT_EQ(c.PlannerInterval(), 1 << (layers - 1));
    const int8_t expected_count = static_cast<int8_t>(layers);
    EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, expected_count);

    // A delay window of 350 ms at 30 frames/s: 15 frames; codes refresh at
    // the next fill.
    struct Case {
        uint32_t ms;
        uint8_t code0;
    };
    const Case cases[] = {{350, 4}, {50, 1}, {0, 1}, {10000, 4}};
    for (const Case& k : cases) {
        c.SetDelayWindow(k.ms);
        c.SetDirty(true);
        p = Poll(c);
        ASSERT_NE(p, nullptr);
        const int n = p->pLayers[0].nTemporalLayerNum;
        EXPECT_EQ(c.ClassCodes()[0], k.code0) << k.ms;
        for (int i = 1; i < n; ++i) EXPECT_EQ(c.ClassCodes()[i], i == n - 1 ? 6 : 5);
    }
    // Loss with FEC changes the plan the same way the planner alone does.
    c.SetFecSwitch(1);
    c.SetLossLevel(6);
    ref.SetFecOn(1);
    ref.SetLossIndex(6);
    ref.SetFramesInWindow(1 + (30 * 10150 / 1000));
    ref.SetClassCodes(c.ClassCodes());
    ASSERT_TRUE(ref.Plan(&layers, &overhead));
    EXPECT_EQ(c.PlannerInterval(), 1 << (layers - 1));
}

TEST_F(EncodeControllerTest, ForcedLevelsStayWithinTheCap) {
    struct Case {
        int32_t index;
        int32_t forced;
        bool set;
    };
    const Case cases[] = {{5, 5, true}, {11, 11, true}, {100, 11, true}, {-3, -1, false}, {-1, -1, false}};
    for (const Case& k : cases) {
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 512000);
        ASSERT_NE(Poll(c), nullptr);
        EXPECT_EQ(c.ForceLevel(k.index), k.forced) << k.index;
        const EncodeParamSet* p = nullptr;
        EXPECT_EQ(c.GetEncodeParams(&p), k.set) << k.index;
        if (k.set) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(static_cast<uint32_t>(p->pLayers[0].nBitrate), kTotals[k.forced]);
            EXPECT_EQ(Poll(c), nullptr) << "the same forced level again";
        }
        uint32_t s[13] = {};
        c.GetStatus(s);
        EXPECT_EQ((s[1] >> 2) & 1u, 1u) << "forced mode";
    }
}

// More resolution groups than the ladder holds: the ladder keeps 30 entries,
// the last of them the top level.
TEST_F(EncodeControllerTest, LadderHoldsAtMostThirtyEntries) {
    std::vector<EncodeLevel> table;
    for (uint32_t i = 0; i < 80; ++i) {
        table.push_back(OneLayer(320 + 16 * i, 180 + 8 * i, i % 2 ? 30.0f : 15.0f, 100000 + 20000 * i));
    }
    CEncodeController c;
    Activate(c, table, Config(), 50000000);
    ASSERT_EQ(c.Ladder().size(), 30u);
    EXPECT_EQ(c.Ladder().front(), 0);
    EXPECT_EQ(c.Ladder().back(), 79) << "the top stays reachable";
    EXPECT_EQ(c.LevelCap(), 60) << "the highest level within the 1280x720 capture";
    CpuReport r{2, 2, 95, 90, 0, {}};
    for (int i = 0; i < 40; ++i) {
        c.OnCpuReport(r);
        clock_.advance_ms(1000);
        ASSERT_GE(c.LevelCap(), 0);
    }
    EXPECT_EQ(c.LevelCap(), c.Ladder().front());
}

// Random traces of reports, switches and bad inputs: every set handed out is
// a valid one and the level stays within the cap.
TEST_F(EncodeControllerTest, RandomTracesKeepLevelsAndSetsValid) {
    std::mt19937 rng(2026);
    for (int trace = 0; trace < 40; ++trace) {
        CEncodeController c;
        const auto table = (trace % 2) ? TwoLayerTable() : SingleLayerTable(trace % 3 ? 30.0f : 12.0f);
        EncodeConfig config = Config(static_cast<int32_t>(rng() % 5));
        config.dualChannel = rng() % 3 == 0;
        config.lowLatency = rng() % 2;
        config.peerLimited = rng() % 2;
        config.isContent = rng() % 2;
        ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
        c.SetMaxLevel(static_cast<int32_t>(rng() % 14) - 1);
        bool forced = false;
        for (int step = 0; step < 400; ++step) {
            clock_.advance_ms(rng() % 700);
            switch (rng() % 12) {
                case 0:
                    c.SetBandwidth(rng() % 6000000, static_cast<uint16_t>(rng()), rng() % 3);
                    break;
                case 1:
                    c.OnDeliveryReport(rng() % 2000, rng() % 2000, rng() % 3000, rng(), rng() % 3);
                    break;
                case 2: {
                    LayerQpReport r[3];
                    for (auto& x : r) x = {static_cast<uint32_t>(rng()), static_cast<uint8_t>(rng() % 7), static_cast<uint8_t>(rng() % 8 == 0),
                                           static_cast<uint8_t>(rng() % 60), 0};
                    c.OnLayerStats(r, rng() % 4);
                    break;
                }
                case 3: {
                    CpuReport r{static_cast<int32_t>(rng() % 4), static_cast<int32_t>(rng() % 5),
                                static_cast<int32_t>(rng() % 101), static_cast<int32_t>(rng() % 101),
                                static_cast<int32_t>(rng() % 4), {}};
                    c.OnCpuReport(r);
                    break;
                }
                case 4:
                    c.OnEncodeTime(rng() % 60);
                    break;
                case 5:
                    c.SetCaptureFormat(rng() % 1400, rng() % 800, static_cast<float>(rng() % 31));
                    break;
                case 6:
                    c.SetMaxLevel(static_cast<int32_t>(rng() % 16) - 2);
                    break;
                case 7: {
                    EncodeCapability cap{static_cast<uint8_t>(rng() % 2), static_cast<uint32_t>(rng() % 3000000),
                                         "BMdx"[rng() % 4], static_cast<uint8_t>(rng()), static_cast<uint16_t>(rng() % 100),
                                         static_cast<uint16_t>(rng() % 60), {}};
                    c.SetCapability(cap);
                    break;
                }
                case 8:
                    c.OnFrameEncoded(rng() % 40000);
                    break;
                case 9:
                    c.SetMaxBitrate(rng() % 4 == 0 ? -1 : static_cast<int32_t>(rng() % 3000000));
                    c.SetPeerMaxBitrate(rng() % 3000000);
                    break;
                case 10:
                    c.OnTimer();
                    c.SetDelayWindow(rng() % 1000);
                    c.SetLossLevel(static_cast<uint16_t>(rng() % 12));
                    c.SetFecSwitch(static_cast<uint8_t>(rng() % 2));
                    break;
                default: {
                    if (rng() % 20 == 0) {
                        c.ForceLevel(static_cast<int32_t>(rng() % 14) - 1);
                        forced = true;  // a forced level holds while the cap moves
                    }
                    const EncodeParamSet* p = nullptr;
                    if (c.GetEncodeParams(&p)) {
                        ASSERT_NE(p, nullptr);
                        ASSERT_GE(p->nSpatialLayerNum, 1);
                        ASSERT_LE(p->nSpatialLayerNum, 5);
                        for (int i = 0; i < p->nSpatialLayerNum; ++i) {
                            const EncodeLayerParams& l = p->pLayers[i];
                            ASSERT_GT(l.stSize.width, 0);
                            ASSERT_GT(l.stSize.height, 0);
                            ASSERT_GE(l.nBitrate, 0);
                            ASSERT_GE(l.nTemporalLayerNum, 1);
                            ASSERT_LE(l.nTemporalLayerNum, 3);
                            ASSERT_LE(l.nProfileIdx, 2);
                            ASSERT_TRUE(l.nLevelIdx <= 16 || l.nLevelIdx == 255);
                        }
                        if (!c.NoLevelFitsCapture() && !forced) {
                            ASSERT_LE(c.CurrentLevel(), c.LevelCap());
                        }
                    }
                    break;
                }
            }
            for (int i = 0; i < 5; ++i) {
                ASSERT_GE(c.Trim(i), -5);
                ASSERT_LE(c.Trim(i), 7);
            }
            uint32_t s[13];
            c.GetStatus(s);
        }
    }
}

}  // namespace

namespace {

// A controller whose size alignment a test can set.
class AlignedController : public CEncodeController {
public:
    void SetAlignment(uint32_t a) { alignment_ = a; }
};

TEST_F(EncodeControllerTest, NumericHelperRows) {
    struct log_row {
        uint32_t a;
        int32_t expect;
    };
    for (const log_row r : {log_row{0, 0}, log_row{1, 0}, log_row{2, 1}, log_row{3, 1}, log_row{4, 2},
                            log_row{1023, 9}, log_row{1024, 10}, log_row{0xFFFFFFFFu, 31}}) {
        EXPECT_EQ(CEncodeController::Log2Floor(r.a), r.expect) << r.a;
    }

    struct sqrt_row {
        double x;
        int32_t expect;
    };
    for (const sqrt_row r : {sqrt_row{0.0, 0}, sqrt_row{1e-6, 0}, sqrt_row{-4.0, 0}, sqrt_row{2e-6, 0},
                             sqrt_row{0.25, 1}, sqrt_row{2.0, 1}, sqrt_row{2.25, 2}, sqrt_row{99.0, 10},
                             sqrt_row{10000.0, 100}, sqrt_row{1e12, 100}, sqrt_row{std::nan(""), 0}}) {
        EXPECT_EQ(CEncodeController::BoundedSqrt(r.x), r.expect) << r.x;
    }

    AlignedController c;
    struct align_row {
        uint32_t alignment, a;
        uint64_t expect;
    };
    for (const align_row r : {align_row{0, 1279, 1279}, align_row{16, 1279, 1280}, align_row{16, 1280, 1280},
                              align_row{16, 0, 0}, align_row{3, 7, 9}, align_row{64, 0xFFFFFFFFu, 0x100000000ull}}) {
        c.SetAlignment(r.alignment);
        EXPECT_EQ(c.AlignUp(r.a), r.expect) << r.alignment << " " << r.a;
    }
}

// ClimbStep and LevelFittingSize on the twelve-level table (level cap 11).
TEST_F(EncodeControllerTest, ClimbStepAndLevelFittingSize) {
    CEncodeController c;
    Activate(c, SingleLayerTable(), Config(), 50000000);
    ASSERT_EQ(c.LevelCap(), 11);
    struct climb_row {
        int32_t a, b, c, expect;
    };
    // d = min(11, c); span = d - a + 1: 2 -> 1, 3 -> 2, 4 -> 2, 6 -> 4, 12 -> 4.
    for (const climb_row r : {climb_row{3, 3, 11, 1}, climb_row{3, 4, 11, 1}, climb_row{11, 20, 20, 1},
                              climb_row{5, 9, 4, 1}, climb_row{10, 12, 11, 1}, climb_row{9, 11, 11, 2}, climb_row{8, 11, 10, 2},
                              climb_row{8, 11, 11, 2}, climb_row{6, 11, 11, 4}, climb_row{0, 11, 11, 4},
                              climb_row{0, 11, 30, 4}}) {
        EXPECT_EQ(c.ClimbStep(r.a, r.b, r.c), r.expect) << r.a << " " << r.b << " " << r.c;
    }

    struct fit_row {
        int32_t max_level;
        uint32_t width, height;
        int32_t expect;
    };
    for (const fit_row r : {fit_row{11, 1920, 1080, 11}, fit_row{11, 1280, 720, 11}, fit_row{11, 1279, 720, 8},
                            fit_row{11, 960, 540, 8}, fit_row{7, 1920, 1080, 7}, fit_row{11, 640, 400, 5},
                            fit_row{11, 100, 100, 0}, fit_row{40, 1920, 1080, 11}, fit_row{-1, 1920, 1080, 0}}) {
        EXPECT_EQ(c.LevelFittingSize(r.max_level, r.width, r.height), r.expect)
            << r.max_level << " " << r.width << "x" << r.height;
    }
}

// A minimum resolution bounds the next ladder placement once: ladder
// {2, 5, 8, 11} (320x180, 640x360, 960x540, 1280x720).
TEST_F(EncodeControllerTest, MinimumResolutionBoundsTheLadderOnce) {
    struct row {
        int32_t type;
        int32_t pos;
    };
    for (const row r : {row{0, 0}, row{1, 0}, row{2, 1}, row{3, 1}, row{4, 1}, row{5, 3}, row{-1, 3}}) {
        SCOPED_TRACE(r.type);
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 50000000);
        ASSERT_EQ(c.LadderPos(), 3);
        c.SetMinResolutionForType(r.type);
        c.SetCaptureFormat(1920, 1080, 30);  // a new capture places the ladder again
        EXPECT_EQ(c.LadderPos(), r.pos);
        EXPECT_EQ(c.LevelCap(), c.Ladder()[size_t(r.pos)]);
        EXPECT_LE(c.CurrentLevel(), c.LevelCap());
        c.SetCaptureFormat(1280, 720, 30);  // the bound has acted
        EXPECT_EQ(c.LadderPos(), 3);
    }
}

// An overload remembers where the ladder went from the capture size; the
// memory bounds a new ladder placement while it is younger than 60 s and the
// processor average stays above 75.
TEST_F(EncodeControllerTest, OverloadMemoryBoundsLaterPlacements) {
    struct row {
        const char* name;
        int32_t later_cpu;  // the one report after the overload
        uint32_t wait_ms;   // then, before the new placement
        int32_t pos;
    };
    for (const row r : {row{"busy_and_young", 95, 40000, 1}, row{"quiet", 20, 40000, 3},
                        row{"busy_but_old", 95, 61000, 3}, row{"at_75", 40, 40000, 3}}) {
        SCOPED_TRACE(r.name);
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 50000000);
        CpuReport overload{};
        overload.state = 2;
        overload.cpuTotal = 95;
        overload.cpuSelf = 80;
        overload.baseThreads = 2;
        c.OnCpuReport(overload);  // 1280x720 -> 960x540
        clock_.advance_ms(1000);
        c.OnCpuReport(overload);  // -> 640x360: memory 1280x720 -> 640x360
        ASSERT_EQ(c.LadderPos(), 1);
        clock_.advance_ms(1000);
        CpuReport later{};
        later.state = 1;
        later.cpuTotal = r.later_cpu;
        later.cpuSelf = 10;
        c.OnCpuReport(later);
        clock_.advance_ms(r.wait_ms);  // the last ladder resolution (30 s) is gone
        c.SetCaptureFormat(1920, 1080, 30);
        EXPECT_EQ(c.LadderPos(), r.pos) << "average " << c.CpuAverage();
    }
}

// Under overload, a process that takes little of the processor itself is not
// pushed below 640x360 (own-share monitor: its share of the processor load).
TEST_F(EncodeControllerTest, OwnShareKeepsTheLadderAt640x360WhenOthersLoadTheMachine) {
    struct row {
        const char* name;
        int32_t cpu_total, cpu_self;
        int32_t final_pos;
    };
    for (const row r : {row{"small_share", 80, 5, 1}, row{"large_share", 80, 70, 0},
                        row{"middle_share", 80, 32, 0}, row{"busy_machine", 95, 5, 0},
                        row{"no_total_counts_as_all", 0, 5, 0}}) {
        SCOPED_TRACE(r.name);
        CEncodeController c;
        Activate(c, SingleLayerTable(), Config(), 50000000);
        CpuReport report{};
        report.baseThreads = 2;
        report.cpuTotal = r.cpu_total;
        report.cpuSelf = r.cpu_self;
        // The processor average comes from earlier reports when this one has no total.
        if (r.cpu_total == 0) {
            CpuReport seed = report;
            seed.state = 1;
            seed.cpuTotal = 80;
            c.OnCpuReport(seed);
            clock_.advance_ms(1000);
        }
        report.state = 1;
        for (int i = 0; i < 5; ++i) {
            c.OnCpuReport(report);
            clock_.advance_ms(1000);
        }
        report.state = 2;
        const int32_t walk[] = {2, 1};
        for (int32_t pos : walk) {
            c.OnCpuReport(report);
            EXPECT_EQ(c.LadderPos(), pos);
            clock_.advance_ms(1000);
        }
        c.OnCpuReport(report);
        EXPECT_EQ(c.LadderPos(), r.final_pos);
    }
}

}  // namespace

namespace {

using namespace Orrery;

class EncodeControllerSwitches : public EncodeControllerTest {
protected:
    // A controller of `mode`, active at 2 Mbit/s with its first set taken, so
    // nothing is dirty.
    void Start(CEncodeController& c, uint32_t mode, const EncodeConfig& config) {
        c.Init(mode);
        Activate(c, SingleLayerTable(), config, 2000000);
        ASSERT_NE(Poll(c), nullptr);
        ASSERT_FALSE(c.IsDirty());
    }
};

// Each switch marks the controller dirty as its rule says: most only when
// their value changes, the random-access switch always, the two tuning
// setters never; the low-complexity switch by its mode and scope.
TEST_F(EncodeControllerSwitches, SwitchesMarkDirtyByTheirRules) {
    using Act = void (*)(CEncodeController&);
    struct Case {
        const char* name;
        Act act;
        bool dirty_first;
        bool dirty_again;  // the same call once more
    };
    const Case cases[] = {
        {"complexity gate", [](CEncodeController& c) { c.SetComplexityGate(true); }, true, false},
        {"fixed-rate gate", [](CEncodeController& c) { c.SetFixedRateGate(true); }, true, false},
        {"source bit", [](CEncodeController& c) { c.SetSourceBit(0); }, true, false},
        {"random access (unchanged value too)", [](CEncodeController& c) { c.SetRandomAccess(false); }, true, true},
        {"reported flag", [](CEncodeController& c) { c.SetReportedFlag(true); }, true, false},
        {"source flag A", [](CEncodeController& c) { c.SetSourceFlagA(true); }, true, false},
        {"source flag B", [](CEncodeController& c) { c.SetSourceFlagB(true); }, true, false},
        {"source flag C", [](CEncodeController& c) { c.SetSourceFlagC(true); }, true, false},
        {"main-profile switch", [](CEncodeController& c) { c.SetMainProfileSwitch(true); }, true, false},
        {"mode switch", [](CEncodeController& c) { c.SetModeSwitch(true); }, true, false},
        {"trim-all-on-max cleared", [](CEncodeController& c) { c.ClearTrimAllOnMax(); }, false, false},
        {"utilisation 90", [](CEncodeController& c) { c.SetUtilisation90(); }, false, false},
        {"low complexity on, scope as before (3)", [](CEncodeController& c) { c.SetLowComplexity(1, 3); }, false,
         false},
        {"low complexity on, scope 1", [](CEncodeController& c) { c.SetLowComplexity(1, 1); }, true, false},
        {"low complexity on, scope 5 is not taken", [](CEncodeController& c) { c.SetLowComplexity(1, 5); }, false,
         false},
        {"low complexity off while off", [](CEncodeController& c) { c.SetLowComplexity(0, 1); }, false, false},
        {"low complexity: other values are ignored", [](CEncodeController& c) { c.SetLowComplexity(2, 1); }, false,
         false},
        {"codec mode bits", [](CEncodeController& c) { c.UpdateCodecModeBits(2, 0); }, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        Start(c, 0, Config());
        k.act(c);
        EXPECT_EQ(c.IsDirty(), k.dirty_first);
        c.SetDirty(false);
        k.act(c);
        EXPECT_EQ(c.IsDirty(), k.dirty_again);
    }

    // Switching low complexity off marks dirty only when it was on.
    CEncodeController c;
    Start(c, 0, Config());
    c.SetLowComplexity(1, 3);
    c.SetLowComplexity(0, 0);
    EXPECT_TRUE(c.IsDirty());
    c.SetDirty(false);
    c.SetLowComplexity(0, 0);
    EXPECT_FALSE(c.IsDirty());

    // The codec-mode bits: set first, then clear; the answer is old OR set.
    EXPECT_EQ(c.UpdateCodecModeBits(0x6, 0x0), 0x6u);
    EXPECT_EQ(c.UpdateCodecModeBits(0x1, 0x4), 0x7u);
    EXPECT_EQ(c.UpdateCodecModeBits(0x0, 0x0), 0x3u);
}

// What the switches change in the next parameter set.
TEST_F(EncodeControllerSwitches, SwitchesShowInTheParameterSet) {
    using Act = void (*)(CEncodeController&);
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t low_latency;
        Act act;
        uint64_t source_level;
        int32_t random_access_period;
        uint16_t codec_mode;
        uint32_t complexity;
    };
    const Case cases[] = {
        {"nothing set", 0, 0, [](CEncodeController&) {}, 0, 0, 0, 2},
        {"source bit 0", 0, 0, [](CEncodeController& c) { c.SetSourceBit(0); }, 1, 0, 0, 2},
        {"source flag A", 0, 0, [](CEncodeController& c) { c.SetSourceFlagA(true); }, 2 + (uint64_t{1} << 47), 0, 0, 2},
        {"source flags B and C", 0, 0,
         [](CEncodeController& c) {
             c.SetSourceFlagB(true);
             c.SetSourceFlagC(true);
         },
         2 + (uint64_t{1} << 52) + (uint64_t{1} << 60), 0, 0, 2},
        {"random access", 0, 0, [](CEncodeController& c) { c.SetRandomAccess(true); }, 0, 30, 0, 2},
        {"codec mode bit 1", 0, 0, [](CEncodeController& c) { c.UpdateCodecModeBits(2, 0); }, 0, 0, 1, 2},
        {"codec mode bit 0 alone", 0, 0, [](CEncodeController& c) { c.UpdateCodecModeBits(1, 0); }, 0, 0, 0, 2},
        // Mode 1 takes the lowest preset unless the complexity gate is set
        // (and low complexity does not reach this layer).
        {"mode 1, gate clear", 1, 0, [](CEncodeController& c) { c.SetDirty(true); }, 0, 0, 0, 0},
        {"mode 1, gate set", 1, 0, [](CEncodeController& c) { c.SetComplexityGate(true); }, 0, 0, 0, 2},
        {"mode 1, gate set, low complexity on layer 0", 1, 0,
         [](CEncodeController& c) {
             c.SetComplexityGate(true);
             c.SetLowComplexity(1, 3);
         },
         0, 0, 0, 0},
        {"mode 1, gate set, low complexity but a fixed rate", 1, 0,
         [](CEncodeController& c) {
             c.SetComplexityGate(true);
             c.SetFixedRateGate(true);
             c.SetLowComplexity(1, 3);
         },
         0, 0, 0, 2},
        {"mode 1, low latency with a fixed rate keeps the preset", 1, 1,
         [](CEncodeController& c) { c.SetFixedRateGate(true); }, 0, 0, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        EncodeConfig config = Config();
        config.lowLatency = k.low_latency;
        Start(c, k.mode, config);
        k.act(c);
        c.SetDirty(true);
        const EncodeParamSet* p = Poll(c);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nSourceLevel, k.source_level);
        const EncodeLayerParams& l = p->pLayers[0];
        EXPECT_EQ(l.stRandomAccessCtrl.nPeriod, k.random_access_period);
        EXPECT_EQ(l.nCodecMode, k.codec_mode);
        EXPECT_EQ(l.nLayerComplexityLevel, k.complexity);
    }
}

// The fixed rate is offered only to an active controller of scenario 1 or 2
// with its gate set.
TEST_F(EncodeControllerSwitches, FixedRateQuery) {
    struct Case {
        const char* name;
        int32_t scenario;
        bool gate;
        bool active;
        bool offered;
    };
    const Case cases[] = {
        {"scenario 1 with the gate", 1, true, true, true},
        {"scenario 2 with the gate", 2, true, true, true},
        {"scenario 0", 0, true, true, false},
        {"scenario 3", 3, true, true, false},
        {"no gate", 1, false, true, false},
        {"not active yet", 1, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        c.Init(0);
        const auto table = SingleLayerTable();
        const EncodeConfig config = Config(k.scenario);
        ASSERT_TRUE(c.SetLevelTable(table.data(), 12, &config));
        if (k.active) {
            ASSERT_TRUE(c.SetMaxLevel(11));
        }
        c.SetFixedRateGate(k.gate);
        uint32_t rate = 7;
        EXPECT_EQ(c.QueryFixedRate(&rate), k.offered);
        EXPECT_EQ(rate, k.offered ? 50000u : 0u);
    }
    CEncodeController c;
    EXPECT_FALSE(c.QueryFixedRate(nullptr));
}

// The bitrate left for the top layer: the usable bandwidth (after loss; the
// smaller channel with two; the peer's cap under the peer rule) less the
// lower layers of the current level.
TEST_F(EncodeControllerSwitches, SpareTopBitrate) {
    struct Case {
        const char* name;
        uint32_t dual;
        uint8_t peer_limited;
        int32_t scenario;
        uint32_t peer_max;
        uint32_t bandwidth[2];
        uint8_t loss[2];
        uint32_t spare;
    };
    const Case cases[] = {
        {"one channel, 10 % loss", 0, 0, 0, 0, {1000000, 0}, {10, 0}, 900000 - 100000},
        {"two channels: the smaller", 1, 0, 0, 0, {1000000, 600000}, {0, 50}, 300000 - 100000},
        {"peer rule caps it", 0, 1, 0, 500000, {1000000, 0}, {0, 0}, 500000 - 100000},
        {"peer rule not in scenario 1", 0, 1, 1, 500000, {1000000, 0}, {0, 0}, 1000000 - 100000},
        {"peer cap unknown", 0, 1, 0, 0, {1000000, 0}, {0, 0}, 1000000 - 100000},
        {"less than the lower layers", 0, 0, 0, 0, {90000, 0}, {0, 0}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CEncodeController c;
        c.Init(0);
        EncodeConfig config = Config(k.scenario);
        config.dualChannel = k.dual;
        config.peerLimited = k.peer_limited;
        Activate(c, TwoLayerTable(), config, 3000000);
        if (k.peer_max != 0) c.SetPeerMaxBitrate(k.peer_max);
        EXPECT_EQ(c.GetSpareTopBitrate(k.bandwidth, k.loss), k.spare);
    }
}

}  // namespace
