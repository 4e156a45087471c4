// The mode decision on crafted macroblocks: a harness sets the source, the
// reconstruction around the macroblock, the reference, the neighbours'
// records and the slice, then runs one decision and reads what it chose.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/md_texture.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/cpu_flags.h"

namespace {

using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

constexpr int kWidthMbs = 4, kHeightMbs = 3;

struct Harness {
    ns_avc::rvcEncPicture source, recon, ref;
    std::vector<ns_avc::rvcEncMbState> states{size_t(kWidthMbs * kHeightMbs)};
    ns_avc::rvcCMbEncoder encoder;
    std::vector<const ns_avc::rvcEncPicture*> refs;
    ns_avc::rvcCModeDecision md{0};
    ns_avc::rvcModeDecisionConfig config;
    int pictureType = 0;  // 4: a static P picture
    int temporalId = 0;   // the picture's temporal layer
    std::vector<uint8_t> bits = std::vector<uint8_t>(4096);
    ns_avc::rvcCBsWriter writer{bits.data(), 4096, nullptr};

    Harness() {
        EXPECT_EQ(source.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        EXPECT_EQ(recon.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        EXPECT_EQ(ref.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        Fill(&source, 128);
        Fill(&recon, 128);
        Fill(&ref, 128);
        EXPECT_EQ(encoder.Init(kWidthMbs, kHeightMbs, states.data()), 0);
        EXPECT_EQ(md.Open(), 0);
        refs.push_back(&ref);
    }
    static void Fill(ns_avc::rvcEncPicture* p, uint8_t v) {
        for (int y = 0; y < p->height(); ++y) std::memset(p->y() + y * p->stride_y(), v, size_t(p->width()));
        for (int y = 0; y < p->height() / 2; ++y) {
            std::memset(p->u() + y * p->stride_c(), 128, size_t(p->width() / 2));
            std::memset(p->v() + y * p->stride_c(), 128, size_t(p->width() / 2));
        }
        p->PadBorders();
    }
    // Marks macroblocks before `addr` as coded inter macroblocks with vector mv on reference 0.
    void InterNeighbours(int addr, int mvx, int mvy, uint8_t kind = ns_avc::mbkind::kP16x16) {
        for (int a = 0; a < addr; ++a) {
            ns_avc::rvcEncMbState& s = states[size_t(a)];
            s = ns_avc::rvcEncMbState{};
            s.slice = 0;
            s.kind = kind;
            for (auto& r : s.refs) r = 0;
            for (auto& v : s.mvs) v[0] = int16_t(mvx), v[1] = int16_t(mvy);
        }
    }
    // Runs the decision of macroblock addr; firstMb: the slice's first macroblock.
    ns_util::rvcResult Decide(int addr, int sliceType, rvcMbDecisionRecord* out, int sliceQp = 28, int firstMb = 0,
                              int t8 = 0) {
        if (ns_util::rvcResult r = md.SetConfig(&config, sliceQp)) return r;
        ref.PadBorders();
        encoder.BeginPicture(&source, &recon, refs, sliceType, t8);
        encoder.BeginSlice(0, firstMb, sliceQp, &writer);
        ns_avc::rvcMbDecisionSlice s;
        s.sliceType = sliceType;
        s.firstMb = firstMb;
        s.sliceQp = sliceQp;
        s.widthMbs = kWidthMbs;
        s.heightMbs = kHeightMbs;
        s.transform8x8 = t8;
        s.source = &source;
        s.recon = &recon;
        s.refs = &refs;
        s.states = states.data();
        s.encoder = &encoder;
        s.pictureType = pictureType;
        s.temporalId = temporalId;
        if (ns_util::rvcResult r = md.BeginSlice(s)) return r;
        return md.DecideMb(addr, sliceType, out);
    }
};

uint8_t* LumaAt(ns_avc::rvcEncPicture* p, int addr) {
    return p->y() + 16 * (addr / kWidthMbs) * p->stride_y() + 16 * (addr % kWidthMbs);
}

// ---- Object, configuration and dispatch -------------------------------------------------------------------------

TEST(ModeDecisionMb, FactoryOpensTheDecision) {
    for (uint32_t cpu : {0u, ns_util::rvc_cpu_flags()}) {
        ns_util::rvcResult r = 1;
        const auto md = ns_avc::CreateModeDecision(&r, cpu);
        ASSERT_EQ(r, 0);
        ASSERT_NE(md, nullptr);
        // An opened decision takes a configuration (an unopened one answers kNotStarted).
        ns_avc::rvcModeDecisionConfig cfg;
        EXPECT_EQ(md->SetConfig(&cfg, 28), 0);
    }
    ns_avc::rvcCModeDecision unopened{0};
    ns_avc::rvcModeDecisionConfig cfg;
    EXPECT_EQ(unopened.SetConfig(&cfg, 28), ns_avc::md_error::kNotStarted);
}

TEST(ModeDecisionMb, ConfigurationRefusesLevelsOutsideOneToFive) {
    Harness h;
    struct Case {
        int decision, motion;
        uint32_t kind;  // low half of the code; 0 accepted
    };
    for (const Case c : {Case{0, 3, 0xFF9E}, Case{6, 3, 0xFF9E}, Case{3, 0, 0xFF9D}, Case{3, 6, 0xFF9D},
                         Case{1, 1, 0}, Case{5, 5, 0}, Case{2, 4, 0}}) {
        ns_avc::rvcModeDecisionConfig cfg;
        cfg.decisionLevel = c.decision;
        cfg.motionLevel = c.motion;
        EXPECT_EQ(static_cast<uint32_t>(h.md.SetConfig(&cfg, 28)) & 0xFFFF, c.kind)
            << "decision " << c.decision << " motion " << c.motion;
    }
    EXPECT_EQ(static_cast<uint32_t>(h.md.SetConfig(nullptr, 28)) & 0xFFFF, 0xFFBFu);
}

TEST(ModeDecisionMb, LambdaAndTexture) {
    for (const auto& [qp, lambda] : {std::pair{12, 1}, {18, 2}, {30, 8}, {51, 91}, {0, 1}, {26, 5}, {40, 25}})
        EXPECT_EQ(ns_avc::rvcMdLambda(qp), lambda) << "QP " << qp;
    alignas(32) uint8_t flat[256], halves[256];
    std::memset(flat, 77, sizeof flat);
    for (int i = 0; i < 256; ++i) halves[i] = (i % 16) < 8 ? 0 : 255;
    const uint32_t forms[] = {0, ns_util::cpuflag::sse2};
    for (uint32_t cpu : forms) {
        if (cpu != 0 && !(ns_util::rvc_detect_cpu_flags() & cpu)) continue;
        const ns_avc::rvcMbActivityKernel k = ns_avc::rvcSelectMbActivityKernel(cpu);
        EXPECT_EQ(k(flat, 16), 0) << "cpu " << cpu;
        EXPECT_EQ(k(halves, 16), 260100) << "cpu " << cpu;
    }
}

// With QP-adaptive dispatch levels 3 and 4 run the level of the
// macroblock's QP class; a slice QP of 30 or more switches it off.
TEST(ModeDecisionMb, QpAdaptiveDispatch) {
    struct Case {
        int level, sliceType, sliceQp, mbQp, ran;
    };
    for (const Case c : {Case{3, 0, 26, 27, 2}, Case{3, 0, 26, 28, 4}, Case{3, 2, 26, 21, 2}, Case{3, 2, 26, 22, 4},
                         Case{4, 0, 26, 21, 3}, Case{4, 0, 26, 28, 5}, Case{4, 2, 26, 22, 5}, Case{3, 0, 30, 27, 3},
                         Case{3, 2, 31, 21, 3}, Case{2, 0, 20, 40, 2}, Case{5, 2, 20, 10, 5}}) {
        Harness h;
        h.config.decisionLevel = c.level;
        h.config.MD_adaptive = 1;
        h.md.ForceQp(c.mbQp);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, c.sliceType, &d, c.sliceQp), 0);
        EXPECT_EQ(h.md.ran_level(), c.ran) << "level " << c.level << " slice type " << c.sliceType << " slice QP "
                                           << c.sliceQp << " QP " << c.mbQp;
        EXPECT_EQ(h.md.qp_adaptive(), c.sliceQp < 30);
    }
}

// The named steps of the decision ladders, on set costs and motion flags.
class LadderProbe : public ns_avc::rvcCModeDecision {
public:
    LadderProbe() : rvcCModeDecision(0) {}
    bool Beats(int32_t e, int32_t d, bool level5, int32_t qp, int32_t deviates, int32_t outlier, int32_t texture) {
        qp_ = qp;
        mvDeviates_ = deviates;
        mvOutlier_ = outlier;
        textureKnown_ = 1;
        texture_ = texture;
        return IntraBeatsInter(e, d, level5);
    }
    // PreferIntra8x8 (eight) or PreferIntra4x4 of `kind` with the given costs: the kind kept and bestCost.
    std::pair<int32_t, int32_t> Prefer(bool eight, int32_t kind, int32_t costKind, int32_t costIntra) {
        cost_[kind] = costKind;
        cost_[eight ? ns_avc::mdkind::kI8x8 : ns_avc::mdkind::kI4x4] = costIntra;
        bestKind_ = -1;
        bestCost_ = -1;
        if (eight)
            PreferIntra8x8(kind);
        else
            PreferIntra4x4(kind);
        return {bestKind_, bestCost_};
    }
    // The skip-test gate of a macroblock with no skipped neighbour and no
    // co-located record, given which neighbours lie in its slice.
    bool SkipGate(bool top, bool left, bool topLeft, bool topRight) {
        top_ = top;
        left_ = left;
        topLeft_ = topLeft;
        topRight_ = topRight;
        skipTestFlag_ = 0;
        return IsSkipTestAllowed();
    }
};

TEST(ModeDecisionMb, IntraAgainstInterForms) {
    struct Case {
        int32_t e, d;
        bool level5;
        int32_t qp, deviates, outlier, texture;
        bool intra;
    };
    const Case cases[] = {
        // Textured, neither deviating nor an outlier: four fifths of the inter cost at QP 28, less at 29.
        {80, 100, false, 28, 0, 0, 500, false},
        {79, 100, false, 28, 0, 0, 500, true},
        {99, 100, false, 29, 0, 0, 500, true},
        {80, 100, true, 28, 0, 0, 500, false},
        {99, 100, true, 29, 0, 0, 500, true},
        // Deviating: up to 1.5 times dearer wins at levels 2 to 4, only cheaper at level 5.
        {149, 100, false, 20, 1, 0, 500, true},
        {150, 100, false, 20, 1, 0, 500, false},
        {101, 100, true, 20, 1, 0, 0, false},
        {99, 100, true, 20, 1, 0, 0, true},
        // A textured outlier at a low QP: a cheaper intra wins; untextured: four fifths again.
        {99, 100, false, 20, 0, 1, 150, true},
        {99, 100, false, 20, 0, 1, 149, false},
        {99, 100, true, 20, 0, 1, 150, true},
        // Costs of kinds never searched (INT_MAX / 2) do not overflow the products.
        {INT_MAX / 2, INT_MAX / 2, false, 20, 1, 0, 0, true},
        {INT_MAX / 2, 1000, false, 20, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        LadderProbe p;
        EXPECT_EQ(p.Beats(c.e, c.d, c.level5, c.qp, c.deviates, c.outlier, c.texture), c.intra)
            << c.e << " against " << c.d << (c.level5 ? " (level 5)" : "") << " QP " << c.qp << " deviates "
            << c.deviates << " outlier " << c.outlier << " texture " << c.texture;
    }
}

TEST(ModeDecisionMb, PreferIntraSteps) {
    using namespace ns_avc::mdkind;
    LadderProbe p;
    // Intra 8x8 must be a fifth cheaper; Intra 4x4 only cheaper.
    EXPECT_EQ(p.Prefer(true, kI16x16, 100, 79), std::make_pair(kI8x8, 79));
    EXPECT_EQ(p.Prefer(true, kI16x16, 100, 80), std::make_pair(kI16x16, 100));
    EXPECT_EQ(p.Prefer(false, kI16x16, 100, 99), std::make_pair(kI4x4, 99));
    EXPECT_EQ(p.Prefer(false, kI16x16, 100, 100), std::make_pair(kI16x16, 100));
    EXPECT_EQ(p.Prefer(true, kI8x8, 100, 100), std::make_pair(kI8x8, 100));
}

// Without a skipped neighbour or co-located record the skip test runs only
// for a macroblock with no neighbour in its slice; a row-start macroblock of a
// slice that began at the second column of the row above has its top-right one.
TEST(ModeDecisionMb, SkipGateWithoutNeighboursCountsEveryNeighbour) {
    struct Case {
        bool top, left, topLeft, topRight, allowed;
    };
    const Case cases[] = {
        {false, false, false, false, true}, {false, false, false, true, false}, {true, false, false, false, false},
        {false, true, false, false, false}, {true, true, true, true, false},
    };
    for (const Case& c : cases) {
        LadderProbe p;
        EXPECT_EQ(p.SkipGate(c.top, c.left, c.topLeft, c.topRight), c.allowed)
            << "top " << c.top << " left " << c.left << " top-left " << c.topLeft << " top-right " << c.topRight;
    }
}

// ---- Intra searches -----------------------------------------------------------------------------------------------

TEST(ModeDecisionMb, IntraSearches) {
    // A flat macroblock without neighbours: one candidate per search, DC of 128.
    {
        Harness h;
        h.config.decisionLevel = 4;
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 2, &d, 51), 0);
        EXPECT_EQ(h.md.candidates_16x16(), 1);
        EXPECT_EQ(d.kind, rvcMbChoice::Intra16x16);
        EXPECT_EQ(d.i16Mode, 2);
        EXPECT_EQ(d.chromaMode, 0);
        EXPECT_EQ(h.md.cost(9), 91 * 3);      // no distortion, DC's code of three bits
        EXPECT_EQ(h.md.cost(8), 40 * 91);     // the Intra 4x4 offset alone: 3640
    }
    // Vertical stripes continuing the row above choose vertical prediction.
    {
        Harness h;
        h.config.decisionLevel = 5;
        const int addr = 5;  // (1, 1): every neighbour there
        h.InterNeighbours(addr, 0, 0);
        uint8_t* above = LumaAt(&h.recon, addr) - h.recon.stride_y();
        for (int x = -1; x < 24; ++x) above[x] = uint8_t(x % 2 ? 40 : 200);
        uint8_t* src = LumaAt(&h.source, addr);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) src[y * h.source.stride_y() + x] = uint8_t(x % 2 ? 40 : 200);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 2, &d, 28), 0);
        EXPECT_EQ(h.md.candidates_16x16(), 4);
        ASSERT_EQ(d.kind, rvcMbChoice::Intra16x16);
        EXPECT_EQ(d.i16Mode, 0);
    }
    // A textured block beside a flat one: Intra 16x16 wins early, and the
    // stopped Intra 4x4 search leaves a total at least as large in cost[8].
    {
        Harness h;
        h.config.decisionLevel = 4;
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 2, &d, 40), 0);
        EXPECT_EQ(d.kind, rvcMbChoice::Intra16x16);
        EXPECT_GE(h.md.cost(8), h.md.cost(9));
    }
    // Diagonal stripes, around the macroblock too: Intra 4x4's diagonal
    // modes continue them, no Intra 16x16 mode can.
    {
        Harness h;
        h.config.decisionLevel = 4;
        const int addr = 5;
        h.InterNeighbours(addr, 0, 0);
        auto stripes = [](ns_avc::rvcEncPicture* p) {
            for (int y = 0; y < p->height(); ++y)
                for (int x = 0; x < p->width(); ++x)
                    p->y()[y * p->stride_y() + x] = uint8_t(((x - y + 600) % 6) < 3 ? 60 : 180);
        };
        stripes(&h.source);
        stripes(&h.recon);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 2, &d, 20), 0);
        EXPECT_EQ(d.kind, rvcMbChoice::Intra4x4);
        EXPECT_LT(h.md.cost(8), h.md.cost(9));
        for (int b = 0; b < 16; ++b) EXPECT_EQ(d.i4Modes[b], 4) << "block " << b;  // diagonal down-right
    }
}

