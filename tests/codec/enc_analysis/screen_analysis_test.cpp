// Screen analysis: CRC-32C against its check value and against ISA-L, copy
// vectors to identical earlier blocks (confirmed by SAD 0) with exact copy
// counts over eight ranges on worker threads, scrolled text, the placement
// rule, sources across macroblock borders and disabled small ranges.
#include <gtest/gtest.h>

#include <isa-l/crc.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/enc_analysis/screen_analysis.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;

TEST(ScreenAnalysis, Crc32cCheckValueAndIsal) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(rvcCrc32c(check, 9), 0xE3069283u);
    // ISA-L's start value and final complement, matched once on the check value.
    uint8_t buf[9];
    std::memcpy(buf, check, 9);
    const uint32_t plain = crc32_iscsi(buf, 9, 0xFFFFFFFFu);
    const bool complemented = plain != 0xE3069283u;
    ASSERT_EQ(complemented ? ~plain : plain, 0xE3069283u);
    std::mt19937 rng(8);
    std::vector<uint8_t> picture(48 * 40);
    for (auto& v : picture) v = uint8_t(rng());
    for (int y = 0; y + 16 <= 40; y += 3)
        for (int x = 0; x + 16 <= 48; x += 5) {
            uint8_t block[256];
            for (int r = 0; r < 16; ++r) std::memcpy(block + 16 * r, &picture[size_t((y + r) * 48 + x)], 16);
            const uint32_t isal = crc32_iscsi(block, 256, 0xFFFFFFFFu);
            ASSERT_EQ(rvcBlockHash16(&picture[size_t(y * 48 + x)], 48), complemented ? ~isal : isal);
        }
}

