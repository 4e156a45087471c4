// The encode configuration's settings derivation as a table of inputs and the
// words they give: the geometry factors of the sequence header, each layer's
// mode flags, temporal, reference and long-term words; and the configuration's
// hooks of the front end's controls (hardware status, output records, the
// reported layer value, the transcoder helper).
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/enc_core/enc_cost_tables.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncLayerDerived;
using ns_codec::rvcEncSettingsStore;

// Values worked out by hand from the rules: the factor is that of the side
// whose ratio is smaller (h x W < H x w: the height's), 65536 when that side
// is already equal; the scaled source (rounded, made even) misses the
// layer's even size inside the same 16-aligned size, or meets it while a
// source side already has the layer's 16-aligned size.
TEST(EncoderSettingsDerivation, ScaleFactorAndScaledMismatch) {
    const struct {
        int32_t a, b, w, h;
        int32_t scale, mismatch;
    } rows[] = {
        {1280, 720, 640, 360, 32768, 0},    // equal ratios: the width's, 640 / 1280
        {1920, 1080, 1280, 720, 43690, 0},  // 1280 x 65536 / 1920, truncated; scaled exactly to 1280x720
        {640, 480, 1280, 720, 98304, 0},    // relatively taller: 720 / 480
        {1280, 720, 1280, 1000, 65536, 0},  // the deciding widths are equal
        {720, 1280, 1280, 720, 36864, 0},   // portrait into landscape: 720 / 1280
        {1276, 718, 1280, 720, 65718, 0},   // the same 16-aligned size: no mismatch
        {1262, 712, 1280, 720, 66272, 1},   // the width scales to 1276, inside 1280's 16-aligned size
        {1272, 560, 1280, 564, 65948, 1},   // scaled exactly, and 1272 is 1280 when 16-aligned
        {1280, 700, 1280, 720, 65536, 0},   // 700 stays 700: another 16-aligned height
        {64, 64, 320, 240, 245760, 0},      // 240 / 64
    };
    for (const auto& r : rows) {
        const int32_t scale = rvcCEncodeConfig::ScaleFactor16(r.a, r.b, r.w, r.h);
        EXPECT_EQ(scale, r.scale) << r.a << "x" << r.b << " -> " << r.w << "x" << r.h;
        EXPECT_EQ(rvcCEncodeConfig::ScaledSizeMismatch(r.a, r.b, r.w, r.h, scale), r.mismatch)
            << r.a << "x" << r.b << " -> " << r.w << "x" << r.h;
    }
}

std::unique_ptr<rvcCEncodeConfig> Applied(rvcEncSettingsStore* s, int32_t profile, int32_t fixed_timing) {
    enc_front_test::ConfigSetup setup;
    setup.platform.brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    setup.fixed_timing = fixed_timing;
    return enc_front_test::CheckedAppliedConfig(s, profile, setup);
}

