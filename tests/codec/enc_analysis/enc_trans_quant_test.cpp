// Transform and quantisation of macroblocks: residual patterns whose levels
// are known by hand (a flat residual gives only a DC level; row and column
// patterns give single levels at known scan positions) drive the decimation
// rules of the inter luma, chroma and screen-content paths and the skip tests;
// the reconstructions are checked against the source at fine quantisers, with
// both transforms, in both entropy modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "codec/avc/reconstruction_qm.h"
#include "codec/enc_analysis/enc_trans_quant.h"

namespace {

using namespace ns_avc;

// Residual patterns of a 4x4 block and the one level each gives at QP 28 with
// the inter tables: Dc4 a DC level 1 (cost 3), Dc8 a DC level 2, P1 a level 1
// at coefficient 4 (zigzag position 1, cost 2), P3 a level 1 at coefficient 2
// (position 3, cost 1), H2 a level 1 at coefficient 8 (position 5).
enum class Pat { Dc4, Dc8, P1, P3, H2 };

int PatValue(Pat p, int y, int x) {
    static const int s[4] = {1, -1, -1, 1};
    switch (p) {
        case Pat::Dc4: return 4;
        case Pat::Dc8: return 8;
        case Pat::P1: return x < 2 ? 7 : -7;
        case Pat::P3: return 4 * s[y];
        case Pat::H2: return 4 * s[x];
    }
    return 0;
}

struct Fixture {
    rvcEncMbRecords rec;
    std::unique_ptr<rvcCEncTransQuant> tq;
    std::unique_ptr<rvcCReconstruction> recon;
    int32_t empty = 0;
    std::array<uint8_t, 256> src{}, pred{}, out{};
    std::array<uint8_t, 64> csrc{}, cpred{};

    explicit Fixture(int screen = 0, int decimation = 1, int cabac = 0) {
        tq.reset(rvcCEncTransQuant::Create(screen, 0, rec.lumaBlocks, rec.chromaBlocks, rec.lumaLevels,
                                           rec.chromaLevels, &rec.nonzeroHolder));
        recon.reset(rvcCReconstruction::Create(0, 0, 0, 0, rec.lumaBlocks, rec.chromaBlocks));
        static std::array<uint8_t, kMatrixQuantBlockBytes> block = [] {
            std::array<uint8_t, kMatrixQuantBlockBytes> b{};
            rvc_build_matrix_quant_tables(b.data());
            return b;
        }();
        rvcEncSliceQuantContext ctx{block.data(), decimation};
        EXPECT_EQ(tq->BindMatrixTables(&ctx), 0);
        tq->SetEntropyMode(cabac);
        tq->SetReconstruction(recon.get());
        tq->AttachEmptyBlockFlag(&empty);
        src.fill(128);
        pred.fill(128);
        csrc.fill(128);
        cpred.fill(128);
    }
    // Adds a pattern to luma block b (coding order) of the source.
    void Luma(int b, Pat p) {
        const int q = b >> 2, k = b & 3;
        const int x0 = 8 * (q & 1) + 4 * (k & 1), y0 = 8 * (q >> 1) + 4 * (k >> 1);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) src[16 * (y0 + y) + x0 + x] = uint8_t(src[16 * (y0 + y) + x0 + x] + PatValue(p, y, x));
    }
    void Chroma(int k, Pat p) {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                uint8_t& s = csrc[8 * (4 * (k >> 1) + y) + 4 * (k & 1) + x];
                s = uint8_t(s + PatValue(p, y, x));
            }
    }
    uint8_t Inter(int qp = 28, int t8 = 0, int cabac = 0) {
        uint8_t cbp = 0;
        const uint8_t* pp[4] = {pred.data(), pred.data() + 8, pred.data() + 128, pred.data() + 136};
        const int64_t ps[4] = {16, 16, 16, 16};
        EXPECT_EQ(tq->TransQuantLumaInter(&cbp, src.data(), pp, ps, out.data(), 16, qp, t8, cabac), 0);
        return cbp;
    }
    int LumaNzSum() const {
        int s = 0;
        for (int i = 0; i < 16; ++i) s += rec.nonzeroCounts[i];
        return s;
    }
};

