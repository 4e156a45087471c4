// The per-picture words around a layer's analysis: which analyses run,
// the picture's quantisation matrices, the layer's region list, the
// temporal id after a change, the IDRs a changed structure asks for, and
// the last layer's side record.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncLayerState;
using ns_codec::rvcEncSettingsStore;

// A configuration of the settings with one input picture of the source size.
struct Rig {
    Rig(rvcEncSettingsStore* s, int32_t profile, int32_t source_w, int32_t source_h) : clock(10000), use(clock) {
        ns_codec::rvcEncPlatform p;
        p.cores = 8;
        ns_util::rvcResult r = 0;
        config.reset(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, p));
        EXPECT_EQ(config->SetSettings(&s->get()), 0);
        frame.assign(size_t(source_w) * source_h * 3 / 2, 0);
        enc_front_test::MakeInput(&in, frame.data(), source_w, source_h, ns_util::VIDEOFMT_I420);
        EXPECT_EQ(config->PrepareFrame(&in.desc), 0);
        EXPECT_EQ(config->ApplySettings(), 0);
    }
    // A picture of region mode 1 applied: the next pictures of that mode
    // keep their rectangles (the first after mode 0 codes the whole picture).
    void EnterRegionMode1() {
        config->ClearFrameInput();
        in.side.region_mode = 1;
        EXPECT_EQ(config->PrepareFrame(&in.desc), 0);
        EXPECT_EQ(config->ApplySettings(), 0);
    }
    compat::manual_clock clock;
    compat::scoped_clock_source use;
    std::unique_ptr<rvcCEncodeConfig> config;
    std::vector<uint8_t> frame;
    enc_front_test::Input in;
};

// One layer of the size in mode 2; screen profiles give it its rate list
// and the long-term pair.
void OneLayer(rvcEncSettingsStore* s, int32_t profile, int32_t w, int32_t h) {
    enc_front_test::PointToPoint(s, w, h);
    if (profile >= 4) {
        s->layer(0).temporal_values[0] = 30.0f;
        s->layer(0).long_term_ref_enabled = 1;
        s->layer(0).ref_frame_num = 3;
    }
}

