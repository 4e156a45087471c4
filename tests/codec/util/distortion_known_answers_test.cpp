// The distortion kernels' published answers: constant and worst-case
// Hadamard residuals, the per-8x8 rounding of SA8D, the 16-bit sums that wrap,
// the tolerance edges of the comparison kernels and the neighbour and quarter
// SADs, checked at every position that serves them and at every feature level
// this processor has (plain, SSE2, SSSE3, SSE4.1, AVX2), through the object's
// positions and through the level table's row.
#include "codec/util/block_distortion.h"

#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ns_util;

namespace {

constexpr int64_t kStride = 96;  // a multiple of 16: the aligned arrays' promise
constexpr int kRows = 72;        // 64 rows and readable rows above and below

// Two 64x64 blocks of 8-bit samples with a readable border around them.
struct Blocks {
    alignas(16) uint8_t a[kStride * kRows];
    alignas(16) uint8_t b[kStride * kRows];
    uint8_t* pa() { return a + 2 * kStride + 16; }
    uint8_t* pb() { return b + 2 * kStride + 16; }
    void Fill(uint8_t va, uint8_t vb) {
        std::fill(std::begin(a), std::end(a), va);
        std::fill(std::begin(b), std::end(b), vb);
    }
};

// The CPU words of the levels this processor has, in nesting order.
std::vector<uint32_t> Words() {
    const uint32_t have = rvc_cpu_flags();
    std::vector<uint32_t> words{0};
    uint32_t word = 0;
    for (uint32_t bit : {cpuflag::sse2, cpuflag::ssse3, cpuflag::sse41, cpuflag::avx2}) {
        if (!(have & bit)) break;
        word |= bit;
        words.push_back(word);
    }
    return words;
}

// Sylvester's 8x8 Hadamard entry: (-1) to the number of common bits.
int H8(int u, int y) { return __builtin_popcount(static_cast<unsigned>(u & y)) & 1 ? -1 : 1; }

// S8 of an 8x8 residual by the matrix product itself, independent of the
// kernels' butterflies.
uint32_t S8(const int d[8][8]) {
    uint32_t s = 0;
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            int c = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) c += H8(u, y) * d[y][x] * H8(v, x);
            s += static_cast<uint32_t>(std::abs(c));
        }
    return s;
}

struct Sized {
    BlockSizeIndex size;
    uint32_t want;
};

TEST(DistortionKnownAnswers, ConstantResidualOfFullSwing) {
    // First block all 255, second all 0, and the other way round.
    const Sized satd[] = {{kBlock4x4, 2040},    {kBlock4x8, 4080},     {kBlock8x4, 4080},     {kBlock8x8, 8160},
                          {kBlock8x16, 16320},  {kBlock16x8, 16320},   {kBlock16x16, 32640},  {kBlock16x32, 65280},
                          {kBlock32x16, 65280}, {kBlock32x32, 130560}, {kBlock32x64, 261120}, {kBlock64x32, 261120},
                          {kBlock64x64, 522240}};
    const Sized sa8d[] = {{kBlock4x4, 2040},    {kBlock4x8, 4080},    {kBlock8x4, 4080},     {kBlock8x8, 4080},
                          {kBlock8x16, 8160},   {kBlock16x8, 8160},   {kBlock16x16, 16320},  {kBlock16x32, 32640},
                          {kBlock32x16, 32640}, {kBlock32x32, 65280}, {kBlock32x64, 130560}, {kBlock64x32, 130560},
                          {kBlock64x64, 261120}};
    static Blocks blocks;
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        const rvcDistortionLevelRow& row = rvc_distortion_level_table(d.isaLevelCount);
        for (int swap = 0; swap < 2; ++swap) {
            blocks.Fill(swap ? 0 : 255, swap ? 255 : 0);
            const uint8_t *a = blocks.pa(), *b = blocks.pb();
            for (const Sized& c : satd) {
                EXPECT_EQ(d.Satd[c.size](a, kStride, b, kStride), c.want) << std::hex << word << " " << c.size;
                EXPECT_EQ(d.SatdAligned[c.size](a, kStride, b, kStride), c.want) << std::hex << word << " " << c.size;
                EXPECT_EQ(row.SatdAligned[c.size](a, kStride, b, kStride), c.want) << c.size;
            }
            for (const Sized& c : sa8d) {
                EXPECT_EQ(d.Sa8d[c.size](a, kStride, b, kStride), c.want) << std::hex << word << " " << c.size;
                EXPECT_EQ(d.Sa8dAligned[c.size](a, kStride, b, kStride), c.want) << std::hex << word << " " << c.size;
                EXPECT_EQ(row.Sa8dAligned[c.size](a, kStride, b, kStride), c.want) << c.size;
            }
            for (int s = 0; s < rvcBlockSizes; ++s) {
                const uint32_t samples = uint32_t(rvcBlockWidth[s] * rvcBlockHeight[s]);
                EXPECT_EQ(d.Sad[s](a, kStride, b, kStride), 255 * samples) << s;
                EXPECT_EQ(d.SadAligned[s](a, kStride, b, kStride), 255 * samples) << s;
                EXPECT_EQ(d.Ssd[s](a, kStride, b, kStride), 255 * 255 * samples) << s;
            }
            EXPECT_EQ(d.Ssd[kBlock64x64](a, kStride, b, kStride), 266342400u);
            EXPECT_EQ(d.MaxAbsDiff8x8(a, kStride, b, kStride), 255u);
            EXPECT_EQ(d.MaxAbsDiff16x16(a, kStride, b, kStride), 255u);
            EXPECT_EQ(d.MaxAbsDiffPair16x8(a, kStride, b, kStride), 0x00FF00FFu);
            EXPECT_EQ(d.MaxAbsDiffPair32x16(a, kStride, b, kStride), 0x00FF00FFu);
            SadQuad quad;
            d.SadQuad16x16(a, kStride, b, kStride, quad);
            for (uint32_t v : quad) EXPECT_EQ(v, 16320u);
        }
    }
}

