// Reconstruction shortcuts against formulas written out here from the
// standard's transforms: the single-level tables (every position, every
// value), the Intra16x16 luma DC of a lone level (flat and matrix classes,
// the QP seams and the values whose negation rounds differently), and the
// screen-content quadrant done as one batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/avc/reconstruction.h"
#include "codec/avc/reconstruction_qm.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;

// The 4x4 inverse transform's one-dimensional pass.
void Pass(const int32_t in[4], int32_t out[4]) {
    const int32_t e0 = in[0] + in[2], e1 = in[0] - in[2], e2 = (in[1] >> 1) - in[3], e3 = in[1] + (in[3] >> 1);
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
}

// Output (row r, column c) of the transform of d at horizontal frequency fx,
// vertical fy, before the final rounding: each row first, then each column.
int32_t TransformOfOne(int fx, int fy, int32_t d, int r, int c) {
    int32_t m[4][4] = {};
    m[fy][fx] = d;
    int32_t rows[4][4];
    for (int y = 0; y < 4; ++y) Pass(m[y], rows[y]);
    int32_t col[4], out[4];
    for (int y = 0; y < 4; ++y) col[y] = rows[y][c];
    Pass(col, out);
    return out[r];
}

TEST(ReconstructionShortcuts, SingleLevelTablesGiveTheTransformOfOneLevel) {
    for (int p = 0; p < 16; ++p) {
        const int fx = p >> 2, fy = p & 3;
        const int16_t* signs = rvcSingleLevelSigns(p);
        const int16_t* shifts = rvcSingleLevelShifts(p);
        for (int32_t d = -4096; d <= 4096; ++d) {
            const int32_t h = rvcSingleLevelMask(p) & d;
            for (int k = 0; k < 16; ++k) {
                const int32_t v = signs[k] ? -d : d;
                const int32_t got = (v >> shifts[k]) + (h ? rvcSingleLevelCorrections(p, h)[k] : 0);
                ASSERT_EQ(got, TransformOfOne(fx, fy, d, k >> 2, k & 3)) << "p " << p << " d " << d << " k " << k;
            }
        }
        // The negated row that the luma DC sign fill adds.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(signs[256 + k], -signs[k]) << p;
    }
}

// One macroblock's luma levels, descriptors in block order.
struct LumaLevels {
    std::array<int16_t, 16 * 16> ac{};
    std::array<int16_t, 16> dc{};
    std::array<int16_t, 5 * 16> chroma{};
    std::array<rvcCoeffBlock, 17> blocks{};
    std::array<rvcCoeffBlock, 10> chromaBlocks{};
    LumaLevels() {
        for (int b = 0; b < 16; ++b) blocks[size_t(b)].coeffs = ac.data() + 16 * b;
        blocks[16].coeffs = dc.data();
        for (int b = 0; b < 10; ++b) chromaBlocks[size_t(b)].coeffs = chroma.data() + 16 * (b % 5);
    }
};