// ---- Start and motion search ----------------------------------------------------------------------------------------

TEST(ModeDecisionMb, SearchWindowAndCandidates) {
    // The window at mbX 0 with a range of 64: x from max(-64, -32) + 19 = -13.
    {
        Harness h;
        h.config.searchRange = 64;
        h.config.decisionLevel = 5;
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 0, &d), 0);
        EXPECT_EQ(h.md.search_window(0), -13);
        EXPECT_EQ(h.md.search_window(1), std::min(64, 64 + 16) - 19);
        EXPECT_EQ(h.md.search_window(2), -13);
    }
    // A predictor of (-5, 6) quarter samples gives the first candidate (-1, 2).
    {
        Harness h;
        h.config.decisionLevel = 5;
        h.InterNeighbours(1, -5, 6);  // the left neighbour only (top row)
        // Texture, so that the search cannot stop at a skip.
        std::mt19937 rng(1);
        uint8_t* src = LumaAt(&h.source, 1);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) src[y * h.source.stride_y() + x] = uint8_t(rng());
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(1, 0, &d), 0);
        EXPECT_EQ(h.md.last_16x16().cand_x[0], -1);
        EXPECT_EQ(h.md.last_16x16().cand_y[0], 2);
    }
    // The reference's motion right of and below the macroblock, but not past the last column or row.
    struct Case {
        int addr;
        uint32_t count;  // the predictor (zero) and the co-located candidates
    };
    for (const Case c : {Case{0, 3}, Case{3, 2}, Case{8, 2}, Case{11, 1}}) {
        Harness h;
        h.config.decisionLevel = 5;
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        cur.mv.assign(kWidthMbs * kHeightMbs, 0);
        cur.kind.assign(kWidthMbs * kHeightMbs, 0);
        cur.qp.assign(kWidthMbs * kHeightMbs, 0);
        ref.mv.assign(kWidthMbs * kHeightMbs, int32_t(8 << 16 | 8));
        ref.kind.assign(kWidthMbs * kHeightMbs, 0);
        ref.qp.assign(kWidthMbs * kHeightMbs, 28);
        std::mt19937 rng(2);
        uint8_t* src = LumaAt(&h.source, c.addr);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) src[y * h.source.stride_y() + x] = uint8_t(rng());
        rvcMbDecisionRecord d;
        // The maps are handed over after the slice starts; the first decision sets them up.
        ASSERT_EQ(h.Decide(c.addr, 0, &d, 28, c.addr), 0);
        h.md.SetMotionMaps(&cur, &ref);
        ASSERT_EQ(h.md.DecideMb(c.addr, 0, &d), 0);
        EXPECT_EQ(h.md.last_16x16().cand_count, c.count) << "macroblock " << c.addr;
    }
}