TEST(EncTransQuant, ZeroResidualCodesNothing) {
    for (int cabac = 0; cabac < 2; ++cabac)
        for (int t8 = 0; t8 < 2; ++t8) {
            Fixture f(0, 1, cabac);
            f.out.fill(0);
            EXPECT_EQ(f.Inter(28, t8, cabac), 0);
            EXPECT_EQ(f.LumaNzSum(), 0);
            EXPECT_EQ(f.out, f.pred);
            int32_t r = -1;
            EXPECT_EQ(f.tq->TransQuantChroma(&r, f.csrc.data(), f.cpred.data(), 8, 28, 0, 0), 0);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(f.tq->LumaSkipTest(f.src.data(), f.pred.data(), 16, 28), 1);
            EXPECT_EQ(f.tq->ChromaSkipTest(f.csrc.data(), f.cpred.data(), 8, 28), 1);
        }
}

TEST(EncTransQuant, InterDecimationByCost) {
    struct Case {
        std::vector<std::pair<int, Pat>> blocks;
        uint8_t cbp;
    };
    const Case cases[] = {
        {{{0, Pat::P1}, {1, Pat::P1}}, 0x0},                      // quadrant cost 4: dropped
        {{{0, Pat::P1}, {1, Pat::P1}, {2, Pat::P3}}, 0x0},        // cost 5 survives, but S = 5 drops the luma
        {{{0, Pat::P1}, {1, Pat::P1}, {2, Pat::P1}}, 0x1},        // S = 6 keeps it
        {{{5, Pat::Dc8}}, 0x2},                                   // a level of 2: the quadrant counts 9
        {{{0, Pat::P1}, {1, Pat::P1}, {12, Pat::Dc8}}, 0x8},      // quadrant 0 dropped by cost, 3 kept
    };
    for (int cabac = 0; cabac < 2; ++cabac)
        for (const Case& c : cases) {
            Fixture f(0, 1, cabac);
            for (auto [b, p] : c.blocks) f.Luma(b, p);
            const uint8_t cbp = f.Inter(28, 0, cabac);
            EXPECT_EQ(cbp, c.cbp) << "cabac " << cabac << " first block " << c.blocks[0].first;
            for (int q = 0; q < 4; ++q) {
                int nz = 0;
                for (int k = 0; k < 4; ++k) nz += f.rec.nonzeroCounts[rvcCEncTransQuant::kBlockPosition[4 * q + k]];
                if (!(cbp & (1 << q))) {
                    EXPECT_EQ(nz, 0) << q;
                    // A quadrant without coded levels is a copy of its prediction.
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x)
                            ASSERT_EQ(f.out[16 * (8 * (q >> 1) + y) + 8 * (q & 1) + x], 128);
                } else {
                    EXPECT_GT(nz, 0) << q;
                }
            }
        }
}

TEST(EncTransQuant, DecimationOffDropsNothing) {
    Fixture f(0, 0);
    f.Luma(0, Pat::P3);  // a single level of cost 1
    EXPECT_EQ(f.Inter(), 0x1);
    EXPECT_EQ(f.rec.nonzeroCounts[0], 1);
    EXPECT_EQ(f.rec.lumaLevels[0].count, 1);
    EXPECT_EQ(f.rec.lumaBlocks[0].lastPos, 2);  // coefficient index of the level
    EXPECT_EQ(f.rec.lumaLevels[0].totalZeros, 3);
    EXPECT_EQ(f.tq->LumaSkipTest(f.src.data(), f.pred.data(), 16, 28), 0);
}

