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
    p.cache.modeCache[kBlkIdxToCountCache[0]] = 8;
    EXPECT_EQ(p.access.PredIntra4x4Mode(2), 5);   // min(left 5, above 8)
    p.cache.modeCache[kBlkIdxToCountCache[2]] = 7;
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
    c.cache.modeCache[kBlkIdxToCountCache[0]] = 3;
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

namespace {

// The encoder's per-macroblock maps beside a picture.
struct EncoderMaps {
    std::vector<uint8_t> modes, qps;
    std::vector<uint32_t> skipCosts, costs;
    std::vector<uint8_t> cursorQps;
    explicit EncoderMaps(Picture& p) {
        const size_t n = size_t(p.w) * p.h;
        modes.assign(n, mbkind::kP16x16);
        qps.assign(n, 26);
        skipCosts.assign(n, 0);
        costs.assign(n, 0);
        cursorQps.assign(n, 26);
        p.arrays.mbCosts = costs.data();
        p.arrays.qps = cursorQps.data();
    }
    void Point(Picture& p, int addr) {
        p.ctx.modeMap = modes.data() + addr;
        p.ctx.qpMap = qps.data() + addr;
        p.ctx.skipCostMap = skipCosts.data() + addr;
    }
};

TEST(MbAccess, PartitionDispatchThroughTheSelectedPredictor) {
    Picture p(3, 3);
    p.Inter(3, rvcMv{8, -4}, 0);
    p.Inter(1, rvcMv{12, 0}, 0);
    p.Inter(2, rvcMv{-20, 4}, 0);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    p.access.SetCurrentRef(0, 0);
    p.access.SetCurrentRef(1, 0);
    p.access.SetCurrentRef(2, 0);
    p.access.SetCurrentRef(3, 0);
    for (uint8_t kind : {mbkind::kP16x16, mbkind::kP16x8, mbkind::kP8x16, mbkind::kPSkip}) {
        p.access.SelectMvPredictor(kind);
        rvcMv viaTable{99, 99}, direct{77, 77};
        p.access.ClearSkipCache();
        p.access.CallMvPredictor(0, 0, 0, kind == mbkind::kP8x16 ? 8 : 16, &viaTable);
        p.access.ClearSkipCache();
        p.access.PredictMvByShape(kind, 0, 0, 0, kind == mbkind::kP8x16 ? 8 : 16, &direct);
        EXPECT_EQ(viaTable, direct) << int(kind);
    }
    for (uint8_t kind : {mbkind::kP8x8, mbkind::kP8x8Ref0, mbkind::kI4x4, mbkind::kUnavailable}) {
        p.access.SelectMvPredictor(kind);
        EXPECT_EQ(p.access.mvPredictor(), nullptr) << int(kind);
        rvcMv untouched{5, 5};
        p.access.CallMvPredictor(0, 0, 0, 16, &untouched);
        EXPECT_EQ(untouched, (rvcMv{5, 5}));
    }
}

TEST(MbAccess, ScreenContentTextNeighbours) {
    Picture p(3, 3);
    p.kinds[3] = mbkind::kScText;
    p.kinds[1] = mbkind::kI16x16;
    p.Go(4, 1);
    p.access.LoadLeftTopTypes();
    p.access.FlagScIntraNeighbours();
    EXPECT_EQ(p.ctx.leftIsText, 1);
    EXPECT_EQ(p.ctx.topIsText, 0);
    p.sliceIds[3] = 9;  // another slice: not a neighbour
    p.Go(4, 1);
    p.access.LoadLeftTopTypes();
    p.access.FlagScIntraNeighbours();
    EXPECT_EQ(p.ctx.leftIsText, 0);
}

TEST(MbAccess, EncoderClassifiesSkippedNeighbours) {
    Picture p(3, 3);
    EncoderMaps maps(p);
    maps.modes[3] = mbkind::kPSkip;   // left
    maps.modes[1] = mbkind::kPSkip;   // top
    maps.modes[2] = mbkind::kPSkip;   // top-right
    maps.modes[0] = mbkind::kSkipLike;  // top-left
    p.Go(4, 1);
    maps.Point(p, 4);
    p.access.ClassifyNeighbours();
    EXPECT_EQ(p.ctx.nbAllSkip, 1);
    EXPECT_EQ(p.ctx.nbSkipMask, 0x23);
    EXPECT_EQ(p.ctx.nbSkipLikeMask, 0x33);
    // The last column has no top-right: not all skipped.
    p.Go(5, 1);
    maps.Point(p, 5);
    maps.modes[4] = mbkind::kPSkip;
    p.access.ClassifyNeighbours();
    EXPECT_EQ(p.ctx.nbAllSkip, 0);
    EXPECT_EQ(p.ctx.nbSkipMask, 0x13);
}

TEST(MbAccess, EncoderPredictsCostsFromNeighbours) {
    Picture p(3, 3);
    EncoderMaps maps(p);
    maps.costs[3] = 100;  // left
    maps.costs[1] = 300;  // top
    maps.costs[2] = 200;  // top-right
    maps.costs[0] = 900;  // top-left
    p.Inter(3, rvcMv{}, 0);
    p.Inter(1, rvcMv{}, 1);
    p.Inter(2, rvcMv{}, 2);
    p.Inter(0, rvcMv{}, 1);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    // One match each: that neighbour's cost, times 58/64 rounded.
    EXPECT_EQ(p.access.PredictFromNeighbours(0), (100u * 58 + 32) >> 6);
    EXPECT_EQ(p.access.PredictFromNeighbours(1), (300u * 58 + 32) >> 6);
    EXPECT_EQ(p.access.PredictFromNeighbours(2), (200u * 58 + 32) >> 6);
    // No match: the median of the three.
    EXPECT_EQ(p.access.PredictFromNeighbours(3), (200u * 58 + 32) >> 6);
    // Intra neighbours count 0 in the median.
    p.Intra(2);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    EXPECT_EQ(p.access.PredictFromNeighbours(3), (100u * 58 + 32) >> 6);
    // Without a top-right the top-left takes its place.
    p.Go(5, 1);
    p.Inter(4, rvcMv{}, 0);
    maps.costs[4] = 40;
    p.access.LoadNeighbourMotion();
    // Macroblock 5: left 4 (reference 0), top 2 (intra), top-left 1 (reference 1).
    EXPECT_EQ(p.access.PredictFromNeighbours(1), (300u * 58 + 32) >> 6);
    // Only the left available: its cost.
    Picture q(3, 1);
    EncoderMaps qm(q);
    qm.costs[0] = 64;
    q.Inter(0, rvcMv{}, 3);
    q.Go(1, 1);
    q.access.LoadNeighbourMotion();
    EXPECT_EQ(q.access.PredictFromNeighbours(5), 58u);
    Picture e(1, 1);
    EncoderMaps em(e);
    e.Go(0, 1);
    e.access.LoadNeighbourMotion();
    EXPECT_EQ(e.access.PredictFromNeighbours(0), 0u);
}

TEST(MbAccess, EncoderPredictsSkipCostsScaledByQp) {
    Picture p(3, 3);
    EncoderMaps maps(p);
    for (int a : {0, 1, 2, 3}) {
        maps.modes[size_t(a)] = mbkind::kPSkip;
        p.Inter(a, rvcMv{}, 0);
    }
    maps.skipCosts[3] = 1000;  // left, QP 26
    maps.skipCosts[1] = 1000;  // top, QP 20: at QP 26 twice as costly
    maps.qps[1] = 20;
    maps.skipCosts[2] = 1000;  // top-right, QP 32: half
    maps.qps[2] = 32;
    p.Go(4, 1);
    maps.Point(p, 4);
    p.access.ClassifyNeighbours();
    p.access.LoadNeighbourMotion();
    // All three match reference 0: the median of 1000, 2000 and 500.
    EXPECT_EQ(p.access.PredictSkipCost(0), 1000u);
    // None matches reference 1: the median as well.
    EXPECT_EQ(p.access.PredictSkipCost(1), 1000u);
    // Only the top at reference 0: its scaled value.
    p.refIdx[3].fill(1);
    p.refIdx[2].fill(1);
    p.access.LoadNeighbourMotion();
    EXPECT_EQ(p.access.PredictSkipCost(0), 2000u);
    // Left inter while top and top-right are intra: the left value.
    p.Intra(1);
    p.Intra(2);
    p.access.LoadNeighbourMotion();
    EXPECT_EQ(p.access.PredictSkipCost(7), 1000u);
}

TEST(MbAccess, EncoderGathersVectorExtents) {
    Picture p(3, 3);
    p.Inter(3, rvcMv{-9, 3}, 0);
    p.mvs[3][11] = rvcMv{4, -12};  // left, row 2 of its right column
    p.Inter(1, rvcMv{5, -6}, 0);
    p.mvs[1][14] = rvcMv{-7, 2};   // top, column 2 of its bottom row
    p.Inter(2, rvcMv{-30, 1}, 0);
    p.Go(4, 1);
    p.access.LoadNeighbourMotion();
    p.access.SetCurrentRef(0, 0);
    rvcMv out;
    p.access.GatherMvCandidates(&out);
    EXPECT_EQ(out, (rvcMv{30, 12}));  // all match: the largest of each component
    p.access.SetCurrentRef(0, 1);     // nothing matches, all available: the same rule
    p.access.GatherMvCandidates(&out);
    EXPECT_EQ(out, (rvcMv{30, 12}));
    p.refIdx[1].fill(1);              // only the top matches reference 1
    p.access.LoadNeighbourMotion();
    p.access.SetCurrentRef(0, 1);
    p.access.GatherMvCandidates(&out);
    EXPECT_EQ(out, (rvcMv{7, 6}));
    Picture e(1, 1);
    e.Go(0, 1);
    e.access.LoadNeighbourMotion();
    e.access.SetCurrentRef(0, 0);
    e.access.GatherMvCandidates(&out);
    EXPECT_EQ(out, (rvcMv{}));
}

TEST(MbAccess, ReplicateFillsTheSubPartition) {
    Picture p(1, 1);
    std::array<rvcMv, 16> mvds{};
    p.arrays.mvds = reinterpret_cast<rvcMv(*)[16]>(mvds.data());
    p.Go(0, 1);
    p.mvs[0].fill(rvcMv{});
    p.mvs[0][2] = rvcMv{1, 2};  // quadrant 1's top-left
    p.access.ReplicateMv(0, 1);
    for (int i : {2, 3, 6, 7}) EXPECT_EQ(p.mvs[0][size_t(i)], (rvcMv{1, 2})) << i;
    p.mvs[0][12] = rvcMv{3, 4};  // quadrant 3 (base 10), 8x4 row 1 starts at 14
    p.mvs[0][14] = rvcMv{5, 6};
    p.access.ReplicateMv(1, 3, 1);
    EXPECT_EQ(p.mvs[0][15], (rvcMv{5, 6}));
    mvds[9] = rvcMv{7, 8};  // quadrant 2 (base 8), 4x8 column 1
    p.access.ReplicateMvd(2, 2, 1);
    EXPECT_EQ(mvds[13], (rvcMv{7, 8}));
    EXPECT_EQ(mvds[12], (rvcMv{}));
}

// The spreading tables of the P kinds: for each 4x4 block (raster) the block
// whose vector it takes, for each quadrant the quadrant whose reference.
TEST(MbAccess, SpreadFollowsThePartitionShape) {
    struct Case {
        uint8_t kind;
        std::array<int, 16> mvFrom;
        std::array<int, 4> refFrom;
    };
    const Case cases[] = {
        {mbkind::kP16x16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        {mbkind::kP16x8, {0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8}, {0, 0, 2, 2}},
        {mbkind::kP8x16, {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2}, {0, 1, 0, 1}},
        {mbkind::kP8x8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Picture p(1, 1);
        p.Go(0, 1);
        for (int i = 0; i < 16; ++i) p.mvs[0][size_t(i)] = rvcMv{int16_t(i + 1), int16_t(-i)};
        for (int q = 0; q < 4; ++q) p.refIdx[0][size_t(q)] = int8_t(q + 3);
        rvcCMbAccess::SpreadMvs(c.kind, p.mvs[0].data());
        p.access.SpreadRefIdx(c.kind);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(p.mvs[0][size_t(i)], (rvcMv{int16_t(c.mvFrom[size_t(i)] + 1), int16_t(-c.mvFrom[size_t(i)])}))
                << int(c.kind) << " block " << i;
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(p.refIdx[0][size_t(q)], c.refFrom[size_t(q)] + 3) << int(c.kind) << " " << q;
    }
}

// The reference cache cells of the current quadrants (row-major 5 + x8 + 4 * y8)
// from the cursor's refIdx, one value, or one quadrant.
TEST(MbAccess, RefCacheCellsFollowTheCurrentReferences) {
    Picture p(1, 1);
    p.Go(0, 1);
    p.access.LoadNeighbourMotion();
    constexpr int kCell[4] = {5, 6, 9, 10};
    for (int q = 0; q < 4; ++q) EXPECT_EQ(p.cache.refCache[kCell[q]], 254) << q;  // not decoded yet
    p.refIdx[0] = {1, 2, 3, 4};
    p.access.SetRefCacheCell(2);
    EXPECT_EQ(p.cache.refCache[kCell[2]], 3);
    EXPECT_EQ(p.cache.refCache[kCell[3]], 254);
    p.access.LoadRefCache();
    for (int q = 0; q < 4; ++q) EXPECT_EQ(p.cache.refCache[kCell[q]], q + 1) << q;
    p.access.FillRefCache(0);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(p.cache.refCache[kCell[q]], 0) << q;
    // P_Skip's shape through the dispatch: no top or left neighbour gives (0, 0).
    rvcMv out{9, 9};
    p.access.PredictMvByShape(mbkind::kPSkip, 0, 0, 0, 16, &out);
    EXPECT_EQ(out, (rvcMv{}));
    out = rvcMv{9, 9};
    p.access.PredictMvByShape(mbkind::kP8x8, 0, 0, 0, 8, &out);  // no predictor of its own
    EXPECT_EQ(out, (rvcMv{9, 9}));
}

}  // namespace
