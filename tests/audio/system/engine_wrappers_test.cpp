/*
 * Exercises the audio engine's system wrappers against real threads, timers and memory: events, a
 * recursive lock, worker threads, a tick counter widened to 64 bits and aligned allocation. The
 * worker tests pass a callback and a context to CreateEngineThread; the thread calls the callback
 * repeatedly until it answers false or the thread is told to stop. Test and worker talk only
 * through that context, so its shared fields are atomic and it must outlive the thread's last
 * call. The tick test swaps in a manual clock, while the others wait in real time.
 */
#include "audio/system/aligned_memory.h"
#include "audio/system/engine_event.h"
#include "audio/system/engine_lock.h"
#include "audio/system/engine_thread.h"
#include "audio/system/engine_tick.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace simpleWren {
namespace {

TEST(EngineEvent, WaitZeroAnswersTimeoutOrConsumesTheSignal) {
    auto event = CreateEngineEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Wait(0), kEventTimeout);
    EXPECT_TRUE(event->Set());
    EXPECT_EQ(event->Wait(0), kEventSignaled);
    EXPECT_EQ(event->Wait(0), kEventTimeout);  // auto-reset
    EXPECT_TRUE(event->Set());
    EXPECT_TRUE(event->Reset());
    EXPECT_EQ(event->Wait(0), kEventTimeout);
}

TEST(EngineEvent, PeriodicTimerSignalsRepeatedlyAndStops) {
    auto event = CreateEngineEvent();
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->StartTimer(true, 10));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(event->Wait(1000), kEventSignaled) << i;
    EXPECT_TRUE(event->StopTimer());
    // A last tick may have set the event before the timer stopped. Clearing it makes the following
    // wait, five periods long, see only signals that come after the stop.
    event->Reset();
    EXPECT_EQ(event->Wait(50), kEventTimeout);
}

TEST(EngineEvent, OneShotTimerSignalsOnce) {
    auto event = CreateEngineEvent();
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->StartTimer(false, 5));
    EXPECT_EQ(event->Wait(1000), kEventSignaled);
    EXPECT_EQ(event->Wait(50), kEventTimeout);
    // Restarting replaces the running timer.
    ASSERT_TRUE(event->StartTimer(false, 5));
    // Restarted while the first timer is still pending. The timeout after a single signal shows
    // that the replaced timer does not fire separately.
    ASSERT_TRUE(event->RestartTimer(false, 5));
    EXPECT_EQ(event->Wait(1000), kEventSignaled);
    EXPECT_EQ(event->Wait(50), kEventTimeout);
}

TEST(EngineLock, IsRecursiveAndExcludesOtherThreads) {
    auto lock = CreateEngineLock();
    lock->Enter();
    lock->Enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ScopedEngineLock hold(*lock);
        entered = true;
    });
    // The sleeps only give the other thread time to reach the lock. A slow machine cannot make the
    // two checks for false fail, since the lock is still held.
    compat::sleep_ms(20);
    EXPECT_FALSE(entered.load());
    lock->Leave();
    compat::sleep_ms(20);
    // One Leave for two Enters keeps the lock held; ownership ends only when the calls balance.
    EXPECT_FALSE(entered.load());
    lock->Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

struct Counter {
    std::atomic<int> calls{0};
    // Not atomic, so it must be set before Start and left alone while the thread runs.
    int stopAfter = 0;
    std::atomic<uint32_t> seenId{0};
};

bool CountCalls(void* context) {
    auto* c = static_cast<Counter*>(context);
    // Stored before the count goes up, so a test that has seen a call also finds the id filled in.
    c->seenId = compat::current_thread_id();
    // Answers false on call number stopAfter: with 1, the first call compares 1 < 1 and ends the
    // thread.
    return ++c->calls < c->stopAfter;
}