// The co-located candidates come only from a reference that has vectors (a
// P or static P picture), shifted right by the temporal-layer distance when
// the current picture is above the base layer.
TEST(ModeDecisionMb, ColocatedCandidatesByReferenceTypeAndLayer) {
    struct Case {
        const char* what;
        int refType, curTid, refTid;
        uint32_t count;
        int16_t x, y;  // the co-located right neighbour's candidate (whole samples)
    };
    // The reference's vectors are (40, 24) quarter samples: (10, 6) rounded,
    // (5, 3) shifted by 1, (3, 2) shifted by 2 ((10 + 2) >> 2, (6 + 2) >> 2).
    const Case cases[] = {
        {"P reference", 0, 0, 0, 3, 10, 6},    {"static P reference", 4, 0, 0, 3, 10, 6},
        {"intra reference", 2, 0, 0, 1, 0, 0}, {"one layer up", 0, 2, 1, 3, 5, 3},
        {"two layers up", 0, 2, 0, 3, 3, 2},   {"base layer keeps the vectors", 0, 0, 1, 3, 10, 6},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 5;
        h.temporalId = c.curTid;
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        cur.mv.assign(kWidthMbs * kHeightMbs, 0);
        cur.kind.assign(kWidthMbs * kHeightMbs, 0);
        cur.qp.assign(kWidthMbs * kHeightMbs, 0);
        ref.mv.assign(kWidthMbs * kHeightMbs, int32_t(24 << 16 | 40));
        ref.kind.assign(kWidthMbs * kHeightMbs, 0);
        ref.qp.assign(kWidthMbs * kHeightMbs, 28);
        ref.pictureType = c.refType;
        ref.temporalId = c.refTid;
        std::mt19937 rng(3);
        uint8_t* src = LumaAt(&h.source, 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) src[y * h.source.stride_y() + x] = uint8_t(rng());
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 0, &d), 0);
        h.md.SetMotionMaps(&cur, &ref);
        ASSERT_EQ(h.md.DecideMb(0, 0, &d), 0);
        const ns_avc::rvcMeBlockCtx& r = h.md.last_16x16();
        ASSERT_EQ(r.cand_count, c.count) << c.what;
        if (c.count > 1) {
            EXPECT_EQ(r.cand_x[1], c.x) << c.what;
            EXPECT_EQ(r.cand_y[1], c.y) << c.what;
        }
    }
}

// The 16x16 search finds a picture's true shift.
TEST(ModeDecisionMb, ShiftedPictureFindsTheTrueVector) {
    for (int level = 2; level <= 5; ++level)
        for (const auto& [dx, dy] : {std::pair{3, -2}, {-4, 1}, {0, 5}}) {
            Harness h;
            h.config.decisionLevel = level;
            h.config.motionLevel = level;
            // A smooth texture in the reference; the source is it moved by (dx, dy).
            auto value = [](int x, int y) {
                return uint8_t(128 + 60 * std::sin(x * 0.45 + y * 0.1) + 50 * std::cos(y * 0.37 - x * 0.05));
            };
            for (int y = -32; y < 48 + 32; ++y)
                for (int x = -32; x < 64 + 32; ++x) h.ref.y()[y * h.ref.stride_y() + x] = value(x, y);
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x) h.source.y()[y * h.source.stride_y() + x] = value(x + dx, y + dy);
            rvcMbDecisionRecord d;
            ASSERT_EQ(h.Decide(5, 0, &d), 0);
            ASSERT_EQ(d.kind, rvcMbChoice::Inter) << "level " << level;
            const bool whole = d.partition == 0 ? (d.mvx == 4 * dx && d.mvy == 4 * dy) : false;
            EXPECT_TRUE(whole) << "level " << level << " step " << dx << "," << dy << ": partition " << int(d.partition)
                               << " vector " << d.mvx << "," << d.mvy;
        }
}

// ---- P_Skip ---------------------------------------------------------------------------------------------------------

TEST(ModeDecisionMb, SkipTests) {
    // The corner macroblock of an unchanged picture: P_Skip at vector 0.
    for (int level = 2; level <= 5; ++level) {
        Harness h;
        h.config.decisionLevel = level;
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 0, &d), 0);
        EXPECT_EQ(d.kind, rvcMbChoice::Skip) << "level " << level;
        EXPECT_EQ(h.md.skip_tested(), 1);
    }
    // A skip vector reaching 30 samples left of the picture is not tested; 29 is.
    struct Case {
        int mvx;
        int tested;
    };
    for (const Case c : {Case{-184, 0}, Case{-180, 1}}) {
        Harness h;
        h.config.decisionLevel = 4;
        h.config.searchRange = 300;
        const int addr = kWidthMbs + 1;  // (1, 1)
        h.InterNeighbours(addr, c.mvx, 0, ns_avc::mbkind::kPSkip);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d), 0);
        EXPECT_EQ(h.md.skip_tested(), c.tested) << "vector " << c.mvx;
    }
}

