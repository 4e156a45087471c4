// The screen-content decision's per-macroblock rules on small crafted
// blocks: text information, strong inter residual, noisy copies, text
// tolerances, static and copy-hint QPs, the copy window and match test, the
// early skip.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/enc_core/md_screen_content.h"

namespace {

using ns_avc::rvcScTextInfo;

rvcScTextInfo Info(uint8_t cls, uint8_t a, uint8_t b) {
    rvcScTextInfo i;
    i.textClass = cls;
    i.textParamA = a;
    i.textParamB = b;
    return i;
}

TEST(MdScreenContent, ReadTextInfoTakesClassesUpToThreeOnlyWhenEnabled) {
    const uint8_t a = 100, b = 7;
    struct Row {
        uint32_t enabled;
        uint8_t cls;
        bool nullClass;
        uint8_t wantClass, wantA, wantB;
    } rows[] = {
        {1, 0, false, 0, 100, 7}, {1, 1, false, 1, 100, 7}, {1, 3, false, 3, 100, 7},
        {1, 4, false, 0, 0, 0},   // above 3: class 0 and the measures are not read
        {1, 255, false, 0, 0, 0}, {0, 2, false, 0, 0, 0},  // not enabled
        {2, 2, false, 0, 0, 0},   // enabled means exactly 1
        {1, 2, true, 0, 0, 0},    // no cursor
    };
    for (const Row& r : rows) {
        const rvcScTextInfo i = ns_avc::rvcScReadTextInfo(r.enabled, r.nullClass ? nullptr : &r.cls, &a, &b);
        EXPECT_EQ(i.textClass, r.wantClass) << int(r.cls) << " enabled " << r.enabled;
        EXPECT_EQ(i.textParamA, r.wantA) << int(r.cls);
        EXPECT_EQ(i.textParamB, r.wantB) << int(r.cls);
    }
}

// A 16x16 source and a prediction that differ by `d` at one sample of each
// listed quadrant.
struct Pair {
    uint8_t src[16 * 16];
    uint8_t pred[16 * 24];  // stride 24
    Pair() {
        std::memset(src, 200, sizeof(src));
        std::memset(pred, 200, sizeof(pred));
    }
    void Differ(int quadrant, int d, int x = 3, int y = 5) {
        const int px = (quadrant & 1) * 8 + x, py = (quadrant >> 1) * 8 + y;
        pred[py * 24 + px] = uint8_t(200 - d);
    }
};

TEST(MdScreenContent, InterResidualStrongThresholdsByMeasures) {
    struct Row {
        uint8_t a, b;
        std::vector<std::pair<int, int>> diffs;  // quadrant, difference
        bool strong;
    } rows[] = {
        // A 100, B 3: threshold 64 halved to 32, one quadrant suffices.
        {100, 3, {{2, 32}}, true},
        {100, 3, {{2, 31}}, false},
        // B 9: threshold 64 and two quadrants must reach it.
        {100, 9, {{0, 64}}, false},
        {100, 9, {{0, 64}, {3, 64}}, true},
        {100, 9, {{0, 64}, {3, 63}}, false},
        // B 8 already needs two quadrants; B 5..7 one, unhalved.
        {100, 8, {{1, 70}}, false},
        {100, 5, {{1, 64}}, true},
        {100, 5, {{1, 63}}, false},
        // Threshold steps by A: 32, 16, 8.
        {32, 6, {{0, 32}}, true},
        {31, 6, {{0, 31}}, true},   // 16
        {31, 6, {{0, 15}}, false},
        {15, 6, {{0, 8}}, true},    // 8
        {15, 6, {{0, 7}}, false},
        {15, 4, {{0, 4}}, true},    // 8 halved
        {0, 0, {}, false},
    };
    for (const Row& r : rows) {
        Pair p;
        for (auto [q, d] : r.diffs) p.Differ(q, d);
        EXPECT_EQ(ns_avc::rvcScInterResidualStrong(p.src, 16, p.pred, 24, Info(1, r.a, r.b)), r.strong)
            << "A " << int(r.a) << " B " << int(r.b);
    }
}

TEST(MdScreenContent, InterResidualStrongOrsDifferencesWithinAQuadrant) {
    // 20 | 12 = 28 stays below 32 where a sum (32) would reach it.
    Pair p;
    p.Differ(1, 20, 0, 0);
    p.Differ(1, 12, 1, 0);
    EXPECT_FALSE(ns_avc::rvcScInterResidualStrong(p.src, 16, p.pred, 24, Info(1, 40, 6)));
    p.Differ(1, 33, 3, 0);  // 28 | 33 = 61
    EXPECT_TRUE(ns_avc::rvcScInterResidualStrong(p.src, 16, p.pred, 24, Info(1, 40, 6)));
    Pair q;  // three differences of 16: sum 48, OR 16
    q.Differ(0, 16, 0, 0);
    q.Differ(0, 16, 1, 0);
    q.Differ(0, 16, 2, 0);
    EXPECT_FALSE(ns_avc::rvcScInterResidualStrong(q.src, 16, q.pred, 24, Info(1, 40, 6)));
}

TEST(MdScreenContent, NoisyCopyNeedsADenseQuadrantOfSmallChanges) {
    struct Row {
        int count;   // differing samples in quadrant 2
        int value;   // their difference
        int extra;   // one more difference in quadrant 0 (0: none)
        bool noisy;
    } rows[] = {
        {32, 3, 0, true}, {31, 3, 0, false}, {64, 19, 0, true}, {64, 20, 0, false},
        {40, 3, 16, true},   // OR over the whole block: 3 | 16 = 19
        {40, 4, 16, false},  // 4 | 16 = 20
    };
    for (const Row& r : rows) {
        Pair p;
        for (int i = 0; i < r.count; ++i) p.Differ(2, r.value, i % 8, i / 8);
        if (r.extra) p.Differ(0, r.extra);
        EXPECT_EQ(ns_avc::rvcScNoisyCopy(p.src, 16, p.pred, 24), r.noisy) << r.count << " x " << r.value;
    }
    Pair spread;  // 31 in each quadrant: no single dense quadrant
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 31; ++i) spread.Differ(q, 2, i % 8, i / 8);
    EXPECT_FALSE(ns_avc::rvcScNoisyCopy(spread.src, 16, spread.pred, 24));
}

