#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/share_video_controller.h"

namespace {

using namespace Orrery;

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

// Eight levels of shared content: 0-3 at 960x540, 4-7 at 1920x1080.
std::vector<EncodeLevel> ShareTable(float rate = 10) {
    std::vector<EncodeLevel> t;
    const uint32_t totals[8] = {200000, 300000, 400000, 500000, 800000, 1000000, 1200000, 1500000};
    for (int i = 0; i < 8; ++i) {
        t.push_back(i < 4 ? OneLayer(960, 540, rate, totals[i]) : OneLayer(1920, 1080, rate, totals[i]));
    }
    return t;
}

EncodeConfig ShareConfig(int32_t scenario = 0, uint8_t is_content = 1) {
    EncodeConfig c{};
    c.scenario = scenario;
    c.auxFlag = 1;
    c.auxValues[0] = c.auxValues[1] = c.auxValues[2] = -1;
    c.width = 1919;  // rounded up to even when installed
    c.height = 1080;
    c.isContent = is_content;
    return c;
}

class ShareControllerTest : public ::testing::Test {
protected:
    ShareControllerTest() : clock_(5'000'000), source_(clock_) {}

    void Activate(CShareVideoController& c, uint32_t bandwidth, const EncodeConfig& config = ShareConfig(),
                  float rate = 10) {
        ASSERT_TRUE(c.Init(0));
        const auto table = ShareTable(rate);
        ASSERT_TRUE(c.SetLevelTable(table.data(), 8, &config));
        c.SetBandwidth(bandwidth, 0, 1);
        ASSERT_TRUE(c.SetMaxLevel(7));
        ASSERT_TRUE(c.SetCaptureFormat(1919, 1080, rate));
    }

    // Marks the controller dirty and polls it: the temporal rates of layer 0
    // and its frame rate, the last of them.
    static void ExpectRates(CShareVideoController& c, const std::vector<float>& expected, const std::string& what) {
        c.SetDirty(true);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(c.GetEncodeParams(&p)) << what;
        const EncodeLayerParams& l = p->pLayers[0];
        ASSERT_EQ(l.nTemporalLayerNum, static_cast<int8_t>(expected.size())) << what;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_FLOAT_EQ(l.nTemporalFrameRate[i], expected[i]) << what << ", rate " << i;
        }
        EXPECT_FLOAT_EQ(l.nFrameRate, expected.back()) << what;
    }

    compat::manual_clock clock_;
    compat::scoped_clock_source source_;
};

TEST_F(ShareControllerTest, OnlyTheConfiguredCaptureSizeCounts) {
    CShareVideoController c;
    Activate(c, 1000000);  // 90 % usable: level 4
    EXPECT_EQ(c.CurrentLevel(), 4);
    EXPECT_TRUE(c.IsConfiguredSize(1920, 1080));
    EXPECT_FALSE(c.SetCaptureFormat(640, 360, 10));
    EXPECT_EQ(c.CurrentLevel(), 4);
    EXPECT_EQ(c.CaptureLevel(), 7);
    EXPECT_TRUE(c.SetCaptureFormat(1920, 1079, 10));
    // Content never builds a custom level, and its sets carry source level 1
    // and complexity 2.
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(c.GetEncodeParams(&p));
    EXPECT_EQ(p->nSourceLevel, 1u);
    EXPECT_EQ(p->pLayers[0].nLayerComplexityLevel, 2u);
    uint32_t s[13] = {};
    c.GetStatus(s);
    EXPECT_EQ(s[1] & 1u, 1u);           // a share controller
    EXPECT_EQ((s[1] >> 24) & 7u, 3u);  // peer on, content
}