// Early skip of macroblocks the background analysis found static: the zero
// vector without residual, unless the motion around or the reference's QP
// says otherwise.
// The refined guided decision: a textured reference and a source that is
// the reference moved by (dx, dy) whole samples; macroblock 5 with inter
// neighbours at the vector (nx, ny).
TEST(ModeDecisionMb, RefinedGuidedDecisions) {
    struct Case {
        const char* what;
        int dx, dy, nx, ny;
        ns_avc::rvcMbHintMotion motion;
        int16_t rectMv[2];  // the hint's vectors of the rectangular partitions
        rvcMbChoice kind;
        int partition;  // inter kinds
        int mvx, mvy;   // inter kinds: the first partition's vector
        int skipTested;
    };
    auto motion = [](uint8_t cost, uint8_t intra, uint16_t kinds, int mvx, int mvy) {
        ns_avc::rvcMbHintMotion m;
        m.costBits = cost;
        m.intraBits = intra;
        m.candidateKinds = kinds;
        m.mv16x16[0] = int16_t(mvx);
        m.mv16x16[1] = int16_t(mvy);
        return m;
    };
    auto integer = [](ns_avc::rvcMbHintMotion m) {
        m.integerBits = 1;
        return m;
    };
    auto refine = [](ns_avc::rvcMbHintMotion m, int cx, int cy) {
        m.refineBits = 1;
        m.extraCount[0] = 1;
        m.extra[0][0][0] = int16_t(cx);
        m.extra[0][0][1] = int16_t(cy);
        return m;
    };
    const Case cases[] = {
        {"kinds 0x0006 try the 16x8 partitioning only", 2, 1, 0, 0, motion(0x06, 0, 0x0006, 0, 0), {8, 4},
         rvcMbChoice::Inter, 1, 8, 4, 0},
        {"(-7, 5) and a P_Skip vector of (-4, 4) agree in whole samples", -1, 1, -4, 4,
         motion(0x01, 0, 0x0021, -7, 5), {0, 0}, rvcMbChoice::Skip, 0, -4, 4, 1},
        {"(-9, 5) does not: no skip test", -1, 1, -4, 4, motion(0x01, 0, 0x0021, -9, 5), {0, 0},
         rvcMbChoice::Inter, 0, -9, 5, 0},
        {"a clear cost bit takes the kind although the 16x16 was cheaper", 2, 1, 0, 0,
         motion(0x01, 0, 0x0003, 8, 4), {-40, 24}, rvcMbChoice::Inter, 1, -40, 24, 0},
        {"with the cost bit set the 16x8 must beat it", 2, 1, 0, 0, motion(0x03, 0, 0x0003, 8, 4), {-40, 24},
         rvcMbChoice::Inter, 0, 8, 4, 0},
        {"quarter-sample hint taken as it is", 2, 1, 0, 0, motion(0x01, 0, 0x0001, 7, 3), {0, 0},
         rvcMbChoice::Inter, 0, 7, 3, 0},
        {"the integer bit cuts toward zero, refinement keeps the exact vector", 2, 1, 0, 0,
         integer(motion(0x01, 0, 0x0001, 11, 7)), {0, 0}, rvcMbChoice::Inter, 0, 8, 4, 0},
        {"the refine bit searches the record's candidates", 2, 1, 0, 0,
         refine(motion(0x01, 0, 0x0001, -20, 16), 8, 4), {0, 0}, rvcMbChoice::Inter, 0, 8, 4, 0},
        {"Intra 16x16 only", 2, 1, 0, 0, motion(0, 0x02, 0x0200, 0, 0), {0, 0}, rvcMbChoice::Intra16x16, 0, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        Harness h;
        std::mt19937 rng(7);
        for (int y = 0; y < h.ref.height(); ++y)
            for (int x = 0; x < h.ref.width(); ++x) h.ref.y()[y * h.ref.stride_y() + x] = uint8_t(rng() & 0xff);
        h.ref.PadBorders();
        for (int y = 0; y < h.source.height(); ++y)
            for (int x = 0; x < h.source.width(); ++x)
                h.source.y()[y * h.source.stride_y() + x] = h.ref.y()[(y + c.dy) * h.ref.stride_y() + x + c.dx];
        h.config.decisionLevel = 1;
        h.config.searchRange = 64;
        h.InterNeighbours(5, c.nx, c.ny);
        ns_avc::rvcMbHint hint;
        hint.kind = 0;
        for (auto& v : hint.mvs) v[0] = c.rectMv[0], v[1] = c.rectMv[1];
        hint.hasMotion = 1;
        hint.motion = c.motion;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d), 0) << c.what;
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(h.md.skip_tested(), c.skipTested) << c.what;
        if (c.kind == rvcMbChoice::Inter) {
            EXPECT_EQ(d.partition, c.partition) << c.what;
            EXPECT_EQ(d.mvx, c.mvx) << c.what;
            EXPECT_EQ(d.mvy, c.mvy) << c.what;
        }
    }
}

// A guided inter decision chooses its transform size as a searched one
// does: a residual that is flat over each 8x8 block (a brightness step)
// takes the 8x8 transform where the picture and the configuration allow it.
TEST(ModeDecisionMb, GuidedInterChoosesTheTransformSize) {
    struct Case {
        const char* what;
        uint16_t kinds;
        int t8, allow;
        int partition, transform8x8;
    };
    const Case cases[] = {
        {"16x16", 0x0001, 1, 1, 0, 1},
        {"16x16, not allowed", 0x0001, 1, 0, 0, 0},
        {"16x16, picture without the 8x8 transform", 0x0001, 0, 1, 0, 0},
        {"16x8", 0x0002, 1, 1, 1, 1},
        {"8x8 with CAVLC", 0x0008, 1, 1, 4, 1},
        {"8x8, not allowed", 0x0008, 1, 0, 4, 0},
    };
    for (const Case& c : cases) {
        Harness h;
        std::mt19937 rng(11);
        for (int y = 0; y < h.ref.height(); ++y)
            for (int x = 0; x < h.ref.width(); ++x) h.ref.y()[y * h.ref.stride_y() + x] = uint8_t(20 + rng() % 200);
        h.ref.PadBorders();
        for (int y = 0; y < h.source.height(); ++y)
            for (int x = 0; x < h.source.width(); ++x)
                h.source.y()[y * h.source.stride_y() + x] = uint8_t(h.ref.y()[(y + 1) * h.ref.stride_y() + x + 2] + 6);
        h.config.decisionLevel = 1;
        h.config.allowInter8x8 = c.allow;
        ns_avc::rvcMbHint hint;
        hint.kind = 0;
        for (auto& v : hint.mvs) v[0] = 8, v[1] = 4;
        hint.hasMotion = 1;
        hint.motion.costBits = 0x01;
        hint.motion.candidateKinds = c.kinds;
        hint.motion.mv16x16[0] = 8;
        hint.motion.mv16x16[1] = 4;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d, 28, 0, c.t8), 0) << c.what;
        ASSERT_EQ(d.kind, rvcMbChoice::Inter) << c.what;
        EXPECT_EQ(d.partition, c.partition) << c.what;
        EXPECT_EQ(d.transform8x8, c.transform8x8) << c.what;
    }
}

// A hinted Intra 8x8 or text macroblock is coded as Intra 4x4 with modes
// chosen per block: DC where nothing is available, vertical wherever the
// block above continues the stripes the source is made of.
TEST(ModeDecisionMb, GuidedIntra4x4ModeChoice) {
    for (const uint8_t kind : {uint8_t{11}, uint8_t{12}}) {
        Harness h;
        h.config.decisionLevel = 1;
        for (int y = 0; y < h.source.height(); ++y)
            for (int x = 0; x < h.source.width(); ++x) h.source.y()[y * h.source.stride_y() + x] = x % 3 ? 40 : 210;
        ns_avc::rvcMbHint hint;
        hint.kind = kind;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 2, &d, 12), 0) << int(kind);
        ASSERT_EQ(d.kind, rvcMbChoice::Intra4x4) << int(kind);
        // Blocks in coding order: raster position of each.
        static const int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
        for (int b = 0; b < 16; ++b) {
            if (kRaster[b] == 0) {
                EXPECT_EQ(d.i4Modes[b], 2) << "kind " << int(kind) << " block " << b;
            } else if (kRaster[b] >= 4) {
                EXPECT_EQ(d.i4Modes[b], 0) << "kind " << int(kind) << " block " << b;
            }
        }
    }
}

// A hinted vertical Intra 16x16 mode on horizontal stripes that the left
// neighbour continues: taken as hinted, unless the motion record's intra bit
// 1 asks for the mode to be searched (horizontal then).
TEST(ModeDecisionMb, IntraBitsSearchTheHintedIntraKind) {
    for (uint8_t intraBits : {0, 2}) {
        Harness h;
        for (int y = 0; y < 16; ++y) {
            LumaAt(&h.recon, 4)[y * h.recon.stride_y() + 15] = uint8_t(40 + 8 * y);
            std::memset(LumaAt(&h.source, 5) + y * h.source.stride_y(), 40 + 8 * y, 16);
        }
        std::memset(LumaAt(&h.recon, 1) + 15 * h.recon.stride_y(), 200, 16);
        h.config.decisionLevel = 1;
        ns_avc::rvcMbHint hint;
        hint.kind = 9;
        hint.i16Mode = 0;
        hint.hasMotion = 1;
        hint.motion.intraBits = intraBits;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        h.InterNeighbours(5, 0, 0, ns_avc::mbkind::kI16x16);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 2, &d), 0);
        EXPECT_EQ(d.kind, rvcMbChoice::Intra16x16);
        EXPECT_EQ(d.i16Mode, intraBits ? 1 : 0) << "intra bits " << int(intraBits);
    }
}

