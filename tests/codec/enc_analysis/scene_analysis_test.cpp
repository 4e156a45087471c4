// Scene analysis: unchanged pictures, the scene-cut bound, scrolled content
// found at a region's displacement, the noise-tolerance decision, the job
// split, bands the pool refuses, and pictures without references.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/enc_analysis/scene_analysis.h"
#include "codec/util/thread_pool.h"

namespace {

using namespace ns_avc;

struct Pic {
    int w, h;  // samples
    std::vector<uint8_t> y, u, v, map;
    rvcScStaticInfo info;
    rvcScenePicture pic;
    Pic(int w_, int h_, uint32_t seed) : w(w_), h(h_), y(size_t(w_ * h_)), u(size_t(w_ * h_ / 4)), v(size_t(w_ * h_ / 4)),
                                         map(size_t((w_ / 16) * (h_ / 16))) {
        std::mt19937 rng(seed);
        for (auto& s : y) s = uint8_t(16 + rng() % 200);
        for (auto& s : u) s = uint8_t(16 + rng() % 200);
        for (auto& s : v) s = uint8_t(16 + rng() % 200);
        info.map = map.data();
        Bind();
    }
    Pic(const Pic& o) : w(o.w), h(o.h), y(o.y), u(o.u), v(o.v), map(o.map), info(o.info), pic(o.pic) {
        info.map = map.data();
        Bind();
    }
    void Bind() {
        pic.y = y.data();
        pic.u = u.data();
        pic.v = v.data();
        pic.stride = w;
        pic.width = w;
        pic.height = h;
        pic.info = &info;
    }
    // Adds d to every sample of macroblock (col, row), luma and chroma.
    void Shift(int col, int row, int d) {
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c) y[size_t((16 * row + r) * w + 16 * col + c)] += uint8_t(d);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                u[size_t((8 * row + r) * (w / 2) + 8 * col + c)] += uint8_t(d);
                v[size_t((8 * row + r) * (w / 2) + 8 * col + c)] += uint8_t(d);
            }
    }
};

struct Rig {
    ns_util::rvcCThreadMgrWrapper wrapper;
    rvcCEncDistortion dist{0};
    std::unique_ptr<rvcCEncSceneAnalyze> sa;
    rvcEncLtrSettings ltr;
    rvcEncRegionList regions;
    std::vector<int32_t> disp;
    Rig(int w, int h, int threads = 1) {
        wrapper.SetCoresForTest(8);
        wrapper.ThreadsForJob(threads, ns_util::rvcPackSize(16, 16), ns_util::rvcPackSize(uint32_t(w), uint32_t(h)));
        ns_util::rvcResult r = 0;
        wrapper.Acquire(threads, &r);
        r = -1;
        sa.reset(rvcCreateEncSceneAnalyze(1, &r, 0, &wrapper, &dist));
        EXPECT_NE(sa, nullptr);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(sa->tolerance_mode(), 0);
        EXPECT_EQ(sa->Alloc(w, h), 0);
        EXPECT_EQ(sa->SetThreads(0, 0), 0);
        disp.resize(size_t((w / 16) * (h / 16)));
    }
    std::pair<int, int> Analyze(Pic& cur, const std::vector<Pic*>& refs, const uint8_t* unchanged = nullptr) {
        EXPECT_EQ(sa->SetPicture(&ltr, &regions, 1, &cur.pic), 0);
        std::vector<const rvcScenePicture*> list;
        for (Pic* p : refs) list.push_back(&p->pic);
        int32_t cut = -1, refresh = -1;
        sa->Analyze(list.data(), int32_t(list.size()), disp.data(), unchanged, &cut, &refresh);
        return {cut, refresh};
    }
};

// Below its top 32 lines, a 160-wide picture becomes `from` moved down by 32 lines.
void ScrollDown32(const Pic& from, Pic* to) {
    for (int y = 32; y < from.h; ++y) std::memcpy(&to->y[size_t(y * 160)], &from.y[size_t((y - 32) * 160)], 160);
    for (int y = 16; y < from.h / 2; ++y) {
        std::memcpy(&to->u[size_t(y * 80)], &from.u[size_t((y - 16) * 80)], 80);
        std::memcpy(&to->v[size_t(y * 80)], &from.v[size_t((y - 16) * 80)], 80);
    }
}