TEST(EngineThread, FunctionAnsweringFalseEndsTheThreadAndStopIsImmediate) {
    Counter counter;
    counter.stopAfter = 1;
    auto thread = CreateEngineThread(&CountCalls, &counter, kPriorityNormal, "engine_test_thread_with_a_long_name");
    uint32_t id = 0;
    ASSERT_TRUE(thread->Start(&id));
    EXPECT_NE(id, 0u);
    while (counter.calls.load() == 0) compat::sleep_ms(1);
    // The thread may already have ended by itself, and Stop must still report success.
    EXPECT_TRUE(thread->Stop());
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(counter.seenId.load(), id);
}

TEST(EngineThread, LoopsUntilToldAndCarriesItsName) {
    Counter counter;
    // Far more calls than the test will ever see, so the loop can only end by being told to.
    counter.stopAfter = 1 << 30;
    auto thread = CreateEngineThread(&CountCalls, &counter, 99, "engine_named_loop");
    uint32_t id = 0;
    ASSERT_TRUE(thread->Start(&id));
    // The name has 17 characters, more than the 15 Linux keeps for a thread, and must still come
    // back whole.
    EXPECT_EQ(compat::thread_name(id), "engine_named_loop");
    while (counter.calls.load() < 3) compat::sleep_ms(1);
    thread->SetNotAlive();
    EXPECT_TRUE(thread->Stop());
    // CountCalls never pauses, so a loop that had survived Stop would raise the count within these
    // 10 ms.
    const int calls = counter.calls.load();
    compat::sleep_ms(10);
    EXPECT_EQ(counter.calls.load(), calls);
}

bool YieldLoop(void*) {
    compat::sleep_ms(1);
    return true;
}

// The kernel's own view of the thread's processor set is the oracle.
TEST(EngineThread, SetAffinityRestrictsTheRunningThread) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Takes the first processor this process may use, because processor 0 can be excluded, for
    // example in a container.
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
        if (CPU_ISSET(c, &allowed)) first = c;
    ASSERT_GE(first, 0);

    auto thread = CreateEngineThread(&YieldLoop, nullptr, kPriorityNormal, nullptr);
    const int one[] = {first};
    EXPECT_FALSE(thread->SetAffinity(one, 1)) << "no thread yet";
    uint32_t id = 0;
    ASSERT_TRUE(thread->Start(&id));

    // Bad arguments are tried while the thread is running, so a refusal cannot be due to a missing
    // thread. CPU_SETSIZE is the first number a cpu_set_t cannot hold.
    struct Refused {
        const int* list;
        uint32_t count;
    };
    const int negative[] = {-1};
    const int beyond[] = {CPU_SETSIZE};
    for (const Refused& r : {Refused{nullptr, 1}, Refused{one, 0}, Refused{negative, 1}, Refused{beyond, 1}})
        EXPECT_FALSE(thread->SetAffinity(r.list, r.count));

    ASSERT_TRUE(thread->SetAffinity(one, 1));
    cpu_set_t seen;
    CPU_ZERO(&seen);
    // The id is used as a kernel thread id, which sched_getaffinity accepts in place of a process
    // id.
    ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(id), sizeof(seen), &seen), 0);
    EXPECT_EQ(CPU_COUNT(&seen), 1);
    EXPECT_TRUE(CPU_ISSET(first, &seen));
    EXPECT_TRUE(thread->Stop());
}

// A function that stays inside its call until released, working on its
// context until the moment it returns.
struct StuckContext {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
};
bool StuckFunction(void* context) {
    auto* c = static_cast<StuckContext*>(context);
    c->inside = true;
    while (!c->release.load()) compat::sleep_ms(5);
    c->calls.fetch_add(1);
    // Cleared last, after the final write to the count, so a false value means the function is
    // done with its context.
    c->inside = false;
    // Answering true asks for another call, so it is the stop request that ends the thread, not
    // the function.
    return true;
}

