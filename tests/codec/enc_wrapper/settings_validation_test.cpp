// Settings validation of the encode configuration: one case per failure kind
// (-72 .. -91) and the edge cases of the layer rules, the parameter record's
// copy and comparison, and the platform facts from injected brands.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncSettingsStore;
using ns_util::rvcResult;

// Brings a result down to the form the tables use: 0 for success, otherwise the kind with a minus
// sign, so a kind of 72 is compared as -72. The rest of the result word is dropped, which keeps
// the tables independent of it.
int32_t KindOf(rvcResult r) { return r == 0 ? 0 : -static_cast<int32_t>(ns_util::rvcKindOf(r)); }

// Builds a configuration on an injected core count and brand instead of the machine's own, so
// thread and CPU facts do not vary with the host. The creation check is an EXPECT because gtest's
// ASSERT forms return without a value and cannot stand in a function that returns one; a failed
// creation is reported and the pointer is still handed back.
std::unique_ptr<rvcCEncodeConfig> Config(int32_t profile, int32_t cores = 4, const char* brand = "") {
    ns_codec::rvcEncPlatform p;
    p.cores = cores;
    p.brand = brand;
    rvcResult r = 0;
    std::unique_ptr<rvcCEncodeConfig> c(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, p));
    EXPECT_EQ(r, 0);
    return c;
}

// One edit to a record that is otherwise accepted, and the kind it must give (0: accepted). An
// edit that breaks two rules at once would make the result depend on the order of the checks.
struct Case {
    const char* what;
    int32_t profile;
    std::function<void(rvcEncSettingsStore*)> edit;
    int32_t kind;
};

// A camera point-to-point layer of 640x360 unless the case edits it.
int32_t Validate(const Case& c) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 640, 360);
    if (c.profile >= 2) {
        // Source level 0 is refused for a movie profile (-76 in the table below), so the base
        // record gets 1 before the case's own edit.
        s.get().source_level = 1;
    }
    if (c.profile >= 4) {
        // A screen layer is refused without a rate list (-84) and without long-term references
        // (-88); both are filled in here so that a screen case fails for its own edit.
        s.layer(0).temporal_values[0] = 30.0f;
        s.layer(0).long_term_ref_enabled = 1;
        s.layer(0).ref_frame_num = 3;
    }
    // The edit runs after the profile's adjustments, so a case can take one of them back: "screen
    // without a rate list" sets the rate just written to 30 to 0 again.
    c.edit(&s);
    // A new configuration for each case: nothing accepted or refused earlier can influence the
    // result.
    auto cfg = Config(c.profile);
    return KindOf(cfg->SetSettings(&s.get()));
}

// Turns a record into a device mode one. The level has to be explicit there, since -1 (automatic)
// gives -82; index 16 is accepted and 17 is not. Callers that want another mode or level must
// write it after this call, which overwrites both fields.
void Device(rvcEncSettingsStore* s) {
    s->get().connect_mode = 0x3000;
    s->layer(0).level_idx = 16;
}