TEST(DistortionKnownAnswers, WorstCaseFourByFourHadamardResidual) {
    // D(y, x) = 255 s(y mod 4, x mod 4), s = -1 where exactly one index is 3:
    // S4 = 16,320 in every 4x4 block, so 8,160 per 4x4 block.
    static Blocks blocks;
    blocks.Fill(0, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool negative = ((y & 3) == 3) != ((x & 3) == 3);
            (negative ? blocks.pb() : blocks.pa())[y * kStride + x] = 255;
        }
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        for (int s = 0; s < rvcBlockSizes; ++s) {
            const uint32_t want = 8160u * uint32_t(rvcBlockWidth[s] * rvcBlockHeight[s] / 16);
            EXPECT_EQ(d.Satd[s](blocks.pa(), kStride, blocks.pb(), kStride), want) << std::hex << word << " " << s;
            EXPECT_EQ(d.SatdAligned[s](blocks.pb(), kStride, blocks.pa(), kStride), want)
                << std::hex << word << " " << s;
        }
        EXPECT_EQ(d.Satd[kBlock64x64](blocks.pa(), kStride, blocks.pb(), kStride), 2088960u);
    }
}

TEST(DistortionKnownAnswers, EightByEightHadamardRowPatternAndItsTranspose) {
    // D(y, x) = 255 H8(u, y) g(x), g = (1, 1, 1, 1, 1, 1, 1, -1): S8 = 40,800,
    // the 8x8 value 10,200 for every row u of H8, and the same transposed.
    static Blocks blocks;
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        for (int u = 0; u < 8; ++u)
            for (int transpose = 0; transpose < 2; ++transpose) {
                blocks.Fill(0, 0);
                int res[8][8];
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int r = transpose ? x : y, c = transpose ? y : x;
                        const int sign = H8(u, r) * (c == 7 ? -1 : 1);
                        res[y][x] = 255 * sign;
                        (sign > 0 ? blocks.pa() : blocks.pb())[y * kStride + x] = 255;
                    }
                ASSERT_EQ(S8(res), 40800u);
                EXPECT_EQ(d.Sa8d[kBlock8x8](blocks.pa(), kStride, blocks.pb(), kStride), 10200u)
                    << std::hex << word << " u " << u << " t " << transpose;
                EXPECT_EQ(d.Sa8dAligned[kBlock8x8](blocks.pb(), kStride, blocks.pa(), kStride), 10200u);
            }
    }
}

