// The encoder's front door: creation, Init modes, SetParam / GetParam /
// Control codes raw and normalised, and bad inputs that change nothing and
// leave the encoder usable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncoderWrapper;
using ns_util::rvcResult;
namespace ectl = ns_codec::ectl;

// The expected codes are 32-bit patterns whose hex literals are unsigned, so they are turned into
// the signed result type before a comparison. The low half carries a small negative number:
// 0xFF14FFC0 ends in 0xFFC0, which is -64 as a signed 16-bit value, and 0xFF65FFF8 ends in 0xFFF8,
// which is -8.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// Gives an encoder that is initialised in mode 1 but has no settings yet, so a test must still
// call SetParam(1, ...) before it can encode. The check is an EXPECT because a gtest ASSERT cannot
// be used in a function that returns a value.
std::unique_ptr<rvcCEncoderWrapper> Ready(int32_t profile = 0) {
    auto enc = std::make_unique<rvcCEncoderWrapper>(profile);
    EXPECT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    return enc;
}

// A picture through the encoder: 0 and a produced picture, or the code.
rvcResult EncodeOne(rvcCEncoderWrapper* enc, int32_t w = 64, int32_t h = 64, int32_t* produced = nullptr) {
    // An I420 picture takes one and a half bytes per pixel, 6144 bytes for 64x64. The width is
    // widened first so the product is not computed in 32 bits. Each call fills the picture with
    // the same value, so successive pictures are identical, which the idle screen test depends on.
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2, 90);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    const rvcResult r = enc->Encode(&in.desc, &out);
    // Copied whatever the result was, so a caller can also check that a refused picture produced
    // nothing.
    if (produced) *produced = out.produced;
    return r;
}

TEST(EncoderFrontDoor, CreationAndInitModes) {
    EXPECT_EQ(ns_util::rvcCreateEncoderInterface(nullptr, 0), C(0xFFA6FFBF));
    ns_util::rvcIEncoder* e = nullptr;
    ASSERT_EQ(ns_util::rvcCreateEncoderInterface(&e, 0), 0);
    ASSERT_NE(e, nullptr);
    // Takes over the raw pointer as soon as it is known to be non-null, so a later failure cannot
    // leak it. The calls below go on using e.
    std::unique_ptr<ns_util::rvcIEncoder> owned(e);
    EXPECT_EQ(e->Init(nullptr, 2, nullptr), C(0xFFA9FFB5));
    EXPECT_EQ(e->Init(nullptr, -1, nullptr), C(0xFFA9FFB5));
    // Both valid modes are accepted one after the other, with no Uninit between them: Init on an
    // initialised encoder succeeds.
    EXPECT_EQ(e->Init(nullptr, 0, nullptr), 0);
    EXPECT_EQ(e->Init(nullptr, 1, nullptr), 0);
    EXPECT_EQ(e->Reserved(nullptr, nullptr), 0);
    EXPECT_EQ(e->Uninit(), 0);
    // Not initialised: raw codes.
    ns_util::rvcEncodeOutput out;
    // The picture is null as well, yet the result is the not-initialised code.
    EXPECT_EQ(e->Encode(nullptr, &out), C(0xFF65FFF8));
    int32_t v = 0;
    EXPECT_EQ(e->SetParam(4, &v), C(0xFF11FFF8));
    // The same read succeeds on an initialised encoder even without settings, so this refusal
    // comes from the Uninit above.
    EXPECT_EQ(e->GetParam(22, &v), C(0xFEB8FFF8));
    for (int32_t profile : {6, -1}) {
        // The constructor has no result to return, so a profile outside the range is reported by
        // Init. The object is then destroyed in its failed state.
        rvcCEncoderWrapper bad(profile);
        EXPECT_EQ(bad.Init(nullptr, 1, nullptr), C(0xFFACFFB9)) << profile;
    }
}