// Walks the kinds in order from -72 to -91 around one valid record. Where a rule concerns a
// combination, the edit sets several fields, because one of them alone would not express the
// conflict.
TEST(EncoderSettingsValidation, OneCasePerKind) {
    const Case cases[] = {
        {"valid", 0, [](rvcEncSettingsStore*) {}, 0},
        {"mode 4", 0, [](rvcEncSettingsStore* s) { s->get().connect_mode = 4; }, -72},
        {"movie in device mode", 2, [](rvcEncSettingsStore* s) { Device(s); }, -72},
        {"screen multipoint", 4, [](rvcEncSettingsStore* s) { s->get().connect_mode = 3; }, -72},
        {"variants mixed", 0, [](rvcEncSettingsStore* s) { s->get().connect_mode = 0x1302; }, -72},
        {"device variant 2", 0,
         [](rvcEncSettingsStore* s) {
             // Device first, then the mode: the case keeps level index 16 but replaces 0x3000 by
             // 0x2000. In the other order Device would put 0x3000 back and the variant would not
             // be tested.
             Device(s);
             s->get().connect_mode = 0x2000;
         },
         -72},
        {"codec mode 4", 0, [](rvcEncSettingsStore* s) { s->layer(0).codec_mode = 4; }, -73},
        {"codec type 1", 0, [](rvcEncSettingsStore* s) { s->layer(0).codec_mode = 0x100; }, -73},
        {"wavefront on a screen", 4, [](rvcEncSettingsStore* s) { s->layer(0).codec_mode = 1; }, -73},
        {"direct without link variant 3", 0, [](rvcEncSettingsStore* s) { s->layer(0).codec_mode = 3; }, -73},
        {"preproc 0", 0, [](rvcEncSettingsStore* s) { s->get().preproc_level = 0; }, -74},
        {"movie preproc 1", 2, [](rvcEncSettingsStore* s) { s->get().preproc_level = 1; }, -74},
        {"source level 3", 0, [](rvcEncSettingsStore* s) { s->get().source_level = 3; }, -76},
        {"processed without flag", 0, [](rvcEncSettingsStore* s) { s->get().source_level = 2; }, -76},
        {"movie low quality", 2, [](rvcEncSettingsStore* s) { s->get().source_level = 0; }, -76},
        {"two layers point to point", 0,
         [](rvcEncSettingsStore* s) {
             // The second layer is filled with a usable size and rate, so the refusal is about two
             // layers in point to point and not about an unset layer.
             s->get().spatial_layer_num = 2;
             enc_front_test::SetLayer(&s->layer(1), 320, 180, 30.0f);
         },
         -77},
        {"odd height", 0, [](rvcEncSettingsStore* s) { s->layer(0).target_height = 361; }, -78},
        {"qos 0 on a screen", 4, [](rvcEncSettingsStore* s) { s->layer(0).qos_level = 0; }, -79},
        {"complexity 1 on a screen", 4, [](rvcEncSettingsStore* s) { s->layer(0).complexity_level = 1; }, -80},
        {"profile index 3", 0, [](rvcEncSettingsStore* s) { s->layer(0).profile_idx = 3; }, -81},
        {"level index 17", 0, [](rvcEncSettingsStore* s) { s->layer(0).level_idx = 17; }, -82},
        {"device mode automatic level", 0,
         [](rvcEncSettingsStore* s) {
             // Device writes level index 16, so the automatic level has to be set after it.
             Device(s);
             s->layer(0).level_idx = -1;
         },
         -82},
        {"no references", 0, [](rvcEncSettingsStore* s) { s->layer(0).ref_frame_num = 0; }, -83},
        {"17 references", 0, [](rvcEncSettingsStore* s) { s->layer(0).ref_frame_num = 17; }, -83},
        {"temporal 4", 0, [](rvcEncSettingsStore* s) { s->layer(0).temporal_layer_num = 4; }, -84},
        {"camera with a rate list", 0, [](rvcEncSettingsStore* s) { s->layer(0).temporal_values[0] = 30.0f; }, -84},
        {"screen without a rate list", 4, [](rvcEncSettingsStore* s) { s->layer(0).temporal_values[0] = 0.0f; }, -84},
        {"rate above source", 0, [](rvcEncSettingsStore* s) { s->layer(0).frame_rate = 31.0f; }, -85},
        {"minimum above source", 0, [](rvcEncSettingsStore* s) { s->get().min_frame_rate = 31.0f; }, -85},
        {"cabac on baseline", 0,
         [](rvcEncSettingsStore* s) {
             // The field is not the H.264 entropy_coding_mode_flag, where 1 means CABAC: here 0 is
             // the value refused together with Baseline, the profile that has no CABAC.
             s->layer(0).profile_idx = 0;
             s->layer(0).entropy_coding_mode = 0;
         },
         -86},
        {"entropy 2", 0, [](rvcEncSettingsStore* s) { s->layer(0).entropy_coding_mode = 2; }, -86},
        {"random access type 2", 0, [](rvcEncSettingsStore* s) { s->layer(0).ra_type = 2; }, -87},
        {"random access period -1", 0, [](rvcEncSettingsStore* s) { s->layer(0).ra_period = -1; }, -87},
        {"random access qp 52", 0, [](rvcEncSettingsStore* s) { s->layer(0).ra_fixqp = 52; }, -87},
        {"camera period with type 1", 0,
         [](rvcEncSettingsStore* s) {
             s->layer(0).ra_period = 2;
             s->layer(0).ra_type = 1;
         },
         -87},
        {"one reference, several lists", 0, [](rvcEncSettingsStore* s) { s->layer(0).single_ref_used = 0; }, -88},
        {"screen without long-term", 4, [](rvcEncSettingsStore* s) { s->layer(0).long_term_ref_enabled = 0; }, -88},
        {"bitrate with qp", 0, [](rvcEncSettingsStore* s) { s->layer(0).bitrate = 500; }, -89},
        {"no bitrate, no qp", 0, [](rvcEncSettingsStore* s) { s->layer(0).fixqp = -1; }, -89},
        {"negative bitrate", 0,
         [](rvcEncSettingsStore* s) {
             // A bitrate beside a fixed QP also gives -89, so the QP is switched off to leave the
             // negative number as the thing being judged.
             s->layer(0).bitrate = -5;
             s->layer(0).fixqp = -1;
         },
         -89},
        {"capability outside device mode", 0, [](rvcEncSettingsStore* s) { s->layer(0).custom_max_mbps = 10; }, -90},
        {"tool bit 2 on a camera", 0, [](rvcEncSettingsStore* s) { s->layer(0).tools_control_flag = 4; }, -90},
        {"static rate without custom rate", 0,
         [](rvcEncSettingsStore* s) {
             // A capability word outside device mode gives the same -90, so the record enters
             // device mode first; the -90 then belongs to the static rate standing without
             // custom_max_mbps.
             Device(s);
             s->layer(0).max_static_mbps = 5000000;
         },
         -90},
        {"slices and bytes", 0,
         [](rvcEncSettingsStore* s) {
             s->layer(0).slice_num = 2;
             s->layer(0).slice_bytes = 1000;
         },
         -91},
        {"nine threads", 0, [](rvcEncSettingsStore* s) { s->layer(0).thread_num = 9; }, -91},
        {"wavefront with slice bytes", 0,
         [](rvcEncSettingsStore* s) {
             // Codec mode 1 gives -73 on a screen layer. On this camera layer the expected kind is
             // -91, so it is the pairing with a byte limit per slice that is refused, not the
             // codec mode.
             s->layer(0).codec_mode = 1;
             s->layer(0).slice_bytes = 1000;
         },
         -91},
    };
    // EXPECT rather than ASSERT, so one wrong kind does not hide the cases after it; the case's
    // name identifies it in the output.
    for (const Case& c : cases) EXPECT_EQ(Validate(c), c.kind) << c.what;
}

