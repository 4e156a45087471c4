// The text macroblock analysis: uniform blocks, stripes, two-colour text,
// anti-aliased text at QP 30, ramps, the tolerance tables and the line
// kernels on hand-made blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_analysis/text_quant_recon_forms.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;

// Two text-block records hold the same fields. Their padding bytes, which
// nothing writes, may differ: a byte comparison would read them.
bool SameRecord(const rvcScTextBlock& a, const rvcScTextBlock& b) {
    static_assert(sizeof(rvcScTextBlock) == 848, "a field added to the record is compared here too");
    return a.palette_size == b.palette_size && std::ranges::equal(a.reserved, b.reserved) &&
           std::ranges::equal(a.palette, b.palette) && a.line_value_count == b.line_value_count &&
           std::ranges::equal(a.line_value_map, b.line_value_map) && std::ranges::equal(a.line_delta, b.line_delta) &&
           std::ranges::equal(a.ramp_delta, b.ramp_delta) && a.direction == b.direction && a.flat_mask == b.flat_mask &&
           a.flat_count == b.flat_count && a.first_flat == b.first_flat && a.all_predicted == b.all_predicted &&
           a.no_ramp == b.no_ramp && a.single_value == b.single_value;
}

struct Rig {
    rvcScTextBlock blocks[3];
    rvcScTextContext ctx;
    std::vector<uint8_t> picture = std::vector<uint8_t>(64 * 64, 0);
    std::unique_ptr<rvcCEncTextQuantRecon> tq;
    explicit Rig(uint32_t word = 0) {
        ctx.luma_stride = 64;
        ctx.blocks = blocks;
        ns_util::rvcResult r = -1;
        tq.reset(rvcCreateEncTextQuantRecon(1, &r, word, &ctx));
        EXPECT_EQ(r, 0);
    }
    uint8_t* out() { return picture.data() + 16 * 64 + 16; }
    void Run(const std::array<uint8_t, 256>& src, int qp) {
        const uint8_t a = kTextLumaTolerance[qp];
        ASSERT_EQ(tq->AnalyzeBlock(out(), src.data(), 0, a, uint8_t(2 * a)), 0);
    }
    uint8_t Out(int y, int x) { return out()[y * 64 + x]; }
};

TEST(TextQuantRecon, ToleranceTables) {
    EXPECT_EQ(kTextLumaTolerance[30], 32);
    EXPECT_EQ(kTextChromaTolerance[30], 24);
    EXPECT_EQ(kTextLumaTolerance[51], 127);
    EXPECT_EQ(kTextChromaTolerance[51], 96);
    EXPECT_EQ(kTextLumaTolerance[4], 0);
}

TEST(TextQuantRecon, UniformBlock) {
    Rig rig;
    std::array<uint8_t, 256> src;
    src.fill(77);
    rig.Run(src, 30);
    const rvcScTextBlock& b = rig.blocks[0];
    EXPECT_EQ(b.direction, 0);
    EXPECT_EQ(b.flat_count, 16);
    EXPECT_EQ(b.first_flat, 0);
    EXPECT_EQ(b.palette_size, 0);
    EXPECT_EQ(b.line_value_count, 1);
    EXPECT_EQ(b.line_delta[0], 77);
    EXPECT_EQ(b.single_value, 1);
    EXPECT_EQ(b.all_predicted, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(rig.Out(y, x), 77);
}

TEST(TextQuantRecon, VerticalStripes) {
    Rig rig;
    std::array<uint8_t, 256> src;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src[size_t(16 * y + x)] = uint8_t(x % 2 ? 200 : 20);
    rig.Run(src, 30);
    const rvcScTextBlock& b = rig.blocks[0];
    EXPECT_EQ(b.direction, 1);
    EXPECT_EQ(b.flat_mask, 0xFFFF);
    EXPECT_EQ(b.line_value_count, 2);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(rig.Out(5, x), x % 2 ? 200 : 20);
}

TEST(TextQuantRecon, TwoColourAndAntiAliasedText) {
    // Glyph rows of two colours on a plain background: no merging.
    std::array<uint8_t, 256> two, aa;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) two[size_t(16 * y + x)] = uint8_t(((x * 7 + y * 3) % 5) < 2 ? 0 : 255);
    Rig rig;
    rig.Run(two, 30);
    EXPECT_EQ(rig.blocks[0].palette_size, 2);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(rig.Out(y, x), two[size_t(16 * y + x)]);
    // The same with a few anti-aliased samples seen once each, within 32 of
    // 0 or 255: merged into the main colours at QP 30.
    aa = two;
    const int rare[] = {10, 20, 230, 245, 3};
    for (int i = 0; i < 5; ++i) aa[size_t(16 * (2 + 3 * i) + 7)] = uint8_t(rare[i]);
    Rig rig2;
    rig2.Run(aa, 30);
    EXPECT_EQ(rig2.blocks[0].palette_size, 2);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int v = rig2.Out(y, x);
            ASSERT_TRUE(v == 0 || v == 255) << y << "," << x << " " << v;
        }
}

