// Intra prediction: every kernel slot, for every mode and every neighbour
// availability the mode allows, against the sample oracle written from the
// standard's formulas (random neighbours and extreme ones that drive the
// plane modes out of range); the caller rules for missing top-right samples
// and the DC variants; a few known answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "codec/avc/intra_pred.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/avc/pixel_oracle_support.h"

namespace {

using namespace ns_avc;

// The work buffer of stride 32: one row above the block, 16 rows, one column left.
struct Work {
    std::array<uint8_t, 32 * 17> buf{};
    uint8_t* src() { return buf.data() + 32 + 1; }
    // Neighbours: corner, top[16] (8..15 are the top-right of an 8x8 block,
    // 4..7 of a 4x4 block), left[16].
    void Set(int corner, const std::vector<int>& top, const std::vector<int>& left) {
        src()[-33] = uint8_t(corner);
        for (int x = 0; x < 16; ++x) src()[-32 + x] = uint8_t(top[x]);
        for (int y = 0; y < 16; ++y) src()[32 * y - 1] = uint8_t(left[y]);
    }
};

struct Case {
    int block, mode, t, l, tl, tr;
    int corner;
    std::vector<int> top, left;
    size_t answer;
};

// Which neighbours a mode needs: bit 0 top, 1 left, 4 top-left.
int Needs(int block, int mode) {
    if (block == 4 || block == 8) {
        static constexpr int kNeeds[9] = {1, 2, 0, 1, 0x13, 0x13, 0x13, 1, 2};
        return kNeeds[mode];
    }
    if (block == 16) {
        static constexpr int kNeeds[4] = {1, 2, 0, 0x13};
        return kNeeds[mode];
    }
    static constexpr int kNeeds[4] = {0, 2, 1, 0x13};  // chroma DC, H, V, plane
    return kNeeds[mode];
}

std::vector<Case> MakeCases(avc_test::PixelOracle& oracle) {
    std::mt19937 rng(30131);
    std::vector<Case> cases;
    for (int block : {4, 8, 16, 2}) {
        const int modes = (block == 4 || block == 8) ? 9 : 4;
        for (int mode = 0; mode < modes; ++mode)
            for (int avail = 0; avail < 16; ++avail) {
                const int t = avail & 1, l = (avail >> 1) & 1, tl = (avail >> 2) & 1, tr = (avail >> 3) & 1;
                if ((tr && !t) || (tl && !(t && l) && block != 8)) continue;
                const int needs = Needs(block, mode);
                if ((needs & 1 && !t) || (needs & 2 && !l) || (needs & 0x10 && !tl)) continue;
                if (block != 4 && block != 8 && tr) continue;  // no top-right for 16x16 and chroma
                for (int content = 0; content < 6; ++content) {
                    Case c{block, mode, t, l, tl, tr, 0, std::vector<int>(16), std::vector<int>(16), 0};
                    auto sample = [&](int i) {
                        switch (content) {
                            case 0: return int(rng() % 256);
                            case 1: return i < 8 ? 0 : 255;  // steepest rise
                            case 2: return i < 8 ? 255 : 0;  // steepest fall
                            case 3: return int(rng() % 2) * 255;
                            case 4: return 200 + int(rng() % 56);
                            default: return int(rng() % 40);
                        }
                    };
                    c.corner = content == 1 ? 0 : content == 2 ? 255 : int(rng() % 256);
                    for (int i = 0; i < 16; ++i) c.top[i] = sample(i), c.left[i] = sample(i);
                    if (content == 2)
                        for (int i = 0; i < 16; ++i) c.left[i] = 255 - c.left[i];
                    std::vector<int> v = {block, mode, t, l, tl, tr, c.corner};
                    v.insert(v.end(), c.top.begin(), c.top.end());
                    v.insert(v.end(), c.left.begin(), c.left.end());
                    c.answer = oracle.Add("intra", v);
                    cases.push_back(std::move(c));
                }
            }
    }
    return cases;
}

std::string Describe(const Case& c) {
    return "block " + std::to_string(c.block) + " mode " + std::to_string(c.mode) + " t" + std::to_string(c.t) +
           " l" + std::to_string(c.l) + " tl" + std::to_string(c.tl) + " tr" + std::to_string(c.tr);
}

TEST(IntraPred, EveryKernelAgreesWithTheOracle) {
    avc_test::PixelOracle oracle;
    const std::vector<Case> cases = MakeCases(oracle);
    ASSERT_TRUE(oracle.Run());
    rvcCIntraPred pred(7, 0);
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        const std::vector<int>& want = oracle.Answer(c.answer);
        const uint32_t availMask = uint32_t(c.t) | uint32_t(c.l) << 1 | uint32_t(c.tl) << 4 | uint32_t(c.tr) << 5;
        Work w;
        for (auto& b : w.buf) b = uint8_t(rng());
        w.Set(c.corner, c.top, c.left);
        std::vector<uint8_t> got;
        if (c.block == 4) {
            // The caller fills a missing top-right with p[3, -1].
            if (c.t && !c.tr)
                for (int x = 4; x < 8; ++x) w.src()[-32 + x] = w.src()[-32 + 3];
            const int slot = c.mode == 2 ? rvcIntraDc4x4Slot(availMask) : c.mode;
            got.resize(16);
            pred.Predict4x4(slot, got.data(), w.src());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c);
        } else if (c.block == 8) {
            const int slot = c.mode == 2 ? rvcIntraDc4x4Slot(availMask) : c.mode;
            // Without the top-right flag the kernels substitute themselves:
            // the samples there stay random here.
            got.resize(64);
            pred.Predict8x8WithRefs(slot, got.data(), nullptr, availMask, w.src());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c) << " (combined)";
            std::fill(got.begin(), got.end(), 0);
            pred.Predict8x8Filtered(got.data(), availMask, slot, w.src());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c) << " (own scratch)";
            // Filtering alone, then prediction from the filtered array.
            std::array<uint8_t, 33> refs{};
            const int kind = (c.t && c.l && c.tl) ? 4 : (c.t && c.l) ? 3 : c.l ? 2 : c.t ? 1 : 0;
            pred.FilterRefs8x8(kind, refs.data(), availMask, w.src());
            std::fill(got.begin(), got.end(), 0);
            pred.Predict8x8FromRefs(slot, got.data(), refs.data());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c) << " (from refs)";
            if (c.l) {
                EXPECT_EQ(refs[6], refs[7]);
            }
            if (c.t) {
                EXPECT_EQ(refs[32], refs[31]);
            }
        } else if (c.block == 16) {
            const int mode = c.mode == 2 ? rvcIntraDc16x16Mode(availMask) : c.mode;
            got.resize(256);
            pred.Predict16x16(mode, got.data(), w.src());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c);
            std::vector<uint8_t> picture(40 * 16, 0xAA);
            pred.Predict16x16Strided(mode, picture.data() + 3, 40, w.src());
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) ASSERT_EQ(picture[40 * y + 3 + x], want[16 * y + x]) << Describe(c);
            EXPECT_EQ(picture[2], 0xAA);
            EXPECT_EQ(picture[19], 0xAA);
        } else {
            const int mode = c.mode == 0 ? rvcIntraDcChromaMode(availMask) : c.mode;
            got.resize(64);
            pred.PredictChroma(mode, got.data(), w.src());
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), want) << Describe(c);
            std::vector<uint8_t> picture(24 * 8, 0xAA);
            pred.PredictChromaStrided(mode, picture.data() + 1, 24, w.src());
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) ASSERT_EQ(picture[24 * y + 1 + x], want[8 * y + x]) << Describe(c);
            EXPECT_EQ(picture[9], 0xAA);
        }
    }
}

