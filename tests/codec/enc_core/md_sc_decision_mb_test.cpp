// The screen-content mode decision on crafted macroblocks: a harness sets
// the source, the reference, the neighbours' records, the slice's text
// information and the picture's maps, then runs one decision and reads what
// it chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/md_sc_mode_decision.h"
#include "codec/enc_core/mode_decision.h"

namespace {

using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

constexpr int kWidthMbs = 4, kHeightMbs = 3, kMbs = kWidthMbs * kHeightMbs;

// Pictures of 4 x 3 macroblocks, every sample 128 (chroma too), the
// decision opened, and reference 0 the third picture.
struct ScHarness {
    ns_avc::rvcEncPicture pictures[3];  // source, reconstruction, reference
    ns_avc::rvcEncPicture& source = pictures[0];
    ns_avc::rvcEncPicture& ref = pictures[2];
    std::vector<ns_avc::rvcEncMbState> states{size_t(kMbs)};
    ns_avc::rvcCMbEncoder encoder;
    std::vector<const ns_avc::rvcEncPicture*> refs{&pictures[2]};
    ns_avc::rvcCScModeDecision md{0};
    ns_avc::rvcModeDecisionConfig config{.screenContent = 1};
    std::vector<uint8_t> textClass = std::vector<uint8_t>(kMbs, 0), measureA = std::vector<uint8_t>(kMbs, 0),
                         measureB = std::vector<uint8_t>(kMbs, 0);
    std::vector<uint8_t> bits = std::vector<uint8_t>(4096);
    ns_avc::rvcCBsWriter writer{bits.data(), 4096, nullptr};

