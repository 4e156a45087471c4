// The repeaters on the injected clock: pass-through keeps only the newest
// frame with the marks of the dropped ones, a rate delivers one frame a
// period (repeated after the first), a new rate starts a new period, the same
// rate changes nothing; the screen-share repeater sends changed rectangles
// with the first delivery only and passes cursors straight through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/as_repeater.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "orrery/orrery/source/elements/video_repeater.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

constexpr uint64_t kStart = 1'000'000;

// The repeaters stamp their own times: frames carry their test id in an item
// of their own.
constexpr IID kTestId{0x5E7A11D0, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};

com_ptr<IContainer> make_frame(int32_t id, bool repeated = false, bool layout_changed = false) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetAttributeInt(f.get(), kTestId, id);
    SetFrameFormat(f.get(), kFormatI420);
    if (repeated) f->SetBool(key::video_repeated, true);
    if (layout_changed) f->SetBool(key::video_layout_changed, true);
    f->LockStore();
    return f;
}

int32_t frame_id(IContainer* frame) { return GetAttributeIntValue(frame, kTestId); }

bool Flag(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

// Lets a worker reach its wait (no delivery may happen meanwhile).
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

class RepeaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterVideoElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoRepeater, CreateArgs{}, IID_IVideoRepeater,
                                                       repeater.put_void()),
                  err::ok);
        ASSERT_EQ(repeater->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(repeater->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        sink->open_gate();
        output->Disconnect();
        output.reset();
        input.reset();
        repeater.reset();
        CContent::Instance(0)->Uninit();
    }
    std::vector<com_ptr<IContainer>> Frames() { return sink->frames(); }

    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
    com_ptr<IVideoRepeater> repeater;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
};

// Rate 0: while the target holds the first delivery, three more frames
// arrive; only the newest follows, without the repeat mark it had (fresh
// frames were dropped) and with the layout mark of a dropped one.
TEST_F(RepeaterTest, PassThroughSendsTheNewestWithTheMarksOfTheDropped) {
    sink->close_gate();
    ASSERT_EQ(input->Receive(make_frame(1).get()), err::ok);
    ASSERT_TRUE(sink->wait_inside());
    ASSERT_EQ(input->Receive(make_frame(2, false, true).get()), err::ok);
    ASSERT_EQ(input->Receive(make_frame(3).get()), err::ok);
    ASSERT_EQ(input->Receive(make_frame(4, true).get()), err::ok);
    sink->open_gate();
    ASSERT_TRUE(sink->wait_for(2));
    Settle();
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_id(frames[0].get()), 1);
    IContainer* last = frames[1].get();
    EXPECT_EQ(frame_id(last), 4);
    EXPECT_FALSE(Flag(last, key::video_repeated));
    EXPECT_TRUE(Flag(last, key::video_layout_changed));
    float rate = -1;
    EXPECT_EQ(last->GetFloat(key::video_frame_rate, &rate), err::item_not_found);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
}

// Rate 25 and one frame: a delivery every 40 ms of the clock, each with the
// rate and the clock's time, repeated after the first.
TEST_F(RepeaterTest, ARateDeliversOneFrameAPeriod) {
    ASSERT_EQ(repeater->SetFrameRate(25), err::ok);
    ASSERT_EQ(input->Receive(make_frame(7).get()), err::ok);
    Settle();
    clock.advance_ms(39);
    Settle();
    EXPECT_EQ(sink->count(), 0u);
    for (size_t n = 1; n <= 3; ++n) {
        clock.advance_ms(n == 1 ? 1 : 40);
        ASSERT_TRUE(sink->wait_for(n));
        IContainer* f = Frames().back().get();
        float rate = 0;
        EXPECT_EQ(f->GetFloat(key::video_frame_rate, &rate), err::ok);
        EXPECT_EQ(rate, 25.0f);
        EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(kStart + 40 * n));
        EXPECT_EQ(Flag(f, key::video_repeated), n > 1) << n;
    }
    Settle();
    EXPECT_EQ(sink->count(), 3u);
}

// From 10 to 30 a second while the worker waits: the wait ends and the next
// lasts 33 ms. The same rate again changes nothing.
TEST_F(RepeaterTest, ANewRateStartsANewPeriod) {
    ASSERT_EQ(repeater->SetFrameRate(10), err::ok);
    ASSERT_EQ(input->Receive(make_frame(1).get()), err::ok);
    Settle();
    clock.advance_ms(100);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(GetFrameInt_69DF7BB1(Frames().back().get()), static_cast<int32_t>(kStart + 100));
    clock.advance_ms(50);
    Settle();
    ASSERT_EQ(repeater->SetFrameRate(30), err::ok);
    Settle();
    clock.advance_ms(32);
    Settle();
    EXPECT_EQ(sink->count(), 1u);
    clock.advance_ms(1);
    ASSERT_TRUE(sink->wait_for(2));
    EXPECT_EQ(GetFrameInt_69DF7BB1(Frames().back().get()), static_cast<int32_t>(kStart + 183));
    // 30 again: the period that began at +183 still ends at +216.
    clock.advance_ms(20);
    Settle();
    ASSERT_EQ(repeater->SetFrameRate(30), err::ok);
    clock.advance_ms(13);
    ASSERT_TRUE(sink->wait_for(3));
    EXPECT_EQ(GetFrameInt_69DF7BB1(Frames().back().get()), static_cast<int32_t>(kStart + 216));
}

