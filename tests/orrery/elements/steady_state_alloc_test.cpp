// Steady state of the screen-share converter and the video mixer: after a
// warm-up, a frame allocates no picture-sized block and its pixel block comes
// back from the frame pool. What a frame still allocates is its container
// (the frame object the graph hands downstream), the same number every frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/as_video_converter.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_mixer.h"
#include "tests/support/allocation_counter.h"

namespace {

using namespace Orrery;
using test_support::AllocationCount;

// A downstream that keeps nothing: it notes the pixel block of each frame and
// lets the frame go, so the pool may hand the block out again.
class discarding_input final : public CKplUnknown,
                               public IVideoInput,
                               public IVideoInputGuard,
                               private CVideoInputGuard {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Receive(IContainer* frame) override {
        std::lock_guard<std::mutex> hold(lock_);
        last_data_ = GetFrameData(frame);
        ++count_;
        arrived_.notify_all();
        return err::ok;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    const uint8_t* last_data() {
        std::lock_guard<std::mutex> hold(lock_);
        return last_data_;
    }
    // Waits (at most 20 s) for `n` frames.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        return arrived_.wait_for(hold, std::chrono::seconds(20), [&] { return count_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    size_t count_ = 0;
    const uint8_t* last_data_ = nullptr;
};

com_ptr<IMemoryBuffer> MakeBuffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    return buffer;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

// A BGRA screen picture (format 2) with its own id, so that it is new.
com_ptr<IContainer> MakeBGRAFrame(int32_t w, int32_t h, int32_t id) {
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), id);
    SetASFrameInt_9C24D870(f.get(), id * 40);
    SetASFrameFormat(f.get(), 2);
    SetContainerSizePairSigned(f.get(), key::as_size, w, h);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, w, h);
    SetContainerSizePairSigned(f.get(), key::as_source_size, w, h);
    const OrreryRect whole{0, 0, w, h};
    SetASFrameRect(f.get(), &whole);
    SetASFrameBuffer(f.get(), MakeBuffer(Noise(size_t(w) * h * 4, static_cast<uint32_t>(id))).get());
    return f;
}

// A 32 x 32 colour cursor shown at `x`, `y`.
com_ptr<IContainer> MakeCursor(int32_t x, int32_t y) {
    com_ptr<IContainer> f(new CContainer());
    SetFrameInt_62D4F9C0(f.get(), 5);
    SetFrameInt_62BCF985(f.get(), 77);
    SetContainerSizePairSigned(f.get(), key::cursor_hot_spot, 4, 4);
    SetContainerSizePairSigned(f.get(), key::cursor_shape_size, 32, 32);
    SetFrameInt_B2F3410C(f.get(), 128);
    SetFrameInt_33A172FE(f.get(), 0);
    SetFrameInt_0AE2E556(f.get(), 32);
    SetContainerSizePairSigned(f.get(), key::cursor_display_size, 32, 32);
    SetContainerSizePairSigned(f.get(), key::cursor_position, x, y);
    SetFrameBuffer_D4B67E0D(f.get(), MakeBuffer(std::vector<uint8_t>(4 * 32, 0)).get());
    SetFrameBuffer_A88B0B42(f.get(), MakeBuffer(Noise(128 * 32, 9)).get());
    return f;
}

class SteadyStateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

TEST_F(SteadyStateTest, ConverterFramesWithACursorAllocateNoPictureAfterWarmUp) {
    constexpr int32_t W = 640, H = 480;
    constexpr int kWarm = 3, kFrames = kWarm + 10;
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CASData2VideoFrameConverter::Create(element.put()), err::ok);
    com_ptr<IASInput> input;
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(element->QueryInterface(IID_IASInput, input.put_void()), err::ok);
    ASSERT_EQ(element->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
    com_ptr<discarding_input> sink(new discarding_input());
    ASSERT_EQ(output->Connect(sink.get()), err::ok);

    // Every frame a new picture and a moved cursor, all made beforehand.
    std::vector<com_ptr<IContainer>> frames, cursors;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(MakeBGRAFrame(W, H, i + 1));
        cursors.push_back(MakeCursor(100 + 7 * i, 90 + 5 * i));
    }
    auto step = [&](int i) {
        EXPECT_EQ(input->ReceiveCursorData(cursors[i].get()), err::ok);
        EXPECT_EQ(input->ReceiveASData(frames[i].get()), err::ok);
    };
    {
        // The picture goes straight into a frame buffer from the pool (raw
        // blocks the counter does not see), even the first time: no copy of
        // it is kept; the counter sees the frame objects around it.
        AllocationCount first;
        step(0);
        first.stop();
        EXPECT_GT(first.count(), 0);
        EXPECT_LT(first.largest(), size_t(W) * H);
    }
    for (int i = 1; i < kWarm; ++i) step(i);

    // A step (a moved cursor, a new picture) delivers two frames; 16
    // allocations are seen for them, the two containers and their items.
    // Other threads of the runtime may add a stray one.
    std::set<const uint8_t*> blocks;
    AllocationCount steady;
    for (int i = kWarm; i < kFrames; ++i) {
        const long before = steady.count();
        step(i);
        EXPECT_LE(steady.count() - before, 24) << "step " << i;
        blocks.insert(sink->last_data());
    }
    steady.stop();
    // Not a picture, not a row of one: only the frame objects.
    EXPECT_LT(steady.largest(), size_t(W) * 3);
    EXPECT_LE(blocks.size(), 2u) << "pixel blocks are not recycled";
    // The first cursor arrives before any picture; every later one redraws.
    EXPECT_EQ(sink->count(), size_t(2 * kFrames - 1));
    output->Disconnect();
}

