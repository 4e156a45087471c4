// Background detection on hand-made statistics and chroma planes: a still
// picture, uniform luma drifts, the changed-count veto, the neighbourhood
// promotion at its bound, type-4 pictures, the noise threshold, mismatched
// pictures, the band split and a failing pass that must not leave a stale map.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/pic_stats.h"

namespace {

using namespace ns_avc;

// W x H macroblocks of statistics and two pairs of chroma planes.
struct Scene {
    int w, h, n;
    std::vector<uint16_t> sad, changed;
    std::vector<int16_t> diff;
    std::vector<uint8_t> maxd;
    std::vector<uint8_t> u, v, ru, rv;
    rvcPicStatsData stats;
    rvcBgdPicture cur, ref;
    Scene(int w_, int h_)
        : w(w_), h(h_), n(w_ * h_), sad(4 * n), changed(n), diff(4 * n), maxd(4 * n), u(64 * n, 128), v(64 * n, 128),
          ru(64 * n, 128), rv(64 * n, 128) {
        stats.sad8x8 = sad.data();
        stats.diff8x8 = diff.data();
        stats.max_diff8x8 = maxd.data();
        stats.changed = changed.data();
        for (auto* p : {&cur, &ref}) {
            p->strideUV = 8 * w;
            p->strideY = 16 * w;
            p->width = 16 * w;
            p->height = 16 * h;
        }
        cur.u = u.data(), cur.v = v.data(), ref.u = ru.data(), ref.v = rv.data();
    }
    // A macroblock whose 8x8 blocks each have the given SAD, signed sum and peak.
    void Mb(int m, int blockSad, int blockDiff, int peak) {
        for (int k = 0; k < 4; ++k) {
            sad[4 * m + k] = uint16_t(blockSad);
            diff[4 * m + k] = int16_t(blockDiff);
            maxd[4 * m + k] = uint8_t(peak);
        }
    }
    int32_t total() const {
        int32_t t = 0;
        for (auto s : sad) t += s;
        return t;
    }
};

struct Rig {
    ns_util::rvcCThreadMgrWrapper wrapper;
    std::unique_ptr<rvcCBackgroundDetect> bgd;
    rvcEncLayerConfig cfg;
    Rig(int w, int h, int bands = 1) {
        wrapper.SetCoresForTest(8);
        wrapper.ThreadsForJob(bands, ns_util::rvcPackSize(16, 16),
                              ns_util::rvcPackSize(uint32_t(16 * w), uint32_t(16 * h)));
        ns_util::rvcResult r = 0;
        wrapper.Acquire(bands, &r);
        bgd = std::make_unique<rvcCBackgroundDetect>(3, &wrapper);
        cfg.bgd_mode = 1;
        EXPECT_EQ(bgd->Configure(&cfg, 16 * w, 16 * h), 0);
        EXPECT_EQ(bgd->SetThreads(), 0);
    }
    ns_util::rvcResult Run(Scene& s) {
        bgd->SetPictureTotal(s.total());
        return bgd->Update(&s.cur, &s.ref, &s.stats, &cfg);
    }
};

TEST(BackgroundDetect, StillPictureIsAllBackground) {
    for (int bands : {1, 3}) {
        Scene s(6, 7);
        s.ref.change_level = 777;
        Rig rig(6, 7, bands);
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.bgd->percentage(), 100);
        for (int m = 0; m < s.n; ++m) ASSERT_EQ(rig.bgd->map()[m], 1) << m;
        EXPECT_EQ(s.cur.change_level, 777);  // nothing quiet below a cap of 0: inherited
    }
}

TEST(BackgroundDetect, UniformDriftAndVetoes) {
    struct Case {
        int blockSad, blockDiff, peak, changed;
        uint8_t background;
    };
    // Centre macroblock of a still 3x3 picture.
    for (const Case& c : {Case{64, 64, 1, 0, 1},    // +1 on a flat MB: sad 256, straight to the chroma test
                          Case{192, 192, 3, 0, 0},  // +3: sad 768, the drift test fails
                          Case{40, 0, 20, 16, 0},   // 16 changed samples: never a candidate
                          Case{10, 0, 64, 0, 0}}) { // a peak above 63
        Scene s(3, 3);
        s.Mb(4, c.blockSad, c.blockDiff, c.peak);
        s.changed[4] = uint16_t(c.changed);
        Rig rig(3, 3);
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.bgd->map()[4], c.background) << c.blockSad << " " << c.changed;
        EXPECT_EQ(rig.bgd->records()[4].candidate, c.background);
    }
}

TEST(BackgroundDetect, ChromaChangesVeto) {
    Scene s(3, 3);
    // The centre's U block brightens uniformly by 5: abs_sum 320 > 31/32 of SAD 320, peak 5.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s.u[size_t((8 + y) * 24 + 8 + x)] = 133;
    s.Mb(4, 0, 0, 0);
    Rig rig(3, 3);
    ASSERT_EQ(rig.Run(s), 0);
    EXPECT_EQ(rig.bgd->records()[4].candidate, 0);
    EXPECT_EQ(rig.bgd->records()[4].chroma_changed, 1);
    EXPECT_EQ(rig.bgd->map()[4], 0);
}

