// The HL frame adapter on the injected clock: nothing before the first frame,
// a new frame at once and its repeats every 80 ms, queued frames in order
// without waiting, marks kept, a slow delivery followed by a repeat at once,
// and the queue bounded by dropping its oldest frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/hl_frame_adapter.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

constexpr uint64_t kStart = 3'000'000;

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

bool Repeated(IContainer* frame) {
    bool value = false;
    return frame->GetBool(key::video_repeated, &value) == err::ok && value;
}

// A frame whose id travels in the rotation item (the time stamp is replaced).
com_ptr<IContainer> Frame(int32_t id, bool repeated = false) {
    com_ptr<IContainer> f;
    EXPECT_EQ(CreateContainer(f.put()), err::ok);
    SetFrameRotation(f.get(), id);
    SetFrameInt_69DF7BB1(f.get(), -1);
    if (repeated) f->SetBool(key::video_repeated, true);
    f->LockStore();
    return f;
}

class HLFrameAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterVideoElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::CHLVideoFrameAdapter, CreateArgs{},
                                                      IID_IVideoInput, input.put_void()),
                  err::ok);
        ASSERT_EQ(input.query(IID_IVideoOutput, output), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        sink->open_gate();
        output->Disconnect();
        output = nullptr;
        input = nullptr;
        CContent::Instance(0)->Uninit();
    }

    std::vector<int32_t> Ids() {
        std::vector<int32_t> ids;
        for (const auto& f : sink->frames()) ids.push_back(GetFrameRotationValue(f.get()));
        return ids;
    }

    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
    com_ptr<recording_input> sink = recording_input::make();
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
};

TEST_F(HLFrameAdapterTest, RepeatsTheLastFrameEveryEightyMilliseconds) {
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    clock.advance_ms(200);
    Settle();
    EXPECT_EQ(sink->count(), 0u);

    const auto first = Frame(1);
    ASSERT_EQ(input->Receive(first.get()), err::ok);
    ASSERT_TRUE(sink->wait_for(1));
    IContainer* f = sink->frames()[0].get();
    EXPECT_NE(f, first.get());
    EXPECT_FALSE(Repeated(f));
    EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(kStart + 200));
    EXPECT_EQ(GetFrameInt_69DF7BB1(first.get()), -1);

    Settle();
    clock.advance_ms(79);
    Settle();
    EXPECT_EQ(sink->count(), 1u);
    for (size_t n = 2; n <= 4; ++n) {
        clock.advance_ms(n == 2 ? 1 : 80);
        ASSERT_TRUE(sink->wait_for(n));
        IContainer* r = sink->frames().back().get();
        EXPECT_TRUE(Repeated(r));
        EXPECT_EQ(GetFrameRotationValue(r), 1);
        EXPECT_EQ(GetFrameInt_69DF7BB1(r), static_cast<int32_t>(kStart + 200 + 80 * (n - 1)));
    }
    // A new frame mid-period goes at once and starts a new period.
    clock.advance_ms(30);
    ASSERT_EQ(input->Receive(Frame(2).get()), err::ok);
    ASSERT_TRUE(sink->wait_for(5));
    EXPECT_FALSE(Repeated(sink->frames().back().get()));
    Settle();
    clock.advance_ms(79);
    Settle();
    EXPECT_EQ(sink->count(), 5u);
    clock.advance_ms(1);
    ASSERT_TRUE(sink->wait_for(6));
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 1, 1, 1, 2, 2}));
}

// Frames queued together go one after another without waiting; a frame
// that arrives marked as repeated keeps its mark.
TEST_F(HLFrameAdapterTest, QueuedFramesGoInOrderWithoutWaiting) {
    sink->close_gate();
    ASSERT_EQ(input->Receive(Frame(1).get()), err::ok);
    ASSERT_TRUE(sink->wait_inside());
    ASSERT_EQ(input->Receive(Frame(2, true).get()), err::ok);
    ASSERT_EQ(input->Receive(Frame(3).get()), err::ok);
    sink->open_gate();
    ASSERT_TRUE(sink->wait_for(3));
    Settle();
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3}));
    const auto frames = sink->frames();
    EXPECT_FALSE(Repeated(frames[0].get()));
    EXPECT_TRUE(Repeated(frames[1].get()));
    EXPECT_FALSE(Repeated(frames[2].get()));
}

// A delivery that takes longer than the period is followed by a repeat at once.
TEST_F(HLFrameAdapterTest, SlowDeliveryIsFollowedByARepeatAtOnce) {
    sink->close_gate();
    ASSERT_EQ(input->Receive(Frame(1).get()), err::ok);
    ASSERT_TRUE(sink->wait_inside());
    clock.advance_ms(120);
    sink->open_gate();
    ASSERT_TRUE(sink->wait_for(2));
    EXPECT_TRUE(Repeated(sink->frames()[1].get()));
    EXPECT_EQ(GetFrameInt_69DF7BB1(sink->frames()[1].get()), static_cast<int32_t>(kStart + 120));
}

// While the downstream is stuck, the queue keeps only its newest frames.
TEST_F(HLFrameAdapterTest, QueueDropsItsOldestFrames) {
    sink->close_gate();
    ASSERT_EQ(input->Receive(Frame(0).get()), err::ok);
    ASSERT_TRUE(sink->wait_inside());
    for (int32_t id = 1; id <= 20; ++id) ASSERT_EQ(input->Receive(Frame(id).get()), err::ok);
    sink->open_gate();
    const size_t kept = CCHLVideoFrameAdapter::kQueueLimit;
    ASSERT_TRUE(sink->wait_for(kept + 1));
    Settle();
    std::vector<int32_t> want{0};
    for (int32_t id = 20 - static_cast<int32_t>(kept) + 1; id <= 20; ++id) want.push_back(id);
    EXPECT_EQ(Ids(), want);
}

}  // namespace