TEST(TextQuantRecon, RampLine) {
    // Row 0 rises from 10 to 30; the other rows are two-colour text.
    std::array<uint8_t, 256> src;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src[size_t(16 * y + x)] = uint8_t((x + y) % 3 ? 60 : 180);
    const int W[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int x = 0; x < 16; ++x) src[size_t(x)] = uint8_t(10 + ((8 + 20 * W[x]) >> 4));
    Rig rig;
    rig.Run(src, 30);  // flat tolerance 64: the ramp row (range 20) is flat
    const rvcScTextBlock& b = rig.blocks[0];
    EXPECT_EQ(b.direction, 0);
    EXPECT_TRUE(b.flat_mask & 1);
    EXPECT_EQ(b.ramp_delta[0], 20);
    EXPECT_EQ(b.line_delta[0], 10);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(rig.Out(0, x), src[size_t(x)]);
}

TEST(TextQuantRecon, LineKernels) {
    uint8_t block[64], work[32];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) block[8 * y + x] = uint8_t(y == 3 ? 50 : 10 * x + y);
    uint16_t flatCounts[2] = {0, 0};
    const uint32_t res = rvcCEncTextQuantRecon::LineRanges8x8(block, 8, 5, flatCounts, work);
    EXPECT_EQ(res & 0xFFFF, 1u << 3);      // only row 3 is within 5
    EXPECT_EQ(flatCounts[0], 1u);          // and constant
    EXPECT_EQ(flatCounts[1], 0u);
    EXPECT_EQ(work[0], 70);                // row 0 ranges over 0..70
    EXPECT_EQ(rvcCEncTextQuantRecon::ClampSum8x8(work, 5) & 0xFFFF, 7u * 6 + 0);
    EXPECT_EQ(rvcCEncTextQuantRecon::PopCount16(0xF0F1), 9u);
    EXPECT_EQ(rvcCEncTextQuantRecon::LowestSetBit16(0x0100), 8u);
    EXPECT_EQ(rvcCEncTextQuantRecon::LowestSetBit16(0), 255u);
    // The bit kernels and the instruction forms the object may take instead
    // (the bit scan only for masks with a bit set).
    struct Bits {
        uint32_t mask, count, lowest;
    };
    for (const Bits& b :
         {Bits{0xFFFF, 16, 0}, Bits{0x8000, 1, 15}, Bits{0x0001, 1, 0}, Bits{0x1FFFF, 16, 0}, Bits{0x10000, 0, 255}}) {
        EXPECT_EQ(rvcCEncTextQuantRecon::PopCount16(b.mask), b.count) << std::hex << b.mask;
        EXPECT_EQ(rvcCEncTextQuantRecon::LowestSetBit16(b.mask), b.lowest) << std::hex << b.mask;
        EXPECT_EQ(rvc_bsf32(b.mask), b.lowest) << std::hex << b.mask;
#if defined(__x86_64__)
        if (ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::popcnt) {
            EXPECT_EQ(rvc_popcnt32(b.mask), b.count) << std::hex << b.mask;
        }
#endif
    }
}