// What an accepted P_Skip records: its skip distortion (luma and chroma
// SAD) for the fast test, and for the transform test only where QP-adaptive
// dispatch is configured; its search cost (the luma SAD at a whole-sample
// skip vector) where the searches are predicted from the neighbours' costs
// (motion levels 1 and 2), or after a fast-test acceptance on the SAD alone.
TEST(ModeDecisionMb, SkipRecordsItsDistortionAndSearchCost) {
    struct Case {
        const char* what;
        int level, motion, adaptive;
        bool dist, searchCost;
    };
    const Case cases[] = {
        {"transform test", 4, 3, 0, false, false},
        {"transform test, QP-adaptive", 4, 3, 1, true, false},
        {"transform test, predicted searches", 4, 2, 0, false, true},
        {"fast test, predicted searches", 2, 2, 0, true, true},
        {"fast test", 2, 3, 0, true, false},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = c.level;
        h.config.motionLevel = c.motion;
        h.config.MD_adaptive = c.adaptive;
        // The source is the reference with a faint pattern that quantises to nothing.
        uint32_t lumaSad = 0, chromaSad = 0;
        uint8_t* y = LumaAt(&h.source, 0);
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x)
                if ((x + r) % 3 == 0) {
                    y[r * h.source.stride_y() + x] = 129;
                    ++lumaSad;
                }
        for (uint8_t* plane : {h.source.u(), h.source.v()})
            for (int r = 0; r < 8; ++r)
                for (int x = 0; x < 8; ++x)
                    if ((x * r) % 5 == 1) {
                        plane[r * h.source.stride_c() + x] = 127;
                        ++chromaSad;
                    }
        ns_avc::rvcCModeDecision::MotionMap cur;
        const size_t n = size_t(kWidthMbs * kHeightMbs);
        cur.mv.assign(n, 0);
        cur.kind.assign(n, 0);
        cur.qp.assign(n, 0);
        cur.skipDist.assign(n, 0);
        cur.searchCost.assign(n, 0);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 0, &d), 0);
        h.md.SetMotionMaps(&cur, nullptr);
        ASSERT_EQ(h.md.DecideMb(0, 0, &d), 0);
        ASSERT_EQ(d.kind, rvcMbChoice::Skip) << c.what;
        EXPECT_EQ(cur.skipDist[0], c.dist ? lumaSad + chromaSad : 0u) << c.what;
        EXPECT_EQ(cur.searchCost[0], c.searchCost ? int32_t(lumaSad) : 0) << c.what;
    }
}

// The fast skip test accepts on the SAD alone below the co-located P_Skip's
// skip distortion only when the reference is a P picture (one with vectors).
TEST(ModeDecisionMb, FastSkipColocatedShortcutNeedsAPReference) {
    struct Case {
        int refType;
        int64_t shortcuts;
    };
    for (const Case c : {Case{0, 1}, Case{4, 1}, Case{2, 0}}) {
        Harness h;
        h.config.decisionLevel = 2;
        h.config.motionLevel = 2;
        uint8_t* y = LumaAt(&h.source, 0);
        for (int r = 0; r < 16; r += 4) y[r * h.source.stride_y() + r] = 130;
        const size_t n = size_t(kWidthMbs * kHeightMbs);
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        for (auto* m : {&cur, &ref}) {
            m->mv.assign(n, 0);
            m->kind.assign(n, ns_avc::mdkind::kSkip);
            m->qp.assign(n, 28);
            m->skipDist.assign(n, 100);
            m->searchCost.assign(n, 0);
        }
        ref.pictureType = c.refType;
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(0, 0, &d), 0);
        const int64_t before = h.md.skip_shortcuts();
        h.md.SetMotionMaps(&cur, &ref);
        ASSERT_EQ(h.md.DecideMb(0, 0, &d), 0);
        EXPECT_EQ(d.kind, rvcMbChoice::Skip) << "reference type " << c.refType;
        EXPECT_EQ(h.md.skip_shortcuts() - before, c.shortcuts) << "reference type " << c.refType;
    }
}

TEST(ModeDecisionMb, FastSkipThresholdFromNeighbours) {
    using N = ns_avc::rvcMdSkipNeighbour;
    const N none{};
    const N skip40{true, true, 30, 40}, skip25{true, true, 28, 25}, coarse{true, true, 31, 10};
    const N coded{true, false, 30, 90}, transformOnly{true, true, 30, 0};
    struct Case {
        const char* what;
        N left, top, topRight, topLeft;
        uint32_t threshold;
    };
    const Case cases[] = {
        {"no neighbours", none, none, none, none, 0},
        {"one skipped neighbour", skip40, none, none, none, 40},
        {"the smallest of several", skip40, skip25, skip40, none, 25},
        {"a skip at a coarser QP lends nothing", coarse, none, none, none, 0},
        {"a coded neighbour lends nothing", coded, none, none, none, 0},
        {"a skip without its SAD lends nothing", transformOnly, none, none, none, 0},
        {"top-left stands in for a missing top-right", none, none, none, skip25, 25},
        {"top-left only then", none, none, skip40, skip25, 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ns_avc::rvcMdSkipThreshold(c.left, c.top, c.topRight, c.topLeft, 30), c.threshold) << c.what;
}

// A macroblock the encoder turned into P_Skip is a P_Skip in the picture's
// motion map (what the next decisions read of it), through the slot's set
// too; its skip SAD is left 0 (not a fast-test skip); other entries and
// addresses outside the map stay.
TEST(ModeDecisionMb, MacroblocksCodedAsSkipEnterTheMotionMap) {
    Harness h;
    ns_avc::rvcCModeDecision::MotionMap cur;
    const size_t n = size_t(kWidthMbs * kHeightMbs);
    cur.mv.assign(n, 0);
    cur.kind.assign(n, ns_avc::mdkind::kP16x16);
    cur.qp.assign(n, 28);
    cur.skipDist.assign(n, 77);
    h.md.SetMotionMaps(&cur, nullptr);
    h.md.CodedAsSkip(5);
    h.md.CodedAsSkip(-1);
    h.md.CodedAsSkip(int32_t(n));
    for (size_t a = 0; a < n; ++a) {
        EXPECT_EQ(cur.kind[a], a == 5 ? ns_avc::mdkind::kSkip : ns_avc::mdkind::kP16x16) << a;
        EXPECT_EQ(cur.skipDist[a], a == 5 ? 0u : 77u) << a;
    }
    ns_avc::rvcCModeDecisionSet set(0);
    ns_avc::rvcModeDecisionConfig config;
    config.decisionLevel = config.motionLevel = 2;
    ASSERT_EQ(set.Configure(config), 0);
    set.slot(3)->SetMotionMaps(&cur, nullptr);
    set.CodedAsSkip(3, 7);
    set.CodedAsSkip(ns_avc::rvcCModeDecisionSet::kSlots, 8);  // no such slot: nothing
    EXPECT_EQ(cur.kind[7], ns_avc::mdkind::kSkip);
    EXPECT_EQ(cur.kind[8], ns_avc::mdkind::kP16x16);
}

// The neighbour rules of the search-cost prediction and the vectors'
// extent, on hand-made neighbours (A left, B top, C top-right, D top-left).
TEST(ModeDecisionMb, SearchCostPredictionAndVectorExtentFromNeighbours) {
    using N = ns_avc::rvcMdMotionNeighbour;
    auto on = [](int8_t ref, uint32_t cost, int16_t x0, int16_t y0, int16_t x1 = 0, int16_t y1 = 0) {
        N n;
        n.available = true;
        n.ref = ref;
        n.cost = cost;
        n.mv[0][0] = x0;
        n.mv[0][1] = y0;
        n.mv[1][0] = x1;
        n.mv[1][1] = y1;
        return n;
    };
    const N none{};
    struct Case {
        const char* what;
        N a, b, c, d;
        int32_t ref;
        uint32_t cost;      // (v * 58 + 32) >> 6
        int32_t extent[2];  // magnitudes
    };
    const Case cases[] = {
        {"nothing available", none, none, none, none, 0, 0, {0, 0}},
        {"the one neighbour on the reference", on(1, 100, -3, 4), on(0, 640, 20, -30), on(0, 64, 5, 5), none, 1, 91,
         {3, 4}},
        {"the one on the reference is B (its larger vector)", on(0, 100, 1, 1), on(2, 640, -3, 8, 12, -2), none, none,
         2, 580, {12, 8}},
        {"the one on the reference is C", on(0, 10, 50, 50), on(0, 20, 60, 60), on(1, 200, -7, -9), none, 1, 181,
         {7, 9}},
        {"D stands in for an unavailable C", on(0, 10, 1, 1), on(0, 20, 2, 2), none, on(3, 300, 40, -41), 3, 272,
         {40, 41}},
        {"C hides D", on(0, 10, 1, 1), on(0, 20, 2, 2), on(1, 5, 0, 0), on(3, 300, 40, -41), 3, 9, {2, 2}},
        {"the left one alone", on(0, 128, -5, 2, 6, -1), none, none, none, 1, 116, {6, 2}},
        {"an intra left one alone", on(-1, 0, 0, 0), none, none, none, 0, 0, {0, 0}},
        {"several on the reference: the median, largest extents", on(0, 100, 3, -1), on(0, 300, -2, 7),
         on(0, 200, 1, 1), none, 0, 181, {3, 7}},
        {"none on the reference: the median with 0 for intra", on(1, 100, 9, 0), on(-1, 500, 0, 0),
         on(2, 300, 0, -11), none, 0, 91, {9, 11}},
        {"two on the reference, C unavailable: median with 0", on(0, 64, 1, 2), on(0, 128, 3, 4), none, none, 0, 58,
         {3, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ns_avc::rvcMdPredictSearchCost(c.a, c.b, c.c, c.d, c.ref), c.cost) << c.what;
        int32_t e[2] = {-1, -1};
        ns_avc::rvcMdGatherMvBound(c.a, c.b, c.c, c.d, c.ref, e);
        EXPECT_EQ(e[0], c.extent[0]) << c.what;
        EXPECT_EQ(e[1], c.extent[1]) << c.what;
    }
}

// An early-skipped macroblock leaves the search cost its vector has where
// searches are predicted from the neighbours' costs (motion levels 1 and 2):
// the SAD of the reference block, plus the vector's bits for a 16x16
// macroblock whose P_Skip vector is not zero.
TEST(ModeDecisionMb, EarlySkipLeavesItsSearchCost) {
    struct Case {
        const char* what;
        int motion, neighbourMv;
        rvcMbChoice kind;
    };
    const Case cases[] = {
        {"P_Skip, predicted searches", 2, 0, rvcMbChoice::Skip},
        {"16x16, predicted searches", 2, 8, rvcMbChoice::Inter},
        {"P_Skip, searches not predicted", 3, 0, rvcMbChoice::Skip},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 4;
        h.config.motionLevel = c.motion;
        h.config.backgroundSkip = 1;
        h.pictureType = 4;  // static macroblocks are skipped without the motion tests
        const int addr = 5;
        h.InterNeighbours(addr, c.neighbourMv, c.neighbourMv);
        std::mt19937 rng(9);
        uint8_t* src = LumaAt(&h.source, addr);
        int32_t sad = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                src[y * h.source.stride_y() + x] = uint8_t(rng());
                sad += std::abs(int(src[y * h.source.stride_y() + x]) - 128);
            }
        const size_t n = kWidthMbs * kHeightMbs;
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        for (auto* m : {&cur, &ref}) {
            m->mv.assign(n, 0);
            m->kind.assign(n, 0);
            m->qp.assign(n, 28);
            m->skipDist.assign(n, 0);
            m->searchCost.assign(n, 0);
        }
        const std::vector<uint8_t> statics(n, ns_avc::kStaticFromReference);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d, 28), 0) << c.what;
        h.md.SetMotionMaps(&cur, &ref);
        h.md.SetStaticMap(&statics);
        ASSERT_EQ(h.md.DecideMb(addr, 0, &d), 0) << c.what;
        ASSERT_EQ(d.kind, c.kind) << c.what;
        ASSERT_EQ(cur.kind[addr], 13) << c.what;
        if (c.motion > 2) {
            EXPECT_EQ(cur.searchCost[addr], 0) << c.what;
        } else if (c.kind == rvcMbChoice::Skip) {
            EXPECT_EQ(cur.searchCost[addr], sad) << c.what;
        } else {
            EXPECT_GT(cur.searchCost[addr], sad) << c.what;
        }
    }
}

