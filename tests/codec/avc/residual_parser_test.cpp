// Residual parsers over a scripted syntax reader: the reader records every
// residual call (block record, nC or context inputs) and answers with the
// coefficient counts of a script, so the parsers' own work shows alone: the
// nC of each block from the counts above and left (64 for a missing
// neighbour), the block order, the counts written to the count cache and
// to the macroblock's nzCounts, the 8x8 interleaving of the CAVLC parts,
// which blocks each pattern reads, and the nC limit.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/residual_parser.h"

namespace {

using namespace ns_avc;

struct Call {
    char kind;    // 'v' CAVLC block, 'd' CAVLC chroma DC, 'c' CABAC block, 's' screen-content CABAC block
    int record;   // luma record 0..16, or 100 + chroma record
    int a, b, c;  // v: nC, maxNumCoeff; c: cat, blkIdx, unavailCbf; s: comp, blkIdx
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.kind << " rec " << c.record << " (" << c.a << ", " << c.b << ", " << c.c << ")";
}

// Answers each residual call with the next count of the script; a CAVLC
// block gets levels 10 * call + k + 1 at its scan positions 0..count-1,
// placed through the record's storage map as the real reader does.
class ScriptedReader : public rvcCAVLCDecMBSyntax {
public:
    rvcCoeffBlock* luma = nullptr;
    rvcCoeffBlock* chroma = nullptr;
    std::vector<uint8_t> counts;
    std::vector<Call> calls;

    ns_util::rvcResult ReadCavlcBlock(rvcCoeffBlock* block, int32_t nC, int32_t maxNumCoeff) override {
        const uint8_t n = Next();
        const int call = static_cast<int>(calls.size());
        calls.push_back({'v', Record(block), nC, maxNumCoeff, 0});
        const uint8_t* map = block->storage ? block->storage : kZigzag4x4Storage;
        for (int k = 0; k < n; ++k) block->coeffs[map[k]] = static_cast<int16_t>(10 * call + k + 1);
        block->numCoeffs = n;
        block->lastPos = n ? map[n - 1] : 0;
        return 0;
    }
    ns_util::rvcResult ReadCavlcChromaDcBlock(rvcCoeffBlock* block) override {
        block->numCoeffs = Next();
        calls.push_back({'d', Record(block), 0, 0, 0});
        return 0;
    }
    ns_util::rvcResult ReadCabacBlock(rvcCoeffBlock* block, int32_t cat, int32_t blkIdx, int32_t unavailCbf) override {
        block->numCoeffs = Next();
        calls.push_back({'c', Record(block), cat, blkIdx, unavailCbf});
        return 0;
    }
    ns_util::rvcResult ReadScCabacBlock(rvcCoeffBlock* block, int32_t comp, int32_t blkIdx) override {
        block->numCoeffs = Next();
        calls.push_back({'s', Record(block), comp, blkIdx, 0});
        return 0;
    }

private:
    uint8_t Next() { return calls.size() < counts.size() ? counts[calls.size()] : 0; }
    // The record by its level storage (the parts of a CAVLC 8x8 block share
    // the 8x8 block's storage, so they all name its first record).
    int Record(const rvcCoeffBlock* b) const {
        if (b->coeffs >= luma[0].coeffs && b->coeffs <= luma[16].coeffs)
            return static_cast<int>(b->coeffs - luma[0].coeffs) / 16;
        return 100 + static_cast<int>(b->coeffs - chroma[0].coeffs) / 16;
    }
};

// A 3 x 2 picture's count arrays, the context and the macroblock records.
struct Fixture {
    static constexpr int kW = 3;
    std::vector<std::array<uint8_t, 24>> nz = std::vector<std::array<uint8_t, 24>>(6);
    rvcMbInfoArrays arrays{};
    rvcMbCursor cursor{};
    rvcMbCursor* cursorPtr = &cursor;
    rvcMbContext ctx{};
    uint8_t line[4 * kW] = {};
    alignas(32) int16_t lumaLevels[17 * 16] = {};
    alignas(32) int16_t chromaLevels[10 * 16] = {};
    rvcCoeffBlock luma[17];
    rvcCoeffBlock chroma[10];
    ScriptedReader reader;
    rvcIDecMBSyntax* readerPtr = &reader;