    ScHarness() {
        for (ns_avc::rvcEncPicture& p : pictures) {
            EXPECT_EQ(p.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
            Fill(&p, 128);
        }
        EXPECT_EQ(encoder.Init(kWidthMbs, kHeightMbs, states.data()), 0);
        EXPECT_EQ(md.Open(), 0);
    }
    // Luma `v`, chroma 128.
    static void Fill(ns_avc::rvcEncPicture* p, uint8_t v) {
        const struct {
            uint8_t* base;
            int64_t stride;
            int rows, cols;
            uint8_t value;
        } planes[] = {{p->y(), p->stride_y(), p->height(), p->width(), v},
                      {p->u(), p->stride_c(), p->height() / 2, p->width() / 2, 128},
                      {p->v(), p->stride_c(), p->height() / 2, p->width() / 2, 128}};
        for (const auto& plane : planes)
            for (int r = 0; r < plane.rows; ++r) std::fill_n(plane.base + r * plane.stride, plane.cols, plane.value);
        p->PadBorders();
    }
    // Every macroblock before `addr`: a coded 16x16 inter macroblock of reference 0 at (mvx, mvy).
    void InterNeighbours(int addr, int mvx, int mvy) {
        ns_avc::rvcEncMbState inter;
        inter.slice = 0;
        inter.kind = ns_avc::mbkind::kP16x16;
        std::fill(std::begin(inter.refs), std::end(inter.refs), int8_t{0});
        for (auto& v : inter.mvs) v[0] = int16_t(mvx), v[1] = int16_t(mvy);
        std::fill_n(states.begin(), addr, inter);
    }
    ns_util::rvcResult Decide(int addr, int sliceType, rvcMbDecisionRecord* out, int sliceQp = 28) {
        if (ns_util::rvcResult r = md.SetConfig(&config, sliceQp)) return r;
        ref.PadBorders();
        encoder.BeginPicture(&pictures[0], &pictures[1], refs, sliceType, 0);
        encoder.BeginSlice(0, 0, sliceQp, &writer);
        const ns_avc::rvcMbDecisionSlice s{.sliceType = sliceType,
                                           .sliceQp = sliceQp,
                                           .widthMbs = kWidthMbs,
                                           .heightMbs = kHeightMbs,
                                           .source = &pictures[0],
                                           .recon = &pictures[1],
                                           .refs = &refs,
                                           .states = states.data(),
                                           .encoder = &encoder,
                                           .textClass = textClass.data(),
                                           .textMeasureA = measureA.data(),
                                           .textMeasureB = measureB.data(),
                                           .textAllowed = 1};
        if (ns_util::rvcResult r = md.BeginSlice(s)) return r;
        return md.DecideMb(addr, sliceType, out);
    }
};

uint8_t* LumaAt(ns_avc::rvcEncPicture* p, int addr) {
    return p->y() + 16 * (addr / kWidthMbs) * p->stride_y() + 16 * (addr % kWidthMbs);
}

// Macroblock addr of the picture's luma: noise of the seed.
void NoiseAt(ns_avc::rvcEncPicture* p, int addr, uint32_t seed) {
    std::mt19937 rng(seed);
    uint8_t* at = LumaAt(p, addr);
    for (int row = 0; row < 16; ++row) std::generate_n(at + row * p->stride_y(), 16, [&] { return uint8_t(rng()); });
}

// The screen-content early skip: with the background skip on, a macroblock
// the static map marks as static from its reference is coded at once at the
// zero vector without residual, whatever the neighbours' and the co-located
// macroblock's vectors and QPs (the plain decision's motion and QP tests do
// not apply) and whatever the copy tolerance; without the background skip,
// or without the mark, it never is.
TEST(ScreenModeDecisionMb, EarlySkipFollowsTheStaticMapAlone) {
    struct Case {
        const char* what;
        int backgroundSkip;
        uint8_t flags;
        int tolerance;
        int neighbourMv, colQp;
        bool early;
    };
    const Case cases[] = {
        {"static", 1, ns_avc::kStaticFromReference, 0, 0, 28, true},
        {"static, neighbour vector 4", 1, ns_avc::kStaticFromReference, 0, 4, 28, true},
        {"static, co-located three QPs above", 1, ns_avc::kStaticFromReference, 0, 0, 31, true},
        {"static, QP guard marked", 1, ns_avc::kStaticFromReference | ns_avc::kEarlySkipQpGuard, 0, 0, 31, true},
        {"static, tolerance 2", 1, ns_avc::kStaticFromReference, 2, 0, 28, true},
        {"not static", 1, 0, 0, 0, 28, false},
        {"background skip off", 0, ns_avc::kStaticFromReference, 0, 0, 28, false},
    };
    for (const Case& c : cases) {
        ScHarness h;
        h.config.decisionLevel = 4;
        h.config.backgroundSkip = c.backgroundSkip;
        h.config.backgroundQpGuard = 1;
        h.config.matchTolerance = c.tolerance;
        const int addr = 5;
        h.InterNeighbours(addr, c.neighbourMv, c.neighbourMv);
        // A source the reference does not match, so that only the early skip
        // gives the zero vector without residual.
        NoiseAt(&h.source, addr, 5);
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        cur.mv.assign(kMbs, 0), cur.kind.assign(kMbs, 0), cur.qp.assign(kMbs, 0);
        ref.mv.assign(kMbs, 0), ref.kind.assign(kMbs, 0), ref.qp.assign(kMbs, uint8_t(c.colQp));
        const std::vector<uint8_t> statics(kMbs, c.flags);
        h.md.SetMotionMaps(&cur, &ref);
        h.md.SetStaticMap(&statics);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d), 0) << c.what;
        const bool early = cur.kind[addr] == ns_avc::mdkind::kNoResidual && d.mvx == 0 && d.mvy == 0 &&
                           (d.kind == rvcMbChoice::Skip || (d.kind == rvcMbChoice::Inter && d.noResidual));
        EXPECT_EQ(early, c.early) << c.what;
    }
}

// Levels 4 and 5 of P slices: a text macroblock (class 1..3) without a copy
// whose best 16x16 prediction leaves strong local differences is a text
// macroblock; the same macroblock of class 0 (the plain ladder), or one
// whose reference holds its glyphs, is not. Level 3 takes the Intra modes
// instead of text.
TEST(ScreenModeDecisionMb, StrongInterDifferencesOfTextGiveTextMacroblocks) {
    struct Case {
        int level;
        uint8_t cls;
        bool glyphsInReference;
        bool text;
        int intra;  // -1: either
    };
    const Case cases[] = {
        {5, 1, false, true, 0}, {4, 2, false, true, 0},  {4, 0, false, false, -1},
        {4, 1, true, false, 0}, {3, 1, false, false, 1},
    };
    for (const Case& c : cases) {
        const std::string what = "level " + std::to_string(c.level) + ", class " + std::to_string(c.cls) +
                                 (c.glyphsInReference ? ", glyphs in the reference" : "");
        ScHarness h;
        h.config.decisionLevel = c.level;
        h.config.motionLevel = c.level;
        h.config.textInfo = 1;
        const int addr = 5;
        h.InterNeighbours(addr, 0, 0);
        // Dark strokes on a light page: every 4th column of the macroblock.
        auto glyphs = [](ns_avc::rvcEncPicture* p, int at) {
            uint8_t* y = LumaAt(p, at);
            for (int r = 0; r < 16; ++r)
                for (int x = 0; x < 16; ++x) y[r * p->stride_y() + x] = (x % 4 == 1) ? 20 : 230;
        };
        ScHarness::Fill(&h.source, 230);
        ScHarness::Fill(&h.ref, 230);
        glyphs(&h.source, addr);
        if (c.glyphsInReference) glyphs(&h.ref, addr);
        h.textClass[addr] = c.cls;
        h.measureA[addr] = 200;  // contrast
        h.measureB[addr] = 10;   // dense
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d), 0) << what;
        EXPECT_EQ(d.kind == rvcMbChoice::Text, c.text) << what << ": kind " << int(d.kind);
        const bool intra =
            d.kind == rvcMbChoice::Intra16x16 || d.kind == rvcMbChoice::Intra4x4 || d.kind == rvcMbChoice::Intra8x8;
        if (c.intra >= 0) {
            EXPECT_EQ(intra, c.intra == 1) << what << ": kind " << int(d.kind);
        }
    }
}

