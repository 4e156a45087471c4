// The eraser agent and the displacer agent through their factory slots:
// stage swaps and failed resets (the old stage keeps flowing), the old stage
// released, refusals of the slots; the displacer's frame path (copy at
// rotation 0, output at the camera's size, nothing before a background), its
// background input, and the idle time on the injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "compat/clock/clock.h"
#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_displacer_agent.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using lum_test::MakeFrame;
using lum_test::Noise;
namespace gdi = compat::win::gdi;

// A 32-bit DIB section: left half opaque, right half transparent.
gdi::hbitmap HalvesBitmap(int w, int h) {
    gdi::bitmap_info info;
    info.header.width = w;
    // The negative height makes the section top-down, so row 0 is the first row in memory and the
    // loop below can address pixel (x, y) straight from the start of the buffer.
    info.header.height = -h;
    info.header.bit_count = 32;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap == nullptr || pixels == nullptr) return bitmap;
    auto* p = static_cast<uint8_t*>(pixels);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // At 32 bits a row is w * 4 bytes with no padding. In the 16x8 mask pixel (3, 2)
            // starts at byte (2 * 16 + 3) * 4 = 140.
            uint8_t* px = p + (y * w + x) * 4;
            px[0] = px[1] = px[2] = 50;
            // Alpha is the fourth byte. With w = 16, columns 0 to 7 get 255 and columns 8 to 15
            // get 0, while the colour is 50 everywhere, so only alpha tells the halves apart.
            px[3] = x < w / 2 ? 255 : 0;
        }
    }
    return bitmap;
}

// Fixture for tests that go through the factory. The background elements are registered before
// each test, since the slots are looked up by number. Bitmaps are deleted in TearDown, after the
// test's local agents and displacers have been let go, so no handle is deleted while a test still
// holds an element that was given it.
class Agents : public testing::Test {
protected:
    void SetUp() override { RegisterBackgroundElements(); }
    void TearDown() override {
        for (gdi::hbitmap b : bitmaps) gdi::delete_object(b);
    }
    // Passes the setting's address in the first pointer argument; the cast is there because that
    // array takes non-const pointers. Null settings and a null out go through unchanged and the
    // factory's answer is returned as it is, which lets the refusal tests use the same path.
    ErrorCode Create(FactorySlot slot, const VideoBackgroundEraserSetting* setting, const IID& iid, void** out) {
        CreateArgs args;
        args.pointers[0] = const_cast<VideoBackgroundEraserSetting*>(setting);
        return CContent::Instance(0)->CreateElement(slot, args, iid, out);
    }
    // An eraser agent made through its factory slot, or null.
    com_ptr<IVideoBackgroundEraser> EraserAgent(const VideoBackgroundEraserSetting& setting) {
        // A failed creation is only recorded here and does not stop the test, so callers must
        // assert on the returned pointer before they use it.
        com_ptr<IVideoBackgroundEraser> agent;
        EXPECT_EQ(
            Create(FactorySlot::VideoBackgroundEraserAgent, &setting, IID_IVideoBackgroundEraser, agent.put_void()),
            err::ok);
        return agent;
    }
    // Each call makes a new 16x8 bitmap and puts it in the fixture's list, which owns it. The
    // returned record carries only the raw handle, so copies of the record need no cleanup, and
    // the handle is good until TearDown.
    VideoBackgroundEraserSetting FixedMask() {
        bitmaps.push_back(HalvesBitmap(16, 8));
        VideoBackgroundEraserSetting s;
        s.kind = VideoBackgroundEraserSetting::kFixedMask;
        s.bitmap = bitmaps.back();
        return s;
    }

    bg_test::Runtime runtime;
    std::vector<gdi::hbitmap> bitmaps;
};