    Fixture() {
        for (auto& e : nz) e.fill(0xEE);  // counts nobody wrote
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz.data());
        ctx.widthMbs = kW;
        for (int i = 0; i < 17; ++i) luma[i].coeffs = lumaLevels + 16 * i;
        for (int i = 0; i < 10; ++i) chroma[i].coeffs = chromaLevels + 16 * i;
        reader.luma = luma;
        reader.chroma = chroma;
    }
    // Macroblock n with the given neighbours; the cache keeps what the
    // previous macroblock left in it (the left neighbour's counts).
    void Seek(int n, uint8_t nbAvail) {
        rvcSeekMbCursor(&cursor, arrays, static_cast<uint32_t>(n));
        ctx.neighbourAvail = nbAvail;
        ctx.nzRowSlot = line + 4 * (n % kW);
        reader.calls.clear();
    }
    std::unique_ptr<rvcCResidualParser> Parser(int scMode, int cabac) {
        ns_util::rvcResult r = 1;
        std::unique_ptr<rvcCResidualParser> p(
            CreateResidualParser(&ctx, &cursorPtr, &readerPtr, luma, chroma, &r, scMode, cabac));
        EXPECT_EQ(r, 0);
        return p;
    }
    // The luma counts of the cache in raster order.
    std::vector<int> CacheLuma() const {
        std::vector<int> v;
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col) v.push_back(ctx.nzCache[12 + 8 * row + col]);
        return v;
    }
    std::vector<int> Nz(int n, int from, int count) const {
        return std::vector<int>(nz[size_t(n)].begin() + from, nz[size_t(n)].begin() + from + count);
    }
};

std::vector<Call> CavlcCalls(const std::vector<int>& nC, int maxNumCoeff, int firstRecord = 0) {
    std::vector<Call> v;
    for (size_t i = 0; i < nC.size(); ++i) v.push_back({'v', firstRecord + int(i), nC[i], maxNumCoeff, 0});
    return v;
}