TEST(IntraPred, KnownAnswers) {
    rvcCIntraPred pred(0, 0);
    Work w;
    w.Set(50, std::vector<int>(16, 10), std::vector<int>(16, 20));
    uint8_t out[256];
    struct Row {
        const char* what;
        int kind;  // 0 4x4 slot, 1 8x8 slot, 2 16x16 mode, 3 chroma mode
        int slot;
        int want;  // every sample
    };
    const Row rows[] = {
        {"4x4 DC of both sides", 0, 2, (40 + 80 + 4) >> 3},
        {"4x4 DC left only", 0, 9, 20},
        {"4x4 DC top only", 0, 10, 10},
        {"4x4 DC of nothing", 0, 11, 128},
        {"8x8 DC of nothing", 1, 11, 128},
        {"16x16 DC of both sides", 2, 2, (160 + 320 + 16) >> 5},
        {"16x16 DC of nothing", 2, 6, 128},
        {"chroma DC of nothing", 3, 6, 128},
    };
    for (const Row& r : rows) {
        const int n = r.kind == 0 ? 16 : r.kind == 2 ? 256 : 64;
        if (r.kind == 0) pred.Predict4x4(r.slot, out, w.src());
        if (r.kind == 1) pred.Predict8x8WithRefs(r.slot, out, nullptr, 0, w.src());
        if (r.kind == 2) pred.Predict16x16(r.slot, out, w.src());
        if (r.kind == 3) pred.PredictChroma(r.slot, out, w.src());
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], r.want) << r.what;
    }
    // Chroma DC from the top only: columns 0-3 from top 0-3, 4-7 from top 4-7, on every row.
    std::vector<int> top(16);
    for (int i = 0; i < 16; ++i) top[i] = i < 4 ? 40 : 80;
    w.Set(0, top, std::vector<int>(16, 0));
    pred.PredictChroma(5, out, w.src());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(out[8 * y + x], x < 4 ? 40 : 80);
    // A 4x4 Diagonal_Down_Left without top-right, after the caller's fill,
    // reads p[3, -1] for positions beyond the top row.
    for (int i = 0; i < 16; ++i) top[i] = i < 4 ? 4 * i : 200;
    w.Set(0, top, std::vector<int>(16, 0));
    for (int x = 4; x < 8; ++x) w.src()[-32 + x] = w.src()[-32 + 3];
    pred.Predict4x4(3, out, w.src());
    EXPECT_EQ(out[15], 12);                       // (p6 + 3 p7 + 2) >> 2 with both 12
    EXPECT_EQ(out[2], (8 + 2 * 12 + 12 + 2) >> 2);  // x + y = 2 reaches p[4, -1]
}

