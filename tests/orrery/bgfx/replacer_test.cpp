// The background replacers without an engine (this system's library has no
// algorithm 19 and the media-AI module is absent): the rate gate, camera or
// black frames until a frame is replaced, the settings, the idle time on the
// injected clock, and the creation arguments of slot 40.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;

class Replacer : public bg_test::ElementTest {
protected:
    com_ptr<IVideoBackgroundReplacer> MakeReplacer(bool black) {
        CreateArgs args;
        args.ints[0] = black ? 1 : 0;
        return Make<IVideoBackgroundReplacer>(FactorySlot::VideoBackgroundReplacer, args,
                                              IID_IVideoBackgroundReplacer);
    }
    com_ptr<IVideoBackgroundReplacer> MakeLum(int32_t mode, const void* bytes, int32_t count, float fps, bool black,
                                              ErrorCode* result = nullptr) {
        CreateArgs args;
        args.ints[0] = mode;
        args.data = bytes;
        args.ints[1] = count;
        args.floats[0] = fps;
        args.ints[2] = black ? 1 : 0;
        com_ptr<IVideoBackgroundReplacer> made;
        const ErrorCode r = CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundReplacerLum, args,
                                                                 IID_IVideoBackgroundReplacer, made.put_void());
        if (result != nullptr) *result = r;
        if (made) {
            com_ptr<IVideoOutput> output;
            made.query(IID_IVideoOutput, output);
            output->Connect(sink.get());
            made.query(IID_IVideoInput, input);
        }
        return made;
    }
    com_ptr<IContainer> Camera(int32_t stamp, int32_t format = 1, OrreryRect rect = {2, 2, 60, 44}) {
        bg_test::FrameSpec s = Spec(format, 64, 48, rect);
        s.timestamp = stamp;
        auto f = MakeFrame(s, Noise(bg_test::PictureLength(format, 64, 48), static_cast<uint32_t>(stamp)), false);
        com_ptr<IMemoryBuffer> faces;
        CMemoryBuffer::Create(1004, 16, faces.put());
        faces->SetLength(1004);
        f->SetUnknown(key::face_block, faces.get());
        f->SetBool(key::deliver_adaptor_flag, true);
        f->LockStore();
        return f;
    }
};

TEST_F(Replacer, BlackFramesAtTwentyFourASecond) {
    auto replacer = MakeReplacer(true);
    ASSERT_TRUE(replacer && input);
    std::vector<int32_t> stamps;
    for (int32_t t = 1000; t <= 1140; t += 10) {
        EXPECT_EQ(input->Receive(Camera(t).get()), err::ok);
    }
    ASSERT_EQ(sink->count(), 4u);
    for (const auto& f : sink->frames()) stamps.push_back(GetFrameInt_69DF7BB1(f.get()));
    EXPECT_EQ(stamps, (std::vector<int32_t>{1000, 1050, 1090, 1130}));
    IContainer* black = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(black), 1);
    EXPECT_EQ(GetFrameSize(black).width, 60);
    EXPECT_EQ(GetFrameSize(black).height, 44);
    EXPECT_EQ(GetFrameRect(black).x, 0);
    EXPECT_EQ(GetFrameRect(black).width, 60);
    EXPECT_EQ(GetFrameInt_27A82BF8(black), 0);
    const auto bytes = bg_test::FrameBytes(black);
    ASSERT_EQ(bytes.size(), 60u * 44 * 3 / 2);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i < 60u * 44 ? 0 : 128) << i;
    int32_t type = 0;
    EXPECT_NE(black->GetItemType(key::face_block, &type), err::ok);
    EXPECT_NE(black->GetItemType(key::deliver_adaptor_flag, &type), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(input->Receive(nullptr)), 0x80000003u);
}