TEST(ResidualParser, CavlcTakesNcFromTheCountsAboveAndLeft) {
    Fixture f;
    auto p = f.Parser(0, 0);
    ASSERT_TRUE(p);

    // Macroblock 0 (no neighbours), every 8x8 block coded. Counts in decoding
    // order; in raster order they are the rows 3 16 1 2 / 0 5 7 4 / 9 0 2 8 /
    // 6 1 3 11.
    f.Seek(0, 0);
    f.ctx.cbpLuma = 15;
    f.reader.counts = {3, 16, 0, 5, 1, 2, 7, 4, 9, 0, 6, 1, 2, 8, 3, 11};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseLuma(0), 0);
    EXPECT_EQ(f.reader.calls, CavlcCalls({0, 3, 3, 8, 16, 1, 3, 5, 0, 7, 9, 3, 4, 3, 2, 6}, 16));
    const std::vector<int> raster = {3, 16, 1, 2, 0, 5, 7, 4, 9, 0, 2, 8, 6, 1, 3, 11};
    EXPECT_EQ(f.CacheLuma(), raster);
    EXPECT_EQ(f.Nz(0, 0, 16), raster);
    EXPECT_EQ(f.Nz(0, 16, 8), std::vector<int>(8, 0xEE)) << "chroma counts not read";
    // What the macroblock decoder keeps for the row below.
    std::memcpy(f.line, f.ctx.nzCache + 36, 4);

    // Macroblock 1: left only. Only 8x8 block 0 coded: the left column of
    // macroblock 0 (2, 4, 8, 11) feeds it; blocks not read get cache 0 and
    // keep their nzCounts.
    f.Seek(1, avail::kLeft);
    f.ctx.cbpLuma = 1;
    f.reader.counts = {16, 0, 1, 2};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseLuma(0), 0);
    EXPECT_EQ(f.reader.calls, CavlcCalls({2, 16, 10, 1}, 16));
    EXPECT_EQ(f.CacheLuma(), (std::vector<int>{16, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.Nz(1, 0, 8), (std::vector<int>{16, 0, 0xEE, 0xEE, 1, 2, 0xEE, 0xEE}));

    // Macroblock 3 (below 0): top only, from the count line; the 8x8
    // transform with part counts 1, 0, 2, 0: the nzCounts of the 8x8 block
    // hold 3 (their OR), the cache keeps the parts' counts.
    f.Seek(3, avail::kTop);
    f.ctx.cbpLuma = 1;
    f.reader.counts = {1, 0, 2, 0};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseLuma(1), 0);
    EXPECT_EQ(f.reader.calls,
              (std::vector<Call>{{'v', 0, 6, 16, 0}, {'v', 0, 1, 16, 0}, {'v', 0, 1, 16, 0}, {'v', 0, 1, 16, 0}}));
    EXPECT_EQ(f.CacheLuma(), (std::vector<int>{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.Nz(3, 0, 8), (std::vector<int>{3, 3, 0xEE, 0xEE, 3, 3, 0xEE, 0xEE}));
    // Part j's coefficient k is the 8x8 block's scan position 4k + j: part 0
    // (call 0) gives scan 0, part 2 (call 2) scan 2 and 6. Scan positions 0,
    // 2 and 6 are stored at 0, 1 and 24.
    EXPECT_EQ(f.lumaLevels[0], 1);
    EXPECT_EQ(f.lumaLevels[1], 21);
    EXPECT_EQ(f.lumaLevels[24], 22);
    EXPECT_EQ(f.luma[0].numCoeffs, 3);
    EXPECT_EQ(f.luma[0].lastPos, 24);
}

TEST(ResidualParser, CavlcIntra16x16AndChromaReadWhatThePatternsSay) {
    Fixture f;
    auto p = f.Parser(0, 0);
    ASSERT_TRUE(p);
    // Intra16x16 with luma pattern 0: the DC block alone (nC of block 0,
    // 16 coefficients); the cache rows stay 0 and nzCounts untouched.
    f.Seek(0, 0);
    f.ctx.cbpLuma = 0;
    f.reader.counts = {9};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseIntra16x16Luma(), 0);
    EXPECT_EQ(f.reader.calls, (std::vector<Call>{{'v', 16, 0, 16, 0}}));
    EXPECT_EQ(f.CacheLuma(), std::vector<int>(16, 0));
    EXPECT_EQ(f.Nz(0, 0, 16), std::vector<int>(16, 0xEE));
    // With the luma pattern: 16 AC blocks of 15 coefficients after the DC.
    f.Seek(0, 0);
    f.ctx.cbpLuma = 15;
    f.reader.counts = {9, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseIntra16x16Luma(), 0);
    ASSERT_EQ(f.reader.calls.size(), 17u);
    EXPECT_EQ(f.reader.calls[1], (Call{'v', 0, 0, 15, 0}));
    EXPECT_EQ(f.reader.calls[4], (Call{'v', 3, 4, 15, 0}));
    EXPECT_EQ(f.Nz(0, 0, 16), std::vector<int>(16, 4));

    // Chroma pattern 1: the two DC blocks only.
    f.ctx.cbpChroma = 1;
    f.reader.calls.clear();
    f.reader.counts = {2, 3};
    ASSERT_EQ(p->ParseChroma(), 0);
    EXPECT_EQ(f.reader.calls, (std::vector<Call>{{'d', 104, 0, 0, 0}, {'d', 109, 0, 0, 0}}));
    EXPECT_EQ(f.Nz(0, 16, 8), std::vector<int>(8, 0xEE));
    // Pattern 2: then Cb AC 0-3 and Cr AC 0-3 (15 coefficients), nC from the
    // 2x2 chroma counts of their component.
    f.Seek(1, avail::kLeft);
    f.nz[0][16 + 1] = 6;  // macroblock 0's Cb block 1 and 3, Cr 1 and 3
    f.nz[0][16 + 3] = 2;
    f.nz[0][20 + 1] = 0;
    f.nz[0][20 + 3] = 16;
    f.ctx.cbpChroma = 2;
    f.reader.counts = {1, 1, 5, 1, 3, 7, 2, 0, 4, 1};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseChroma(), 0);
    EXPECT_EQ(f.reader.calls, (std::vector<Call>{{'d', 104, 0, 0, 0},
                                                 {'d', 109, 0, 0, 0},
                                                 {'v', 100, 6, 15, 0},
                                                 {'v', 101, 5, 15, 0},
                                                 {'v', 102, 4, 15, 0},
                                                 {'v', 103, 2, 15, 0},
                                                 {'v', 105, 0, 15, 0},
                                                 {'v', 106, 2, 15, 0},
                                                 {'v', 107, 9, 15, 0},
                                                 {'v', 108, 2, 15, 0}}));
    EXPECT_EQ(f.Nz(1, 16, 8), (std::vector<int>{5, 1, 3, 7, 2, 0, 4, 1}));
}

