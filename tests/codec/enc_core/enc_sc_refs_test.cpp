// The screen-content core's references: ranking by matched macroblocks,
// the picture's match maps and their collapse to one reference, the
// temporal layers' share of the reference slots; and in streams (ffmpeg and
// our screen-content decoder equal to the reconstruction): a picture that
// repeats an older one predicts from it, a picture made of two older ones
// from both, a scene change becomes an I picture, and a P picture with
// nothing to predict from an IDR picture; with temporal layers every layer
// keeps its own short-term pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_ref_list.h"
#include "codec/enc_core/enc_sc_src_list.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/enc_core/sc_ref_select.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcCScEncSrclist;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcScRefCandidate;

// A screen-content source list of widthMbs x heightMbs macroblocks, opened.
struct ScSources {
    ns_avc::rvcCEncPicturePool pool;
    std::unique_ptr<ns_avc::rvcCEncSrclist> list;
    ScSources(int32_t widthMbs, int32_t heightMbs) {
        pool.Reset(16 * widthMbs, 16 * heightMbs);
        ns_util::rvcResult r = -1;
        list = ns_avc::rvcCEncSrclist::Create(0x5352, &r, 1, 0, &pool, 65536, nullptr);
        EXPECT_EQ(r, 0);
        list->SetPictureSize(widthMbs, heightMbs);
        EXPECT_EQ(list->Open(4), 0);
    }
    rvcCScEncSrclist& sc() { return *dynamic_cast<rvcCScEncSrclist*>(list.get()); }
};