TEST(DistortionKnownAnswers, SixteenBySixteenSa8dRoundsEachEightByEight) {
    // Four 8x8 residuals whose S8 is 2 modulo 4: the 16x16 value is the sum
    // of four rounded values, 2 more than rounding the sum once.
    static Blocks blocks;
    blocks.Fill(128, 128);
    uint32_t seed = 12345, rounded = 0, total = 0;
    for (int q = 0; q < 4; ++q) {
        int res[8][8];
        uint32_t s8 = 0;
        do {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    res[y][x] = int((seed >> 16) % 7) - 3;
                }
            s8 = S8(res);
        } while (s8 % 4 != 2);
        const int oy = (q >> 1) * 8, ox = (q & 1) * 8;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) blocks.pa()[(oy + y) * kStride + ox + x] = uint8_t(128 + res[y][x]);
        rounded += (s8 + 2) >> 2;
        total += s8;
    }
    ASSERT_EQ(rounded, ((total + 2) >> 2) + 2);
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        EXPECT_EQ(d.Sa8d[kBlock16x16](blocks.pa(), kStride, blocks.pb(), kStride), rounded) << std::hex << word;
        EXPECT_EQ(d.Sa8dAligned[kBlock16x16](blocks.pa(), kStride, blocks.pb(), kStride), rounded) << std::hex << word;
    }
}

TEST(DistortionKnownAnswers, SixteenBitSumsWrapModuloTwoToThe32) {
    const rvcCDistortion d(0);
    std::vector<int16_t> low(64 * 64, -32768), high(64 * 64, 32767);
    // Each square 4,294,836,225; sixteen of them modulo 2^32.
    EXPECT_EQ(d.SsdShort[kBlock4x4](low.data(), 64, high.data(), 64), 4292870160u);
    // Each square 2^30: sixteen and 4,096 of them wrap to 0.
    EXPECT_EQ(d.SumSqShort[kBlock4x4](low.data(), 64), 0u);
    EXPECT_EQ(d.SumSqShort[kBlock64x64](low.data(), 64), 0u);
    EXPECT_EQ(d.SumSqShort[kBlock4x8](high.data(), 64), 32u * 1073676289u);
}

TEST(DistortionKnownAnswers, ComparisonKernelsAtTheirToleranceEdges) {
    struct Case {
        const char* name;
        int row, col, delta;  // one or two changed samples of the second block
        int row2, col2;       // -1: none
        uint32_t mask16x8, mask16x8_tol1, mask16x8_tol2;
        uint32_t mask32x16, mask32x16_tol1, mask32x16_tol2, pair32x16;
    };
    const Case cases[] = {
        {"identical", 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, 0},
        {"one in the right 16x16 half", 5, 20, 1, -1, -1, 0, 0, 0, 2, 0, 0, 1},
        {"two in the left 8x8 half", 3, 2, 2, -1, -1, 1, 1, 0, 1, 1, 0, 2 << 16},
        {"three left in row 7, right in row 0", 7, 1, 3, 0, 12, 3, 3, 3, 1, 1, 1, 3 << 16},
    };
    static Blocks blocks;
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        const rvcDistortionLevelRow& row = rvc_distortion_level_table(d.isaLevelCount);
        for (const Case& c : cases) {
            blocks.Fill(100, 100);
            blocks.pb()[c.row * kStride + c.col] = uint8_t(100 + c.delta);
            if (c.row2 >= 0) blocks.pb()[c.row2 * kStride + c.col2] = uint8_t(100 - c.delta);
            const uint8_t *a = blocks.pa(), *b = blocks.pb();
            const std::string at = std::string(c.name) + " word " + std::to_string(word);
            EXPECT_EQ(d.DiffMask16x8(a, kStride, b, kStride), c.mask16x8) << at;
            EXPECT_EQ(d.DiffMask16x8Tol1(a, kStride, b, kStride), c.mask16x8_tol1) << at;
            EXPECT_EQ(d.DiffMask16x8Tol2(a, kStride, b, kStride), c.mask16x8_tol2) << at;
            EXPECT_EQ(d.DiffMask32x16(a, kStride, b, kStride), c.mask32x16) << at;
            EXPECT_EQ(d.DiffMask32x16Tol1(a, kStride, b, kStride), c.mask32x16_tol1) << at;
            EXPECT_EQ(d.DiffMask32x16Tol2(a, kStride, b, kStride), c.mask32x16_tol2) << at;
            EXPECT_EQ(d.MaxAbsDiffPair32x16(a, kStride, b, kStride), c.pair32x16) << at;
            const uint32_t left8 = c.delta > 0 && c.col < 8 ? 1u : 0u;
            const uint32_t delta = uint32_t(c.delta);
            EXPECT_EQ(d.Same8x8(a, kStride, b, kStride), left8 ? 0u : 1u) << at;
            EXPECT_EQ(d.Same8x8Tol1(a, kStride, b, kStride), left8 && delta > 1 ? 0u : 1u) << at;
            EXPECT_EQ(d.Same8x8Tol2(a, kStride, b, kStride), left8 && delta > 2 ? 0u : 1u) << at;
            const uint32_t in16 = c.delta > 0 && c.col < 16 ? 1u : 0u;
            EXPECT_EQ(d.Same16x16(a, kStride, b, kStride), in16 ? 0u : 1u) << at;
            EXPECT_EQ(d.SameAligned16x16(a, kStride, b, kStride), in16 ? 0u : 1u) << at;
            EXPECT_EQ(d.Same16x16Tol1(a, kStride, b, kStride), in16 && delta > 1 ? 0u : 1u) << at;
            EXPECT_EQ(d.Same16x16Tol2(a, kStride, b, kStride), in16 && delta > 2 ? 0u : 1u) << at;
            // The level row's compare sets by tolerance index agree.
            EXPECT_EQ(row.diff_mask_tol[0](a, kStride, b, kStride), c.mask16x8_tol1) << at;
            EXPECT_EQ(row.diff_mask_tol[1](a, kStride, b, kStride), c.mask16x8_tol2) << at;
            EXPECT_EQ(row.diff_mask_tol[2](a, kStride, b, kStride), c.mask32x16_tol1) << at;
            EXPECT_EQ(row.diff_mask_tol[3](a, kStride, b, kStride), c.mask32x16_tol2) << at;
            EXPECT_EQ(row.diff_mask[0](a, kStride, b, kStride), c.mask16x8) << at;
            EXPECT_EQ(row.diff_mask[1](a, kStride, b, kStride), c.mask32x16) << at;
        }
    }
}

