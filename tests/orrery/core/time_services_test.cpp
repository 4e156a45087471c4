/*
 * Tests a timer schedule, the conversion to NTP time, a restartable thread record and a condition
 * variable in its two modes. Timer sinks are called away from the test's thread, so the tests poll
 * with a limit before they check counts or order. Some use short real delays; others install a
 * manual clock before creating the schedule and move it by hand, so that an hour passes at once.
 * The schedule is declared before its sinks and outlives them, so timers have to be deleted before
 * a test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/time_services.h"

namespace {

using namespace Orrery;

// Counts its calls; can hold a callback open until released.
class CountingSink : public ITimeScheduleSink {
public:
    void OnTimer(bool fired) override {
        // Counted before the hold loop, so a count of 1 tells a test that the callback has been
        // entered even while it is still open.
        if (fired) ++calls;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
};

// Waits (bounded) until `done` holds.
template <class Done>
bool Eventually(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Uses EXPECT because a fatal ASSERT returns without a value and cannot be used in a function that
// returns one.
com_ptr<ITimeSchedule> NewSchedule() {
    com_ptr<ITimeSchedule> schedule;
    EXPECT_EQ(CTimeSchedule::Create(schedule.put()), err::ok);
    return schedule;
}

TEST(TimeSchedule, OneShotFiresOncePeriodicKeepsFiring) {
    auto schedule = NewSchedule();
    CountingSink once, periodic;
    TimerHandle a = nullptr, b = nullptr;
    ASSERT_EQ(schedule->CreateTimer(5, false, &once, &a), err::ok);
    ASSERT_EQ(schedule->CreateTimer(5, true, &periodic, &b), err::ok);
    // Waiting for three periodic calls gives a one-shot of the same 5 ms delay time to repeat, if
    // it were going to.
    ASSERT_TRUE(Eventually([&] { return periodic.calls >= 3 && once.calls >= 1; }));
    EXPECT_EQ(once.calls.load(), 1);
    EXPECT_EQ(schedule->DeleteTimer(b), err::ok);
    // Read after the delete has returned, so a call that was made while deleting is already
    // included.
    const int after_delete = periodic.calls;
    // Six periods of 5 ms, enough for further calls to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(periodic.calls.load(), after_delete) << "no call after DeleteTimer returned";
    // A one-shot that has fired keeps a valid handle until it is deleted.
    EXPECT_EQ(schedule->DeleteTimer(a), err::ok);
}

TEST(TimeSchedule, NullSinkIsRefused) {
    auto schedule = NewSchedule();
    TimerHandle timer = nullptr;
    EXPECT_EQ(schedule->CreateTimer(5, false, nullptr, &timer), err::invalid_argument);
    EXPECT_EQ(timer, nullptr);
}

TEST(TimeSchedule, DeleteWaitsForARunningCallback) {
    auto schedule = NewSchedule();
    CountingSink sink;
    // Set before the timer exists, so that its very first callback is held open.
    sink.hold = true;
    TimerHandle timer = nullptr;
    ASSERT_EQ(schedule->CreateTimer(1, true, &sink, &timer), err::ok);
    ASSERT_TRUE(Eventually([&] { return sink.calls >= 1; }));
    std::atomic<bool> deleted{false};
    // DeleteTimer blocks until the callback returns, and this thread has to release the callback,
    // so the delete runs on another one.
    std::thread deleter([&] {
        schedule->DeleteTimer(timer);
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(deleted.load()) << "the callback is still running";
    sink.hold = false;
    deleter.join();
    EXPECT_TRUE(deleted.load());
    // The timer has a 1 ms period, yet the 20 ms spent in the callback brought no second call,
    // neither alongside it nor after the delete.
    EXPECT_EQ(sink.calls.load(), 1);
}

// Deletes its own timer from inside its callback.
class SelfDeleting : public ITimeScheduleSink {
public:
    void OnTimer(bool) override {
        ++calls;
        // Waiting for the running callback, as a delete from another thread does, would here mean
        // waiting for itself.
        schedule->DeleteTimer(timer);
    }
    ITimeSchedule* schedule = nullptr;
    TimerHandle timer = nullptr;
    std::atomic<int> calls{0};
};

TEST(TimeSchedule, ATimerMayDeleteItselfFromItsCallback) {
    auto schedule = NewSchedule();
    SelfDeleting sink;
    sink.schedule = schedule.get();
    // The handle goes straight into the sink, where the callback reads it to delete the timer.
    ASSERT_EQ(schedule->CreateTimer(1, true, &sink, &sink.timer), err::ok);
    ASSERT_TRUE(Eventually([&] { return sink.calls >= 1; }));
    // The timer is periodic at 1 ms, so a count still at 1 after 20 ms is due to the deletion.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.calls.load(), 1);
}

// Records the order in which timers fire.
class OrderSink : public ITimeScheduleSink {
public:
    OrderSink(std::vector<int>& order, std::mutex& mutex, int id) : order_(order), mutex_(mutex), id_(id) {}
    void OnTimer(bool) override {
        std::lock_guard hold(mutex_);
        order_.push_back(id_);
    }

private:
    std::vector<int>& order_;
    std::mutex& mutex_;
    int id_;
};

TEST(TimeSchedule, TimersFireInDueOrder) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source installed(clock);
    auto schedule = NewSchedule();
    std::vector<int> order;
    std::mutex mutex;
    // The ids follow the due times and not the order of creation, so the two orders cannot be
    // confused.
    OrderSink late(order, mutex, 3), early(order, mutex, 1), middle(order, mutex, 2);
    TimerHandle a = nullptr, b = nullptr, c = nullptr;
    schedule->CreateTimer(300, false, &late, &a);
    schedule->CreateTimer(100, false, &early, &b);
    schedule->CreateTimer(200, false, &middle, &c);
    // Moves from 1,000 to 1,300 in one step, which makes the timers due at 1,100, 1,200 and 1,300
    // ready together; the queue has to sort them itself.
    clock.advance_ms(300);
    ASSERT_TRUE(Eventually([&] {
        // The sinks push under this mutex from another thread, so the size must be read under it
        // too.
        std::lock_guard hold(mutex);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (TimerHandle t : {a, b, c}) schedule->DeleteTimer(t);
}

// Timers an hour and a minute away fire as soon as the test clock gets
// there: the queue wakes when the installed clock moves, not an hour later.
TEST(TimeSchedule, TimersFollowAnInstalledClockThatMoves) {
    compat::manual_clock clock(5000);
    compat::scoped_clock_source installed(clock);
    auto schedule = NewSchedule();
    CountingSink hour, minute;
    TimerHandle a = nullptr, b = nullptr;
    ASSERT_EQ(schedule->CreateTimer(3'600'000, false, &hour, &a), err::ok);
    ASSERT_EQ(schedule->CreateTimer(60'000, true, &minute, &b), err::ok);
    // The minute timer is due at 65,000 and the hour timer at 3,605,000, so this step reaches the
    // first one exactly.
    clock.advance_ms(60'000);
    ASSERT_TRUE(Eventually([&] { return minute.calls == 1; }));
    clock.advance_ms(60'000);
    ASSERT_TRUE(Eventually([&] { return minute.calls == 2; }));
    EXPECT_EQ(hour.calls.load(), 0);
    // Deleted before the long jump, which would otherwise make it due again and change its count.
    EXPECT_EQ(schedule->DeleteTimer(b), err::ok);
    // The clock stands at 125,000; adding 3,480,000 reaches 3,605,000, the hour timer's due time.
    clock.advance_ms(3'600'000 - 120'000);
    ASSERT_TRUE(Eventually([&] { return hour.calls == 1; }));
    EXPECT_EQ(minute.calls.load(), 2);
    EXPECT_EQ(schedule->DeleteTimer(a), err::ok);
}

// Moves the test clock a whole period on from inside its first call, as a
// test thread may do before the queue has put the timer back.
class ClockMovingSink : public ITimeScheduleSink {
public:
    explicit ClockMovingSink(compat::manual_clock& clock) : clock_(clock) {}
    void OnTimer(bool fired) override {
        // Moves the clock in the first call alone; doing so in each call would make the timer due
        // again without end.
        if (fired && ++calls == 1) clock_.advance_ms(60'000);
    }
    std::atomic<int> calls{0};

private:
    compat::manual_clock& clock_;
};

// A periodic timer's next firing counts from its due time, not from when the
// callback returned: time that passed during the call is not lost.
TEST(TimeSchedule, PeriodCountsFromTheDueTimeNotTheCallbacksEnd) {
    compat::manual_clock clock(5000);
    compat::scoped_clock_source installed(clock);
    auto schedule = NewSchedule();
    ClockMovingSink sink(clock);
    TimerHandle timer = nullptr;
    ASSERT_EQ(schedule->CreateTimer(60'000, true, &sink, &timer), err::ok);
    // The first call comes at 65,000 and moves the clock to 125,000, which is also the second due
    // time. Counted from the callback's end, the next would be 185,000, and the second call would
    // never come.
    clock.advance_ms(60'000);
    EXPECT_TRUE(Eventually([&] { return sink.calls == 2; }));
    EXPECT_EQ(schedule->DeleteTimer(timer), err::ok);
}

TEST(TimeFunctions, NtpTimeOfTheUnixEpoch) {
    // NTP time has seconds since 1900 in the upper 32 bits and the fraction in the lower;
    // 2,208,988,800 seconds lie between 1900 and 1970.
    EXPECT_EQ(NtpTimeFromUnixMicroseconds(0), uint64_t{2208988800} << 32);
    // 1.5 seconds adds one to the seconds, and the half becomes 0x80000000, half of 2^32.
    EXPECT_EQ(NtpTimeFromUnixMicroseconds(1'500'000), (uint64_t{2208988801} << 32) | 0x80000000u);
    compat::manual_clock clock(0, 0);
    compat::scoped_clock_source installed(clock);
    EXPECT_EQ(GetNtpTime(), uint64_t{2208988800} << 32);
}

void Count(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

TEST(ThreadRecord, StartingAgainJoinsTheFinishedThread) {
    std::atomic<int> runs{0};
    CThread record;
    EXPECT_FALSE(record.IsRunning());
    ASSERT_TRUE(record.StartThread(&Count, &runs));
    // The record still holds the first thread here, so it must be joined before a second can take
    // its place.
    ASSERT_TRUE(record.StartThread(&Count, &runs));
    record.JoinThread();
    EXPECT_FALSE(record.IsRunning());
    EXPECT_EQ(runs.load(), 2);
}

class ConditionModes : public testing::TestWithParam<bool> {};

TEST_P(ConditionModes, WakeOneWithoutWaiterIsLostAndWakeAllWakesEveryone) {
    // The parameter false selects the system's variable, and true the event-based replacement.
    CConditionVariable condition(GetParam());
    EXPECT_EQ(condition.UsesSystemVariable(), !GetParam());
    CCriticalSection section;
    section.Init(0);

    condition.WakeOne();  // nobody waits: nothing is kept
    section.Enter();
    // A wake kept from before would end this sleep with true; false means that it timed out.
    EXPECT_FALSE(condition.SleepCS(section, 0));
    EXPECT_FALSE(condition.SleepCS(section, 20));
    section.Leave();

    std::atomic<int> woken{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> waiters;
    std::atomic<int> waiting{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            section.Enter();
            // Raised with the section held, which the waiter gives up only by sleeping. Once the
            // test sees 3 and enters the section, the three waiters are therefore in SleepCS.
            ++waiting;
            while (!go.load()) condition.SleepCS(section, 5000);
            ++woken;
            section.Leave();
        });
    }
    ASSERT_TRUE(Eventually([&] { return waiting == 3; }));
    section.Enter();
    // Changed inside the section, so no waiter can read the old value and then fall asleep after
    // the wake has passed.
    go = true;
    condition.WakeAll();
    section.Leave();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);

    // The broadcast was reset by its last waiter: a new wait times out.
    section.Enter();
    EXPECT_FALSE(condition.SleepCS(section, 0));
    section.Leave();
}

INSTANTIATE_TEST_SUITE_P(SystemAndEvents, ConditionModes, testing::Values(false, true));

}  // namespace