// A rise during imperfect delivery, or while the frame rate is reduced, is
// undone; with full delivery it stands.
TEST_F(ShareControllerTest, RisesDuringImperfectDeliveryAreUndone) {
    struct Case {
        uint32_t delivered;
        int32_t expected;
    };
    // The climb from level 1 to four below the bandwidth level 7 is level 3.
    const Case cases[] = {{1000, 3}, {990, 1}, {500, 1}};
    for (const Case& k : cases) {
        CShareVideoController c;
        Activate(c, 350000);  // 315,000 usable: level 1
        ASSERT_EQ(c.CurrentLevel(), 1);
        clock_.advance_ms(100);
        c.OnDeliveryReport(1000, k.delivered, 0, 0, 1, nullptr);
        ASSERT_EQ(c.CurrentLevel(), 1);
        clock_.advance_ms(10);
        c.SetBandwidth(20000000, 0, 1);
        EXPECT_EQ(c.CurrentLevel(), k.expected) << k.delivered;
    }
}

// The rate window: an excess summing below zero allows one level per drop,
// an excess of 30 % of the bandwidth or more four.
TEST_F(ShareControllerTest, RateExcessSetsTheLargestDrop) {
    struct Case {
        uint32_t sent, extra;  // rate = sent x 8 / extra (kbit/s over ms)
        uint32_t selector;
        int32_t expected;
        uint8_t below;
    };
    // Bandwidth 1,000,000: 1,000 kbit/s.
    const Case cases[] = {
        {100000, 1000, 1, 1, 1},  // 800 kbit/s: -200
        {125000, 1000, 1, 1, 0},  // 1,000: 0 -> 0 % -> 1
        {137500, 1000, 1, 2, 0},  // 1,100: 10 % -> 2
        {162500, 1000, 1, 4, 0},  // 1,300: 30 % -> 30 x 3 / 30 + 1
        {200000, 1000, 1, 4, 0},  // 1,600: capped at 30 %
        {200000, 1000, 0, 2, 0},  // no selector byte
        {200000, 0, 1, 1, 1},     // no duration: rate 0
    };
    for (const Case& k : cases) {
        CShareVideoController c;
        Activate(c, 1000000);
        uint8_t below = 9;
        c.OnDeliveryReport(k.sent, k.sent, 0, k.extra, k.selector, &below);
        EXPECT_EQ(c.MaxDropPerStep(), k.expected) << k.sent << "/" << k.extra;
        EXPECT_EQ(below, k.below) << k.sent;
    }
    // The window keeps 3 s: an old excess no longer counts.
    CShareVideoController c;
    Activate(c, 1000000);
    c.OnDeliveryReport(200000, 200000, 0, 1000, 1, nullptr);
    clock_.advance_ms(1000);
    c.OnDeliveryReport(100000, 100000, 0, 1000, 1, nullptr);  // 600 - 200 >= 0
    EXPECT_EQ(c.MaxDropPerStep(), 4);
    clock_.advance_ms(2001);
    c.OnDeliveryReport(100000, 100000, 0, 1000, 1, nullptr);  // -200 - 200
    EXPECT_EQ(c.MaxDropPerStep(), 1);
}

TEST_F(ShareControllerTest, ContentFlagsChooseTheTemporalRates) {
    struct Case {
        std::vector<uint8_t> flags;
        float rate;
        std::vector<float> expected;
        uint32_t sum;
    };
    const Case cases[] = {
        {{1, 1, 1}, 10, {1, 5, 10}, 3},
        {{1, 0, 1}, 10, {1, 10}, 2},
        {{0, 1, 0}, 10, {5}, 1},
        {{1, 1, 0, 0, 7}, 10, {1, 5, 10}, 3},  // a later byte sets the third flag
        {{1, 1}, 6, {1, 6}, 2},
        {{0, 1, 1}, 6, {6}, 2},
        {{1, 1, 1}, 1, {1}, 3},
        {{0, 0, 1}, 10, {5, 10}, 1},  // no A or B: the regular rates of peer state 2
    };
    for (const Case& k : cases) {
        CShareVideoController c;
        Activate(c, 20000000, ShareConfig(), k.rate);
        EXPECT_EQ(c.SetShareFlags(static_cast<uint32_t>(k.flags.size()), k.flags.data()), k.sum);
        c.SetDirty(true);
        const EncodeParamSet* p = nullptr;
        ASSERT_TRUE(c.GetEncodeParams(&p));
        const EncodeLayerParams& l = p->pLayers[0];
        ASSERT_EQ(l.nTemporalLayerNum, static_cast<int8_t>(k.expected.size())) << k.rate;
        for (size_t i = 0; i < k.expected.size(); ++i) EXPECT_FLOAT_EQ(l.nTemporalFrameRate[i], k.expected[i]);
        EXPECT_FLOAT_EQ(l.nFrameRate, k.expected.back());
        uint32_t s[13] = {};
        c.GetStatus(s);
        EXPECT_EQ((s[1] >> 22) & 1u, k.sum > 1 ? 1u : 0u) << "content block";
    }
}