// Each input combination gives fixed words. Layers are 320x240 at 30
// pictures a second (SetLayer: Main, one temporal layer, constant QP).
TEST(EncoderSettingsDerivation, LayerWordsByInputs) {
    struct Row {
        const char* what;
        int32_t profile;
        uint16_t connect_mode;
        int32_t fixed_timing;
        int32_t tools_flag, ref_frame_num, single_ref, ltr, temporal;
        float rate0, rate1;  // the rate list (0: none)
        // Expected.
        int32_t multi_conn, device_mode, conference_or_variant4, multi_mode, conf_tools, tool_bit1, not_screen;
        int32_t ref_count, ref_option, active_refs, ref_multi, multi_ref_lists;
        int32_t ltr_enabled, ltr_slot, ltr_interval;
        int32_t rates1024_0, rates1024_1;
    };
    const Row rows[] = {
        // Camera point to point, one reference: conference flags, one active reference, no long-term.
        {"camera p2p",
         0,
         2,
         0,
         0,
         1,
         1,
         0,
         1,
         0,
         0,  //
         1,
         0,
         1,
         1,
         0,
         0,
         1,
         1,
         1,
         1,
         1,
         0,
         0,
         -1,
         0,
         0,
         0},
        // Tool bit 1 switches the conference tools on.
        {"camera p2p tool bit 1",
         0,
         2,
         0,
         2,
         1,
         1,
         0,
         1,
         0,
         0,  //
         1,
         0,
         1,
         1,
         1,
         1,
         1,
         1,
         1,
         1,
         1,
         0,
         0,
         -1,
         0,
         0,
         0},
        // Fixed timing: neither the multi-connection flag nor the conference tools.
        {"camera p2p fixed timing",
         0,
         2,
         1,
         2,
         1,
         1,
         0,
         1,
         0,
         0,  //
         0,
         0,
         1,
         1,
         0,
         1,
         1,
         1,
         1,
         1,
         1,
         0,
         0,
         -1,
         0,
         0,
         0},
        // Multipoint without a rate list caps 4 references at 2 (camera
        // profiles code with one reference list and no long-term references there).
        {"camera multipoint",
         0,
         3,
         0,
         0,
         4,
         1,
         0,
         2,
         0,
         0,  //
         1,
         0,
         1,
         1,
         0,
         0,
         1,
         2,
         1,
         1,
         1,
         0,
         0,
         -1,
         0,
         0,
         0},
        // Point to point without a rate list keeps 4 references (cap 5); two
        // temporal layers: m = 2, o = 4 - 1, slot min(3, 3) - 1 = 2, interval
        // 2 x floor(30 x 750 / 2 / 1000 + 0.5) = 22.
        {"camera p2p long-term",
         0,
         2,
         0,
         0,
         4,
         1,
         1,
         2,
         0,
         0,  //
         1,
         0,
         1,
         1,
         0,
         0,
         1,
         4,
         1,
         1,
         1,
         0,
         1,
         2,
         22,
         0,
         0},
        // A movie layer with a rate list (15, 30; camera layers take none):
        // slot 2 in mode 2, interval floor((0.75 x 15 + 0.5) x 30 / 15) = 23;
        // rates x 1024.
        {"movie p2p rate list",
         2,
         2,
         0,
         0,
         4,
         1,
         1,
         2,
         15,
         30,  //
         1,
         0,
         1,
         1,
         1,
         0,
         1,
         4,
         1,
         1,
         1,
         0,
         1,
         2,
         23,
         15360,
         30720},
        // A movie profile in point to point has the conference tools without tool bit 1.
        {"movie p2p", 2, 2, 0, 0, 1, 1, 0, 1, 0, 0,  //
         1,           0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, -1, 0, 0, 0},
        // Screen: 3 references in several lists, one temporal layer: slot 3 - 1 - 1 = 1, every 8 pictures.
        {"screen p2p",
         4,
         2,
         0,
         0,
         3,
         0,
         1,
         1,
         30,
         0,  //
         1,
         0,
         1,
         1,
         1,
         0,
         0,
         3,
         1,
         3,
         1,
         1,
         1,
         1,
         8,
         30720,
         0},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 240);
        s.get().connect_mode = r.connect_mode;
        auto& l = s.layer(0);
        l.tools_control_flag = r.tools_flag;
        l.ref_frame_num = static_cast<uint8_t>(r.ref_frame_num);
        l.single_ref_used = r.single_ref;
        l.long_term_ref_enabled = r.ltr;
        l.temporal_layer_num = static_cast<uint8_t>(r.temporal);
        l.temporal_values[0] = r.rate0;
        l.temporal_values[1] = r.rate1;
        auto c = Applied(&s, r.profile, r.fixed_timing);
        const auto& st = c->layer_state(0);
        const rvcEncLayerDerived& d = st.tools.derived;
        EXPECT_EQ(d.enabled, 1) << r.what;
        EXPECT_EQ(d.multi_conn, r.multi_conn) << r.what;
        EXPECT_EQ(d.device_mode, r.device_mode) << r.what;
        EXPECT_EQ(d.conference_or_variant4, r.conference_or_variant4) << r.what;
        EXPECT_EQ(d.multi_mode, r.multi_mode) << r.what;
        EXPECT_EQ(d.conf_tools, r.conf_tools) << r.what;
        EXPECT_EQ(d.tool_bit1, r.tool_bit1) << r.what;
        EXPECT_EQ(d.not_screen, r.not_screen) << r.what;
        EXPECT_EQ(st.ref_count, r.ref_count) << r.what;
        EXPECT_EQ(d.ref_option, r.ref_option) << r.what;
        EXPECT_EQ(d.active_refs, r.active_refs) << r.what;
        EXPECT_EQ(d.ref_multi, r.ref_multi) << r.what;
        EXPECT_EQ(d.multi_ref_lists, r.multi_ref_lists) << r.what;
        EXPECT_EQ(d.ltr_enabled, r.ltr_enabled) << r.what;
        EXPECT_EQ(d.ltr_slot, r.ltr_slot) << r.what;
        EXPECT_EQ(d.ltr_interval, r.ltr_interval) << r.what;
        EXPECT_EQ(d.temporal_frame_rates[0], r.rates1024_0) << r.what;
        EXPECT_EQ(d.temporal_frame_rates[1], r.rates1024_1) << r.what;
        EXPECT_EQ(d.temporal_frame_rates[2], 0) << r.what;
        EXPECT_EQ(d.frame_rate_int, 30) << r.what;
        // Geometry: the 64x64 source, the layer's even and aligned sizes, and
        // the header's fit of the source into the (only, so last) layer.
        EXPECT_EQ(d.source_width, 64) << r.what;
        EXPECT_EQ(d.width, 320) << r.what;
        EXPECT_EQ(d.height_aligned, 240) << r.what;
        EXPECT_EQ(d.scale_to_top, 65536) << r.what;
        const auto& q = c->sequence_tools();
        EXPECT_EQ(q.source_scale, 245760) << r.what;
        EXPECT_EQ(q.top_width, 320) << r.what;
        EXPECT_EQ(q.top_height_aligned, 240) << r.what;
        EXPECT_EQ(q.color_convert, 2) << r.what;
    }
}