TEST(EncoderFrontDoor, SetParamAndGetParamRows) {
    auto enc = Ready(0);
    EXPECT_EQ(enc->SetParam(1, nullptr), C(0xFF14FFC0));
    EXPECT_EQ(enc->GetParam(22, nullptr), C(0xFEBBFFC0));
    // Four words leave room for ids that use more than one, such as 4, which takes a layer and a
    // number.
    int32_t word[4] = {0, 0, 0, 0};
    // The pointer is valid here, so it is the id that is refused, and with the normalised -64
    // instead of a raw code as for the null pointers above.
    EXPECT_EQ(enc->SetParam(7, word), -64);
    EXPECT_EQ(enc->GetParam(22, word), 0);
    // GetParam(23) is given a 16-bit target. It starts at 0 so that the 1 read back shows a write.
    uint16_t one = 0;
    EXPECT_EQ(enc->GetParam(23, &one), 0);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(enc->GetParam(24, word), -64);
    // Requests before settings: not ready (kind -10, normalised -8).
    EXPECT_EQ(enc->SetParam(4, word), -8);
    EXPECT_EQ(enc->SetParam(20, word), ns_util::rvcErrorClass(C(0xFC81FFF6)));
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    // The dividing line of this test: requests 4, 5 and 20, refused or not tried before, succeed
    // from here on.
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(enc->SetParam(4, word), 0);
    EXPECT_EQ(enc->SetParam(5, word), 0);
    EXPECT_EQ(enc->SetParam(20, word), 0);
    // Layers past the end and negative layers get the same code, and its low half 0xFFBA is -70,
    // not the -64 of a bad argument.
    int32_t layer5 = 5;
    EXPECT_EQ(enc->SetParam(20, &layer5), ns_util::rvcErrorClass(C(0xFC73FFBA)));
    int32_t minus = -1;
    EXPECT_EQ(enc->SetParam(20, &minus), ns_util::rvcErrorClass(C(0xFC73FFBA)));
    // Skip requests belong to the screen profiles' layer 0.
    EXPECT_EQ(enc->SetParam(24, word), ns_util::rvcErrorClass(C(0xFBF9FFF5)));
    // Frame rates: all stored, or none.
    float rates[3] = {30.0f, 30.0f, 15.0f};
    EXPECT_EQ(enc->SetParam(6, rates), 0);
    EXPECT_FLOAT_EQ(enc->config()->layer_settings(0).frame_rate, 15.0f);
    // Only the last rate is bad. Had the values been stored while they were being checked, the
    // layer would now read 0 instead of 15.
    float bad[3] = {30.0f, 30.0f, 0.0f};
    EXPECT_EQ(enc->SetParam(6, bad), -64);
    EXPECT_FLOAT_EQ(enc->config()->layer_settings(0).frame_rate, 15.0f);
    // NaN makes every ordered comparison false, so a check of the form rate <= 0 would let it
    // through. It needs a case of its own beside zero.
    float nan_rates[3] = {30.0f, 30.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(enc->SetParam(6, nan_rates), -64);
    EXPECT_FLOAT_EQ(enc->config()->layer_settings(0).frame_rate, 15.0f);
}

TEST(EncoderFrontDoor, LayerGeometryInRecordingMode) {
    auto enc = Ready(0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    ns_util::rvcEncLayerGeometry g{128, 96, 1};
    // Point to point: not allowed (kind -11, normalised -8).
    EXPECT_EQ(enc->SetParam(11, &g), -8);
    s.get().connect_mode = 0x2001;  // recording
    s.layer(0).profile_idx = 2;
    // Changing the store alone does nothing to the encoder; the new mode counts once the settings
    // are sent again. This replaces valid settings on a live encoder.
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(enc->SetParam(11, &g), 0);
    // The settings said 64, so 128 shows that the geometry request overrides the width they gave.
    EXPECT_EQ(enc->config()->layer_settings(0).target_width, 128);
    EXPECT_EQ(enc->config()->connect_variant(), 2);
    // An odd width is refused and the last valid geometry stays.
    ns_util::rvcEncLayerGeometry odd{127, 96, 1};
    // Chroma in 4:2:0 has half the luma width, and 127 does not halve to a whole number.
    EXPECT_EQ(enc->SetParam(11, &odd), -64);
    EXPECT_EQ(enc->config()->layer_settings(0).target_width, 128);
    int32_t produced = 0;
    EXPECT_EQ(EncodeOne(enc.get(), 128, 96, &produced), 0);
    EXPECT_EQ(produced, 1);
}

TEST(EncoderFrontDoor, SkipRequestOnTheScreenProfile) {
    // The same request without settings fails with kind -10 (0xFFF6) on this profile, while a
    // camera profile with settings gets kind -11 (0xFFF5). The two codes tell "not yet" from "not
    // here".
    auto enc = Ready(4);
    int32_t layer = 0;
    EXPECT_EQ(enc->SetParam(24, &layer), ns_util::rvcErrorClass(C(0xFC04FFF6)));
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::ScreenPointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(enc->SetParam(24, &layer), 0);
    // No picture is encoded in this test, so the flag still shows the request as it was recorded.
    EXPECT_EQ(enc->config()->layer_state(0).skip_requested, 1);
    layer = 1;
    EXPECT_EQ(enc->SetParam(24, &layer), ns_util::rvcErrorClass(C(0xFBFFFFBA)));
}

// A screen encoder whose layers coded nothing for a second asks each layer
// for a key frame after the picture; the key frame is then coded although
// the screen did not change. Camera profiles never do this.
TEST(EncoderFrontDoor, IdleScreenLayersGetAKeyFrameRequest) {
    compat::manual_clock clock(50000);
    // Declared after the clock and therefore destroyed before it, so the scoped source does not
    // outlive the clock it refers to. Time now moves only through advance_ms.
    compat::scoped_clock_source use(clock);
    for (int32_t profile : {4, 0}) {
        SCOPED_TRACE(profile);
        auto enc = Ready(profile);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        if (profile == 4) {
            s.layer(0).temporal_values[0] = 30.0f;
            s.layer(0).long_term_ref_enabled = 1;
            s.layer(0).ref_frame_num = 3;
        }
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        int32_t produced = 0;
        {
            // The first picture (on the screen profile the whole screen changed): coded.
            std::vector<uint8_t> frame(64 * 64 * 3 / 2, 90);
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
            // Changed regions are attached for the screen profile only, since a camera profile
            // refuses a picture that carries them. The rectangle lives inside the input record, so
            // the pointer to it holds until Encode returns.
            if (profile == 4) {
                in.whole = ns_util::rvcEncRect{0, 0, 64, 64};
                in.side.regions = &in.whole;
                in.side.region_count = 1;
            }
            ns_util::rvcEncodeOutput out;
            ASSERT_EQ(enc->Encode(&in.desc, &out), 0);
            EXPECT_EQ(out.produced, 1);
        }
        // A reference into the live configuration, so the checks below see each change without
        // fetching the state again. It is valid only while this round's encoder exists.
        const auto& st = enc->config()->layer_state(0);
        EXPECT_EQ(st.keyframe_requested, 0);
        clock.advance_ms(500);
        ASSERT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
        if (profile == 4) {
            EXPECT_EQ(produced, 0);  // unchanged screen: dropped
        }
        EXPECT_EQ(st.keyframe_requested, 0);       // idle for half a second only
        // Adds up to 1100 ms since the last coded picture, because the dropped one at 500 ms does
        // not count as coded. That is past the one-second limit, where 500 ms was not.
        clock.advance_ms(600);
        ASSERT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
        if (profile == 0) {
            EXPECT_EQ(st.keyframe_requested, 0);
            continue;
        }
        // The picture that triggers the request is itself still dropped. The request is raised
        // after it, so the following picture is the first that can answer it.
        EXPECT_EQ(produced, 0);
        EXPECT_EQ(st.keyframe_requested, 1);
        EXPECT_EQ(enc->config()->ForcedPicture(0), 1);
        clock.advance_ms(33);
        ASSERT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
        EXPECT_EQ(produced, 1);  // the key frame of the unchanged screen
        // Coding the key frame uses up the request. If it stayed set, the next picture would be
        // forced as well.
        EXPECT_EQ(st.keyframe_requested, 0);
        // An IDR request already pending is not turned into a key frame request.
        clock.advance_ms(1100);
        // The layer has again been idle for more than a second, but now an IDR request is waiting
        // when the picture arrives. Request 4 takes the layer first, then the number.
        int32_t layer = 0, number = 0;
        int32_t request[2] = {layer, number};
        ASSERT_EQ(enc->SetParam(4, request), 0);
        ASSERT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
        EXPECT_EQ(produced, 1);
    }
}

// The configuration's single-word reads the sessions use, through the
// requests and controls that set them.
TEST(EncoderFrontDoor, ConfigurationWordReads) {
    auto enc = Ready(0);
    // The same object that SetParam and Control act on, so the reads below follow each request
    // directly.
    ns_codec::rvcCEncodeConfig& c = *enc->config();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    // The sub-mode is the part above the low byte: 0x0302 >> 8 is 0x03.
    s.get().connect_mode = 0x0302;  // sub-mode 0x03
    s.layer(0).max_static_mbps = 0;
    s.layer(0).thread_num = 2;
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(c.ConnectSubMode(), 0x03);
    EXPECT_EQ(c.CodecType(0), 0);
    EXPECT_EQ(c.StaticCountWanted(0), 0);
    EXPECT_EQ(c.LayerThreadCount(0), 2);
    EXPECT_EQ(c.LayerThreadCount(3), 0);  // beyond the layer count
    // One picture is coded first, so that the IDR request read below starts from 0 and the later 1
    // can only come from SetParam(4).
    ASSERT_EQ(EncodeOne(enc.get()), 0);
    EXPECT_EQ(c.LayerChangeKind(0), c.slot_change(0));
    EXPECT_EQ(c.LayerChangeKind(7), 0);
    EXPECT_EQ(c.IdrRequest(0), 0);
    int32_t idr[2] = {0, 0};
    ASSERT_EQ(enc->SetParam(4, idr), 0);
    EXPECT_EQ(c.IdrRequest(0), 1);
    EXPECT_EQ(c.RecoveryRequest(0), 0);
    EXPECT_EQ(c.ForcedPicture(0), 0);
    const int32_t key_layer = 0;
    // SetParam takes a pointer to non-const data. The cast is valid only as long as this request
    // just reads the word, because writing to a const object is undefined behaviour.
    ASSERT_EQ(enc->SetParam(5, const_cast<int32_t*>(&key_layer)), 0);
    EXPECT_EQ(c.ForcedPicture(0), 0);  // an IDR is already pending: no key-frame request on top
    EXPECT_EQ(c.ForcedPicture(5), 0);
    EXPECT_EQ(c.DirectMode(0), 0);
    EXPECT_EQ(c.HardwareMode(0), 0);
    EXPECT_EQ(c.HardwareCore(0), nullptr);
    // An index outside the layers, at either end, reads as null, just like a layer that has no
    // hardware core.
    EXPECT_EQ(c.HardwareCore(5), nullptr);
    EXPECT_EQ(c.HardwareCore(-1), nullptr);
    EXPECT_EQ(c.CountBasedTiming(), 0);
    int32_t on = 1;
    ASSERT_EQ(enc->Control(ectl::encoder_switch, &on, nullptr), 0);
    EXPECT_EQ(c.CountBasedTiming(), 1);
    EXPECT_EQ(c.AnalyseDroppedPictures(), 0);
    c.SetAnalyseDropped(1);
    EXPECT_EQ(c.AnalyseDroppedPictures(), 1);
    // Checked before the clearing call, so that the 0 afterwards is known to be its effect.
    EXPECT_GT(c.layer_state(0).frame_rate, 0.0f);
    c.ClearLayerFrameRate(0);
    EXPECT_EQ(c.layer_state(0).frame_rate, 0.0f);
    // The factories the front end makes its parts with.
    std::unique_ptr<ns_codec::rvcCEncTestControl> tc(ns_codec::rvcCreateEncTestControl(0, 4));
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->profile(), 4);
    EXPECT_EQ(tc->test_word(), 1);
    // Starts at a failure value so that the 0 below shows the factory wrote its result.
    ns_util::rvcResult r = -1;
    std::unique_ptr<ns_codec::rvcCEncodeConfig> made(ns_codec::rvcCreateEncodeConfig(4, nullptr, 1, 0, tc.get(), &r));
    ASSERT_TRUE(made);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(made->profile(), 4);
    // Successful creation does not make a configuration ready; no settings have been given to it
    // yet.
    EXPECT_FALSE(made->ready());
}

TEST(EncoderFrontDoor, ControlRowsAndMendedIndexChecks) {
    auto enc = Ready(0);
    // v must still be 1 when it is stored and read back further down. The first control below
    // fills several words once settings exist, so passing this single word relies on the refusal
    // coming before any write.
    int32_t v = 1, idx = 0;
    // Before settings.
    EXPECT_EQ(enc->Control(0x70000006, &v, nullptr), ns_util::rvcErrorClass(C(0xEA81FFF6)));
    EXPECT_EQ(enc->Control(0x70000007, nullptr, nullptr), ns_util::rvcErrorClass(C(0xEA6FFFF6)));
    EXPECT_EQ(enc->Control(0x12345, nullptr, nullptr), ns_util::rvcErrorClass(C(0xFDA1FFF8)));
    for (int32_t c : {0x7000000F, 0x70000011, 0x70000012, 0x70000014}) EXPECT_EQ(enc->Control(c, nullptr, nullptr), 0);
    EXPECT_EQ(enc->Control(ectl::stored_value, nullptr, nullptr), C(0xFE5EFFC0));
    EXPECT_EQ(enc->Control(ectl::stored_value, &v, nullptr), 0);
    EXPECT_EQ(enc->test_control()->stored_value(), 1);
    // Override arrays: indices 0..4 only.
    for (int32_t c : {ectl::override_a, ectl::override_b}) {
        EXPECT_EQ(enc->Control(c, nullptr, &v), -64);
        for (int32_t i : {-1, 5, 1000}) EXPECT_EQ(enc->Control(c, &i, &v), -64) << i;
        idx = 4;
        EXPECT_EQ(enc->Control(c, &idx, &v), 0);
        // The two override arrays are numbered 0 and 1, and index 4 is the last valid one, so this
        // also checks the upper edge.
        EXPECT_EQ(enc->test_control()->override_value(c == ectl::override_a ? 0 : 1, 4), 1);
    }
    EXPECT_EQ(enc->Control(ectl::test_word, nullptr, nullptr), -64);
    EXPECT_EQ(enc->Control(ectl::test_word, &v, nullptr), 0);
    EXPECT_EQ(enc->Control(ectl::layer_value, nullptr, nullptr), -64);
    // This control writes through its first argument, which is why null is refused and why the
    // value starts at 0.
    int32_t value = 0;
    EXPECT_EQ(enc->Control(ectl::layer_value, &value, nullptr), 0);
    EXPECT_EQ(value, 1);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    // Filled with 9, a value the checks do not expect, so that the words read back must have been
    // written by the control.
    int32_t triple[3] = {9, 9, 9};
    EXPECT_EQ(enc->Control(0x70000006, triple, nullptr), 0);
    EXPECT_EQ(triple[0], 1);
    EXPECT_EQ(triple[1], 0);
    // No hardware encoder manager was started (mode 1; production finds none anyway).
    EXPECT_EQ(enc->Control(0x70000007, nullptr, nullptr), ns_util::rvcErrorClass(ns_codec::hwcode::init_not_ready));
    // Trace-video attachments: recording with a camera profile only.
    EXPECT_EQ(enc->Control(ectl::trace_video, &v, nullptr), ns_util::rvcErrorClass(C(0xFB88FFF5)));
    // ROI QP lists: at most five entries, 0 <= min <= max <= 51.
    struct {
        // Control receives an untyped pointer, so the order and types of these members must match
        // what it reads for this code: a one-byte count, then the pointer to the entries.
        uint8_t count;
        const ns_codec::rvcCEncodeConfig::RoiQp* entries;
    } arg;
    ns_codec::rvcCEncodeConfig::RoiQp entries[6] = {};
    // All six entries exist and are valid in themselves, so the list of six is refused for its
    // count alone.
    for (auto& e : entries) e = {1, 40, 20};
    arg = {6, entries};
    EXPECT_EQ(enc->Control(ectl::roi_qp, &arg, nullptr), -64);
    EXPECT_EQ(enc->config()->roi_qp_count(), 0);
    arg = {5, entries};
    EXPECT_EQ(enc->Control(ectl::roi_qp, &arg, nullptr), 0);
    EXPECT_EQ(enc->config()->roi_qp_count(), 5);
    // The second value is the maximum and the third the minimum. Here 52 exceeds the limit of 51;
    // in the next case the minimum 35 lies above the maximum 30.
    entries[2] = {1, 52, 20};
    EXPECT_EQ(enc->Control(ectl::roi_qp, &arg, nullptr), -64);
    entries[2] = {1, 30, 35};
    EXPECT_EQ(enc->Control(ectl::roi_qp, &arg, nullptr), -64);
    arg = {1, nullptr};
    EXPECT_EQ(enc->Control(ectl::roi_qp, &arg, nullptr), -64);
    // The caller's entry now holds a maximum of 30, yet the configuration still reports 40. It
    // keeps its own copy of the accepted list, and the refused ones did not touch it.
    EXPECT_EQ(enc->config()->roi_qp(2).max_qp, 40);
    // Direct input: slot range, unit checks, codec mode 3 only.
    const ns_util::rvcAccessUnit* none = nullptr;
    struct {
        int32_t slot;
        const ns_util::rvcAccessUnit** unit;
    } direct{-1, &none};
    EXPECT_EQ(enc->Control(ectl::direct_input, &direct, nullptr), -64);
    direct.slot = 5;
    EXPECT_EQ(enc->Control(ectl::direct_input, &direct, nullptr), -64);
    // With a valid slot the null unit is the only thing left to refuse.
    direct.slot = 0;
    EXPECT_EQ(enc->Control(ectl::direct_input, &direct, nullptr), -64);
    ns_util::rvcAccessUnit unit;
    unit.kind = 0;
    uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    // The unit is filled in completely, with both lengths set to the buffer's size, so that the
    // unit checks pass and the refusal below comes from the layer's codec mode.
    unit.single.data = bytes;
    unit.single.length = 8;
    unit.single.length2 = 8;
    const ns_util::rvcAccessUnit* u = &unit;
    direct.unit = &u;
    // Layer 0 is coded in software (mode 0), not from a caller's bitstream.
    EXPECT_EQ(enc->Control(ectl::direct_input, &direct, nullptr), ns_util::rvcErrorClass(C(0xFB5AFFF5)));
    EXPECT_EQ(enc->config()->direct_input(), nullptr);
    // The encoder is still usable.
    int32_t produced = 0;
    EXPECT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
    EXPECT_EQ(produced, 1);
}

TEST(EncoderFrontDoor, EncodeRefusesUntilValidSettingsAndKeepsTheLastValidOnes) {
    auto enc = Ready(0);
    // Starts at 1 so that the 0 after the refused picture is a real answer.
    int32_t produced = 1;
    EXPECT_EQ(EncodeOne(enc.get(), 64, 64, &produced), -8);
    EXPECT_EQ(produced, 0);
    ns_codec::rvcEncSettingsStore s;
    // Zero and NaN rates, 0 and 6 layers, 6 temporal layers, codec type 1.
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).frame_rate = 0.0f;
    EXPECT_EQ(enc->SetParam(1, &s.get()), -64);
    // Refused first settings leave the encoder as unready as before: nothing of them is kept.
    EXPECT_EQ(EncodeOne(enc.get()), -8);
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    EXPECT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
    EXPECT_EQ(produced, 1);
    struct Bad {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(ns_codec::rvcEncSettingsStore*);
    };
    const Bad bad[] = {
        {"zero rate", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).frame_rate = 0.0f; }},
        {"nan rate", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).frame_rate = std::nanf(""); }},
        {"nan source rate", [](ns_codec::rvcEncSettingsStore* x) { x->get().frame_rate = std::nanf(""); }},
        {"no layers", [](ns_codec::rvcEncSettingsStore* x) { x->get().spatial_layer_num = 0; }},
        {"six layers", [](ns_codec::rvcEncSettingsStore* x) { x->get().spatial_layer_num = 6; }},
        {"no temporal layers", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).temporal_layer_num = 0; }},
        {"six temporal layers", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).temporal_layer_num = 6; }},
        {"codec type 1", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).codec_mode = 0x100; }},
        {"odd width", [](ns_codec::rvcEncSettingsStore* x) { x->layer(0).target_width = 63; }},
    };
    for (const Bad& b : bad) {
        // Rebuilt for each row, so one fault does not carry over to the next, and at 32x32 instead
        // of 64x64. A width still at 64 afterwards shows that no part of the refused settings was
        // stored.
        enc_front_test::PointToPoint(&s, 32, 32);
        b.spoil(&s);
        EXPECT_LT(enc->SetParam(1, &s.get()), 0) << b.what;
        // The last valid settings (64x64) stay and the encoder still codes.
        EXPECT_EQ(enc->config()->layer_settings(0).target_width, 64) << b.what;
        EXPECT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0) << b.what;
    }
}

