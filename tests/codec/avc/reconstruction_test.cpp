// Reconstruction: the flat, matrix and screen-content classes through their
// macroblock operations (Intra4x4, Intra8x8, Intra16x16, inter luma by
// coded_block_pattern with both transforms, chroma) at every QP, in place and
// into another buffer, with level patterns that reach every shortcut (no
// level, DC only, one level, quadrants done block by block and as a batch),
// against the oracle written from the standard's scaling and transform
// formulas; the matrix tables at their QP seams; the known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/cavlc_tables.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/reconstruction_qm.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/avc/pixel_oracle_support.h"

namespace {

using namespace ns_avc;

// One macroblock's levels and descriptors, as the residual parsers leave them.
struct Levels {
    std::array<int16_t, 16 * 16> luma{};  // block order, 16 per block
    std::array<int16_t, 16> lumaDc{};
    std::array<int16_t, 4 * 16> cb{}, cr{};
    std::array<int16_t, 16> cbDc{}, crDc{};
    std::array<rvcCoeffBlock, 17> lumaBlocks{};
    std::array<rvcCoeffBlock, 10> chromaBlocks{};
    Levels(const Levels&) = delete;
    Levels& operator=(const Levels&) = delete;
    Levels() {
        for (int b = 0; b < 16; ++b) lumaBlocks[b].coeffs = luma.data() + 16 * b;
        lumaBlocks[16].coeffs = lumaDc.data();
        for (int b = 0; b < 4; ++b) {
            chromaBlocks[b].coeffs = cb.data() + 16 * b;
            chromaBlocks[5 + b].coeffs = cr.data() + 16 * b;
        }
        chromaBlocks[4].coeffs = cbDc.data();
        chromaBlocks[9].coeffs = crDc.data();
    }
};

// numCoeffs and lastPos of a 4x4 block (AC blocks leave the DC uncounted).
void Describe4x4(rvcCoeffBlock& b, bool acOnly) {
    b.numCoeffs = 0;
    b.lastPos = 0;
    for (int s = acOnly ? 1 : 0; s < 16; ++s) {
        const int k = kZigzag4x4Storage[s];
        if (b.coeffs[k] != 0) {
            ++b.numCoeffs;
            b.lastPos = uint8_t(k);
        }
    }
}

// An 8x8 block's count spread over its four descriptors (CAVLC's interleave).
void Describe8x8(rvcCoeffBlock* q) {
    for (int i = 0; i < 4; ++i) q[i].numCoeffs = 0, q[i].lastPos = 0;
    for (int s = 0; s < 64; ++s) {
        const int k = kZigzag8x8Storage[s];
        if (q[0].coeffs[k] != 0) {
            ++q[s % 4].numCoeffs;
            q[0].lastPos = uint8_t(k);
        }
    }
}

// Level patterns: 0 none, 1 DC only, 2 one AC level, 3 two levels, 4 dense.
void Fill(std::mt19937& rng, int16_t* c, int n, int pattern, int limit, bool acOnly) {
    std::fill(c, c + n, int16_t(0));
    auto level = [&] {
        int v = 1 + int(rng() % uint32_t(limit));
        return int16_t((rng() & 1) ? -v : v);
    };
    const int first = acOnly ? 1 : 0;
    switch (pattern) {
        case 0: break;
        case 1: if (!acOnly) c[0] = level(); break;
        case 2: c[first + int(rng() % uint32_t(n - first))] = level(); break;
        case 3:
            c[first + int(rng() % uint32_t(n - first))] = level();
            c[first + int(rng() % uint32_t(n - first))] = level();
            break;
        default:
            for (int k = first; k < n; ++k)
                if (rng() % 3 == 0) c[k] = level();
    }
}

// Largest level magnitude that keeps every scaled value inside 16 bits.
int Limit4(int qp, int maxWeight) { return std::max(1, int(30000LL * 16 / (int64_t(maxWeight) * 29 << (qp / 6)))); }
int Limit8(int qp, int maxWeight) { return std::max(1, int(30000LL * 64 / (int64_t(maxWeight) * 58 << (qp / 6)))); }

std::vector<int> Ints(const int16_t* p, int n) { return std::vector<int>(p, p + n); }
std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Weight lists: flat (16), random, or the extremes.
// Weights are capped so that a level of 1 still scales into 16 bits (a
// conforming stream's scaled values stay there).
std::vector<int> Weights(std::mt19937& rng, int n, int kind, int cap) {
    std::vector<int> w(size_t(n), 16);
    if (kind == 1)
        for (int& x : w) x = 1 + int(rng() % uint32_t(cap));
    if (kind == 2)
        for (int& x : w) x = (rng() & 1) ? cap : 4;
    return w;
}

struct Picture {
    static constexpr int64_t kStride = 24;
    std::vector<uint8_t> pred, dst;
    explicit Picture(std::mt19937& rng, int rows = 16) : pred(size_t(kStride) * rows), dst(size_t(kStride) * rows) {
        for (auto& s : pred) s = uint8_t(rng());
        for (auto& s : dst) s = uint8_t(rng());
    }
    std::vector<int> Block(const std::vector<uint8_t>& plane, int x0, int y0, int n) const {
        std::vector<int> out;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) out.push_back(plane[size_t((y0 + y) * kStride + x0 + x)]);
        return out;
    }
};

