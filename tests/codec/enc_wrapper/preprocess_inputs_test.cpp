// The inputs the encode session hands the pre-processing before each run
// (profile, level, sequence settings with the global tool mask, layer state
// with the layer tool mask, the analysis switch, the reference pictures and
// the analysis-only mark) decide the chain of a run given no switches, and
// the chain's tool bits land in the mask of the picture the run served. Also
// the session's reads and writes of the core's source picture record.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "codec/avc/enc_wrapper/enc_picture_input.h"
#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/codec/enc_wrapper/preprocess_support.h"

namespace {

namespace ps = ns_codec::pstage;
using ns_codec::rvcEncLayerState;
using ns_codec::rvcEncSequenceTools;

struct Inputs {
    rvcEncSequenceTools sequence;
    rvcEncLayerState layer;
    int32_t global_mask = -1;
    int32_t layer_mask = -1;
};

TEST(EncoderPreprocessInputs, TheSettingsChooseTheStagesAndTheMaskOfThePicture) {
    struct Row {
        const char* what;
        int32_t mode;
        bool give_records;  // sequence settings and layer state handed over
        std::function<void(Inputs*, enc_front_test::Input*)> set;
        std::vector<int32_t> stages;
        int32_t global_mask, layer_mask;  // -1: left alone
    };
    const Row rows[] = {
        {"no switch: a copy", ns_codec::pmode::single, true, [](Inputs*, enc_front_test::Input*) {}, {ps::copy}, -1, 0},
        {"spatial denoise of the sequence",
         ns_codec::pmode::single,
         true,
         [](Inputs* i, enc_front_test::Input*) { i->sequence.spatial_denoise = 1; },
         {ps::denoise},
         -1,
         0x10},
        {"colour adaptation of the sequence",
         ns_codec::pmode::single,
         true,
         [](Inputs* i, enc_front_test::Input*) { i->sequence.color_adapt = 1; },
         {ps::adapt},
         -1,
         0x2000},
        {"sharpening of the layer",
         ns_codec::pmode::single,
         true,
         [](Inputs* i, enc_front_test::Input*) { i->layer.tools.sharpen = 1; },
         {ps::sharpen},
         -1,
         0x400},
        {"half turn of the input's side record",
         ns_codec::pmode::single,
         true,
         [](Inputs*, enc_front_test::Input* in) { in->side.rotation = 2; },
         {ps::rotate, ps::copy},
         -1,
         0x4},
        {"without the records the switches stay off",
         ns_codec::pmode::single,
         false,
         [](Inputs* i, enc_front_test::Input* in) {
             i->sequence.spatial_denoise = 1;
             in->side.rotation = 2;
         },
         {ps::copy},
         -1,
         -1},
        {"the shared picture writes the global mask",
         ns_codec::pmode::master,
         true,
         [](Inputs* i, enc_front_test::Input*) { i->sequence.spatial_denoise = 1; },
         {ps::denoise},
         0x10,
         -1},
    };
    for (const Row& row : rows) {
        auto pre = preprocess_test::Make();
        ASSERT_TRUE(pre);
        pre->set_mode(row.mode);
        Inputs inputs;
        std::vector<uint8_t> frame(size_t(64) * 48 * 3 / 2, 100);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 48, ns_util::VIDEOFMT_I420);
        row.set(&inputs, &in);
        pre->SetProfile(0);
        pre->SetConnectMode(2);
        pre->SetPreprocLevel(2);
        if (row.give_records) {
            pre->SetSequenceSettings(&inputs.sequence, &inputs.global_mask);
            pre->SetLayerState(&inputs.layer, &inputs.layer_mask);
        }
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, 64, 48, 64, 48, &out), 0) << row.what;
        EXPECT_EQ(pre->last_stages(), row.stages) << row.what;
        EXPECT_EQ(inputs.global_mask, row.global_mask) << row.what;
        EXPECT_EQ(inputs.layer_mask, row.layer_mask) << row.what;
    }
}

