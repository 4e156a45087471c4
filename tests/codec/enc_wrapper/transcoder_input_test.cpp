// The words a layer's block receives with its picture type (random-access
// state, the header's per-picture word, first picture or scene change, the
// IDR strength) and the transcoder input of recording mode: a decoded
// picture attached for one Encode decides the picture type, the picture
// number, the placement and the layer's tools, and the stream it gives
// decodes in ffmpeg.
#include <gtest/gtest.h>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncLayerState;
using ns_codec::rvcEncSettingsStore;

int32_t KindOf(ns_util::rvcResult r) { return -static_cast<int32_t>(ns_util::rvcKindOf(r)); }

// A configuration of the settings with one applied input picture of the source size.
struct Rig {
    Rig(rvcEncSettingsStore* s, int32_t profile, int32_t source_w, int32_t source_h) : clock(10000), use(clock) {
        ns_codec::rvcEncPlatform p;
        p.cores = 8;
        ns_util::rvcResult r = 0;
        config.reset(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, p));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(config->SetSettings(&s->get()), 0);
        frame.assign(size_t(source_w) * source_h * 3 / 2, 0);
        enc_front_test::MakeInput(&in, frame.data(), source_w, source_h, ns_util::VIDEOFMT_I420);
        Next();
    }
    // The next input picture (the frame input of the last one cleared).
    void Next() {
        config->ClearFrameInput();
        EXPECT_EQ(config->PrepareFrame(&in.desc), 0);
        EXPECT_EQ(config->ApplySettings(), 0);
    }
    compat::manual_clock clock;
    compat::scoped_clock_source use;
    std::unique_ptr<rvcCEncodeConfig> config;
    std::vector<uint8_t> frame;
    enc_front_test::Input in;
};

// One camera layer in recording mode (connect variant 2) with room for a
// transcoded stream's references.
void Recording(rvcEncSettingsStore* s, int32_t w, int32_t h) {
    enc_front_test::PointToPoint(s, w, h);
    s->get().connect_mode = 0x2001;
    s->layer(0).profile_idx = 2;  // recording: Baseline or High
    s->layer(0).ref_frame_num = 3;
}

ns_avc::rvcTrcPicInfo DecodedPicture(uint16_t id, int32_t w, int32_t h, uint8_t kind) {
    ns_avc::rvcTrcPicInfo p{};
    p.widthMbs = static_cast<uint16_t>((w + 15) / 16);
    p.heightMbs = static_cast<uint16_t>((h + 15) / 16);
    p.cropWidth = w;
    p.cropHeight = h;
    p.pictureId = id;
    p.kind = kind;  // slice_type % 5: 0 P, 2 I
    p.sliceQp = 30;
    return p;
}

TEST(EncoderTranscoderInput, IdrStrengthWordInDeviceModeWithVariantFour) {
    struct Row {
        const char* what;
        uint16_t connect_mode;
        int32_t strength, expected;
    };
    const Row rows[] = {
        {"device 4, strength 1", 0x4000, 1, 2},   {"device 4, strength 3", 0x4000, 3, 6},
        {"device 4, strength 9", 0x4000, 9, 6},   {"device 4, strength 0", 0x4000, 0, 0},
        {"device 4, negative", 0x4000, -2, 0},    {"device 3", 0x3000, 2, 0},
        {"point to point", 0x0002, 2, 0},
    };
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        s.get().connect_mode = r.connect_mode;
        s.layer(0).level_idx = 8;  // device mode names its level
        Rig rig(&s, 0, 64, 64);
        ASSERT_TRUE(rig.config->ready()) << r.what;
        ASSERT_EQ(rig.config->RequestIdr(0, r.strength), 0) << r.what;
        EXPECT_EQ(rig.config->layer_state(0).tools.idr_strength, r.expected) << r.what;
        // The strength outlives a new derivation until the next request.
        s.layer(0).fixqp = 30;
        ASSERT_EQ(rig.config->SetSettings(&s.get()), 0);
        rig.Next();
        EXPECT_EQ(rig.config->layer_state(0).tools.idr_strength, r.expected) << r.what;
        EXPECT_EQ(rig.config->DecideFrameType(0, 5), 2) << r.what;
    }
}