TEST(IntraPred, DcVariantsFollowTheMask) {
    EXPECT_EQ(rvcIntraDc4x4Slot(0x33), 2);
    EXPECT_EQ(rvcIntraDc4x4Slot(0x21), 10);
    EXPECT_EQ(rvcIntraDc4x4Slot(0x02), 9);
    EXPECT_EQ(rvcIntraDc4x4Slot(0x30), 11);
    EXPECT_EQ(rvcIntraDc16x16Mode(3), 2);
    EXPECT_EQ(rvcIntraDc16x16Mode(1), 5);
    EXPECT_EQ(rvcIntraDc16x16Mode(2), 4);
    EXPECT_EQ(rvcIntraDc16x16Mode(0), 6);
    EXPECT_EQ(rvcIntraDcChromaMode(3), 0);
    EXPECT_EQ(rvcIntraDcChromaMode(1), 5);
}

// The levels this processor runs: rows 0 .. the level of its CPU word.
std::vector<uint32_t> LevelsHere() {
    std::vector<uint32_t> levels;
    for (uint32_t l = 0; l <= rvcIntraLevel(ns_util::rvc_detect_cpu_flags()); ++l) levels.push_back(l);
    return levels;
}

// A neighbour buffer as the vector forms need it: the row above the block
// 16-byte aligned and readable bytes left of the left column.
struct AlignedWork {
    alignas(32) uint8_t buf[32 * 19] = {};
    uint8_t* src() { return buf + 64; }
    void Set(int corner, const std::vector<int>& top, const std::vector<int>& left) {
        src()[-33] = uint8_t(corner);
        for (int x = 0; x < 16; ++x) src()[-32 + x] = uint8_t(top[x]);
        for (int y = 0; y < 16; ++y) src()[32 * y - 1] = uint8_t(left[y]);
    }
};

int Clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Plane prediction driven to both ends of the sample range, written out as
// the standard states it (8.3.3.4 and 8.3.4.4), at every level: the 16x16
// case has b = c = 717, the chroma case b = 1355.
TEST(IntraPred, PlaneAtTheClipLimitsAtEveryLevel) {
    std::vector<int> ramp16(16), ramp8(16, 0);
    for (int i = 0; i < 16; ++i) ramp16[i] = i < 8 ? 0 : 255;
    for (int i = 4; i < 8; ++i) ramp8[i] = 255;
    for (uint32_t level : LevelsHere()) {
        const rvcIntraKernelRow& row = rvc_intra_level_table(level);
        {
            AlignedWork w;
            w.Set(0, ramp16, ramp16);
            int H = 0, V = 0;
            auto p = [&](int i) { return i < 0 ? 0 : ramp16[size_t(i)]; };  // index -1 is the corner
            for (int x = 0; x < 8; ++x) H += (x + 1) * (p(8 + x) - p(6 - x));
            for (int y = 0; y < 8; ++y) V += (y + 1) * (p(8 + y) - p(6 - y));
            const int a = 16 * (ramp16[15] + ramp16[15]), b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
            ASSERT_EQ(b, 717);
            alignas(32) uint8_t blk[256];
            std::vector<uint8_t> picture(40 * 16, 0xAA);
            row.Pred16x16Blk[3](blk, w.src());
            row.Pred16x16[3](picture.data() + 5, 40, w.src());
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int want = Clip255((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
                    ASSERT_EQ(blk[16 * y + x], want) << "level " << level << " at " << x << "," << y;
                    ASSERT_EQ(picture[size_t(40 * y + 5 + x)], want) << "level " << level << " at " << x << "," << y;
                }
            EXPECT_EQ(blk[0], 0);
            EXPECT_EQ(blk[255], 255);
        }
        {
            AlignedWork w;
            w.Set(0, ramp8, std::vector<int>(16, 0));
            int H = 0;
            auto p = [&](int i) { return i < 0 ? 0 : ramp8[size_t(i)]; };
            for (int x = 0; x < 4; ++x) H += (x + 1) * (p(4 + x) - p(2 - x));
            const int a = 16 * (0 + ramp8[7]), b = (34 * H + 32) >> 6, c = 0;
            ASSERT_EQ(b, 1355);
            alignas(32) uint8_t blk[64];
            std::vector<uint8_t> picture(24 * 8, 0xAA);
            row.PredChromaBlk[3](blk, w.src());
            row.PredChroma[3](picture.data() + 1, 24, w.src());
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int want = Clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
                    ASSERT_EQ(blk[8 * y + x], want) << "level " << level << " at " << x << "," << y;
                    ASSERT_EQ(picture[size_t(24 * y + 1 + x)], want) << "level " << level << " at " << x << "," << y;
                }
            EXPECT_EQ(blk[0], 0);
            EXPECT_EQ(blk[7], 255);
        }
    }
}