// Multipoint has its own size limits: a single 4096x2160 layer is refused here with -78, although
// device mode takes 4096x2304 in the next test. Growing sizes from 320x240 to 640x480, or over
// three layers up to 1280x720, pass.
TEST(EncoderSettingsValidation, MultipointSlots) {
    struct Row {
        std::vector<std::pair<int32_t, int32_t>> sizes;
        int32_t kind;
    };
    const Row rows[] = {
        {{{320, 240}, {640, 480}}, 0},
        {{{320, 180}, {640, 360}, {1280, 720}}, 0},
        {{{4096, 2160}}, -78},
        {{{1280, 720}, {3840, 2160}, {640, 480}}, -78},
        {{{64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}}, -77},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        s.get().connect_mode = 3;
        s.get().spatial_layer_num = static_cast<int32_t>(r.sizes.size());
        // The store is filled for five layers at most. The row with six sizes therefore writes
        // five of them and announces six in spatial_layer_num; the count alone has to be refused
        // (-77) before a sixth layer is read.
        for (size_t i = 0; i < r.sizes.size() && i < 5; ++i)
            enc_front_test::SetLayer(&s.layer(int32_t(i)), r.sizes[i].first, r.sizes[i].second, 30.0f);
        auto cfg = Config(0);
        EXPECT_EQ(KindOf(cfg->SetSettings(&s.get())), r.kind) << r.sizes.size() << " " << r.sizes[0].first;
    }
}

// Device() sets level index 16, level 5.2 in the table where row 9 is 3.1 and row 11 is 4.0. Its
// frame limit is 36864 macroblocks: 4096x2304 is 256 x 144 = 36864 and just fits, 4112x2304 is 257
// x 144 = 37008 and does not. Tool bit 0 lets 8192x4320 through, which is refused without it.
TEST(EncoderSettingsValidation, DeviceModeLevelSizeLimits) {
    struct Row {
        int32_t w, h, tools, kind;
    };
    const Row rows[] = {
        {4096, 2304, 0, 0}, {4112, 2304, 0, -78}, {8192, 4320, 0, -78}, {8192, 4320, 1, 0},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, r.w, r.h);
        Device(&s);
        s.layer(0).tools_control_flag = r.tools;
        auto cfg = Config(0);
        EXPECT_EQ(KindOf(cfg->SetSettings(&s.get())), r.kind) << r.w << "x" << r.h << " tools " << r.tools;
    }
}

// Three temporal layers need 2 references; long-term references raise that to 3, and tool bit 1 on
// top makes 3 too few as well. A shortage is refused with -83 and not repaired by lowering the
// layer count, unlike the DPB shortage of the next test.
TEST(EncoderSettingsValidation, ReferenceNeedsOfTemporalLayers) {
    struct Row {
        int32_t temporal, ltr, refs, tools, kind;
    };
    const Row rows[] = {
        {3, 0, 1, 0, -83}, {3, 0, 2, 0, 0}, {3, 1, 2, 0, -83}, {3, 1, 3, 0, 0}, {3, 1, 3, 2, -83},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 640, 360);
        s.layer(0).temporal_layer_num = static_cast<int8_t>(r.temporal);
        s.layer(0).long_term_ref_enabled = r.ltr;
        s.layer(0).ref_frame_num = static_cast<uint8_t>(r.refs);
        s.layer(0).tools_control_flag = r.tools;
        auto cfg = Config(0);
        EXPECT_EQ(KindOf(cfg->SetSettings(&s.get())), r.kind) << r.temporal << " " << r.ltr << " " << r.refs;
    }
}