TEST(TextQuantRecon, SlotsLevelsAndTable) {
    using TQ = rvcCEncTextQuantRecon;
    namespace f = tqr_forms;
    const uint32_t present = ns_util::cpuflag::present, sse2 = ns_util::cpuflag::sse2,
                   sse41 = ns_util::cpuflag::sse41, popcnt = ns_util::cpuflag::popcnt;
    const struct {
        uint32_t word;
        uint8_t level;
        rvcTextLineRangesFn lr8, lr16;
        rvcTextClampSumFn cs8, cs16;
        rvcTextBitFn pop, low;
    } cases[] = {
        {0, 0, TQ::LineRanges8x8, TQ::LineRanges16x16, TQ::ClampSum8x8, TQ::ClampSum16x16, TQ::PopCount16,
         TQ::LowestSetBit16},
        {present, 0, TQ::LineRanges8x8, TQ::LineRanges16x16, TQ::ClampSum8x8, TQ::ClampSum16x16, TQ::PopCount16,
         rvc_bsf32},
        {present | sse2, 1, f::rvcCEncTextQuantRecon_kernel5_sse2, f::rvcCEncTextQuantRecon_kernel6_sse2,
         f::rvcCEncTextQuantRecon_kernel7_sse2, f::rvcCEncTextQuantRecon_kernel8_sse2, TQ::PopCount16, rvc_bsf32},
        {present | sse2 | sse41 | popcnt, 2, f::rvcCEncTextQuantRecon_kernel5_sse41,
         f::rvcCEncTextQuantRecon_kernel6_sse41, f::rvcCEncTextQuantRecon_kernel7_sse2,
         f::rvcCEncTextQuantRecon_kernel8_sse2, rvc_popcnt32, rvc_bsf32},
    };
    for (const auto& c : cases) {
        rvcScTextBlock blocks[3];
        rvcScTextContext ctx;
        ctx.blocks = blocks;
        ns_util::rvcResult r = -1;
        std::unique_ptr<TQ> tq(rvcCreateEncTextQuantRecon(2, &r, c.word, &ctx));
        ASSERT_NE(tq, nullptr);
        EXPECT_EQ(tq->simd_level(), c.level) << std::hex << c.word;
        EXPECT_EQ(tq->slots.FlatRowsMasked, &TQ::FlatRowsMasked);
        EXPECT_EQ(tq->slots.FlatColsMasked, &TQ::FlatColsMasked);
        EXPECT_EQ(tq->slots.FlatRowsAll, &TQ::FlatRowsAll);
        EXPECT_EQ(tq->slots.MapLine, &TQ::MapLine);
        EXPECT_EQ(tq->slots.MapLinePredicted, &TQ::MapLinePredicted);
        EXPECT_EQ(tq->slots.LineRanges8x8, c.lr8);
        EXPECT_EQ(tq->slots.LineRanges16x16, c.lr16);
        EXPECT_EQ(tq->slots.ClampSum8x8, c.cs8);
        EXPECT_EQ(tq->slots.ClampSum16x16, c.cs16);
        EXPECT_EQ(tq->slots.PopCount16, c.pop);
        EXPECT_EQ(tq->slots.LowestSetBit16, c.low);
        // The table row of the level: the line kernels as the slots, the bit
        // operations plain.
        const rvcTextKernelRow& row = rvc_tqr_level_table(c.level);
        EXPECT_EQ(row.LineRanges8x8, c.lr8);
        EXPECT_EQ(row.LineRanges16x16, c.lr16);
        EXPECT_EQ(row.ClampSum8x8, c.cs8);
        EXPECT_EQ(row.ClampSum16x16, c.cs16);
        EXPECT_EQ(row.PopCount16, &TQ::PopCount16);
        EXPECT_EQ(row.LowestSetBit16, &TQ::LowestSetBit16);
    }
    // The bit forms against the plain ones, on every 16-bit mask (and high bits ignored).
    const bool hasPopcnt = (ns_util::rvc_detect_cpu_flags() & popcnt) != 0;
    for (uint32_t m = 0; m < 0x10000; ++m) {
        ASSERT_EQ(rvc_bsf32(m | 0x10000u), TQ::LowestSetBit16(m)) << m;
        if (hasPopcnt) {
            ASSERT_EQ(rvc_popcnt32(m | 0xF0000u), TQ::PopCount16(m)) << m;
        }
    }
    EXPECT_EQ(TQ::LowestSetBit16(0), 255u);
}