TEST(SceneAnalysis, UnchangedPicture) {
    Pic prev(160, 160, 1);
    Pic cur(prev);
    prev.pic.picture_num = 4;
    cur.pic.picture_num = 5;
    Rig rig(160, 160);
    auto [cut, refresh] = rig.Analyze(cur, {&prev});
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(refresh, 0);
    EXPECT_EQ(rig.sa->changed_any(), 0);
    EXPECT_EQ(prev.info.mostly_static, 1);
    for (auto m : prev.map) ASSERT_EQ(m, 1);
}

TEST(SceneAnalysis, SceneCutAbove80Percent) {
    for (int changed : {80, 81}) {
        Pic ref(160, 160, 2);  // 10 x 10 macroblocks
        Pic cur(ref);
        ref.pic.picture_num = 1;  // not the previous picture: compared everywhere
        cur.pic.picture_num = 5;
        for (int m = 0; m < changed; ++m) cur.Shift(m % 10, m / 10, 9);
        Rig rig(160, 160);
        auto [cut, refresh] = rig.Analyze(cur, {&ref});
        EXPECT_EQ(rig.sa->changed_any(), changed);
        EXPECT_EQ(cut, changed == 81 ? 1 : 0) << changed;
        EXPECT_EQ(ref.info.match_count, 100 - changed);
    }
}

TEST(SceneAnalysis, ScrolledContentAtTheRegionsDisplacement) {
    Pic prev(160, 160, 3);
    Pic cur(160, 160, 4);
    // The current picture is the previous one scrolled down by 32 lines.
    ScrollDown32(prev, &cur);
    prev.pic.picture_num = 7;
    cur.pic.picture_num = 8;
    Rig rig(160, 160);
    // A macroblock's content lies 32 rows higher in the previous picture: (0, -32).
    const int32_t up32 = int32_t(uint32_t(-32) << 16);
    rvcEncRegion region{0, 0, 160, 160, up32};
    rig.regions = {1, &region};
    rig.Analyze(cur, {&prev});
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 10; ++col) {
            const int m = row * 10 + col;
            if (row >= 2) {
                EXPECT_EQ(prev.map[size_t(m)], 2) << row << "," << col;
                EXPECT_EQ(rig.disp[size_t(m)], up32);
            } else {
                // The top two rows' sources would lie outside the region: not tested.
                EXPECT_EQ(prev.map[size_t(m)], 0) << row << "," << col;
                EXPECT_EQ(rig.disp[size_t(m)], 0);
            }
        }
}

TEST(SceneAnalysis, NoiseTolerance) {
    for (int noisy : {60, 40}) {
        Pic prev(160, 160, 5);
        Pic cur(prev);
        for (int m = 0; m < 100; ++m) cur.Shift(m % 10, m / 10, m < noisy ? 1 : 50);
        Rig rig(160, 160);
        int32_t mode = -1;
        const bool decided = rig.sa->DecideTolerance(&mode, &prev.pic, &cur.pic);
        EXPECT_EQ(decided, noisy == 60);
        EXPECT_EQ(mode, noisy == 60 ? 1 : 0);
        // With tolerance 1 the noisy macroblocks now match.
        if (decided) {
            prev.pic.picture_num = 1;
            cur.pic.picture_num = 9;
            rig.Analyze(cur, {&prev});
            EXPECT_EQ(rig.sa->changed_any(), 40);
        }
    }
}

TEST(SceneAnalysis, JobsAndNoReferences) {
    Rig small(320, 512, 8);  // 32 rows: 4 rows a job
    EXPECT_EQ(small.sa->rows_per_job(), 4);
    EXPECT_EQ(small.sa->job_count(), 8);
    Rig big(320, 68 * 16, 8);
    EXPECT_EQ(big.sa->rows_per_job(), 9);
    EXPECT_EQ(big.sa->job_count(), 8);
    // Eight jobs over an older reference give the single-job answer.
    Pic ref(320, 512, 6);
    Pic cur(ref);
    ref.pic.picture_num = 1;
    cur.pic.picture_num = 3;
    for (int m = 0; m < 300; m += 7) cur.Shift(m % 20, m / 20, 5);
    auto [cut, refresh] = small.Analyze(cur, {&ref});
    EXPECT_EQ(small.sa->changed_any(), (300 + 6) / 7);
    EXPECT_EQ(cut, 0);
    // No references: everything changed; refresh only for a long-term picture.
    Pic alone(160, 160, 7);
    Rig rig(160, 160);
    rig.ltr.ltr_mode = 1;
    auto r0 = rig.Analyze(alone, {});
    EXPECT_EQ(r0.first, 1);
    EXPECT_EQ(r0.second, 0);
    alone.pic.ltr_mark = 1;
    auto r1 = rig.Analyze(alone, {});
    EXPECT_EQ(r1.second, 1);
    EXPECT_EQ(static_cast<uint32_t>(rig.sa->SetPicture(nullptr, &rig.regions, 1, &alone.pic)), 0xFF5EFFBFu);
}