TEST(ScreenReferences, SelectByMatchRanksByMatchesThenCloseness) {
    struct Case {
        const char* what;
        std::vector<rvcScRefCandidate> candidates;  // distance, matches
        std::vector<int32_t> order;
    };
    const Case cases[] = {
        {"1.1 times as many wins, else the earlier stays", {{1, 1000}, {2, 1050}, {3, 1200}}, {2, 0, 1}},
        {"equal matches: the closest first", {{3, 500}, {1, 500}, {2, 500}}, {1, 2, 0}},
        {"0.8 times as many and closer wins", {{2, 100}, {1, 80}}, {1, 0}},
        {"below 0.8 times stays behind", {{2, 100}, {1, 79}}, {0, 1}},
        {"1.1 times exactly is not more", {{1, 100}, {2, 110}}, {0, 1}},
        {"no matches at all: by distance", {{4, 0}, {2, 0}, {3, 0}}, {1, 2, 0}},
        {"one candidate", {{5, 7}}, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(rvcCScEncSrclist::SelectByMatch(c.candidates), c.order) << c.what;
    EXPECT_EQ(rvcCScEncSrclist::SelectClosest({{3, 9}, {1, 0}, {1, 5}}), 1);
    EXPECT_EQ(rvcCScEncSrclist::SelectClosest({}), -1);
}

TEST(ScreenReferences, MatchMapsFillFromLaterReferencesOrCollapse) {
    const int mbs = 100;
    ScSources sources(10, 10);
    rvcCScEncSrclist& sc = sources.sc();
    auto map = [&](int from, int to, uint8_t v) {
        std::vector<uint8_t> m(size_t(mbs), 0);
        for (int i = from; i < to; ++i) m[size_t(i)] = v;
        return m;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> refs;
        int firstMatches;
        int kept;
    };
    const Case cases[] = {
        {"one reference", {map(0, 40, 1)}, 40, 1},
        {"the first matches 91 %", {map(0, 91, 1), map(0, 100, 1)}, 91, 1},
        {"the first matches 95 %", {map(0, 95, 2), map(95, 100, 1), map(0, 100, 1)}, 95, 1},
        {"the first matches 90 %: not more than 90", {map(0, 90, 1), map(90, 100, 1)}, 90, 2},
        {"the second adds 5 %", {map(0, 50, 1), map(45, 55, 1)}, 50, 1},
        {"the second adds 6 %", {map(0, 50, 1), map(45, 56, 1)}, 50, 2},
        {"a third fills what the second left", {map(0, 40, 1), map(40, 70, 2), map(0, 100, 1)}, 40, 3},
        {"displaced matches of the first and a later one", {map(0, 30, 2), map(20, 60, 1), map(60, 80, 2)}, 30, 3},
    };
    for (const Case& c : cases) {
        std::vector<const uint8_t*> ptrs;
        for (const auto& m : c.refs) ptrs.push_back(m.data());
        std::fill(sc.match_map(), sc.match_map() + mbs, uint8_t{9});
        std::fill(sc.ref_index_map(), sc.ref_index_map() + mbs, uint8_t{9});
        std::fill(sc.motion_map(), sc.motion_map() + mbs, 0x00030005);  // as the analysis left it
        ASSERT_EQ(sc.BuildMatchMaps(ptrs, c.firstMatches), c.kept) << c.what;
        EXPECT_EQ(sc.GetReferenceCount(), c.kept) << c.what;
        for (int i = 0; i < mbs; ++i) {
            // The first reference that matches a macroblock names it.
            int want = -1;
            for (int r = 0; r < c.kept && want < 0; ++r)
                if (c.refs[size_t(r)][size_t(i)] != 0) want = r;
            const int value = want < 0 ? 0 : c.refs[size_t(want)][size_t(i)];
            EXPECT_EQ(sc.GetRefIndexMap()[i], want < 0 ? 0 : want) << c.what << " mb " << i;
            EXPECT_EQ(sc.GetMatchMap()[i], value) << c.what << " mb " << i;
            // Merging several references leaves a displacement only on displaced matches.
            const bool merged = c.refs.size() > 1 && int64_t{mbs} * 90 >= int64_t{c.firstMatches} * 100;
            EXPECT_EQ(sc.GetMotionMap()[i], merged && value != 2 ? 0 : 0x00030005) << c.what << " mb " << i;
        }
    }
    EXPECT_EQ(sc.BuildMatchMaps({}, 0), 0);
    EXPECT_EQ(sc.GetReferenceCount(), 0);
}

// The long-term hint: the first long-term source of the picture's layer,
// with its index in use, that the picture mostly repeats.
TEST(ScreenReferences, LongTermHintFromMostlyMatchedLongTermSource) {
    namespace mark = ns_avc::enc_src_mark;
    struct Ref {
        int32_t marking, temporalId, idx, flag;
    };
    struct Case {
        const char* what;
        std::vector<Ref> refs;
        bool useInUse;
        int found, idx;
    };
    const Case cases[] = {
        {"the first mostly matched long-term one",
         {{mark::kShortTerm, 0, 0, 1}, {mark::kLongTerm, 0, 3, 1}, {mark::kLongTerm, 0, 5, 1}},
         false,
         1,
         3},
        {"not mostly matched", {{mark::kLongTerm, 0, 3, 0}, {mark::kLongTerm, 0, 6, 1}}, false, 1, 6},
        {"another layer", {{mark::kLongTerm, 1, 3, 1}}, false, 0, 0},
        {"short-term only", {{mark::kShortTerm, 0, 2, 1}}, false, 0, 0},
        {"index not in use", {{mark::kLongTerm, 0, 4, 1}, {mark::kLongTerm, 0, 2, 1}}, true, 1, 2},
        {"none", {}, false, 0, 0},
    };
    ScSources sources(2, 2);
    rvcCScEncSrclist& sc = sources.sc();
    uint8_t inUse[16] = {};
    inUse[2] = 1;
    for (const Case& c : cases) {
        std::vector<ns_avc::rvcEncSourceSide> sides(c.refs.size());
        std::vector<ns_avc::rvcEncSourceRecord> records(c.refs.size());
        std::vector<const ns_avc::rvcEncSourceRecord*> list;
        for (size_t k = 0; k < c.refs.size(); ++k) {
            records[k].marking = c.refs[k].marking;
            records[k].temporal_id = c.refs[k].temporalId;
            records[k].long_term_frame_idx = c.refs[k].idx;
            sides[k].flag = c.refs[k].flag;
            records[k].side = &sides[k];
            list.push_back(&records[k]);
        }
        sc.SetLongTermHint(0, 0);
        EXPECT_EQ(sc.FindLongTermHint(list.data(), list.size(), c.useInUse ? inUse : nullptr, 0), c.found != 0)
            << c.what;
        EXPECT_EQ(sc.HasLongTermHint(), c.found) << c.what;
        EXPECT_EQ(sc.GetLongTermHint(), c.idx) << c.what;
    }
}

TEST(ScreenReferences, LayerQuotas) {
    struct Case {
        int capacity, layers;
        bool longTerm;
        int indices;
        bool ok;
        std::vector<int32_t> shortTerm, longTermQuota;
    };
    const Case cases[] = {
        {16, 2, true, 8, true, {7, 1}, {3, 5}},
        {16, 3, true, 7, true, {7, 1, 1}, {2, 1, 4}},
        {16, 4, true, 6, true, {7, 1, 1, 1}, {2, 1, 1, 2}},
        {8, 3, true, 7, false, {}, {}},    // one short-term slot for three layers
        {16, 1, true, 10, false, {}, {}},  // layer 0 takes at most 9
        {16, 5, true, 5, false, {}, {}},   // the fifth layer gets no index
        {16, 1, true, 1, false, {}, {}},   // layer 0 needs two
        {16, 3, true, 3, false, {}, {}},   // layer 2 left without one
        {4, 1, false, 0, true, {4}, {0}},
        {4, 4, false, 0, true, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {2, 3, false, 0, false, {}, {}},
    };
    for (const Case& c : cases) {
        ns_avc::rvcScLayerQuotas q;
        const ns_util::rvcResult r = ns_avc::rvcScComputeLayerQuotas(c.capacity, c.layers, c.longTerm, c.indices, &q);
        const std::string what = std::to_string(c.capacity) + "/" + std::to_string(c.layers) + "/" +
                                 std::to_string(c.indices);
        if (!c.ok) {
            EXPECT_EQ(r, ns_avc::sc_ref_error::kLayerQuota) << what;
            EXPECT_EQ(uint32_t(r) & 0xFFFF, 0xFFADu);
            continue;
        }
        ASSERT_EQ(r, 0) << what;
        for (int l = 0; l < c.layers; ++l) {
            EXPECT_EQ(q.shortTerm[l], c.shortTerm[size_t(l)]) << what << " layer " << l;
            EXPECT_EQ(q.longTerm[l], c.longTermQuota[size_t(l)]) << what << " layer " << l;
        }
    }
}

constexpr int kW = 128, kH = 96;

ns_avc::rvcEncStreamConfig ScConfig(int refs) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, refs, 30);
    cfg.screen_content = 1;
    cfg.sc_level = 0;
    cfg.sc_copies = 0;
    cfg.sc_multi_reference = 1;
    return cfg;
}

// Frame `a` above row `split` (luma rows, a multiple of 16) and frame `b` below.
std::vector<uint8_t> Compose(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int split) {
    std::vector<uint8_t> f(b);
    std::copy(a.begin(), a.begin() + long(split) * kW, f.begin());
    const size_t ySize = size_t(kW) * kH, cSize = ySize / 4, cRows = size_t(split / 2) * (kW / 2);
    for (size_t plane = 0; plane < 2; ++plane)
        std::copy(a.begin() + long(ySize + plane * cSize), a.begin() + long(ySize + plane * cSize + cRows),
                  f.begin() + long(ySize + plane * cSize));
    return f;
}

const uint8_t* Picture(const enc_test::Coded& coded, int k) {
    return coded.recon.data() + size_t(k) * kW * kH * 3 / 2;
}

bool SameRows(const uint8_t* a, const uint8_t* b, int from, int to) {
    for (int y = from; y < to; ++y)
        if (std::memcmp(a + size_t(y) * kW, b + size_t(y) * kW, size_t(kW)) != 0) return false;
    return true;
}

TEST(ScreenReferences, RepeatsPredictFromTheMatchingReferences) {
    const auto a = enc_test::MakeFrame(kW, kH, 0, 1), b = enc_test::MakeFrame(kW, kH, 9, 2),
               c = enc_test::MakeFrame(kW, kH, 17, 3);
    // A, B, C, then A again (matching only the oldest), then A over B.
    const std::vector<std::vector<uint8_t>> frames = {a, b, c, a, Compose(a, b, 48)};
    for (int level : {2, 4}) {
        const std::string what = "decision level " + std::to_string(level);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(ScConfig(4), 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = level;
        mc.motionLevel = level;
        ASSERT_EQ(md.Configure(mc), 0);
        std::vector<PictureScript> pictures;
        for (size_t i = 0; i < frames.size(); ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            p.frame = frames[i];
            p.picture_id = int(i);
            p.decision = &md;
            pictures.push_back(p);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0) << what;
        enc_test::ExpectDecodesToRecon(coded, kW, kH, what);
        enc_test::ExpectOwnDecoderGivesRecon(coded, kW, kH, true, what);
        // The repeat is A's reconstruction, the composition A's above and B's
        // below (but for the filtered rows around the seam).
        EXPECT_TRUE(SameRows(Picture(coded, 3), Picture(coded, 0), 0, kH)) << what;
        EXPECT_TRUE(SameRows(Picture(coded, 4), Picture(coded, 0), 0, 40)) << what;
        EXPECT_TRUE(SameRows(Picture(coded, 4), Picture(coded, 1), 56, kH)) << what;
        // Pictures 1 and 2 match nothing: the newest reference alone. Picture
        // 3 lists A alone (three back). Picture 4 matches three references
        // by half each, the newest (A again) first, then B, A and C: all four
        // stay, as the second adds half the picture.
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        EXPECT_EQ(enc_test::TraceField(trace, "num_ref_idx_l0_active_minus1"), (std::vector<long>{0, 0, 0, 3}))
            << what;
        EXPECT_EQ(enc_test::TraceField(trace, "abs_diff_pic_num_minus1"), (std::vector<long>{0, 0, 2, 0, 1, 0, 1}))
            << what;
        EXPECT_EQ(enc_test::TraceField(trace, "modification_of_pic_nums_idc"),
                  (std::vector<long>{0, 3, 0, 3, 0, 3, 0, 0, 0, 1, 3}))
            << what;
        // The repeated picture is far smaller than a picture of new content.
        EXPECT_LT(coded.results[3].bytes * 8, coded.results[2].bytes) << what;
    }
}

TEST(ScreenReferences, SceneChangeBecomesIntraAndNothingToPredictFromBecomesIdr) {
    const auto a = enc_test::MakeFrame(kW, kH, 0, 1), b = enc_test::MakeFrame(kW, kH, 9, 2);
    for (int sceneIntra : {0, 1}) {
        const std::string what = "scene intra " + std::to_string(sceneIntra);
        ns_avc::rvcEncStreamConfig cfg = ScConfig(2);
        cfg.sc_scene_intra = sceneIntra;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(3);
        // The first picture asks for P: there is nothing to predict from.
        pictures[0].type = rvcEncPictureType::P;
        pictures[0].frame = a;
        pictures[1].type = rvcEncPictureType::P;
        pictures[1].frame = a;
        pictures[2].type = rvcEncPictureType::P;
        pictures[2].frame = b;
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0) << what;
        enc_test::ExpectDecodesToRecon(coded, kW, kH, what);
        EXPECT_EQ(coded.results[0].idr_pic_id, 2) << what;
        EXPECT_EQ(coded.results[1].idr_pic_id, -1) << what;
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        // slice_type: IDR (I), the repeat (P), the new content (I only with the switch).
        std::vector<long> types = enc_test::TraceField(trace, "slice_type");
        for (long& t : types) t %= 5;
        EXPECT_EQ(types, (std::vector<long>{2, 0, sceneIntra ? 2 : 0})) << what;
    }
}

// Every luma sample moved by +-3: no macroblock repeats exactly.
std::vector<uint8_t> Jitter(std::vector<uint8_t> f) {
    for (size_t i = 0; i < size_t(kW) * kH; ++i) f[i] = uint8_t(std::clamp(int(f[i]) + (i % 2 ? 3 : -3), 0, 255));
    return f;
}

TEST(ScreenReferences, SceneCheckKeepsTheSameSceneAndCountsIt) {
    ns_avc::rvcEncStreamConfig cfg = ScConfig(2);
    cfg.sc_scene_check = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    const auto a = enc_test::MakeFrame(kW, kH, 0, 1);
    std::vector<uint8_t> c(a);
    for (size_t i = 0; i < size_t(kW) * kH; ++i) c[i] = uint8_t(255 - a[i]);
    auto counter = [&] {
        uint32_t n = 0xFFFFFFFFu;
        EXPECT_EQ(core.Control(ns_avc::enc_control::kSceneCounter, nullptr, &n), 0);
        return n;
    };
    // a; a jittered (a scene change to the analysis, the same scene to the
    // check: P); a new picture (I); that one jittered (P).
    const std::vector<std::vector<uint8_t>> frames = {a, Jitter(a), c, Jitter(c)};
    const uint32_t counts[] = {0, 1, 0, 1};
    enc_test::Coded coded;
    for (size_t i = 0; i < frames.size(); ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.frame = frames[i];
        p.picture_id = int(i);
        ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, kW, kH, &coded), 0) << i;
        EXPECT_EQ(counter(), counts[i]) << "picture " << i;
    }
    enc_test::ExpectDecodesToRecon(coded, kW, kH, "scene check");
    enc_test::ExpectOwnDecoderGivesRecon(coded, kW, kH, true, "scene check");
    std::vector<long> types = enc_test::TraceField(enc_test::TraceHeaders(coded.stream), "slice_type");
    for (long& t : types) t %= 5;
    EXPECT_EQ(types, (std::vector<long>{2, 0, 2, 0}));
    // The same scene for more than 1000 pictures is checked again.
    enc_test::Coded repeats;
    for (int i = 1; i <= 1001; ++i) {
        PictureScript p;
        p.type = rvcEncPictureType::P;
        p.frame = frames[3];
        ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, kW, kH, &repeats), 0) << i;
        if (i >= 1000) {
            EXPECT_EQ(counter(), i == 1000 ? 1u : 2u) << "repeat " << i;
        }
    }
    // The null record is refused.
    EXPECT_EQ(core.Control(ns_avc::enc_control::kSceneCounter, nullptr, nullptr),
              ns_util::rvcErrorClass(ns_avc::enc_core_error::kNullArgument));
}

