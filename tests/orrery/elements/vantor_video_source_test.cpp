// The AirPlay video source with a plug-in of the test's own: queueing,
// pacing against the sync reference on the injected clock, frame building,
// the re-send to a late target, and the hand-back of queued blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/elements/vantor_video_source.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// Blocks are {id, picture time}; each becomes a 16-byte picture whose first
// word is the id, handed out with the block's picture time.
class fake_plugin final : public IVantorVideoSourceTranscodePlugin, public IVantorVideoSourceObserver_RealTime {
public:
    // Zero lets the source be made; the creation test sets 5 and is refused with 0x80000001.
    int32_t CheckReady() override { return ready; }
    // Goes into the same log as the releases, so that a test can check the order of the two:
    // blocks are handed back first, the reset comes last.
    void Reset() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++resets;
        log.push_back("reset");
    }
    // Decodes by parking one picture in pending_, which Pull then hands out. There is room for a
    // single picture, so a second call before a Pull would replace the first. The allocation and
    // the copying are done before the lock is taken; the lock covers only the state that Pull and
    // wait_pulled share.
    int32_t Transcode(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp,
                      IMemoryBufferAllocator* allocator) override {
        // Two 32-bit words, id and picture time, as push lays them out.
        EXPECT_EQ(length, 8u);
        int32_t words[2];
        std::memcpy(words, block, sizeof words);
        com_ptr<IMemoryBuffer> buffer;
        EXPECT_EQ(allocator->Alloc(16, buffer.put()), err::ok);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, &words[0], 4);
        std::lock_guard<std::mutex> hold(lock_);
        pending_ = buffer;
        pending_time_ = words[1];
        last_rotation = rotation;
        last_stamp = time_stamp;
        return 0;
    }
    // Hands out the parked picture at most once: detach passes its reference to the caller and
    // empties pending_, so a further call answers 0 with a null picture and leaves the other
    // outputs untouched.
    int32_t Pull(IMemoryBuffer** picture, int32_t* format, int32_t* range, uint32_t size[2], OrreryRect* rect,
                 int32_t* time) override {
        std::lock_guard<std::mutex> hold(lock_);
        *picture = pending_.detach();
        if (*picture != nullptr) {
            *format = 1;
            *range = 1;
            size[0] = 16;
            // One less each way than the size of 16 x 32, so that a frame built with the size in
            // place of the rectangle would show up in the first test.
            size[1] = 32;
            *rect = OrreryRect{0, 0, 15, 31};
            *time = pending_time_;
            // Raised under the lock and then announced, so that wait_pulled cannot miss the change
            // between its check and its sleep.
            ++pulled;
            changed_.notify_all();
        }
        return 0;
    }
    // Writes down the id of each block handed back; the queue test reads from this which blocks
    // came back and in what order.
    int32_t ReleaseBlock(const void* block, uint32_t length) override {
        EXPECT_EQ(length, 8u);
        int32_t id;
        std::memcpy(&id, block, 4);
        std::lock_guard<std::mutex> hold(lock_);
        log.push_back("release " + std::to_string(id));
        return 0;
    }
    // Collects the positions the source reports from its pacing. The list stays empty without a
    // sync reference, and also when Stop ends the wait.
    int32_t OnStreamPosition(uint32_t position) override {
        std::lock_guard<std::mutex> hold(lock_);
        positions.push_back(position);
        return 0;
    }
    // Returns at once if n pictures have gone already, and false after 20 real seconds. True means
    // only that the source has taken the picture from the plug-in, not that it has begun to wait
    // for the picture's time; tests that move the clock therefore call settle next.
    bool wait_pulled(int n) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return pulled >= n; });
    }

    int32_t ready = 0;
    int resets = 0;
    int pulled = 0;
    int32_t last_rotation = 0, last_stamp = 0;
    std::vector<std::string> log;
    std::vector<uint32_t> positions;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    com_ptr<IMemoryBuffer> pending_;
    int32_t pending_time_ = 0;
};