TEST(ModeDecisionMb, EarlySkip) {
    struct Case {
        const char* what;
        uint8_t flags;     // the static map's entry
        int guard;         // the configuration's QP guard
        int neighbourMv;   // both components of the neighbours' vectors
        int colMv;         // both components of the co-located vector
        uint8_t colKind;   // the co-located macroblock's kind code
        uint8_t colQp;
        bool early;
        int pictureType = 0;  // 4: a static P picture
        int quality = 0;      // the configuration's quality enhancement
    };
    const Case cases[] = {
        {"small neighbour vectors", ns_avc::kStaticFromReference, 0, 3, 0, 0, 28, true},
        {"not static", 0, 0, 0, 0, 0, 28, false},
        {"neighbour vector 4", ns_avc::kStaticFromReference, 0, 4, 0, 0, 28, false},
        {"co-located vector 4", ns_avc::kStaticFromReference, 0, 0, 4, 0, 28, false},
        {"co-located vector -4", ns_avc::kStaticFromReference, 0, 0, -4, 0, 28, false},
        {"intra co-located at a higher QP", ns_avc::kStaticFromReference, 0, 0, 0, 9, 29, false},
        {"intra co-located at the same QP", ns_avc::kStaticFromReference, 0, 0, 0, 9, 28, true},
        {"inter co-located three QPs above", ns_avc::kStaticFromReference, 0, 0, 0, 0, 31, false},
        {"inter co-located two QPs above", ns_avc::kStaticFromReference, 0, 0, 0, 0, 30, true},
        {"QP guard", ns_avc::kStaticFromReference | ns_avc::kEarlySkipQpGuard, 1, 0, 0, 0, 29, false},
        {"QP guard off", ns_avc::kStaticFromReference | ns_avc::kEarlySkipQpGuard, 0, 0, 0, 0, 29, true},
        // A static picture takes the static macroblocks without the motion and QP tests ...
        {"static picture, neighbour vector 4", ns_avc::kStaticFromReference, 0, 4, 4, 9, 30, true, 4},
        // ... unless quality enhancement keeps them, and never a macroblock that is not static or guarded.
        {"static picture, quality enhancement", ns_avc::kStaticFromReference, 0, 4, 0, 0, 28, false, 4, 1},
        {"static picture, not static", 0, 0, 0, 0, 0, 28, false, 4},
        {"static picture, QP guard", ns_avc::kStaticFromReference | ns_avc::kEarlySkipQpGuard, 1, 0, 0, 0, 29, false,
         4},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 4;
        h.config.backgroundSkip = 1;
        h.config.backgroundQpGuard = c.guard;
        h.config.MD_quality_enhance = c.quality;
        h.pictureType = c.pictureType;
        const int addr = 5;
        h.InterNeighbours(addr, c.neighbourMv, c.neighbourMv);
        // A source the reference does not match, so that only early skip gives the zero vector without residual.
        std::mt19937 rng(5);
        uint8_t* src = LumaAt(&h.source, addr);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) src[y * h.source.stride_y() + x] = uint8_t(rng());
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        const size_t n = kWidthMbs * kHeightMbs;
        cur.mv.assign(n, 0), cur.kind.assign(n, 0), cur.qp.assign(n, 0);
        ref.mv.assign(n, int32_t(uint32_t(c.colMv) << 16 | (uint32_t(c.colMv) & 0xFFFF)));
        ref.kind.assign(n, c.colKind);
        ref.qp.assign(n, c.colQp);
        const std::vector<uint8_t> statics(n, c.flags);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d, 28), 0) << c.what;
        h.md.SetMotionMaps(&cur, &ref);
        h.md.SetStaticMap(&statics);
        ASSERT_EQ(h.md.DecideMb(addr, 0, &d), 0) << c.what;
        // Coded at once (kind 13 in the map) at the zero vector: P_Skip where
        // that is the skip vector, else 16x16 without residual.
        const bool zero = d.mvx == 0 && d.mvy == 0;
        const bool early = cur.kind[addr] == 13 && zero &&
                           (d.kind == rvcMbChoice::Skip || (d.kind == rvcMbChoice::Inter && d.noResidual));
        EXPECT_EQ(early, c.early) << c.what;
        if (c.early) {
            EXPECT_EQ(d.kind, c.neighbourMv == 0 ? rvcMbChoice::Skip : rvcMbChoice::Inter) << c.what;
        }
        // An early-skipped macroblock keeps the co-located macroblock's QP in
        // the map later pictures read; any other macroblock its own.
        EXPECT_EQ(cur.qp[addr], early ? c.colQp : 28) << c.what;
    }
}

// ---- Storing the inter result ---------------------------------------------------------------------------------------