constexpr int32_t kDc0[6] = {10, 11, 13, 14, 16, 18};
constexpr int32_t kHadamard[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

// The luma DC of block (row, column) for one level c at storage position p
// with LevelScale ls: the Hadamard, then the standard's QP-dependent scaling.
int32_t LumaDcOfOne(int32_t c, int p, int qp, int32_t ls, int row, int column) {
    const int32_t f = kHadamard[row][p & 3] * kHadamard[p >> 2][column] * c;
    if (qp >= 36) return (f * ls) << (qp / 6 - 6);
    return (f * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

TEST(ReconstructionShortcuts, LoneLumaDcLevelEqualsTheHadamard) {
    // Weight 16 is the flat class; the matrix class with its intra Y list
    // all 16, 24 or 200 (LevelScale = weight x normAdjust).
    struct Case {
        int weight;
        bool matrix;
    };
    for (const Case cs : {Case{16, false}, Case{16, true}, Case{24, true}, Case{200, true}}) {
        LumaLevels L;
        std::unique_ptr<rvcCReconstruction> recon(rvcCReconstruction::Create(
            0, 0, ns_util::rvc_cpu_flags(), cs.matrix ? 1 : 0, L.blocks.data(), L.chromaBlocks.data()));
        ASSERT_TRUE(recon);
        if (cs.matrix) {
            std::vector<uint8_t> w(16, uint8_t(cs.weight));
            const uint8_t* lists4[6] = {w.data(), w.data(), w.data(), w.data(), w.data(), w.data()};
            ns_util::rvcResult r = 0;
            recon->SetScalingLists(&r, lists4, nullptr);
            ASSERT_EQ(r, 0);
        }
        uint8_t pred[16 * 16], dst[16 * 16];
        std::fill(std::begin(pred), std::end(pred), uint8_t(128));
        for (int qp : {0, 5, 8, 9, 17, 23, 24, 29, 35, 36, 47, 48, 51}) {
            const int32_t ls = cs.weight * kDc0[qp % 6];
            // Small levels of both signs reach every low-bit pattern of the
            // scaled value (the negation's rounding); keep |f x ls| in 16 bits.
            for (int32_t c : {1, -1, 2, -2, 3, -3, 5, -5, 7, -7}) {
                if (std::abs(c) * ls << (qp / 6) > 30000 * 16) continue;
                for (int p : {0, 1, 4, 5, 10, 15}) {
                    L.ac.fill(0);
                    L.dc.fill(0);
                    L.dc[size_t(p)] = int16_t(c);
                    for (auto& b : L.blocks) b.numCoeffs = 0, b.lastPos = 0;
                    L.blocks[16].numCoeffs = 1;
                    L.blocks[16].lastPos = uint8_t(p);
                    recon->ReconLuma16x16(dst, 16, pred, 16, qp, 0);
                    for (int row = 0; row < 4; ++row)
                        for (int column = 0; column < 4; ++column) {
                            const int32_t want = int16_t(LumaDcOfOne(c, p, qp, ls, row, column));
                            ASSERT_EQ(recon->dcOut()[4 * row + column], want)
                                << "weight " << cs.weight << " qp " << qp << " c " << c << " p " << p;
                            // The block's samples got the rounded DC added.
                            const int v = std::clamp(128 + ((want + 32) >> 6), 0, 255);
                            ASSERT_EQ(dst[16 * (4 * row) + 4 * column], v);
                            ASSERT_EQ(dst[16 * (4 * row + 3) + 4 * column + 3], v);
                        }
                }
            }
        }
    }
}

TEST(ReconstructionShortcuts, ScreenContentQuadrantAsOneBatch) {
    // Two blocks of quadrant 0 with more than one level: the batch scaling
    // of all 64 levels, then each block's 16 values added without a
    // transform; (level x S + 8) >> 4 with S = s(qp % 6) << (qp / 6).
    constexpr int32_t kS[6] = {13, 14, 16, 18, 20, 22};
    for (uint32_t cpu : {0u, ns_util::rvc_cpu_flags()}) {
        for (int qp : {0, 2, 13, 30, 51}) {
            LumaLevels L;
            std::unique_ptr<rvcCReconstruction> sc(
                rvcCReconstruction::Create(0, 1, cpu, 0, L.blocks.data(), L.chromaBlocks.data()));
            ASSERT_TRUE(sc);
            std::array<int16_t, 64> levels{};
            for (int k = 0; k < 16; ++k) {
                levels[size_t(k)] = int16_t(k % 5 - 2);       // block 0: several levels
                levels[size_t(16 + k)] = int16_t(3 - k % 7);  // block 1: several levels
            }
            levels[40] = 4;  // block 2: one level; block 3 none
            std::copy(levels.begin(), levels.end(), L.ac.begin());
            L.blocks[0].numCoeffs = 12;
            L.blocks[1].numCoeffs = 14;
            L.blocks[2].numCoeffs = 1;
            L.blocks[2].lastPos = 8;
            uint8_t pred[16 * 16], dst[16 * 16];
            for (int i = 0; i < 256; ++i) pred[i] = uint8_t(60 + (i * 7) % 130);
            std::fill(std::begin(dst), std::end(dst), uint8_t(0));
            sc->ScReconLumaQuadrant(dst, 16, pred, 16, 0, qp);
            const int32_t S = kS[qp % 6] << (qp / 6);
            for (int b = 0; b < 4; ++b)
                for (int k = 0; k < 16; ++k) {
                    const int x = 4 * (b & 1) + k % 4, y = 4 * (b >> 1) + k / 4;
                    const int32_t add = (levels[size_t(16 * b + k)] * S + 8) >> 4;
                    ASSERT_EQ(dst[16 * y + x], std::clamp(pred[16 * y + x] + add, 0, 255))
                        << "cpu " << cpu << " qp " << qp << " block " << b << " k " << k;
                }
        }
    }
}

}  // namespace