// Runs the first `take` jobs inline, then refuses every further one.
class RefusingPool : public ns_util::rvcCFakeThread {
public:
    explicit RefusingPool(int32_t take) : rvcCFakeThread(&created_), take_(take) {}
    ns_util::rvcResult Run(ns_util::rvcIThreadRoutine* routine, void* argument) override {
        if (taken_ >= take_) return kRefused;
        ++taken_;
        return rvcCFakeThread::Run(routine, argument);
    }
    int32_t taken() const { return taken_; }
    // Any failure will do: the caller only tells success from failure.
    static constexpr ns_util::rvcResult kRefused = static_cast<ns_util::rvcResult>(0x80004005u);

private:
    ns_util::rvcResult created_ = 0;
    int32_t take_, taken_ = 0;
};

// Bands a full pool will not take are matched on the calling thread: left
// out, their blocks would count as changed and the picture as a scene cut.
TEST(SceneAnalysis, BandsThePoolRefusesAreMatchedByTheCaller) {
    Pic ref(320, 512, 6);
    Pic cur(ref);
    ref.pic.picture_num = 1;
    cur.pic.picture_num = 3;
    for (int m = 0; m < 300; m += 7) cur.Shift(m % 20, m / 20, 5);
    // The answer of one job on the calling thread.
    Rig single(320, 512);
    Pic c1(cur), r1(ref);
    single.Analyze(c1, {&r1});
    ASSERT_GT(r1.info.match_count, 0);
    for (int32_t take : {0, 3, 7}) {
        SCOPED_TRACE(take);
        RefusingPool pool(take);
        Rig rig(320, 512, 8);
        rig.wrapper.UseManagerForTest(&pool);
        ASSERT_EQ(rig.sa->job_count(), 8);
        Pic c(cur), r(ref);
        auto [cut, refresh] = rig.Analyze(c, {&r});
        EXPECT_EQ(pool.taken(), take);
        EXPECT_EQ(rig.sa->changed_any(), (300 + 6) / 7);
        EXPECT_EQ(cut, 0);
        EXPECT_EQ(r.info.match_count, r1.info.match_count);
    }
}

// With the caller's unchanged map the previous picture is not compared
// co-located: the region's macroblocks keep the caller's verdict, and only
// the displaced comparison can find them again.
TEST(SceneAnalysis, UnchangedMapReplacesTheColocatedComparison) {
    Pic prev(160, 160, 11);
    Pic cur(prev);  // identical content
    prev.pic.picture_num = 8;
    cur.pic.picture_num = 9;
    const int n = 10 * 10;
    const rvcEncRegion region{0, 0, 160, 160, 0};
    struct Case {
        const char* name;
        int changedMbs;  // the caller's map marks the first k macroblocks changed
        bool useMap;
        int wantChanged;
        int wantCut;
    } cases[] = {
        {"compared co-located", n, false, 0, 0},
        {"map: all changed", n, true, n, 1},
        {"map: 50 changed", 50, true, 50, 0},
        {"map: 81 changed", 81, true, 81, 1},
        {"map: none changed", 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        Rig rig(160, 160);
        rig.regions = rvcEncRegionList{1, &region};
        std::vector<uint8_t> unchanged(size_t(n), 1);
        for (int i = 0; i < c.changedMbs; ++i) unchanged[size_t(i)] = 0;
        auto [cut, refresh] = rig.Analyze(cur, {&prev}, c.useMap ? unchanged.data() : nullptr);
        (void)refresh;
        EXPECT_EQ(rig.sa->changed_any(), c.wantChanged) << c.name;
        EXPECT_EQ(cut, c.wantCut) << c.name;
        if (c.useMap) {
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(prev.map[size_t(i)], unchanged[size_t(i)]) << c.name << " " << i;
            }
        }
    }
}

