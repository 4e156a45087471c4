// Tool, rate-control and thread selection of the encode configuration on an
// injected machine: threads and wavefront rows by size, mode and core count;
// decision levels by profile, QoS and complexity with their caps; the screen
// profile's fast search; the rate controller's words and their way into the
// layer's core configuration.
#include <gtest/gtest.h>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncLayerTools;
using ns_codec::rvcEncSettingsStore;

struct Machine {
    int32_t cores = 8;
    const char* brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    uint32_t cpu_word = 0;
};

std::unique_ptr<rvcCEncodeConfig> Applied(rvcEncSettingsStore* s, int32_t profile, const Machine& m = Machine{},
                                          int32_t fixed_timing = 0,
                                          const rvcCEncodeConfig::RoiQp* roi = nullptr) {
    enc_front_test::ConfigSetup setup;
    setup.platform = ns_codec::rvcEncPlatform{m.cores, m.brand, m.cpu_word};
    setup.fixed_timing = fixed_timing;
    setup.roi = roi;
    return enc_front_test::CheckedAppliedConfig(s, profile, setup);
}

// A screen-profile layer as validation wants it (temporal rates, long-term references).
void ScreenLayer(rvcEncSettingsStore* s, int32_t w, int32_t h) {
    enc_front_test::PointToPoint(s, w, h);
    s->layer(0).temporal_values[0] = 30.0f;
    s->layer(0).long_term_ref_enabled = 1;
    s->layer(0).ref_frame_num = 3;
}

TEST(EncoderToolSelection, ThreadsAndWavefrontOnAnEightCoreMachine) {
    struct Row {
        const char* what;
        int32_t w, h, codec_mode, thread_num;
        int32_t max_threads, wavefront, threads, slices;
    };
    const Row rows[] = {
        // The camera cap of point to point (4) limits the 8 cores; wavefront rows on 4 threads, one slice.
        {"1080p wavefront", 1920, 1080, 1, 0, 4, 1, 4, 1},
        // Eight threads asked for: wavefront refused above 7; slices by thread.
        {"1080p thread_num 8", 1920, 1080, 1, 8, 8, 0, 8, 8},
        // 640x360 is 640x368 aligned: no wavefront, and its size is the threshold: one thread.
        {"640x360", 640, 360, 1, 0, 4, 0, 1, 1},
        // Software without wavefront: slices by rows, threads and 8.
        {"720p slices", 1280, 720, 0, 0, 4, 0, 4, 4},
        // Smaller than the threshold: one thread.
        {"480x272", 480, 272, 0, 0, 4, 0, 1, 1},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, r.w, r.h);
        s.layer(0).codec_mode = static_cast<uint16_t>(r.codec_mode);
        s.layer(0).thread_num = r.thread_num;
        auto c = Applied(&s, 0);
        const auto& st = c->layer_state(0);
        const rvcEncLayerTools& t = st.tools;
        EXPECT_EQ(t.max_threads, r.max_threads) << r.what;
        EXPECT_EQ(t.wpp_active, r.wavefront) << r.what;
        EXPECT_EQ(t.thread_mode, r.wavefront) << r.what;
        EXPECT_EQ(t.thread_count, r.threads) << r.what;
        EXPECT_EQ(t.slice_count, r.slices) << r.what;
        EXPECT_EQ(t.slice_mode, r.slices > 1 ? 1 : 0) << r.what;
        // The core gets the same.
        EXPECT_EQ(st.core.wavefront, r.wavefront) << r.what;
        EXPECT_EQ(st.core.threads, r.threads) << r.what;
        EXPECT_EQ(st.slice_count, r.slices) << r.what;
    }
    // Recording mode uses the smaller threshold (480x270): 640x368 gets several threads.
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 640, 368);
    s.get().connect_mode = 0x1001;
    s.layer(0).profile_idx = 2;
    auto c = Applied(&s, 0);
    EXPECT_EQ(c->layer_state(0).tools.thread_threshold_width, 480);
    EXPECT_EQ(c->layer_state(0).tools.thread_count, 4);
    // Size-limited slices: slice mode 2, sizes to the core.
    enc_front_test::PointToPoint(&s, 1280, 720);
    s.layer(0).slice_bytes = 1200;
    c = Applied(&s, 0);
    EXPECT_EQ(c->layer_state(0).tools.slice_mode, 2);
    EXPECT_EQ(c->layer_state(0).core.slice_max_bytes, 1200);
}