TEST(EncoderFrontDoor, BadFrameInputsChangeNothing) {
    auto enc = Ready(0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 100);
    struct Case {
        const char* what;
        void (*spoil)(enc_front_test::Input*);
    };
    // Static, because lambdas without captures can use static objects but not ordinary locals.
    // They keep their contents between rows, so the rows that change them reset them first.
    static ns_util::rvcEncRoiBoxes roi;
    static ns_util::rvcEncRect rect{0, 0, 8, 8};
    static ns_util::rvcEncOverlay overlay;
    const Case cases[] = {
        {"odd crop", [](enc_front_test::Input* in) { in->desc.cropWidth = 63; }},
        {"odd crop x",
         [](enc_front_test::Input* in) {
             // The crop ends at 1 + 60 = 61, inside the 64 columns, so the odd offset is the only
             // fault.
             in->desc.cropX = 1;
             in->desc.cropWidth = 60;
         }},
        {"crop outside", [](enc_front_test::Input* in) { in->desc.cropWidth = 66; }},
        {"no side record", [](enc_front_test::Input* in) { in->desc.ext = nullptr; }},
        {"region mode 2", [](enc_front_test::Input* in) { in->side.region_mode = 2; }},
        {"regions on a camera",
         [](enc_front_test::Input* in) {
             in->side.regions = &rect;
             in->side.region_count = 1;
         }},
        {"rotation 4", [](enc_front_test::Input* in) { in->side.rotation = 4; }},
        {"colour range 3", [](enc_front_test::Input* in) { in->side.colour_range = 3; }},
        {"overlay type 3",
         [](enc_front_test::Input* in) {
             overlay = ns_util::rvcEncOverlay{};
             overlay.type = 3;
             in->side.overlay = &overlay;
         }},
        {"roi box out of range",
         [](enc_front_test::Input* in) {
             roi = ns_util::rvcEncRoiBoxes{};
             roi.count = 1;
             roi.boxes[0][0] = 0.5f;
             roi.boxes[0][2] = 2.5f;
             roi.boxes[0][3] = 1.0f;
             in->side.roi = &roi;
         }},
        {"roi count 51",
         [](enc_front_test::Input* in) {
             roi = ns_util::rvcEncRoiBoxes{};
             roi.count = 51;
             in->side.roi = &roi;
         }},
    };
    for (const Case& c : cases) {
        // A fresh input and output for each row, so that only the named fault is present and the
        // zeros checked below belong to this call.
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        c.spoil(&in);
        ns_util::rvcEncodeOutput out;
        EXPECT_LT(enc->Encode(&in.desc, &out), 0) << c.what;
        EXPECT_EQ(out.produced, 0) << c.what;
        EXPECT_EQ(out.count, 0) << c.what;
    }
    int32_t produced = 0;
    EXPECT_EQ(EncodeOne(enc.get(), 64, 64, &produced), 0);
    EXPECT_EQ(produced, 1);
}

