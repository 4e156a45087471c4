// The encoder core's background analysis on a clip with a static textured
// background and a moving box: with background detection and the long-term
// background on, stable 64x64 background blocks are refreshed, at most one
// per picture here (a 4x3 block grid), their macroblocks coded 8 or 6 below
// the picture QP, never where the box is or was; without the detection (no
// background share) or without the long-term background nothing is
// refreshed. ffmpeg decodes every stream to the core's reconstruction, and
// its per-macroblock QPs (every macroblock Intra 16x16, which always carries
// its QP) are what the checks read.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <iterator>
#include <string>
#include <vector>

#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

constexpr int kWMbs = 16, kHMbs = 12, kW = 16 * kWMbs, kH = 16 * kHMbs, kQp = 30, kPictures = 12;
constexpr int kBox = 40;

int BoxX(int t) { return 8 + 10 * t; }
constexpr int kBoxY = 12;

std::vector<uint8_t> ClipFrame(int t) {
    std::vector<uint8_t> f(size_t(kW * kH * 3 / 2));
    std::mt19937 rng(5);  // the same texture in every picture
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) f[size_t(y * kW + x)] = uint8_t(40 + (x + 2 * y) / 4 + int(rng() % 24));
    for (int i = kW * kH; i < kW * kH * 3 / 2; ++i) f[size_t(i)] = uint8_t(100 + (i % 7));
    for (int y = kBoxY; y < kBoxY + kBox; ++y)
        for (int x = BoxX(t); x < BoxX(t) + kBox && x < kW; ++x) f[size_t(y * kW + x)] = uint8_t(230 - ((x + y) % 5) * 30);
    return f;
}

// Whether the box covers samples of the macroblock in picture t.
bool NearBox(int t, int mx, int my) {
    const int x0 = BoxX(t) / 16, x1 = (BoxX(t) + kBox - 1) / 16;
    const int y0 = kBoxY / 16, y1 = (kBoxY + kBox - 1) / 16;
    return mx >= x0 && mx <= x1 && my >= y0 && my <= y1;
}

struct Case {
    const char* name;
    uint32_t bgdMode;
    int ltrBackground;
    bool refreshes;
    int threads = 1;
    int slices = 1;
    int wavefront = 0;
};

TEST(EncoderCoreBackground, StableBackgroundBlocksAreRefreshedBelowThePictureQp) {
    const Case cases[] = {
        {"detection and long-term background", 1, 1, true},
        {"long-term background without detection", 0, 1, false},
        {"detection alone", 1, 0, false},
        {"three slices on four threads", 1, 1, true, 4, 3},
        // The row workers take the refresh flags and QP offsets from their
        // slots' slice-data writers as the slice jobs do.
        {"wavefront rows on three threads", 1, 1, true, 3, 1, 1},
    };
    // Open makes the detector and the long-term background; Close deletes them.
    ns_avc::rvcCEncoderCore opened;
    EXPECT_EQ(opened.background_detector(), nullptr);
    EXPECT_EQ(opened.ltr_background(), nullptr);
    ASSERT_EQ(opened.Open(), 0);
    EXPECT_NE(opened.background_detector(), nullptr);
    EXPECT_NE(opened.ltr_background(), nullptr);
    // Every case on a new core, then on the opened core configured with the
    // cases in turn, last first (the analyses stay from one configuration to
    // the next, switched by each).
    std::vector<Case> runs(std::begin(cases), std::end(cases));
    runs.insert(runs.end(), std::rbegin(cases), std::rend(cases));
    for (size_t run = 0; run < runs.size(); ++run) {
        const Case& c = runs[run];
        const bool reused = run >= std::size(cases);
        SCOPED_TRACE(std::string(c.name) + (reused ? ", opened core reconfigured" : ""));
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 3, kQp);
        cfg.layer.bgd_mode = c.bgdMode;
        cfg.layer.ltr_background = c.ltrBackground;
        cfg.threads = c.threads;
        cfg.wavefront = c.wavefront;
        ns_avc::rvcCEncoderCore fresh;
        ns_avc::rvcCEncoderCore& core = reused ? opened : fresh;
        ASSERT_EQ(core.Configure(cfg, c.slices), 0);
        const ns_avc::rvcCBackgroundDetect* const detector = core.background_detector();
        const ns_avc::rvcCLtrBackground* const background = core.ltr_background();
        ASSERT_NE(detector, nullptr);
        ASSERT_NE(background, nullptr);
        std::vector<PictureScript> pictures(kPictures);
        for (int i = 0; i < kPictures; ++i) {
            pictures[size_t(i)].frame = ClipFrame(i);
            pictures[size_t(i)].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[size_t(i)].decisions.assign(size_t(kWMbs * kHMbs), ns_avc::rvcMbDecisionRecord{});
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, c.name);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(int(maps.size()), kPictures);
        int refreshedBlocks = 0;
        for (int i = 0; i < kPictures; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            ASSERT_EQ(int(maps[size_t(i)].size()), kWMbs * kHMbs);
            // Per 64x64 block: the QPs of its macroblocks.
            std::map<int, std::set<int>> blockQps;
            for (int m = 0; m < kWMbs * kHMbs; ++m) {
                const int qp = std::stoi(maps[size_t(i)][size_t(m)].substr(0, 2));
                const int mx = m % kWMbs, my = m / kWMbs;
                blockQps[(my / 4) * (kWMbs / 4) + mx / 4].insert(qp);
                EXPECT_TRUE(qp == kQp || (c.refreshes && i > 0 && (qp == kQp - 8 || qp == kQp - 6)))
                    << "macroblock " << m << " QP " << qp;
                if (qp != kQp) {
                    EXPECT_FALSE(NearBox(i, mx, my)) << "macroblock " << m << " refreshed under the box";
                    EXPECT_FALSE(i > 0 && NearBox(i - 1, mx, my)) << "macroblock " << m << " refreshed where the box was";
                }
            }
            int refreshedHere = 0;
            for (const auto& [block, qps] : blockQps) {
                if (qps.count(kQp) != 0) {
                    EXPECT_EQ(qps.size(), 1u) << "block " << block << " refreshed in part";
                    continue;
                }
                EXPECT_EQ(qps.size(), 1u) << "block " << block;
                ++refreshedHere;
            }
            EXPECT_LE(refreshedHere, 1);  // (12 blocks + 29) / 30
            refreshedBlocks += refreshedHere;
        }
        if (c.refreshes)
            EXPECT_GE(refreshedBlocks, 3);
        else
            EXPECT_EQ(refreshedBlocks, 0);
        // The objects of the configuration stayed the core's own throughout.
        EXPECT_EQ(core.background_detector(), detector);
        EXPECT_EQ(core.ltr_background(), background);
        if (reused) {
            EXPECT_EQ(background, opened.ltr_background());
        }
    }
    ASSERT_EQ(opened.Close(), 0);
    EXPECT_EQ(opened.background_detector(), nullptr);
    EXPECT_EQ(opened.ltr_background(), nullptr);
}

}  // namespace
