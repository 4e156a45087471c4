/*
 * Exercises waits on events, threads and mutexes, where the answer is a base code plus the index
 * of the object that ended the wait. Tests set objects from their own thread or a helper, then
 * check both the answer and what the wait consumed: an automatic event is taken, a manual event or
 * a finished thread stays signalled, and a mutex gains an owner. Results written by helper threads
 * are read after a join or through atomics. The last tests measure time-outs on a replaceable
 * process clock instead of real time.
 */
#include "compat/clock/clock.h"
#include "compat/kernel/clocked_wait.h"
#include "compat/kernel/event.h"
#include "compat/kernel/kernel_mutex.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using compat::event;
using compat::reset_mode;
using compat::waitable;

// Each event lives behind its own unique_ptr, so its address stays put while the vector grows.
std::vector<std::unique_ptr<event>> make_events(std::size_t n, reset_mode mode) {
    std::vector<std::unique_ptr<event>> events;
    for (std::size_t i = 0; i < n; ++i) events.push_back(std::make_unique<event>(mode));
    return events;
}

// Borrows the events in the same order, so the index in a wait's answer is also the index in the
// source vector, which must outlive the wait.
std::vector<waitable*> pointers(const std::vector<std::unique_ptr<event>>& events) {
    std::vector<waitable*> out;
    for (const auto& e : events) out.push_back(e.get());
    return out;
}

TEST(WaitAny, AnswersLowestReadyIndexAndConsumesOnlyIt) {
    auto events = make_events(4, reset_mode::automatic);
    events[1]->set();
    events[3]->set();
    const auto objects = pointers(events);
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_object_0 + 1);
    EXPECT_FALSE(events[1]->is_set());
    EXPECT_TRUE(events[3]->is_set());  // not answered, so not consumed
    // Index 1 was reset by the first wait, so 3 is now the lowest one ready; a third wait finds
    // nothing left.
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_object_0 + 3);
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_timeout);
}

TEST(WaitAny, ManualBeforeAutoLeavesTheAutoEventSet) {
    event manual(reset_mode::manual, true);
    event automatic(reset_mode::automatic, true);
    waitable* objects[] = {&manual, &automatic};
    // The scan ends at index 0, and a manual event is not reset by the wait.
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_object_0);
    EXPECT_TRUE(automatic.is_set());
}

TEST(WaitAny, SixtyFourObjectsAcceptedSixtyFiveRefused) {
    auto events = make_events(65, reset_mode::automatic);
    events[63]->set();
    auto objects = pointers(events);
    // 64 objects are the limit, so 63 is the highest index an answer can carry. This wait takes
    // the event, which is why it is set again before the refused call.
    EXPECT_EQ(compat::wait_any(std::span(objects).first(64), 1000), compat::wait_object_0 + 63);
    events[63]->set();
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_failed);
    EXPECT_TRUE(events[63]->is_set());  // a refused wait changes nothing
    // An empty list and a null entry are refused too, with wait_failed instead of a time-out.
    EXPECT_EQ(compat::wait_any(std::span<waitable* const>(), 0), compat::wait_failed);
    waitable* with_null[] = {events[0].get(), nullptr};
    EXPECT_EQ(compat::wait_any(with_null, 0), compat::wait_failed);
}

TEST(WaitAny, TimesOutWhenNothingIsSignalled) {
    auto events = make_events(3, reset_mode::manual);
    EXPECT_EQ(compat::wait_any(pointers(events), 20), compat::wait_timeout);
}

TEST(WaitAny, WakesWhenAnotherThreadSets) {
    auto events = make_events(3, reset_mode::automatic);
    compat::thread setter([&] {
        // The pause makes it likely that the wait is already blocking. If the setter ran first,
        // the event would stay set and the answer would be the same.
        compat::sleep_ms(10);
        events[2]->set();
    }, "wait.setter");
    EXPECT_EQ(compat::wait_any(pointers(events), compat::wait_infinite), compat::wait_object_0 + 2);
}

TEST(WaitAny, ThreadIsSignalledWhenItsRoutineReturns) {
    event go(reset_mode::manual);
    compat::thread worker([&] { compat::wait_one(go, compat::wait_infinite); }, "wait.worker");
    ASSERT_TRUE(worker.valid());
    event never(reset_mode::manual);
    waitable* objects[] = {&never, &worker};
    // The worker is still held by go, so neither object is ready; this shows that a running thread
    // does not count as signalled.
    EXPECT_EQ(compat::wait_any(objects, 0), compat::wait_timeout);
    EXPECT_FALSE(worker.finished());
    go.set();
    EXPECT_EQ(compat::wait_any(objects, compat::wait_infinite), compat::wait_object_0 + 1);
    // A thread stays signalled: a second wait answers at once.
    EXPECT_EQ(compat::wait_one(worker, 0), compat::wait_object_0);
    EXPECT_EQ(worker.join(), compat::wait_object_0);
}