TEST(EncTransQuant, LumaSkipTestFollowsTheSameCosts) {
    struct Case {
        std::vector<std::pair<int, Pat>> blocks;
        int skip;
    };
    const Case cases[] = {
        {{{0, Pat::P1}, {1, Pat::P1}}, 1},
        {{{0, Pat::P1}, {1, Pat::P1}, {2, Pat::P3}}, 1},
        {{{0, Pat::P1}, {1, Pat::P1}, {2, Pat::P1}}, 0},
        {{{0, Pat::P1}, {1, Pat::P1}, {2, Pat::P3}, {4, Pat::P1}, {5, Pat::P1}, {6, Pat::P3}}, 0},
        {{{7, Pat::Dc8}}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (auto [b, p] : c.blocks) f.Luma(b, p);
        EXPECT_EQ(f.tq->LumaSkipTest(f.src.data(), f.pred.data(), 16, 28), c.skip) << c.blocks.size();
    }
}

TEST(EncTransQuant, ChromaDecimationAndResult) {
    struct Case {
        std::vector<std::pair<int, Pat>> blocks;
        bool dc;
        int result;
        int skip;
    };
    const Case cases[] = {
        {{{0, Pat::P1}}, false, 0, 1},                  // AC cost 3: dropped, no DC
        {{{0, Pat::P1}}, true, 1, 0},                   // dropped AC, DC survives
        {{{0, Pat::P1}, {3, Pat::H2}}, false, 2, 0},    // cost 4: kept
        {{{2, Pat::Dc8}}, false, 1, 0},                 // a block's DC goes to the chroma DC stage, not AC
    };
    for (const Case& c : cases) {
        for (int plane = 0; plane < 2; ++plane) {
            Fixture f;
            for (auto [b, p] : c.blocks) f.Chroma(b, p);
            if (c.dc)
                for (auto& s : f.csrc) s = uint8_t(s + 2);
            int32_t r = -1;
            f.tq->TransQuantChroma(&r, f.csrc.data(), f.cpred.data(), 8, 28, 0, plane);
            EXPECT_EQ(r, c.result) << c.blocks.size();
            int ac = 0;
            for (int k = 0; k < 4; ++k) ac += f.rec.nonzeroCounts[16 + 4 * plane + k];
            EXPECT_EQ(ac > 0, r == 2);
            EXPECT_EQ(f.tq->ChromaSkipTest(f.csrc.data(), f.cpred.data(), 8, 28), c.skip);
        }
    }
}

TEST(EncTransQuant, ChromaSkipDcThresholdEqualAllowsAboveRefuses) {
    // At QP 28 the threshold is 65535 / (1024 / 2) - 2 x 11 = 105; the DC
    // Hadamard values of a plane whose only non-zero block sums to s are +-s.
    for (int sum : {105, 106}) {
        Fixture f;
        int left = sum;
        for (int i = 0; i < 16; ++i) {
            const int v = left / (16 - i);
            f.csrc[8 * (i / 4) + (i % 4)] = uint8_t(128 + v);
            left -= v;
        }
        EXPECT_EQ(f.tq->ChromaSkipTest(f.csrc.data(), f.cpred.data(), 8, 28), sum == 105 ? 1 : 0) << sum;
    }
}

TEST(EncTransQuant, Intra4x4EarlySkipRule) {
    const int qp = 30;
    const int32_t thr = rvcCEncTransQuant::kIntra4x4SkipThreshold[qp];
    for (auto [cost, speed, coded] : {std::tuple{thr - 1, 3u, false}, std::tuple{thr, 3u, true},
                                      std::tuple{thr - 1, 4u, true}, std::tuple{-5, 5u, true}}) {
        Fixture f;
        f.Luma(0, Pat::Dc8);
        uint8_t pred4[16];
        std::fill(std::begin(pred4), std::end(pred4), 128);
        f.tq->TransQuantIntra4x4(f.src.data(), pred4, 0, qp, cost, speed);
        EXPECT_EQ(f.rec.nonzeroCounts[0] > 0, coded) << cost << " " << speed;
        EXPECT_EQ(f.rec.lumaLevels[0].count > 0, coded);
    }
}

// Reconstruction equals the source up to the quantiser's error: at QP 0 within
// 1, for every path, on random residuals.
TEST(EncTransQuant, ReconstructionTracksTheSourceAtFineQuantisers) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> px(20, 235), d(-20, 20);
    for (int cabac = 0; cabac < 2; ++cabac)
        for (int t8 = 0; t8 < 2; ++t8) {
            Fixture f(0, 0, cabac);
            for (int i = 0; i < 256; ++i) {
                f.pred[i] = uint8_t(px(rng));
                f.src[i] = uint8_t(std::clamp(f.pred[i] + d(rng), 0, 255));
            }
            const uint8_t cbp = f.Inter(0, t8, cabac);
            EXPECT_EQ(cbp, 0x0F);
            int worst = 0;
            for (int i = 0; i < 256; ++i) worst = std::max(worst, std::abs(f.out[i] - f.src[i]));
            EXPECT_LE(worst, 1) << "cabac " << cabac << " transform8x8 " << t8;
            // Coarser: the error stays within a quantiser step, far from the
            // residual itself (a reconstruction without scaling misses by it).
            Fixture g(0, 0, cabac);
            g.src = f.src;
            g.pred = f.pred;
            g.Inter(18, t8, cabac);
            long err = 0, res = 0;
            for (int i = 0; i < 256; ++i) {
                err += std::abs(g.out[i] - g.src[i]);
                res += std::abs(g.src[i] - g.pred[i]);
            }
            EXPECT_LT(err * 3, res) << "cabac " << cabac << " transform8x8 " << t8;
        }
}