// The conversion of an RGB input follows the sequence's colour range, the
// range the stream's VUI signals: BT.601 limited range puts white at luma
// 235 and black at 16, full range at 255 and 0 (chroma 128 for both).
TEST(EncoderPreprocessInputs, TheConversionFollowsTheSequenceColourRange) {
    struct Row {
        int32_t colour_range;
        uint8_t grey;
        uint8_t luma;
    };
    const Row rows[] = {{0, 255, 235}, {0, 0, 16}, {1, 255, 255}, {1, 0, 0}};
    for (const Row& row : rows) {
        auto pre = preprocess_test::Make();
        ASSERT_TRUE(pre);
        Inputs inputs;
        inputs.sequence.color_range = row.colour_range;
        const int32_t w = 32, h = 16;
        std::vector<uint8_t> frame(size_t(w) * h * 4, row.grey);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_BGRA);
        pre->SetSequenceSettings(&inputs.sequence, &inputs.global_mask);
        pre->SetLayerState(&inputs.layer, &inputs.layer_mask);
        pre->SetConversionThreads(2);
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, w, h, w, h, &out), 0) << row.colour_range << " " << int(row.grey);
        EXPECT_EQ(pre->last_stages().front(), ps::convert);
        ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t expected = i < size_t(w) * h ? row.luma : 128;
            ASSERT_NEAR(out[i], expected, 1)
                << "range " << row.colour_range << " grey " << int(row.grey) << " at " << i;
        }
    }
}

// A run serves a single session, a shared picture or a child's layer; any
// other mode is refused before a stage runs.
TEST(EncoderPreprocessInputs, ARunOfAnUnknownModeFails) {
    struct Row {
        int32_t mode;
        uint32_t result;
    };
    const Row rows[] = {{ns_codec::pmode::single, 0},
                        {ns_codec::pmode::master, 0},
                        {ns_codec::pmode::child, 0},
                        {3, 0xFEF3FFC0u},
                        {-1, 0xFEF3FFC0u}};
    for (const Row& row : rows) {
        auto pre = preprocess_test::Make();
        ASSERT_TRUE(pre);
        pre->set_mode(row.mode);
        std::vector<uint8_t> frame(size_t(32) * 16 * 3 / 2, 60);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 32, 16, ns_util::VIDEOFMT_I420);
        std::vector<uint8_t> out;
        EXPECT_EQ(static_cast<uint32_t>(pre->Process(in.desc, 32, 16, 32, 16, &out)), row.result) << row.mode;
        if (row.result != 0) {
            EXPECT_TRUE(pre->last_stages().empty()) << row.mode;
        }
    }
}

// The down-sampler needs the layer analysis switch besides the profile,
// connect mode, level and sizes: the same run shrinks with the bilinear
// scaler once the switch is off.
TEST(EncoderPreprocessInputs, TheLayerAnalysisSwitchAllowsTheDownsampler) {
    struct Row {
        int32_t analysis_switch;
        int32_t profile;
        int32_t stage;
    };
    const Row rows[] = {{1, 0, ps::downsample}, {0, 0, ps::bilinear}, {1, 4, ps::bilinear}};
    for (const Row& row : rows) {
        auto pre = preprocess_test::Make();
        ASSERT_TRUE(pre);
        Inputs inputs;
        std::vector<uint8_t> frame(size_t(640) * 368 * 3 / 2, 90);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 640, 368, ns_util::VIDEOFMT_I420);
        pre->SetProfile(row.profile);
        pre->SetConnectMode(2);
        pre->SetPreprocLevel(2);
        pre->SetLayerAnalysisSwitch(row.analysis_switch);
        pre->SetSequenceSettings(&inputs.sequence, &inputs.global_mask);
        pre->SetLayerState(&inputs.layer, &inputs.layer_mask);
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, 320, 240, 320, 240, &out), 0) << row.analysis_switch << row.profile;
        ASSERT_FALSE(pre->last_stages().empty());
        EXPECT_EQ(pre->last_stages().front(), row.stage) << row.analysis_switch << row.profile;
        EXPECT_EQ(inputs.layer_mask, 1 << row.stage);
    }
}