constexpr int kBlkX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlkY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// One round: a macroblock kind at one QP with one weight set, checked
// through `recon` in place or into `dst`.
struct Round {
    int kind;  // 0 Intra4x4, 1 Intra8x8, 2 Intra16x16, 3 inter 4x4, 4 inter 8x8, 5 chroma intra, 6 chroma inter
    int qp;
    bool inPlace;
    int weights;  // 0 flat, 1 random, 2 extremes
    std::vector<int> w4[6], w8[2];
    Levels levels;
    std::vector<uint8_t> predCopy;
    int cbp = 0;
    int acFlag = 0;
    std::vector<size_t> answers;
};

void Prepare(std::mt19937& rng, Round& r, avc_test::PixelOracle& oracle, const Picture& pic) {
    const int cap4 = std::min(255, int(30000LL * 16 / (29 << (r.qp / 6)))) / 2;
    const int cap8 = std::min(255, int(30000LL * 64 / (58 << (r.qp / 6)))) / 2;
    const int cap = std::min(cap4, cap8);
    for (auto& w : r.w4) w = Weights(rng, 16, r.weights, cap);
    for (auto& w : r.w8) w = Weights(rng, 64, r.weights, cap);
    const int maxW = r.weights ? cap : 16;
    Levels& L = r.levels;
    const auto pattern = [&] { return int(rng() % 5); };
    if (r.kind == 0 || r.kind == 3) {
        r.cbp = int(rng() % 16);
        for (int b = 0; b < 16; ++b) {
            Fill(rng, L.lumaBlocks[b].coeffs, 16, pattern(), Limit4(r.qp, maxW), false);
            Describe4x4(L.lumaBlocks[b], false);
        }
        const auto& w = r.w4[r.kind == 0 ? 0 : 3];
        for (int b = 0; b < 16; ++b) {
            const int x = 4 * kBlkX[b], y = 4 * kBlkY[b];
            const std::vector<int> c = (r.kind == 3 && !(r.cbp & (1 << (b / 4)))) ? std::vector<int>(16, 0)
                                                                                  : Ints(L.lumaBlocks[b].coeffs, 16);
            r.answers.push_back(oracle.Add("res4", Concat({{r.qp}, w, c, pic.Block(pic.pred, x, y, 4)})));
        }
    } else if (r.kind == 1 || r.kind == 4) {
        r.cbp = r.kind == 1 ? 15 : int(rng() % 16);
        for (int q = 0; q < 4; ++q) {
            Fill(rng, L.lumaBlocks[4 * q].coeffs, 64, pattern(), Limit8(r.qp, maxW), false);
            Describe8x8(&L.lumaBlocks[4 * q]);
        }
        const auto& w = r.w8[r.kind == 1 ? 0 : 1];
        for (int q = 0; q < 4; ++q) {
            const std::vector<int> c = (r.cbp & (1 << q)) ? Ints(L.lumaBlocks[4 * q].coeffs, 64) : std::vector<int>(64, 0);
            r.answers.push_back(
                oracle.Add("res8", Concat({{r.qp}, w, c, pic.Block(pic.pred, 8 * (q & 1), 8 * (q >> 1), 8)})));
        }
    } else if (r.kind == 2) {
        r.acFlag = int(rng() % 2) * 15;
        Fill(rng, L.lumaDc.data(), 16, pattern(), std::max(1, Limit4(r.qp, maxW) / 16), false);
        Describe4x4(L.lumaBlocks[16], false);
        for (int b = 0; b < 16; ++b) {
            if (r.acFlag) Fill(rng, L.lumaBlocks[b].coeffs, 16, pattern(), std::max(1, Limit4(r.qp, maxW) / 2), true);
            Describe4x4(L.lumaBlocks[b], true);
        }
        r.answers.push_back(oracle.Add(
            "i16", Concat({{r.qp}, r.w4[0], Ints(L.lumaDc.data(), 16), Ints(L.luma.data(), 256), pic.Block(pic.pred, 0, 0, 16)})));
    } else {
        const bool inter = r.kind == 6;
        r.cbp = int(rng() % 3);
        for (int plane = 0; plane < 2; ++plane) {
            rvcCoeffBlock* blocks = &L.chromaBlocks[5 * plane];
            if (r.cbp) Fill(rng, blocks[4].coeffs, 4, pattern(), std::max(1, Limit4(r.qp, maxW) / 4), false);
            blocks[4].numCoeffs = 0;
            for (int i = 0; i < 4; ++i) blocks[4].numCoeffs += blocks[4].coeffs[i] != 0 ? 1 : 0;
            for (int b = 0; b < 4; ++b) {
                if (r.cbp == 2) Fill(rng, blocks[b].coeffs, 16, pattern(), std::max(1, Limit4(r.qp, maxW) / 2), true);
                Describe4x4(blocks[b], true);
            }
            const auto& w = r.w4[(inter ? 3 : 0) + 1 + plane];
            r.answers.push_back(oracle.Add("chroma", Concat({{r.qp}, w, Ints(blocks[4].coeffs, 4),
                                                             Ints(blocks[0].coeffs, 64), pic.Block(pic.pred, 8 * plane, 0, 8)})));
        }
    }
}