// Puts an element between the test and a recording sink: the test pushes into input and reads what
// left from sink. The checks are EXPECT because gtest's ASSERT macros return from the function and
// cannot be used in a constructor. Declare it after the element's pointer, so that it disconnects
// while that pointer still holds the element.
struct Pins {
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<element_test::recording_input> sink = element_test::recording_input::make();
    explicit Pins(IKplUnknown* element) {
        EXPECT_EQ(element->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        EXPECT_EQ(element->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
    }
    ~Pins() { output->Disconnect(); }
};

TEST_F(Agents, EraserAgentSwapsStagesAndKeepsTheOldOneOnFailure) {
    const VideoBackgroundEraserSetting mask = FixedMask();
    const com_ptr<IVideoBackgroundEraser> agent = EraserAgent(mask);
    ASSERT_TRUE(agent);
    Pins pins(agent.get());
    // An I420 picture of 64x32 takes 2048 luma bytes and two chroma planes of 512, 3072 in all,
    // which is what the 3 / 2 works out.
    auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 1));
    ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
    ASSERT_EQ(pins.sink->count(), 1u);
    // The input has no alpha plane, so the alpha format at the sink shows that the mask stage ran
    // and the frame was not merely passed on.
    EXPECT_EQ(GetFrameFormatValue(pins.sink->frames()[0].get()), kFormatI420A);

    VideoBackgroundEraserSetting unknown_kind;
    unknown_kind.kind = 4;
    VideoBackgroundEraserSetting bad_mode;
    bad_mode.kind = VideoBackgroundEraserSetting::kMediaAi;
    bad_mode.background_mode = 3;
    VideoBackgroundEraserSetting no_bitmap;
    no_bitmap.kind = VideoBackgroundEraserSetting::kFixedMask;
    no_bitmap.bitmap = nullptr;
    // Four ways for a reset to fail: a kind that does not exist, a mode the media-AI kind refuses,
    // a mask without its bitmap, and no setting at all. The list holds pointers so that null can
    // be one of its entries.
    const VideoBackgroundEraserSetting* const failing[] = {&unknown_kind, &bad_mode, &no_bitmap, nullptr};
    for (const VideoBackgroundEraserSetting* s : failing) {
        EXPECT_EQ(agent->Reset(s), err::failed);
        // The count is taken again in each round, so every failed reset has to be followed by
        // exactly one more delivered frame.
        const size_t before = pins.sink->count();
        ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), before + 1) << "the old stage keeps flowing";
    }

    // Two swaps in a row: the first new stage is gone once the second is in.
    const VideoBackgroundEraserSetting again = FixedMask();
    ASSERT_EQ(agent->Reset(&again), err::ok);
    // The baseline is taken after the first swap, when the agent already holds a stage built from
    // this setting. The second swap builds the same kind of stage again, so an equal count means
    // the replaced one was destroyed; a stage left behind would raise it.
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    ASSERT_EQ(agent->Reset(&again), err::ok);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
    ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
    EXPECT_EQ(GetFrameFormatValue(pins.sink->frames().back().get()), kFormatI420A);
}

// Kind 3 holds the portrait's path and value in the record itself; the
// portrait copies the path, so the caller's string may go at once. Without
// the media-AI module the portrait delivers nothing and the agent still
// answers 0; a swap to another stage brings the frames back, and a swap to
// the portrait stops them again.
TEST_F(Agents, EraserAgentBuildsThePortraitOfKindThree) {
    std::string path = "/nonexistent/portrait.model";
    VideoBackgroundEraserSetting portrait;
    portrait.kind = VideoBackgroundEraserSetting::kPortrait;
    portrait.portrait.model = path.c_str();
    portrait.portrait.value = 7;
    const com_ptr<IVideoBackgroundEraser> agent = EraserAgent(portrait);
    ASSERT_TRUE(agent);
    // Writing the same number of characters fits the existing capacity, so the overwrite happens
    // in place, where a borrowed pointer would see it. The string itself lives to the end of the
    // test, so the pointer kept in the record stays valid for the later reset to the portrait.
    path.assign(path.size(), 'x');
    path.clear();

    Pins pins(agent.get());
    const auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 3));
    const VideoBackgroundEraserSetting mask = FixedMask();
    // A null reset keeps the current stage. The delivered number is the sink's running total, not
    // a count per step: 0 with the first portrait, 1 after the mask, and still 1 when the portrait
    // is back and drops its frame.
    struct Step {
        const VideoBackgroundEraserSetting* reset;
        size_t delivered;
    } steps[] = {{nullptr, 0}, {&mask, 1}, {&portrait, 1}};
    for (const Step& step : steps) {
        if (step.reset != nullptr) {
            ASSERT_EQ(agent->Reset(step.reset), err::ok);
        }
        EXPECT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), step.delivered);
    }
}