// Content without the first flag and at most two rates gets an extra low
// first rate o = max(15 x (peer / bandwidth)^2, 1) when the peer's cap is
// below trunc(sqrt(rate0 / 15) x bandwidth) and rate0 x 0.75 > o; scenarios
// 0 and 3 only, and only with a known peer cap.
TEST_F(ShareControllerTest, ExtraLowRateForAPeerCapBelowTheBandwidth) {
    struct Case {
        std::vector<uint8_t> flags;
        int32_t scenario;
        uint32_t peer;  // 512000: none given
        std::vector<float> expected;
    };
    // At 20 Mbit/s: rate0 5 allows a peer cap below 11,547,005 (sqrt(1/3) x 20M).
    const Case cases[] = {
        {{0, 1, 0}, 0, 2000000, {1, 5}},        // o = 0.15, raised to 1
        {{0, 1, 0}, 0, 9000000, {3.0375f, 5}},  // o = 15 x 0.45^2
        {{0, 1, 0}, 0, 10000000, {5}},          // o = 3.75: not below 5 x 0.75
        {{0, 1, 0}, 0, 11547005, {5}},          // not below the mark
        {{0, 1, 0}, 3, 2000000, {1, 5}},        // scenario 3 as 0
        {{0, 1, 0}, 1, 2000000, {5}},           // other scenarios: none
        {{0, 1, 0}, 0, 512000, {5}},            // no peer cap
        {{0, 1, 1}, 0, 2000000, {1, 5, 20}},    // two rates grow to three
        {{1, 1, 0}, 0, 2000000, {1, 5}},        // the first flag: none
        {{1, 1, 1}, 0, 2000000, {1, 5, 20}},    // three rates: none
    };
    for (const Case& k : cases) {
        CShareVideoController c;
        Activate(c, 20000000, ShareConfig(k.scenario), 20);
        c.SetShareFlags(static_cast<uint32_t>(k.flags.size()), k.flags.data());
        c.SetPeerMaxBitrate(k.peer);
        ExpectRates(c, k.expected, "peer " + std::to_string(k.peer) + ", scenario " + std::to_string(k.scenario));
    }
}

// Without content flags: one temporal layer for scenario 4, else the peer
// state's count (2 unset); with peer state 3 and a rate above 4: 1, e / 2, e;
// otherwise a layer above 1280x720 has at most two, and e below 2 or 4 cuts
// the rates to one or two (e/4, e/2, e for three).
TEST_F(ShareControllerTest, RegularTemporalRates) {
    struct Case {
        uint8_t is_content;
        int32_t scenario;
        float rate;
        uint32_t bandwidth;  // 20 Mbit/s: a 1920x1080 level; 600 kbit/s: 960x540
        bool peer_state_3;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {0, 0, 10, 20000000, false, {5, 10}},   {0, 0, 1.5f, 20000000, false, {1.5f}},
        {0, 4, 10, 20000000, false, {10}},      {1, 0, 10, 20000000, false, {5, 10}},
        {1, 0, 10, 20000000, true, {1, 5, 10}}, {1, 0, 4, 20000000, true, {2, 4}},
        {1, 0, 4, 600000, true, {1, 2, 4}},     {1, 0, 3, 600000, true, {1.5f, 3}},
        {1, 0, 16, 600000, true, {1, 8, 16}},   {1, 0, 1, 600000, true, {1}},
    };
    for (const Case& k : cases) {
        CShareVideoController c;
        Activate(c, k.bandwidth, ShareConfig(k.scenario, k.is_content), k.rate);
        if (k.peer_state_3) {
            clock_.advance_ms(2000);
            c.SetPeerMaxBitrate(100000);
            ASSERT_EQ(c.PeerState(), 3);
        }
        ExpectRates(c, k.expected,
                    std::to_string(k.rate) + " frames/s, scenario " + std::to_string(k.scenario) + ", bandwidth " +
                        std::to_string(k.bandwidth));
    }
}