TEST(MdScreenContent, TextParametersByQpClassAndMeasures) {
    struct Row {
        int q;
        uint8_t cls, a, b;
        uint8_t aL, dL, aC, dC;
    } rows[] = {
        {30, 1, 100, 10, 32, 64, 24, 48},  // from the tables
        {30, 1, 40, 10, 19, 39, 24, 48},   // flat tolerance kept below the contrast
        {30, 1, 64, 10, 31, 63, 24, 48},
        {30, 1, 65, 10, 32, 64, 24, 48},
        {30, 2, 100, 10, 1, 2, 8, 16},     // class 2 and 3: the finest tolerances
        {30, 3, 100, 10, 1, 2, 8, 16},
        {30, 1, 80, 4, 1, 2, 8, 16},       // sparse and weak text
        {30, 1, 81, 4, 32, 64, 24, 48},
        {30, 1, 64, 8, 1, 2, 8, 16},
        {30, 1, 65, 8, 32, 64, 24, 48},
        {51, 1, 255, 9, 127, 254, 96, 192},
        {0, 1, 100, 9, 0, 0, 0, 0},
        {22, 1, 100, 9, 16, 32, 12, 24},
    };
    for (const Row& r : rows) {
        const ns_avc::rvcScTextTolerances t = ns_avc::rvcScTextParameters(r.q, Info(r.cls, r.a, r.b));
        EXPECT_EQ(t.lumaMerge, r.aL) << "QP " << r.q << " class " << int(r.cls) << " A " << int(r.a);
        EXPECT_EQ(t.lumaFlat, r.dL) << "QP " << r.q << " class " << int(r.cls) << " A " << int(r.a);
        EXPECT_EQ(t.chromaMerge, r.aC) << "QP " << r.q;
        EXPECT_EQ(t.chromaFlat, r.dC) << "QP " << r.q;
    }
}

TEST(MdScreenContent, StaticRefinementQp) {
    struct Row {
        int colocated, previous, current;
        int qp, refine;
    } rows[] = {
        {21, 26, 26, 18, 1},  // max(18, 21 - 3)
        {30, 26, 26, 27, 1},
        {20, 26, 26, 26, 0},  // 18 is only 2 below: cancelled, QP unchanged
        {18, 26, 26, 26, 0},
        {51, 10, 10, 35, 1},  // 48 limited to previous + 25
        {40, 5, 33, 30, 1},   // 37 limited to 30, still 10 below
        {22, 51, 40, 40, 0},  // 19 raised to previous - 26 = 25, above the co-located QP: cancelled
    };
    for (const Row& r : rows) {
        int refine = -1;
        EXPECT_EQ(ns_avc::rvcScStaticRefinementQp(r.colocated, r.previous, r.current, &refine), r.qp)
            << r.colocated << " " << r.previous;
        EXPECT_EQ(refine, r.refine) << r.colocated << " " << r.previous;
    }
}

TEST(MdScreenContent, CopyHintQpOffsets) {
    struct Row {
        int qp, offset, want;
    } rows[] = {
        {30, -3, 30}, {30, 0, 30}, {20, 1, 24}, {30, 1, 27}, {30, -2, 30}, {30, -1, 29}, {40, 6, 32}, {10, -2, 24},
    };
    for (const Row& r : rows) EXPECT_EQ(ns_avc::rvcScCopyHintQp(r.qp, r.offset), r.want) << r.qp << " " << r.offset;
}

