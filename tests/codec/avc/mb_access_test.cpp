// Neighbour access: availability by slice, intra block masks and predicted
// modes, and the motion-vector predictors of the P partitions, P_Skip and
// the screen-content block copy, on small hand-built pictures whose answers
// follow from the standard's rules.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "codec/avc/mb_access.h"

namespace {

using namespace ns_avc;

struct Picture {
    int w, h;
    std::vector<uint32_t> sliceIds;
    std::vector<uint8_t> kinds;
    std::vector<std::array<int8_t, 16>> intraModes;
    std::vector<std::array<uint8_t, 8>> edgeModes;
    std::vector<std::array<rvcMv, 16>> mvs;
    std::vector<std::array<int8_t, 4>> refIdx;
    rvcMbInfoArrays arrays;
    rvcMbContext ctx;
    rvcMbNeighbourCache cache;
    rvcMbCursor cursor;
    rvcMbCursor* cursorPtr = &cursor;
    rvcCMbAccess access{&ctx, &cache, &cursorPtr, nullptr};

    Picture(int w_, int h_) : w(w_), h(h_) {
        const size_t n = size_t(w) * h;
        sliceIds.assign(n, 1);
        kinds.assign(n, mbkind::kP16x16);
        intraModes.resize(n);
        for (auto& m : intraModes) m.fill(2);
        edgeModes.resize(n);
        for (auto& m : edgeModes) m.fill(2);
        mvs.resize(n);
        refIdx.resize(n);
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.intraModes = reinterpret_cast<int8_t(*)[16]>(intraModes.data());
        arrays.edgeModes = reinterpret_cast<uint8_t(*)[8]>(edgeModes.data());
        arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs.data());
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        ctx.widthMbs = static_cast<uint16_t>(w);
    }
    // Moves to macroblock addr of slice `slice` and computes the availability.
    void Go(int addr, uint32_t slice) {
        ctx.sliceId = slice;
        ctx.mbX = static_cast<uint16_t>(addr % w);
        ctx.mbY = static_cast<uint16_t>(addr / w);
        access.SetCurrentMb(&arrays, static_cast<uint32_t>(addr));
        access.UpdateNeighbours();
    }
    void Inter(int addr, rvcMv v, int8_t ref) {
        kinds[addr] = mbkind::kP16x16;
        mvs[addr].fill(v);
        refIdx[addr].fill(ref);
    }
    void Intra(int addr, uint8_t kind = mbkind::kI16x16) {
        kinds[addr] = kind;
        mvs[addr].fill(rvcMv{});
        refIdx[addr].fill(-1);
    }
};

TEST(MbAccess, AvailabilityFollowsSlices) {
    Picture p(3, 3);
    struct Row {
        int addr;
        uint32_t slice;
        uint8_t avail;
    };
    // One slice: picture edges only.
    for (const Row& r : {Row{0, 1, 0}, Row{1, 1, 2}, Row{2, 1, 2}, Row{4, 1, 0x33}, Row{5, 1, 0x13}, Row{3, 1, 0x21}}) {
        p.Go(r.addr, r.slice);
        EXPECT_EQ(p.ctx.neighbourAvail, r.avail) << r.addr;
    }
    // A second slice starting mid-row at macroblock 4.
    for (int a = 4; a < 9; ++a) p.sliceIds[a] = 5;
    for (const Row& r : {Row{4, 5, 0}, Row{5, 5, 2}, Row{7, 5, 0x23}, Row{6, 5, 0x20}}) {
        p.Go(r.addr, r.slice);
        EXPECT_EQ(p.ctx.neighbourAvail, r.avail) << r.addr;
    }
}