// Recording mode: the reference option follows layer 0's profile index
// (Baseline: 0; recording takes Baseline or High).
TEST(EncoderSettingsDerivation, RecordingModeReferenceWords) {
    for (const int32_t profile_idx : {0, 2}) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 240);
        s.get().connect_mode = 0x2001;
        s.layer(0).profile_idx = static_cast<uint8_t>(profile_idx);
        s.layer(0).ref_frame_num = 4;
        auto c = Applied(&s, 0, 0);
        const rvcEncLayerDerived& d = c->layer_state(0).tools.derived;
        EXPECT_EQ(d.ref_option, profile_idx != 0 ? 1 : 0) << profile_idx;
        EXPECT_EQ(d.ref_multi, 0);
        EXPECT_EQ(d.multi_conn, 0);
        EXPECT_EQ(d.active_refs, 1);
    }
}

// A picture's regions of interest are usable by the layers only while timing
// is by the clock; a picture without them leaves every layer without.
TEST(EncoderSettingsDerivation, RegionsUsablePerPicture) {
    for (const int32_t fixed_timing : {0, 1}) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 240);
        auto c = Applied(&s, 0, fixed_timing);
        EXPECT_EQ(c->layer_state(0).tools.derived.regions_usable, 0);
        std::vector<uint8_t> frame(64 * 64 * 3 / 2);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncRoiBoxes boxes;
        boxes.count = 1;
        boxes.boxes[0][2] = boxes.boxes[0][3] = 0.5f;
        in.side.roi = &boxes;
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
        ASSERT_EQ(c->ApplySettings(), 0);
        EXPECT_EQ(c->layer_state(0).tools.derived.regions_usable, fixed_timing ? 0 : 1);
        c->ClearFrameInput();
        in.side.roi = nullptr;
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
        ASSERT_EQ(c->ApplySettings(), 0);
        EXPECT_EQ(c->layer_state(0).tools.derived.regions_usable, 0);
    }
}