// A picture scrolled up by 8 rows (new rows at the bottom) whose scroll the
// caller reports as a moved region: the macroblocks inside it repeat the
// previous picture at the displacement (whole-sample vectors, no residual)
// where the caller's decision would code them as intra macroblocks.
TEST(ScreenReferences, MovedRegionsRepeatThePreviousPictureDisplaced) {
    const auto a = enc_test::MakeFrame(kW, kH, 0, 1), fresh = enc_test::MakeFrame(kW, kH, 5, 9);
    // a scrolled up by `rows` luma rows and `chromaRows` chroma rows, new rows below.
    auto scrolled = [&](int rows, int chromaRows) {
        std::vector<uint8_t> b(fresh);
        const size_t ySize = size_t(kW) * kH, cSize = ySize / 4;
        std::copy(a.begin() + rows * kW, a.begin() + long(ySize), b.begin());
        for (size_t plane = 0; plane < 2; ++plane)
            std::copy(a.begin() + long(ySize + plane * cSize + size_t(chromaRows) * kW / 2),
                      a.begin() + long(ySize + (plane + 1) * cSize), b.begin() + long(ySize + plane * cSize));
        return b;
    };
    struct Case {
        const char* what;
        int rows, chromaRows, dx, dy;
        bool moved;
    };
    const Case cases[] = {
        {"no region", 8, 4, 0, 0, false},
        {"a displacement the content does not have", 8, 4, 0, 16, false},
        // Luma and the chroma rows at (y + 7) / 2 would match, but the
        // decoder's chroma would come from between two rows.
        {"an odd displacement", 7, 3, 0, 7, false},
        {"the scroll", 8, 4, 0, 8, true},
    };
    const int wMbs = kW / 16, hMbs = kH / 16;
    std::vector<ns_avc::rvcMbDecisionRecord> intra(size_t(wMbs * hMbs));  // Intra16x16 DC everywhere
    int intraBytes = 0;
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(2);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        const ns_avc::rvcEncRegion region{0, 0, kW, kH - 8, int32_t(uint32_t(c.dy) << 16 | uint32_t(c.dx & 0xFFFF))};
        const ns_avc::rvcEncRegionList moves{c.dx || c.dy ? 1 : 0, &region};
        std::vector<PictureScript> pictures(2);
        pictures[0].frame = a;
        pictures[0].decisions = intra;
        pictures[1].type = rvcEncPictureType::P;
        pictures[1].frame = scrolled(c.rows, c.chromaRows);
        pictures[1].decisions = intra;
        pictures[1].moves = &moves;
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0) << c.what;
        enc_test::ExpectDecodesToRecon(coded, kW, kH, c.what);
        enc_test::ExpectOwnDecoderGivesRecon(coded, kW, kH, true, c.what);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), 2u) << c.what;
        for (int mb = 0; mb < wMbs * hMbs; ++mb) {
            // The rows wholly inside the region (0 to 4) move; the last is new.
            const bool inter = maps[1][size_t(mb)][2] == '>' || maps[1][size_t(mb)][2] == 'S';
            EXPECT_EQ(inter, c.moved && mb / wMbs < 5) << c.what << " mb " << mb << " '" << maps[1][size_t(mb)] << "'";
        }
        if (c.moved) {
            // Copies of the previous reconstruction 8 rows further down (the
            // filter leaves the repeats alone down to the new macroblock row).
            for (int y = 0; y < 72; ++y)
                EXPECT_EQ(std::memcmp(Picture(coded, 1) + size_t(y) * kW, Picture(coded, 0) + size_t(y + 8) * kW,
                                      size_t(kW)),
                          0)
                    << "row " << y;
            EXPECT_LT(coded.results[1].bytes * 3, intraBytes) << c.what;
        } else {
            intraBytes = std::max(intraBytes, coded.results[1].bytes);
        }
    }
}