TEST(EncoderToolSelection, DecisionLevelsByProfileQosAndComplexity) {
    struct Row {
        const char* what;
        int32_t profile, w, h, qos, complexity;
        const char* brand;
        int32_t md, me, aq, trans;
    };
    const char* strong = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    const char* weak = "Intel(R) Atom(TM) CPU N270 @ 1.60GHz";
    const Row rows[] = {
        // Camera desktop, point to point, link variant 0: 5 on a strong CPU or a small picture.
        {"camera 720p strong", 0, 1280, 720, 2, 2, strong, 5, 5, 1, 2},
        {"camera 720p weak", 0, 1280, 720, 2, 2, weak, 4, 4, 1, 2},
        {"camera 320x240 weak", 0, 320, 240, 2, 2, weak, 5, 5, 1, 0},
        // QoS 1: caps 3 / 4 / none by complexity; smooth rate mode; aq 2.
        {"camera qos1 c0", 0, 320, 240, 1, 0, strong, 3, 3, 2, 0},
        {"camera qos1 c1", 0, 320, 240, 1, 1, strong, 4, 4, 2, 0},
        {"camera qos1 c2", 0, 320, 240, 1, 2, strong, 5, 5, 2, 0},
        // QoS 0: 2 whatever the complexity below 2.
        {"camera qos0 c0", 0, 1280, 720, 0, 0, strong, 2, 2, 0, 0},
        {"camera qos0 c1", 0, 1280, 720, 0, 1, strong, 2, 2, 0, 0},
        // Camera mobile: 3 above 27648 samples.
        {"camera mobile 320x240", 1, 320, 240, 2, 2, strong, 3, 3, 1, 0},
        {"camera mobile 160x96", 1, 160, 96, 2, 2, strong, 4, 4, 1, 0},
        // Movie mobile in the same way; movie desktop 5.
        {"movie desktop 720p", 2, 1280, 720, 2, 2, strong, 5, 5, 1, 2},
        {"movie mobile 320x240", 3, 320, 240, 2, 2, strong, 3, 3, 1, 0},
        // Screen desktop without tool bit 2 keeps the reset level 4; the 8x8 transform from 235520 samples.
        {"screen 720p", 4, 1280, 720, 2, 2, strong, 4, 4, 0, 2},
        {"screen 320x240", 4, 320, 240, 1, 2, strong, 4, 4, 0, 0},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        if (r.profile >= 4) ScreenLayer(&s, r.w, r.h);
        else enc_front_test::PointToPoint(&s, r.w, r.h);
        s.layer(0).profile_idx = 2;
        s.layer(0).qos_level = r.qos;
        s.layer(0).complexity_level = r.complexity;
        Machine m;
        m.brand = r.brand;
        auto c = Applied(&s, r.profile, m);
        const rvcEncLayerTools& t = c->layer_state(0).tools;
        EXPECT_EQ(t.md, r.md) << r.what;
        EXPECT_EQ(t.me, r.me) << r.what;
        EXPECT_EQ(t.aq, r.aq) << r.what;
        EXPECT_EQ(t.trans, r.trans) << r.what;
        EXPECT_EQ(t.rate_mode, 0) << r.what;  // constant QP
        // The decision the session gives the layer's core.
        const auto d = ns_codec::rvcDecisionConfigOf(t, c->layer_state(0).core.transform_mode == 2);
        EXPECT_EQ(d.decisionLevel, r.md) << r.what;
        EXPECT_EQ(d.motionLevel, r.me) << r.what;
        EXPECT_EQ(d.allowIntra8x8, r.trans == 2 ? 1 : 0) << r.what;
        EXPECT_EQ(d.screenContent, r.profile >= 4 ? 1 : 0) << r.what;
        EXPECT_EQ(c->layer_state(0).core.layer.aq_mode, uint32_t(r.aq)) << r.what;
    }
}