void Reconstruct(Round& r, rvcCReconstruction& recon, Picture& pic) {
    uint8_t* dst = r.inPlace ? pic.pred.data() : pic.dst.data();
    const uint8_t* pred = pic.pred.data();
    const int64_t s = Picture::kStride;
    switch (r.kind) {
        case 0:
            for (int b = 0; b < 16; ++b) {
                const int64_t off = 4 * kBlkX[b] + 4 * kBlkY[b] * s;
                recon.ReconLuma4x4(dst + off, s, pred + off, s, b, r.qp);
            }
            break;
        case 1:
            for (int q = 0; q < 4; ++q) {
                const int64_t off = 8 * (q & 1) + 8 * (q >> 1) * s;
                recon.ReconLuma8x8(dst + off, s, pred + off, s, q, r.qp);
            }
            break;
        case 2: recon.ReconLuma16x16(dst, s, pred, s, r.qp, r.acFlag); break;
        case 3: recon.ReconLumaByCbp(dst, s, pred, s, r.qp, r.cbp, 0); break;
        case 4: recon.ReconLumaByCbp(dst, s, pred, s, r.qp, r.cbp, 1); break;
        default:
            recon.ReconChroma(dst, s, pred, s, 0, r.qp, r.cbp, r.kind == 6);
            recon.ReconChroma(dst + 8, s, pred + 8, s, 5, r.qp, r.cbp, r.kind == 6);
    }
}

void CheckRound(const Round& r, const avc_test::PixelOracle& oracle, const Picture& pic, const std::string& what) {
    const std::vector<uint8_t>& out = r.inPlace ? pic.pred : pic.dst;
    auto expect = [&](size_t answer, int x0, int y0, int n) {
        const std::vector<int> got = pic.Block(out, x0, y0, n);
        ASSERT_EQ(got, oracle.Answer(answer)) << what << " block at " << x0 << "," << y0;
    };
    switch (r.kind) {
        case 0:
        case 3:
            for (int b = 0; b < 16; ++b) expect(r.answers[size_t(b)], 4 * kBlkX[b], 4 * kBlkY[b], 4);
            break;
        case 1:
        case 4:
            for (int q = 0; q < 4; ++q) expect(r.answers[size_t(q)], 8 * (q & 1), 8 * (q >> 1), 8);
            break;
        case 2: expect(r.answers[0], 0, 0, 16); break;
        default:
            expect(r.answers[0], 0, 0, 8);
            expect(r.answers[1], 8, 0, 8);
    }
}