TEST(ScreenReferences, LayersKeepTheirOwnShortTermPictures) {
    // Three layers in three slots: one each. The sliding window would drop
    // the base layer's only picture when the fourth picture (layer 2) is
    // stored, leaving the next base-layer picture nothing to predict from.
    ns_avc::rvcEncStreamConfig cfg = ScConfig(3);
    cfg.sc_multi_reference = 0;
    cfg.temporal_layers = 3;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    const int tids[] = {0, 2, 1, 2, 0, 2, 1, 2, 0};
    std::vector<PictureScript> pictures;
    for (int i = 0; i < 9; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.temporal_id = tids[i];
        p.picture_id = i;
        p.frame = enc_test::MakeFrame(kW, kH, i, 4);
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    // Control 0x810002 of the screen-content core: the reference id is the
    // newest picture of the picture's own layer (its own id when none), the
    // flag beside it says long-term (none here), not base layer.
    const int layerReference[] = {0, 1, 2, 1, 0, 3, 2, 5, 4};
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(enc_test::EncodeSequence(&core, {pictures[size_t(i)]}, kW, kH, &coded), 0) << i;
        ns_avc::rvcEncPictureInfo info;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info), 0);
        EXPECT_EQ(info.reference_id, layerReference[i]) << "picture " << i;
        EXPECT_EQ(info.base_layer, 0) << "picture " << i;
        EXPECT_EQ(info.temporal_id, tids[i]) << "picture " << i;
    }
    enc_test::ExpectDecodesToRecon(coded, kW, kH, "layers");
    for (int i = 1; i < 9; ++i) EXPECT_EQ(coded.results[size_t(i)].idr_pic_id, -1) << "picture " << i;
    // From picture 3 on, every picture drops the previous one of its layer:
    // layer 2's is two pictures back, layers 0's and 1's four.
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(enc_test::TraceField(trace, "difference_of_pic_nums_minus1"),
              (std::vector<long>{1, 3, 1, 3, 1, 3}));
    // Each layer's pictures predict from their own layer or below: the
    // reference held for the base layer is the previous base-layer picture.
    EXPECT_EQ(core.reference_count(), 3);

    // Two slots cannot hold three layers.
    cfg.ref_frames = 2;
    EXPECT_EQ(core.Configure(cfg, 1), ns_avc::sc_ref_error::kLayerQuota);
    // Long-term mode: three layers need four indices (2, 1, 1), and the
    // three short-term slots beside them.
    cfg.ref_frames = 8;
    cfg.long_term = 1;
    cfg.long_term_count = 3;
    EXPECT_EQ(core.Configure(cfg, 1), ns_avc::sc_ref_error::kLayerQuota);
    cfg.long_term_count = 4;
    cfg.ref_frames = 6;
    EXPECT_EQ(core.Configure(cfg, 1), ns_avc::sc_ref_error::kLayerQuota);
    cfg.ref_frames = 7;
    EXPECT_EQ(core.Configure(cfg, 1), 0);
}

