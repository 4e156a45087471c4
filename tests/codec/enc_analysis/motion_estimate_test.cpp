// Motion estimation: the candidate rules (de-duplication, early stops), the
// full-sample descent (tie order, the 16-move limit), the sub-sample stages,
// displacements planted at whole, half and quarter positions with source
// blocks made by an H.264 interpolation oracle in Python and found at the
// expected cost, the line search's extents, and the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_analysis/motion_estimate_forms.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace ns_avc;

constexpr int kW = 160, kH = 160;

struct Rig {
    std::vector<uint16_t> costs;
    rvcCEncDistortion dist{ns_util::rvc_cpu_flags()};
    std::unique_ptr<rvcCInterPolate> interp;
    std::unique_ptr<rvcCMotionEstimate> me;
    std::vector<uint8_t> ref = std::vector<uint8_t>(kW * kH);
    alignas(16) uint8_t src[16 * 16];
    alignas(32) uint8_t planes[3][32 * 20];
    alignas(32) uint8_t qbuf[2][32 * 16];
    int bx = 64, by = 64;

    explicit Rig(uint32_t method, int range = 1048) {
        costs.resize(52 * (2 * range + 1));
        rvcFillMvCostTables(costs.data(), range);
        ns_util::rvcResult r = 0;
        interp.reset(rvcCInterPolate::Create(1, &r, 32, ns_util::rvc_cpu_flags()));
        me = std::make_unique<rvcCMotionEstimate>(5, &r, &dist, interp.get(), ns_util::rvc_cpu_flags());
        EXPECT_EQ(r, 0);
        rvcMeConfig cfg{method, range, costs.data()};
        EXPECT_EQ(me->Init(&cfg), 0);
        me->SetHalfPlanes(planes[0], planes[1], planes[2], 32);
        me->SetQuarterBuffers(qbuf[0], qbuf[1], 32);
    }
    void Texture(uint32_t seed) {
        // Smooth waves of two directions with a little noise: the descent
        // sees one basin around a match.
        std::mt19937 rng(seed);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double v = 128 + 60 * std::sin(0.23 * x + 0.11 * y) + 50 * std::cos(0.19 * y - 0.07 * x);
                ref[y * kW + x] = uint8_t(std::clamp(v + double(rng() % 5), 0.0, 255.0));
            }
    }
    void Noise(uint32_t seed) {
        std::mt19937 rng(seed);
        for (auto& v : ref) v = uint8_t(rng());
    }
    // Source = the reference block displaced by whole samples.
    void SourceAt(int dx, int dy, int w = 16, int h = 16) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) src[16 * y + x] = ref[(by + dy + y) * kW + bx + dx + x];
    }
    rvcMeBlockCtx Request(int qp, uint32_t size = 6, uint32_t w = 16, uint32_t h = 16) {
        me->SetCostQp(qp);
        rvcMeBlockCtx r;
        r.size = size;
        r.width = w;
        r.height = h;
        r.qp = qp;
        r.src = src;
        r.src_stride = 16;
        r.ref = ref.data() + by * kW + bx;
        r.ref_stride = kW;
        r.win_min_x = r.win_min_y = -40;
        r.win_max_x = r.win_max_y = 40;
        r.cand_count = 1;
        return r;
    }
    uint32_t R(int mvx, int mvy, int px = 0, int py = 0) const {
        const uint16_t* c = me->cost_table(cost_qp);
        return c[mvx - px] + c[mvy - py];
    }
    int cost_qp = 28;
};