TEST(EncTransQuant, Intra16x16ReconstructsIntoThePrediction) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(-30, 30);
    Fixture f(0, 0, 1);
    std::array<uint8_t, 16 * 20> pred{};
    pred.fill(100);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) f.src[16 * y + x] = uint8_t(100 + d(rng));
    uint8_t cbp = 0;
    f.tq->TransQuantLuma16x16(&cbp, f.src.data(), pred.data(), 20, 0);
    EXPECT_EQ(cbp, 0x0F);
    EXPECT_GT(f.rec.lumaBlocks[16].numCoeffs, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_LE(std::abs(pred[20 * y + x] - f.src[16 * y + x]), 1) << y << " " << x;
    // A flat offset: DC levels only, no AC, and the prediction moves by it.
    Fixture g(0, 0, 0);
    g.src.fill(140);
    std::array<uint8_t, 256> p2{};
    p2.fill(120);
    cbp = 0;
    g.tq->TransQuantLuma16x16(&cbp, g.src.data(), p2.data(), 16, 12);
    EXPECT_EQ(cbp, 0);
    EXPECT_EQ(g.rec.lumaLevels[16].count, 1);
    EXPECT_EQ(g.rec.lumaBlocks[16].lastPos, 0);
    for (auto v : p2) ASSERT_EQ(v, 140);
}

TEST(EncTransQuant, EightByEightEntropyData) {
    for (int cabac = 0; cabac < 2; ++cabac) {
        Fixture f(0, 0, cabac);
        f.Luma(0, Pat::Dc8);   // quadrant 0 gets DC energy
        f.Luma(3, Pat::H2);
        EXPECT_EQ(f.Inter(28, 1, cabac) & 1, 1);
        const uint8_t* nz = f.rec.nonzeroCounts;
        if (cabac) {
            const int n = f.rec.lumaLevels[0].count;
            EXPECT_GT(n, 0);
            EXPECT_EQ(nz[0], n);
            EXPECT_EQ(nz[1], n);
            EXPECT_EQ(nz[4], n);
            EXPECT_EQ(nz[5], n);
            EXPECT_EQ(f.rec.lumaBlocks[1].numCoeffs, 0);
        } else {
            int total = 0;
            for (int g = 0; g < 4; ++g) total += f.rec.lumaLevels[g].count;
            EXPECT_EQ(total, nz[0] + nz[1] + nz[4] + nz[5]);
            EXPECT_GT(total, 0);
        }
    }
}