TEST(MbAccess, IntraMasksAndPredictedModes) {
    Picture p(3, 3);
    p.Go(4, 1);
    p.access.LoadNeighbourTypes();
    p.access.UpdateIntraNeighbours(0);
    EXPECT_EQ(p.ctx.mbAvail, 0x33);
    p.access.SetIntra4x4Avail();
    const uint8_t all[16] = {0x33, 0x33, 0x33, 0x13, 0x33, 0x33, 0x33, 0x13,
                             0x33, 0x33, 0x33, 0x13, 0x33, 0x13, 0x33, 0x13};
    for (int b = 0; b < 16; ++b) EXPECT_EQ(p.ctx.blockAvail4x4[b], all[b]) << b;
    p.access.SetIntra8x8Avail();
    EXPECT_EQ(p.ctx.blockAvail8x8[0], 0x33);
    EXPECT_EQ(p.ctx.blockAvail8x8[1], 0x33);
    EXPECT_EQ(p.ctx.blockAvail8x8[2], 0x33);
    EXPECT_EQ(p.ctx.blockAvail8x8[3], 0x13);

    // Left macroblock Intra4x4 with right-column modes 4, 5, 6, 7 (bytes 4,
    // 5, 6 and 3); top macroblock Intra16x16 (all 2): block 0 predicts
    // min(4, 2) = 2, block 2 (left row 1) min(5, own block 0).
    p.Intra(3, mbkind::kI4x4);
    p.edgeModes[3] = {0, 0, 0, 7, 4, 5, 6, 0};
    p.Intra(1, mbkind::kI16x16);
    p.Go(4, 1);
    p.access.LoadNeighbourTypes();
    p.access.UpdateIntraNeighbours(0);
    p.access.SetIntra4x4Avail();
    EXPECT_EQ(p.access.PredIntra4x4Mode(0), 2);
    p.cache.modes[kBlkIdxToCountCache[0]] = 8;
    EXPECT_EQ(p.access.PredIntra4x4Mode(2), 5);   // min(left 5, above 8)
    p.cache.modes[kBlkIdxToCountCache[2]] = 7;
    EXPECT_EQ(p.access.PredIntra4x4Mode(8), 6);   // min(left row 2: 6, block 2: 7)
    // The current macroblock's edge modes are unavailable until it is finished.
    for (uint8_t m : p.edgeModes[4]) EXPECT_EQ(m, 255);

    // Constrained intra prediction: an inter left neighbour is not available
    // for intra prediction, its 0xff edge modes predict DC.
    Picture c(3, 3);
    c.ctx.constrainedIntraPred = 1;
    c.Inter(3, {4, 4}, 0);
    c.edgeModes[3].fill(0xff);
    c.Intra(1, mbkind::kI4x4);
    c.edgeModes[1] = {0, 1, 0, 1, 0, 0, 0, 0};
    c.Go(4, 1);
    c.access.LoadNeighbourTypes();
    c.access.UpdateIntraNeighbours(0);
    // Only the intra top macroblock remains (the top-left and top-right are inter).
    EXPECT_EQ(c.ctx.mbAvail, avail::kTop);
    EXPECT_EQ(c.ctx.nbAnyIntra, 1);
    c.access.SetIntra4x4Avail();
    EXPECT_EQ(c.ctx.blockAvail4x4[0], 0x21);
    EXPECT_EQ(c.access.PredIntra4x4Mode(0), 2);  // left unavailable
    c.cache.modes[kBlkIdxToCountCache[0]] = 3;
    EXPECT_EQ(c.access.PredIntra4x4Mode(1), 1);  // min(block 0: 3, top: 1)
}

TEST(MbAccess, SkipPredictor) {
    Picture p(3, 3);
    // Left unavailable: zero.
    p.Inter(1, {7, 9}, 0);
    p.Go(3, 1);
    p.access.LoadNeighbourMotion();
    rvcMv mv{1, 1};
    p.access.PredictSkipMv(0, 0, 0, 0, &mv);
    EXPECT_EQ(mv, (rvcMv{0, 0}));
    // Top at reference 0 with vector 0: zero, even when the left differs.
    p.Inter(1, {0, 0}, 0);
    p.Inter(3, {12, -4}, 0);
    p.Inter(0, {5, 5}, 0);
    p.Inter(2, {1, 1}, 0);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    p.access.PredictSkipMv(0, 0, 0, 0, &mv);
    EXPECT_EQ(mv, (rvcMv{0, 0}));
    // Otherwise the 16x16 median at reference 0.
    p.Inter(1, {2, 8}, 0);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    p.access.PredictSkipMv(0, 0, 0, 0, &mv);
    EXPECT_EQ(mv, (rvcMv{2, 1}));  // median of (12,-4), (2,8), (1,1)
}