void RunRounds(int weights, uint32_t seed) {
    std::mt19937 rng(seed);
    avc_test::PixelOracle oracle;
    std::vector<std::unique_ptr<Round>> rounds;
    std::vector<Picture> pictures;
    for (int kind = 0; kind < 7; ++kind)
        for (int qp = 0; qp < 52; ++qp)
            for (int rep = 0; rep < 3; ++rep) {
                auto r = std::make_unique<Round>();
                r->kind = kind;
                r->qp = qp;
                r->inPlace = rep == 1;
                r->weights = weights;
                pictures.emplace_back(rng);
                rounds.push_back(std::move(r));
            }
    for (size_t i = 0; i < rounds.size(); ++i) Prepare(rng, *rounds[i], oracle, pictures[i]);
    ASSERT_TRUE(oracle.Run());
    for (size_t i = 0; i < rounds.size(); ++i) {
        Round& r = *rounds[i];
        Picture& pic = pictures[i];
        const std::vector<uint8_t> pred = pic.pred;
        // The third round of each QP runs the forms this machine selects.
        const uint32_t word = i % 3 == 2 ? ns_util::rvc_cpu_flags() : 0;
        std::unique_ptr<rvcCReconstruction> recon(rvcCReconstruction::Create(
            1, 0, word, weights != 0 ? 1 : 0, r.levels.lumaBlocks.data(), r.levels.chromaBlocks.data()));
        ASSERT_NE(recon, nullptr);
        if (weights) {
            std::vector<uint8_t> w4[6], w8[2];
            const uint8_t* p4[6];
            const uint8_t* p8[2];
            // The oracle takes the weights in storage order, the class in
            // raster order (the transpose).
            for (int l = 0; l < 6; ++l) {
                w4[l].resize(16);
                for (int k = 0; k < 16; ++k) w4[l][size_t(k)] = uint8_t(r.w4[l][size_t(k)]);
                p4[l] = w4[l].data();
            }
            for (int l = 0; l < 2; ++l) {
                w8[l].resize(64);
                for (int k = 0; k < 64; ++k) w8[l][size_t(k)] = uint8_t(r.w8[l][size_t(k)]);
                p8[l] = w8[l].data();
            }
            ns_util::rvcResult result = 0;
            recon->SetScalingLists(&result, p4, p8);
            ASSERT_EQ(result, 0);
        }
        Reconstruct(r, *recon, pic);
        const std::string what = "kind " + std::to_string(r.kind) + " qp " + std::to_string(r.qp) +
                                 (r.inPlace ? " in place" : " into dst") + " cbp " + std::to_string(r.cbp);
        CheckRound(r, oracle, pic, what);
        if (!r.inPlace) {
            ASSERT_EQ(pic.pred, pred) << what << ": the prediction changed";
        }
    }
}

TEST(Reconstruction, FlatAgreesWithTheOracleAtEveryQp) { RunRounds(0, 30141); }
TEST(Reconstruction, RandomMatricesAgreeWithTheOracleAtEveryQp) { RunRounds(1, 30143); }
TEST(Reconstruction, ExtremeMatricesAgreeWithTheOracleAtEveryQp) { RunRounds(2, 30144); }

TEST(Reconstruction, KnownAnswers) {
    Levels L;
    std::unique_ptr<rvcCReconstruction> recon(
        rvcCReconstruction::Create(0, 0, 0, 0, L.lumaBlocks.data(), L.chromaBlocks.data()));
    uint8_t pred[16 * 16];
    std::fill(std::begin(pred), std::end(pred), uint8_t(100));
    uint8_t dst[16 * 16];
    // A DC of 1 at qp 28 adds (256 + 32) >> 6 = 4; -1 subtracts 4.
    EXPECT_EQ(rvcFlatScale4x4(28)[0], 16 << 4);
    for (int sign : {1, -1}) {
        L.luma.fill(0);
        L.luma[0] = int16_t(sign);
        Describe4x4(L.lumaBlocks[0], false);
        recon->ReconLuma4x4(dst, 16, pred, 16, 0, 28);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) ASSERT_EQ(dst[16 * y + x], 100 + 4 * sign);
    }
    // A single level at storage index 1 (vertical frequency 1): the rows
    // differ, the four samples of a row are equal; index 4 the transpose.
    for (int p : {1, 4}) {
        L.luma.fill(0);
        L.luma[size_t(p)] = 7;
        Describe4x4(L.lumaBlocks[0], false);
        recon->ReconLuma4x4(dst, 16, pred, 16, 0, 30);
        for (int i = 0; i < 4; ++i) {
            const int a = p == 1 ? dst[16 * i] : dst[i];
            for (int j = 1; j < 4; ++j) ASSERT_EQ(p == 1 ? dst[16 * i + j] : dst[16 * j + i], a);
        }
        EXPECT_NE(dst[0], p == 1 ? dst[16 * 3] : dst[3]);
    }
    // Reconstruction in place with nothing coded leaves the prediction.
    std::vector<uint8_t> before(pred, pred + 256);
    L.luma.fill(0);
    for (int b = 0; b < 16; ++b) Describe4x4(L.lumaBlocks[b], false);
    recon->ReconLumaByCbp(pred, 16, pred, 16, 20, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(pred, pred + 256), before);
    // The tables.
    EXPECT_EQ(rvcLumaDcScale(8), 13 << 1);
    EXPECT_EQ(rvcLumaDcScale(9), (14 << 1) >> 2);
    EXPECT_EQ(rvcChromaDcScale(5), 18);
    EXPECT_EQ(rvcChromaDcScale(6), 10);
    EXPECT_EQ(rvcChromaDcScale(51), 14 << 7);
    EXPECT_EQ(rvcFlatScale8x8(0)[0], 20);
    EXPECT_EQ(rvcFlatScale8x8(0)[9], 18);
    EXPECT_EQ(rvcScResidualScale(2), 16);
}