TEST(EncTransQuant, MatrixTablesAndBinding) {
    rvcEncMbRecords rec;
    std::unique_ptr<rvcCEncTransQuant> tq(rvcCEncTransQuant::Create(0, 0x11d, rec.lumaBlocks, rec.chromaBlocks,
                                                                    rec.lumaLevels, rec.chromaLevels,
                                                                    &rec.nonzeroHolder));
    EXPECT_EQ(tq->kernel_level(), 5);
    EXPECT_EQ(tq->entropy_mode(), 0);
    EXPECT_EQ(tq->decimation(), 0);
    EXPECT_EQ(static_cast<uint32_t>(tq->BindMatrixTables(nullptr)), 0xFB1BFF9Du);
    rvcEncSliceQuantContext none{nullptr, 1};
    EXPECT_EQ(static_cast<uint32_t>(tq->BindMatrixTables(&none)), 0xFB1BFF9Du);
    EXPECT_EQ(tq->decimation(), 0);
    EXPECT_EQ(tq->Mf4x4(0, 0)[15], rvcFlatMf4x4(0)[15]);
    std::vector<uint8_t> block(kMatrixQuantBlockBytes);
    rvc_build_matrix_quant_tables(block.data());
    rvcEncSliceQuantContext ctx{block.data(), 1};
    EXPECT_EQ(tq->BindMatrixTables(&ctx), 0);
    tq->SetQuantTables(0);
    EXPECT_EQ(tq->Mf4x4(0, 0)[0], 26214);
    EXPECT_EQ(tq->Mf4x4(0, 0)[15], 3995);
    tq->SetQuantTables(1);
    EXPECT_EQ(tq->Mf4x4(0, 0)[15], 10486);
}

TEST(EncTransQuant, SnapshotRestoresTheResidualOutput) {
    Fixture f(0, 0);
    f.Luma(0, Pat::P1);
    f.Luma(13, Pat::Dc8);
    uint8_t pred4[16];
    std::fill(std::begin(pred4), std::end(pred4), 128);
    f.tq->TransQuantIntra4x4(f.src.data(), pred4, 0, 28, 1 << 30, 5);
    f.tq->SaveResidualState();
    const auto nz = std::to_array(f.rec.nonzeroCounts);
    const int16_t first = f.rec.scanned[0][1];
    // Another candidate overwrites block 0; restoring brings the first back.
    f.tq->TransQuantIntra4x4(f.src.data() + 4, pred4, 0, 28, 1 << 30, 5);
    f.tq->RestoreResidualState();
    EXPECT_EQ(std::to_array(f.rec.nonzeroCounts), nz);
    EXPECT_EQ(f.rec.scanned[0][1], first);
    EXPECT_EQ(f.rec.lumaLevels[0].count, 1);
    // The 8x8 refresh covers quadrant 3 only.
    uint8_t cbp = 0;
    uint8_t pred8[64];
    std::fill(std::begin(pred8), std::end(pred8), 128);
    f.tq->TransQuantIntra8x8(&cbp, f.src.data() + 136, pred8, 3, 28, 1);
    EXPECT_EQ(cbp, 0x8);
    f.tq->SaveIntra8x8State();
    const uint8_t q3 = f.rec.lumaLevels[12].count;
    f.rec.lumaLevels[12].count = 0;
    f.rec.lumaLevels[0].count = 9;
    f.tq->RestoreResidualState();
    EXPECT_EQ(f.rec.lumaLevels[12].count, q3);
    EXPECT_EQ(f.rec.lumaLevels[0].count, 1);
}