TEST(EncoderTranscoderInput, BlockWordsOfThePictureType) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).ra_period = 2;
    Rig rig(&s, 0, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    rvcEncLayerState& st = c.layer_state(0);
    // The header's per-picture word and "first picture or scene change".
    c.sequence_tools().frame_word = 7;
    EXPECT_EQ(c.DecideFrameType(0, 0), 2);
    EXPECT_EQ(st.tools.frame_word, 7);
    EXPECT_EQ(st.tools.scene_or_first, 1);
    c.NoteRandomAccessPoint(0, 2);
    EXPECT_EQ(st.ra_state, 1);
    EXPECT_EQ(st.tools.ra_copy, 1);  // an IDR is a random-access point
    c.ClearLayerRequests(0);
    EXPECT_EQ(st.tools.ra_copy, 0);
    EXPECT_EQ(st.tools.frame_word, 0);
    EXPECT_EQ(st.tools.scene_or_first, 0);
    // An inter picture without a scene change; then with one (below the IDR gap).
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);
    EXPECT_EQ(st.tools.scene_or_first, 0);
    st.tools.scene_change = 1;
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);
    EXPECT_EQ(st.tools.scene_or_first, 1);
    // A random-access point of type 1 is not an IDR; the block learns its state.
    st.ra_state = 2;
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);
    c.NoteRandomAccessPoint(0, 0);
    EXPECT_EQ(st.tools.ra_copy, 2);
    // The header's word ends with the frame input.
    rig.Next();
    EXPECT_EQ(c.sequence_tools().frame_word, 0);
}