// The list alone: pictures stored in order (temporal id, long-term request,
// I picture) and what a picture of each layer may then predict from, by
// picture id; long-term quotas 2 and 1 (indices 0-1 and 2), one short-term
// slot per layer.
TEST(ScreenReferences, LayeredLongTermIndicesAndChains) {
    ns_avc::rvcEncRefSettings s;
    s.capacity = 5;
    s.long_term = 1;
    s.long_term_count = 3;
    s.layer_quota[0] = s.layer_quota[1] = 1;
    s.layer_lt_quota[0] = 2;
    s.layer_lt_quota[1] = 1;
    s.layer_lt_fill = 1;
    ns_avc::rvcCScEncReflist list;
    ASSERT_EQ(list.Open(s), 0);
    struct Step {
        int tid;
        bool intra, suggested;
        int request;       // the list's decision
        int idx;           // its LongTermFrameIdx (-1: short-term)
        std::vector<int> eligible0, eligible1;  // picture ids usable by layers 0 and 1 afterwards
        // The layer reference id once the request is decided: the newest
        // long-term picture of the layer in use beside its current one (the
        // base in layer 0, the last I picture's above), short-term ones too
        // for a short-term picture, else the current one (else its own id).
        int layerReference;
    };
    const Step steps[] = {
        // 0: the IDR is the base long-term reference (index 0).
        {0, false, false, 1, 0, {0}, {0}, 0},
        // 1: layer 1 fills its one index (2).
        {1, false, false, 1, 2, {0}, {0, 1}, 1},
        // 2: layer 0 fills its second index (1).
        {0, false, false, 1, 1, {0, 2}, {0, 2, 1}, 0},
        // 3, 4: short-term pictures in both layers.
        {1, false, false, 0, -1, {0, 2}, {3, 0, 2, 1}, 1},
        {0, false, false, 0, -1, {4, 0, 2}, {4, 3, 0, 2, 1}, 2},
        // 5: the analysis asks layer 1 for a long-term picture: its only
        // index is replaced and layer 1's short-term picture dropped; its
        // chain restarts there (picture 4 is older), layer 0's is untouched.
        {1, false, true, 1, 2, {4, 0, 2}, {0, 2, 5}, 1},
        // 6: layer 0 at its quota replaces its oldest long-term picture but
        // the base (the IDR at index 0): picture 2 at index 1; every
        // short-term picture is dropped.
        {0, false, true, 1, 1, {0, 6}, {0, 6, 5}, 2},
        // 7: a layer-0 I picture becomes the base, again at index 1 (the
        // IDR, index 0, was the base); the IDR is now an ordinary one.
        {0, true, false, 1, 1, {0, 7}, {0, 7, 5}, 6},
        // 8: the next layer-0 long-term picture replaces the old IDR, not the base.
        {0, false, true, 1, 0, {8, 7}, {8, 7, 5}, 0},
        // 9: a layer-1 I picture replaces the layer's only index and becomes
        // its current long-term reference, which picture 10 names (nothing else
        // of layer 1 is held).
        {1, true, false, 1, 2, {8, 7}, {8, 7, 9}, 5},
        {1, false, false, 0, -1, {8, 7}, {10, 8, 7, 9}, 9},
    };
    int frameNum = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        const bool idr = i == 0;
        ASSERT_EQ(list.DecideLongTerm(idr, st.tid, st.intra, st.suggested), st.request) << "step " << i;
        int layerReference = int(i);
        list.GetLayerReferenceId(st.tid, frameNum, &layerReference, st.request);
        EXPECT_EQ(layerReference, st.layerReference) << "step " << i;
        ns_avc::rvcCSliceHdrWriter header;
        list.SetIdrMarking(idr, frameNum, st.request, &header, st.tid);
        if (!idr && st.request != 0) {
            // Operation 6 names the index the list stores the picture at.
            int op6 = -1;
            for (const auto& op : header.markingOperation)
                if (op.memory_management_control_operation == 6) op6 = op.long_term_frame_idx;
            EXPECT_EQ(op6, st.idx) << "step " << i;
        }
        list.MarkCurrent(nullptr, idr, frameNum, st.tid, int(i), st.request);
        frameNum = (frameNum + 1) & 0xFFFF;
        for (const auto& e : list.long_terms()) {
            int first = 0, end = 0;
            list.LayerLongTermRange(e.temporal_id, &first, &end);
            EXPECT_TRUE(e.long_term_idx >= first && e.long_term_idx < end) << "step " << i;
        }
        if (st.idx >= 0) {
            bool stored = false;
            for (const auto& e : list.long_terms()) stored |= e.picture_id == int(i) && e.long_term_idx == st.idx;
            EXPECT_TRUE(stored) << "step " << i;
        }
        auto ids = [&](int tid) {
            std::vector<int> out;
            for (const auto* e : list.Eligible(tid)) out.push_back(e->picture_id);
            return out;
        };
        EXPECT_EQ(ids(0), st.eligible0) << "step " << i;
        EXPECT_EQ(ids(1), st.eligible1) << "step " << i;
    }
    // Quotas that do not add up to the index count, or leave layer 0 one index, are refused.
    s.layer_lt_quota[1] = 2;
    EXPECT_EQ(list.Open(s), ns_avc::enc_core_error::kBadConfig);
    s.layer_lt_quota[0] = 1;
    s.layer_lt_quota[1] = 2;
    EXPECT_EQ(list.Open(s), ns_avc::enc_core_error::kBadConfig);
}