TEST_F(SteadyStateTest, MixerCompositionsAllocateNoPictureAfterWarmUp) {
    // Four 48 x 32 pictures scaled into the quadrants of a 128 x 96 background,
    // one composition per trigger (the clock stands still: no timed output).
    constexpr int32_t W = 128, H = 96, PW = 48, PH = 32;
    constexpr int kWarm = 3, kSteady = 8;
    compat::manual_clock clock{1'000'000};
    compat::scoped_clock_source use_clock{clock};
    RegisterPictureElements();
    com_ptr<IVideoMixer> mixer;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoMixer, CreateArgs{}, IID_IVideoMixer,
                                                   mixer.put_void()),
              err::ok);
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(mixer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
    com_ptr<discarding_input> sink(new discarding_input());
    ASSERT_EQ(output->Connect(sink.get()), err::ok);
    const std::vector<uint8_t> background = Noise(size_t(W) * H * 3 / 2, 3);
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    ASSERT_EQ(mixer->SetTriggerMode(true), err::ok);

    std::vector<com_ptr<IVideoMixerInputPort>> ports(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(mixer->CreateInputPort(ports[i].put()), err::ok);
        VideoMixerLayout layout;
        layout.visible = 1;
        layout.left = (i % 2) * W / 2, layout.top = (i / 2) * H / 2;
        layout.right = layout.left + W / 2, layout.bottom = layout.top + H / 2;
        // The first port is the largest and so drives the output.
        if (i == 0) layout.right += 2;
        ASSERT_EQ(ports[i]->SetLayout(&layout), err::ok);
    }
    // Every composition new pictures on every port, made beforehand.
    const int kFrames = kWarm + kSteady;
    std::vector<com_ptr<IContainer>> pictures;
    for (int i = 0; i < kFrames * 4; ++i) {
        com_ptr<IContainer> f(new CContainer());
        SetFrameFormat(f.get(), kFormatI420);
        const OrrerySize size{PW, PH};
        SetFrameSize(f.get(), &size);
        SetFrameInt_69DF7BB1(f.get(), i);
        SetFrameBuffer(f.get(), MakeBuffer(Noise(size_t(PW) * PH * 3 / 2, static_cast<uint32_t>(i + 1))).get());
        f->LockStore();
        pictures.push_back(f);
    }
    ASSERT_EQ(mixer->Start(), err::ok);
    // The driving port (0) receives last, so each composition sees all four.
    auto step = [&](int n) {
        for (int p = 3; p >= 0; --p) EXPECT_EQ(ports[p]->Receive(pictures[size_t(n) * 4 + p].get()), err::ok);
        EXPECT_TRUE(sink->wait_for(size_t(n) + 1)) << "composition " << n;
    };
    for (int n = 0; n < kWarm; ++n) step(n);

    std::set<const uint8_t*> blocks;
    AllocationCount steady;
    for (int n = kWarm; n < kFrames; ++n) {
        step(n);
        blocks.insert(sink->last_data());
    }
    steady.stop();
    EXPECT_LT(steady.largest(), size_t(PW) * PH) << "a picture-sized block was allocated";
    // About 24 a composition are seen: the frame container and its items.
    EXPECT_LE(steady.count(), long(kSteady) * 48) << "more than frame objects";
    EXPECT_LE(blocks.size(), 2u) << "pixel blocks are not recycled";
    mixer->Stop();
    output->Disconnect();
}

}  // namespace