TEST(MotionCost, LambdaAndCodeLengths) {
    const uint32_t want[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                               2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                               16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
    for (int q = 0; q < 52; ++q) EXPECT_EQ(rvcMvLambda(q), want[q]) << q;
    std::vector<uint16_t> t(52 * 21);
    rvcFillMvCostTables(t.data(), 10);
    const uint16_t* q40 = t.data() + 40 * 21 + 10;
    EXPECT_EQ(q40[0], 25);       // 1 bit
    EXPECT_EQ(q40[1], 3 * 25);   // code number 1: 3 bits
    EXPECT_EQ(q40[-1], 3 * 25);  // code number 2
    EXPECT_EQ(q40[2], 5 * 25);   // code number 3
    EXPECT_EQ(q40[-3], 5 * 25);  // 6
    EXPECT_EQ(q40[4], 7 * 25);   // 7
}

TEST(MotionEstimate, CandidatesAreDeduplicatedAgainstTheFirstTwo) {
    struct Case {
        std::vector<std::pair<int, int>> cands;
        uint32_t measured;
    };
    for (const Case& c : {Case{{{0, 0}, {0, 0}, {3, 1}}, 2}, Case{{{0, 0}, {3, 1}, {0, 0}}, 3},
                          Case{{{3, 1}, {0, 0}, {0, 0}}, 2}}) {
        Rig rig(1);
        rig.Noise(1);
        rig.SourceAt(3, 1);
        auto req = rig.Request(28);
        req.threshold = 0xFFFFFFFFu;  // below the threshold: no descent
        req.cand_count = uint32_t(c.cands.size());
        for (size_t i = 0; i < c.cands.size(); ++i) {
            req.cand_x[i] = int16_t(c.cands[i].first);
            req.cand_y[i] = int16_t(c.cands[i].second);
        }
        EXPECT_EQ(rig.me->SearchCandidates(&req), 0);
        EXPECT_EQ(rig.me->candidates_measured(), c.measured);
        EXPECT_EQ(req.best_mv_x, 12);
        EXPECT_EQ(req.best_mv_y, 4);
        EXPECT_EQ(req.best_dist, 0);
        EXPECT_EQ(req.best_cost, rig.R(12, 4));
        EXPECT_EQ(req.best_fullpel, rig.ref.data() + 65 * kW + 67);
    }
}

TEST(MotionEstimate, MethodsOneAndTwoSkipTheDescentBelowTheThreshold) {
    for (uint32_t method : {1u, 3u}) {
        Rig rig(method);
        rig.Texture(2);
        rig.SourceAt(2, 0);
        auto req = rig.Request(20);
        req.threshold = 1u << 30;
        req.cand_x[0] = 0;
        EXPECT_EQ(rig.me->SearchCandidates(&req), 0);
        if (method == 1) {
            EXPECT_EQ(req.best_mv_x, 0);
            EXPECT_EQ(rig.me->fullpel_moves(), 0u);
        } else {
            EXPECT_EQ(req.best_mv_x, 8);
            EXPECT_EQ(req.best_dist, 0);
        }
    }
}

TEST(MotionEstimate, TryCandidatesStopsAtTheThresholdButNeverAtZero) {
    Rig rig(3);
    rig.Noise(3);
    rig.SourceAt(0, 0);
    auto req = rig.Request(28);
    req.cand_count = 3;
    req.cand_x[1] = 5;
    req.cand_x[2] = -5;
    req.threshold = rig.R(0, 0);  // the first candidate reaches it exactly
    rig.me->TryCandidates(&req);
    EXPECT_EQ(rig.me->candidates_measured(), 1u);
    req.threshold = 0;  // every J carries at least two bits of vector cost
    rig.me->TryCandidates(&req);
    EXPECT_EQ(rig.me->candidates_measured(), 3u);
    EXPECT_EQ(req.best_mv_x, 0);
}

TEST(MotionEstimate, DescentTiesAndTheSixteenMoveLimit) {
    {
        // Flat pictures: every SAD is 0, the vector cost decides. From (0,0)
        // with the prediction at (-1,-1) up and left tie; up is taken first,
        // then left, ending on the prediction.
        Rig rig(3);
        std::fill(rig.ref.begin(), rig.ref.end(), 77);
        rig.SourceAt(0, 0);
        auto req = rig.Request(28);
        req.pred_mv_x = req.pred_mv_y = -4;
        rig.me->SearchCandidates(&req);
        EXPECT_EQ(req.best_mv_x, -4);
        EXPECT_EQ(req.best_mv_y, -4);
        EXPECT_EQ(rig.me->fullpel_moves(), 2u);
        EXPECT_EQ(req.best_cost, rig.R(-4, -4, -4, -4));
        // At the prediction everything ties with staying: it stays.
        req.cand_x[0] = -1;
        req.cand_y[0] = -1;
        rig.me->SearchCandidates(&req);
        EXPECT_EQ(rig.me->fullpel_moves(), 0u);
    }
    {
        // A horizontal ramp displaced 20 samples: each step right improves,
        // the descent stops after 16.
        Rig rig(3);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) rig.ref[y * kW + x] = uint8_t(x);
        rig.SourceAt(20, 0);
        auto req = rig.Request(0);
        rig.me->SearchCandidates(&req);
        EXPECT_EQ(rig.me->fullpel_moves(), 16u);
        EXPECT_EQ(req.best_mv_x, 64);
        EXPECT_EQ(req.best_mv_y, 0);
        EXPECT_EQ(req.best_dist, 4 * 256);
    }
}

