// CABAC syntax reader against hand-written bin sequences: each case codes
// the bins of a few macroblocks with the arithmetic encoder on the context
// indices that the syntax tables name (written out here, not taken from the
// syntax writer), then reads them with the reader. The values must come
// back, and the reader's 460 context states must end equal to the encoder's:
// a bin read with any other context leaves the two apart.
//
// The cases are the neighbour-dependent choices that a writer/reader round
// trip cannot see (both sides would share the fault): first macroblocks
// without neighbours, mb_qp_delta after P_Skip, a pattern of 0 and I_PCM,
// the mvd prefix limit, the level prefix limit, and the screen-content
// extension (type bin by the number of text neighbours, its flags, the
// 16-coefficient blocks whose missing neighbours count 0, and level 0).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/cabac_contexts.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/mb_syntax_writer.h"
#include "tests/codec/avc/cabac_picture_support.h"

namespace {

using namespace ns_avc;

// Per-picture arrays, context and cursor (all macroblocks in slice 1); the
// test stores what a macroblock decoder would after each macroblock.
struct Pic : syntax_test::CabacPicture {
    using CabacPicture::CabacPicture;
    void Seek(int addr) { CabacPicture::Seek(addr, 1); }
    void Store(uint8_t kind, int32_t cbp) {
        *cursor.mbKind = kind;
        *cursor.cbp = cbp;
        if (kind <= mbkind::kPSkip) std::fill_n(cursor.refIdx, 4, int8_t{0});
    }
};

// Initial states that differ from context to context, so that a bin read
// with a neighbouring context index decodes differently.
const rvcCabacInitPairs* Pairs() {
    static std::vector<rvcCabacInitPairs> pairs = [] {
        std::vector<rvcCabacInitPairs> p(kCabacSets);
        std::mt19937 rng(9031);
        for (auto& set : p)
            for (auto& mn : set.mn) {
                mn[0] = static_cast<int8_t>(static_cast<int>(rng() % 41) - 20);
                mn[1] = static_cast<int8_t>(20 + rng() % 90);
            }
        return p;
    }();
    return pairs.data();
}

// The writing side: bins straight into the arithmetic encoder.
struct Bins {
    rvcCABACEncMBSyntax* wr;
    rvcCBsWriter* bw;
    uint8_t sc[6] = {68, 9, 89, 125, 125, 125};

    void D(int ctxIdx, uint32_t bin) { wr->Engine().EncodeDecision(bin, wr->Contexts() + ctxIdx); }
    // n decisions of value bin with one context.
    void Run(int ctxIdx, uint32_t bin, int n) {
        for (int i = 0; i < n; ++i) D(ctxIdx, bin);
    }
    void S(int scIdx, uint32_t bin) { wr->Engine().EncodeDecision(bin, sc + scIdx); }
    void B(uint32_t bin) { wr->Engine().EncodeBypass(bin); }
    void T(uint32_t bin) { wr->Engine().EncodeTerminate(bin); }
    void Pcm(uint8_t seed) {
        for (int i = 0; i < 384; ++i) bw->PutBits(8, static_cast<uint8_t>(seed + 7 * i));
        wr->RestartAfterPcm();
    }
};

// The reading side: the reader, its bit reader and the picture records.
struct Reader {
    rvcCABACDecMBSyntax* rd;
    rvcCBsReader* br;
    Pic* pic;
    std::array<int16_t, 64> levels{};
    rvcCoeffBlock block{};

    rvcCoeffBlock* Fresh() {
        levels.fill(0);
        block = rvcCoeffBlock{};
        block.coeffs = levels.data();
        return &block;
    }
    void Pcm(uint8_t seed) {
        rd->SyncBitReader();
        for (int i = 0; i < 384; ++i) ASSERT_EQ(br->ReadBits(8), static_cast<uint8_t>(seed + 7 * i)) << i;
        rd->InitEngine();
    }
};

struct Case {
    const char* name;
    bool iSlice;
    bool sc;
    uint8_t scLevel;
    int w, h;
    std::function<void(Bins&)> write;   // every macroblock's bins, end_of_slice_flag included
    std::function<void(Reader&)> read;  // reads and checks them, moving pic through the addresses
};

void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    const int set = c.iSlice ? kCabacSetI : 1;
    const int qp = 29;
    Pic wp(c.w, c.h);
    ns_util::rvcResult res = 1;
    std::unique_ptr<rvcCABACEncMBSyntax> wr(CreateCabacEncMBSyntax(3, 0, &res, 0, &wp.ctx, &wp.cursor, Pairs()));
    ASSERT_TRUE(wr);
    std::vector<uint8_t> buf(1 << 14);
    rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
    bw.PutBits(16, 0x65ff);
    wr->LoadContextRow(set, qp);
    wr->SetWriter(&bw);
    Bins bins{wr.get(), &bw};
    c.write(bins);
    ASSERT_FALSE(bw.Overflowed());
    const uint32_t len = bw.BytesWritten();