// Four quadrants moving four ways: P_8x8, kept as P_8x8ref0 only with CAVLC.
TEST(ModeDecisionMb, EightByEightPartitions) {
    for (const int cabac : {0, 1}) {
        Harness h;
        h.config.decisionLevel = 5;
        h.config.motionLevel = 5;
        h.config.cabac = cabac;
        for (int y = -32; y < 48 + 32; ++y)
            for (int x = -32; x < 64 + 32; ++x)
                h.ref.y()[y * h.ref.stride_y() + x] =
                    uint8_t(128 + 60 * std::sin(x * 0.5 + y * 0.2) + 50 * std::cos(y * 0.45 - x * 0.1));
        const int addr = 5;
        const int shifts[4][2] = {{2, 0}, {-2, 1}, {0, -2}, {1, 2}};
        uint8_t* src = LumaAt(&h.source, addr);
        const uint8_t* ref = LumaAt(&h.ref, addr);
        for (int q = 0; q < 4; ++q)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int px = 8 * (q % 2) + x, py = 8 * (q / 2) + y;
                    src[py * h.source.stride_y() + px] =
                        ref[(py + shifts[q][1]) * h.ref.stride_y() + px + shifts[q][0]];
                }
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d, 24), 0);
        ASSERT_EQ(d.kind, rvcMbChoice::Inter);
        EXPECT_EQ(d.partition, cabac ? 3 : 4);
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(d.subMv[q][0][0], 4 * shifts[q][0]) << "quadrant " << q;
            EXPECT_EQ(d.subMv[q][0][1], 4 * shifts[q][1]) << "quadrant " << q;
        }
    }
}

TEST(ModeDecisionMb, NoInterEightByEightTransformWhenNotAllowed) {
    for (const int allow : {0, 1}) {
        Harness h;
        h.config.decisionLevel = 3;
        h.config.allowInter8x8 = allow;
        // Texture moved by a whole sample with a smooth residual the 8x8 transform would like.
        std::mt19937 rng(4);
        for (int y = -32; y < 48 + 32; ++y)
            for (int x = -32; x < 64 + 32; ++x) h.ref.y()[y * h.ref.stride_y() + x] = uint8_t(64 + rng() % 128);
        const int addr = 5;
        uint8_t* src = LumaAt(&h.source, addr);
        const uint8_t* ref = LumaAt(&h.ref, addr);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                src[y * h.source.stride_y() + x] = uint8_t(ref[y * h.ref.stride_y() + x + 1] + (x + y) / 4);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d, 28, 0, 1), 0);
        ASSERT_EQ(d.kind, rvcMbChoice::Inter);
        if (!allow) {
            EXPECT_EQ(d.transform8x8, 0);
        }
    }
}

// ---- Level 1: hints -------------------------------------------------------------------------------------------------

TEST(ModeDecisionMb, HintedDecisions) {
    struct Case {
        const char* what;
        int addr, sliceType;
        ns_avc::rvcMbHint hint;
        rvcMbChoice kind;
        int i16Mode;  // -1: not checked
        int mvx, mvy;
    };
    auto hint = [](uint8_t kind, uint8_t i16, int mvx, int mvy, uint8_t integer) {
        ns_avc::rvcMbHint h;
        h.kind = kind;
        h.i16Mode = i16;
        for (auto& v : h.mvs) v[0] = int16_t(mvx), v[1] = int16_t(mvy);
        h.integerMv = integer;
        return h;
    };
    const Case cases[] = {
        {"DC on the top-left macroblock", 0, 2, hint(9, 2, 0, 0, 0), rvcMbChoice::Intra16x16, 2, 0, 0},
        {"vertical without a top neighbour", 1, 2, hint(9, 0, 0, 0, 0), rvcMbChoice::Intra16x16, 2, 0, 0},
        {"plane without the corner", 1, 2, hint(9, 3, 0, 0, 0), rvcMbChoice::Intra16x16, 2, 0, 0},
        {"P_Skip one sample off", 5, 0, hint(5, 2, 4, 0, 0), rvcMbChoice::Inter, -1, 4, 0},
        {"-5 with the integer bit", 5, 0, hint(0, 2, -5, 6, 1), rvcMbChoice::Inter, -1, -4, 4},
        {"kind 7", 5, 0, hint(7, 2, 0, 0, 0), rvcMbChoice::Intra16x16, -1, 0, 0},
        {"kind 200", 5, 2, hint(200, 2, 0, 0, 0), rvcMbChoice::Intra16x16, -1, 0, 0},
        {"vector beyond the window", 5, 0, hint(0, 2, 4000, -4000, 0), rvcMbChoice::Inter, -1, 4 * 45, -4 * 29},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 1;
        h.config.searchRange = 64;
        h.InterNeighbours(c.addr, 0, 0);
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, c.hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(c.addr, c.sliceType, &d), 0) << c.what;
        EXPECT_EQ(d.kind, c.kind) << c.what;
        if (c.i16Mode >= 0) {
            EXPECT_EQ(d.i16Mode, c.i16Mode) << c.what;
        }
        if (c.kind == rvcMbChoice::Inter) {
            EXPECT_EQ(d.partition, 0) << c.what;
            EXPECT_EQ(d.mvx, c.mvx) << c.what;
            EXPECT_EQ(d.mvy, c.mvy) << c.what;
        }
    }
}

// ---- Block availability ----------------------------------------------------------------------------------------

class AvailProbe : public ns_avc::rvcCModeDecision {
public:
    AvailProbe() : rvcCModeDecision(0) {}
    void Set(bool top, bool left, bool topLeft, bool topRight) {
        top_ = top;
        left_ = left;
        topLeft_ = topLeft;
        topRight_ = topRight;
        SetIntra16Avail();
        SetIntra4x4Avail();
    }
    uint8_t Block8x8(int q) const { return blockAvail8x8_[q]; }
    uint8_t Block4x4(int b) const { return blockAvail4x4_[b]; }
};

// The standard's derivation: a luma sample at (x, y) relative to the
// macroblock lies in the left (A), top (B), top-right (C) or top-left (D)
// macroblock, or inside this one, where it is available when the block
// holding it comes earlier in decoding order; right of the macroblock below
// its top row nothing is available.
struct Neighbours {
    bool top, left, topLeft, topRight;
};

bool SampleAvailable(const Neighbours& n, int x, int y, int blockSize, int currentIndex) {
    if (x < 0 && y < 0) return n.topLeft;
    if (x < 0) return y < 16 && n.left;
    if (y < 0) return x < 16 ? n.top : n.topRight;
    if (x > 15) return false;
    const int index =
        blockSize == 8 ? 2 * (y / 8) + x / 8 : 8 * (y / 8) + 4 * (x / 8) + 2 * ((y % 8) / 4) + (x % 8) / 4;
    return index < currentIndex;
}

uint8_t ExpectedBits(const Neighbours& n, int bx, int by, int size, int index) {
    uint8_t bits = 0;
    if (SampleAvailable(n, bx, by - 1, size, index)) bits |= 0x01;
    if (SampleAvailable(n, bx - 1, by, size, index)) bits |= 0x02;
    if (SampleAvailable(n, bx - 1, by - 1, size, index)) bits |= 0x10;
    if (SampleAvailable(n, bx + size, by - 1, size, index)) bits |= 0x20;
    return bits;
}

TEST(ModeDecisionMb, BlockAvailabilityFollowsTheNeighbourDerivation) {
    for (int mask = 0; mask < 16; ++mask) {
        const Neighbours n{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
        AvailProbe p;
        p.Set(n.top, n.left, n.topLeft, n.topRight);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(p.Block8x8(q), ExpectedBits(n, 8 * (q % 2), 8 * (q / 2), 8, q))
                << "mask " << mask << " 8x8 " << q;
        for (int b = 0; b < 16; ++b) {
            // Block b in decoding order: its position.
            const int bx = 8 * ((b / 4) % 2) + 4 * (b % 2), by = 8 * (b / 8) + 4 * ((b % 4) / 2);
            EXPECT_EQ(p.Block4x4(b), ExpectedBits(n, bx, by, 4, b)) << "mask " << mask << " 4x4 " << b;
        }
    }
    // Blocks 3, 7, 11, 13 and 15 never see above-right samples, the
    // bottom-right 8x8 block neither, whatever the neighbours.
    AvailProbe all;
    all.Set(true, true, true, true);
    for (int b : {3, 7, 11, 13, 15}) EXPECT_EQ(all.Block4x4(b) & 0x20, 0) << b;
    EXPECT_EQ(all.Block8x8(3), 0x13);
}

// Close releases what Open made: a closed decision takes no configuration
// until it is opened again, and both may be repeated.
TEST(ModeDecisionMb, CloseAndOpenAgain) {
    ns_avc::rvcCModeDecision md{0};
    ns_avc::rvcModeDecisionConfig cfg;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(md.Open(), 0);
        ASSERT_EQ(md.Open(), 0);
        EXPECT_EQ(md.SetConfig(&cfg, 28), 0);
        EXPECT_EQ(md.Close(), 0);
        EXPECT_EQ(md.Close(), 0);
        EXPECT_EQ(md.SetConfig(&cfg, 28), ns_avc::md_error::kNotStarted);
    }
}

// ---- Decisions from a hint ---------------------------------------------------------------------------------------