// Kind 0 without a key: the stage refuses frames until a key is found; the
// agent still answers 0.
TEST_F(Agents, EraserAgentHidesItsStagesRefusals) {
    // The recorder is one shared instance, so what this test sets on it would last into later
    // tests. That is why the end of the test empties the accept list and uninstalls it.
    auto& vpp = lum_test::RecordingVpp::Instance();
    vpp.Install();
    vpp.Refuse({0x0300000E});
    vpp.Accept({14});
    VideoBackgroundEraserSetting keyless;
    keyless.kind = VideoBackgroundEraserSetting::kColorKey;
    keyless.key = nullptr;
    com_ptr<IVideoBackgroundEraser> agent;
    ASSERT_EQ(Create(FactorySlot::VideoBackgroundEraserAgent, &keyless, IID_IVideoBackgroundEraser,
                     agent.put_void()),
              err::ok);
    {
        Pins pins(agent.get());
        auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 2));
        EXPECT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), 0u);
        // Emptying the refusal list is the only change between the two pushes. The same frame then
        // gets through the same agent, so the stage tries again on each frame and needs no reset
        // after a refusal.
        vpp.Refuse({});
        EXPECT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), 1u);
    }
    // The agent and its stage are let go while the recorder is still installed; only then is the
    // recorder taken away.
    agent = nullptr;
    vpp.Accept({});
    vpp.Uninstall();
}

