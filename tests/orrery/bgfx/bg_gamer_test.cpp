// The background gamer's state table over the colour-key eraser (algorithm
// 14 answered by the recording double, which writes an all-background alpha
// plane, so a composed frame shows only the background): the cut-out passes
// at first; a colour makes a fixed mixer whose output is that colour; blur
// twice builds nothing new; an unknown kind changes nothing; keep-alpha
// rebuilds the mixer, which waits for its background again; background-input
// frames switch a blur to a mixer; the idle time follows the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_gamer.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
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

class GamerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterBackgroundElements();
        vpp.Install();
        vpp.Accept({14});
        vpp.FillOutput(true, 60);
        // The extraction's alpha plane: background everywhere.
        vpp.OnCall([](const lum_test::VppCall& call, void* a, void*) {
            if (call.kind == 'S' && call.id == kParamAlpha) {
                const auto* d = static_cast<const rvcVppPicDesc*>(a);
                for (int32_t r = 0; r < d->height; ++r) std::memset(d->plane[0] + r * d->stride[0], 0, d->width);
            }
        });
        key.settings = 1;
        key.marker = 255;
        VideoBackgroundEraserSetting setting;
        setting.kind = VideoBackgroundEraserSetting::kColorKey;
        setting.key = &key;
        CreateArgs args;
        args.pointers[0] = &setting;
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundGamer, args,
                                                       IID_IVideoBackgroundGamer, gamer.put_void()),
                  err::ok);
        ASSERT_EQ(gamer->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(gamer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        output->Disconnect();
        output.reset();
        input.reset();
        gamer.reset();
        vpp.Uninstall();
        CContent::Instance(0)->Uninit();
    }
    // A camera frame through the gamer: what left (null when nothing did).
    com_ptr<IContainer> Through() {
        const size_t before = sink->count();
        EXPECT_EQ(input->Receive(MakeFrame(Spec(kFormatI420, 64, 48), bg_test::Noise(64 * 48 * 3 / 2, 1)).get()),
                  err::ok);
        const auto frames = sink->frames();
        return frames.size() > before ? frames.back() : nullptr;
    }
    static int32_t FirstLuma(IContainer* frame) { return GetFrameData(frame)[0]; }
    static BackgroundSetting Colour(uint8_t r, uint8_t g, uint8_t b) {
        BackgroundSetting s;
        s.kind = 0;
        s.colour.r = r;
        s.colour.g = g;
        s.colour.b = b;
        return s;
    }

    compat::manual_clock clock{1'000'000};
    compat::scoped_clock_source use_clock{clock};
    RecordingVpp& vpp = RecordingVpp::Instance();
    BackgroundColorKey key;
    com_ptr<IVideoBackgroundGamer> gamer;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(GamerTest, StagesFollowTheBackground) {
    auto cut = Through();
    ASSERT_TRUE(cut);
    EXPECT_EQ(GetFrameFormatValue(cut.get()), kFormatI420A) << "the eraser's cut-out";
    EXPECT_EQ(FirstLuma(cut.get()), 60);

    const BackgroundSetting green = Colour(0, 255, 0);
    ASSERT_EQ(gamer->SetBackground(&green), err::ok);
    auto mixed = Through();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(GetFrameFormatValue(mixed.get()), kFormatI420);
    EXPECT_NEAR(FirstLuma(mixed.get()), 145, 6) << "green behind a person who is not there";

    BackgroundSetting blur;
    blur.kind = 2;
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    const int32_t live = LiveObjects::Count();
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    EXPECT_EQ(LiveObjects::Count(), live) << "the same blur";
    auto blurred = Through();
    ASSERT_TRUE(blurred);
    EXPECT_EQ(GetFrameFormatValue(blurred.get()), kFormatI420);

    BackgroundSetting unknown;
    unknown.kind = 3;
    const int32_t before = LiveObjects::Count();
    EXPECT_EQ(gamer->SetBackground(&unknown), err::invalid_argument);
    EXPECT_EQ(gamer->SetBackground(nullptr), err::invalid_argument);
    EXPECT_EQ(LiveObjects::Count(), before) << "nothing changed";

    ASSERT_EQ(gamer->ClearBackground(), err::ok);
    auto plain = Through();
    ASSERT_TRUE(plain);
    EXPECT_EQ(GetFrameFormatValue(plain.get()), kFormatI420A);
}

// Keep-alpha with a colour in place rebuilds the mixer as the alpha-keeping
// composite: frames stop until the colour is set again, then leave as
// format 13 with the colour.
TEST_F(GamerTest, KeepAlphaRebuildsTheMixer) {
    const BackgroundSetting green = Colour(0, 255, 0);
    ASSERT_EQ(gamer->SetBackground(&green), err::ok);
    ASSERT_TRUE(Through());
    ASSERT_EQ(gamer->SetKeepAlpha(true), err::ok);
    EXPECT_FALSE(Through()) << "the new mixer has no background";
    ASSERT_EQ(gamer->SetBackground(&green), err::ok);
    auto kept = Through();
    ASSERT_TRUE(kept);
    EXPECT_EQ(GetFrameFormatValue(kept.get()), kFormatI420A);
    EXPECT_NEAR(FirstLuma(kept.get()), 145, 6);
    EXPECT_EQ(gamer->SetKeepAlpha(true), err::ok) << "the same value changes nothing";
}

// Frames of the background input switch a blur to a mixer with that picture.
TEST_F(GamerTest, BackgroundInputFramesMakeAMixer) {
    BackgroundSetting blur;
    blur.kind = 2;
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    com_ptr<IVideoInput> background;
    ASSERT_EQ(gamer->GetBackgroundInput(background.put()), err::ok);
    EXPECT_EQ(gamer->GetBackgroundInput(nullptr), err::invalid_argument);
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    com_ptr<IContainer> red;
    ASSERT_TRUE(CreateSolidColorFrame(255, 0, 0, allocator.get(), red.put()));
    ASSERT_EQ(background->Receive(red.get()), err::ok);
    auto mixed = Through();
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(FirstLuma(mixed.get()), 81, 6) << "red behind";
}

// The idle time follows the clock and restarts when a frame leaves; a reset
// of the eraser to an unknown kind is refused and frames keep flowing.
TEST_F(GamerTest, IdleTimeAndAFailedEraserReset) {
    int32_t idle = -1;
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
    clock.advance_ms(500);
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 500);
    ASSERT_TRUE(Through());
    ASSERT_EQ(gamer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(gamer->GetIdleTime(nullptr), err::invalid_argument);

    VideoBackgroundEraserSetting bad;
    bad.kind = 9;
    EXPECT_EQ(gamer->ResetEraser(&bad), err::failed);
    EXPECT_TRUE(Through()) << "the previous eraser still delivers";
}

// Frames on one thread while another switches the stage, the keep-alpha
// variant and the background (ThreadSanitizer runs this label).
TEST_F(GamerTest, FramesWhileSettingsChange) {
    std::atomic<bool> done{false};
    std::thread settings([&] {
        const BackgroundSetting green = Colour(0, 255, 0);
        BackgroundSetting blur;
        blur.kind = 2;
        int i = 0;
        while (!done) {
            switch (i++ % 4) {
                case 0: gamer->SetBackground(&green); break;
                case 1: gamer->SetKeepAlpha(i % 8 < 4); break;
                case 2: gamer->SetBackground(&blur); break;
                default: gamer->ClearBackground(); break;
            }
            int32_t idle = 0;
            gamer->GetIdleTime(&idle);
        }
    });
    for (int n = 0; n < 60; ++n) {
        EXPECT_EQ(input->Receive(MakeFrame(Spec(kFormatI420, 64, 48), bg_test::Noise(64 * 48 * 3 / 2, 1)).get()),
                  err::ok);
    }
    done = true;
    settings.join();
    ASSERT_EQ(gamer->ClearBackground(), err::ok);
    EXPECT_TRUE(Through()) << "still delivering";
}

}  // namespace