// Stop answers false for a thread still busy after two seconds, but only once
// the thread has left its function: the owner may free the context then (a
// thread given up while still inside would use freed memory, which the
// address sanitizer reports). Terminate does the same without the grace.
TEST(EngineThread, StopAndTerminateReturnOnlyOnceALateThreadHasLeftItsFunction) {
    for (const bool terminate : {false, true}) {
        auto context = std::make_unique<StuckContext>();
        auto thread = CreateEngineThread(&StuckFunction, context.get(), kPriorityNormal, nullptr);
        ASSERT_TRUE(thread->Start(nullptr));
        while (!context->inside.load()) compat::sleep_ms(1);
        // The lambda holds a plain pointer to the context, so the releaser must be joined before
        // the context is freed.
        std::thread releaser([c = context.get(), terminate] {
            // 2500 ms lies beyond the two seconds of grace, so Stop must already have counted the
            // thread as late. Terminate has no grace, and 300 ms is enough.
            compat::sleep_ms(terminate ? 300 : 2500);
            c->release = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(terminate ? thread->Terminate() : thread->Stop()) << terminate;
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(context->inside.load()) << terminate;
        EXPECT_EQ(context->calls.load(), 1) << terminate;
        // The limits are slightly below the sleeps because the releaser starts before the clock is
        // read.
        EXPECT_GE(waited, std::chrono::milliseconds(terminate ? 250 : 2400)) << terminate;
        releaser.join();
        context.reset();  // the thread has ended: nothing uses the context any more
        // Once the thread is gone, a second Stop answers true even though the first attempt
        // reported a late thread.
        EXPECT_TRUE(thread->Stop());
    }
}

TEST(EngineTick, CountsWrapsOnlyNearTheTop) {
    struct Step {
        uint32_t from, to;
        uint64_t expected;
    };
    // The upper half grows by one only if the last reading was above 0xF0000000 and the new one is
    // below 0x0FFFFFFF. The third row sits just inside both limits, the last two exactly on one of
    // them.
    const Step steps[] = {
        {0xFFFFFF00u, 0x00000010u, (uint64_t{1} << 32) | 0x10},  // a wrap
        {0xE0000000u, 0x00000010u, 0x10},                        // a jump back, not a wrap
        {0xF0000001u, 0x0FFFFFFEu, (uint64_t{1} << 32) | 0x0FFFFFFE},
        {0xF0000000u, 0x00000010u, 0x10},  // the last reading must be above 0xF0000000
        {0xFFFFFFFFu, 0x0FFFFFFFu, 0x0FFFFFFF},  // the new one must be below 0x0FFFFFFF
    };
    for (const Step& s : steps) {
        // Each row needs a fresh extender, as the previous reading and the wraps counted so far
        // are kept inside it.
        TickExtender extender;
        extender.Extend(s.from);
        EXPECT_EQ(extender.Extend(s.to), s.expected) << std::hex << s.from << " -> " << s.to;
    }
}

TEST(EngineTick, FollowsTheInjectedClockAcrossTheWrap) {
    compat::manual_clock clock(0xFFFFFF00u);
    compat::scoped_clock_source source(clock);
    const uint64_t before = EngineTickMs();
    EXPECT_EQ(before & 0xFFFFFFFFu, 0xFFFFFF00u);
    clock.advance_ms(0x110);
    // Subtracting the low half leaves whatever upper half was there before, so earlier wraps do
    // not disturb the result. 0xFFFFFF00 + 0x110 passes the top by 0x10.
    EXPECT_EQ(EngineTickMs(), before - 0xFFFFFF00u + (uint64_t{1} << 32) + 0x10);
}

TEST(AlignedMemory, AlignsToPowersOfTwoAndRefusesOthers) {
    // Alignments 1 and 2 are smaller than a pointer, which posix_memalign refuses by itself, yet
    // they must work here. Size 0 must also give a pointer that can be freed.
    for (size_t alignment : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 4096u}) {
        for (size_t size : {0u, 1u, 4224u}) {
            void* p = AllocAligned(size, alignment);
            ASSERT_NE(p, nullptr) << alignment;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
            if (size > 0) static_cast<uint8_t*>(p)[size - 1] = 1;  // writable to its end
            FreeAligned(p);
        }
    }
    // Zero counts as no power of two and is refused like 3, 12 and 48.
    for (size_t alignment : {0u, 3u, 12u, 48u}) EXPECT_EQ(AllocAligned(64, alignment), nullptr) << alignment;
    FreeAligned(nullptr);
}

}  // namespace
}  // namespace simpleWren