// Peer state 3 is entered below 36 % of the usable rate and left above 44 %;
// scenarios other than 0 and 3, and camera video, keep it 0.
TEST_F(ShareControllerTest, PeerStateHysteresis) {
    CShareVideoController c;
    Activate(c, 1000000);  // a = min(1,000,000, 1,500,000); e = 400,000
    EXPECT_EQ(c.PeerState(), 2);
    struct Step {
        uint32_t peer;
        int32_t expected;
    };
    const Step steps[] = {{360000, 2}, {359999, 3}, {440000, 3}, {440001, 2}, {100000, 3}};
    for (const Step& s : steps) {
        clock_.advance_ms(2000);
        c.SetPeerMaxBitrate(s.peer);
        EXPECT_EQ(c.PeerState(), s.expected) << s.peer;
    }
    // Within 2 s of a change nothing moves.
    clock_.advance_ms(1999);
    c.SetPeerMaxBitrate(900000);
    EXPECT_EQ(c.PeerState(), 3);
    // The rates with peer state 3: 1, e / 2, e.
    c.SetDirty(true);
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(c.GetEncodeParams(&p));
    ASSERT_EQ(p->pLayers[0].nTemporalLayerNum, 3);
    EXPECT_FLOAT_EQ(p->pLayers[0].nTemporalFrameRate[0], 1);
    EXPECT_FLOAT_EQ(p->pLayers[0].nTemporalFrameRate[1], 5);

    for (const EncodeConfig& config : {ShareConfig(1), ShareConfig(0, 0), ShareConfig(4)}) {
        CShareVideoController d;
        Activate(d, 1000000, config);
        d.SetPeerMaxBitrate(100000);
        EXPECT_EQ(d.PeerState(), 0);
    }
}

// At the lowest level, delivery below 80 % reduces the frame rate one step
// per 2 s; full delivery brings it back one step per 2 s.
TEST_F(ShareControllerTest, FrameRateReductionFollowsDelivery) {
    CShareVideoController c;
    Activate(c, 250000, ShareConfig(), 30);
    ASSERT_EQ(c.CurrentLevel(), 0);
    c.OnDeliveryReport(1000, 500, 0, 0, 1, nullptr);
    EXPECT_EQ(c.FpsLevel(), 1);
    for (int i = 0; i < 3; ++i) {
        clock_.advance_ms(1000);
        c.OnDeliveryReport(1000, 500, 0, 0, 1, nullptr);
    }
    EXPECT_EQ(c.FpsLevel(), 2);
    for (int i = 0; i < 20; ++i) {
        clock_.advance_ms(2001);
        c.OnDeliveryReport(1000, 500, 0, 0, 1, nullptr);
    }
    EXPECT_LE(c.FpsLevel(), 5);
    const int32_t top = c.FpsLevel();
    c.SetDirty(true);
    const EncodeParamSet* p = nullptr;
    ASSERT_TRUE(c.GetEncodeParams(&p));
    const float scale[6] = {1.0f, 0.85f, 0.7f, 0.55f, 0.45f, 0.3f};
    EXPECT_FLOAT_EQ(p->pLayers[0].nFrameRate, 30 * scale[top]);
    // Full delivery: one step down per 2 s.
    for (int i = 0; i < 3; ++i) {
        clock_.advance_ms(2001);
        c.OnDeliveryReport(1000, 1000, 0, 0, 1, nullptr);
    }
    EXPECT_LT(c.FpsLevel(), top);
}

}  // namespace