TEST(ResidualParser, ScreenContentCavlcChromaReadsEightWholeBlocks) {
    Fixture f;
    auto p = f.Parser(1, 0);
    ASSERT_TRUE(p);
    f.Seek(0, 0);
    f.ctx.cbpChroma = 0;
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseScChroma(), 0);
    EXPECT_TRUE(f.reader.calls.empty());
    f.ctx.cbpChroma = 1;
    f.reader.counts = {16, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(p->ParseScChroma(), 0);
    EXPECT_EQ(f.reader.calls, (std::vector<Call>{{'v', 100, 0, 16, 0},
                                                 {'v', 101, 16, 16, 0},
                                                 {'v', 102, 16, 16, 0},
                                                 {'v', 103, 2, 16, 0},
                                                 {'v', 105, 0, 16, 0},
                                                 {'v', 106, 4, 16, 0},
                                                 {'v', 107, 4, 16, 0},
                                                 {'v', 108, 6, 16, 0}}));
    EXPECT_EQ(f.Nz(0, 16, 8), (std::vector<int>{16, 1, 2, 3, 4, 5, 6, 7}));
    // The screen-content luma of CAVLC is the 4x4 luma of 16 coefficients.
    f.ctx.cbpLuma = 8;
    f.reader.calls.clear();
    f.reader.counts = {};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseScLuma(), 0);
    EXPECT_EQ(f.reader.calls, CavlcCalls({0, 0, 0, 0}, 16, 12));
}

TEST(ResidualParser, NcAboveSeventeenFailsBeforeTheBlockIsRead) {
    struct Limit {
        const char* name;
        int scMode;
        ns_util::rvcResult (*parse)(rvcCResidualParser*);
        uint32_t code;
    };
    const Limit cases[] = {
        {"Intra16x16", 0, [](rvcCResidualParser* p) { return p->ParseIntra16x16Luma(); }, 0xFF4CFF33},
        {"luma", 0, [](rvcCResidualParser* p) { return p->ParseLuma(0); }, 0xFEE6FF33},
        {"chroma", 0, [](rvcCResidualParser* p) { return p->ParseChroma(); }, 0xFEB4FF33},
        {"screen-content chroma", 1, [](rvcCResidualParser* p) { return p->ParseScChroma(); }, 0xFD92FF33},
    };
    for (const Limit& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto p = f.Parser(c.scMode, 0);
        ASSERT_TRUE(p);
        // A top neighbour whose counts (not a valid count) give nC 18.
        std::fill_n(f.line + 4, 4, uint8_t{18});
        f.nz[1][16 + 2] = f.nz[1][16 + 3] = f.nz[1][20 + 2] = f.nz[1][20 + 3] = 18;
        f.Seek(4, avail::kTop);
        f.ctx.cbpLuma = 15;
        f.ctx.cbpChroma = 2;
        p->LoadNeighbourCounts();
        EXPECT_EQ(static_cast<uint32_t>(c.parse(p.get())), c.code);
        for (const Call& call : f.reader.calls) EXPECT_NE(call.kind, 'v') << call;
    }
}