TEST(EncoderSettingsValidation, ScreenDpbReducesTemporalLayers) {
    // 1280x720 at level 3.1 (row 9): 18000 / 3600 = 5 frames; at 4.0 (row 11): 32768 / 3600 = 9.
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 1280, 720);
    s.layer(0).level_idx = 9;
    s.layer(0).temporal_layer_num = 3;
    // The rates rise from the base layer to the full rate. The reduction relies on that order,
    // since it drops entries from the front of the list.
    s.layer(0).temporal_values[0] = 7.5f;
    s.layer(0).temporal_values[1] = 15.0f;
    s.layer(0).temporal_values[2] = 30.0f;
    s.layer(0).long_term_ref_enabled = 1;
    s.layer(0).ref_frame_num = 5;
    auto cfg = Config(4);
    // Three temporal layers do not fit this DPB, yet the record is accepted: the configuration
    // lowers the count in its own copy instead of refusing.
    ASSERT_EQ(cfg->SetSettings(&s.get()), 0);
    EXPECT_EQ(cfg->max_dpb_frames(0), 5);
    // 3 + 3 + 1 > 5 and 2 + 3 + 1 > 5: down to one layer, long-term kept (DPB 5 >= 3).
    EXPECT_EQ(cfg->layer_settings(0).temporal_layer_num, 1);
    // The surviving layer takes the highest rate, not the first entry: 7.5 and 15 are dropped and
    // 30 moves to index 0, so the picture rate stays the same while the number of layers falls.
    EXPECT_FLOAT_EQ(cfg->layer_settings(0).temporal_values[0], 30.0f);
    EXPECT_EQ(cfg->layer_settings(0).long_term_ref_enabled, 1);
    // The caller's record is untouched.
    EXPECT_EQ(s.layer(0).temporal_layer_num, 3);
}

// The two DPB steps on their own: MaxDpbMbs of the published level table
// (level 3.1 row 9: 18000, level 4.0 row 11: 32768) over the layer's
// macroblocks, 1..16; the reduction only for screen layers with long-term
// references in connect modes 2 and 3.
TEST(EncoderSettingsValidation, DpbStepsOnTheirOwn) {
    struct Row {
        int32_t w, h, level_idx, dpb;
    };
    // 1280x720 is 80 x 45 = 3600 macroblocks, which gives 18000 / 3600 = 5 and 32768 / 3600 = 9.
    // 176x144 is 99, and 18000 / 99 = 181 is cut to 16. 1920x1080 counts 68 rows because 67.5 is
    // rounded up: 18000 / 8160 = 2. A width of 0 gives 0, the one result here outside 1..16, in
    // place of a division by zero.
    const Row rows[] = {{1280, 720, 9, 5}, {1280, 720, 11, 9}, {176, 144, 9, 16}, {1920, 1080, 9, 2},
                        {0, 720, 9, 0}};
    for (const Row& row : rows) {
        ns_util::rvcEncLayerSettings l;
        l.target_width = row.w;
        l.target_height = row.h;
        l.level_idx = static_cast<int8_t>(row.level_idx);
        EXPECT_EQ(rvcCEncodeConfig::ComputeMaxDpbFrames(l), row.dpb) << row.w << "x" << row.h;
    }
    float rates[5] = {7.5f, 15.0f, 30.0f, 0, 0};
    // A count of n layers stays while n + 3 + 1 fits the DPB: 5 frames leave one layer, 6 leave
    // two (2 + 3 + 1 = 6) and 10 keep all three. The last three rows each miss one condition, the
    // connect mode, the long-term references or the screen profile, and keep three layers although
    // 5 frames would not hold them.
    const struct {
        int32_t profile, mode, ltr, dpb, want_layers;
    } cases[] = {{4, 2, 1, 5, 1}, {4, 3, 1, 6, 2}, {4, 2, 1, 10, 3}, {4, 0, 1, 5, 3}, {4, 2, 0, 5, 3}, {0, 2, 1, 5, 3}};
    for (const auto& c : cases) {
        ns_util::rvcEncLayerSettings l;
        float copy[5];
        // temporal_values is a pointer and the reduction shifts the rates in place, so each case
        // works on a new copy; otherwise the next case would start from a shortened list and the
        // comparison with rates would mean nothing.
        std::copy(rates, rates + 5, copy);
        l.temporal_values = copy;
        l.temporal_layer_num = 3;
        l.long_term_ref_enabled = c.ltr;
        Config(c.profile)->ReduceTemporalLayersForDpb(&l, c.dpb, c.mode);
        EXPECT_EQ(l.temporal_layer_num, c.want_layers) << c.profile << " mode " << c.mode << " dpb " << c.dpb;
        // With three rates, index 3 - n is the first one kept when n layers remain: 30 for one
        // layer, 15 for two, and 7.5 when nothing was dropped.
        EXPECT_FLOAT_EQ(copy[0], rates[3 - c.want_layers]);
    }
}