TEST(Reconstruction, ScreenContentAddsScaledLevelsWithoutTransform) {
    Levels L;
    std::unique_ptr<rvcCReconstruction> sc(
        rvcCReconstruction::Create(0, 1, 0, 0, L.lumaBlocks.data(), L.chromaBlocks.data()));
    std::unique_ptr<rvcCReconstruction> plain(
        rvcCReconstruction::Create(0, 0, 0, 0, L.lumaBlocks.data(), L.chromaBlocks.data()));
    uint8_t pred[16 * 16], dst[16 * 16];
    std::fill(std::begin(pred), std::end(pred), uint8_t(100));
    std::fill(std::begin(dst), std::end(dst), uint8_t(0));
    // qp 2 adds the levels unchanged; storage index k goes to row k / 4, column k % 4.
    for (int k = 0; k < 16; ++k) L.luma[size_t(k)] = int16_t(k - 8);
    Describe4x4(L.lumaBlocks[0], false);
    for (int b = 1; b < 16; ++b) Describe4x4(L.lumaBlocks[b], false);
    sc->ScReconLumaByCbp(dst, 16, pred, 16, 2, 1);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(dst[16 * (k / 4) + k % 4], 100 + k - 8) << k;
    EXPECT_EQ(dst[4], 100);  // quadrant 0's other blocks had no levels: copied
    EXPECT_EQ(dst[8], 100);  // quadrant 1 not coded: copied
    // qp 0: a level of 16 adds (16 * 13 + 8) >> 4 = 13.
    L.luma.fill(0);
    L.cb[0] = 16;
    for (int b = 0; b < 4; ++b) Describe4x4(L.chromaBlocks[size_t(b)], false);
    sc->ScReconChroma(dst, 16, pred, 16, 0, 0, 2);
    EXPECT_EQ(dst[0], 113);
    EXPECT_EQ(dst[1], 100);
    // The plain class ignores the screen-content operations.
    std::fill(std::begin(dst), std::end(dst), uint8_t(7));
    plain->ScReconLumaByCbp(dst, 16, pred, 16, 2, 15);
    EXPECT_EQ(dst[0], 7);
}