    for (int routine = 0; routine < 2; ++routine) {
        SCOPED_TRACE(routine ? "branch-free decisions" : "plain decisions");
        auto data = std::make_unique<uint8_t[]>(len);
        std::copy(buf.begin(), buf.begin() + len, data.get());
        rvcCBsReader br(data.get(), static_cast<int32_t>(len), nullptr);
        ASSERT_EQ(br.ReadBits(16), 0x65ffu);
        Pic rp(c.w, c.h);
        std::unique_ptr<rvcCABACDecMBSyntax> rd(
            CreateCabacDecMbSyntax(5, &res, c.sc ? 1 : 0, &rp.ctx, &rp.cursor, routine ? 1u : 0u, Pairs()));
        ASSERT_TRUE(rd);
        ASSERT_EQ(rd->RoutineIndex(), routine);
        rd->SetScLevel(c.scLevel);
        rd->SetReader(&br);
        rd->InitSlice(set, qp);
        Reader r{rd.get(), &br, &rp};
        c.read(r);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(rd->ReadEndOfSlice(), 1u);
        EXPECT_EQ(0, std::memcmp(rd->Contexts(), wr->Contexts(), kCabacContexts)) << "a bin used another context";
        EXPECT_FALSE(br.SyntaxError());
        // The arithmetic code ends right behind its stop bit.
        int64_t stop = int64_t{len} * 8;
        while (stop > 0 && !((data[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
        EXPECT_EQ(rd->Engine().Position(), stop);
    }
}

// Coefficient-level bins of one level at level-context state m = 0 with the
// base absBase: |level| 1, or 2.. with the unary prefix (at most 13 further
// ones, then an EG0 suffix written by hand), then the sign.
void WriteLevel(Bins& b, int absBase, int m, int level, const std::vector<uint32_t>& eg0Suffix = {}) {
    static constexpr int kInc0[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    static constexpr int kInc1[8] = {5, 5, 5, 5, 6, 7, 8, 9};
    const int mag = level < 0 ? -level : level;
    if (mag == 1) {
        b.D(absBase + kInc0[m], 0);
    } else {
        b.D(absBase + kInc0[m], 1);
        const int ones = std::min(mag - 2, 13);
        b.Run(absBase + kInc1[m], 1, ones);
        if (ones < 13) b.D(absBase + kInc1[m], 0);
        for (uint32_t bin : eg0Suffix) b.B(bin);
    }
    b.B(level < 0 ? 1 : 0);
}

const Case kCases[] = {
    {"I slice: first macroblock without neighbours, then a left neighbour", true, false, 0, 2, 1,
     [](Bins& b) {
         // MB 0: mb_type bin 0 with ctx 3 (missing neighbours count as I_NxN),
         // not I_PCM, luma 1, chroma 2, mode 2: 1 + 2 + 8 + 12 = 23.
         b.D(3, 1);
         b.T(0);
         b.D(6, 1);
         b.D(7, 1);
         b.D(8, 1);
         b.D(9, 1);
         b.D(10, 0);
         // intra_chroma_pred_mode 2: ctx 64, then 67 twice.
         b.D(64, 1);
         b.D(67, 1);
         b.D(67, 0);
         // mb_qp_delta +2 (k = 3): ctx 60, 62, 63, 63.
         b.D(60, 1);
         b.D(62, 1);
         b.D(63, 1);
         b.D(63, 0);
         // Intra16x16 DC block, missing neighbours of an intra block count 1:
         // coded_block_flag ctx 85 + 0 + 3.
         b.D(88, 1);
         // One coefficient at scan position 0 (significant, last) of level
         // -17: prefix of 14 ones (bin 0 and 13 further), EG0 suffix 2 = 1 0 1.
         b.D(105, 1);
         b.D(166, 1);
         WriteLevel(b, 227, 0, -17, {1, 0, 1});
         b.T(0);
         // MB 1: left is I16x16 (not I_NxN): mb_type ctx 4, I_NxN.
         b.D(4, 0);
         // intra_chroma_pred_mode: left has mode 2, so ctx 65; mode 0.
         b.D(65, 0);
         // Intra 4x4 luma block 0: the left's block 3 bit is clear (only its DC
         // block was read), the top is missing (intra: 1): cat 2 ctx
         // 85 + 8 + 0 + 2 * 1 = 95; no coefficient.
         b.D(95, 0);
         // mb_qp_delta: the previous delta was not 0 and not after I_PCM: ctx 61; 0.
         b.D(61, 0);
         b.T(1);
     },
     [](Reader& r) {
         r.pic->Seek(0);
         ASSERT_EQ(r.rd->ReadMbType(1), 23u);
         ASSERT_EQ(r.rd->ReadIntraChromaPredMode(), 2u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 2);
         ASSERT_EQ(r.rd->ReadCabacBlock(r.Fresh(), 0, 0, 1), 0);
         ASSERT_EQ(r.block.numCoeffs, 1);
         ASSERT_EQ(r.block.lastPos, 0);
         ASSERT_EQ(r.levels[0], -17);
         EXPECT_EQ(*r.pic->cursor.cbfBits, 1u << 24) << "the DC flag goes to bit 24";
         *r.pic->cursor.chromaMode = 2;
         r.pic->Store(mbkind::kI16x16, 0x2f);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         r.pic->Seek(1);
         ASSERT_EQ(r.rd->ReadMbType(1), 0u);
         ASSERT_EQ(r.rd->ReadIntraChromaPredMode(), 0u);
         ASSERT_EQ(r.rd->ReadCabacBlock(r.Fresh(), 2, 0, 1), 0);
         ASSERT_EQ(r.block.numCoeffs, 0);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 0);
     }},
    {"P slice: P_Skip and a zero pattern reset the mb_qp_delta context; mvd prefix limit", false, false, 0, 4, 1,
     [](Bins& b) {
         // MB 0: not skipped (ctx 11), P_L0_16x16 (14, 15, 16 all 0).
         b.D(11, 0);
         b.D(14, 0);
         b.D(15, 0);
         b.D(16, 0);
         // mvd x +8: bin 0 (ctx 40), 7 further ones (43, 44, 45, 46 x4), a 0 (46), sign.
         b.D(40, 1);
         b.D(43, 1);
         b.D(44, 1);
         b.D(45, 1);
         b.Run(46, 1, 4);
         b.D(46, 0);
         b.B(0);
         // mvd y -9: bin 0 (47) and 8 further ones (50, 51, 52, 53 x5), EG3 suffix 0 = 0 000, sign.
         b.D(47, 1);
         b.D(50, 1);
         b.D(51, 1);
         b.D(52, 1);
         b.Run(53, 1, 5);
         b.B(0);
         b.B(0);
         b.B(0);
         b.B(0);
         b.B(1);
         // coded_block_pattern 9: luma bins ctx 73, 73, 73, 76; chroma 0 at ctx 77.
         b.D(73, 1);
         b.D(73, 0);
         b.D(73, 0);
         b.D(76, 1);
         b.D(77, 0);
         // mb_qp_delta +1 at ctx 60.
         b.D(60, 1);
         b.D(62, 0);
         b.T(0);
         // MB 1: skipped; the left is a coded inter macroblock: ctx 12.
         b.D(12, 1);
         b.T(0);
         // MB 2: left skipped: ctx 11. P_L0_L0_16x8: 14 = 0, 15 = 1, 17 = 1.
         b.D(11, 0);
         b.D(14, 0);
         b.D(15, 1);
         b.D(17, 1);
         // Partition 0: mvd 0, 0 (the left is skipped: sums 0).
         b.D(40, 0);
         b.D(47, 0);
         // Partition 1 (block 8): mvd x +10 with sums 0: 9 ones, EG3 suffix 1 = 0 001; y 0.
         b.D(40, 1);
         b.D(43, 1);
         b.D(44, 1);
         b.D(45, 1);
         b.Run(46, 1, 5);
         b.B(0);
         b.B(0);
         b.B(0);
         b.B(1);
         b.B(0);
         b.D(47, 0);
         // Pattern 40: the skipped left counts as not coded (a = 1): luma ctx
         // 74, 74, 76, 76; chroma present (77), chroma 2 (81).
         b.D(74, 0);
         b.D(74, 0);
         b.D(76, 0);
         b.D(76, 1);
         b.D(77, 1);
         b.D(81, 1);
         // mb_qp_delta -1 at ctx 60: the skipped macroblock cleared the state.
         b.D(60, 1);
         b.D(62, 1);
         b.D(63, 0);
         b.T(0);
         // MB 3: left coded (ctx 12); P_8x8 (14 = 0, 15 = 0, 16 = 1).
         b.D(12, 0);
         b.D(14, 0);
         b.D(15, 0);
         b.D(16, 1);
         // sub_mb_type 0, 1, 2, 3: (21 = 1), (21 = 0, 22 = 0), (21, 22 = 1, 23 = 1), (.., 23 = 0).
         b.D(21, 1);
         b.D(21, 0);
         b.D(22, 0);
         b.D(21, 0);
         b.D(22, 1);
         b.D(23, 1);
         b.D(21, 0);
         b.D(22, 1);
         b.D(23, 0);
         // ref_idx of 8x8 block 0 = 2: left macroblock's block 1 has ref 0, so
         // ctx 54; then unary 58 = 1, 59 = 0.
         b.D(54, 1);
         b.D(58, 1);
         b.D(59, 0);
         // ref_idx of block 1 = 0: its left (block 0) holds 2 > 0: ctx 55.
         b.D(55, 0);
         // Pattern 0. The left's cbp 40 codes its 8x8 block 3 only: b8 0 has
         // a = 1 (left block 1 not coded), b8 2 has a = 0 (left block 3
         // coded): ctx 74, 74, 75, 76. Chroma: the left has chroma: 77 + 1.
         b.D(74, 0);
         b.D(74, 0);
         b.D(75, 0);
         b.D(76, 0);
         b.D(78, 0);
         b.T(1);
     },
     [](Reader& r) {
         Pic& p = *r.pic;
         int32_t mvd[2];
         p.Seek(0);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 0u);
         ASSERT_EQ(r.rd->ReadMvd(0, mvd), 0u);
         ASSERT_EQ(mvd[0], 8);
         ASSERT_EQ(mvd[1], -9);
         std::fill_n(p.cursor.mvds, 16, rvcMv{8, -9});
         ASSERT_EQ(r.rd->ReadCodedBlockPattern(), 9u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 1);
         p.Store(mbkind::kP16x16, 9);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(1);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 1u);
         EXPECT_EQ(p.ctx.lastQpDeltaNonZero, 0u);
         p.Store(mbkind::kPSkip, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(2);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 1u);
         ASSERT_EQ(r.rd->ReadMvd(0, mvd), 0u);
         ASSERT_EQ(mvd[0], 0);
         ASSERT_EQ(mvd[1], 0);
         ASSERT_EQ(r.rd->ReadMvd(8, mvd), 0u);
         ASSERT_EQ(mvd[0], 10);
         ASSERT_EQ(mvd[1], 0);
         std::fill_n(p.cursor.mvds + 8, 8, rvcMv{10, 0});
         ASSERT_EQ(r.rd->ReadCodedBlockPattern(), 40u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), -1);
         p.Store(mbkind::kP16x8, 40);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(3);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 3u);
         uint32_t sub[4];
         ASSERT_EQ(r.rd->ReadSubMbTypes(sub), 0u);
         EXPECT_EQ(std::vector<uint32_t>(sub, sub + 4), (std::vector<uint32_t>{0, 1, 2, 3}));
         ASSERT_EQ(r.rd->ReadRefIdx(3, 0), 2u);
         p.cursor.refIdx[0] = 2;
         ASSERT_EQ(r.rd->ReadRefIdx(3, 1), 0u);
         ASSERT_EQ(r.rd->ReadCodedBlockPattern(), 0u);
         EXPECT_EQ(p.ctx.lastQpDeltaNonZero, 0u);
     }},
    {"I slice: I_PCM makes the next mb_qp_delta use ctx 60", true, false, 0, 4, 1,
     [](Bins& b) {
         // MB 0: I16x16 type 1, mb_qp_delta +2 at ctx 60.
         b.D(3, 1);
         b.T(0);
         b.D(6, 0);
         b.D(7, 0);
         b.D(9, 0);
         b.D(10, 0);
         b.D(60, 1);
         b.D(62, 1);
         b.D(63, 1);
         b.D(63, 0);
         b.T(0);
         // MB 1: I16x16 type 1 (ctx 4: left is I16x16), mb_qp_delta +1 at ctx 61.
         b.D(4, 1);
         b.T(0);
         b.D(6, 0);
         b.D(7, 0);
         b.D(9, 0);
         b.D(10, 0);
         b.D(61, 1);
         b.D(62, 0);
         b.T(0);
         // MB 2: I_PCM (ctx 4, terminate 1), the samples, the engine restarts.
         b.D(4, 1);
         b.T(1);
         b.Pcm(11);
         b.T(0);
         // MB 3: I16x16 type 1 (ctx 4: I_PCM is not I_NxN); mb_qp_delta at ctx
         // 60 although the last delta was not 0.
         b.D(4, 1);
         b.T(0);
         b.D(6, 0);
         b.D(7, 0);
         b.D(9, 0);
         b.D(10, 0);
         b.D(60, 0);
         b.T(1);
     },
     [](Reader& r) {
         Pic& p = *r.pic;
         p.Seek(0);
         ASSERT_EQ(r.rd->ReadMbType(1), 1u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 2);
         p.Store(mbkind::kI16x16, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(1);
         ASSERT_EQ(r.rd->ReadMbType(1), 1u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 1);
         p.Store(mbkind::kI16x16, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(2);
         ASSERT_EQ(r.rd->ReadMbType(1), 25u);
         r.Pcm(11);
         if (::testing::Test::HasFatalFailure()) return;
         p.Store(mbkind::kIPcm, 63);
         *p.cursor.cbfBits = cbf::kPcm;
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(3);
         ASSERT_EQ(r.rd->ReadMbType(1), 1u);
         ASSERT_EQ(r.rd->ReadMbQpDelta(), 0);
     }},
    {"screen content, I slice: the type bin counts the text neighbours", true, true, 2, 2, 2,
     [](Bins& b) {
         // MB 0 (no neighbours): type bin scCtx 0 = 1 gives 26; block copy 0 (scCtx 4).
         b.S(0, 1);
         b.S(4, 0);
         b.T(0);
         // MB 1: left text: scCtx 1; 0, then the plain bins (ctx 3 + 1: text is not I_NxN): I_NxN.
         b.S(1, 0);
         b.D(4, 0);
         b.T(0);
         // MB 2: top text: scCtx 1 = 1 gives 26; block copy 1 and copy skip 0 (scCtx 5).
         b.S(1, 1);
         b.S(4, 1);
         b.S(5, 0);
         // The block vector difference: mvd with sums 0 at ctx 40 / 47: (-1, 0).
         b.D(40, 1);
         b.D(43, 0);
         b.B(1);
         b.D(47, 0);
         b.T(0);
         // MB 3: left text (MB 2 stored as text), top I_NxN: scCtx 1 = 0; then
         // mb_type ctx 3 + 1 (left text) + 0 (top I_NxN) = 4: I_PCM.
         b.S(1, 0);
         b.D(4, 1);
         b.T(1);
         b.Pcm(200);
         b.T(1);
     },
     [](Reader& r) {
         Pic& p = *r.pic;
         int32_t mvd[2];
         p.Seek(0);
         ASSERT_EQ(r.rd->ReadMbType(1), 26u);
         ASSERT_EQ(r.rd->ReadScBlockCopyFlag(), 0u);
         p.Store(mbkind::kScText, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(1);
         ASSERT_EQ(r.rd->ReadMbType(1), 0u);
         p.Store(mbkind::kI4x4, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(2);
         ASSERT_EQ(r.rd->ReadMbType(1), 26u);
         ASSERT_EQ(r.rd->ReadScBlockCopyFlag(), 1u);
         ASSERT_EQ(r.rd->ReadScCopySkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMvd(0, mvd), 0u);
         ASSERT_EQ(mvd[0], -1);
         ASSERT_EQ(mvd[1], 0);
         p.Store(mbkind::kScText, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(3);
         ASSERT_EQ(r.rd->ReadMbType(1), 25u);
         r.Pcm(200);
     }},
    {"screen content, I slice: two text neighbours use scCtx 2", true, true, 2, 2, 2,
     [](Bins& b) {
         b.S(0, 1);  // MB 0: text
         b.S(4, 0);
         b.T(0);
         b.S(1, 1);  // MB 1: left text: text
         b.S(4, 0);
         b.T(0);
         b.S(1, 1);  // MB 2: top text: text
         b.S(4, 0);
         b.T(0);
         b.S(2, 1);  // MB 3: left and top text
         b.S(4, 0);
         b.T(1);
     },
     [](Reader& r) {
         for (int a = 0; a < 4; ++a) {
             SCOPED_TRACE(a);
             r.pic->Seek(a);
             ASSERT_EQ(r.rd->ReadMbType(1), 26u);
             ASSERT_EQ(r.rd->ReadScBlockCopyFlag(), 0u);
             r.pic->Store(mbkind::kScText, 0);
             if (a < 3) {
                 ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
             }
         }
     }},
    {"screen content, P slice: residual mode and the 16-coefficient blocks", false, true, 2, 2, 1,
     [](Bins& b) {
         // MB 0: coded, P_L0_16x16, residual-mode flag 1 (scCtx 3).
         b.D(11, 0);
         b.D(14, 0);
         b.D(15, 0);
         b.D(16, 0);
         b.S(3, 1);
         // Luma block 0, no neighbours: they count 0 even for this block kind
         // (ctx 93). Coefficients at scan positions 0 (level -2) and 15 (+1,
         // inferred: 15 significance flags, no last flag at 14).
         b.D(93, 1);
         b.D(134, 1);
         b.D(195, 0);
         for (int i = 1; i < 15; ++i) b.D(134 + i, 0);
         WriteLevel(b, 247, 0, 1);
         WriteLevel(b, 247, 1, -2);
         // Chroma block Cb 0 (ctx 101): one coefficient at position 0 with the
         // contexts 151 / 212 / 266.
         b.D(101, 1);
         b.D(151, 1);
         b.D(212, 1);
         WriteLevel(b, 266, 0, 3);
         // Chroma block Cb 1: left is Cb 0 (coded): ctx 101 + 1; not coded.
         b.D(102, 0);
         b.T(0);
         // MB 1: left coded (ctx 12); prefix 1 (ctx 14) then the type bin
         // (scCtx 0: the left is not text) = 1 gives 31.
         b.D(12, 0);
         b.D(14, 1);
         b.S(0, 1);
         b.T(1);
     },
     [](Reader& r) {
         Pic& p = *r.pic;
         p.Seek(0);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 0u);
         ASSERT_EQ(r.rd->ReadScResidualModeFlag(), 1u);
         ASSERT_EQ(r.rd->ReadScCabacBlock(r.Fresh(), 0, 0), 0);
         EXPECT_EQ(r.block.numCoeffs, 2);
         EXPECT_EQ(r.block.lastPos, 15);
         EXPECT_EQ(r.levels[0], -2);
         EXPECT_EQ(r.levels[15], 1);
         EXPECT_EQ(*p.cursor.cbfBits, 1u);
         ASSERT_EQ(r.rd->ReadScCabacBlock(r.Fresh(), 1, 0), 0);
         EXPECT_EQ(r.block.numCoeffs, 1);
         EXPECT_EQ(r.levels[0], 3);
         ASSERT_EQ(r.rd->ReadScCabacBlock(r.Fresh(), 1, 1), 0);
         EXPECT_EQ(r.block.numCoeffs, 0);
         EXPECT_EQ(*p.cursor.cbfBits, 1u | 1u << 16);
         p.Store(mbkind::kP16x16, 0x1f);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         p.Seek(1);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 31u);
     }},
    {"screen-content reader at level 0 reads the plain bins", false, true, 0, 2, 1,
     [](Bins& b) {
         // MB 0: coded; intra prefix (14 = 1) and straight on to the intra
         // suffix, ctx 17 = 0: I_NxN, 5 + 0.
         b.D(11, 0);
         b.D(14, 1);
         b.D(17, 0);
         b.T(0);
         // MB 1: prefix 1, suffix: 17 = 1, not I_PCM, luma 0 (18), chroma 0
         // (19), mode 3 (20, 20): 5 + 1 + 3 = 9.
         b.D(12, 0);
         b.D(14, 1);
         b.D(17, 1);
         b.T(0);
         b.D(18, 0);
         b.D(19, 0);
         b.D(20, 1);
         b.D(20, 1);
         b.T(1);
     },
     [](Reader& r) {
         r.pic->Seek(0);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 5u);
         r.pic->Store(mbkind::kI4x4, 0);
         ASSERT_EQ(r.rd->ReadEndOfSlice(), 0u);
         r.pic->Seek(1);
         ASSERT_EQ(r.rd->ReadMbSkipFlag(), 0u);
         ASSERT_EQ(r.rd->ReadMbType(0), 9u);
     }},
};

TEST(CabacReaderBins, HandWrittenBinsReadBackWithTheirContexts) {
    for (const Case& c : kCases) {
        RunCase(c);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