// The same odd crop width is refused for a camera profile (-67) and accepted for a movie profile.
// In I420 two luma columns share one chroma column, so a width of 63 ends in the middle of a
// chroma sample.
TEST(EncoderSettingsValidation, FrameCropsByProfile) {
    for (int32_t profile : {0, 2}) {
        auto cfg = Config(profile);
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        if (profile == 2) s.get().source_level = 1;
        ASSERT_EQ(cfg->SetSettings(&s.get()), 0);
        // I420 takes 64 x 64 luma bytes and two chroma planes of 32 x 32: 4096 + 2048 = 6144.
        std::vector<uint8_t> frame(64 * 64 * 3 / 2);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        in.desc.cropWidth = 63;
        EXPECT_EQ(KindOf(cfg->ValidateFrameInput(&in.desc)), profile == 0 ? -67 : 0) << profile;
    }
}

// A movie layer's rectangles: region mode 0, and the first picture of mode
// 1 after mode 0, keep one rectangle, the crop's unless it has the crop's
// size; mode 1 after mode 1 keeps them as given. Each picture is applied,
// so its mode becomes the previous one.
TEST(EncoderSettingsValidation, RegionRectanglesByModeAndPreviousMode) {
    using ns_util::rvcEncRect;
    // in is what the caller passes; kept is what must be found in the caller's own array and count
    // after PrepareFrame, which writes its choice back there.
    struct Row {
        const char* what;
        int32_t mode;
        std::vector<rvcEncRect> in;
        std::vector<rvcEncRect> kept;
    };
    const rvcEncRect whole{0, 0, 64, 64};
    const rvcEncRect a{0, 0, 16, 16}, b{16, 32, 32, 16};
    // The order of the rows is part of the test, because all of them run on one configuration and
    // each picture's mode is the next row's previous mode. The same {a, b} in mode 1 becomes the
    // whole crop in the second row and stays as given in the third. Moving or inserting a row
    // changes the results expected after it.
    const Row rows[] = {
        {"mode 0, two rectangles", 0, {a, b}, {whole}}, {"mode 1 after mode 0", 1, {a, b}, {whole}},
        {"mode 1 after mode 1", 1, {a, b}, {a, b}},     {"mode 1 after mode 1, one", 1, {b}, {b}},
        {"mode 0 after mode 1", 0, {b, a}, {whole}},    {"mode 0, none", 0, {}, {}},
    };
    auto cfg = Config(2);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(cfg->SetSettings(&s.get()), 0);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    for (const Row& r : rows) {
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        // A copy, since PrepareFrame may overwrite the rectangles; the table's own entries must
        // stay as they are for the comparison.
        std::vector<rvcEncRect> rects = r.in;
        in.side.region_mode = r.mode;
        in.side.regions = rects.empty() ? nullptr : rects.data();
        in.side.region_count = static_cast<int32_t>(rects.size());
        ASSERT_EQ(cfg->PrepareFrame(&in.desc), 0) << r.what;
        // ASSERT because the loop below indexes rects by the kept count. With a wrong count the
        // comparison would read entries that were not kept.
        ASSERT_EQ(in.side.region_count, static_cast<int32_t>(r.kept.size())) << r.what;
        for (size_t i = 0; i < r.kept.size(); ++i) {
            EXPECT_EQ(rects[i].x, r.kept[i].x) << r.what;
            EXPECT_EQ(rects[i].y, r.kept[i].y) << r.what;
            EXPECT_EQ(rects[i].width, r.kept[i].width) << r.what;
            EXPECT_EQ(rects[i].height, r.kept[i].height) << r.what;
        }
        ASSERT_EQ(cfg->ApplySettings(), 0) << r.what;
        cfg->CommitPicture();
        // The input and its rectangles are locals of this iteration, so the configuration lets go
        // of the frame before they are destroyed.
        cfg->ClearFrameInput();
        EXPECT_EQ(cfg->previous_region_mode(), r.mode) << r.what;
    }
}