TEST(WaitAny, DescriptorsPollBesideSockets) {
    event e(reset_mode::automatic);
    pollfd p{e.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    e.set();
    // The descriptor is readable exactly while the event is set, which lets one poll call cover
    // events and sockets together.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_object_0);
    EXPECT_EQ(poll(&p, 1, 0), 0);  // taken, so no longer readable
}

TEST(KernelMutex, RecursiveOwnershipAndRelease) {
    compat::kernel_mutex m(false);
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(compat::wait_one(m, 0), compat::wait_object_0);
    // The owner's second wait succeeds at once and adds a level, so two releases are needed and a
    // third is refused.
    EXPECT_EQ(compat::wait_one(m, 0), compat::wait_object_0);
    uint32_t other_result = 0;
    // A zero time-out lets the other thread report that the mutex is held instead of blocking the
    // join.
    compat::thread other([&] { other_result = compat::wait_one(m, 0); }, "mutex.other");
    other.join();
    EXPECT_EQ(other_result, compat::wait_timeout);
    EXPECT_TRUE(m.release());
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());  // no longer ours
    compat::thread later([&] {
        other_result = compat::wait_one(m, 0);
        // Released by the thread that took it; ending while still the owner would abandon the
        // mutex, as the next test shows.
        m.release();
    }, "mutex.later");
    later.join();
    EXPECT_EQ(other_result, compat::wait_object_0);
}

TEST(KernelMutex, OwnerEndingAbandonsIt) {
    compat::kernel_mutex m(false);
    // The thread returns without a release, and that is what abandons the mutex.
    compat::thread owner([&] { ASSERT_EQ(compat::wait_one(m, 0), compat::wait_object_0); }, "mutex.owner");
    owner.join();
    event never(reset_mode::manual);
    waitable* objects[] = {&never, &m};
    // The answer still carries the index, 1, but on the abandoned base, and the caller becomes the
    // owner.
    EXPECT_EQ(compat::wait_any(objects, 1000), compat::wait_abandoned_0 + 1);
    // The abandoned mutex now belongs to us, in the normal way.
    EXPECT_EQ(compat::wait_one(m, 0), compat::wait_object_0);
    // Two waits succeeded on this thread, the abandoned one and the one above, so exactly two
    // releases match them.
    EXPECT_TRUE(m.release());
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());
}

}  // namespace

namespace {

TEST(ScopedWait, OwnPollLoopSeesAPulse) {
    event e(reset_mode::automatic);
    compat::waitable::take_result result = compat::waitable::take_result::not_ready;
    compat::thread loop([&] {
        compat::scoped_wait registered(e);
        pollfd p{e.poll_fd(), POLLIN, 0};
        // Being woken by poll does not prove that the signal was ours, so the loop goes back to
        // poll until try_take reports it taken.
        while (result != compat::waitable::take_result::taken) {
            poll(&p, 1, -1);
            result = registered.try_take();
        }
    }, "own.poll.loop");
    while (e.waiters() == 0) compat::sleep_ms(1);
    // Sent only after the loop above has seen a registered waiter, because a pulse does not stay
    // behind for one that comes later.
    e.pulse();
    EXPECT_EQ(loop.join(), compat::wait_object_0);
    EXPECT_EQ(result, compat::waitable::take_result::taken);
    // The pulse was used up by the loop and leaves the event unset.
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_timeout);
}

// A time-out on the process clock: a manual clock decides when it is over,
// and a signal still ends the wait at once.
TEST(WaitOnProcessClock, ManualClockDecidesTheTimeOut) {
    // Starts at 1,000, so a waiter that reads the clock now is due at 11,000. The first move
    // reaches 10,999, one millisecond short.
    compat::manual_clock clock(1'000);
    compat::scoped_clock_source installed(clock);
    event never(reset_mode::manual);
    // 0xABCD stands for "no answer yet" and differs from the wait codes expected here.
    std::atomic<uint32_t> result{0xABCD};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        result = compat::wait_one_on_process_clock(never, 10'000);
    });
    while (!started) std::this_thread::yield();
    compat::sleep_ms(20);  // most likely inside the wait by now
    clock.advance_ms(9'999);
    compat::sleep_ms(50);  // still waiting: neither the move nor real time ended it
    EXPECT_EQ(result.load(), 0xABCDu);
    clock.advance_ms(1);
    // A waiter that read the clock only after the first move ends a little later.
    for (int i = 0; i < 20 && result == 0xABCDu; ++i) {
        compat::sleep_ms(20);
        // A waiter that first read the clock at 10,999 is due at 20,999, which ten of these steps
        // from 11,000 reach; twenty rounds leave room.
        if (result == 0xABCDu) clock.advance_ms(1'000);
    }
    waiter.join();
    EXPECT_EQ(result.load(), compat::wait_timeout);

    event later(reset_mode::automatic);
    std::thread signalled([&] { result = compat::wait_one_on_process_clock(later, 10'000); });
    // Half of the time-out at most, so whichever thread runs first, only the signal can end this
    // wait.
    clock.advance_ms(5'000);
    later.set();
    signalled.join();
    EXPECT_EQ(result.load(), compat::wait_object_0);
    EXPECT_FALSE(later.is_set());  // taken by the wait
}

TEST(WaitOnProcessClock, SystemClockTimesOutAndAnswersASetObject) {
    event e(reset_mode::manual);
    EXPECT_EQ(compat::wait_one_on_process_clock(e, 0), compat::wait_timeout);
    EXPECT_EQ(compat::wait_one_on_process_clock(e, 20), compat::wait_timeout);
    e.set();
    EXPECT_EQ(compat::wait_one_on_process_clock(e, 20), compat::wait_object_0);
    // An infinite wait is harmless here because the manual event is still set after the wait
    // before it.
    EXPECT_EQ(compat::wait_one_on_process_clock(e, compat::wait_infinite), compat::wait_object_0);
}

}  // namespace