TEST_F(Agents, SlotsRefuseSettingsThatBuildNothing) {
    VideoBackgroundEraserSetting unknown_kind;
    unknown_kind.kind = 7;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Create(FactorySlot::VideoBackgroundEraserAgent, &unknown_kind, IID_IVideoBackgroundEraser, &out),
              err::failed);
    EXPECT_EQ(Create(FactorySlot::VideoBackgroundDisplacerAgent, &unknown_kind, IID_IVideoBackgroundDisplacer, &out),
              err::failed);
    EXPECT_EQ(Create(FactorySlot::VideoBackgroundEraserAgent, nullptr, IID_IVideoBackgroundEraser, &out), err::failed);
    const VideoBackgroundEraserSetting mask = FixedMask();
    // The setting is a good one here, so the different error code belongs to the null out pointer
    // and not to a stage that could not be built.
    EXPECT_EQ(Create(FactorySlot::VideoBackgroundEraserAgent, &mask, IID_IVideoBackgroundEraser, nullptr),
              err::invalid_argument);
    com_ptr<IKplUnknown> displacer;
    ASSERT_EQ(Create(FactorySlot::VideoBackgroundDisplacerAgent, &mask, IID_IVideoBackgroundDisplacer,
                     displacer.put_void()),
              err::ok);
    // Each pointer is released at the end of its round, so the queries do not pile up references
    // on the displacer.
    for (const IID* iid : {&IID_IVideoBackgroundDisplacer, &IID_IVideoInput, &IID_IVideoInputGuard, &IID_IVideoOutput,
                           &IID_IKplUnknown}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(displacer->QueryInterface(*iid, part.put_void()), err::ok);
    }
    // The displacer erases the background inside but does not offer the eraser's interface. A
    // failed query must also write null to the caller's pointer.
    EXPECT_EQ(displacer->QueryInterface(IID_IVideoBackgroundEraser, &out), err::no_interface);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Agents, DisplacerComposesAtTheCameraSizeOnceABackgroundArrives) {
    // This clock moves only when the test advances it, so idle times can be compared exactly. It
    // is set before the displacer is made, and as a local object it must be unset before the test
    // returns.
    compat::manual_clock clock(10000);
    compat::set_clock_source(&clock);
    const VideoBackgroundEraserSetting mask = FixedMask();
    com_ptr<IVideoBackgroundDisplacer> displacer;
    ASSERT_EQ(Create(FactorySlot::VideoBackgroundDisplacerAgent, &mask, IID_IVideoBackgroundDisplacer,
                     displacer.put_void()),
              err::ok);
    {
        Pins pins(displacer.get());
        EXPECT_EQ(displacer->GetBackgroundInput(nullptr), err::invalid_argument);
        EXPECT_EQ(displacer->GetIdleTime(nullptr), err::invalid_argument);
        EXPECT_EQ(displacer->SetBackgroundImage(nullptr), err::failed);

        // An odd valid width goes no further.
        const OrreryRect odd{0, 0, 641, 360};
        // The picture is 642 wide and only its valid rectangle has the odd width of 641, so the
        // refusal comes from the rectangle. BGR24 rows are padded to four bytes: 642 * 3 = 1926
        // becomes 1928, times 360 rows.
        auto wide = MakeFrame(kFormatBGR24, 642, 360, Noise(((642 * 3 + 3) & ~3) * 360, 3), &odd);
        EXPECT_EQ(pins.input->Receive(wide.get()), err::invalid_argument);
        EXPECT_EQ(pins.input->Receive(nullptr), err::invalid_argument);

        // No background: nothing leaves, and the idle time grows.
        const Bytes camera = Noise(64 * 32 * 3 / 2, 4);
        // Rotation 90 and the value 21 are there to be followed through: the output must carry
        // rotation 0 and still 21.
        auto frame = MakeFrame(kFormatI420, 64, 32, camera, nullptr, 90, nullptr, 21);
        EXPECT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), 0u);
        clock.advance_ms(250);
        int32_t idle = 0;
        ASSERT_EQ(displacer->GetIdleTime(&idle), err::ok);
        // The clock went from 10000 to 10250. The camera frame taken in at 10000 did not leave,
        // and receiving a frame alone does not count as activity.
        EXPECT_EQ(idle, 250);

        // A background through the background input; the person (left half
        // of the fixed mask) covers the output.
        com_ptr<IVideoInput> background;
        ASSERT_EQ(displacer->GetBackgroundInput(background.put()), err::ok);
        // The background is twice the camera's size in both directions, so the size of the output
        // shows which of the two decides it. The value 128 in every plane is easy to recognise
        // later.
        const Bytes grey(128 * 64 * 3 / 2, 128);
        auto bg = MakeFrame(kFormatI420, 128, 64, grey);
        ASSERT_EQ(background->Receive(bg.get()), err::ok);
        // Ten bytes cannot hold a 128x64 picture, which needs 12288. The refused frame must not
        // displace the good background, which the grey pixel checked below confirms.
        auto invalid_bg = MakeFrame(kFormatI420, 128, 64, Bytes(10, 0));
        EXPECT_EQ(background->Receive(invalid_bg.get()), err::invalid_argument);
        ASSERT_EQ(displacer->SetTargetRectRelative(0, 0, 1, 1), err::ok);
        // The left edge of 1 is the only odd number in this rectangle. After the refusal the
        // full-size relative rectangle set just before stays in force.
        EXPECT_EQ(displacer->SetTargetRect(OrreryRect{1, 0, 2, 2}), err::invalid_argument);
        ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
        ASSERT_EQ(pins.sink->count(), 1u);
        IContainer* out = pins.sink->frames()[0].get();
        EXPECT_EQ(GetFrameRotationValue(out), 0) << "the camera frame enters the stages unturned";
        EXPECT_EQ(GetFrameSize(out).width, 64);
        EXPECT_EQ(GetFrameSize(out).height, 32);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), 21);
        const Bytes got = lum_test::BytesOf(out);
        // Both samples lie in luma row 10. The mask's opaque half, 8 of 16 columns, covers columns
        // 0 to 31 of the 64, so column 4 belongs to the person and column 60 to the background.
        EXPECT_NEAR(got[10 * 64 + 4], camera[10 * 64 + 4], 1) << "person (the blend rounds by 1/256)";
        EXPECT_NEAR(got[10 * 64 + 60], 128, 1) << "background";
        ASSERT_EQ(displacer->GetIdleTime(&idle), err::ok);
        // The clock still reads 10250, so the drop from 250 to 0 can only come from the frame that
        // just left.
        EXPECT_EQ(idle, 0);

        // A bitmap background (BGRA, converted by the mixer) replaces the video one.
        bitmaps.push_back(HalvesBitmap(32, 16));
        ASSERT_EQ(displacer->SetBackgroundImage(bitmaps.back()), err::ok);
        ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
        ASSERT_EQ(pins.sink->count(), 2u);
        const Bytes over_bitmap = lum_test::BytesOf(pins.sink->frames()[1].get());
        EXPECT_NEAR(over_bitmap[10 * 64 + 4], camera[10 * 64 + 4], 1) << "person";
        EXPECT_NE(over_bitmap[10 * 64 + 60], 128) << "the bitmap's colour, not the grey";

        // An unknown eraser kind leaves the old eraser working.
        VideoBackgroundEraserSetting unknown_kind;
        unknown_kind.kind = 9;
        EXPECT_EQ(displacer->ResetEraser(&unknown_kind), err::failed);
        ASSERT_EQ(pins.input->Receive(frame.get()), err::ok);
        EXPECT_EQ(pins.sink->count(), 3u);
    }
    // The background input keeps the element alive.
    com_ptr<IVideoInput> background;
    ASSERT_EQ(displacer->GetBackgroundInput(background.put()), err::ok);
    // Pins has already disconnected and released its parts, so from here the background input
    // holds the last reference, and the push below needs the element alive behind it.
    displacer = nullptr;
    auto bg = MakeFrame(kFormatI420, 16, 8, Bytes(16 * 8 * 3 / 2, 1));
    EXPECT_EQ(background->Receive(bg.get()), err::ok);
    // The element goes before the clock source is reset and before the local clock is destroyed.
    background = nullptr;
    compat::set_clock_source(nullptr);
}