// SetParam 6: source rate, minimum rate, one rate per layer; the fastest
// and slowest layer follow the rates, equal rates going to the larger
// (fastest) and smaller (slowest) layer; screen layers outside device mode
// need one layer at the source rate.
TEST(EncoderSettingsValidation, FrameRatesAndTheFastestAndSlowestLayer) {
    // rates holds the source rate, the minimum rate and then one rate per layer. The fastest and
    // slowest columns are compared for accepted lists only.
    struct Row {
        const char* what;
        int32_t profile;
        std::vector<float> rates;
        int32_t kind, fastest, slowest;
    };
    // The minimum is held against the source rate and not against the layers: 30 is accepted in
    // the first row although a layer runs at 15, while 31 over a source of 30 is refused. With
    // both layers at 15 the fastest is layer 1, the larger, and the slowest is layer 0.
    const Row rows[] = {
        {"the large layer slower", 0, {30, 30, 30, 15}, 0, 0, 1},
        {"the small layer slower", 0, {30, 30, 15, 30}, 0, 1, 0},
        {"equal rates", 0, {30, 30, 15, 15}, 0, 1, 0},
        {"minimum above the source", 0, {30, 31, 30, 30}, -85, 0, 0},
        {"a layer above the source", 0, {30, 30, 31, 30}, -85, 0, 0},
        {"a layer at 0", 0, {30, 30, 0, 30}, -85, 0, 0},
        {"screen at the source rate", 4, {30, 30, 30}, 0, 0, 0},
        {"screen below the source rate", 4, {30, 30, 15}, -85, 0, 0},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        auto cfg = Config(r.profile);
        if (r.profile >= 4) {
            enc_front_test::ScreenPointToPoint(&s, 64, 64);
        } else {
            enc_front_test::PointToPoint(&s, 64, 64);
            // Two layers need multipoint, as point to point refuses them with -77. Layer 1 is the
            // larger one, which is what decides the tie between equal rates.
            s.get().connect_mode = 3;
            s.get().spatial_layer_num = 2;
            enc_front_test::SetLayer(&s.layer(0), 320, 240, 30.0f);
            enc_front_test::SetLayer(&s.layer(1), 640, 480, 30.0f);
        }
        ASSERT_EQ(cfg->SetSettings(&s.get()), 0) << r.what;
        EXPECT_EQ(KindOf(cfg->SetFrameRates(r.rates.data(), static_cast<int32_t>(r.rates.size()))), r.kind) << r.what;
        if (r.kind == 0) {
            EXPECT_EQ(cfg->fastest_layer(), r.fastest) << r.what;
            EXPECT_EQ(cfg->slowest_layer(), r.slowest) << r.what;
            // Entries 0 and 1 are the source and minimum rates, so rate j belongs to layer j - 2.
            // Exact comparison works because 15 and 30 are exact as floats.
            for (size_t j = 2; j < r.rates.size(); ++j)
                EXPECT_EQ(cfg->layer_settings(int32_t(j - 2)).frame_rate, r.rates[j]) << r.what;
        }
    }
}

// SetParam 11 runs the size, DPB and reference rules on the single
// recording layer; a refused geometry leaves the last valid one.
TEST(EncoderSettingsValidation, LayerGeometryRules) {
    struct Row {
        const char* what;
        ns_util::rvcEncLayerGeometry g;
        int32_t kind;
    };
    // Automatic level: 184320 DPB macroblocks of level 5.2, 5 frames of 4096x2304.
    const Row rows[] = {
        {"valid", {640, 360, 3}, 0},
        {"odd width", {641, 360, 3}, -78},
        {"no height", {640, 0, 3}, -78},
        {"above level 5.2", {4112, 2304, 3}, -78},
        {"level 5.2 exactly", {4096, 2304, 5}, 0},
        {"more references than the DPB holds", {4096, 2304, 6}, -83},
        {"no references", {640, 360, 0}, -83},
        {"17 references", {640, 360, 17}, -83},
    };
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 240);
    s.get().connect_mode = 0x2001;
    s.layer(0).profile_idx = 2;
    auto cfg = Config(0);
    ASSERT_EQ(cfg->SetSettings(&s.get()), 0);
    // The geometry expected to be in force, starting from the record just set and moved on by
    // accepted rows only: 640 wide with 3 references through the first three refusals, then 4096
    // with 5 through the last three.
    int32_t w = 320, refs = 1;
    for (const Row& r : rows) {
        const ns_util::rvcResult result = cfg->SetLayerGeometry(&r.g);
        EXPECT_EQ(KindOf(result), r.kind) << r.what;
        if (result == 0) {
            w = r.g.width;
            refs = r.g.ref_frame_num;
        }
        EXPECT_EQ(cfg->layer_settings(0).target_width, w) << r.what;
        EXPECT_EQ(cfg->layer_settings(0).ref_frame_num, refs) << r.what;
    }
    // The DPB size belongs to the last accepted geometry too. The refused 640x360 rows at the end
    // have 40 x 23 = 920 macroblocks and would have given the maximum of 16.
    EXPECT_EQ(cfg->max_dpb_frames(0), 5);
    // Only a single recording layer takes a geometry.
    auto p2p = Config(0);
    enc_front_test::PointToPoint(&s, 320, 240);
    ASSERT_EQ(p2p->SetSettings(&s.get()), 0);
    // A size and reference count that are valid in themselves, so -11 can only be about the
    // connect mode.
    const ns_util::rvcEncLayerGeometry g{640, 360, 1};
    EXPECT_EQ(KindOf(p2p->SetLayerGeometry(&g)), -11);
}