TEST(Reconstruction, MatrixTablesAtTheirSeams) {
    Levels L;
    rvcCReconstructionQm qm(0, 0, L.lumaBlocks.data(), L.chromaBlocks.data(), nullptr);
    std::vector<uint8_t> w4[6], w8[2];
    const uint8_t* p4[6];
    const uint8_t* p8[2];
    for (int l = 0; l < 6; ++l) w4[l].assign(16, uint8_t(16 + l)), p4[l] = w4[l].data();
    for (int l = 0; l < 2; ++l) w8[l].assign(64, uint8_t(20 + l)), p8[l] = w8[l].data();
    w4[0][5] = 255;  // raster 5 = storage 5: both frequencies odd, normAdjust 25 at qp % 6 = 4, 29 at 5
    ns_util::rvcResult result = 0;
    qm.SetScalingLists(&result, p4, p8);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(qm.Table4x4(0, 22)[5], 255 * 25 * 8);  // 51 000, read as unsigned
    EXPECT_EQ(qm.Table4x4(0, 23)[5], 255 * 29 * 8);
    EXPECT_EQ(qm.Table4x4(0, 30)[0], qm.Table4x4(0, 6)[0]);
    EXPECT_EQ(qm.Table4x4(0, 49)[0], qm.Table4x4(0, 1)[0]);
    EXPECT_EQ(qm.Table8x8(1, 40)[0], qm.Table8x8(1, 4)[0]);
    EXPECT_EQ(qm.DcTable(0)[35], qm.DcTable(0)[11]);
    EXPECT_EQ(qm.DcTable(0)[36], qm.DcTable(0)[0]);
    EXPECT_EQ(qm.DcTable(3)[29], qm.DcTable(3)[5]);
    EXPECT_EQ(qm.DcTable(3)[30], qm.Table4x4(4, 0)[0]);
    // A null 8x8 list keeps that table; a null 4x4 list fails with its code.
    const uint16_t before = qm.Table8x8(0, 10)[3];
    w8[0].assign(64, 99);
    const uint8_t* keep[2] = {nullptr, p8[1]};
    qm.SetScalingLists(&result, nullptr, keep);
    EXPECT_EQ(qm.Table8x8(0, 10)[3], before);
    const uint8_t* missing[6] = {p4[0], p4[1], nullptr, p4[3], p4[4], p4[5]};
    qm.SetScalingLists(&result, missing, nullptr);
    EXPECT_EQ(uint32_t(result), 0xF3B4FFBFu);
}

}  // namespace

// The scaling-matrix and screen-content kernels' known answers, in every row
// of the level table the machine runs: rounding of negative products,
// the chroma DC shift, and the residual add clipped (never wrapped).
TEST(Reconstruction, MatrixAndScreenKernelsKnownAnswersAtEveryLevel) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const uint32_t levels = (word & ns_util::cpuflag::sse2) ? 1u + ((word & ns_util::cpuflag::avx2) ? 1u : 0u) : 0u;
    for (uint32_t level = 0; level <= levels; ++level) {
        SCOPED_TRACE(level);
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        struct Case {
            int16_t coef;
            uint16_t weight;
            int16_t want;
        };
        // (c * m + 8) >> 4
        for (const Case& c : {Case{-1, 8, 0}, Case{-1, 9, -1}, Case{1, 8, 1}}) {
            int16_t coef[16] = {};
            uint16_t m[16];
            std::fill(std::begin(m), std::end(m), c.weight);
            coef[5] = c.coef;
            row.scaleMatrix4x4(coef, m, 0);
            EXPECT_EQ(coef[5], c.want) << c.coef << " x " << c.weight;
            EXPECT_EQ(coef[0], 0);
        }
        // (c * m + 4) >> 3
        for (const Case& c : {Case{3, 1, 0}, Case{3, 2, 1}}) {
            int16_t coef[64] = {};
            uint16_t m[64];
            std::fill(std::begin(m), std::end(m), c.weight);
            coef[63] = c.coef;
            row.scaleMatrix8x8(coef, m, 1);
            EXPECT_EQ(coef[63], c.want) << c.coef << " x " << c.weight;
        }
        // The chroma DC transform of (32, 0, 0, 0), scale 1, shifted by 5.
        const int16_t in[4] = {32, 0, 0, 0};
        int16_t out[4] = {9, 9, 9, 9};
        row.chromaDcTransform(out, in, 1, 5);
        EXPECT_EQ(std::vector<int16_t>(out, out + 4), std::vector<int16_t>(4, 1));
        // Residuals of 300 and -300 on a prediction of 10 clip to 255 and 0;
        // the 16-bit extremes clip likewise.
        for (const int16_t v : {int16_t(300), int16_t(-300), int16_t(32767), int16_t(-32768)}) {
            uint8_t pred[4 * 6], dst[4 * 6];
            std::fill(std::begin(pred), std::end(pred), uint8_t(10));
            std::fill(std::begin(dst), std::end(dst), uint8_t(77));
            int16_t res[16];
            std::fill(std::begin(res), std::end(res), v);
            row.AddResidual4x4(dst, 6, pred, 6, res);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 6; ++x) ASSERT_EQ(dst[6 * y + x], x < 4 ? (v > 0 ? 255 : 0) : 77) << v;
        }
    }
}
