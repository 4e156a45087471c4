#include "codec/util/thread_primitives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ns_util;

namespace {
uint32_t store_seven(void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(7);
    return 0;
}
}  // namespace

TEST(CodecThreadPrimitives, ThreadStartsAndJoinsUnderTheCallersLock) {
    std::atomic<int> value{0};
    rvcThreadHandle h;
    ASSERT_EQ(rvcStartThread(&h, store_seven, &value), 0);
    EXPECT_NE(h.id, 0u);
    compat::critical_section lock;
    EXPECT_EQ(rvcJoinThread(&h, &lock), 0);
    EXPECT_EQ(value.load(), 7);
    EXPECT_FALSE(h.thread.valid());
    EXPECT_EQ(h.id, 0u);
    EXPECT_EQ(rvcJoinThread(&h, &lock), 0);  // nothing held: nothing to do
    EXPECT_EQ(rvcYield(), 0);
    EXPECT_EQ(rvcInitLock(&lock), 0);
    rvcPause();
}

// The failure codes as the callers see them.
TEST(CodecThreadPrimitives, EventFunctionsAnswerTheirSiteCodes) {
    EXPECT_EQ(static_cast<uint32_t>(rvcStartThread(nullptr, store_seven, nullptr)), 0xFFCFFEFFu);
    EXPECT_EQ(static_cast<uint32_t>(rvcCreateEvent(nullptr)), 0xFF83FEFFu);
    compat::event e;
    EXPECT_EQ(static_cast<uint32_t>(rvcSetEvent(&e)), 0xFF71FEFFu);  // closed event
    EXPECT_EQ(static_cast<uint32_t>(rvcWaitEvent(&e, nullptr)), 0xFF64FEFFu);
    ASSERT_EQ(rvcCreateEvent(&e), 0);
    compat::critical_section lock;
    lock.enter();
    EXPECT_EQ(static_cast<uint32_t>(rvcWaitEventTimed(&e, &lock, 0)), 0xFF57FEFFu);  // not set: time-out
    EXPECT_TRUE(lock.held_by_current_thread());
    EXPECT_EQ(rvcSetEvent(&e), 0);
    EXPECT_EQ(rvcWaitEventTimed(&e, &lock, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(rvcWaitEventTimed(&e, &lock, 0)), 0xFF57FEFFu);  // auto-reset: consumed
    lock.leave();
    EXPECT_EQ(rvcCloseEvent(&e), 0);
    EXPECT_FALSE(e.valid());
    EXPECT_EQ(rvcCloseEvent(&e), 0);
}

// The lock is free while a thread waits on the event: another thread takes
// it, changes the state under it and sets the event.
TEST(CodecThreadPrimitives, WaitReleasesTheLockWhileAsleep) {
    compat::event e;
    ASSERT_EQ(rvcCreateEvent(&e), 0);
    compat::critical_section lock;
    int state = 0;  // guarded by lock
    lock.enter();
    std::thread setter([&] {
        lock.enter();
        state = 1;
        lock.leave();
        EXPECT_EQ(rvcSetEvent(&e), 0);
    });
    EXPECT_EQ(rvcWaitEvent(&e, &lock), 0);
    EXPECT_EQ(state, 1);
    lock.leave();
    setter.join();
}