// Reads back the id that Transcode wrote into the first four bytes of the picture.
int32_t picture_id(IContainer* frame) {
    int32_t id = 0;
    std::memcpy(&id, GetFrameData(frame), 4);
    return id;
}

class VantorVideoSource : public ::testing::Test {
protected:
    // The plug-in is passed twice, once as the transcoder and once as the observer of positions.
    // The target is added before any Start, so the first picture already has somewhere to go.
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        ASSERT_EQ(CreateVantorVideoSource(&plugin, &plugin, source.put()), err::ok);
        ASSERT_EQ(source->AddTarget(target.get()), 0);
    }
    // The source must go before Uninit, and while the plug-in still lives, because its destruction
    // calls ReleaseBlock and Reset on the plug-in.
    void TearDown() override {
        source = nullptr;
        CContent::Instance(0)->Uninit();
    }
    // The time travels two ways: inside the block, from which the plug-in returns it as the
    // picture time, and as an argument, which reaches Transcode as the time stamp.
    ErrorCode push(int32_t id, int32_t time, int32_t rotation = 0) {
        const int32_t block[2] = {id, time};
        return source->PushData(block, sizeof block, rotation, time);
    }
    // Lets the worker reach its wait (no delivery may happen meanwhile).
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

    // Moves only when a test advances it, so waits can be checked to the millisecond. It is
    // declared before use_clock, which refers to it and so must be destroyed first.
    compat::manual_clock clock{1'000'000};
    compat::scoped_clock_source use_clock{clock};
    fake_plugin plugin;
    com_ptr<IVantorVideoSource> source;
    com_ptr<recording_input> target = recording_input::make();
};

// No sync reference is set, so the picture times 1000 to 5000 hold nothing back although the clock
// never moves.
TEST_F(VantorVideoSource, WithoutSyncEveryPictureGoesAtOnceInOrder) {
    // Blocks pushed before Start wait in the queue.
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(push(i, 1000 * i, 90), 0);
    EXPECT_EQ(source->Start(), 0);
    EXPECT_EQ(source->Start(), 0);
    // Waits for the id of the last picture and not for a count of five, since a replaced picture
    // never arrives.
    ASSERT_TRUE(target->wait_until([](const auto& frames) { return !frames.empty() && picture_id(frames.back().get()) == 5; }));
    const auto frames = target->frames();
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(picture_id(frames[i - 1].get()), picture_id(frames[i].get()));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_LE(picture_id(frames[i].get()), 5);
    // The deliver adaptor may drop frames for a slow target, never reorder; the last always arrives.
    EXPECT_EQ(picture_id(frames.back().get()), 5);
    EXPECT_EQ(plugin.last_rotation, 90);
    EXPECT_EQ(plugin.last_stamp, 5000);
    EXPECT_TRUE(plugin.positions.empty());
    // Every picture is accounted for: delivered, or replaced by a newer one
    // while the target was busy.
    VantorVideoSourceCounts counts;
    ASSERT_EQ(source->GetCounts(&counts), 0);
    EXPECT_EQ(counts.blocks_queued, 5u);
    EXPECT_EQ(counts.blocks_decoded, 5u);
    EXPECT_EQ(counts.pictures, 5u);
    EXPECT_EQ(counts.pictures_delivered, frames.size());
    EXPECT_EQ(counts.pictures_delivered + counts.pictures_replaced, 5u);
    EXPECT_EQ(counts.blocks_refused + counts.blocks_dropped, 0u);
    EXPECT_EQ(source->GetCounts(nullptr), static_cast<ErrorCode>(0x80000003));
    // The frame as built.
    IContainer* f = frames.back().get();
    EXPECT_EQ(GetFrameFormatValue(f), 1);
    EXPECT_EQ(GetFrameInt_27A82BF8(f), 1);
    EXPECT_EQ(GetFrameSize(f).width, 16);
    EXPECT_EQ(GetFrameSize(f).height, 32);
    const OrreryRect r = GetFrameRect(f);
    EXPECT_EQ(r.width, 15);
    EXPECT_EQ(r.height, 31);
    // The stamp is the injected clock's milliseconds cut to 32 bits, not the picture time of 5000.
    EXPECT_EQ(GetFrameInt_69DF7BB1(f), int32_t(uint32_t(clock.monotonic_ms())));
    EXPECT_EQ(push(1, 0), 0);
    EXPECT_EQ(source->PushData(nullptr, 8, 0, 0), static_cast<ErrorCode>(0x80000003));
    // The plug-in's address serves only as a non-null pointer; it is the zero length that is
    // refused, with the same code as a null block.
    EXPECT_EQ(source->PushData(&plugin, 0, 0, 0), static_cast<ErrorCode>(0x80000003));
}

