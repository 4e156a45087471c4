// The media-AI forms of this family beside the fake media-AI module (the
// program runs in the media-AI tests' folder, where the fake lies): the AS
// handler's engine 1 (the mask record header as Python's struct packs it,
// the mask rows, sides rounded down to even, the AS picture handed over once
// per sequence number) and the media-AI portrait (the model loaded at a
// frame and retried after a failure, the face block handed over, a module
// that fails after one success withholding the later frames).
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/bgfx/as_background_handler.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/virtual_portrait.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/lum_process.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using asbg_test::BufferBytes;
using asbg_test::BufferOf;
using asbg_test::MakeASFrame;
using asbg_test::MakeCamera;
using asbg_test::RecordingASInput;
using element_test::recording_input;
using lum_test::Address;
using lum_test::Fake;
using lum_test::Pack;

class LumFamilyTest : public lum_test::LumRuntime {
protected:
    void SetUp() override {
        LumRuntime::SetUp();
        RegisterBackgroundElements();
    }
};

TEST_F(LumFamilyTest, HandlerEngineOneMakesTheMaskRecord) {
    const char image[] = "background";
    CreateArgs args;
    args.ints[0] = 1;
    args.ints[1] = 2;
    args.data = image;
    args.ints[2] = sizeof(image);
    com_ptr<IVirtualASBackgroundHandler> handler;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundHandler, args,
                                                   IID_IVirtualASBackgroundHandler, handler.put_void()),
              err::ok);
    com_ptr<IASInput> as_in;
    com_ptr<IVideoInput> video_in;
    com_ptr<IVideoOutput> video_out;
    ASSERT_EQ(handler->QueryInterface(IID_IASInput, as_in.put_void()), err::ok);
    ASSERT_EQ(handler->QueryInterface(IID_IVideoInput, video_in.put_void()), err::ok);
    ASSERT_EQ(handler->QueryInterface(IID_IVideoOutput, video_out.put_void()), err::ok);
    auto sink = recording_input::make();
    ASSERT_EQ(video_out->Connect(sink.get()), err::ok);

    auto as = MakeASFrame(asbg_test::Bytes(640 * 360 * 3 / 2, 30), 640, 360, 12);
    as->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(as.get()), err::ok);
    const OrreryRect region{100, 50, 66, 50};
    ASSERT_EQ(handler->SetRegion(&region), err::ok);

    uint8_t mask[64 * 48];
    for (size_t i = 0; i < sizeof(mask); ++i) mask[i] = static_cast<uint8_t>(i * 3);
    const LumImageBlock mask_block = LumPicture_Mask(mask, 64, 64, 48);
    Fake().Read(0x30003, Pack("<i4xQi4x", {1, Address(&mask_block), 41}));
    Fake().Read(0x30003, Pack("<i4xQi4x", {1, Address(&mask_block), 41}));
    // A 65 x 49 BGRA camera region: the composite is 64 x 48.
    auto camera = MakeCamera(kFormatBGRA32, 65, 49, asbg_test::Bytes(65 * 49 * 4, 7));
    camera->LockStore();
    ASSERT_EQ(video_in->Receive(camera.get()), err::ok);
    ASSERT_EQ(video_in->Receive(camera.get()), err::ok);
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 2u);
    IContainer* composite = frames[0].get();
    ASSERT_NE(composite, camera.get());
    EXPECT_EQ(GetFrameSize(composite).width, 64);
    EXPECT_EQ(GetFrameSize(composite).height, 48);
    EXPECT_EQ(GetFrameRect(composite).width, 64);
    EXPECT_EQ(GetFrameDataLength(composite), 64u * 48 * 3 / 2);
    com_ptr<IMemoryBuffer> record_buffer;
    ASSERT_EQ(composite->GetUnknown(key::mask_record, IID_IMemoryBuffer, record_buffer.put_void()), err::ok);
    const auto record = BufferBytes(record_buffer.get());
    ASSERT_EQ(record.size(), 80u + 64 * 48);
    uint8_t* data = nullptr;
    record_buffer->GetData(&data);
    EXPECT_EQ(asbg_test::Bytes(record.begin(), record.begin() + 80),
              Pack("<iiiiiiiiQ8x4xiii16x", {100, 50, 66, 50, 64, 48, 64, 41, Address(data), 12, 640, 360}));
    EXPECT_EQ(0, std::memcmp(record.data() + 80, mask, sizeof(mask)));
    size_t backgrounds = 0;
    for (const auto& name : Fake().Names()) backgrounds += name == "SetParam:0x30001" ? 1 : 0;
    EXPECT_EQ(backgrounds, 1u) << "one AS picture, one hand-over";

    video_out->Disconnect();
}