TEST(BackgroundDetect, NeighbourhoodPromotionAtItsBound) {
    for (int centre : {300, 304}) {
        Scene s(3, 3);
        for (int m = 0; m < 9; ++m) s.Mb(m, 50, 0, 2);  // candidates of sad 200
        // The centre fails the drift test (sum of differences equals its SAD).
        s.Mb(4, centre / 4, centre / 4, 10);
        Rig rig(3, 3);
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.bgd->records()[4].candidate, 0);
        // 300 x 4 = 1200 <= (3 x 800) >> 1: promoted; 304 x 4 is not.
        EXPECT_EQ(rig.bgd->map()[4], centre == 300 ? 1 : 0) << centre;
        EXPECT_EQ(rig.bgd->percentage(), centre == 300 ? 100 : 89);
    }
}

TEST(BackgroundDetect, TypeFourThresholdMismatchAndFailures) {
    {
        Scene s(4, 2);
        s.cur.type = 4;
        s.cur.u = s.cur.v = nullptr;  // not read
        Rig rig(4, 2);
        ASSERT_EQ(rig.bgd->Update(&s.cur, nullptr, nullptr, &rig.cfg), 0);
        for (int m = 0; m < 8; ++m) EXPECT_EQ(rig.bgd->map()[m], 1);
    }
    {
        // T from the reference's change level: 10,923 gives 255, so a chroma
        // step of 200 in every sample counts nowhere (count 0) while SADs balance.
        EXPECT_EQ(rvcCPicStats::ChangeThreshold(0), 6);
        EXPECT_EQ(rvcCPicStats::ChangeThreshold(10923), 255);
    }
    {
        Scene s(4, 2);
        s.ref.strideUV += 16;
        Rig rig(4, 2);
        EXPECT_EQ(static_cast<uint32_t>(rig.Run(s)), 0xFF31FFBDu);
    }
    {
        // A failing pass (no thread manager) clears the map instead of keeping
        // the last picture's, and reports the failure.
        Scene s(4, 2);
        Rig rig(4, 2);
        ASSERT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.bgd->map()[0], 1);
        ns_util::rvcCThreadMgrWrapper none;
        rvcCBackgroundDetect lonely(1, &none);
        ASSERT_EQ(lonely.Configure(&rig.cfg, 64, 32), 0);
        EXPECT_EQ(static_cast<uint32_t>(lonely.SetThreads()), 0xFF58FFBFu);
        lonely.SetPictureTotal(0);
        EXPECT_EQ(static_cast<uint32_t>(lonely.Update(&s.cur, &s.ref, &s.stats, &rig.cfg)), 0xFEFFFFBFu);
        for (int m = 0; m < 8; ++m) EXPECT_EQ(lonely.map()[m], 0);
        EXPECT_EQ(lonely.percentage(), 0);
        EXPECT_EQ(static_cast<uint32_t>(lonely.RunPass(nullptr)), 0xFF8CFFBFu);
    }
    {
        // Disabled: no map, percentage 0, change level 0.
        Scene s(4, 2);
        s.cur.change_level = 55;
        Rig rig(4, 2);
        rig.cfg.bgd_mode = 0;
        EXPECT_EQ(rig.Run(s), 0);
        EXPECT_EQ(rig.bgd->map(), nullptr);
        EXPECT_EQ(s.cur.change_level, 0);
        EXPECT_EQ(rig.bgd->percentage(), 0);
    }
}