// The reference puts the stream at 5000 now, so a picture for 5040 is due in 40 ms: after 39
// nothing may arrive, and one more releases it.
TEST_F(VantorVideoSource, EarlyPictureWaitsForItsTime) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(source->SetSyncReference(5000), 0);
    ASSERT_EQ(push(1, 5040), 0);
    ASSERT_TRUE(plugin.wait_pulled(1));
    settle();
    EXPECT_EQ(target->count(), 0u);
    clock.advance_ms(39);
    settle();
    EXPECT_EQ(target->count(), 0u);
    clock.advance_ms(1);
    ASSERT_TRUE(target->wait_for(1));
    // The position of the pacing computation that found the picture early.
    ASSERT_EQ(plugin.positions.size(), 1u);
    EXPECT_EQ(plugin.positions[0], 5000u);
}

TEST_F(VantorVideoSource, LatePictureGoesAtOnce) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(source->SetSyncReference(5000), 0);
    // The position is now 5000 + 100 = 5100, already 80 ms past the picture's 5020, so it goes
    // without the clock moving again.
    clock.advance_ms(100);
    ASSERT_EQ(push(1, 5020), 0);
    ASSERT_TRUE(target->wait_for(1));
    ASSERT_EQ(plugin.positions.size(), 1u);
    EXPECT_EQ(plugin.positions[0], 5100u);
}

TEST_F(VantorVideoSource, LaterReferenceReleasesAWaitingPicture) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(source->SetSyncReference(5000), 0);
    ASSERT_EQ(push(1, 5040), 0);
    ASSERT_TRUE(plugin.wait_pulled(1));
    settle();
    EXPECT_EQ(target->count(), 0u);
    // The clock stands still here. The new reference alone moves the position to 5100, 60 ms past
    // the picture's 5040, and has to wake the worker from the wait it worked out from the old one.
    ASSERT_EQ(source->SetSyncReference(5100), 0);
    ASSERT_TRUE(target->wait_for(1));
}

TEST_F(VantorVideoSource, StopDuringAWaitDeliversNothing) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(source->SetSyncReference(5000), 0);
    ASSERT_EQ(push(1, 5040), 0);
    ASSERT_TRUE(plugin.wait_pulled(1));
    settle();
    EXPECT_EQ(source->Stop(), 0);
    // Well past the 40 ms the picture had left, so a wait that outlived Stop would deliver it now.
    clock.advance_ms(100);
    settle();
    EXPECT_EQ(target->count(), 0u);
    EXPECT_TRUE(plugin.positions.empty());
}

// The picture time, 5000 + 0x7FFF0000 = 2147423112, still fits below the int32_t limit of
// 2147483647, so the picture counts as far ahead and not as late.
TEST_F(VantorVideoSource, FarAheadPictureWaitsAtMostTheCap) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(source->SetSyncReference(5000), 0);
    // About 24 days ahead: held for the cap only.
    ASSERT_EQ(push(1, 5000 + 0x7FFF0000), 0);
    ASSERT_TRUE(plugin.wait_pulled(1));
    settle();
    // The settle before this lets the wait begin at the old clock value; the cap is then tested
    // from both sides, one millisecond short of it and exactly on it.
    clock.advance_ms(kMaxPacingWaitMs - 1);
    settle();
    EXPECT_EQ(target->count(), 0u);
    clock.advance_ms(1);
    ASSERT_TRUE(target->wait_for(1));
}

