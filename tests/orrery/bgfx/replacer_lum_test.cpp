// The media-AI replacer against the fake module beside the program: the
// creation's mode and image bytes, the effect and picture parameters, the
// result geometry (sides rounded down to even), the face block carried
// through the module, and frames withheld once a replacement has worked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;
using lum_test::Fake;

// Drives the replacer with camera frames and reads the outcome at two ends: the frames that reach
// the sink and the calls that Fake() recorded on the way. Fake() keeps its state between calls, so
// SetUp clears it, and some tests clear it again just before the frame they examine. Create builds
// the element and Camera its usual frames; a test that expects a replacement first selects effect
// mode or supplies a background picture. Until one replacement has worked, a frame that can't be
// replaced goes on unchanged; after that it is held back.
class LumReplacer : public bg_test::ElementTest {
protected:
    void SetUp() override {
        Fake().Clear();
        bg_test::ElementTest::SetUp();
    }
    // The fixture's own reference goes first, then the base class drops the rest. Only then is the
    // processor count meaningful: it must be back at 0, so an element that outlives its test or
    // keeps its processor shows up here.
    void TearDown() override {
        replacer = nullptr;
        bg_test::ElementTest::TearDown();
        std::lock_guard<std::mutex> hold(Fake().lock);
        EXPECT_EQ(Fake().processors, 0);
    }
    // The slot reads its arguments by position: mode, byte count and black flag in ints[0] to
    // ints[2], the frame rate in floats[0]. args.data only borrows the vector's storage, so the
    // vector has to live until Make returns.
    void Create(int32_t mode, const std::vector<uint8_t>& bytes, bool black = false) {
        CreateArgs args;
        args.ints[0] = mode;
        args.data = bytes.data();
        args.ints[1] = static_cast<int32_t>(bytes.size());
        args.floats[0] = 30.0f;
        args.ints[2] = black ? 1 : 0;
        replacer = Make<IVideoBackgroundReplacer>(FactorySlot::VideoBackgroundReplacerLum, args,
                                                  IID_IVideoBackgroundReplacer);
    }
    // Timestamp 0 keeps the rate gate from dropping frames. The store stays open (the false given
    // to MakeFrame) until the face block is attached, and is locked last. The block counts upward
    // modulo 256, so its first byte is 0 and byte 1003 is 235.
    com_ptr<IContainer> Camera(int32_t format, int32_t w, int32_t h, OrreryRect rect, bool faces) {
        bg_test::FrameSpec s = Spec(format, w, h, rect);
        s.timestamp = 0;
        s.range = 1;
        auto f = MakeFrame(s, Noise(bg_test::PictureLength(format, w, h), 3), false);
        if (faces) {
            com_ptr<IMemoryBuffer> block;
            CMemoryBuffer::Create(1004, 16, block.put());
            uint8_t* d = nullptr;
            block->GetData(&d);
            for (int i = 0; i < 1004; ++i) d[i] = static_cast<uint8_t>(i);
            block->SetLength(1004);
            f->SetUnknown(key::face_block, block.get());
        }
        f->LockStore();
        return f;
    }
    com_ptr<IVideoBackgroundReplacer> replacer;
};