// Planted displacements, the source made by the oracle.
TEST(MotionEstimate, FindsPlantedWholeHalfAndQuarterDisplacements) {
    struct Case {
        uint32_t method;
        int mx, my;  // quarter samples
    };
    // Reachable by the stages of each method: four-point half and quarter
    // patterns move along one axis, eight-point ones also diagonally.
    const Case cases[] = {{3, 12, -8}, {3, 6, 0}, {3, 5, 0}, {3, 0, 7}, {4, -10, 1},
                          {5, 6, -6}, {5, 9, 11}, {5, 14, 2}, {3, 0, 0}};
    Rig base(3);
    base.Texture(7);
    std::string req = std::to_string(kW) + " " + std::to_string(kH) + " " + test_support::to_hex(base.ref) + "\n";
    for (const Case& c : cases)
        req += std::to_string(base.bx) + " " + std::to_string(base.by) + " 16 16 " + std::to_string(c.mx) + " " +
               std::to_string(c.my) + "\n";
    test_support::run_options o;
    o.input = req;
    auto r = test_support::run_python_file(test_support::source_path("tests/codec/enc_analysis/me_oracle.py"), {}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (const Case& c : cases) {
        std::string hexline;
        ASSERT_TRUE(std::getline(lines, hexline));
        auto block = test_support::from_hex(hexline);
        ASSERT_EQ(block.size(), 256u);
        Rig rig(c.method);
        rig.ref = base.ref;
        std::copy(block.begin(), block.end(), rig.src);
        auto q = rig.Request(28);
        q.pred_mv_x = 4;
        q.cand_count = 2;
        q.cand_x[1] = int16_t(c.mx >> 2);
        q.cand_y[1] = int16_t(c.my >> 2);
        ASSERT_EQ(rig.me->SearchCandidates(&q), 0);
        ASSERT_EQ(rig.me->RefineHalfPel(&q), 0);
        ASSERT_EQ(c.method == 5 ? rig.me->RefineQuarterPel8(&q) : rig.me->RefineQuarterPel4(&q), 0);
        EXPECT_EQ(q.best_mv_x, c.mx) << "method " << c.method << " planted " << c.mx << "," << c.my;
        EXPECT_EQ(q.best_mv_y, c.my) << "method " << c.method << " planted " << c.mx << "," << c.my;
        EXPECT_EQ(q.best_dist, 0);
        EXPECT_EQ(q.best_cost, rig.R(c.mx, c.my, 4, 0));
        // The best block is the prediction itself.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(q.best_block[y * q.best_block_stride + x], rig.src[16 * y + x]);
    }
}

TEST(MotionEstimate, SubSampleStagesWithoutImprovementChangeNothing) {
    Rig rig(5);
    rig.Noise(11);
    rig.SourceAt(1, 1);
    auto q = rig.Request(28);
    q.cand_x[0] = 1;
    q.cand_y[0] = 1;
    rig.me->SearchCandidates(&q);
    const auto before = q;
    EXPECT_EQ(rig.me->RefineHalfPel(&q), 0);
    EXPECT_EQ(q.half_code, 0);
    EXPECT_EQ(q.half_eight, 1);
    EXPECT_EQ(q.best_mv_x, before.best_mv_x);
    EXPECT_EQ(q.best_block, before.best_block);
    EXPECT_EQ(q.best_block_stride, before.best_block_stride);
    EXPECT_EQ(rig.me->RefineQuarterPel8(&q), 0);
    EXPECT_EQ(q.best_block, before.best_block);
    EXPECT_EQ(q.best_cost, before.best_cost);
}

TEST(MotionEstimate, InitAndStageFailures) {
    Rig rig(5);
    EXPECT_TRUE(rig.me->has_interp_buffer());
    for (uint32_t bad : {0u, 6u}) {
        rvcMeConfig cfg{bad, 1048, rig.costs.data()};
        EXPECT_EQ(static_cast<uint32_t>(rig.me->Init(&cfg)), 0xFE97FF9Du);
    }
    rvcMeConfig none{3, 1048, nullptr};
    EXPECT_EQ(static_cast<uint32_t>(rig.me->Init(&none)), 0xFE93FF9Du);
    EXPECT_EQ(rig.me->method(), 5u);
    rvcMeConfig four{4, 1048, rig.costs.data()};
    EXPECT_EQ(rig.me->Init(&four), 0);
    EXPECT_FALSE(rig.me->has_interp_buffer());
    EXPECT_EQ(rig.me->quarter_satd(), 1);
    EXPECT_EQ(rig.me->half_level(), 4);
    rvcMeConfig five{5, 1048, rig.costs.data()};
    EXPECT_EQ(rig.me->Init(&five), 0);
    EXPECT_FALSE(rig.me->has_interp_buffer());  // not allocated again
    EXPECT_EQ(rig.me->half_level(), 8);

    // The centre plane then comes from the interpolation object's scratch.
    rig.Texture(4);
    auto q = rig.Request(28);
    rig.SourceAt(0, 0);
    q.cand_x[0] = 0;
    rig.me->SearchCandidates(&q);
    EXPECT_EQ(rig.me->RefineHalfPel(&q), 0);

    auto bad = rig.Request(28, 5, 16, 8);
    EXPECT_EQ(static_cast<uint32_t>(rig.me->SearchLines(&bad)), 0xFD6BFFF5u);
    q.half_code = 5;
    const auto keep = q;
    EXPECT_EQ(static_cast<uint32_t>(rig.me->RefineQuarterPel4(&q)), 0xF9C8FFF5u);
    q.half_code = 9;
    EXPECT_EQ(static_cast<uint32_t>(rig.me->RefineQuarterPel8(&q)), 0xFA91FFF5u);
    EXPECT_EQ(q.best_cost, keep.best_cost);
    EXPECT_EQ(q.best_block, keep.best_block);
}

TEST(MotionEstimate, LineSearchExtents) {
    struct Case {
        int dx, dy;              // where the exact match lies
        int16_t wminx, wmaxx, wmaxy;
        bool found;
    };
    const Case cases[] = {
        {0, 40, -40, 40, 40, true},    {0, 41, -40, 40, 40, false},
        {7, 0, -40, 13, 40, true},     {8, 0, -40, 13, 40, false},
        {-7, 0, -13, 40, 40, true},    {-8, 0, -13, 40, 40, false},
        {3, 0, -40, 5, 40, false},     {-15, 0, -17, 0, 40, true},
        {-16, 0, -17, 0, 40, false},
    };
    for (int qp : {40, 41})
        for (const Case& c : cases) {
            Rig rig(3);
            rig.Noise(21);
            rig.SourceAt(c.dx, c.dy);
            auto q = rig.Request(qp);
            q.win_min_x = c.wminx;
            q.win_max_x = c.wmaxx;
            q.win_max_y = c.wmaxy;
            q.threshold = 0;
            ASSERT_EQ(rig.me->SearchLines(&q), 0);
            const bool hit = q.best_mv_x == 4 * c.dx && q.best_mv_y == 4 * c.dy;
            EXPECT_EQ(hit, c.found) << c.dx << "," << c.dy << " qp " << qp;
            if (hit) {
                EXPECT_EQ(q.best_dist, 0);
            }
            EXPECT_EQ(q.best_fullpel, q.best_block);
        }
}

TEST(MotionEstimate, LineSearchReachesRow128) {
    // win_max_y = 200 searches rows 0..128 downwards.
    Rig rig(3);
    rig.by = 8;
    rig.Noise(31);
    rig.SourceAt(0, 128);
    auto q = rig.Request(30);
    q.win_min_y = -8;
    q.win_max_y = 200;
    q.threshold = 0;
    rig.me->SearchLines(&q);
    EXPECT_EQ(q.best_mv_y, 4 * 128);
    rig.SourceAt(0, 129);
    q = rig.Request(30);
    q.win_min_y = -8;
    q.win_max_y = 200;
    q.threshold = 0;
    rig.me->SearchLines(&q);
    EXPECT_NE(q.best_mv_y, 4 * 129);
}

}  // namespace