// Stage swaps and mixer settings from one thread while camera and
// background frames flow from two others (for ThreadSanitizer): every frame
// either leaves whole or not at all, and nothing deadlocks.
TEST_F(Agents, SettingsChangeWhileFramesFlow) {
    // Two records with separate bitmaps, so that the resets below change the mask and do not just
    // set the same one again.
    const VideoBackgroundEraserSetting mask = FixedMask();
    const VideoBackgroundEraserSetting other = FixedMask();
    com_ptr<IVideoBackgroundDisplacer> displacer;
    ASSERT_EQ(Create(FactorySlot::VideoBackgroundDisplacerAgent, &mask, IID_IVideoBackgroundDisplacer,
                     displacer.put_void()),
              err::ok);
    Pins pins(displacer.get());
    com_ptr<IVideoInput> background;
    ASSERT_EQ(displacer->GetBackgroundInput(background.put()), err::ok);
    auto bg = MakeFrame(kFormatI420, 64, 32, Bytes(64 * 32 * 3 / 2, 90));
    ASSERT_EQ(background->Receive(bg.get()), err::ok);
    auto camera = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 5));
    std::atomic<bool> stop{false};
    // The camera thread ends by itself after 300 frames, while the background thread runs until
    // told to stop. Joining the camera first keeps backgrounds arriving for the whole camera run.
    std::thread frames([&] {
        for (int i = 0; i < 300; ++i) EXPECT_EQ(pins.input->Receive(camera.get()), err::ok);
    });
    std::thread backgrounds([&] {
        while (!stop.load()) EXPECT_EQ(background->Receive(bg.get()), err::ok);
    });
    for (int i = 0; i < 100; ++i) {
        // The displacer starts with the first mask, and round 0 takes the other one, so every
        // reset is a real change.
        EXPECT_EQ(displacer->ResetEraser(i % 2 ? &mask : &other), err::ok);
        // The width goes through 0.25, 0.5, 0.75 and 1.0 as i runs from 0 to 3, and then starts
        // again.
        EXPECT_EQ(displacer->SetTargetRectRelative(0.0f, 0.0f, (i % 4 + 1) * 0.25f, 1.0f), err::ok);
        int32_t idle = 0;
        EXPECT_EQ(displacer->GetIdleTime(&idle), err::ok);
    }
    frames.join();
    stop = true;
    backgrounds.join();
    // The recorded frames are read only after both threads have ended. Their number is not
    // checked, just that each one has the full camera size and all of its 3072 bytes, whatever the
    // settings were when it passed.
    for (const auto& frame : pins.sink->frames()) {
        EXPECT_EQ(GetFrameSize(frame.get()).width, 64);
        EXPECT_EQ(GetFrameDataLength(frame.get()), 64u * 32 * 3 / 2);
    }
}

}  // namespace