TEST(ScEncTransQuant, TablesAndLevels) {
    for (int q = 0; q < 50; ++q) EXPECT_EQ(rvcCScEncTransQuant::kMfSc[q], rvcFlatMf4x4(q + 2)[0]) << q;
    EXPECT_EQ(rvcCScEncTransQuant::kMfSc[50], (8192 + 64) >> 7);
    EXPECT_EQ(rvcCScEncTransQuant::kMfSc[51], (7282 + 64) >> 7);
    // QP 26: a residual of 4 becomes 16 and quantises to 0; 16 gives 1.
    for (auto [r, level] : {std::pair{4, 0}, std::pair{16, 1}}) {
        Fixture f(1, 0);
        f.src[16 * 2 + 1] = uint8_t(128 + r);
        uint8_t cbp = 0;
        const uint8_t* pp[4] = {f.pred.data(), f.pred.data() + 8, f.pred.data() + 128, f.pred.data() + 136};
        const int64_t ps[4] = {16, 16, 16, 16};
        f.tq->EncodeScLuma(&cbp, f.src.data(), 16, pp, ps, 26);
        EXPECT_EQ(cbp, level ? 1 : 0);
        EXPECT_EQ(f.rec.lumaCoeffs[4 * 2 + 1], level);  // raster index 4y + x
    }
}

TEST(ScEncTransQuant, DecimationOfLumaAndChroma) {
    // Levels of 1 at raster index 4 (zigzag position 1, cost 2), 2 (position 3, cost 1), 0 (cost 3).
    auto put = [](Fixture& f, int b, int index) {
        const int q = b >> 2, k = b & 3;
        const int x0 = 8 * (q & 1) + 4 * (k & 1), y0 = 8 * (q >> 1) + 4 * (k >> 1);
        f.src[16 * (y0 + index / 4) + x0 + index % 4] = 128 + 16;
    };
    struct Case {
        std::vector<std::pair<int, int>> levels;
        uint8_t cbp;
    };
    for (const Case& c : {Case{{{0, 4}, {1, 4}, {2, 2}}, 0x00}, Case{{{0, 4}, {1, 4}, {2, 4}}, 0x01},
                          Case{{{0, 4}, {1, 4}}, 0x00}}) {
        Fixture f(1, 1);
        for (auto [b, i] : c.levels) put(f, b, i);
        uint8_t cbp = 0x20;
        const uint8_t* pp[4] = {f.pred.data(), f.pred.data() + 8, f.pred.data() + 128, f.pred.data() + 136};
        const int64_t ps[4] = {16, 16, 16, 16};
        f.tq->EncodeScLuma(&cbp, f.src.data(), 16, pp, ps, 26);
        EXPECT_EQ(cbp, 0x20 | c.cbp) << c.levels.size();
    }
    // Chroma: cost 3 dropped, 4 codes the plane; the DC records stay untouched.
    for (auto [second, want] : {std::pair{-1, 0x00}, std::pair{2, 0x20}}) {
        Fixture f(1, 1);
        f.rec.chromaBlocks[4].numCoeffs = 77;
        f.rec.chromaLevels[4].count = 77;
        f.csrc[0] = 128 + 16;                           // block 0, index 0: cost 3
        if (second >= 0) f.csrc[4 + second] = 128 + 16;  // block 1, index 2: cost 1
        uint8_t cbp = 0;
        f.tq->EncodeScChroma(&cbp, f.csrc.data(), 8, f.cpred.data(), 8, 26, 0);
        EXPECT_EQ(cbp, want);
        EXPECT_EQ(f.rec.nonzeroCounts[16] > 0, want != 0);
        EXPECT_EQ(f.rec.chromaBlocks[4].numCoeffs, 77);
        EXPECT_EQ(f.rec.chromaLevels[4].count, 77);
    }
}

}  // namespace

