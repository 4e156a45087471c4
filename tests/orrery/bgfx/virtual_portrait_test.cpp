// The virtual portrait over the portrait algorithm: without it (this
// program's library) the creation fails; with the recording double standing
// in, the geometry (641 x 361 -> 640 x 360 with alpha), the items carried
// over, the face block and configuration lengths that drop the frame, an
// NV12 frame converted first and the configuration's switch byte.
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/virtual_portrait.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using asbg_test::BufferOf;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;
using element_test::recording_input;
using lum_test::RecordingVpp;

constexpr int32_t kParamPortraitSettings = 0x04000024;

class PortraitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override {
        vpp.Uninstall();
        CContent::Instance(0)->Uninit();
    }
    // A portrait over the double, its input and a recording output.
    void Build() {
        vpp.Install();
        vpp.Accept({36});
        vpp.FillOutput(true, 200);
        PortraitSetting setting{"model", 3};
        ASSERT_EQ(CreateVideoVirtualPortrait(&setting, portrait.put()), err::ok);
        ASSERT_EQ(portrait->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        com_ptr<IVideoOutput> out;
        ASSERT_EQ(portrait->QueryInterface(IID_IVideoOutput, out.put_void()), err::ok);
        ASSERT_EQ(out->Connect(sink.get()), err::ok);
    }
    // A camera frame with a face block of `faces` bytes and the items to carry.
    static com_ptr<IContainer> Camera(int32_t format, int32_t w, int32_t h, OrreryRect rect, uint32_t faces,
                                      const std::vector<uint8_t>* configuration = nullptr, int32_t rotation = 0) {
        auto spec = Spec(format, w, h, rect);
        spec.timestamp = 1234;
        spec.rotation = rotation;
        spec.range = 1;
        auto frame = MakeFrame(spec, Noise(bg_test::PictureLength(format, w, h), 5), false);
        if (faces != 0) SetAttributeBuffer(frame.get(), key::face_block, BufferOf(Noise(faces, 9)).get());
        if (configuration) {
            SetAttributeBuffer(frame.get(), key::portrait_configuration, BufferOf(*configuration).get());
        }
        frame->SetFloat(key::video_frame_rate, 24.0f);
        frame->SetInt32(key::as_sequence, 55);  // an item that stays behind
        frame->LockStore();
        return frame;
    }

    RecordingVpp& vpp = RecordingVpp::Instance();
    com_ptr<IKplUnknown> portrait;
    com_ptr<IVideoInput> input;
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(PortraitTest, CreationFailsWithoutThePortraitAlgorithm) {
    PortraitSetting setting{"model", 1};
    com_ptr<IKplUnknown> made;
    EXPECT_EQ(CreateVideoVirtualPortrait(&setting, made.put()), err::failed);
    EXPECT_FALSE(made);
    EXPECT_EQ(CreateVideoVirtualPortrait(&setting, nullptr), err::invalid_argument);
    EXPECT_EQ(CreateVideoVirtualPortrait(nullptr, made.put()), err::invalid_argument);
}

// A BGRA32 frame, 641 x 361 at an odd corner: a 640 x 360 cut-out with alpha, the converted
// frame's range and rotation, the input's time stamp and rate, nothing else.
TEST_F(PortraitTest, GeometryAndItems) {
    Build();
    ASSERT_EQ(input->Receive(Camera(kFormatBGRA32, 700, 400, {3, 5, 641, 361}, 1004, nullptr, 90).get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 360);
    const OrreryRect rect = GetFrameRect(out);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.width, 640);
    EXPECT_EQ(rect.height, 360);
    EXPECT_EQ(GetFrameDataLength(out), 640u * 360 * 5 / 2);
    EXPECT_EQ(GetFrameRotationValue(out), 90);
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 1234);
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 1);
    float rate = 0;
    EXPECT_EQ(out->GetFloat(key::video_frame_rate, &rate), err::ok);
    EXPECT_EQ(rate, 24.0f);
    int32_t other = 0;
    EXPECT_EQ(out->GetInt32(key::as_sequence, &other), err::item_not_found);
    EXPECT_EQ(GetFrameData(out)[0], 200) << "the renderer's picture";
}

// Face blocks and configurations shorter than their records drop the frame;
// a frame without a face block too; rotation 45 is refused at the input.
TEST_F(PortraitTest, ShortRecordsDropTheFrame) {
    Build();
    const std::vector<uint8_t> short_config(500, 1), config(501, 0);
    EXPECT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, 0).get()), err::failed);
    EXPECT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, 1003).get()), err::failed);
    EXPECT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, 1004, &short_config).get()), err::failed);
    EXPECT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, 1004, nullptr, 45).get()), err::invalid_argument);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, 1004, &config).get()), err::ok);
    EXPECT_EQ(sink->count(), 1u);
}

// The configuration's 501st byte is the algorithm's switch; an NV12 frame is
// converted to I420 before it is rendered.
TEST_F(PortraitTest, ConfigurationSwitchAndConversion) {
    Build();
    vpp.RecordValueBytes(kParamPortraitSettings, 8);
    std::vector<uint8_t> config(501, 0);
    config[0] = 0x5A;
    config[500] = 7;
    ASSERT_EQ(input->Receive(Camera(kFormatNV12, 64, 48, {}, 1004, &config).get()), err::ok);
    bool seen = false;
    for (const auto& call : vpp.Calls()) {
        if (call.kind == 'S' && call.id == kParamPortraitSettings) {
            seen = true;
            ASSERT_GE(call.value.size(), 5u);
            EXPECT_EQ(call.value[0], 1) << "switch on";
            EXPECT_EQ(call.value[4], 0x5A) << "the configuration follows";
        }
    }
    EXPECT_TRUE(seen);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(GetFrameSize(sink->frames()[0].get()).width, 64);
}

}  // namespace