TEST(TextQuantRecon, EveryLevelAnalysesAlike) {
    // Random blocks of a few colours with noise, flat rows and columns and
    // ramps, as luma and chroma, with and without text neighbours: every
    // record and reconstruction of the vector levels equals the plain one's.
    std::mt19937 rng(77);
    const uint32_t words[] = {ns_util::cpuflag::present | ns_util::cpuflag::sse2,
                              ns_util::rvc_detect_cpu_flags()};
    for (int round = 0; round < 300; ++round) {
        std::array<uint8_t, 256> src{};
        const int kind = round % 4;
        const uint8_t colours[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        for (int i = 0; i < 256; ++i) {
            int v = colours[rng() % 3] + int(rng() % 5) - 2;
            if (kind == 1 && (i / 16) % 3 == 0) v = colours[0];                 // flat rows
            if (kind == 2 && (i % 16) % 4 == 1) v = colours[1] + (i / 16);      // ramp-like columns
            if (kind == 3) v = colours[(i % 16) / 6];                            // vertical bands
            src[size_t(i)] = uint8_t(std::clamp(v, 0, 255));
        }
        const int plane = round % 3;
        const uint8_t merge = uint8_t(rng() % 40), flat = uint8_t(rng() % 64);
        Rig plain(0);
        plain.ctx.left_text = plain.ctx.upper_text = round % 2;
        for (size_t i = 0; i < plain.picture.size(); ++i) plain.picture[i] = uint8_t(i * 13);
        ASSERT_EQ(plain.tq->AnalyzeBlock(plain.out(), src.data(), plane, merge, flat), 0);
        for (uint32_t word : words) {
            Rig v(word);
            v.ctx.left_text = v.ctx.upper_text = round % 2;
            for (size_t i = 0; i < v.picture.size(); ++i) v.picture[i] = uint8_t(i * 13);
            ASSERT_EQ(v.tq->AnalyzeBlock(v.out(), src.data(), plane, merge, flat), 0);
            ASSERT_EQ(v.picture, plain.picture) << "round " << round;
            ASSERT_TRUE(SameRecord(v.blocks[plane], plain.blocks[plane])) << "round " << round;
        }
    }
}

TEST(TextQuantRecon, MergeRecheckAndLineMaps) {
    using TQ = rvcCEncTextQuantRecon;
    // Anti-aliased values seen once within 32 of 0 or 255 merge into the two
    // main colours at merge tolerance 32.
    int32_t hist[256] = {};
    hist[0] = 120;
    hist[255] = 100;
    hist[20] = hist[30] = hist[240] = 1;
    const uint8_t sorted[] = {0, 255, 20, 30, 240};
    uint8_t palette[256];
    EXPECT_EQ(TQ::MergeColours(sorted, hist, 5, 32, palette), 2);
    EXPECT_EQ(palette[0], 0);
    EXPECT_EQ(palette[1], 255);
    // Tolerance 8: the main colours stay apart from the rare values; of the
    // rare ones (all seen once), 30 is within 2 x 8 of 20 and merges into
    // their mean 25, 240 does not.
    EXPECT_EQ(TQ::MergeColours(sorted, hist, 5, 8, palette), 4);
    EXPECT_EQ(palette[2], 25);
    EXPECT_EQ(palette[3], 240);

    // Re-check: an 8x8 plane whose row 3 maps to one colour becomes flat there.
    rvcTextPlane p;
    uint8_t src[64];
    for (int i = 0; i < 64; ++i) src[i] = uint8_t(i % 2 ? 10 : 12);
    p.src = src;
    p.size = 8;
    p.lg = 3;
    p.dir = 0;
    p.mask = 1u << 6;
    p.count = 1;
    p.first = 6;
    p.paletteCount = 2;
    p.palette[0] = 10;
    p.palette[1] = 200;
    p.colourCount[0] = 56;
    for (int v = 0; v < 256; ++v) p.map[v] = v < 100 ? 200 : 10;
    for (int k = 0; k < 8; ++k) p.map[src[3 * 8 + k]] = 10;  // row 3's values map to colour 10 ...
    p.map[12] = 10;
    p.map[10] = 10;
    // ... and so do all rows (values 10 and 12 everywhere): every non-flat row becomes flat.
    TQ::FlatRowsMasked(&p);
    EXPECT_EQ(p.mask, 0xFFu);
    EXPECT_EQ(p.count, 8);
    EXPECT_EQ(p.first, 0);
    EXPECT_EQ(p.colourCount[0], 0);
    // FlatRowsAll on a plane without flat lines turns it to rows; with no
    // single-colour row it stays without.
    rvcTextPlane q = p;
    q.dir = 2;
    q.mask = 0;
    q.count = 0;
    q.first = 0;
    q.colourCount[0] = 64;
    TQ::FlatRowsAll(&q);
    EXPECT_EQ(q.dir, 0);
    EXPECT_EQ(q.mask, 0xFFu);
    q.dir = 2;
    q.mask = 0;
    q.count = 0;
    q.first = 0;
    q.map[12] = 200;  // rows now hold two colours
    TQ::FlatRowsAll(&q);
    EXPECT_EQ(q.dir, 2);
    EXPECT_EQ(q.mask, 0u);
    EXPECT_EQ(q.first, 0);

    // Line maps: plain, and smooth choosing among the colour, the sample of
    // the previous line and the previous sample.
    uint8_t map[256];
    for (int v = 0; v < 256; ++v) map[v] = v < 128 ? 0 : 255;
    uint8_t pic[3 * 8];
    std::memset(pic, 0, sizeof(pic));
    const uint8_t line[4] = {10, 200, 250, 100};
    TQ::MapLine(pic + 8 + 1, 1, line, 1, map, 4, -8, 3);
    EXPECT_EQ(pic[9], 0);
    EXPECT_EQ(pic[10], 255);
    EXPECT_EQ(pic[11], 255);
    EXPECT_EQ(pic[12], 0);
    // Previous line 8 above: 12, 190, 40, 90; sample before the line: 0.
    const uint8_t above[4] = {12, 190, 40, 90};
    for (int k = 0; k < 4; ++k) pic[1 + k] = above[k];
    pic[8] = 0;
    TQ::MapLinePredicted(pic + 8 + 1, 1, line, 1, map, 4, -8, 3);
    // k0: s 10, p 0, u 12 (|2| < |10|): candidate 12; a 0: |10| not < |2|: 12.
    EXPECT_EQ(pic[9], 12);
    // k1: s 200, p 255, u 190: candidate 190; a 12: 190.
    EXPECT_EQ(pic[10], 190);
    // k2: s 250, p 255, u 40: candidate 255; a 190: 255.
    EXPECT_EQ(pic[11], 255);
    // k3: s 100, p 0, u 90: candidate 90; a 255: 90.
    EXPECT_EQ(pic[12], 90);
    // Two colours or fewer: the colour alone.
    TQ::MapLinePredicted(pic + 8 + 1, 1, line, 1, map, 4, -8, 2);
    EXPECT_EQ(pic[9], 0);
    EXPECT_EQ(pic[10], 255);
}

}  // namespace
