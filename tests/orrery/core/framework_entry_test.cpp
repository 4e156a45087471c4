/*
 * Tests the entry functions that work without Init, then the holders that borrow services from the
 * runtime. Each service slot of the one shared runtime has a use count, which a holder raises when
 * it is constructed and lowers when it is reset or destroyed. The tests read that count while
 * holders are alive and after they are gone. Since the runtime is shared by the whole process, a
 * test that calls Init has to call Uninit as well. The timer tests at the end depend on real time
 * and on callbacks running beside the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/description_store.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/framework_entry.h"
#include "orrery/orrery/source/core/runtime_refs.h"

namespace {

using namespace Orrery;

uint32_t AlignmentOf(IMemoryBufferAllocator* allocator) {
    // Starts at 0 so that a failed call also misses the 64 the callers expect.
    uint32_t alignment = 0;
    EXPECT_EQ(allocator->GetAlignment(&alignment), err::ok);
    return alignment;
}

// The entry functions beside the factory work without Init.
TEST(FrameworkEntry, AllocatorsWithoutTheFactory) {
    // Stops the test if an Init is still outstanding, because the calls below would then not show
    // that they work without one.
    ASSERT_EQ(FrameworkInitCount(), 0);
    com_ptr<IMemoryBufferAllocator> pooled, plain;
    ASSERT_TRUE(CreatePooledAllocator("entry test", pooled.put()));
    ASSERT_TRUE(CreatePlainAllocator(plain.put()));
    EXPECT_EQ(AlignmentOf(pooled.get()), 64u);
    EXPECT_EQ(AlignmentOf(plain.get()), 64u);
    EXPECT_FALSE(CreatePooledAllocator("entry test", nullptr));
    EXPECT_FALSE(CreatePlainAllocator(nullptr));

    // The pooled one keeps a returned buffer for the next request.
    com_ptr<IMemoryBuffer> first;
    ASSERT_EQ(pooled->Alloc(1000, first.put()), err::ok);
    // Kept only to compare addresses; it is not used to reach the buffer after the release.
    IMemoryBuffer* const first_raw = first.get();
    // Dropping the only reference is what returns the buffer to the pool; without this the second
    // request could not get the same one.
    first = nullptr;
    com_ptr<IMemoryBuffer> second;
    ASSERT_EQ(pooled->Alloc(1000, second.put()), err::ok);
    EXPECT_EQ(second.get(), first_raw);
}

TEST(FrameworkEntry, PrepareSharedAndTheSharedDescription) {
    const void* marker = PrepareShared();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(PrepareShared(), marker);

    // Shows that the pair is absent beforehand, so the document parsed next is what adds it.
    EXPECT_FALSE(IsInWhiteboardWhitelist(1, 2));
    ParseDescription(R"(<protocol name="orrery description" ver="2">
  <node name="camera whiteboard"><ele name="orrery standard whitelist" value="1:2"/></node>
</protocol>)");
    EXPECT_TRUE(IsInWhiteboardWhitelist(1, 2));
    ParseDescription(static_cast<const char*>(nullptr));
    // The version matches the accepted document, so the different name is what rules this one out.
    ParseDescription("<protocol name=\"other\" ver=\"2\"/>");
    EXPECT_TRUE(IsInWhiteboardWhitelist(1, 2)) << "documents that do not qualify change nothing";
}

class RuntimeRefs : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a runtime that did not start.
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
    COrreryRuntime& runtime = COrreryRuntime::Instance();
};

TEST_F(RuntimeRefs, ServiceHoldersCountTheirUse) {
    struct Case {
        const char* name;
        RuntimeSlot slot;
        // Creates a holder and returns the use count while it is still alive. The return value is
        // computed before the locals are destroyed, so the caller sees 1 and then reads 0 itself.
        int32_t (*held_use)(COrreryRuntime&);
    };
    const Case cases[] = {
        {"plain allocator", RuntimeSlot::plain_allocator,
         [](COrreryRuntime& r) {
             MemoryAllocatorRef ref;
             EXPECT_TRUE(ref.Held());
             EXPECT_NE(ref.Get(), nullptr);
             return r.UseCount(RuntimeSlot::plain_allocator);
         }},
        {"frame allocator", RuntimeSlot::frame_allocator,
         [](COrreryRuntime& r) {
             FrameAllocatorRef ref;
             EXPECT_NE(ref.Get(), nullptr);
             if (ref.Get() != nullptr) {
                 EXPECT_EQ(AlignmentOf(ref.Get()), 64u);
             }
             FrameAllocatorRef second;
             EXPECT_EQ(second.Box(), ref.Box()) << "one shared allocator";
             EXPECT_EQ(r.UseCount(RuntimeSlot::frame_allocator), 2);
             second.Reset();
             // If this lowered the count again, the function would return 0 although `ref` still
             // holds its use.
             second.Reset();  // a second give-back does nothing
             return r.UseCount(RuntimeSlot::frame_allocator);
         }},
        {"time schedule", RuntimeSlot::time_schedule,
         [](COrreryRuntime& r) {
             TimeScheduleRef ref;
             EXPECT_NE(ref.Get(), nullptr);
             return r.UseCount(RuntimeSlot::time_schedule);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.held_use(runtime), 1);
        EXPECT_EQ(runtime.UseCount(c.slot), 0) << "given back on destruction";
    }
}

// A holder that outlives the runtime keeps its service alive through its own
// reference and gives back nothing to the next runtime.
TEST(RuntimeRefsAcrossTeardown, HolderOutlivingTheRuntime) {
    // Does not use the fixture because it needs to end and restart the runtime in the middle of
    // the test.
    GContent* content = CContent::Instance(0);
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    ASSERT_EQ(content->Init(), err::ok);
    // On the heap so that the holder can be destroyed at a chosen moment, after the second Init.
    auto held = std::make_unique<FrameAllocatorRef>();
    ASSERT_NE(held->Get(), nullptr);
    ASSERT_EQ(content->Uninit(), err::ok);

    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(held->Get()->Alloc(256, buffer.put()), err::ok) << "the allocator is still alive";
    buffer = nullptr;

    ASSERT_EQ(content->Init(), err::ok);
    FrameAllocatorRef current;
    ASSERT_TRUE(current.Held());
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::frame_allocator), 1);
    // The old holder goes while `current` uses the new slot. Were its use given back there, the
    // count would drop to 0 with a holder still alive.
    held.reset();
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::frame_allocator), 1) << "the old use is not given back to the new slot";
    current.Reset();
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::frame_allocator), 0);
    content->Uninit();
}

TEST_F(RuntimeRefs, ClockHolderIsNotCounted) {
    RuntimeRef ref;
    ASSERT_EQ(ref.Clock(), runtime.Clock());
    ASSERT_NE(ref.ClockInterface(), nullptr);
    const uint32_t before = ref.ClockInterface()->GetTime();
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFFF to 4 the difference
    // is 5.
    EXPECT_LE(ref.ClockInterface()->GetTime() - before, 1000u);
}

// A sink that counts its calls and can hold one call open.
class CountingSink final : public ITimeScheduleSink {
public:
    void OnTimer(bool) override {
        calls.fetch_add(1);
        entered.store(true);
        // The wait is bounded to 200 naps of 5 ms, about a second, so a hold that is never lifted
        // cannot block the timer for good.
        for (int i = 0; i < 200 && hold.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Set last, so a true value means that the callback has finished its work.
        left.store(true);
    }
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false}, entered{false}, left{false};
};

TEST_F(RuntimeRefs, ScopedTimerDeletesItsTimer) {
    TimeScheduleRef schedule;
    ASSERT_NE(schedule.Get(), nullptr);
    CountingSink sink;

    ScopedTimer timer;
    EXPECT_EQ(timer.Start(nullptr, 5, true, &sink), err::invalid_argument);
    EXPECT_EQ(timer.Start(schedule.Get(), 5, true, nullptr), err::invalid_argument);
    EXPECT_FALSE(timer.Held());

    // A periodic timer runs until the holder lets it go; afterwards nothing fires.
    ASSERT_EQ(timer.Start(schedule.Get(), 5, true, &sink), err::ok);
    EXPECT_TRUE(timer.Held());
    // Polls for up to about two seconds but leaves as soon as two calls have come, which proves
    // that the timer repeats.
    for (int i = 0; i < 400 && sink.calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(sink.calls.load(), 2);
    timer.Reset();
    EXPECT_FALSE(timer.Held());
    const int after_reset = sink.calls.load();
    // Eight periods of 5 ms: a timer that was still alive would be expected to fire in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(sink.calls.load(), after_reset);

    // Destruction waits for a callback that is running.
    CountingSink slow;
    slow.hold.store(true);
    // Declared outside the block so that it can be joined after the timer holder is destroyed.
    std::thread release;
    {
        ScopedTimer scoped;
        ASSERT_EQ(scoped.Start(schedule.Get(), 1, false, &slow), err::ok);
        // The callback must already be running when the holder is destroyed; otherwise there would
        // be nothing to wait for.
        for (int i = 0; i < 400 && !slow.entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(slow.entered.load());
        release = std::thread([&slow] {
            // The delay lets the destructor begin while the callback is still held open.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            slow.hold.store(false);
        });
    }
    // Read before the join, because after it the callback might have ended on its own and hidden a
    // destructor that did not wait.
    const bool left_when_destroyed = slow.left.load();
    release.join();
    EXPECT_TRUE(left_when_destroyed) << "the holder returned before the callback ended";
}

}  // namespace