// Back to 0 with a frame waiting for the end of its period: it goes at once.
TEST_F(RepeaterTest, PassingThroughAgainSendsTheWaitingFrame) {
    ASSERT_EQ(repeater->SetFrameRate(5), err::ok);
    ASSERT_EQ(input->Receive(make_frame(9).get()), err::ok);
    Settle();
    EXPECT_EQ(sink->count(), 0u);
    ASSERT_EQ(repeater->SetFrameRate(0), err::ok);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(frame_id(Frames().back().get()), 9);
    clock.advance_ms(1000);
    Settle();
    EXPECT_EQ(sink->count(), 1u);  // nothing is repeated without a rate
}

// ------------------------------------------------------------ AS repeater

com_ptr<IContainer> MakeScreen(int32_t id, bool with_changes) {
    const int w = 64, h = 48;
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(w * h * 3 / 2, 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, id, w * h * 3 / 2);
    buffer->SetLength(w * h * 3 / 2);
    com_ptr<IContainer> f(new CContainer());
    SetASFrameInt_EFBF65FB(f.get(), id);
    SetASFrameInt_9C24D870(f.get(), 5);
    SetASFrameFormat(f.get(), 1);
    SetContainerSizePairSigned(f.get(), key::as_size, w, h);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, w, h);
    SetContainerSizePairSigned(f.get(), key::as_source_size, w, h);
    SetASFrameBuffer(f.get(), buffer.get());
    if (with_changes) {
        const OrreryRect changed{0, 0, 8, 8};
        f->SetBlob(key::as_changed_rects, &changed, sizeof changed);
        SetAttributeInt(f.get(), key::as_changed_count, 1);
    }
    f->LockStore();
    return f;
}

class as_recorder final : public CKplUnknown, public IASInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IKplUnknown || iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ReceiveCursorData(IContainer* cursor) override {
        std::lock_guard<std::mutex> g(lock);
        cursors.emplace_back(cursor);
        cursor_threads.push_back(std::this_thread::get_id());
        return err::ok;
    }
    ErrorCode ReceiveASData(IContainer* frame) override {
        {
            std::lock_guard<std::mutex> g(lock);
            frames.emplace_back(frame);
        }
        arrived.notify_all();
        return err::ok;
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return arrived.wait_for(g, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<com_ptr<IContainer>> frames, cursors;
    std::vector<std::thread::id> cursor_threads;
};

TEST_F(RepeaterTest, ScreenRepeaterSendsChangesOnceAndCursorsAtOnce) {
    RegisterASElements();
    com_ptr<IASRepeater> as;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASRepeater, CreateArgs{}, IID_IASRepeater,
                                                   as.put_void()),
              err::ok);
    com_ptr<IASInput> as_input;
    com_ptr<IASOutput> as_output;
    ASSERT_EQ(as->QueryInterface(IID_IASInput, as_input.put_void()), err::ok);
    ASSERT_EQ(as->QueryInterface(IID_IASOutput, as_output.put_void()), err::ok);
    com_ptr<as_recorder> screen(new as_recorder());
    ASSERT_EQ(as_output->Connect(screen.get()), err::ok);

    ASSERT_EQ(as->SetFrameRate(10), err::ok);
    ASSERT_EQ(as_input->ReceiveASData(MakeScreen(3, true).get()), err::ok);
    Settle();
    EXPECT_EQ(screen->count(), 0u);
    for (size_t n = 1; n <= 3; ++n) {
        clock.advance_ms(100);
        ASSERT_TRUE(screen->wait_for(n));
        std::lock_guard<std::mutex> g(screen->lock);
        IContainer* f = screen->frames.back().get();
        EXPECT_EQ(GetASFrameInt_9C24D870(f), static_cast<int32_t>(kStart + 100 * n));
        EXPECT_EQ(GetASFrameInt_EFBF65FB(f), 3);
        int32_t count = -1;
        EXPECT_EQ(f->GetInt32(key::as_changed_count, &count) == err::ok, n == 1) << n;
        uint32_t blob = 0;
        EXPECT_EQ(f->GetBlobSize(key::as_changed_rects, &blob) == err::ok, n == 1) << n;
        bool repeated = false;
        EXPECT_EQ(f->GetBool(key::video_repeated, &repeated), err::item_not_found);
    }
    // A cursor passes at once, on the caller's thread, with the clock's time.
    com_ptr<IContainer> cursor(new CContainer());
    SetFrameInt_62D4F9C0(cursor.get(), 4);
    SetFrameInt_62BCF985(cursor.get(), 1);
    cursor->LockStore();
    ASSERT_EQ(as_input->ReceiveCursorData(cursor.get()), err::ok);
    {
        std::lock_guard<std::mutex> g(screen->lock);
        ASSERT_EQ(screen->cursors.size(), 1u);
        EXPECT_EQ(GetFrameInt_62BCF985(screen->cursors[0].get()), static_cast<int32_t>(kStart + 300));
        EXPECT_EQ(GetFrameInt_62D4F9C0(screen->cursors[0].get()), 4);
        EXPECT_EQ(screen->cursor_threads[0], std::this_thread::get_id());
    }
    as_output->Disconnect();
}

}  // namespace