// A dropped picture is only classified: after SetAnalysisOnly the scrolling
// and scene-change stages do not run (the regions keep their zero
// displacement and the scene result stays untouched), and the mark lasts
// one analysis.
TEST(EncoderPreprocessInputs, AnalysisOnlyRunsTheContentDetectionOnce) {
    auto pre = preprocess_test::Make();
    ASSERT_TRUE(pre);
    const int32_t w = 64, h = 48;
    std::vector<uint8_t> a(size_t(w) * h * 3 / 2), b;
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>((i * 7) & 0xFF);
    const ns_util::rvcVppPicDesc first = preprocess_test::Packed(&a, w, h);
    int32_t scene = -7;
    ns_codec::rvcEncAnalysisInput in;
    in.scene_stage = 1;
    in.scene_run = 1;
    in.scene_level = 1;  // against reference picture 1
    in.scene_result = &scene;
    pre->SetReference1(&first);
    pre->SetAnalysisOnly();
    EXPECT_EQ(pre->analysis_only(), 1);
    // A completely different picture: a scene change once the stage runs.
    b.assign(a.size(), 0);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(255 - a[i]);
    const ns_util::rvcVppPicDesc second = preprocess_test::Packed(&b, w, h);
    ASSERT_EQ(pre->Analyse(second, in), 0);
    EXPECT_EQ(scene, -7);
    EXPECT_EQ(pre->analysis_only(), 0);
    ASSERT_EQ(pre->Analyse(second, in), 0);
    EXPECT_NE(scene, -7);
}

TEST(EncoderSourcePictureRecord, TheAccessorsWriteAndReadTheRecord) {
    struct Row {
        uint8_t type;
        ns_avc::rvcEncPictureType coded;
        uint8_t read_back;
    };
    const Row rows[] = {
        {0, ns_avc::rvcEncPictureType::P, 0}, {2, ns_avc::rvcEncPictureType::Idr, 2},
        {3, ns_avc::rvcEncPictureType::I, 3}, {4, ns_avc::rvcEncPictureType::Static, 4},
        {9, ns_avc::rvcEncPictureType::P, 0},
    };
    for (const Row& row : rows) {
        ns_avc::rvcEncPictureInput pic;
        ns_codec::SetPictureType(&pic, row.type);
        EXPECT_EQ(pic.type, row.coded) << int(row.type);
        EXPECT_EQ(ns_codec::GetPictureType(pic), row.read_back) << int(row.type);
    }
    ns_avc::rvcEncPictureInput pic;
    ns_codec::SetPictureNumber(&pic, 0xFFFF);
    ns_codec::SetLayerIndex(&pic, 4);
    ns_codec::SetTemporalId(&pic, 3);
    EXPECT_EQ(pic.picture_id, 0xFFFF);
    EXPECT_EQ(pic.layer_index, 4);
    EXPECT_EQ(ns_codec::GetTemporalId(pic), 3);
}

TEST(EncoderLayerRateValue, WrittenForLayersZeroToFourOnly) {
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 48);
    auto c = enc_front_test::CheckedAppliedConfig(&s);
    ASSERT_TRUE(c);
    c->SetLayerRateValue(0, 5);
    c->SetLayerRateValue(1, 12);
    c->SetLayerRateValue(5, 99);  // no such layer: nothing written
    c->SetLayerRateValue(-1, 99);
    EXPECT_EQ(c->layer_state(0).rate_value, 5);
    EXPECT_EQ(c->layer_state(1).rate_value, 12);
    for (int32_t k = 2; k < ns_codec::rvcCEncodeConfig::kMaxLayers; ++k) EXPECT_EQ(c->layer_state(k).rate_value, 0);
}

}  // namespace