// The second pass on the centre of a 3x3 picture whose other macroblocks are
// candidates (the four sides with sad 200): which sides are not candidates,
// the centre's own peaks, and chroma changes along the centre's edges decide
// whether the centre ends as background.
TEST(BackgroundDetect, SecondPassNeighbourRules) {
    enum Side { kLeft = 3, kRight = 5, kAbove = 1, kBelow = 7 };
    enum Edit { kNone, kVLeftRight, kVTopBottom, kULeftRight, kUOneSample6, kUOneSample5 };
    struct Case {
        const char* what;
        int blockSad, blockDiff;
        int peaks[4];
        std::vector<int> quietSides;  // sides made non-candidates
        int quietPeak;                // their peak (64: rejected by the peak; else by 16 changed samples)
        Edit edit;
        int candidate, background;
    };
    const Case cases[] = {
        // A candidate of sad 160 (> 128) counts its candidate sides k.
        {"k 4 keeps it", 40, 0, {2, 2, 2, 2}, {}, 64, kNone, 1, 1},
        {"k 1 drops it", 40, 0, {2, 2, 2, 2}, {kLeft, kRight, kAbove}, 64, kNone, 1, 0},
        {"k 0 drops it", 40, 0, {2, 2, 2, 2}, {kLeft, kRight, kAbove, kBelow}, 64, kNone, 1, 0},
        {"k 2, even peaks, still chroma", 40, 0, {2, 2, 2, 2}, {kLeft, kAbove}, 64, kNone, 1, 1},
        // peak_max 3 > 2 x peak_min 1 and a quiet side's peak 64 > 4 x 1.
        {"k 3, uneven peaks beside a busy side", 40, 0, {1, 1, 1, 3}, {kLeft}, 64, kNone, 1, 0},
        // V: left column +5, right column -5 (SAD 80, sum 0, no sample at T 6).
        {"k 3, V changed along the quiet left edge", 40, 0, {2, 2, 2, 2}, {kLeft}, 64, kVLeftRight, 1, 0},
        {"k 3, V changed along the quiet right edge", 40, 0, {2, 2, 2, 2}, {kRight}, 64, kVLeftRight, 1, 0},
        // Top row +5, bottom row -5: the right column sums to 0.
        {"k 3, V top and bottom, quiet right edge", 40, 0, {2, 2, 2, 2}, {kRight}, 64, kVTopBottom, 1, 1},
        {"k 3, V top and bottom, quiet top edge", 40, 0, {2, 2, 2, 2}, {kAbove}, 64, kVTopBottom, 1, 0},
        {"k 3, U changed along the quiet left edge", 40, 0, {2, 2, 2, 2}, {kLeft}, 64, kULeftRight, 1, 0},
        // Chroma SADs out of balance (6 against 0) with a sample at T: no candidate.
        {"one U sample at the threshold", 0, 0, {0, 0, 0, 0}, {}, 64, kUOneSample6, 0, 0},
        {"one U sample below the threshold", 0, 0, {0, 0, 0, 0}, {}, 64, kUOneSample5, 1, 1},
        // A non-candidate centre (sad 300 failing the drift test) with three
        // candidate sides (S = 600, 300 x 3 <= 900), so not all eight
        // neighbours candidates: promoted when its peaks pass.
        {"promoted at k 3, even peaks", 75, 75, {10, 10, 10, 10}, {kLeft}, 64, kNone, 0, 1},
        {"not promoted, a quiet side's peak above 4 x peak_min", 75, 75, {5, 5, 5, 11}, {kLeft}, 64, kNone, 0, 0},
        // peak_max 21 > 2 x 2 (candidate peaks) and <= 3/2 x 30 (the quiet side's).
        {"not promoted, peak between the sides", 75, 75, {10, 10, 10, 21}, {kLeft}, 30, kNone, 0, 0},
        {"promoted, peak above 3/2 of the quiet side", 75, 75, {10, 10, 10, 21}, {kLeft}, 12, kNone, 0, 1},
        {"not promoted at k 2", 75, 75, {10, 10, 10, 10}, {kLeft, kRight}, 64, kNone, 0, 0},
    };
    for (const Case& c : cases) {
        Scene s(3, 3);
        for (int side : {kLeft, kRight, kAbove, kBelow}) s.Mb(side, 50, 0, 2);
        for (int k = 0; k < 4; ++k) {
            s.sad[16 + k] = uint16_t(c.blockSad);
            s.diff[16 + k] = int16_t(c.blockDiff);
            s.maxd[16 + k] = uint8_t(c.peaks[k]);
        }
        for (int side : c.quietSides) {
            s.Mb(side, 2, 0, c.quietPeak);
            if (c.quietPeak <= 63) s.changed[size_t(side)] = 16;
        }
        auto at = [&](std::vector<uint8_t>& plane, int x, int y) -> uint8_t& {
            return plane[size_t((8 + y) * 24 + 8 + x)];
        };
        for (int i = 0; i < 8; ++i) {
            switch (c.edit) {
                case kVLeftRight: at(s.v, 0, i) = 133, at(s.v, 7, i) = 123; break;
                case kVTopBottom: at(s.v, i, 0) = 133, at(s.v, i, 7) = 123; break;
                case kULeftRight: at(s.u, 0, i) = 133, at(s.u, 7, i) = 123; break;
                default: break;
            }
        }
        if (c.edit == kUOneSample6) at(s.u, 3, 3) = 134;
        if (c.edit == kUOneSample5) at(s.u, 3, 3) = 133;
        Rig rig(3, 3);
        ASSERT_EQ(rig.Run(s), 0) << c.what;
        EXPECT_EQ(rig.bgd->records()[4].candidate, c.candidate) << c.what;
        EXPECT_EQ(rig.bgd->map()[4], c.background) << c.what;
    }
}

TEST(BackgroundDetect, BandSplit) {
    Rig five(4, 5, 4);
    EXPECT_EQ(five.bgd->band_count(), 2);
    Rig one(4, 1, 4);
    EXPECT_EQ(one.bgd->band_count(), 1);
}

}  // namespace