// P slices with static refinement: a macroblock whose source repeats its
// reference's source in place is re-coded at the zero vector, 3 QPs below
// the QP its co-located macroblock was coded at. Below non-standard level 2
// a co-located macroblock the reference already codes exactly (its static
// map) is left alone. A macroblock that does not repeat its reference is
// refined only when the background skip is on and the static map marks it
// static from its reference.
TEST(ScreenModeDecisionMb, StaticRefinementFollowsTheNonStandardLevel) {
    struct Case {
        const char* what;
        int level;        // MD_non_standard
        uint8_t exact;    // the reference's static map at the macroblock (2: no map)
        bool inPlace;     // the source repeats the reference's source
        int background;   // background skip
        uint8_t statics;  // the picture's static map at the macroblock
        bool refined;
    };
    const Case cases[] = {
        {"level 2, reference exact", 2, 1, true, 0, 0, true},
        {"level 2, reference not exact", 2, 0, true, 0, 0, true},
        {"level 1, reference not exact", 1, 0, true, 0, 0, true},
        {"level 1, reference exact", 1, 1, true, 0, 0, false},
        {"level 0, reference exact", 0, 1, true, 0, 0, false},
        {"level 0, reference without a map", 0, 2, true, 0, 0, true},
        {"high byte set, level 1, reference exact", 0x101, 1, true, 0, 0, false},
        {"changed, background static", 2, 0, false, 1, ns_avc::kStaticFromReference, true},
        {"changed, background static, level 0, reference exact", 0, 1, false, 1, ns_avc::kStaticFromReference, true},
        {"changed, background not static", 2, 0, false, 1, 0, false},
        {"changed, background skip off", 2, 0, false, 0, ns_avc::kStaticFromReference, false},
    };
    for (const Case& c : cases) {
        ScHarness h;
        h.config.decisionLevel = 4;
        h.config.staticRefine = 1;
        h.config.MD_non_standard = c.level;
        h.config.backgroundSkip = c.background;
        const int addr = 5;
        h.InterNeighbours(addr, 0, 0);
        // The decision finds the reference's source beside reference 0.
        ns_avc::rvcEncPicture refSource;
        ASSERT_EQ(refSource.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        ScHarness::Fill(&refSource, 128);
        NoiseAt(&refSource, addr, 7);
        NoiseAt(&h.source, addr, c.inPlace ? 7 : 8);
        if (c.exact != 2) {
            h.ref.exact.assign(kMbs, 0);
            h.ref.exact[addr] = c.exact;
        }
        h.md.SetReferenceSource(&refSource);
        ns_avc::rvcCModeDecision::MotionMap cur, ref;
        cur.mv.assign(kMbs, 0), cur.kind.assign(kMbs, 0), cur.qp.assign(kMbs, 0);
        ref.mv.assign(kMbs, 0), ref.kind.assign(kMbs, 0), ref.qp.assign(kMbs, 34);
        const std::vector<uint8_t> statics(kMbs, c.statics);
        h.md.SetMotionMaps(&cur, &ref);
        h.md.SetStaticMap(&statics);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(addr, 0, &d), 0) << c.what;
        const bool refined = d.qp == 31 && d.kind == rvcMbChoice::Inter && d.mvx == 0 && d.mvy == 0 && !d.noResidual;
        EXPECT_EQ(refined, c.refined) << c.what << ": kind " << int(d.kind) << ", QP " << int(d.qp);
        if (!c.refined) {
            EXPECT_NE(d.qp, 31) << c.what;
        }
    }
}

}  // namespace