// Movie and screen inputs: region mode 1 converts only the rectangles
// (ColorConvert 1) and a change of the mode marks the layout changed until
// the picture is coded; camera profiles always convert the whole picture.
TEST(EncoderSettingsDerivation, RegionModeGivesConversionAndLayoutChange) {
    struct Step {
        int32_t mode;
        int32_t color_convert, layout_changed;
    };
    const Step movie_steps[] = {{0, 2, 0}, {1, 1, 1}, {1, 1, 0}, {0, 2, 1}, {0, 2, 0}};
    const Step camera_steps[] = {{0, 2, 0}, {0, 2, 0}};
    for (const int32_t profile : {0, 2, 4}) {
        rvcEncSettingsStore s;
        if (profile == 4) {
            enc_front_test::ScreenPointToPoint(&s, 64, 64);
        } else {
            enc_front_test::PointToPoint(&s, 64, 64);
        }
        auto c = Applied(&s, profile, 0);
        c->CommitPicture();
        std::vector<uint8_t> frame(64 * 64 * 3 / 2);
        ns_util::rvcEncRect rect{0, 0, 16, 16};
        const bool camera = profile == 0;
        const Step* steps = camera ? camera_steps : movie_steps;
        const size_t count = camera ? std::size(camera_steps) : std::size(movie_steps);
        for (size_t i = 0; i < count; ++i) {
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
            in.side.region_mode = steps[i].mode;
            if (!camera) {
                in.side.regions = &rect;
                in.side.region_count = 1;
            }
            c->ClearFrameInput();
            ASSERT_EQ(c->PrepareFrame(&in.desc), 0) << profile << " step " << i;
            ASSERT_EQ(c->ApplySettings(), 0) << profile << " step " << i;
            EXPECT_EQ(c->sequence_tools().color_convert, steps[i].color_convert) << profile << " step " << i;
            EXPECT_EQ(c->sequence_tools().layout_changed, steps[i].layout_changed) << profile << " step " << i;
            c->CommitPicture();
            EXPECT_EQ(c->sequence_tools().layout_changed, 0) << profile << " step " << i;
        }
    }
}

// What the derivation reads outside the settings record also derives
// again when it changes: the rotation of the input and the connect
// variants split out of the record.
TEST(EncoderSettingsDerivation, RotationAndVariantChangesDeriveAgain) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 240);
    auto c = Applied(&s, 0, 0);
    std::vector<uint8_t> frame(64 * 48 * 3 / 2);
    struct Row {
        const char* what;
        int32_t rotation;
        uint16_t connect_mode;
        int32_t rotate, source_scale, color_adapt;
    };
    // A 64x48 source into 320x240: 240 x 65536 / 48 (turned: 48x64, 240 / 64).
    const Row rows[] = {
        {"upright", 0, 0x0002, 0, 327680, 0},
        {"a quarter turn", 1, 0x0002, 1, 245760, 0},
        {"half a turn", 2, 0x0002, 1, 327680, 0},
        {"link variant 3", 2, 0x0302, 1, 327680, 1},
        {"link variant 0 again", 0, 0x0002, 0, 327680, 0},
    };
    for (const Row& r : rows) {
        s.get().connect_mode = r.connect_mode;
        ASSERT_EQ(c->SetSettings(&s.get()), 0) << r.what;
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 48, ns_util::VIDEOFMT_I420);
        in.side.rotation = r.rotation;
        c->ClearFrameInput();
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0) << r.what;
        ASSERT_EQ(c->ApplySettings(), 0) << r.what;
        c->CommitPicture();
        EXPECT_EQ(c->sequence_tools().rotate, r.rotate) << r.what;
        EXPECT_EQ(c->sequence_tools().source_scale, r.source_scale) << r.what;
        EXPECT_EQ(c->sequence_tools().color_adapt, r.color_adapt) << r.what;
        EXPECT_EQ(c->layer_state(0).tools.derived.full_range, r.color_adapt) << r.what;
    }
}