// Each 8x8 filter writes only its part of the filtered edge: none nothing,
// top e[16..31] (and e[32] in the plain form), left e[6..14] (e[6] always,
// which the horizontal-up forms read), both of those, and the corner e[15]
// only with all three neighbours; at every level.
TEST(IntraPred, EdgeFiltersWriteOnlyTheirPartOfTheEdge) {
    struct Kind {
        int position;
        IntraAvail avail;
        int from, to;    // written range besides the corner and e[32]
        int from2, to2;  // a second written range (or empty)
        bool corner;
    };
    const Kind kinds[] = {
        {0, 0x00, 0, -1, 0, -1, false},  {1, 0x21, 16, 31, 0, -1, false}, {2, 0x02, 6, 14, 0, -1, false},
        {3, 0x23, 6, 14, 16, 31, false}, {4, 0x33, 6, 14, 16, 31, true},
    };
    AlignedWork w;
    std::mt19937 rng(11);
    for (int i = 0; i < 32 * 19; ++i) w.buf[i] = uint8_t(rng());
    for (uint32_t level : LevelsHere()) {
        const rvcIntraKernelRow& row = rvc_intra_level_table(level);
        for (const Kind& k : kinds) {
            alignas(16) uint8_t area[48];
            std::memset(area, 0xEE, sizeof area);
            uint8_t* e = area;  // e[16] 16-byte aligned
            row.FilterEdge8x8[k.position](e, k.avail, w.src());
            for (int i = 0; i < 32; ++i) {
                const bool written =
                    (i >= k.from && i <= k.to) || (i >= k.from2 && i <= k.to2) || (i == 15 && k.corner);
                if (!written) {
                    EXPECT_EQ(e[i], 0xEE) << "level " << level << " filter " << k.position << " wrote e[" << i << "]";
                }
            }
            if (k.from == 6 || k.from2 == 6) {
                EXPECT_EQ(e[6], e[7]) << "level " << level << " filter " << k.position;
            }
            // e[32] repeats e[31] in the plain filters; no predictor reads it.
            if (level == 0 && (k.from == 16 || k.from2 == 16)) {
                EXPECT_EQ(e[32], e[31]) << "filter " << k.position;
            }
            if (k.from != 16 && k.from2 != 16) {
                EXPECT_EQ(e[32], 0xEE) << "level " << level << " filter " << k.position;
            }
        }
    }
}

// The level counts SSE2, SSSE3 and AVX2 only while they nest, so a word
// never selects a row whose instructions it lacks (SSE2 and AVX2 without
// SSSE3 stays at the SSE2 row); the object holds the row of its level.
TEST(IntraPred, LevelCountsNestedLevelsOnly) {
    struct Case {
        uint32_t word;
        uint8_t level;
    };
    const Case cases[] = {
        {0x0, 0},         {0x1, 1}, {0x1 | 0x4, 2}, {0x1 | 0x4 | 0x100, 3}, {0x1 | 0x4 | 0x8 | 0x10 | 0x100, 3},
        {0x1 | 0x100, 1}, {0x4, 0}, {0x100, 0},     {0x4 | 0x100, 0},       {0x2 | 0x40, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rvcIntraLevel(c.word), c.level) << std::hex << c.word;
        const rvcCIntraPred pred(0, c.word);
        EXPECT_EQ(pred.level(), c.level) << std::hex << c.word;
        EXPECT_EQ(std::memcmp(&pred.kernels(), &rvc_intra_level_table(c.level), sizeof(rvcIntraKernelRow)), 0)
            << std::hex << c.word;
    }
}

}  // namespace