TEST_F(Replacer, CameraFramesWhenShownAndInImageOrEffectMode) {
    auto replacer = MakeReplacer(true);
    ASSERT_EQ(replacer->SetShowCamera(true), err::ok);
    auto a = Camera(0);
    input->Receive(a.get());
    EXPECT_EQ(sink->frames().back().get(), a.get());
    // Image mode: the segmentation is absent, the camera goes on.
    com_ptr<IVideoInput> background;
    ASSERT_EQ(replacer->GetBackgroundInput(background.put()), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(background->Receive(nullptr)), 0x80000003u);
    ASSERT_EQ(background->Receive(MakeFrame(Spec(10, 2, 2), Noise(16, 1)).get()), err::ok);
    auto b = Camera(0, 3);  // YUY2 is never replaced
    input->Receive(b.get());
    EXPECT_EQ(sink->frames().back().get(), b.get());
    ASSERT_EQ(replacer->SetEffectMode(), err::ok);
    auto c = Camera(0);
    input->Receive(c.get());
    EXPECT_EQ(sink->frames().back().get(), c.get());
    EXPECT_GE(CountOf('S', 0x07000013), 1u);
    ASSERT_EQ(replacer->SetShowCamera(false), err::ok);
    input->Receive(Camera(0).get());
    EXPECT_EQ(GetFrameFormatValue(sink->frames().back().get()), 1);
    EXPECT_EQ(GetFrameSize(sink->frames().back().get()).width, 60);
    EXPECT_EQ(static_cast<uint32_t>(replacer->GetBackgroundInput(nullptr)), 0x80000003u);
    EXPECT_EQ(static_cast<uint32_t>(replacer->SetBackgroundImage(nullptr)), 0x80000001u);
}

TEST_F(Replacer, IdleTimeGrowsWithTheClock) {
    compat::manual_clock clock(50000);
    compat::scoped_clock_source use(clock);
    auto replacer = MakeReplacer(false);
    int32_t idle = -1;
    ASSERT_EQ(replacer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
    clock.advance_ms(750);
    input->Receive(Camera(0).get());
    ASSERT_EQ(replacer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 750);
    EXPECT_EQ(static_cast<uint32_t>(replacer->GetIdleTime(nullptr)), 0x80000003u);
}

TEST_F(Replacer, LumCreationArguments) {
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    ErrorCode r = 0;
    const uint8_t model[4] = {1, 2, 3, 4};
    for (int32_t mode : {-1, 3}) {
        EXPECT_FALSE(MakeLum(mode, model, 4, 15.0f, false, &r));
        EXPECT_EQ(static_cast<uint32_t>(r), 0x80000001u);
    }
    EXPECT_FALSE(MakeLum(1, model, -4, 15.0f, false, &r));
    EXPECT_EQ(static_cast<uint32_t>(r), 0x80000001u);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);

    // Without the module: camera frames, held to the creation's 15 a second.
    auto lum = MakeLum(2, model, 4, 15.0f, false, &r);
    ASSERT_EQ(r, err::ok);
    ASSERT_TRUE(lum);
    for (int32_t t = 2000; t < 2400; t += 10) input->Receive(Camera(t).get());
    std::vector<int32_t> stamps;
    for (const auto& f : sink->frames()) stamps.push_back(GetFrameInt_69DF7BB1(f.get()));
    EXPECT_EQ(stamps, (std::vector<int32_t>{2000, 2070, 2140, 2200, 2270, 2340}));
}

TEST_F(Replacer, SettingsFromAnotherThreadWhileFramesFlow) {
    auto replacer = MakeReplacer(true);
    com_ptr<IVideoInput> background;
    replacer->GetBackgroundInput(background.put());
    std::atomic<bool> done{false};
    std::thread settings([&] {
        auto solid = MakeFrame(Spec(10, 2, 2), Noise(16, 2));
        for (int i = 0; !done.load(); ++i) {
            replacer->SetShowCamera(i % 2 == 0);
            if (i % 3 == 0) replacer->SetEffectMode();
            background->Receive(solid.get());
            int32_t idle = 0;
            replacer->GetIdleTime(&idle);
        }
    });
    for (int i = 0; i < 200; ++i) input->Receive(Camera(0).get());
    done = true;
    settings.join();
    EXPECT_EQ(sink->count(), 200u);
}

TEST_F(Replacer, QueryTableOfTheReplacers) {
    auto replacer = MakeReplacer(false);
    for (const IID& iid : {IID_IVideoBackgroundReplacer, IID_IVideoInput, IID_IVideoInputGuard, IID_IVideoOutput,
                           IID_IKplUnknown}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(replacer->QueryInterface(iid, part.put_void()), err::ok);
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<uint32_t>(replacer->QueryInterface(IID_IVideoBackgroundExtractor, &out)), 0x80000005u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(replacer->QueryInterface(IID_IASInput, nullptr)), 0x80000006u);
}

}  // namespace