// The long-term refresh decision of a picture without a long-term mark, with
// the previous picture and a long-term reference (10 x 10 macroblocks): b
// macroblocks changed against both, e against the long-term one. A share
// above 40 % refreshes; else a long-term change close to b (e < 1.05 b)
// above 5 % once the layer's refresh age passed 1; else b plus the layer's
// change sum above 3 e with b above 20 %.
TEST(SceneAnalysis, LongTermRefreshDecision) {
    Pic prev(160, 160, 21);
    prev.pic.picture_num = 10;
    Rig rig(160, 160);
    rig.ltr.ltr_mode = 1;
    const rvcEncRegion whole{0, 0, 160, 160, 0};  // changes may lie anywhere
    rig.regions = {1, &whole};
    // cur: prev with macroblocks [0, b) changed; lt: prev with [b, e) changed.
    // New pictures every time (new ids: nothing matched from an earlier map).
    int32_t id = 100;
    // The analysed picture stays alive until it is coded (the counters read it).
    std::unique_ptr<Pic> current;
    auto analyse = [&](int b, int e, int mark = 0) {
        auto cur = std::make_unique<Pic>(prev);
        Pic lt(prev);
        lt.pic.picture_id = ++id;
        cur->pic.picture_num = 11;
        cur->pic.ltr_mark = uint8_t(mark);
        lt.pic.picture_num = 2;
        lt.pic.ltr_mark = 1;
        for (int m = 0; m < b; ++m) cur->Shift(m % 10, m / 10, 9);
        for (int m = b; m < e; ++m) lt.Shift(m % 10, m / 10, 9);
        Pic p(prev);
        p.pic.picture_id = ++id;
        auto [cut, refresh] = rig.Analyze(*cur, {&p, &lt});
        current = std::move(cur);
        EXPECT_EQ(cut, 0);
        EXPECT_EQ(rig.sa->changed_any(), b);
        return refresh;
    };
    // Each analysed picture is then coded with its changed count.
    auto coded = [&](int changed) { EXPECT_EQ(rig.sa->UpdateLtrCounters(100 - changed, 1, 1), 0); };
    EXPECT_EQ(analyse(41, 41), 1);  // above 40 %
    coded(41);
    EXPECT_EQ(analyse(30, 30, 1), 1);  // a long-term picture refreshes; its coding resets the counters
    coded(30);
    EXPECT_EQ(analyse(30, 30), 0);  // refresh age 1
    coded(30);
    EXPECT_EQ(analyse(30, 30), 1);  // refresh age 2
    coded(30);
    EXPECT_EQ(analyse(5, 5), 0);  // e of 5 % is not above 5 %
    analyse(0, 0, 1);
    coded(0);
    // e = 40 is not close to b = 25: the change sum decides (25 + sum > 120).
    EXPECT_EQ(analyse(25, 40), 0);
    coded(90);
    EXPECT_EQ(analyse(25, 40), 0);  // 25 + 90
    coded(6);
    EXPECT_EQ(analyse(25, 40), 1);  // 25 + 96
    // Without long-term management nothing is refreshed.
    rig.ltr.ltr_mode = 0;
    EXPECT_EQ(analyse(60, 60, 1), 0);
}

// The layer counters after coding: a picture counts when the scene-cut mode
// is 1 or the picture asked for it, and when it changed more than 5 % or the
// layer already has a change sum; one that does not count takes itself back
// from the picture count, so a second report without a new picture finds
// the counters inconsistent.
TEST(SceneAnalysis, LtrCountersCountThePicturesThatQualify) {
    struct Case {
        int mode, request, changed;
        bool counted;
    } cases[] = {
        {1, 0, 50, true}, {0, 1, 50, true}, {0, 0, 50, false}, {1, 1, 5, false}, {1, 1, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.request << " " << c.changed);
        Pic cur(160, 160, 22);
        Rig rig(160, 160);
        rig.ltr.ltr_mode = 1;
        ASSERT_EQ(rig.sa->SetPicture(&rig.ltr, &rig.regions, 1, &cur.pic), 0);
        EXPECT_EQ(rig.sa->UpdateLtrCounters(100 - c.changed, c.mode, c.request), 0);
        const uint32_t again = static_cast<uint32_t>(rig.sa->UpdateLtrCounters(50, 1, 1));
        EXPECT_EQ(again, c.counted ? 0u : 0xFA56FFF2u);
        // Without long-term management the counters are left alone.
        rig.ltr.ltr_mode = 0;
        EXPECT_EQ(rig.sa->UpdateLtrCounters(50, 1, 1), 0);
    }
}

