#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using compat::event;
using compat::reset_mode;

// Threads that each wait once on an event without limit and count how many
// were released.
class waiters {
public:
    waiters(event& e, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back(
                [&e, this] {
                    if (compat::wait_one(e, compat::wait_infinite) == compat::wait_object_0) released_.fetch_add(1);
                },
                "event.waiter");
        }
        // Every thread has registered with the event before the test acts.
        while (e.waiters() < static_cast<uint32_t>(count)) compat::sleep_ms(1);
    }
    int released() const { return released_.load(); }
    void wait_released(int n) const {
        while (released() < n) compat::sleep_ms(1);
    }
    // Gives wrongly released threads time to show up; released() must not move.
    void settle() const { compat::sleep_ms(50); }

private:
    std::atomic<int> released_{0};
    std::vector<compat::thread> threads_;  // joined on destruction
};

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
    event e(reset_mode::automatic);
    ASSERT_TRUE(e.valid());
    waiters w(e, 3);
    ASSERT_TRUE(e.set());
    w.wait_released(1);
    w.settle();
    EXPECT_EQ(w.released(), 1);
    EXPECT_FALSE(e.is_set());  // consumed by the released waiter
    e.set();
    w.wait_released(2);
    w.settle();
    EXPECT_EQ(w.released(), 2);
    e.set();
    w.wait_released(3);
}

TEST(Event, ManualResetReleasesAllAndStaysSet) {
    event e(reset_mode::manual);
    waiters w(e, 3);
    e.set();
    w.wait_released(3);
    EXPECT_TRUE(e.is_set());
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_object_0);
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_object_0);
    e.reset();
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_timeout);
}

TEST(Event, InitialStateAndConsumption) {
    event automatic(reset_mode::automatic, true);
    EXPECT_EQ(compat::wait_one(automatic, 0), compat::wait_object_0);
    EXPECT_EQ(compat::wait_one(automatic, 0), compat::wait_timeout);
    // Setting a set event is harmless: it still releases one wait.
    automatic.set();
    automatic.set();
    EXPECT_EQ(compat::wait_one(automatic, 0), compat::wait_object_0);
    EXPECT_EQ(compat::wait_one(automatic, 0), compat::wait_timeout);
    event manual(reset_mode::manual, true);
    EXPECT_EQ(compat::wait_one(manual, 0), compat::wait_object_0);
    EXPECT_EQ(compat::wait_one(manual, 0), compat::wait_object_0);
}

TEST(Event, PulseManualReleasesCurrentWaitersThenIsReset) {
    event e(reset_mode::manual);
    waiters w(e, 3);
    ASSERT_TRUE(e.pulse());
    w.wait_released(3);
    EXPECT_FALSE(e.is_set());
    // A wait begun after the pulse does not see it.
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_timeout);
}

TEST(Event, PulseAutoReleasesOneWaiter) {
    event e(reset_mode::automatic);
    waiters w(e, 3);
    e.pulse();
    w.wait_released(1);
    w.settle();
    EXPECT_EQ(w.released(), 1);
    EXPECT_EQ(compat::wait_one(e, 0), compat::wait_timeout);
    e.set();
    e.set();
    w.wait_released(2);
    e.set();
    w.wait_released(3);
}

TEST(Event, PulseWithoutWaitersLeavesNothingBehind) {
    for (reset_mode mode : {reset_mode::automatic, reset_mode::manual}) {
        event unset(mode);
        unset.pulse();
        EXPECT_EQ(compat::wait_one(unset, 0), compat::wait_timeout);
        event set(mode, true);
        set.pulse();  // leaves the event reset, as a pulse does
        EXPECT_FALSE(set.is_set());
        EXPECT_EQ(compat::wait_one(set, 0), compat::wait_timeout);
    }
}

TEST(Event, EmptyAndMovedEvents) {
    event empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.set());
    EXPECT_EQ(empty.fd(), -1);
    EXPECT_EQ(compat::wait_one(empty, 0), compat::wait_failed);
    event a(reset_mode::manual, true);
    event b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(compat::wait_one(b, 0), compat::wait_object_0);
}

}  // namespace