TEST_F(VantorVideoSource, LateTargetGetsTheLastPictureAgain) {
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(push(7, 0), 0);
    ASSERT_TRUE(target->wait_for(1));
    // Sets the time of the second sending apart from the first, so that the stamp check below
    // shows the picture was stamped anew.
    clock.advance_ms(250);
    auto late = recording_input::make();
    ASSERT_EQ(source->AddTarget(late.get()), 0);
    // Delivered inside AddTarget, to the new target only.
    ASSERT_EQ(late->count(), 1u);
    auto copy = late->frames()[0];
    EXPECT_EQ(picture_id(copy.get()), 7);
    EXPECT_EQ(GetFrameInt_69DF7BB1(copy.get()), int32_t(uint32_t(clock.monotonic_ms())));
    EXPECT_EQ(target->count(), 1u);
    // A target already present is answered with 1 and gets no further picture.
    EXPECT_EQ(source->AddTarget(late.get()), 1);
    EXPECT_EQ(late->count(), 1u);
    // HasTarget answers 0 for a target that is present and 1 for one that is not, so it cannot be
    // read as a boolean.
    EXPECT_EQ(source->HasTarget(late.get()), 0);
    EXPECT_EQ(source->RemoveTarget(late.get()), 0);
    EXPECT_EQ(source->HasTarget(late.get()), 1);
}

TEST_F(VantorVideoSource, QueueIsBoundedAndQueuedBlocksGoBackToThePlugin) {
    // The source is never started in this test, so nothing takes blocks out and the queue fills to
    // exactly its limit.
    for (int i = 1; i <= int(kMaxQueuedBlocks); ++i) ASSERT_EQ(push(i, 0), 0);
    // A full queue drops everything waiting; the block that found it full is
    // refused and stays the pusher's (never released by the source).
    EXPECT_EQ(push(999, 0), static_cast<ErrorCode>(0x80000002));
    EXPECT_EQ(plugin.log.size(), kMaxQueuedBlocks);
    EXPECT_EQ(std::count(plugin.log.begin(), plugin.log.end(), "release 999"), 0);
    VantorVideoSourceCounts counts;
    ASSERT_EQ(source->GetCounts(&counts), 0);
    // The refused block is not among the queued ones: it counts only under blocks_refused, while
    // the blocks that were waiting count as queued and dropped.
    EXPECT_EQ(counts.blocks_queued, kMaxQueuedBlocks);
    EXPECT_EQ(counts.blocks_refused, 1u);
    EXPECT_EQ(counts.blocks_dropped, kMaxQueuedBlocks);
    EXPECT_EQ(counts.blocks_decoded, 0u);
    plugin.log.clear();
    ASSERT_EQ(push(1, 0), 0);
    ASSERT_EQ(push(2, 0), 0);
    // Destroying a source that still holds blocks returns them oldest first, and only then resets
    // the plug-in.
    source = nullptr;
    EXPECT_EQ(plugin.log, (std::vector<std::string>{"release 1", "release 2", "reset"}));
}