// The core's three hash slots by CPU word: the SSE4.2 forms exactly when
// bit 0x10 is set, whatever else the word holds.
TEST(ScreenAnalysis, CoreHashSlotsFollowTheSse42Bit) {
    const struct {
        uint32_t word;
        bool sse42;
    } words[] = {
        {0, false},
        {ns_util::cpuflag::sse2 | ns_util::cpuflag::ssse3 | ns_util::cpuflag::sse41, false},
        {ns_util::cpuflag::sse42, true},
        {ns_util::cpuflag::sse2 | ns_util::cpuflag::sse41 | ns_util::cpuflag::sse42 | ns_util::cpuflag::avx2, true},
        {ns_util::cpuflag::avx2, false},
    };
    for (const auto& w : words) {
        ns_util::rvcResult err = -1;
        std::unique_ptr<rvcCScreenAnalyzeCore> core(
            rvcCreateScreenAnalyzeCore(1, &err, w.word, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(err, 0);
        if (w.sse42) {
            EXPECT_EQ(core->kernel0, &rvcCScreenAnalyzeCore_kernel0_sse42) << w.word;
            EXPECT_EQ(core->kernel1, &rvcCScreenAnalyzeCore_kernel1_sse42) << w.word;
            EXPECT_EQ(core->kernel2, &rvcCScreenAnalyzeCore_kernel2_sse42) << w.word;
        } else {
            EXPECT_EQ(core->kernel0, &rvcCScreenAnalyzeCore_kernel0_c) << w.word;
            EXPECT_EQ(core->kernel1, &rvcCScreenAnalyzeCore_kernel1_c) << w.word;
            EXPECT_EQ(core->kernel2, &rvcCScreenAnalyzeCore_kernel2_c) << w.word;
        }
        // The core's byte table is the reflected Castagnoli table.
        EXPECT_EQ(core->crc_table()[1], 0xF26B8303u);
        EXPECT_EQ(core->crc_table()[128], 0x82F63B78u);
    }
}

// Every form of the one-block slot gives the same entry for the same block,
// and a block that differs from it in a single sample (any position, any
// changed value) gets a different hash; the entry's bucket is counted.
TEST(ScreenAnalysis, BlockHashSlotSeparatesSingleSampleChanges) {
    uint32_t table[256];
    rvcFillCrc32cTable(table);
    std::vector<rvcScHashBlockKernel> forms = {rvcCScreenAnalyzeCore_kernel1_c};
    if (ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse42) forms.push_back(rvcCScreenAnalyzeCore_kernel1_sse42);
    std::mt19937 rng(77);
    std::vector<uint8_t> block(16 * 21);
    for (auto& v : block) v = uint8_t(rng());
    for (const auto form : forms) {
        std::vector<uint32_t> histogram(32768, 0);
        rvcScHashEntry base{};
        form(block.data(), 21, &base, histogram.data(), table);
        const uint32_t want = rvcBlockHash16(block.data(), 21);
        ASSERT_EQ(base.bucket, want & 0x7FFF);
        ASSERT_EQ(base.rest, want >> 15);
        EXPECT_EQ(histogram[base.bucket], 1u);
        for (int pos = 0; pos < 256; ++pos) {
            const size_t at = size_t((pos / 16) * 21 + pos % 16);
            const uint8_t keep = block[at];
            for (int delta : {1, 2, 128, 255, int(rng() % 254) + 1}) {
                block[at] = uint8_t(keep + delta);
                rvcScHashEntry changed{};
                form(block.data(), 21, &changed, histogram.data(), table);
                ASSERT_TRUE(changed.bucket != base.bucket || changed.rest != base.rest) << pos << " " << delta;
            }
            block[at] = keep;
        }
    }
}

struct Rig {
    int w, h;  // macroblocks
    std::vector<uint8_t> luma, map;
    const uint8_t* mapPtr;
    ns_util::rvcCThreadMgrWrapper wrapper;
    rvcCEncDistortion dist{0};
    std::unique_ptr<rvcCScreenMeAnalyze> sa;
    Rig(int w_, int h_, int threads) : w(w_), h(h_), luma(size_t(256 * w_ * h_)), map(size_t(w_ * h_), 1) {
        mapPtr = map.data();
        std::mt19937 rng(uint32_t(w * 131 + h));
        for (auto& v : luma) v = uint8_t(rng());
        wrapper.SetCoresForTest(8);
        wrapper.ThreadsForJob(threads, ns_util::rvcPackSize(16, 16),
                              ns_util::rvcPackSize(uint32_t(16 * w), uint32_t(16 * h)));
        ns_util::rvcResult r = 0;
        wrapper.Acquire(threads, &r);
        sa = std::make_unique<rvcCScreenMeAnalyze>(&wrapper, &dist, &mapPtr, 0, 4);
    }
    uint8_t* At(int x, int y) { return &luma[size_t(y * 16 * w + x)]; }
    void Copy(int dx, int dy, int sx, int sy) {
        for (int r = 0; r < 16; ++r) std::memmove(At(dx, dy + r), At(sx, sy + r), 16);
    }
    const rvcScMbResult& Mb(int col, int row) const { return sa->result()[row * w + col]; }
    ns_util::rvcResult Run() { return sa->Run(luma.data(), 16 * w, 1); }
};

TEST(ScreenAnalysis, RepeatedGlyphsOverEightRanges) {
    // 8 columns, 80 rows: eight ranges of ten rows, all enabled, searched in
    // parallel; every copy is of a block in an earlier range or earlier row.
    Rig rig(8, 80, 8);
    ASSERT_EQ(rig.sa->SetThreadMode(1), 0);
    ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
    ASSERT_EQ(rig.sa->range_count(), 8);
    // The glyph: macroblock (1, 0); copies in every later range at column 3.
    for (int row = 10; row < 80; row += 10) rig.Copy(16 * 3, 16 * row, 16, 0);
    // And one two columns to the right of an original on the same row.
    rig.Copy(16 * 6, 16 * 5, 16 * 4, 16 * 5);
    ASSERT_EQ(rig.Run(), 0);
    // The first copy points at the glyph in the range above; every later one
    // at the copy nearest to it, ten rows up.
    EXPECT_EQ(rig.Mb(3, 10).dx, -32);
    EXPECT_EQ(rig.Mb(3, 10).dy, -160);
    for (int row = 20; row < 80; row += 10) {
        EXPECT_EQ(rig.Mb(3, row).dx, 0) << row;
        EXPECT_EQ(rig.Mb(3, row).dy, -160) << row;
        EXPECT_EQ(rig.Mb(3, row - 10).ref_count, 1) << row;
    }
    EXPECT_EQ(rig.Mb(3, 70).ref_count, 0);
    EXPECT_EQ(rig.Mb(1, 0).ref_count, 1);
    EXPECT_EQ(rig.Mb(6, 5).dx, -32);
    EXPECT_EQ(rig.Mb(6, 5).dy, 0);
    EXPECT_EQ(rig.Mb(4, 5).ref_count, 1);
    // Everything else has no vector; confirm every vector by comparing samples.
    int vectors = 0;
    for (int row = 0; row < rig.h; ++row)
        for (int col = 0; col < rig.w; ++col) {
            const auto& m = rig.Mb(col, row);
            if (m.dx == 0 && m.dy == 0) continue;
            ++vectors;
            for (int r = 0; r < 16; ++r)
                ASSERT_EQ(std::memcmp(rig.At(16 * col, 16 * row + r), rig.At(16 * col + m.dx, 16 * row + m.dy + r), 16),
                          0);
        }
    EXPECT_EQ(vectors, 8);
}

TEST(ScreenAnalysis, ScrolledTextAndPlacement) {
    Rig rig(6, 12, 1);
    ASSERT_EQ(rig.sa->SetThreadMode(1), 0);
    ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
    // Rows 4..11 repeat rows 2..9: text scrolled by 32 lines.
    for (int y = 16 * 4; y < 16 * 12; ++y) std::memcpy(rig.At(0, y), rig.At(0, y - 32), size_t(16 * rig.w));
    // A block identical to one 16 samples to its right (later in the scan): not a source.
    rig.Copy(16 * 2, 16 * 1, 16 * 3, 16 * 1);
    ASSERT_EQ(rig.Run(), 0);
    for (int row = 4; row < 12; ++row)
        for (int col = 0; col < rig.w; ++col) {
            EXPECT_EQ(rig.Mb(col, row).dx, 0) << col << "," << row;
            EXPECT_EQ(rig.Mb(col, row).dy, -32) << col << "," << row;
        }
    EXPECT_EQ(rig.Mb(2, 1).dx, 0);
    EXPECT_EQ(rig.Mb(2, 1).dy, 0);
    EXPECT_EQ(rig.Mb(3, 1).dx, -16);  // the later copy points back to it
}

TEST(ScreenAnalysis, SourceAcrossMacroblockBordersCountsFour) {
    Rig rig(6, 12, 1);
    ASSERT_EQ(rig.sa->SetThreadMode(1), 0);
    ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
    rig.Copy(16 * 4, 16 * 9, 16 * 1 + 8, 16 * 2 + 8);
    ASSERT_EQ(rig.Run(), 0);
    EXPECT_EQ(rig.Mb(4, 9).dx, 16 * 1 + 8 - 64);
    EXPECT_EQ(rig.Mb(4, 9).dy, 16 * 2 + 8 - 144);
    EXPECT_EQ(rig.Mb(1, 2).ref_count, 1);
    EXPECT_EQ(rig.Mb(2, 2).ref_count, 1);
    EXPECT_EQ(rig.Mb(1, 3).ref_count, 1);
    EXPECT_EQ(rig.Mb(2, 3).ref_count, 1);
}

TEST(ScreenAnalysis, SmallRangesAndSwitchingOff) {
    Rig rig(20, 12, 2);
    ASSERT_EQ(rig.sa->SetThreadMode(2), 0);  // independent, two ranges of six rows
    ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
    EXPECT_EQ(rig.sa->range_count(), 2);
    EXPECT_FALSE(rig.sa->core(0)->enabled());
    EXPECT_FALSE(rig.sa->core(1)->enabled());
    rig.Copy(16 * 5, 16 * 8, 16 * 1, 16 * 1);
    ASSERT_EQ(rig.Run(), 0);
    for (int m = 0; m < rig.w * rig.h; ++m) {
        ASSERT_EQ(rig.sa->result()[m].dx, 0);
        ASSERT_EQ(rig.sa->result()[m].ref_count, 0);
    }
    EXPECT_EQ(rig.sa->Run(rig.luma.data(), 16 * rig.w, 0), 0);
    EXPECT_EQ(rig.sa->result(), nullptr);
    EXPECT_EQ(rig.sa->SetThreadMode(12), 0);  // clamped to the eight cores
    ns_util::rvcCThreadMgrWrapper none;
    rvcCEncDistortion d(0);
    const uint8_t* m = nullptr;
    rvcCScreenMeAnalyze lonely(&none, &d, &m, 0, 1);
    EXPECT_EQ(static_cast<uint32_t>(lonely.SetThreadMode(1)), 0xF7E0FFBFu);
}

// Two candidates at the same distance from the prediction (none here, so
// (0, 0)): the one stored earlier in the bucket (earlier macroblock, then
// earlier position) wins, whichever placement rule admits it.
TEST(ScreenAnalysis, EqualDistancesKeepTheEarlierBucketItem) {
    const struct {
        int ax, ay, bx, by;  // the two copies of macroblock (2, 3)
        int dx, dy;          // the vector found
    } cases[] = {
        // Left on rows not below at (-19, -5) in macroblock 12, above at (3, -21) in macroblock 8: distance 24.
        {13, 43, 35, 27, 3, -21},
        // Above-left (-20, -20) in macroblock 6, above-right (20, -20) in macroblock 9: distance 40.
        {12, 28, 52, 28, -20, -20},
    };
    for (const auto& c : cases) {
        Rig rig(6, 12, 1);
        ASSERT_EQ(rig.sa->SetThreadMode(1), 0);
        ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
        rig.Copy(c.ax, c.ay, 32, 48);
        rig.Copy(c.bx, c.by, 32, 48);
        ASSERT_EQ(rig.Run(), 0);
        EXPECT_EQ(rig.Mb(2, 3).dx, c.dx) << c.ax;
        EXPECT_EQ(rig.Mb(2, 3).dy, c.dy) << c.ax;
    }
}

// Shared mode, two ranges of ten rows: a macroblock of the lower range
// whose only identical block is a lone item of the upper range's bucket
// still finds it (a bucket of one item is skipped only in the macroblock's
// own range, where that item is the macroblock itself).
TEST(ScreenAnalysis, LoneSourceInTheRangeAboveIsFound) {
    Rig rig(4, 20, 2);
    ASSERT_EQ(rig.sa->SetThreadMode(1), 0);
    ASSERT_EQ(rig.sa->Setup(1, rig.w, rig.h), 0);
    ASSERT_EQ(rig.sa->range_count(), 2);
    ASSERT_TRUE(rig.sa->core(0)->enabled());
    ASSERT_TRUE(rig.sa->core(1)->enabled());
    rig.Copy(48, 160, 16, 0);
    std::fill(rig.map.begin(), rig.map.end(), uint8_t{0});
    rig.map[1] = 1;           // the source, macroblock (1, 0): its 256 positions hashed
    rig.map[10 * 4 + 3] = 1;  // the copy, macroblock (3, 10): last column, its top-left alone
    // The source's bucket holds no other position of macroblock (1, 0).
    const uint32_t source = rvcBlockHash16(rig.At(16, 0), 16 * rig.w) & 0x7FFF;
    for (int y = 0; y < 16; ++y)
        for (int x = 16; x < 32; ++x)
            if (x != 16 || y != 0) {
                ASSERT_NE(rvcBlockHash16(rig.At(x, y), 16 * rig.w) & 0x7FFF, source) << x << "," << y;
            }
    ASSERT_EQ(rig.Run(), 0);
    EXPECT_EQ(rig.Mb(3, 10).dx, -32);
    EXPECT_EQ(rig.Mb(3, 10).dy, -160);
    EXPECT_EQ(rig.Mb(1, 0).ref_count, 1);
}

// One core over a 4 x 3 macroblock picture: the neighbour rule of the
// prediction and the placement rule with the limits of the last searched
// macroblock.
TEST(ScreenAnalysis, CorePredictionAndPlacementRules) {
    const int w = 4, h = 3, mbs = w * h;
    std::vector<uint8_t> luma(size_t(256 * mbs)), map(size_t(mbs), 1);
    std::mt19937 rng(21);
    for (auto& v : luma) v = uint8_t(rng());
    // Macroblock (3, 2) repeats macroblock (0, 0).
    for (int r = 0; r < 16; ++r) std::memcpy(&luma[size_t((32 + r) * 64 + 48)], &luma[size_t(r * 64)], 16);
    const uint8_t* mapPtr = map.data();
    std::vector<rvcScHashEntry> grid(size_t(256 * mbs));
    std::vector<rvcScBucketItem> storage(size_t(256 * mbs));
    std::vector<rvcScMbResult> result(static_cast<size_t>(mbs));
    const rvcCEncDistortion dist(0);
    ns_util::rvcResult err = -1;
    std::unique_ptr<rvcCScreenAnalyzeCore> core(
        rvcCreateScreenAnalyzeCore(5, &err, 0, &mapPtr, grid.data(), result.data(), &dist));
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(err, 0);
    core->SetGeometry(64, 48, w, 0, mbs - 1, 1, storage.data(), true);

    // Prediction: left, then above, then above-right.
    const struct {
        int32_t mb, column;
        bool rowAbove;
        int16_t left[2], above[2], aboveRight[2];
        bool found;
        int32_t dx, dy;
    } predictions[] = {
        {5, 1, true, {-32, 0}, {0, -16}, {-16, -16}, true, -32, 0},
        {5, 1, true, {0, 0}, {0, -16}, {-16, -16}, true, 0, -16},
        {5, 1, true, {0, 0}, {0, 0}, {-16, -16}, true, -16, -16},
        {5, 1, false, {0, 0}, {0, -16}, {-16, -16}, false, 0, 0},  // no row above: the left alone
        {4, 0, true, {-32, 0}, {0, 0}, {0, 0}, false, 0, 0},       // column 0 has no left neighbour
        {7, 3, true, {0, 0}, {0, 0}, {-16, -16}, false, 0, 0},     // last column: no above-right
        {0, 0, false, {0, 0}, {0, 0}, {0, 0}, false, 0, 0},
    };
    for (const auto& p : predictions) {
        std::fill(result.begin(), result.end(), rvcScMbResult{0, 0, 0});
        if (p.column > 0) result[size_t(p.mb - 1)] = rvcScMbResult{0, p.left[0], p.left[1]};
        if (p.mb >= w) {
            result[size_t(p.mb - w)] = rvcScMbResult{0, p.above[0], p.above[1]};
            if (p.column < w - 1) result[size_t(p.mb - w + 1)] = rvcScMbResult{0, p.aboveRight[0], p.aboveRight[1]};
        }
        rvcScVector v{7, 7};
        EXPECT_EQ(core->PredictVector(p.mb, p.column, p.rowAbove, &v), p.found) << p.mb << " " << p.column;
        EXPECT_EQ(v.dx, p.dx);
        EXPECT_EQ(v.dy, p.dy);
    }

    // The search finds (-48, -32) for macroblock (3, 2), the last it looks at:
    // limits min_dx -48, max_dx 16, min_dy -32.
    std::fill(result.begin(), result.end(), rvcScMbResult{0, 0, 0});
    core->BuildHash(luma.data(), 64);
    core->Search(0, mbs - 1);
    EXPECT_EQ(result[11].dx, -48);
    EXPECT_EQ(result[11].dy, -32);
    EXPECT_EQ(result[0].ref_count, 1);
    EXPECT_EQ(core->min_dx(), -48);
    EXPECT_EQ(core->max_dx(), 16);
    EXPECT_EQ(core->min_dy(), -32);
    const struct {
        int32_t dx, dy;
        bool valid;
    } vectors[] = {
        {-16, 0, true},    {-48, -32, true}, {-49, 0, false},   {0, -16, true},  {16, -16, true},
        {17, -16, false},  {-16, 8, false},  {-8, 0, false},    {0, -33, false}, {0, 0, false},
        {-15, -15, false}, {-16, -32, true}, {-16, -33, false}, {8, -32, true},
    };
    for (const auto& v : vectors) EXPECT_EQ(core->IsValidVector(v.dx, v.dy), v.valid) << v.dx << "," << v.dy;
}

}  // namespace