TEST(EncoderTranscoderInput, AttachingFollowsTheModeAndEndsWithTheFrameInput) {
    const ns_avc::rvcTrcPicInfo decoded = DecodedPicture(100, 64, 64, 0);
    ns_avc::rvcTrcOverride override_on{nullptr, 0, 1}, override_off{nullptr, 0, 0};
    // Point to point, and recording with a movie profile: not allowed.
    {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        Rig rig(&s, 0, 64, 64);
        EXPECT_EQ(KindOf(rig.config->AttachTrcInput(&decoded)), -11);
        EXPECT_EQ(rig.config->transcoder_attached(), 0);
    }
    rvcEncSettingsStore s;
    Recording(&s, 64, 64);
    Rig rig(&s, 0, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    // An override needs an attached picture.
    EXPECT_EQ(KindOf(c.AttachTrcSecondary(&override_on)), -11);
    ASSERT_EQ(c.AttachTrcInput(&decoded), 0);
    EXPECT_EQ(c.transcoder_attached(), 1);
    ASSERT_NE(c.transcoder_input(), nullptr);
    EXPECT_EQ(c.transcoder_input()->source, &decoded);
    ASSERT_EQ(c.AttachTrcSecondary(&override_on), 0);
    EXPECT_EQ(c.transcoder_input()->overrideRecord, &override_on);
    ASSERT_EQ(c.AttachTrcSecondary(&override_off), 0);  // flag 0: none
    EXPECT_EQ(c.transcoder_input()->overrideRecord, nullptr);
    // A null picture detaches and fails.
    EXPECT_EQ(KindOf(c.AttachTrcInput(nullptr)), -11);
    EXPECT_EQ(c.transcoder_attached(), 0);
    EXPECT_EQ(c.transcoder_input(), nullptr);
    // The frame input's end detaches too.
    ASSERT_EQ(c.AttachTrcInput(&decoded), 0);
    c.ClearFrameInput();
    EXPECT_EQ(c.transcoder_attached(), 0);
}

TEST(EncoderTranscoderInput, PictureTypeAndNumberFollowTheDecodedPicture) {
    rvcEncSettingsStore s;
    Recording(&s, 64, 64);
    Rig rig(&s, 0, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    struct Row {
        const char* what;
        uint8_t kind;
        int32_t idr_request, keyframe_deferred, with_override;
        int32_t expected_type;
        uint16_t expected_number;  // the counter stands at 9
    };
    const Row rows[] = {
        {"inter source", 0, 0, 0, 0, 0, 200},
        {"intra source", 2, 0, 0, 0, 2, 200},
        {"IDR requested for the source picture", 0, 1, 0, 0, 2, 200},
        {"deferred key frame", 0, 0, 1, 0, 4, 200},
        {"override picture of an intra source", 2, 0, 0, 1, 0, 9},
    };
    for (const Row& r : rows) {
        rig.Next();
        c.SetPictureCounter(9);
        ns_avc::rvcTrcPicInfo decoded = DecodedPicture(200, 64, 64, r.kind);
        // The decoder's lists after the picture: a reference whose list 0 starts with picture 77.
        ns_avc::rvcTrcMarkingInfo marking{};
        marking.isReference = 1;
        marking.firstRefId = 77;
        decoded.marking = &marking;
        ns_avc::rvcTrcOverride override_on{nullptr, 0, 1};
        ASSERT_EQ(c.AttachTrcInput(&decoded), 0) << r.what;
        if (r.with_override) {
            ASSERT_EQ(c.AttachTrcSecondary(&override_on), 0) << r.what;
        }
        if (r.idr_request) {
            ASSERT_EQ(c.RequestIdr(0, 0), 0) << r.what;
        }
        rvcEncLayerState& st = c.layer_state(0);
        ASSERT_EQ(c.UpdateTrcPlacement(), 0) << r.what;
        // An override picture is coded as no reference: the source's marking
        // says so and names the picture itself as its first reference.
        EXPECT_EQ(marking.isReference, r.with_override ? 0 : 1) << r.what;
        EXPECT_EQ(marking.firstRefId, r.with_override ? 200 : 77) << r.what;
        // A requested IDR is the session's own; the decoded picture asks for one too.
        if (r.idr_request) {
            EXPECT_EQ(c.transcoder_input()->targetClass, 2) << r.what;
            c.ClearLayerRequests(0);
        }
        st.keyframe_deferred = r.keyframe_deferred;
        EXPECT_EQ(c.DecideFrameType(0, 5, 5), r.expected_type) << r.what;
        // The type goes back into the input.
        EXPECT_EQ(c.transcoder_input()->targetClass, r.expected_type) << r.what;
        EXPECT_EQ(c.PictureNumber(), r.expected_number) << r.what;
        c.ClearLayerRequests(0);
    }
    // Without an input the type is the encoder's own.
    rig.Next();
    EXPECT_EQ(c.DecideFrameType(0, 5, 5), 0);
}

TEST(EncoderTranscoderInput, PlacementOfTheSourceInLayerZero) {
    struct Row {
        const char* what;
        int32_t src_w, src_h;
        uint32_t rotation;
        int32_t scale, placed_w, placed_h, x, y;
    };
    // Layer 0 is 640x360 (23 macroblock rows).
    const Row rows[] = {
        {"same size", 640, 360, 0, 256, 640, 360, 0, 0},
        {"twice the size", 1280, 720, 0, 512, 640, 360, 0, 0},
        {"4:3 source: pillars", 640, 480, 0, 341, 480, 360, 80, 0},
        {"turned", 360, 640, 1, 256, 640, 360, 0, 0},
    };
    rvcEncSettingsStore s;
    Recording(&s, 640, 360);
    Rig rig(&s, 0, 640, 360);
    rvcCEncodeConfig& c = *rig.config;
    for (const Row& r : rows) {
        rig.Next();
        ns_avc::rvcTrcPicInfo decoded = DecodedPicture(1, r.src_w, r.src_h, 0);
        decoded.rotation = decoded.lastRotation = r.rotation;
        ASSERT_EQ(c.AttachTrcInput(&decoded), 0) << r.what;
        ASSERT_EQ(c.UpdateTrcPlacement(), 0) << r.what;
        const ns_avc::rvcTrcHintMapper& m = *c.transcoder_input();
        EXPECT_EQ(m.widthMbs, 40) << r.what;
        EXPECT_EQ(m.heightMbs, 23) << r.what;
        EXPECT_GE(m.capacity, 40u * 23u) << r.what;
        EXPECT_EQ(m.cropWidth, 640) << r.what;
        EXPECT_EQ(m.cropHeight, 360) << r.what;
        EXPECT_EQ(m.scale, r.scale) << r.what;
        EXPECT_EQ(m.scaledWidth, r.placed_w) << r.what;
        EXPECT_EQ(m.scaledHeight, r.placed_h) << r.what;
        EXPECT_EQ(m.offsetX, r.x) << r.what;
        EXPECT_EQ(m.offsetY, r.y) << r.what;
    }
}

TEST(EncoderTranscoderInput, AttachedInputChangesTheLayersToolsAndChecks) {
    rvcEncSettingsStore s;
    Recording(&s, 64, 64);
    Rig rig(&s, 0, 64, 64);
    rvcCEncodeConfig& c = *rig.config;
    const ns_codec::rvcEncLayerTools plain = c.layer_state(0).tools;
    ASSERT_EQ(plain.scene_change_detect, 1);
    ASSERT_GT(plain.md, 1);
    const ns_avc::rvcTrcPicInfo decoded = DecodedPicture(1, 64, 64, 0);
    c.ClearFrameInput();
    ASSERT_EQ(c.PrepareFrame(&rig.in.desc), 0);
    ASSERT_EQ(c.AttachTrcInput(&decoded), 0);
    ASSERT_EQ(c.ApplySettings(), 0);
    const ns_codec::rvcEncLayerTools& t = c.layer_state(0).tools;
    EXPECT_EQ(t.md, 1);
    EXPECT_EQ(t.me, 1);
    EXPECT_EQ(t.scene_change_detect, 0);
    EXPECT_EQ(t.aq, 0);
    EXPECT_EQ(t.sharpen, 0);
    EXPECT_EQ(t.trans, 0);
    EXPECT_EQ(t.rate_model_q10, 0);
    // While the picture is attached the recording settings stay (-11); the
    // geometry may change, with 3 to 11 references for the transcoded stream.
    EXPECT_EQ(KindOf(c.SetSettings(&s.get())), -11);
    const struct {
        ns_util::rvcEncLayerGeometry g;
        int32_t kind;
    } geometries[] = {
        {{64, 64, 2}, -83},
        {{64, 64, 12}, -83},
        {{66, 64, 3}, 0},
        {{64, 64, 3}, 0},
    };
    for (const auto& r : geometries) {
        const ns_util::rvcResult result = c.SetLayerGeometry(&r.g);
        EXPECT_EQ(result == 0 ? 0 : KindOf(result), r.kind)
            << r.g.width << "x" << r.g.height << " refs " << r.g.ref_frame_num;
    }
    EXPECT_EQ(c.layer_settings(0).ref_frame_num, 3);
    // Back without an input: the layer's own tools again.
    rig.Next();
    EXPECT_EQ(c.layer_state(0).tools.md, plain.md);
    EXPECT_EQ(c.layer_state(0).tools.scene_change_detect, 1);
}

TEST(EncoderTranscoderInput, WrapperControlsAndAStreamThatFollowsTheDecodedPictures) {
    const int32_t w = 320, h = 192, n = 8;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    ns_avc::rvcTrcPicInfo decoded = DecodedPicture(500, w, h, 0);
    ns_avc::rvcTrcOverride override_on{nullptr, 0, 1};
    // Codes before settings, and outside recording mode.
    EXPECT_EQ(enc->Control(ns_codec::ectl::trace_video, nullptr, nullptr),
              ns_util::rvcErrorClass(static_cast<ns_util::rvcResult>(0xFE89FFC0)));
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(enc->Control(ns_codec::ectl::trace_video, &decoded, nullptr),
              ns_util::rvcErrorClass(static_cast<ns_util::rvcResult>(0xFB88FFF5)));
    Recording(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(enc->Control(ns_codec::ectl::trace_override, &override_on, nullptr),
              ns_util::rvcErrorClass(static_cast<ns_util::rvcResult>(0xFB6CFFF5)));
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    // Eight pictures, each with its decoded picture: numbers 500.., an intra source at the fifth.
    std::vector<uint8_t> stream;
    std::vector<int32_t> idr, numbers;
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> frame(frames.begin() + long(i * frame_bytes), frames.begin() + long((i + 1) * frame_bytes));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        decoded = DecodedPicture(static_cast<uint16_t>(500 + i), w, h, i == 4 ? 2 : 0);
        ASSERT_EQ(enc->Control(ns_codec::ectl::trace_video, &decoded, nullptr), 0) << i;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
        ASSERT_EQ(out.produced, 1) << i;
        const ns_util::rvcEncAccessUnit& u = out.units[0];
        stream.insert(stream.end(), u.data, u.data + u.filled);
        ASSERT_NE(u.side, nullptr);
        idr.push_back(u.side->idr);
        numbers.push_back(u.side->picture_number);
        // The decoded picture's QP is the picture's.
        EXPECT_EQ(u.side->coder_value, 30) << i;
        // The frame input's end detached the picture.
        EXPECT_EQ(enc->config()->transcoder_attached(), 0) << i;
    }
    EXPECT_EQ(idr, (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(numbers, (std::vector<int32_t>{500, 501, 502, 503, 504, 505, 506, 507}));
    std::string err;
    const std::vector<uint8_t> decoded_stream = enc_front_test::DecodeStrict(stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded_stream.size(), frame_bytes * n);
}

}  // namespace