// A hint whose sixteen block vectors are (base + 4 * raster, -base).
ns_avc::rvcMbHint InterHint(uint8_t kind, int base, int8_t refIdx = 0) {
    ns_avc::rvcMbHint h;
    h.kind = kind;
    h.refIdx = refIdx;
    for (int b = 0; b < 16; ++b) {
        h.mvs[b][0] = int16_t(base + 4 * b);
        h.mvs[b][1] = int16_t(-base);
    }
    return h;
}

TEST(ModeDecisionMb, HintedInterKindsTakeTheirPartitionsVectors) {
    struct Case {
        const char* what;
        ns_avc::rvcMbHint hint;
        int cabac;
        int partition;
        int raster[4];  // the hinted blocks whose vectors the partitions take (-1: none)
    };
    const Case cases[] = {
        {"16x8 from blocks 0 and 8", InterHint(1, 8), 0, 1, {0, 8, -1, -1}},
        {"8x16 from blocks 0 and 2", InterHint(2, 8), 0, 2, {0, 2, -1, -1}},
        {"8x8 with CAVLC: P_8x8ref0", InterHint(3, 8), 0, 4, {0, 2, 8, 10}},
        {"8x8ref0 hinted, CAVLC", InterHint(4, 8), 0, 4, {0, 2, 8, 10}},
        {"8x8 with CABAC stays P_8x8", InterHint(3, 8), 1, 3, {0, 2, 8, 10}},
        {"16x16 from block 0", InterHint(0, 8), 0, 0, {0, -1, -1, -1}},
        // The hinted P_Skip's vector is the skip vector (zero here), but on reference 1 it cannot be a skip.
        {"P_Skip on another reference", InterHint(5, 0, 1), 0, 0, {0, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 1;
        h.config.cabac = c.cabac;
        h.InterNeighbours(5, 0, 0);
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, c.hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d), 0) << c.what;
        ASSERT_EQ(d.kind, rvcMbChoice::Inter) << c.what;
        EXPECT_EQ(d.partition, c.partition) << c.what;
        for (int i = 0; i < 4 && c.raster[i] >= 0; ++i) {
            const int16_t* want = c.hint.mvs[c.raster[i]];
            int16_t got[2];
            if (c.partition >= 3) {
                got[0] = d.subMv[i][0][0];
                got[1] = d.subMv[i][0][1];
            } else {
                got[0] = i == 0 ? d.mvx : d.mvx2;
                got[1] = i == 0 ? d.mvy : d.mvy2;
            }
            EXPECT_EQ(got[0], want[0]) << c.what << " partition " << i;
            EXPECT_EQ(got[1], want[1]) << c.what << " partition " << i;
        }
    }
    // The same hinted P_Skip on reference 0 is taken.
    Harness h;
    h.config.decisionLevel = 1;
    h.InterNeighbours(5, 0, 0);
    std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, InterHint(5, 0, 0));
    h.md.SetHints(&hints);
    rvcMbDecisionRecord d;
    ASSERT_EQ(h.Decide(5, 0, &d), 0);
    EXPECT_EQ(d.kind, rvcMbChoice::Skip);
}

// A motion record that sends the macroblock to no refined decision (no cost
// or intra bits) still gives the 16x16 vector, and its integer bits cut it
// toward zero to whole samples.
TEST(ModeDecisionMb, MotionRecordWithoutCostBitsGivesTheSixteenBySixteenVector) {
    struct Case {
        const char* what;
        int16_t recordMv[2];
        uint16_t integerBits;
        int mvx, mvy;
    };
    const Case cases[] = {
        {"the record's vector, not block 0's", {12, -8}, 0, 12, -8},
        {"-5 cut to -4 with the integer bit", {-5, 9}, 0x1, -4, 8},
        {"another shape's integer bit leaves it", {-5, 9}, 0x2, -5, 9},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 1;
        h.InterNeighbours(5, 0, 0);
        ns_avc::rvcMbHint hint = InterHint(0, 20);
        hint.hasMotion = 1;
        hint.motion.candidateKinds = 0x0001;
        hint.motion.mv16x16[0] = c.recordMv[0];
        hint.motion.mv16x16[1] = c.recordMv[1];
        hint.motion.integerBits = c.integerBits;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d), 0) << c.what;
        ASSERT_EQ(d.kind, rvcMbChoice::Inter) << c.what;
        EXPECT_EQ(d.partition, 0) << c.what;
        if (c.integerBits & 1) {
            // Cut to whole samples, then refined around that position by at most a half sample.
            EXPECT_LE(std::abs(d.mvx - c.mvx), 2) << c.what;
            EXPECT_LE(std::abs(d.mvy - c.mvy), 2) << c.what;
        } else {
            EXPECT_EQ(d.mvx, c.mvx) << c.what;
            EXPECT_EQ(d.mvy, c.mvy) << c.what;
        }
    }
}

// Hinted intra kinds in an I slice at macroblock 5, which has every
// neighbour; the flat picture makes a searched chroma mode DC (its one-bit
// code), so a kept hinted chroma mode shows.
TEST(ModeDecisionMb, HintedIntraKindsAndTheirChroma) {
    struct Case {
        const char* what;
        uint8_t kind, i16Mode, chromaMode, intraBits;
        bool motion;
        rvcMbChoice want;
        int i16Want, chromaWant;  // -1: not checked
    };
    const Case cases[] = {
        {"Intra 16x16 keeps both modes", 9, 1, 3, 0, false, rvcMbChoice::Intra16x16, 1, 3},
        {"Intra 16x16 searched by intra bit 1", 9, 1, 3, 2, true, rvcMbChoice::Intra16x16, -1, 0},
        {"Intra 4x4 keeps the chroma mode", 8, 2, 1, 0, false, rvcMbChoice::Intra4x4, -1, 1},
        {"Intra 4x4 searched by intra bit 0", 8, 2, 1, 1, true, rvcMbChoice::Intra4x4, -1, 0},
        {"Intra 8x8 becomes Intra 4x4, chroma kept", 11, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 2},
        {"Intra 8x8 with intra bit 0: chroma searched", 11, 2, 2, 1, true, rvcMbChoice::Intra4x4, -1, 0},
        {"I_PCM becomes Intra 4x4, chroma searched", 10, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 0},
        {"text becomes Intra 4x4, chroma searched", 12, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 0},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.decisionLevel = 1;
        h.InterNeighbours(5, 0, 0);
        for (auto& s : h.states) s.kind = ns_avc::mbkind::kI16x16, s.intra = 1;
        ns_avc::rvcMbHint hint;
        hint.kind = c.kind;
        hint.i16Mode = c.i16Mode;
        hint.chromaMode = c.chromaMode;
        hint.hasMotion = c.motion ? 1 : 0;
        hint.motion.intraBits = c.intraBits;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 2, &d), 0) << c.what;
        EXPECT_EQ(d.kind, c.want) << c.what;
        if (c.i16Want >= 0) {
            EXPECT_EQ(d.i16Mode, c.i16Want) << c.what;
        }
        EXPECT_EQ(d.chromaMode, c.chromaWant) << c.what;
        EXPECT_EQ(d.transform8x8, 0) << c.what;
    }
}

// ---- Bad inputs -----------------------------------------------------------------------------------------------------

TEST(ModeDecisionMb, BadInputsFailTheMacroblockCleanly) {
    // No usable reference: the start fails and no routine runs.
    {
        Harness h;
        h.refs.clear();
        rvcMbDecisionRecord d;
        EXPECT_EQ(static_cast<uint32_t>(h.Decide(5, 0, &d)) & 0xFFFF, 0xFFF2u);
        h.refs.push_back(nullptr);
        EXPECT_EQ(static_cast<uint32_t>(h.Decide(5, 0, &d)) & 0xFFFF, 0xFFF2u);
    }
    // Level 1 without hints, or with too few.
    {
        Harness h;
        h.config.decisionLevel = 1;
        rvcMbDecisionRecord d;
        EXPECT_EQ(static_cast<uint32_t>(h.Decide(5, 2, &d)) & 0xFFFF, 0xFF9Du);
        std::vector<ns_avc::rvcMbHint> few(3);
        h.md.SetHints(&few);
        EXPECT_EQ(static_cast<uint32_t>(h.Decide(5, 0, &d)) & 0xFFFF, 0xFF9Du);
    }
    // A macroblock outside the slice or the picture.
    {
        Harness h;
        rvcMbDecisionRecord d;
        EXPECT_NE(h.Decide(2, 2, &d, 28, 4), 0);
        EXPECT_NE(h.Decide(kWidthMbs * kHeightMbs, 2, &d), 0);
    }
}

}  // namespace