// Overlapping regions: a macroblock an earlier region visited is skipped by
// the later ones, so its verdict stays the earlier region's.
TEST(SceneAnalysis, OverlappingRegionsKeepTheFirstVerdict) {
    Pic prev(160, 160, 23);
    Pic cur(160, 160, 24);
    ScrollDown32(prev, &cur);
    prev.pic.picture_num = 7;
    cur.pic.picture_num = 8;
    Rig rig(160, 160);
    const int32_t up32 = int32_t(uint32_t(-32) << 16);
    // Rows 0-4 without a displacement, then rows 2-9 scrolled.
    const rvcEncRegion regions[2] = {{0, 0, 160, 80, 0}, {0, 32, 160, 128, up32}};
    rig.regions = {2, regions};
    rig.Analyze(cur, {&prev});
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 10; ++col) {
            const int m = row * 10 + col;
            // Rows 0-4 belong to the first region (changed co-located); row 4
            // would have its source inside the second one, rows 2 and 3 not.
            const int want = row <= 4 ? 0 : 2;
            EXPECT_EQ(prev.map[size_t(m)], want) << row << "," << col;
            EXPECT_EQ(rig.disp[size_t(m)], want == 2 ? up32 : 0) << row << "," << col;
        }
    EXPECT_EQ(rig.sa->changed_any(), 50);
}

// The analyser takes the pool its holder made along when it goes; a pool
// the holder only borrows stays.
TEST(SceneAnalysis, DestructionReleasesAnOwnedPool) {
    {
        Rig rig(160, 160, 2);
        ASSERT_NE(rig.wrapper.manager(), nullptr);
        ASSERT_TRUE(rig.wrapper.owns());
        rig.sa.reset();
        EXPECT_EQ(rig.wrapper.manager(), nullptr);
        ns_util::rvcResult r = 0;
        EXPECT_NE(rig.wrapper.Acquire(2, &r), nullptr);  // a new one on request
    }
    {
        RefusingPool pool(8);
        Rig rig(160, 160, 2);
        rig.wrapper.UseManagerForTest(&pool);
        rig.sa.reset();
        EXPECT_EQ(rig.wrapper.manager(), &pool);
    }
}

// An older reference that the previous analysis already compared (its id
// among the previous references) takes its verdicts from its own last map
// and the previous picture's new map, comparing only where both say
// changed; the answers equal a full comparison of the same pictures.
TEST(SceneAnalysis, ReferencesSeenBeforeGiveTheFullAnswer) {
    Pic old(160, 160, 31);
    Pic p0(old), p1(old);
    for (int m = 0; m < 30; ++m) p0.Shift(m % 10, m / 10, 9);
    for (int m = 0; m < 20; ++m) p1.Shift(m % 10, m / 10, 9);
    for (int m = 50; m < 60; ++m) p1.Shift(m % 10, m / 10, 5);
    Pic c2(p1);
    for (int m = 15; m < 25; ++m) c2.Shift(m % 10, m / 10, 3);
    for (int m = 70; m < 75; ++m) c2.Shift(m % 10, m / 10, 3);
    for (int m = 50; m < 53; ++m) c2.Shift(m % 10, m / 10, -5);  // back to the old content
    old.pic.picture_num = 2, p0.pic.picture_num = 9, p1.pic.picture_num = 10, c2.pic.picture_num = 11;
    old.pic.picture_id = 1, p0.pic.picture_id = 2, p1.pic.picture_id = 3, c2.pic.picture_id = 4;
    const rvcEncRegion whole{0, 0, 160, 160, 0};
    struct Run {
        Rig rig{160, 160};
        Pic old, p0, p1, c2;
        Run(const Pic& o, const Pic& a, const Pic& b, const Pic& c) : old(o), p0(a), p1(b), c2(c) {}
    };
    Run seen(old, p0, p1, c2), fresh(old, p0, p1, c2);
    for (Run* r : {&seen, &fresh}) {
        r->rig.regions = {1, &whole};
        r->rig.Analyze(r->p1, {&r->p0, &r->old});
        if (r == &fresh) r->old.pic.picture_id = 7;  // not among the previous references
        r->rig.Analyze(r->c2, {&r->p1, &r->old});
    }
    EXPECT_EQ(seen.old.map, fresh.old.map);
    EXPECT_EQ(seen.old.info.match_count, fresh.old.info.match_count);
    EXPECT_EQ(seen.rig.sa->changed_any(), fresh.rig.sa->changed_any());
    // c2 differs from the old picture at 0-24, 53-59 and 70-74.
    for (int m = 0; m < 100; ++m) {
        const bool differs = m < 25 || (m >= 53 && m < 60) || (m >= 70 && m < 75);
        EXPECT_EQ(seen.old.map[size_t(m)], differs ? 0 : 1) << m;
    }
    EXPECT_EQ(seen.old.info.match_count, 100 - 25 - 7 - 5);
}

}  // namespace