TEST(EncoderToolSelection, AdaptiveDispatchAndTheScreenProfilesFastSearch) {
    // Camera desktop with link variant 3 above 76800 samples: level 3 with QP-adaptive dispatch.
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 640, 480);
    s.get().connect_mode = 0x0302;
    auto c = Applied(&s, 0);
    EXPECT_EQ(c->layer_state(0).tools.md, 3);
    EXPECT_EQ(c->layer_state(0).tools.md_adaptive, 1);
    EXPECT_EQ(ns_codec::rvcDecisionConfigOf(c->layer_state(0).tools, 0).MD_adaptive, 1);
    // QoS 0 caps it at 2, which clears the dispatch.
    s.layer(0).qos_level = 0;
    s.layer(0).complexity_level = 0;
    c = Applied(&s, 0);
    EXPECT_EQ(c->layer_state(0).tools.md, 2);
    EXPECT_EQ(c->layer_state(0).tools.md_adaptive, 0);

    struct Row {
        const char* what;
        int32_t tools_flag, qos, complexity, fixed;
        uint32_t cpu_word;
        int32_t non_standard, md, fast;
    };
    const uint32_t sse42 = ns_util::cpuflag::present | ns_util::cpuflag::sse2 | ns_util::cpuflag::sse42;
    const uint32_t sse2 = ns_util::cpuflag::present | ns_util::cpuflag::sse2;
    const Row rows[] = {
        {"bit 2, SSE4.2", 4, 2, 2, 0, sse42, 2, 5, 1},
        {"bit 2, no SSE4.2", 4, 2, 2, 0, sse2, 2, 5, 0},
        {"bit 2, fixed timing below 2088960", 4, 2, 2, 1, sse2, 2, 5, 1},
        {"bit 2, QoS 1 complexity 2 keeps 5", 4, 1, 2, 0, sse42, 2, 5, 1},
        {"no bit 2", 0, 2, 2, 0, sse42, 1, 4, 0},
    };
    for (const Row& r : rows) {
        ScreenLayer(&s, 1280, 720);
        s.layer(0).tools_control_flag = r.tools_flag;
        s.layer(0).qos_level = r.qos;
        s.layer(0).complexity_level = r.complexity;
        Machine m;
        m.cpu_word = r.cpu_word;
        c = Applied(&s, 4, m, r.fixed);
        const rvcEncLayerTools& t = c->layer_state(0).tools;
        EXPECT_EQ(t.md_non_standard, r.non_standard) << r.what;
        EXPECT_EQ(t.md, r.md) << r.what;
        EXPECT_EQ(t.md_screen_fast, r.fast) << r.what;
        EXPECT_EQ(t.screen_search, 1) << r.what;
        EXPECT_EQ(t.mv_range, 1024) << r.what;
        EXPECT_EQ(t.refresh_timer, 1) << r.what;
        EXPECT_EQ(ns_codec::rvcDecisionConfigOf(t, 0).copyGridStep, r.fast ? 8 : 4) << r.what;
        // The screen decision reads the same level (static refinement).
        EXPECT_EQ(ns_codec::rvcDecisionConfigOf(t, 0).MD_non_standard, r.non_standard) << r.what;
        // The screen-content core's configuration: the level goes into the sequence's reserved bits.
        const ns_avc::rvcEncStreamConfig& core = c->layer_state(0).core;
        EXPECT_EQ(core.screen_content, 1) << r.what;
        EXPECT_EQ(core.md_non_standard, r.non_standard) << r.what;
        EXPECT_EQ(core.sc_level, r.non_standard) << r.what;
    }
}