TEST(MbAccess, MedianAndDirectionalRules) {
    rvcMv mv;
    // Only the left neighbour available: the left vector whatever its reference.
    {
        Picture p(3, 3);
        p.Inter(3, {-6, 10}, 2);
        p.Go(3 + 1, 1);
        for (int a = 0; a < 3; ++a) p.sliceIds[a] = 9;  // the row above is another slice
        p.Go(4, 1);
        p.access.LoadNeighbourMotion();
        p.access.SetCurrentRef(0, 0);
        p.access.PredictMv(0, 0, 16, 0, &mv);
        EXPECT_EQ(mv, (rvcMv{-6, 10}));
    }
    // B intra, C unavailable (last column): C is replaced by D; A's reference
    // differs, so the median of A, (0, 0) and D.
    {
        Picture p(3, 3);
        p.Inter(4, {8, -8}, 1);   // left of macroblock 5
        p.Intra(2);               // top of macroblock 5
        p.Inter(1, {2, 4}, 3);    // top-left of macroblock 5
        p.Go(5, 1);
        p.access.LoadNeighbourMotion();
        p.access.SetCurrentRef(0, 0);
        p.access.PredictMv(0, 0, 16, 0, &mv);
        EXPECT_EQ(mv, (rvcMv{2, 0}));  // median(8, 0, 2), median(-8, 0, 4)
    }
    // Exactly one neighbour with the same reference: its vector.
    {
        Picture p(3, 3);
        p.Inter(3, {1, 1}, 0);
        p.Inter(1, {20, 20}, 1);
        p.Inter(2, {30, 30}, 0);
        p.Inter(0, {9, 9}, 0);
        p.Go(4, 1);
        p.access.LoadNeighbourMotion();
        p.access.SetCurrentRef(0, 1);
        p.access.PredictMv(0, 0, 16, 1, &mv);
        EXPECT_EQ(mv, (rvcMv{20, 20}));
    }
    // 16x8: partition 0 takes B when its reference matches; partition 1 takes A.
    {
        Picture p(3, 3);
        p.Inter(3, {3, 3}, 1);
        p.Inter(1, {5, 5}, 2);
        p.Inter(2, {7, 7}, 0);
        p.Go(4, 1);
        p.access.LoadNeighbourMotion();
        p.access.SetCurrentRef(0, 2);
        p.access.SetCurrentRef(1, 2);
        p.access.PredictMv16x8(0, 0, 0, 16, &mv);
        EXPECT_EQ(mv, (rvcMv{5, 5}));
        p.access.StorePartitionMv(mbkind::kP16x8, mv);
        p.access.SetCurrentRef(2, 1);
        p.access.SetCurrentRef(3, 1);
        p.access.PredictMv16x8(1, 0, 8, 16, &mv);
        EXPECT_EQ(mv, (rvcMv{3, 3}));
    }
    // 8x16 partition 1 with the top-right unavailable: the top macroblock's
    // block 13 when its lower-left quadrant has the same reference.
    {
        Picture p(3, 3);
        p.Inter(5, {0, 0}, 0);
        p.Intra(4);
        p.mvs[2].fill({40, 40});
        p.mvs[2][13] = {11, -11};
        p.refIdx[2] = {0, 0, 3, 0};
        p.kinds[2] = mbkind::kP8x8;
        p.Go(5, 1);
        p.access.LoadNeighbourMotion();
        p.access.SetCurrentRef(0, 0);
        p.access.SetCurrentRef(1, 3);
        p.access.PredictMv8x16(1, 8, 0, 8, &mv);
        EXPECT_EQ(mv, (rvcMv{11, -11}));
    }
}

TEST(MbAccess, BlockCopyPredictorTakesTheFirstNonZeroNeighbour) {
    Picture p(3, 3);
    p.Inter(3, {0, 0}, 0);
    p.Inter(1, {0, 0}, 0);
    p.Inter(2, {-16, 32}, 0);
    p.Go(4, 1);
    rvcMv mv{1, 1};
    p.access.FirstNeighbourMv(&mv);
    EXPECT_EQ(mv, (rvcMv{-16, 32}));
    p.Inter(1, {4, 0}, 0);
    p.access.FirstNeighbourMv(&mv);
    EXPECT_EQ(mv, (rvcMv{4, 0}));
    p.Go(0, 1);
    p.access.FirstNeighbourMv(&mv);
    EXPECT_EQ(mv, (rvcMv{0, 0}));
}

}  // namespace