TEST_F(LumReplacer, ReplacedFramesHaveEvenSidesAndTheModulesFaceBlock) {
    Create(1, {9, 8, 7});
    ASSERT_TRUE(replacer);
    {
        std::lock_guard<std::mutex> hold(Fake().lock);
        // The module's output becomes three flat planes with different values, so a swapped or
        // misplaced plane is noticed.
        Fake().fill_output = true;
        Fake().output_y = 50, Fake().output_u = 60, Fake().output_v = 70;
    }
    std::vector<uint8_t> faces_out(1004, 0xAB);
    Fake().Read(0x30007, faces_out);
    ASSERT_EQ(replacer->SetEffectMode(), err::ok);
    // The valid rectangle is one short of the frame on both sides and odd: 641 x 361 must come out
    // as 640 x 360.
    auto camera = Camera(1, 642, 362, {0, 0, 641, 361}, true);
    ASSERT_EQ(input->Receive(camera.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    ASSERT_NE(out, camera.get());
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 360);
    EXPECT_EQ(GetFrameRect(out).width, 640);
    EXPECT_EQ(GetFrameRect(out).height, 360);
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 1);
    const auto bytes = bg_test::FrameBytes(out);
    ASSERT_EQ(bytes.size(), 640u * 360 * 3 / 2);
    // One sample from each I420 plane: Y fills the first 230400 bytes, U starts right after them,
    // and the last byte of the 345600 belongs to V.
    EXPECT_EQ(bytes[0], 50);
    EXPECT_EQ(bytes[640 * 360], 60);
    EXPECT_EQ(bytes.back(), 70);
    com_ptr<IMemoryBuffer> block;
    ASSERT_EQ(out->GetUnknown(key::face_block, IID_IMemoryBuffer, block.put_void()), err::ok);
    uint8_t* d = nullptr;
    uint32_t length = 0;
    block->GetData(&d);
    block->GetLength(&length);
    ASSERT_EQ(length, 1004u);
    // The camera's block had 0 and 235 at these two places, so 0xAB at both can only be the
    // module's answer.
    EXPECT_EQ(d[0], 0xAB);
    EXPECT_EQ(d[1003], 0xAB);
    // The creation's mode went to the sub-host, the effect as parameter 0x30006.
    EXPECT_FALSE(Fake().Calls("SetParam").empty());
    bool effect = false, model = false;
    for (const auto& c : Fake().Calls("SetParam")) {
        effect |= c.id == 0x30006;
        // Plain assignment, unlike the line above: if 0x10008 is set more than once, the last
        // value decides.
        if (c.id == 0x10008) model = c.bytes == std::vector<uint8_t>{9, 8, 7};
    }
    EXPECT_TRUE(effect);
    EXPECT_TRUE(model) << "the creation's image bytes reach the sub-host";

    // An RGB source: colour-range flag 0.
    auto bgr = Camera(6, 64, 48, {}, false);
    // Camera marks this frame with range 1 too, so the 0 expected below follows from the RGB
    // format and not from the input's flag.
    input->Receive(bgr.get());
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(GetFrameInt_27A82BF8(sink->frames()[1].get()), 0);
}

TEST_F(LumReplacer, AfterOneReplacementFailedFramesAreWithheld) {
    Create(0, {});
    ASSERT_TRUE(replacer);
    // The first run answers 0 and the second 9, so one frame is replaced before the failure. Had
    // the first run failed, the camera frame would have gone on instead.
    Fake().Answer("Process", {0, 9});
    replacer->SetEffectMode();
    input->Receive(Camera(1, 64, 48, {}, false).get());
    input->Receive(Camera(1, 64, 48, {}, false).get());
    input->Receive(Camera(1, 64, 48, {}, false).get());
    EXPECT_EQ(sink->count(), 1u);
    for (const auto& c : Fake().Calls("GetParam")) EXPECT_NE(c.id, 0x30007u) << "no face block, no face work";
    // RGBA32 is never replaced.
    input->Receive(Camera(9, 64, 48, {}, false).get());
    EXPECT_EQ(sink->count(), 1u);
}

// The free creation function takes the slot's arguments and answers the
// replacer's interface.
TEST_F(LumReplacer, CreationFunctionAnswersTheReplacer) {
    com_ptr<IKplUnknown> made;
    ASSERT_EQ(CreateVideoBackgroundReplacer_LUM(0, nullptr, 0, 30.0f, false, made.put()), err::ok);
    com_ptr<IVideoBackgroundReplacer> own;
    EXPECT_EQ(made->QueryInterface(IID_IVideoBackgroundReplacer, own.put_void()), err::ok);
    // made and own hold one reference each, so one more gives 3; a higher number would mean that
    // creation leaked a reference.
    EXPECT_EQ(made->AddRef(), 3u);
    made->Release();
}