TEST(EncoderFrameAnalysis, AnalysisWordsFollowThePicturesRequests) {
    // A screen layer in mode 2 (point-to-point motion analysis on) of the source's size.
    rvcEncSettingsStore s;
    OneLayer(&s, 4, 64, 64);
    Rig rig(&s, 4, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    ASSERT_EQ(c.sequence_tools().screen_p2p, 1);
    c.sequence_tools().scroll_detect = 1;
    c.layer_state(0).tools.scene_change_detect = 1;
    struct Row {
        const char* what;
        int32_t flag, idr, deferred, recovery, ra_state, skipped;
        int32_t p2p, scroll, scene;
    };
    const Row rows[] = {
        {"an inter picture", 5, 0, 0, 0, 0, 0, 1, 1, 1},
        {"the first picture", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"an IDR request", 5, 1, 0, 0, 0, 0, 1, 0, 1},
        {"a repeated picture", 5, 0, 1, 0, 0, 0, 0, 0, 0},
        {"an armed recovery", 5, 0, 0, 1, 0, 0, 1, 0, 1},
        {"a random-access IDR", 5, 0, 0, 0, 1, 0, 1, 0, 1},
        {"a random-access inter picture", 5, 0, 0, 0, 2, 0, 1, 1, 1},
        {"a picture after a skip", 5, 0, 0, 0, 0, 1, 1, 0, 1},
    };
    for (const Row& r : rows) {
        c.ClearLayerRequests(0);
        rvcEncLayerState& st = c.layer_state(0);
        st.idr_requested = r.idr;
        st.keyframe_deferred = r.deferred;
        st.recovery_pending = r.recovery;
        st.ra_state = r.ra_state;
        st.frame_skipped = r.skipped;
        c.UpdateP2pAnalysis(0, r.flag);
        c.UpdateScrollAnalysis(0, r.flag);
        c.UpdateSceneFlags(0, r.flag);
        EXPECT_EQ(st.p2p_pending, r.p2p) << r.what;
        EXPECT_EQ(st.scroll_pending, r.scroll) << r.what;
        EXPECT_EQ(st.tools.scene_check, r.scene) << r.what;
        EXPECT_EQ(st.p2p_size_match, 1) << r.what;
        EXPECT_EQ(st.scroll_size_match, 1) << r.what;
        EXPECT_EQ(st.tools.analysis_level, 1) << r.what;
    }
    // The coded picture clears them all.
    c.ClearLayerRequests(0);
    EXPECT_EQ(c.layer_state(0).p2p_pending + c.layer_state(0).scroll_pending + c.layer_state(0).p2p_size_match, 0);
    EXPECT_EQ(c.layer_state(0).tools.scene_check + c.layer_state(0).tools.analysis_level, 0);
    // Without the scene check switched on there is none.
    c.layer_state(0).tools.scene_change_detect = 0;
    c.UpdateSceneFlags(0, 5);
    EXPECT_EQ(c.layer_state(0).tools.scene_check, 0);
}

TEST(EncoderFrameAnalysis, SizeMatchAndAnalysisLevelFollowTheSizes) {
    struct Row {
        int32_t source_w, source_h, layer_w, layer_h;
        int32_t size_match, level;
    };
    const Row rows[] = {
        {640, 368, 640, 368, 1, 2},  // 235520 samples: the larger analysis
        {640, 352, 640, 352, 1, 1},
        {640, 360, 640, 368, 1, 2},  // the same once aligned to 16
        {1280, 720, 640, 360, 0, 2},
        {64, 64, 48, 48, 0, 1},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        OneLayer(&s, 4, r.layer_w, r.layer_h);
        Rig rig(&s, 4, r.source_w, r.source_h);
        rvcCEncodeConfig& c = *rig.config;
        c.UpdateP2pAnalysis(0, 5);
        c.UpdateScrollAnalysis(0, 5);
        c.UpdateSceneFlags(0, 5);
        const rvcEncLayerState& st = c.layer_state(0);
        EXPECT_EQ(st.p2p_size_match, r.size_match) << r.source_w << "x" << r.source_h;
        EXPECT_EQ(st.scroll_size_match, r.size_match) << r.source_w << "x" << r.source_h;
        EXPECT_EQ(st.tools.analysis_level, r.level) << r.layer_w << "x" << r.layer_h;
    }
    // Outside mode 2 (here device mode, variant 3) a screen layer has no point-to-point analysis.
    rvcEncSettingsStore s;
    OneLayer(&s, 4, 64, 64);
    s.get().connect_mode = 3 << 12;
    s.layer(0).level_idx = 8;
    Rig rig(&s, 4, 64, 64);
    rig.config->UpdateP2pAnalysis(0, 5);
    EXPECT_EQ(rig.config->layer_state(0).p2p_pending, 0);
}

TEST(EncoderFrameAnalysis, QuantisationMatricesOfThePicture) {
    struct Row {
        int32_t profile, type, significant, expected;
    };
    const Row rows[] = {
        {0, 0, 0, 1}, {2, 0, 0, 1}, {2, 4, 0, 1},  // camera and movie pictures always
        {4, 2, 0, 1}, {4, 3, 0, 1},                // screen IDR and recovery pictures
        {4, 0, 0, 0}, {4, 4, 0, 0}, {4, 0, 1, 1},  // screen inter pictures with much changed
        {5, 0, 0, 0}, {5, 0, 1, 1},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        OneLayer(&s, r.profile, 64, 64);
        Rig rig(&s, r.profile, 64, 64);
        rvcEncLayerState& st = rig.config->layer_state(0);
        st.tools.q_matrix = 1;
        st.regions_significant = r.significant;
        rig.config->SelectQMatrixForFrame(0, r.type);
        EXPECT_EQ(st.tools.q_matrix_frame, r.expected) << "profile " << r.profile << " type " << r.type;
        // A layer without matrices never uses them.
        st.tools.q_matrix = 0;
        rig.config->SelectQMatrixForFrame(0, r.type);
        EXPECT_EQ(st.tools.q_matrix_frame, 0);
    }
}

TEST(EncoderFrameAnalysis, RegionListBecomesTheWholeLayerUnlessScrolled) {
    rvcEncSettingsStore s;
    OneLayer(&s, 4, 60, 40);  // coded as 64x48
    Rig rig(&s, 4, 64, 48);
    rig.EnterRegionMode1();
    rvcCEncodeConfig& c = *rig.config;
    ns_util::rvcEncRect rects[2] = {{0, 0, 16, 16}, {16, 16, 32, 16}};
    struct Row {
        int32_t scroll_pending;
        float layer_rate;
        int32_t type;
        bool kept;
    };
    const Row rows[] = {
        {1, 30.0f, 0, true},  {1, 30.0f, 3, true},  {1, 30.0f, 2, false},
        {1, 30.0f, 4, false}, {1, 15.0f, 0, false}, {0, 30.0f, 0, false},
    };
    for (const Row& r : rows) {
        c.ClearFrameInput();
        rig.in.side.region_mode = 1;
        rig.in.side.regions = rects;
        rig.in.side.region_count = 2;
        ASSERT_EQ(c.PrepareFrame(&rig.in.desc), 0);
        rvcEncLayerState& st = c.layer_state(0);
        ASSERT_EQ(st.regions.size(), 2u);
        // The source's rectangle in the layer's 60x40 picture: 16 * 60 / 64.
        EXPECT_EQ(st.regions[1].rect.x, 15);
        EXPECT_EQ(st.regions[1].rect.y, 13);
        st.regions[1].companion = 7;
        st.scroll_pending = r.scroll_pending;
        st.frame_rate = r.layer_rate;
        c.ResetLayerRegion(0, r.type);
        if (r.kept) {
            ASSERT_EQ(st.regions.size(), 2u) << r.type;
            EXPECT_EQ(st.regions[1].companion, 7);
        } else {
            ASSERT_EQ(st.regions.size(), 1u) << r.scroll_pending << " " << r.layer_rate << " " << r.type;
            EXPECT_EQ(st.regions[0].rect.x, 0);
            EXPECT_EQ(st.regions[0].rect.y, 0);
            EXPECT_EQ(st.regions[0].rect.width, 64);
            EXPECT_EQ(st.regions[0].rect.height, 48);
            EXPECT_EQ(st.regions[0].companion, 0);
        }
    }
    // The frame input's end empties the list.
    c.ClearFrameInput();
    EXPECT_TRUE(c.layer_state(0).regions.empty());
}

// A turned input (its side record's rotation code): the source's rectangles
// and boxes turn with the picture within the unturned source, then scale to
// the layer, whose size is the turned picture's. Expected values worked by
// hand from the rotation rules: 90 degrees (x, y, w, h) -> (H - y - h, x, h, w),
// 180 -> (W - x - w, H - y - h, w, h), 270 -> (y, W - x - w, h, w); boxes
// (l, t, r, b) -> (1 - b, l, 1 - t, r), (1 - r, 1 - b, 1 - l, 1 - t),
// (t, 1 - r, b, 1 - l), the fifth value kept.
TEST(EncoderFrameAnalysis, RegionsTurnWithTheRotatedPicture) {
    struct Row {
        int32_t code, layer_w, layer_h;
        ns_util::rvcEncRect want;
        float box[4];
    };
    const Row rows[] = {
        {0, 64, 48, {16, 8, 32, 16}, {0.125f, 0.25f, 0.5f, 0.75f}},
        {1, 48, 64, {24, 16, 16, 32}, {0.25f, 0.125f, 0.75f, 0.5f}},
        {2, 64, 48, {16, 24, 32, 16}, {0.5f, 0.25f, 0.875f, 0.75f}},
        {3, 48, 64, {8, 16, 16, 32}, {0.25f, 0.5f, 0.75f, 0.875f}},
        // Turned, then halved to the layer.
        {1, 24, 32, {12, 8, 8, 16}, {0.25f, 0.125f, 0.75f, 0.5f}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "code " << r.code << " layer " << r.layer_w << "x" << r.layer_h);
        // Changed rectangles come with screen pictures.
        rvcEncSettingsStore s;
        OneLayer(&s, 4, r.layer_w, r.layer_h);
        Rig rig(&s, 4, 64, 48);
        rig.EnterRegionMode1();
        rvcCEncodeConfig& c = *rig.config;
        c.ClearFrameInput();
        ns_util::rvcEncRect rects[1] = {{16, 8, 32, 16}};
        rig.in.side.region_mode = 1;
        rig.in.side.regions = rects;
        rig.in.side.region_count = 1;
        rig.in.side.rotation = r.code;
        ASSERT_EQ(c.PrepareFrame(&rig.in.desc), 0);
        const rvcEncLayerState& st = c.layer_state(0);
        ASSERT_EQ(st.regions.size(), 1u);
        const ns_util::rvcEncRect& g = st.regions[0].rect;
        EXPECT_EQ(g.x, r.want.x);
        EXPECT_EQ(g.y, r.want.y);
        EXPECT_EQ(g.width, r.want.width);
        EXPECT_EQ(g.height, r.want.height);
        EXPECT_EQ(rects[0].x, 16);  // the caller's list is left as it was
        // Region boxes come with camera pictures.
        rvcEncSettingsStore cs;
        OneLayer(&cs, 0, r.layer_w, r.layer_h);
        Rig camera(&cs, 0, 64, 48);
        camera.config->ClearFrameInput();
        ns_util::rvcEncRoiBoxes roi;
        roi.count = 1;
        const float box[5] = {0.125f, 0.25f, 0.5f, 0.75f, 7.0f};
        std::copy(box, box + 5, roi.boxes[0]);
        camera.in.side.rotation = r.code;
        camera.in.side.roi = &roi;
        ASSERT_EQ(camera.config->PrepareFrame(&camera.in.desc), 0);
        const float* b = camera.config->sequence_tools().side_record.boxes.boxes[0];
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(b[i], r.box[i]) << i;
        EXPECT_EQ(b[4], 7.0f);
        EXPECT_EQ(roi.boxes[0][0], 0.125f);
    }
}

TEST(EncoderFrameAnalysis, TemporalIdAfterAChange) {
    struct Row {
        const char* what;
        int32_t rate_list, changed, ra_state, recovery_bound, transcoder, type, quality, id;
        int32_t expected;
    };
    // Three temporal layers; a recovery's bound is the reported temporal id + 1.
    const Row rows[] = {
        {"pattern", 0, 0, 0, 0, 0, 0, 1, 2, 2},
        {"pattern, structure changed", 0, 1, 0, 0, 0, 0, 1, 2, 0},
        {"pattern, random access", 0, 0, 2, 0, 0, 0, 1, 2, 0},
        {"pattern, recovery", 0, 0, 0, 2, 0, 0, 1, 2, 0},
        {"pattern, transcoder", 0, 0, 0, 0, 1, 0, 1, 2, 0},
        {"pattern, repeat without quality", 0, 0, 0, 0, 0, 4, 0, 3, 2},
        {"pattern, repeat with quality", 0, 0, 0, 0, 0, 4, 1, 3, 3},
        {"rates", 1, 0, 0, 0, 0, 0, 1, 2, 2},
        {"rates, structure changed", 1, 1, 0, 0, 0, 0, 1, 2, 0},
        {"rates, random access", 1, 0, 1, 0, 0, 0, 1, 2, 0},
        {"rates, recovery", 1, 0, 0, 2, 0, 0, 1, 2, 1},
        {"rates, recovery at the base", 1, 0, 0, 1, 0, 0, 1, 2, 0},
        {"rates, transcoder", 1, 0, 0, 0, 1, 0, 1, 2, 2},
        {"rates, repeat without quality", 1, 0, 0, 0, 0, 4, 0, 3, 3},
    };
    // Recording mode, where a camera layer may re-encode a decoded picture
    // (its settings allow one temporal layer; the rows give the layer three).
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.get().connect_mode = 0x2001;
    s.layer(0).profile_idx = 2;
    s.layer(0).ref_frame_num = 4;
    Rig rig(&s, 0, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    ns_avc::rvcTrcPicInfo decoded{};
    for (const Row& r : rows) {
        c.ClearLayerRequests(0);
        rvcEncLayerState& st = c.layer_state(0);
        st.temporal_count = 3;
        st.explicit_temporal = r.rate_list;
        st.temporal_changed = r.changed;
        st.ra_state = r.ra_state;
        st.recovery_pending = r.recovery_bound != 0;
        st.recovery_bound = r.recovery_bound;
        st.tools.md_quality_enhance = r.quality;
        if (r.transcoder) {
            ASSERT_EQ(c.AttachTrcInput(&decoded), 0);
        } else {
            c.ClearFrameInput();
        }
        EXPECT_EQ(c.CapTemporalIdAfterChange(0, r.type, r.id), r.expected) << r.what;
    }
}

TEST(EncoderFrameAnalysis, ChangedStructuresAskForTheirPictures) {
    // A new temporal layer count marks the structure changed until the next coded picture.
    rvcEncSettingsStore t;
    enc_front_test::PointToPoint(&t, 64, 64);
    t.layer(0).temporal_layer_num = 3;
    t.layer(0).ref_frame_num = 4;
    Rig temporal(&t, 0, 64, 64);
    rvcCEncodeConfig& tc = *temporal.config;
    EXPECT_EQ(tc.layer_state(0).temporal_changed, 1);
    tc.ClearLayerRequests(0);
    t.layer(0).fixqp = 30;
    ASSERT_EQ(tc.SetSettings(&t.get()), 0);
    ASSERT_EQ(tc.ApplySettings(), 0);
    EXPECT_EQ(tc.layer_state(0).temporal_changed, 0);  // the same count
    t.layer(0).temporal_layer_num = 2;
    ASSERT_EQ(tc.SetSettings(&t.get()), 0);
    ASSERT_EQ(tc.ApplySettings(), 0);
    EXPECT_EQ(tc.layer_state(0).temporal_changed, 1);

    rvcEncSettingsStore s;
    OneLayer(&s, 4, 64, 64);
    Rig rig(&s, 4, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    // A screen layer's tool bit 2 in mode 2: its change is coded as an IDR.
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);
    s.layer(0).tools_control_flag ^= 4;
    ASSERT_EQ(c.SetSettings(&s.get()), 0);
    ASSERT_EQ(c.ApplySettings(), 0);
    EXPECT_EQ(c.layer_state(0).tool_bit2_changed, 1);
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 2);
    c.ClearLayerRequests(0);
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);

    // Camera and movie layers: a scene change more than the minimum gap after the last IDR.
    rvcEncSettingsStore m;
    OneLayer(&m, 2, 64, 64);
    Rig movie(&m, 2, 64, 64);
    rvcEncLayerState& st = movie.config->layer_state(0);
    ASSERT_EQ(st.tools.scene_idr_min_gap, 16);
    st.tools.scene_change = 1;
    EXPECT_EQ(movie.config->DecideFrameType(0, 20, 16), 0);
    EXPECT_EQ(movie.config->DecideFrameType(0, 20, 17), 2);
    movie.config->ClearLayerRequests(0);
    EXPECT_EQ(movie.config->DecideFrameType(0, 20, 17), 0);
}