// Keeps the framework's trace lines while it is installed.
class trace_lines final : public ITraceObserver {
public:
    trace_lines() { SetTraceObserver(nullptr, nullptr, this); }
    // Unregisters, so that the framework is not left with a pointer to a destroyed observer.
    ~trace_lines() { SetTraceObserver(nullptr, nullptr, nullptr); }
    void OnTrace(uint32_t, uint32_t, const char* text, uint32_t) override {
        // Traces can come from the source's threads while the test thread counts, so both sides
        // take the lock.
        std::lock_guard<std::mutex> hold(lock_);
        lines_.emplace_back(text);
    }
    size_t count_containing(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock_);
        return size_t(std::count_if(lines_.begin(), lines_.end(),
                                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST_F(VantorVideoSource, PicturesDecodedWhileTheTargetHoldsADeliveryAreCountedAndTraced) {
    // The target holds picture 1's delivery (as the meeting client holds the
    // host's data call) while pictures 2 to 6 are decoded: the adaptor keeps
    // only the newest waiting, so 2 to 5 are replaced, each counted and
    // traced, and 6 follows 1.
    trace_lines trace;
    target->close_gate();
    ASSERT_EQ(source->Start(), 0);
    ASSERT_EQ(push(1, 0), 0);
    // Picture 1 must be inside the target before the others are pushed; otherwise it could itself
    // be replaced and the counts would shift.
    ASSERT_TRUE(target->wait_inside());
    for (int i = 2; i <= 6; ++i) ASSERT_EQ(push(i, 0), 0);
    VantorVideoSourceCounts counts;
    // Real time, since the injected clock does not move in this test and a deadline on it would
    // never pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (source->GetCounts(&counts) == 0 && counts.pictures < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(counts.pictures, 6u);
    EXPECT_EQ(counts.pictures_replaced, 4u);
    // Picture 1 counts as delivered although the target has not returned from it yet. With four
    // replaced that makes five; the sixth is still waiting in the adaptor.
    EXPECT_EQ(counts.pictures_delivered, 1u);
    target->open_gate();
    ASSERT_TRUE(target->wait_for(2));
    const auto frames = target->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(picture_id(frames[0].get()), 1);
    EXPECT_EQ(picture_id(frames[1].get()), 6);
    ASSERT_EQ(source->GetCounts(&counts), 0);
    EXPECT_EQ(counts.pictures_delivered, 2u);
    EXPECT_EQ(counts.pictures_delivered + counts.pictures_replaced, counts.pictures);
    EXPECT_EQ(trace.count_containing("replaced before delivery"), 4u);
}

TEST(VantorVideoSourceCreation, RefusalsAndTheFactorySlot) {
    GContent* content = CContent::Instance(0);
    ASSERT_EQ(content->Init(), err::ok);
    RegisterVideoElements();
    fake_plugin plugin;
    com_ptr<IVantorVideoSource> source;
    // The missing out pointer has a code of its own, 0x80000003; a missing plug-in or one that is
    // not ready gives 0x80000001.
    EXPECT_EQ(CreateVantorVideoSource(&plugin, nullptr, nullptr), static_cast<ErrorCode>(0x80000003));
    EXPECT_EQ(CreateVantorVideoSource(nullptr, nullptr, source.put()), static_cast<ErrorCode>(0x80000001));
    plugin.ready = 5;
    EXPECT_EQ(CreateVantorVideoSource(&plugin, nullptr, source.put()), static_cast<ErrorCode>(0x80000001));
    EXPECT_FALSE(source);
    plugin.ready = 0;
    // Cleared so that the count checked at the end belongs to the source made through the factory
    // alone.
    plugin.resets = 0;
    CreateArgs args;
    // fake_plugin has two interface bases, which lie at different addresses. The cast picks the
    // one the factory slot expects before the type is lost in the argument list.
    args.pointers[0] = static_cast<IVantorVideoSourceTranscodePlugin*>(&plugin);
    EXPECT_EQ(content->CreateElement(FactorySlot::VantorVideoSource, args, IID_IVantorVideoSource,
                                     reinterpret_cast<void**>(source.put())),
              err::ok);
    ASSERT_TRUE(source);
    com_ptr<IVideoTeeOutput> tee;
    EXPECT_EQ(source.query(IID_IVideoTeeOutput, tee), err::ok);
    EXPECT_EQ(static_cast<void*>(tee.get()), static_cast<void*>(source.get()));
    com_ptr<IVideoOutput> no_output;
    EXPECT_EQ(source.query(IID_IVideoOutput, no_output), static_cast<ErrorCode>(0x80000005));
    // Stop is accepted on a source that was never started.
    EXPECT_EQ(source->Stop(), 0);
    source = nullptr;
    // The tee pointer holds a reference to the same object, so the source goes, and resets the
    // plug-in once, only when this is cleared too.
    tee = nullptr;
    EXPECT_EQ(plugin.resets, 1);
    content->Uninit();
}

}  // namespace
