// The text macroblock analysis: uniform blocks, stripes, two-colour text,
// anti-aliased text at QP 30, ramps, the tolerance tables and the line
// kernels on hand-made blocks.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "codec/enc_analysis/text_quant_recon.h"

namespace {

using namespace ns_avc;

struct Rig {
    rvcScTextBlock blocks[3];
    rvcScTextContext ctx;
    std::vector<uint8_t> picture = std::vector<uint8_t>(64 * 64, 0);
    std::unique_ptr<rvcCEncTextQuantRecon> tq;
    Rig() {
        ctx.luma_stride = 64;
        ctx.blocks = blocks;
        ns_util::rvcResult r = -1;
        tq.reset(rvcCreateEncTextQuantRecon(1, &r, 0, &ctx));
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
    uint32_t consts = 0;
    const uint32_t res = rvcCEncTextQuantRecon::LineRanges8C(block, 8, 5, &consts, work);
    EXPECT_EQ(res & 0xFFFF, 1u << 3);      // only row 3 is within 5
    EXPECT_EQ(consts & 0xFFFF, 1u);        // and constant
    EXPECT_EQ(work[0], 70);                // row 0 ranges over 0..70
    EXPECT_EQ(rvcCEncTextQuantRecon::ClippedRangeSums8C(work, 5) & 0xFFFF, 7u * 6 + 0);
    EXPECT_EQ(rvcCEncTextQuantRecon::PopCount16C(0xF0F1), 9u);
    EXPECT_EQ(rvcCEncTextQuantRecon::LowestBit16C(0x0100), 8u);
    EXPECT_EQ(rvcCEncTextQuantRecon::LowestBit16C(0), 255u);
}

}  // namespace