TEST(EncoderFrameAnalysis, LastLayerPointsAtTheHeadersSideRecord) {
    struct Row {
        int32_t set, skipped;
        bool pointed;
        int32_t valid_after;
    };
    const Row rows[] = {{0, 0, false, 1}, {1, 0, true, 1}, {1, 1, true, 0}, {0, 1, false, 1}};
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 180);
        s.get().connect_mode = 3;
        s.get().spatial_layer_num = 2;
        enc_front_test::SetLayer(&s.layer(1), 640, 360, 30.0f);
        Rig rig(&s, 0, 640, 360);
        rvcCEncodeConfig& c = *rig.config;
        c.sequence_tools().side_record_set = r.set;
        c.sequence_tools().side_record.valid = 1;
        // The derivation keeps the recording path's record.
        c.RequestDerive();
        ASSERT_EQ(c.ApplySettings(), 0);
        EXPECT_EQ(c.sequence_tools().side_record_set, r.set);
        for (int32_t layer = 0; layer < 2; ++layer) {
            c.layer_state(layer).frame_skipped = r.skipped;
            c.layer_state(layer).tools.side_record = &c.sequence_tools().side_record;
        }
        c.PointLastLayerHeader(0);
        EXPECT_EQ(c.layer_state(0).tools.side_record, nullptr);
        EXPECT_EQ(c.sequence_tools().side_record.valid, 1);  // another layer's skip does not touch it
        c.PointLastLayerHeader(1);
        EXPECT_EQ(c.layer_state(1).tools.side_record,
                  r.pointed ? &c.sequence_tools().side_record : nullptr);
        EXPECT_EQ(c.sequence_tools().side_record.valid, r.valid_after);
    }
}

}  // namespace