class LumPortraitTest : public LumFamilyTest {
protected:
    void Build(const char* path) {
        PortraitSetting setting{path, 7};
        ASSERT_EQ(CreateVideoVirtualPortrait_LUM(&setting, portrait.put()), err::ok);
        ASSERT_EQ(portrait->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(portrait->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        if (output) output->Disconnect();
        output.reset();
        input.reset();
        portrait.reset();
        LumFamilyTest::TearDown();
    }
    com_ptr<IContainer> Camera(bool faces = true) {
        auto spec = bg_test::Spec(kFormatBGRA32, 700, 400, {3, 5, 641, 361});
        auto frame = bg_test::MakeFrame(spec, bg_test::Noise(700 * 400 * 4, 2), false);
        if (faces) SetAttributeBuffer(frame.get(), key::face_block, BufferOf(face_block).get());
        frame->LockStore();
        return frame;
    }
    size_t Count(const std::string& name) {
        size_t n = 0;
        for (const auto& seen : Fake().Names()) n += seen == name ? 1 : 0;
        return n;
    }

    asbg_test::Bytes face_block = bg_test::Noise(1004, 11);
    com_ptr<IKplUnknown> portrait;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
};

// The model is loaded at the first frame; a failed load drops the frame and
// is tried again with the next; then the portrait is 640 x 360 with alpha and
// the module got the face block.
TEST_F(LumPortraitTest, ModelLoadedAtAFrameAndRetried) {
    Build("model.bin");
    EXPECT_TRUE(Fake().Calls("SetParam").empty()) << "nothing loaded at creation";
    Fake().Answer("SetParam:0xD0003", {1, 0});
    EXPECT_EQ(input->Receive(Camera().get()), err::failed);
    EXPECT_EQ(Count("SetParam:0xD0003"), 1u);
    ASSERT_EQ(input->Receive(Camera().get()), err::ok);
    EXPECT_EQ(Count("SetParam:0xD0003"), 2u);
    const auto model = Fake().Calls("SetParam");
    bool path_seen = false, face_seen = false;
    for (const auto& call : model) {
        const asbg_test::Bytes path{'m', 'o', 'd', 'e', 'l', '.', 'b', 'i', 'n', 0};
        if (call.id == 0xD0003) path_seen |= call.bytes == path;
        if (call.id == 0xD0006) {
            EXPECT_EQ(call.bytes, Pack("<i", {7}));
        }
        if (call.id == 0xD0002) face_seen |= call.bytes == face_block;
    }
    EXPECT_TRUE(path_seen);
    EXPECT_TRUE(face_seen);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 360);
    ASSERT_EQ(input->Receive(Camera().get()), err::ok);
    EXPECT_EQ(Count("SetParam:0xD0003"), 2u) << "loaded once";
    EXPECT_EQ(input->Receive(Camera(false).get()), err::failed) << "no face block";
}

// A module that renders once and then fails: the later frames are withheld.
TEST_F(LumPortraitTest, FailuresAfterASuccessWithholdFrames) {
    Build("m");
    Fake().Answer("Process", {0, 1});
    ASSERT_EQ(input->Receive(Camera().get()), err::ok);
    EXPECT_EQ(input->Receive(Camera().get()), err::failed);
    EXPECT_EQ(input->Receive(Camera().get()), err::failed);
    EXPECT_EQ(sink->count(), 1u);
}

}  // namespace