namespace {

// Quantising with the matrix tables and reconstructing with the decoder's
// scaling-matrix class loaded with the same weights gives back the source.
TEST(EncTransQuant, MatrixQuantisationMatchesTheDecodersMatrixScaling) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> px(30, 225), d(-25, 25);
    for (int t8 = 0; t8 < 2; ++t8) {
        Fixture f(0, 0, 1);
        f.recon.reset(rvcCReconstruction::Create(0, 0, 0, 1, f.rec.lumaBlocks, f.rec.chromaBlocks));
        const uint8_t* l4[6] = {kEncMatrix4x4[0], kEncMatrix4x4[0], kEncMatrix4x4[0],
                                kEncMatrix4x4[1], kEncMatrix4x4[1], kEncMatrix4x4[1]};
        const uint8_t* l8[2] = {kEncMatrix8x8[0], kEncMatrix8x8[1]};
        const ns_avc::rvcQmStorageLists storage(l4, l8);
        ns_util::rvcResult r = 0;
        f.recon->SetScalingLists(&r, storage.lists4x4(), storage.lists8x8());
        ASSERT_EQ(r, 0);
        f.tq->SetReconstruction(f.recon.get());
        f.tq->SetQuantTables(0);
        for (int i = 0; i < 256; ++i) {
            f.pred[i] = uint8_t(px(rng));
            f.src[i] = uint8_t(f.pred[i] + d(rng));
        }
        EXPECT_EQ(f.Inter(0, t8, 1), 0x0F);
        // The weights coarsen the high frequencies up to 5.6 times, so the
        // error grows a little; a mismatch would miss by the residual.
        int worst = 0;
        long sum = 0;
        for (int i = 0; i < 256; ++i) {
            worst = std::max(worst, std::abs(f.out[i] - f.src[i]));
            sum += std::abs(f.out[i] - f.src[i]);
        }
        EXPECT_LE(worst, 4) << "transform8x8 " << t8;
        EXPECT_LE(sum, 256) << "transform8x8 " << t8;
    }
}

}  // namespace

namespace {

// The codec's 8x8 inter list is symmetric but for its first off-diagonal
// pair: 16 at row 0, column 1 (horizontal frequency 1) and 14 at row 1,
// column 0 (vertical frequency 1). A residual of one vertical (or one
// horizontal) half cosine per 8x8 block lands on just that coefficient, so
// a quantiser weighing it with the transposed entry reconstructs it 14/16
// (or 16/14) times too strong or weak: some 6 levels off at amplitude 48.
TEST(EncTransQuant, MatrixQuantiserWeighsEachFrequencyAsTheDecoder) {
    const double kPi = 3.14159265358979323846;
    for (int vertical = 0; vertical < 2; ++vertical)
        for (int qp : {6, 12, 18}) {
            const std::string what = std::string(vertical ? "vertical" : "horizontal") + " qp " + std::to_string(qp);
            Fixture f(0, 0, 1);
            f.recon.reset(rvcCReconstruction::Create(0, 0, 0, 1, f.rec.lumaBlocks, f.rec.chromaBlocks));
            const uint8_t* l4[6] = {kEncMatrix4x4[0], kEncMatrix4x4[0], kEncMatrix4x4[0],
                                    kEncMatrix4x4[1], kEncMatrix4x4[1], kEncMatrix4x4[1]};
            const uint8_t* l8[2] = {kEncMatrix8x8[0], kEncMatrix8x8[1]};
            const ns_avc::rvcQmStorageLists storage(l4, l8);
            ns_util::rvcResult r = 0;
            f.recon->SetScalingLists(&r, storage.lists4x4(), storage.lists8x8());
            ASSERT_EQ(r, 0);
            f.tq->SetReconstruction(f.recon.get());
            f.tq->SetQuantTables(0);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int t = vertical ? y % 8 : x % 8;
                    f.src[size_t(16 * y + x)] = uint8_t(128 + std::lround(48 * std::cos((2 * t + 1) * kPi / 16)));
                }
            EXPECT_EQ(f.Inter(qp, 1, 1), 0x0F) << what;
            int worst = 0;
            for (int i = 0; i < 256; ++i) worst = std::max(worst, std::abs(f.out[size_t(i)] - f.src[size_t(i)]));
            EXPECT_LE(worst, 2) << what;
        }
}

}  // namespace