TEST(MdScreenContent, CopyWindowLiesInsidePictureAndRange) {
    int32_t w[4];
    // Top-left macroblock of a 1280x720 picture, range 64.
    ns_avc::rvcScCopyWindow(0, 0, 1280, 720, 64, w);
    EXPECT_EQ(w[0], 19);
    EXPECT_EQ(w[1], 64 - 19);
    EXPECT_EQ(w[2], 19);
    EXPECT_EQ(w[3], 45);
    // Interior: the range on every side.
    ns_avc::rvcScCopyWindow(20, 20, 1280, 720, 64, w);
    EXPECT_EQ(w[0], -45);
    EXPECT_EQ(w[1], 45);
    // Last column and row: nothing right of or below it.
    ns_avc::rvcScCopyWindow(79, 44, 1280, 720, 64, w);
    EXPECT_EQ(w[1], -19);
    EXPECT_EQ(w[3], -19);
    EXPECT_EQ(w[0], -45);
    // Second column: 16 samples to the left, the bound 19 inside it.
    ns_avc::rvcScCopyWindow(1, 1, 1280, 720, 64, w);
    EXPECT_EQ(w[0], 3);
    EXPECT_EQ(w[2], 3);
}

struct Blocks {
    uint8_t y[16 * 16], cb[8 * 8], cr[8 * 8];
    explicit Blocks(uint8_t v) {
        std::memset(y, v, sizeof(y));
        std::memset(cb, 100, sizeof(cb));
        std::memset(cr, 150, sizeof(cr));
    }
    ns_avc::rvcScCopyBlock View() const { return {y, 16, cb, cr, 8}; }
};

uint32_t Sad(const Blocks& a, const Blocks& b) {
    uint32_t s = 0;
    for (int i = 0; i < 256; ++i) s += uint32_t(std::abs(int(a.y[i]) - int(b.y[i])));
    return s;
}

TEST(MdScreenContent, CopyMatchByTolerance) {
    const Blocks src(90);
    struct Row {
        int lumaDiffs;   // samples off by lumaStep
        int lumaStep;
        int chromaStep;  // one Cr sample off by this
        int tolerance;
        bool match;
    } rows[] = {
        {0, 0, 0, 0, true},     {0, 0, 1, 0, false},   {1, 1, 0, 0, false},
        {1, 1, 0, 1, true},     {255, 1, 0, 1, true},  {256, 1, 0, 1, false},  // SAD 256 is too much
        {1, 2, 0, 1, false},    {1, 2, 0, 2, true},    {127, 2, 0, 2, true},   {128, 2, 0, 2, false},
        {0, 0, 1, 1, true},     {0, 0, 2, 1, false},   {10, 1, 2, 2, true},    {10, 1, 3, 2, false},
        {1, 3, 0, 2, false},
    };
    for (const Row& r : rows) {
        Blocks cand(90);
        for (int i = 0; i < r.lumaDiffs; ++i) cand.y[i] = uint8_t(90 + (i % 2 ? r.lumaStep : -r.lumaStep));
        cand.cr[37] = uint8_t(150 + r.chromaStep);
        EXPECT_EQ(ns_avc::rvcScCopyMatches(src.View(), cand.View(), Sad(src, cand), r.tolerance), r.match)
            << r.lumaDiffs << " x " << r.lumaStep << " chroma " << r.chromaStep << " tol " << r.tolerance;
    }
}

TEST(MdScreenContent, EarlySkipRules) {
    struct Row {
        int bgd, match, tolerance, staticFromRef, refine;
        bool skip;
        int early;
    } rows[] = {
        {0, -1, 0, 0, 0, false, 0},  // no match map
        {0, 1, 0, 0, 0, true, 1},    // matched in place
        {0, 2, 0, 0, 0, true, 0},    // matched displaced: coded at its vector
        {0, 1, 1, 0, 0, false, 0},   // inexact matching never skips without the background analysis
        {0, 2, 2, 0, 0, false, 0},
        {0, 0, 0, 0, 0, false, 0},
        {0, 1, 0, 0, 1, false, 0},   // a planned refinement is coded finer, not skipped
        {1, 1, 1, 1, 0, true, 1},
        {1, 1, 0, 0, 0, false, 0},   // background analysis says not static
        {1, -1, 0, 1, 0, true, 0},
        {1, 0, 0, 1, 0, false, 0},
    };
    for (const Row& r : rows) {
        ns_avc::rvcScEarlySkipInput in;
        in.backgroundMode = r.bgd;
        in.matchValue = r.match;
        in.matchTolerance = r.tolerance;
        in.staticFromRef = r.staticFromRef;
        in.staticRefine = r.refine;
        int32_t early = 0;
        EXPECT_EQ(ns_avc::rvcScTryEarlySkip(in, &early), r.skip)
            << r.bgd << " " << r.match << " " << r.tolerance << " " << r.staticFromRef << " " << r.refine;
        EXPECT_EQ(early, r.early);
    }
}

}  // namespace
