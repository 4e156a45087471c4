// The virtual-background scenes and gamer over the colour-key eraser
// (algorithm 14 answered by the recording double with an all-background
// alpha plane and a luma of 60, so a composed frame shows only its
// background): the scenes' mode tables and refusals, the displace scene's
// unturned frames, a failed eraser reset; the gamer's head table, background
// kinds, background-input frames, a failed Reset keeping the old head, and
// the idle time.
#include <gtest/gtest.h>

#include <cstring>

#include "compat/clock/clock.h"
#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/vb_gamer.h"
#include "orrery/orrery/source/bgfx/vb_scenes.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Spec;
using element_test::recording_input;
using lum_test::RecordingVpp;
using ns_util::rvcVppPicDesc;

constexpr int32_t kParamAlpha = 0x0800000E;
constexpr int32_t kCutLuma = 60;
constexpr int32_t kGreenLuma = 145, kRedLuma = 81;

class VirtualSceneTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterBackgroundElements();
        vpp.Install();
        vpp.Accept({14});
        vpp.FillOutput(true, kCutLuma);
        vpp.OnCall([](const lum_test::VppCall& call, void* a, void*) {
            if (call.kind == 'S' && call.id == kParamAlpha) {
                const auto* d = static_cast<const rvcVppPicDesc*>(a);
                for (int32_t r = 0; r < d->height; ++r) std::memset(d->plane[0] + r * d->stride[0], 0, d->width);
            }
        });
        key.settings = 1;
        key.marker = 255;
        eraser.kind = VirtualBackgroundEraserSetting::kColorKey;
        eraser.color_key.key = &key;
        ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    }
    void TearDown() override {
        if (output) output->Disconnect();
        output.reset();
        input.reset();
        element.reset();
        vpp.Uninstall();
        CContent::Instance(0)->Uninit();
    }
    void Wire(IKplUnknown* made) {
        element = com_ptr<IKplUnknown>(made);
        ASSERT_EQ(made->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(made->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    com_ptr<IContainer> Through(int32_t rotation = 0) {
        const size_t before = sink->count();
        auto spec = Spec(kFormatI420, 64, 48);
        spec.rotation = rotation;
        EXPECT_EQ(input->Receive(MakeFrame(spec, bg_test::Noise(64 * 48 * 3 / 2, 1)).get()), err::ok);
        const auto frames = sink->frames();
        return frames.size() > before ? frames.back() : nullptr;
    }
    com_ptr<IContainer> Colour(uint8_t r, uint8_t g, uint8_t b) {
        com_ptr<IContainer> f;
        EXPECT_TRUE(CreateSolidColorFrame(r, g, b, allocator.get(), f.put()));
        return f;
    }
    static int32_t Luma(IContainer* frame) { return GetFrameData(frame)[0]; }

    compat::manual_clock clock{2'000'000};
    compat::scoped_clock_source use_clock{clock};
    asbg_test::ScopedPlainLibrary plain;  // no OpenCL binding
    RecordingVpp& vpp = RecordingVpp::Instance();
    BackgroundColorKey key;
    VirtualBackgroundEraserSetting eraser;
    com_ptr<IMemoryBufferAllocator> allocator;
    com_ptr<IKplUnknown> element;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
};

// Classic: mode 1 blurs and has no mixer to take a background; mode 0 twice
// keeps the mixer and its background; mode 2 is refused and changes nothing.
TEST_F(VirtualSceneTest, ClassicModes) {
    com_ptr<IVirtualBackgroundSceneClassic> scene;
    ASSERT_EQ(CreateVirtualBackgroundSceneClassic(&eraser, 1, scene.put()), err::ok);
    Wire(scene.get());
    auto blurred = Through();
    ASSERT_TRUE(blurred);
    EXPECT_EQ(GetFrameFormatValue(blurred.get()), kFormatI420);
    EXPECT_EQ(scene->SetBackground(Colour(0, 255, 0).get()), err::failed);

    ASSERT_EQ(scene->SetMode(0), err::ok);
    ASSERT_EQ(scene->SetBackground(Colour(0, 255, 0).get()), err::ok);
    ASSERT_EQ(scene->SetMode(0), err::ok);
    auto mixed = Through();
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(Luma(mixed.get()), kGreenLuma, 6) << "the background stayed";
    EXPECT_EQ(scene->SetMode(2), err::failed);
    auto still = Through();
    ASSERT_TRUE(still);
    EXPECT_NEAR(Luma(still.get()), kGreenLuma, 6);

    VirtualBackgroundEraserSetting unknown;
    unknown.kind = 4;
    EXPECT_EQ(scene->ResetEraser(&unknown), err::failed);
    EXPECT_TRUE(Through()) << "the previous eraser delivers";
    com_ptr<IVirtualBackgroundSceneClassic> none;
    EXPECT_EQ(CreateVirtualBackgroundSceneClassic(&unknown, 0, none.put()), err::failed);
}

// Erase: mode 0 is the eraser's cut-out itself; mode 1 the colour with the
// alpha kept; mode 3 refused.
TEST_F(VirtualSceneTest, EraseModes) {
    com_ptr<IVirtualBackgroundSceneErase> scene;
    ASSERT_EQ(CreateVirtualBackgroundSceneErase(&eraser, 0, scene.put()), err::ok);
    Wire(scene.get());
    auto cut = Through();
    ASSERT_TRUE(cut);
    EXPECT_EQ(GetFrameFormatValue(cut.get()), kFormatI420A);
    EXPECT_EQ(Luma(cut.get()), kCutLuma);
    EXPECT_EQ(scene->SetMode(3), err::failed);
    ASSERT_EQ(scene->SetMode(1), err::ok);
    ASSERT_EQ(scene->SetBackground(Colour(0, 255, 0).get()), err::ok);
    auto kept = Through();
    ASSERT_TRUE(kept);
    EXPECT_EQ(GetFrameFormatValue(kept.get()), kFormatI420A);
    EXPECT_NEAR(Luma(kept.get()), kGreenLuma, 6);
    ASSERT_EQ(scene->SetMode(0), err::ok);
    EXPECT_EQ(Luma(Through().get()), kCutLuma);
}

// Displace: a frame turned by 90 is composed as if unturned (the mixer's
// output is the rectangle as stored).
TEST_F(VirtualSceneTest, DisplaceTakesFramesUnturned) {
    com_ptr<IVirtualBackgroundSceneDisplace> scene;
    ASSERT_EQ(CreateVirtualBackgroundSceneDisplace(&eraser, scene.put()), err::ok);
    Wire(scene.get());
    ASSERT_EQ(scene->SetBackground(Colour(255, 0, 0).get()), err::ok);
    ASSERT_EQ(scene->SetTargetRectRelative(0.25f, 0.25f, 0.75f, 0.75f), err::ok);
    auto out = Through(90);
    ASSERT_TRUE(out);
    EXPECT_EQ(GetFrameRect(out.get()).width, 64);
    EXPECT_EQ(GetFrameRect(out.get()).height, 48);
    EXPECT_EQ(GetFrameRotationValue(out.get()), 0);
    EXPECT_NEAR(Luma(out.get()), kRedLuma, 6);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
}

class VirtualGamerTest : public VirtualSceneTest {
protected:
    ErrorCode Create(int32_t scene, int32_t background_kind, const VirtualBackgroundEraserSetting& with) {
        setting.scene_kind = scene;
        setting.background.kind = background_kind;
        setting.background.colour.r = 0;
        setting.background.colour.g = 255;
        setting.background.colour.b = 0;
        setting.eraser = with;
        CreateArgs args;
        args.pointers[0] = &setting;
        com_ptr<IVirtualBackgroundGamer> made;
        const ErrorCode r = CContent::Instance(0)->CreateElement(FactorySlot::VirtualBackgroundGamer, args,
                                                                 IID_IVirtualBackgroundGamer, made.put_void());
        if (r == err::ok) {
            gamer = made;
            Wire(made.get());
        }
        return r;
    }
    VirtualBackgroundGamerSetting setting;
    com_ptr<IVirtualBackgroundGamer> gamer;
};

// Scene 0 with eraser 0 is the extractor: a colour is its picture, there is
// no placement; scene 1 with a blur is refused.
TEST_F(VirtualGamerTest, ExtractorHeadAndRefusedCombinations) {
    ASSERT_EQ(Create(0, 0, eraser), err::ok);
    auto out = Through();
    ASSERT_TRUE(out);
    EXPECT_EQ(GetFrameFormatValue(out.get()), kFormatI420) << "the extractor's composed picture";
    EXPECT_EQ(gamer->SetTargetRectRelative(0, 0, 1, 1), err::failed);
    BackgroundSetting blur;
    blur.kind = 3;
    EXPECT_EQ(gamer->SetBackground(&blur), err::failed) << "the extractor has no blur";
    EXPECT_TRUE(Through()) << "and keeps delivering";

    VirtualBackgroundGamerSetting bad = setting;
    bad.scene_kind = 1;
    bad.background.kind = 3;
    com_ptr<IKplUnknown> none;
    CreateArgs args;
    args.pointers[0] = &bad;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualBackgroundGamer, args,
                                                   IID_IVirtualBackgroundGamer, none.put_void()),
              err::failed);
    bad.scene_kind = 7;
    bad.background.kind = 0;
    EXPECT_EQ(gamer->Reset(&bad), err::failed);
    EXPECT_TRUE(Through()) << "a failed Reset keeps the previous head";
}