TEST(EncoderToolSelection, RateControlWordsReachTheCore) {
    struct Row {
        const char* what;
        int32_t profile, mode, tools_flag, qos, bitrate;
        bool roi;
        int32_t min_off, max_off, intra_off, intra_bits, gain, model, rate_mode;
        uint32_t flags;
    };
    const Row rows[] = {
        // Point to point without ROI: all offsets 0; camera, not fixed timing: frame skipping.
        {"camera p2p", 0, 2, 0, 2, 800000, false, 0, 0, 0, 0, 512, 0, 1, 1},
        // QoS 1: smooth rates.
        {"camera p2p qos1", 0, 2, 0, 1, 800000, false, 0, 0, 0, 0, 512, 0, 2, 1},
        // An active ROI QP entry: 2 and 2 (5 and 5 with tool bit 1), bits factor 2, flag bit 4.
        {"camera roi", 0, 2, 0, 2, 800000, true, 0, 2, 2, 2, 512, 0, 1, 1 | 16},
        {"camera roi bit 1", 0, 2, 2, 2, 800000, true, 0, 5, 5, 2, 512, 1228, 1, 1 | 16},
        // Movie layer 0 of at most 57600 samples: 4 and 2.
        {"movie small", 2, 2, 0, 2, 300000, false, 0, 4, 2, 0, 512, 0, 1, 0},
        // Device mode: 6, 8, factor 2, device flag; the model word; screen gain 921 and minimum 6.
        {"camera device", 0, 0x3000, 0, 2, 800000, false, 0, 8, 6, 2, 512, 1228, 1, 1 | 2},
        {"screen device", 4, 0x3000, 0, 2, 800000, false, 6, 8, 6, 2, 921, 1228, 1, 1 | 2},
        // Device mode with connect variant 4, QoS 2.
        {"camera device v4", 0, 0x4000, 0, 2, 800000, false, 0, 0, 2, 3, 512, 1228, 1, 1},
        // Constant QP: mode 0 whatever the QoS.
        {"constant qp", 0, 2, 0, 1, 0, false, 0, 0, 0, 0, 512, 0, 0, 1},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        if (r.profile >= 4) ScreenLayer(&s, 320, 180);
        else enc_front_test::PointToPoint(&s, 320, 180);
        s.get().connect_mode = static_cast<uint16_t>(r.mode);
        if ((r.mode & 0xFF) == 0) s.layer(0).level_idx = 16;
        s.layer(0).tools_control_flag = r.tools_flag;
        s.layer(0).qos_level = r.qos;
        s.layer(0).bitrate = r.bitrate;
        if (r.bitrate > 0) s.layer(0).fixqp = -1;
        rvcCEncodeConfig::RoiQp roi{1, 40, 20};
        auto c = Applied(&s, r.profile, Machine{}, 0, r.roi ? &roi : nullptr);
        const auto& st = c->layer_state(0);
        const rvcEncLayerTools& t = st.tools;
        EXPECT_EQ(t.rate_bitrate, r.bitrate) << r.what;
        EXPECT_EQ(t.rate_min_qp_offset, r.min_off) << r.what;
        EXPECT_EQ(t.rate_max_qp_offset, r.max_off) << r.what;
        EXPECT_EQ(t.rate_intra_qp_offset, r.intra_off) << r.what;
        EXPECT_EQ(t.rate_intra_bits_factor, r.intra_bits) << r.what;
        EXPECT_EQ(t.rate_gain_q10, r.gain) << r.what;
        EXPECT_EQ(t.rate_model_q10, r.model) << r.what;
        EXPECT_EQ(t.rate_mode, r.rate_mode) << r.what;
        // Bit 3 (rate at the source's) joins for camera and screen layers in device mode or with tool bit 1.
        const uint32_t at_source = r.profile != 2 && ((r.mode & 0xFF) == 0 || r.tools_flag & 2) ? 8u : 0u;
        EXPECT_EQ(t.rate_flags, r.flags | at_source) << r.what;
        EXPECT_EQ(t.rate_min_frame_rate_q10, 30 * 1024) << r.what;
        // The core's words.
        const auto& w = st.core.layer;
        EXPECT_EQ(w.ratectrl_mode, r.bitrate > 0 ? r.rate_mode : 0) << r.what;
        EXPECT_EQ(w.bitrate, uint32_t(r.bitrate)) << r.what;
        EXPECT_EQ(w.max_qp_offset, r.max_off) << r.what;
        EXPECT_EQ(w.intra_qp_offset, r.intra_off) << r.what;
        EXPECT_EQ(w.ratectrl_flags, t.rate_flags) << r.what;
        EXPECT_EQ(w.max_frame_rate, 30u * 1024u) << r.what;
        EXPECT_EQ(w.max_qp_override, r.roi ? 40 : -1) << r.what;
        EXPECT_EQ(w.min_qp_override, r.roi ? 20 : -1) << r.what;
        EXPECT_EQ(st.core.qp, r.bitrate > 0 ? 26 : 28) << r.what;
    }
    // Fixed timing: the virtual-clock flag, no frame skipping.
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 180);
    s.layer(0).bitrate = 500000;
    s.layer(0).fixqp = -1;
    auto c = Applied(&s, 0, Machine{}, 1);
    EXPECT_EQ(c->layer_state(0).tools.rate_flags, 4u);
}

}  // namespace