TEST(EncoderFrontDoor, FailureLogsOnceAndTheNextPictureIsIdr) {
    struct Sink : ns_util::rvcIEventCallBack {
        int32_t OnEvent(int32_t type, void* data) override {
            // The type has to be tested before the cast, since the data pointer is a text event
            // only for that type. The text is copied into the list.
            if (type == ns_util::rvcEventTypeText) lines.push_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
            return 0;
        }
        std::vector<std::string> lines;
    } sink;
    // Declared after the sink, so the encoder is destroyed first and its callback stays valid for
    // its whole life.
    rvcCEncoderWrapper enc(0);
    ns_util::rvcEncoderInitParam params;
    params.event_callback = &sink;
    ASSERT_EQ(enc.Init(&params, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc.Control(ectl::encoder_switch, &fixed, nullptr), 0);
    ASSERT_EQ(EncodeOne(&enc), 0);
    ASSERT_EQ(EncodeOne(&enc), 0);
    // The baseline for the last check: in normal running the second picture has type 0, so the 2
    // at the end is caused by the failures.
    EXPECT_EQ(enc.session()->last_picture_type(), 0);
    // A picture the pre-processing refuses (no planes) fails the layer twice: one line.
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 0);
    for (int i = 0; i < 2; ++i) {
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        // NV12 keeps both chroma components in plane 1, so clearing that pointer leaves the
        // picture without chroma. The luma plane stays valid.
        in.desc.plane[1] = in.desc.plane[2] = nullptr;
        in.desc.format = ns_util::VIDEOFMT_NV12;
        ns_util::rvcEncodeOutput out;
        EXPECT_LT(enc.Encode(&in.desc, &out), 0);
    }
    // An ASSERT, because the checks below index the first line. Two failed pictures with one line
    // show that the second failure was not logged again.
    ASSERT_EQ(sink.lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(sink.lines[0].rfind("[E]=", 0), 0u) << sink.lines[0];
    EXPECT_NE(sink.lines[0].find(",64x64"), std::string::npos) << sink.lines[0];
    ASSERT_EQ(EncodeOne(&enc), 0);
    // No request was made, so the failed pictures alone cause the IDR.
    EXPECT_EQ(enc.session()->last_picture_type(), 2);
}

}  // namespace