// Random records around the valid one: a refused record never replaces the
// settings in force, and whatever is accepted derives without fault.
TEST(EncoderSettingsValidation, RandomRecordsKeepTheLastValidSettings) {
    // A fixed seed, so a failing record comes up again when the test is repeated. The counters at
    // the end show whether both outcomes were really met.
    std::mt19937 rng(11);
    int accepted = 0, refused = 0;
    for (int32_t profile = 0; profile < 6; ++profile) {
        // One configuration serves all 3000 records of a profile. A refused record thus usually
        // meets settings already in force, which is the situation under test.
        auto cfg = Config(profile);
        for (int i = 0; i < 3000; ++i) {
            rvcEncSettingsStore s;
            enc_front_test::PointToPoint(&s, 16 * (1 + int(rng() % 80)), 16 * (1 + int(rng() % 45)));
            ns_util::rvcEncSettings& e = s.get();
            // A draw from 0 to n - 1. Most ranges below reach just past the valid values on
            // purpose: layer counts 0 to 6, references 0 to 17, level indices -2 to 17.
            auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
            if (pick(3) == 0) e.connect_mode = uint16_t(pick(4) | (pick(5) << 8) | (pick(5) << 12));
            if (pick(4) == 0) e.spatial_layer_num = pick(7);
            if (pick(6) == 0) e.frame_rate = float(pick(70)) - 5.0f;
            // All five layers are filled whatever the layer count, so a larger count drawn above
            // does not lead to a layer without a size.
            for (int l = 0; l < 5; ++l) {
                ns_util::rvcEncLayerSettings& x = s.layer(l);
                if (l > 0) enc_front_test::SetLayer(&x, 16 * (1 + pick(200)), 16 * (1 + pick(120)), 30.0f);
                if (pick(5) == 0) x.temporal_layer_num = int8_t(pick(7) - 1);
                if (pick(5) == 0) x.ref_frame_num = uint8_t(pick(18));
                if (pick(6) == 0) x.codec_mode = uint16_t(pick(5) | (pick(3) == 0 ? 0x100 : 0));
                if (pick(6) == 0) x.temporal_values[0] = float(pick(40));
                if (pick(6) == 0) x.long_term_ref_enabled = 1;
                if (pick(6) == 0) x.level_idx = int8_t(pick(20) - 2);
                if (pick(8) == 0) x.tools_control_flag = pick(8);
                if (pick(8) == 0) x.slice_num = pick(10);
                if (pick(8) == 0) x.frame_rate = float(pick(40)) - 2.0f;
            }
            // Before the first accepted record there are no layer settings to read, so the width
            // is taken, and later compared, only when the configuration was ready.
            const bool was_ready = cfg->ready();
            const int32_t width_before = was_ready ? cfg->layer_settings(0).target_width : -1;
            // The record's store ends with this iteration while the accepted settings are read
            // again in the next one, so the configuration must hold its own copy of the record and
            // of its layers.
            const rvcResult r = cfg->SetSettings(&e);
            if (r != 0) {
                ++refused;
                ASSERT_EQ(cfg->ready(), was_ready);
                if (was_ready) {
                    ASSERT_EQ(cfg->layer_settings(0).target_width, width_before);
                }
                continue;
            }
            ++accepted;
            std::vector<uint8_t> frame(64 * 64 * 3 / 2);
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
            // An accepted record may still be refused together with this 64x64 picture; that is no
            // failure here. The derived state is examined only when both steps succeed.
            if (cfg->PrepareFrame(&in.desc) == 0) {
                const rvcResult a = cfg->ApplySettings();
                if (a == 0)
                    for (int32_t l = 0; l < cfg->layer_count(); ++l) {
                        const auto& st = cfg->layer_state(l);
                        // Bounds that must hold for whatever was accepted: the coded width is in
                        // whole macroblocks, the reference count is within H.264's 1 to 16, and an
                        // automatic level has been replaced by a real one.
                        ASSERT_EQ(st.width % 16, 0);
                        ASSERT_GE(st.ref_count, 1);
                        ASSERT_LE(st.ref_count, 16);
                        ASSERT_GT(st.level_idc, 0);
                    }
            }
        }
    }
    // Guards against an empty test: of the 18000 records both outcomes must be well represented,
    // or the checks in one branch would hardly run.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 500);
}