namespace {

// Residuals small enough that every level is 0 skip the transform (flat
// tables): the result must be exactly the transform's. Residuals at and
// around the skip's bounds (one sample at the positions of the largest
// transform weights, spread and random ones) at every QP; the plain kernels
// say which blocks have a level, and with decimation off the luma pattern and
// the chroma result must follow them.
TEST(EncTransQuant, SmallResidualsCodeWhatTheTransformGives) {
    const rvcTransQuantKernels& plain = rvc_transquant_kernels[0];
    std::mt19937 rng(31);
    struct Residual {
        // One sample at (y, x); y -1: a random 4x4 pattern of magnitude up
        // to x; y -2: one sample of the same sign in every chroma block
        // (the chroma DC stage's bound).
        int y, x;
    };
    std::vector<Residual> residuals;
    for (const auto& [y, x] : {std::pair{0, 0}, std::pair{0, 3}, std::pair{3, 3}, std::pair{1, 2}, std::pair{2, 1}})
        residuals.push_back({y, x});
    for (int m = 1; m <= 6; ++m) residuals.push_back({-1, m});
    residuals.push_back({-2, 0});
    for (int qp = 0; qp < 52; ++qp) {
        Fixture f(0, 0);
        f.tq->SetQuantTables(1);
        const uint16_t* mf = rvcFlatMf4x4(qp);
        for (const Residual& res : residuals)
            for (int t = 1; t <= 127; t += (t < 40 ? 1 : 7)) {
                // The same residual in luma block 7 (quadrant 1) and chroma block 2, others zero.
                f.src.fill(128);
                f.csrc.fill(128);
                int16_t r[16] = {};
                if (res.y >= 0) {
                    r[4 * res.y + res.x] = int16_t(rng() & 1 ? t : -t);
                } else if (res.y == -2) {
                    r[0] = int16_t(t);
                    for (int k = 0; k < 4; ++k) f.csrc[8 * (4 * (k >> 1)) + 4 * (k & 1)] = uint8_t(128 + t);
                } else {
                    for (int i = 0; i < 16; ++i)
                        if (rng() % 3 == 0) r[i] = int16_t(int(rng() % (2 * res.x + 1)) - res.x);
                    r[rng() % 16] = int16_t(t % 64 - 32);
                }
                for (int i = 0; i < 16; ++i) {
                    f.src[16 * (4 + i / 4) + 12 + i % 4] = uint8_t(128 + r[i]);
                    f.csrc[8 * (4 + i / 4) + i % 4] = uint8_t(128 + r[i]);
                }
                for (int inter = 0; inter < 2; ++inter) {
                    // The plain transform: luma (inter) all 16 levels, chroma the AC levels and the DC stage.
                    alignas(32) int16_t c[64];
                    plain.SubDct8x8As4x4(c, f.csrc.data(), 8, f.cpred.data(), 8);
                    int16_t dc[4] = {c[0], c[16], c[32], c[48]};
                    for (int k = 0; k < 4; ++k) c[16 * k] = 0;
                    const uint16_t* bias = rvcFlatBias4x4(inter, qp);
                    const int32_t ac = plain.Quant4x4x4(c, nullptr, mf, bias);
                    const int32_t dcLevel = plain.ChromaDcHadamardQuant(dc, mf[0] >> 1, 2 * bias[0]);
                    int32_t result = -1;
                    ASSERT_EQ(f.tq->TransQuantChroma(&result, f.csrc.data(), f.cpred.data(), 8, qp, inter ? 0 : 1, 1), 0);
                    ASSERT_EQ(result, ac != 0 ? 2 : dcLevel != 0 ? 1 : 0) << "qp " << qp << " t " << t << " inter " << inter;
                    if (result == 0) {
                        for (int k = 0; k < 4; ++k) ASSERT_EQ(f.rec.nonzeroCounts[20 + k], 0);
                    }
                }
                alignas(32) int16_t c[64];
                plain.SubDct8x8As4x4(c, f.src.data() + 8, 16, f.pred.data() + 8, 16);
                const int32_t levels = plain.Quant4x4x4(c, nullptr, mf, rvcFlatBias4x4(1, qp));
                const uint8_t cbp = f.Inter(qp);
                ASSERT_EQ(cbp, levels != 0 ? 0x2 : 0x0) << "qp " << qp << " t " << t;
                if (cbp == 0) {
                    ASSERT_EQ(f.LumaNzSum(), 0);
                    ASSERT_EQ(f.out, f.pred);
                }
            }
    }
}

}  // namespace