TEST(ResidualParser, CabacCallsCarryCategoriesIndicesAndTheUnavailableFlag) {
    Fixture f;
    auto p = f.Parser(1, 1);
    ASSERT_TRUE(p);
    f.Seek(0, 0);
    p->unavailCbf = 1;
    // Intra16x16: DC (cat 0), then the AC blocks in decoding order with
    // their raster indices (cat 1).
    f.ctx.cbpLuma = 15;
    f.reader.counts = std::vector<uint8_t>(17, 2);
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseIntra16x16Luma(), 0);
    ASSERT_EQ(f.reader.calls.size(), 17u);
    EXPECT_EQ(f.reader.calls[0], (Call{'c', 16, 0, 0, 1}));
    EXPECT_EQ(f.reader.calls[3], (Call{'c', 2, 1, 4, 1}));
    EXPECT_EQ(f.reader.calls[5], (Call{'c', 4, 1, 2, 1}));

    // 8x8 blocks 1 and 2 with the 8x8 transform: one cat-5 call each with the
    // record and decoding index of its first 4x4 block; the count goes to
    // the four nzCounts and the first cache byte only.
    f.Seek(1, 0);
    p->unavailCbf = 0;
    f.ctx.cbpLuma = 6;
    f.reader.counts = {7, 12};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseLuma(1), 0);
    EXPECT_EQ(f.reader.calls, (std::vector<Call>{{'c', 4, 5, 4, 0}, {'c', 8, 5, 8, 0}}));
    EXPECT_EQ(f.Nz(1, 0, 16),
              (std::vector<int>{0xEE, 0xEE, 7, 7, 0xEE, 0xEE, 7, 7, 12, 12, 0xEE, 0xEE, 12, 12, 0xEE, 0xEE}));
    EXPECT_EQ(f.CacheLuma(), (std::vector<int>{0, 0, 7, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}));
    // Without the transform: cat 2 per coded 4x4 block.
    f.reader.calls.clear();
    f.ctx.cbpLuma = 8;
    f.reader.counts = {1, 2, 3, 4};
    ASSERT_EQ(p->ParseLuma(0), 0);
    EXPECT_EQ(f.reader.calls,
              (std::vector<Call>{{'c', 12, 2, 10, 0}, {'c', 13, 2, 11, 0}, {'c', 14, 2, 14, 0}, {'c', 15, 2, 15, 0}}));
    // Chroma: DC cat 3 per component, then cat 4 with index 0..7.
    f.reader.calls.clear();
    f.ctx.cbpChroma = 2;
    f.reader.counts = {1, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(p->ParseChroma(), 0);
    ASSERT_EQ(f.reader.calls.size(), 10u);
    EXPECT_EQ(f.reader.calls[0], (Call{'c', 104, 3, 0, 0}));
    EXPECT_EQ(f.reader.calls[1], (Call{'c', 109, 3, 1, 0}));
    EXPECT_EQ(f.reader.calls[6], (Call{'c', 105, 4, 4, 0}));
    EXPECT_EQ(f.Nz(1, 16, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Screen content: the 16-coefficient blocks, luma by raster index, chroma
    // 0..7, no DC; chroma pattern 1 reads them all.
    f.reader.calls.clear();
    f.ctx.cbpLuma = 2;
    f.ctx.cbpChroma = 1;
    f.reader.counts = {};
    ASSERT_EQ(p->ParseScLuma(), 0);
    ASSERT_EQ(p->ParseScChroma(), 0);
    std::vector<Call> sc = {{'s', 4, 0, 2, 0}, {'s', 5, 0, 3, 0}, {'s', 6, 0, 6, 0}, {'s', 7, 0, 7, 0}};
    for (int i = 0; i < 8; ++i) sc.push_back({'s', 100 + 5 * (i / 4) + i % 4, 1, i, 0});
    EXPECT_EQ(f.reader.calls, sc);
}

}  // namespace
