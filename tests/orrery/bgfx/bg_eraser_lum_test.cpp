// The media-AI eraser, built by the eraser agent (kind 1), against the fake
// module beside the program: the layout at the region itself (641 x 361 →
// 640 x 360), the alpha plane handed to the module, the face block carried
// through the module, the 30-fps gate, and a module that fails after one
// success.
#include <gtest/gtest.h>

#include <vector>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"

namespace {

using namespace Orrery;
using lum_test::Fake;

// `agent` and the base fixture's `input` both point into the same element, so both have to be
// released before it can go.
class LumEraser : public bg_test::ElementTest {
protected:
    void SetUp() override {
        Fake().Clear();
        // The base set-up comes before Make, which creates the element through the framework
        // initialised there.
        bg_test::ElementTest::SetUp();
        VideoBackgroundEraserSetting setting;
        setting.kind = VideoBackgroundEraserSetting::kMediaAi;
        setting.background_mode = 2;
        CreateArgs args;
        // Only the address of `setting` goes into `args`, so the local has to live until Make
        // returns.
        args.pointers[0] = &setting;
        agent = Make<IVideoBackgroundEraser>(FactorySlot::VideoBackgroundEraserAgent, args, IID_IVideoBackgroundEraser);
    }
    void TearDown() override {
        agent = nullptr;
        // The base TearDown drops `input`, the fixture's last pointer to the element, so the
        // fake's processor count is read only after it.
        bg_test::ElementTest::TearDown();
        std::lock_guard<std::mutex> hold(Fake().lock);
        EXPECT_EQ(Fake().processors, 0);
    }
    com_ptr<IContainer> Camera(int32_t format, int32_t w, int32_t h, OrreryRect rect, int32_t stamp, bool faces) {
        bg_test::FrameSpec s = bg_test::Spec(format, w, h, rect);
        s.timestamp = stamp;
        s.range = 1;
        // The frame is left unlocked so that the face block can still be added; LockStore follows
        // once it is complete.
        auto f = bg_test::MakeFrame(s, bg_test::Noise(bg_test::PictureLength(format, w, h), 3), false);
        if (faces) {
            com_ptr<IMemoryBuffer> block;
            CMemoryBuffer::Create(1004, 16, block.put());
            uint8_t* d = nullptr;
            block->GetData(&d);
            // Byte i holds i modulo 256, so byte 1 is 1 and cannot be mistaken for the 0xAB the
            // module answers with.
            for (int i = 0; i < 1004; ++i) d[i] = static_cast<uint8_t>(i);
            block->SetLength(1004);
            f->SetUnknown(key::face_block, block.get());
        }
        f->LockStore();
        return f;
    }
    com_ptr<IVideoBackgroundEraser> agent;
};

TEST_F(LumEraser, OutputAtTheRegionWithTheModulesFaceBlock) {
    ASSERT_TRUE(agent);
    {
        std::lock_guard<std::mutex> hold(Fake().lock);
        Fake().fill_output = true;
        Fake().output_y = 50, Fake().output_u = 60, Fake().output_v = 70;
    }
    Fake().Read(0x30007, std::vector<uint8_t>(1004, 0xAB));
    auto camera = Camera(kFormatBGR24, 642, 362, {0, 0, 641, 361}, 0, true);
    ASSERT_EQ(input->Receive(camera.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 360);
    EXPECT_TRUE(GetFrameRect(out).Equals(OrreryRect{0, 0, 640, 360}));
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 0) << "an RGB source";
    const auto bytes = bg_test::FrameBytes(out);
    // At 5/2 bytes a pixel, 640 x 360 gives 576000 bytes: Y from 0, U from 230400, V ending at
    // 345599, then alpha.
    ASSERT_EQ(bytes.size(), 640u * 360 * 5 / 2);
    EXPECT_EQ(bytes[0], 50);
    EXPECT_EQ(bytes[640 * 360], 60);
    EXPECT_EQ(bytes[640 * 360 * 3 / 2 - 1], 70);
    ASSERT_EQ(GetAttributeBufferLength(out, key::face_block), 1004u);
    EXPECT_EQ(GetAttributeBufferData(out, key::face_block)[0], 0xAB);
    EXPECT_EQ(GetAttributeBufferData(camera.get(), key::face_block)[1], 1) << "the camera's block untouched";
    bool mask = false;
    for (const auto& c : Fake().Calls("SetParam")) mask |= c.id == 0x30004;
    EXPECT_TRUE(mask) << "the alpha plane goes to the module";
}

// At most 30 frames a second pass: stamps 16 ms apart pass about every other.
TEST_F(LumEraser, ThirtyFramesASecond) {
    ASSERT_TRUE(agent);
    std::vector<int32_t> passed;
    for (int32_t t = 1000; t <= 1160; t += 16) {
        const size_t before = sink->count();
        ASSERT_EQ(input->Receive(Camera(kFormatI420, 64, 48, {}, t, false).get()), err::ok);
        // A gated frame still returns ok, so only the sink's count tells whether it passed.
        if (sink->count() > before) passed.push_back(t);
    }
    // Stamp 1032 is 32 ms after 1000, short of 1000 / 30 = 33.3 ms, so 1048 is the next to pass.
    // Later passes are 32 ms apart, so the gate cannot be a plain 33.3 ms minimum since the last
    // passed frame.
    EXPECT_EQ(passed, (std::vector<int32_t>{1000, 1048, 1080, 1112, 1144}));
}

TEST_F(LumEraser, FramesAfterAFailureAreWithheld) {
    ASSERT_TRUE(agent);
    // The first Process call answers 0 and the second 9. Receive's results are ignored below, so
    // the test pins down what reaches the sink and not which error comes back.
    Fake().Answer("Process", {0, 9});
    input->Receive(Camera(kFormatI420, 64, 48, {}, 0, false).get());
    input->Receive(Camera(kFormatI420, 64, 48, {}, 0, false).get());
    EXPECT_EQ(sink->count(), 1u);
    input->Receive(Camera(kFormatRGBA32, 64, 48, {}, 0, false).get());
    EXPECT_EQ(sink->count(), 1u) << "RGBA32 is never erased";
}

}  // namespace