namespace {

// The screen profiles' layers are configured for the screen-content core:
// its switch, the IDR re-encoding of the desktop profile in the conference
// modes, and long-term references in the slots the short-term ones leave
// (one per temporal layer), renewed every 8 reference pictures; a layer
// whose slots the core cannot share among its temporal layers (the base
// layer needs two) keeps short-term references only. Camera layers keep
// the plain core's single long-term index.
TEST(EncoderToolSelection, ScreenLayersAreConfiguredForTheScreenContentCore) {
    struct Row {
        const char* what;
        int32_t profile, refs, temporal;
        int32_t screen, idr_reencode, long_term, long_term_count, long_term_period;
    };
    const Row rows[] = {
        {"camera", 0, 3, 1, 0, 0, 1, 1, 30},
        {"screen desktop, three references", 4, 3, 1, 1, 1, 1, 2, 8},
        {"screen mobile, three references", 5, 3, 1, 1, 0, 1, 2, 8},
        {"screen desktop, six references, two temporal layers", 4, 6, 2, 1, 1, 1, 4, 8},
        {"screen desktop, four references, two temporal layers", 4, 4, 2, 1, 1, 0, 2, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 240);
        s.layer(0).long_term_ref_enabled = 1;
        s.layer(0).ref_frame_num = r.refs;
        if (r.profile >= 4) {
            s.layer(0).temporal_layer_num = r.temporal;
            for (int32_t k = 0; k < r.temporal; ++k) s.layer(0).temporal_values[k] = 30.0f / float(r.temporal - k);
        }
        auto c = Applied(&s, r.profile);
        const ns_codec::rvcEncLayerState& st = c->layer_state(0);
        ASSERT_EQ(st.ref_count, r.refs) << r.what;
        ASSERT_EQ(st.temporal_count, r.temporal) << r.what;
        EXPECT_EQ(st.core.screen_content, r.screen) << r.what;
        EXPECT_EQ(st.core.idr_reencode, r.idr_reencode) << r.what;
        EXPECT_EQ(st.core.long_term, r.long_term) << r.what;
        EXPECT_EQ(st.core.long_term_count, r.long_term_count) << r.what;
        EXPECT_EQ(st.core.long_term_period, r.long_term_period) << r.what;
    }
}

}  // namespace