// Scene 2 with background 4 delivers the cut-out; blur switches to the
// alpha-keeping blur; background-input frames count only for kind 2, where
// each one becomes the background.
// The free creation function builds the same gamer as slot 61 and answers
// its interface.
TEST_F(VirtualGamerTest, CreationFunctionAnswersTheGamer) {
    setting.scene_kind = 0;
    setting.background.kind = 0;
    setting.eraser = eraser;
    com_ptr<IKplUnknown> made;
    ASSERT_EQ(CreateVirtualBackgroundGamer(&setting, made.put()), err::ok);
    com_ptr<IVirtualBackgroundGamer> own;
    ASSERT_EQ(made->QueryInterface(IID_IVirtualBackgroundGamer, own.put_void()), err::ok);
    Wire(made.get());
    EXPECT_TRUE(Through());
}

TEST_F(VirtualGamerTest, EraseHeadBackgroundsAndTheBackgroundInput) {
    ASSERT_EQ(Create(2, 4, eraser), err::ok);
    auto cut = Through();
    ASSERT_TRUE(cut);
    EXPECT_EQ(GetFrameFormatValue(cut.get()), kFormatI420A);
    EXPECT_EQ(Luma(cut.get()), kCutLuma);

    BackgroundSetting blur;
    blur.kind = 3;
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    auto blurred = Through();
    ASSERT_TRUE(blurred);
    EXPECT_EQ(GetFrameFormatValue(blurred.get()), kFormatI420A) << "the blur that keeps the alpha";

    com_ptr<IVideoInput> background;
    ASSERT_EQ(gamer->GetBackgroundInput(background.put()), err::ok);
    EXPECT_EQ(background->Receive(Colour(255, 0, 0).get()), err::failed) << "not a video background";
    BackgroundSetting video;
    video.kind = 2;
    ASSERT_EQ(gamer->SetBackground(&video), err::ok);
    ASSERT_EQ(background->Receive(Colour(255, 0, 0).get()), err::ok);
    auto red = Through();
    ASSERT_TRUE(red);
    EXPECT_NEAR(Luma(red.get()), kRedLuma, 6);
    ASSERT_EQ(background->Receive(Colour(0, 255, 0).get()), err::ok);
    EXPECT_NEAR(Luma(Through().get()), kGreenLuma, 6) << "each frame replaces the background";
}