TEST(EncoderParameterRecord, CopyCompareAndHelpers) {
    rvcEncSettingsStore a, b;
    enc_front_test::PointToPoint(&a, 64, 64);
    enc_front_test::PointToPoint(&b, 32, 32);
    a.get().spatial_layer_num = 0;
    // The low half of this result, 0xFFB3, is -77 as a signed 16-bit number, the kind validation
    // gives for a bad layer count; the 0xFFAC further down is -84 in the same way, the temporal
    // layer kind.
    EXPECT_EQ(ns_codec::CopyEncoderParams(&b.get(), &a.get()), static_cast<rvcResult>(0xFF82FFB3u));
    a.get().spatial_layer_num = 6;
    EXPECT_EQ(ns_codec::CopyEncoderParams(&b.get(), &a.get()), static_cast<rvcResult>(0xFF82FFB3u));
    // Both refused copies must leave the destination alone: the width is still the 32 it was built
    // with.
    EXPECT_EQ(b.layer(0).target_width, 32);
    a.get().spatial_layer_num = 1;
    a.layer(0).temporal_layer_num = 6;
    EXPECT_EQ(ns_codec::CopyEncoderParams(&b.get(), &a.get()), static_cast<rvcResult>(0xFF7AFFACu));
    a.layer(0).temporal_layer_num = 1;
    ASSERT_EQ(ns_codec::CopyEncoderParams(&b.get(), &a.get()), 0);
    EXPECT_EQ(ns_codec::EncoderParamsDiffer(a.get(), b.get()), 0);
    // The comparison goes by value and a NaN is not equal to itself, so two records holding the
    // same NaN count as different. Replacing it by a comparison of bytes would change this result.
    a.get().frame_rate = std::nanf("");
    b.get().frame_rate = a.get().frame_rate;
    EXPECT_EQ(ns_codec::EncoderParamsDiffer(a.get(), b.get()), 1);
    EXPECT_EQ(ns_codec::Log2Floor(6), 2);
    EXPECT_EQ(ns_codec::Log2Floor(1), 0);
    // Zero has no logarithm; it gives the largest int32_t, so a caller using the result as a shift
    // count must exclude zero first.
    EXPECT_EQ(ns_codec::Log2Floor(0), 0x7fffffff);
    // Sizes are compared after rounding up to 16: 1272x712 becomes 1280x720 and counts as equal.
    // The other two calls give the sign for a smaller and a larger first size.
    EXPECT_EQ(ns_codec::CompareAlignedSizes(1280, 720, 1272, 712), 0);
    EXPECT_EQ(ns_codec::CompareAlignedSizes(640, 360, 1280, 720), -1);
    EXPECT_EQ(ns_codec::CompareAlignedSizes(1280, 720, 640, 360), 1);
}

TEST(EncoderPlatform, StrongCpuAndThreadsFromInjectedBrands) {
    struct Row {
        const char* brand;
        int32_t cores, strong, threads;
    };
    // Threads are twice the cores, at most 8: 2 cores give 4, 6 and 16 both give 8. A strong CPU
    // needs a suitable brand and enough cores: the same brand is strong with 6 cores and not with
    // 2, two i7 models with 4 cores each differ, and 16 cores under another brand are not enough.
    const Row rows[] = {
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 1, 8},
        {"AMD Ryzen 5 3600 6-Core Processor", 2, 0, 4},
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 4, 1, 8},
        {"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", 4, 0, 8},
        {"Some Other CPU", 16, 0, 8},
        {"Intel(R) Core(TM) i3", 1, 0, 2},
    };
    for (const Row& r : rows) {
        auto cfg = Config(0, r.cores, r.brand);
        EXPECT_EQ(cfg->strong_cpu(), r.strong) << r.brand << " " << r.cores;
        EXPECT_EQ(cfg->max_threads(), r.threads) << r.brand << " " << r.cores;
    }
}

}  // namespace