// Long-term mode in streams. Without reference picking, a base-layer
// picture becomes long-term every period, taking layer 0's free indices and
// then the oldest one but the IDR's; with picking on two layers, every
// layer's long-term pictures stay in its own indices. Both decode equal to
// the reconstruction (ffmpeg and our decoder).
TEST(ScreenReferences, LongTermPicturesInStreams) {
    {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(5);
        cfg.sc_multi_reference = 0;
        cfg.long_term = 1;
        cfg.long_term_count = 3;
        cfg.long_term_period = 4;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures;
        for (int i = 0; i < 17; ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            p.picture_id = i;
            p.frame = enc_test::MakeFrame(kW, kH, i, 5);
            pictures.push_back(p);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, "period");
        enc_test::ExpectOwnDecoderGivesRecon(coded, kW, kH, true, "period");
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        EXPECT_EQ(enc_test::TraceField(trace, "long_term_reference_flag"), std::vector<long>{1});
        EXPECT_EQ(enc_test::TraceField(trace, "long_term_frame_idx"), (std::vector<long>{1, 2, 1, 2}));
        for (int i = 0; i < 17; ++i) EXPECT_EQ(coded.results[size_t(i)].long_term, i % 4 == 0 ? 1 : 0) << i;
        // The IDR is still held under index 0; two short-term slots beside the three indices.
        ASSERT_EQ(core.reference_list().long_term_count(), 3);
        EXPECT_EQ(core.reference_list().long_terms()[0].picture_id, 0);
        EXPECT_EQ(core.reference_list().long_terms()[0].long_term_idx, 0);
        EXPECT_LE(core.reference_list().short_term_count(), 2);
    }
    {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(6);
        cfg.temporal_layers = 2;
        cfg.long_term = 1;
        cfg.long_term_count = 4;  // layer 0 indices 0-2, layer 1 index 3
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        const auto a = enc_test::MakeFrame(kW, kH, 0, 1), b = enc_test::MakeFrame(kW, kH, 9, 2);
        std::vector<PictureScript> pictures;
        for (int i = 0; i < 16; ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            p.temporal_id = i % 2;
            p.picture_id = i;
            // Repeats, compositions and new content.
            p.frame = i % 5 == 3 ? enc_test::MakeFrame(kW, kH, i, 7) : Compose(i % 3 ? a : b, a, 16 * (i % 6));
            pictures.push_back(p);
        }
        enc_test::Coded coded;
        for (size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_EQ(enc_test::EncodeSequence(&core, {pictures[i]}, kW, kH, &coded), 0) << i;
            for (const auto& e : core.reference_list().long_terms())
                EXPECT_EQ(e.long_term_idx == 3, e.temporal_id == 1) << "picture " << i << " index " << e.long_term_idx;
            int held = 0;
            for (const auto& e : core.reference_list().long_terms()) held += e.picture_id == 0;
            EXPECT_EQ(held, 1) << "the IDR stays the base long-term reference, picture " << i;
        }
        enc_test::ExpectDecodesToRecon(coded, kW, kH, "layers");
        enc_test::ExpectOwnDecoderGivesRecon(coded, kW, kH, true, "layers");
        // Layer 1's first picture and layer 0's next two fill the indices.
        EXPECT_EQ(coded.results[1].long_term, 1);
        EXPECT_EQ(coded.results[2].long_term, 1);
        EXPECT_EQ(coded.results[4].long_term, 1);
        // New content makes the analysis ask for more: full layers replace
        // their oldest long-term pictures (checked above to stay in their indices).
        int longTerm = 0;
        for (const auto& r : coded.results) longTerm += r.long_term;
        EXPECT_GT(longTerm, 5);
    }
}

}  // namespace