TEST_F(LumReplacer, BackgroundFrameAfterEffectModeReturnsToImageMode) {
    Create(0, {});
    ASSERT_TRUE(replacer);
    replacer->SetEffectMode();
    input->Receive(Camera(1, 64, 48, {}, false).get());
    com_ptr<IVideoInput> background;
    ASSERT_EQ(replacer->GetBackgroundInput(background.put()), err::ok);
    bg_test::FrameSpec solid = Spec(10, 2, 2);
    solid.timestamp = 0;
    ASSERT_EQ(background->Receive(MakeFrame(solid, std::vector<uint8_t>(16, 200)).get()), err::ok);
    // Forgets the calls of the effect-mode frame above. Otherwise its 0x30006 would still be found
    // and the check on effect would fail.
    Fake().Clear();
    input->Receive(Camera(1, 64, 48, {}, false).get());
    bool effect = false, picture = false;
    for (const auto& c : Fake().Calls("SetParam")) {
        effect |= c.id == 0x30006;
        picture |= c.id == 0x30001;
    }
    EXPECT_FALSE(effect);
    EXPECT_TRUE(picture) << "the prepared 64 x 48 picture goes to the sub-host";
}

// The frame's rotation reaches the sub-host before each replacement as
// 1, 2, 3, 4 for 0, 90, 180, 270 degrees; any other rotation is never
// replaced (after a replaced frame: withheld).
TEST_F(LumReplacer, RotationCodesBeforeEachReplacement) {
    Create(0, {});
    ASSERT_TRUE(replacer);
    replacer->SetEffectMode();
    for (const auto& [degrees, code] : {std::pair{0, 1}, std::pair{90, 2}, std::pair{180, 3}, std::pair{270, 4}}) {
        // Cleared on each pass, so the positions found in the call list belong to this rotation's
        // frame alone.
        Fake().Clear();
        bg_test::FrameSpec s = Spec(1, 64, 48);
        s.timestamp = 0;
        s.rotation = degrees;
        const size_t before = sink->count();
        input->Receive(MakeFrame(s, Noise(64 * 48 * 3 / 2, 2)).get());
        ASSERT_EQ(sink->count(), before + 1);
        EXPECT_EQ(GetFrameRotationValue(sink->frames().back().get()), degrees) << "the rotation travels on";
        std::vector<std::string> names = Fake().Names();
        const auto rotation = std::find(names.begin(), names.end(), "SetParam:0x30002");
        const auto process = std::find(names.begin(), names.end(), "Process");
        ASSERT_NE(rotation, names.end()) << degrees;
        EXPECT_LT(rotation - names.begin(), process - names.begin()) << "set before the run";
        std::vector<uint8_t> value;
        for (const auto& c : Fake().Calls("SetParam")) {
            if (c.id == 0x30002) value = c.bytes;
        }
        ASSERT_GE(value.size(), 4u);
        // The codes run from 1 to 4, so the first of the four little-endian bytes holds the whole
        // value.
        EXPECT_EQ(value[0], code) << degrees;
    }
    Fake().Clear();
    bg_test::FrameSpec odd = Spec(1, 64, 48);
    odd.timestamp = 0;
    odd.rotation = 45;
    const size_t before = sink->count();
    input->Receive(MakeFrame(odd, Noise(64 * 48 * 3 / 2, 2)).get());
    EXPECT_EQ(sink->count(), before) << "withheld after the replaced frames";
    EXPECT_TRUE(Fake().Calls("Process").empty());
}

TEST_F(LumReplacer, ShortFaceBlockFailsTheReplacement) {
    Create(0, {}, false);
    ASSERT_TRUE(replacer);
    replacer->SetEffectMode();
    bg_test::FrameSpec s = Spec(1, 64, 48);
    s.timestamp = 0;
    auto f = MakeFrame(s, Noise(64 * 48 * 3 / 2, 1), false);
    com_ptr<IMemoryBuffer> block;
    // 100 bytes instead of the 1004 a face block has. No frame has been replaced yet, so the
    // failure lets the camera frame itself through.
    CMemoryBuffer::Create(100, 16, block.put());
    block->SetLength(100);
    f->SetUnknown(key::face_block, block.get());
    f->LockStore();
    input->Receive(f.get());
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->frames()[0].get(), f.get()) << "not replaced: the camera frame goes on";
}

}  // namespace