namespace {

// A prediction far beyond the cost table's range: the differences cost what
// the table's last entry costs, and nothing is read outside the table.
TEST(MotionEstimate, FarPredictionStaysInsideTheCostTable) {
    Rig rig(3, 64);
    rig.Noise(5);
    rig.SourceAt(2, 1);
    auto q = rig.Request(28);
    q.pred_mv_x = 4000;
    q.pred_mv_y = -4000;
    q.cand_count = 2;
    q.cand_x[1] = 2;
    q.cand_y[1] = 1;
    ASSERT_EQ(rig.me->SearchCandidates(&q), 0);
    EXPECT_EQ(q.best_mv_x, 8);
    EXPECT_EQ(q.best_mv_y, 4);
    const uint16_t* c = rig.me->cost_table(28);
    EXPECT_EQ(q.best_cost, uint32_t{c[-64]} + c[64]);
}

}  // namespace

namespace {

// Above QP 40 the line search runs the plain horizontal routine at every
// level; at QP 40 and below the level's own routine.
TEST(MotionEstimate, HorizontalLineRoutineByQp) {
    struct Case {
        uint32_t level;
        int32_t qp;
        rvcLineSearchFn want;
    };
#if defined(__x86_64__)
    const rvcLineSearchFn vector = me_forms::rvcCMotionEstimate_kernel0_sse41;
#else
    const rvcLineSearchFn vector = rvcCMotionEstimate_kernel0_c;
#endif
    const Case cases[] = {{0, 0, rvcCMotionEstimate_kernel0_c},
                          {0, 51, rvcCMotionEstimate_kernel0_c},
                          {1, 40, vector},
                          {1, 41, rvcCMotionEstimate_kernel0_c},
                          {2, 40, vector},
                          {2, 41, rvcCMotionEstimate_kernel0_c},
                          {2, 51, rvcCMotionEstimate_kernel0_c}};
    for (const Case& c : cases)
        EXPECT_EQ(rvcLineSearchHorizontal(c.level, c.qp), c.want) << "level " << c.level << " qp " << c.qp;
}

}  // namespace