// A classic scene (eraser kind 2 or 3 would need their own module; kind 1
// builds without it) takes a colour; the idle time follows the clock.
TEST_F(VirtualGamerTest, ClassicHeadAndIdleTime) {
    VirtualBackgroundEraserSetting media_ai;
    media_ai.kind = VirtualBackgroundEraserSetting::kMediaAi;
    media_ai.media_ai = {0, nullptr, 0, 24.0f};
    ASSERT_EQ(Create(0, 0, media_ai), err::ok);
    BackgroundSetting none;
    none.kind = 4;
    EXPECT_EQ(gamer->SetBackground(&none), err::failed) << "the classic scene has no cut-out mode";
    int32_t idle = -1;
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
    clock.advance_ms(250);
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 250);

    // A Reset to the erase scene swaps the head once it is ready.
    VirtualBackgroundGamerSetting erase = setting;
    erase.scene_kind = 2;
    erase.background.kind = 4;
    erase.eraser = eraser;
    ASSERT_EQ(gamer->Reset(&erase), err::ok);
    auto cut = Through();
    ASSERT_TRUE(cut);
    EXPECT_EQ(GetFrameFormatValue(cut.get()), kFormatI420A);
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
}

// The classic scene over the image-mask eraser (a black 16 x 16 mask: all
// background) composes the colour; over the media-AI portrait without its
// module it builds, and its frames are dropped.
TEST_F(VirtualGamerTest, ClassicHeadOverTheMaskAndPortraitErasers) {
    namespace gdi = compat::win::gdi;
    gdi::bitmap_info info;
    info.header.width = 16;
    info.header.height = -16;
    info.header.bit_count = 32;
    void* bits = nullptr;
    gdi::hbitmap mask = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(mask, nullptr);
    std::memset(bits, 0, 16 * 16 * 4);
    VirtualBackgroundEraserSetting image;
    image.kind = VirtualBackgroundEraserSetting::kImageMask;
    image.mask = mask;
    ASSERT_EQ(Create(0, 0, image), err::ok);
    auto out = Through();
    ASSERT_TRUE(out);
    EXPECT_EQ(GetFrameFormatValue(out.get()), kFormatI420);
    EXPECT_NEAR(Luma(out.get()), kGreenLuma, 6);

    VirtualBackgroundEraserSetting portrait;
    portrait.kind = VirtualBackgroundEraserSetting::kPortrait;
    portrait.portrait.path = "avatar";
    portrait.portrait.value = 1;
    VirtualBackgroundGamerSetting with_portrait = setting;
    with_portrait.eraser = portrait;
    ASSERT_EQ(gamer->Reset(&with_portrait), err::ok);
    EXPECT_FALSE(Through()) << "no media-AI module: nothing rendered";
    gdi::delete_object(mask);
}

}  // namespace