TEST(DistortionKnownAnswers, NeighbourAndQuarterSads) {
    static Blocks blocks;
    for (uint32_t word : Words()) {
        const rvcCDistortion d(word);
        const rvcDistortionLevelRow& row = rvc_distortion_level_table(d.isaLevelCount);
        for (int s = 0; s < rvcBlockSizes; ++s) {
            const int w = rvcBlockWidth[s], h = rvcBlockHeight[s];
            // Rows stepping by 2: the reference block one row above the
            // position at ref equals the current block.
            for (int y = -2; y <= h + 3; ++y)
                for (int x = -2; x <= w + 1; ++x) {
                    blocks.pa()[y * kStride + x] = uint8_t(2 * y + 10);
                    blocks.pb()[y * kStride + x] = uint8_t(2 * y + 8);
                }
            const uint32_t samples = uint32_t(w * h);
            CrossSad cross;
            row.SadCross[s](blocks.pa(), kStride, blocks.pb() + 2 * kStride, kStride, cross);
            EXPECT_EQ(std::vector<uint32_t>(cross, cross + 4),
                      (std::vector<uint32_t>{0, 4 * samples, 2 * samples, 2 * samples}))
                << std::hex << word << " " << s;
            if (s != kBlock4x4) {
                CrossSad object;
                d.SadCross[s](blocks.pa(), kStride, blocks.pb() + 2 * kStride, kStride, object);
                EXPECT_EQ(std::vector<uint32_t>(object, object + 4), std::vector<uint32_t>(cross, cross + 4)) << s;
            }
            // Columns stepping by 1: the block one sample to the right of ref
            // equals the current block.
            for (int y = -2; y <= h + 1; ++y)
                for (int x = -2; x <= w + 1; ++x) {
                    blocks.pa()[y * kStride + x] = uint8_t(x + 20);
                    blocks.pb()[y * kStride + x] = uint8_t(x + 19);
                }
            row.SadCross[s](blocks.pa(), kStride, blocks.pb(), kStride, cross);
            EXPECT_EQ(cross[kCrossSadRight], 0u) << std::hex << word << " " << s;
            EXPECT_EQ(cross[kCrossSadLeft], 2 * samples) << s;
            EXPECT_EQ(cross[kCrossSadUp], samples) << s;
            EXPECT_EQ(cross[kCrossSadDown], samples) << s;
        }
        // A difference only in the bottom-right quarter.
        blocks.Fill(40, 40);
        blocks.pb()[12 * kStride + 9] = 43;
        SadQuad quad;
        d.SadQuad16x16(blocks.pa(), kStride, blocks.pb(), kStride, quad);
        EXPECT_EQ(std::vector<uint32_t>(quad, quad + 4), (std::vector<uint32_t>{0, 0, 0, 3})) << std::hex << word;
    }
}

}  // namespace