// Every layer's block points at the configuration's one set of cost
// tables (made with the first derivation) and carries the fixed words.
TEST(EncoderSettingsDerivation, CostTablesAndFixedWords) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = 2;
    enc_front_test::SetLayer(&s.layer(0), 320, 240, 30.0f);
    enc_front_test::SetLayer(&s.layer(1), 640, 480, 30.0f);
    auto c = Applied(&s, 0, 0);
    ASSERT_EQ(c->software_layer_present(), 1);
    const ns_codec::rvcEncLayerTools& a = c->layer_state(0).tools;
    const ns_codec::rvcEncLayerTools& b = c->layer_state(1).tools;
    ASSERT_NE(a.cost_tables, nullptr);
    EXPECT_EQ(a.cost_tables, b.cost_tables);
    EXPECT_EQ(a.cost_tables_me, a.cost_tables->mv);
    EXPECT_EQ(a.cost_table_size, ns_avc::kEncMvCostRange);
    // The motion cost of a difference of 0 is 1 bit at lambda 1 (QP 0).
    EXPECT_EQ(a.cost_tables_me->rows[0][0], 1);
    const int32_t log2_words[3] = {4, 2, 4};
    const int32_t search_words[6] = {4, 4, 2, 4, 4, 2};
    for (const ns_codec::rvcEncLayerTools* t : {&a, &b}) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(t->log2_words[k], log2_words[k]);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(t->search_words[k], search_words[k]);
    }
}

// The hooks of the front end's controls on the configuration.
TEST(EncoderSettingsDerivation, ControlHooks) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 240);
    auto c = Applied(&s, 0, 0);
    // No hardware picture yet: {1, 0, 0}. A failed one leaves {probing, 1, 0}.
    int32_t triple[3] = {7, 7, 7};
    c->GetHwStatus(triple);
    EXPECT_EQ(triple[0], 1);
    EXPECT_EQ(triple[1], 0);
    EXPECT_EQ(triple[2], 0);
    c->RecordHwStatus(0, static_cast<ns_util::rvcResult>(0xFF64FFF0u));
    c->GetHwStatus(triple);
    EXPECT_EQ(triple[0], 0);  // no manager: not initialising
    EXPECT_EQ(triple[1], 1);
    EXPECT_EQ(triple[2], 0);
    // Output records: base + k until the frame input is cleared.
    ns_util::rvcEncAccessUnit units[5];
    c->SetLayerOutputRecords(units);
    for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(c->LayerOutputRecord(k), &units[k]);
    EXPECT_EQ(c->LayerOutputRecord(5), nullptr);
    c->ClearFrameInput();
    for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(c->LayerOutputRecord(k), nullptr);
    // The reported value of the largest layer (1 until a picture reports one).
    EXPECT_EQ(c->GetLayerValue(), 1);
    c->OnLayerEncoded(0, 1, 0, 2, 5);
    EXPECT_EQ(c->GetLayerValue(), 5);
    // The helper makes the configuration initialised; dropping it ends that.
    EXPECT_TRUE(c->initialised());
    c->DestroyTrcHelper();
    EXPECT_FALSE(c->initialised());
    EXPECT_EQ(c->transcoder_input(), nullptr);
    EXPECT_EQ(c->CreateTrcHelper(), 0);
    EXPECT_TRUE(c->initialised());
}

}  // namespace