namespace {

// After Init with method 4 has freed the work buffer, a later method-5 Init
// builds the centre plane in the interpolation object's scratch: the plane
// and the half-sample result equal those of an estimator that kept it.
TEST(MotionEstimate, CentrePlaneWithoutTheWorkBufferMatches) {
    for (const auto& shift : {std::array<int, 2>{0, 0}, {3, -2}, {-5, 4}}) {
        Rig kept(5), refreshed(5);
        rvcMeConfig four{4, 1048, refreshed.costs.data()}, five{5, 1048, refreshed.costs.data()};
        ASSERT_EQ(refreshed.me->Init(&four), 0);
        ASSERT_EQ(refreshed.me->Init(&five), 0);
        ASSERT_FALSE(refreshed.me->has_interp_buffer());
        ASSERT_TRUE(kept.me->has_interp_buffer());
        rvcMeBlockCtx out[2];
        Rig* rigs[2] = {&kept, &refreshed};
        for (int k = 0; k < 2; ++k) {
            Rig& rig = *rigs[k];
            rig.Texture(8);
            rig.SourceAt(shift[0], shift[1]);
            // Nudge the source off the whole-sample match so a half position can win.
            for (int i = 0; i < 256; i += 3) rig.src[i] = uint8_t(std::min(255, rig.src[i] + 2));
            out[k] = rig.Request(28);
            out[k].cand_x[0] = int16_t(shift[0]);
            out[k].cand_y[0] = int16_t(shift[1]);
            ASSERT_EQ(rig.me->SearchCandidates(&out[k]), 0);
            ASSERT_EQ(rig.me->RefineHalfPel(&out[k]), 0);
        }
        EXPECT_EQ(out[0].best_cost, out[1].best_cost);
        EXPECT_EQ(out[0].best_mv_x, out[1].best_mv_x);
        EXPECT_EQ(out[0].best_mv_y, out[1].best_mv_y);
        EXPECT_EQ(out[0].half_code, out[1].half_code);
        EXPECT_EQ(out[1].half_eight, 1);
        // Centre plane rows 0..16, columns 0..16 (textured, so not one value).
        EXPECT_NE(kept.planes[2][0], kept.planes[2][32 * 8 + 8]);
        for (int y = 0; y <= 16; ++y)
            for (int x = 0; x <= 16; ++x)
                ASSERT_EQ(kept.planes[2][32 * y + x], refreshed.planes[2][32 * y + x]) << x << "," << y;
    }
}

// The line-search level from the CPU word: SSE4.1 gives 1, AVX2 adds one
// more only beside SSE4.1 (a word never reaches a row whose instructions it
// lacks); other bits do not count.
TEST(MotionEstimate, LineSearchLevelByWord) {
    namespace cf = ns_util::cpuflag;
    struct Case {
        uint32_t word;
        uint8_t level;
    };
    const Case cases[] = {{0, 0},
                          {cf::sse2 | cf::ssse3, 0},
                          {cf::sse2 | cf::ssse3 | cf::sse41, 1},
                          {cf::sse2 | cf::ssse3 | cf::sse41 | cf::sse42 | cf::avx, 1},
                          {cf::sse2 | cf::ssse3 | cf::sse41 | cf::avx2, 2},
                          {cf::sse2 | cf::avx2, 0}};
    rvcCEncDistortion dist(0);
    for (const Case& c : cases) {
        ns_util::rvcResult r = 1;
        rvcCMotionEstimate me(3, &r, &dist, nullptr, c.word);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(me.line_level(), c.level) << std::hex << c.word;
    }
}

}  // namespace
