#include "common/platform/util/h/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <string>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/clock/clock.h"

namespace {

using kpl::thread_wrapper_t;

// A sink that counts firings and can act inside the callback.
struct counting_sink : kpl::timer_sink_it {
    void timer_work(kpl::timer_it* t) override {
        ++fired;
        last = t;
        if (on_fire) on_fire(t);
    }
    int fired = 0;
    kpl::timer_it* last = nullptr;
    std::function<void(kpl::timer_it*)> on_fire;
};

// A counted sink for the reference-holding timers.
struct counted_sink : counting_sink, kpl::ref_count_t<kpl::null_lock> {
    explicit counted_sink(int* gone) : gone_(gone) {}
    ~counted_sink() override { ++*gone_; }
    void* query(uint64_t iid) override { return ref_count_t::query(iid); }
    int* gone_;
};

// A standalone thread object (not registered anywhere) that owns a wheel;
// the test drives the wheel or the thread's timer step directly.
class Wheel : public ::testing::Test {
protected:
    kpl::ref_auto_ptr<thread_wrapper_t> owner =
        kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
    kpl::timer_queue_t& q() { return *owner->timer_queue(); }
    // Advances one tick at a time until the sink fired; the ticks taken.
    uint32_t ticks_until_fired(counting_sink& s, uint32_t limit) {
        const int before = s.fired;
        for (uint32_t n = 1; n <= limit; ++n) {
            q().advance(1);
            if (s.fired != before) return n;
        }
        return 0;
    }
};

TEST_F(Wheel, PreciseTimerLandsInItsBucketAndFiresOnTime) {
    q().advance(50);
    ASSERT_EQ(q().index(0), 50u);
    counting_sink s;
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&s, 100, 1, true), 0);
    EXPECT_EQ(q().live_in_bucket(0, 60), 1u);  // (50 + 10) mod 64
    EXPECT_EQ(ticks_until_fired(s, 100), 10u);
    EXPECT_FALSE(t.is_armed());
    EXPECT_EQ(s.last, &t);
}

TEST_F(Wheel, EveryLevelFiresAfterExactlyItsTicks) {
    // The level a timer waits at first; a span that the current position
    // carries into the next level waits there (-1: either).
    struct {
        uint32_t ms;
        int level;
    } cases[] = {
        {30, 0}, {630, -1}, {640, 1}, {2000, 1}, {40950, -1}, {40960, 2}, {50000, 2}, {2621430, -1}, {3000000, 3},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        q().advance(rng() % 5000);  // any starting position
        counting_sink s;
        kpl::timer_elem_t t(0, owner.get());
        ASSERT_EQ(t.set(&s, c.ms, 1, true), 0) << c.ms;
        int placed = 99;
        for (uint32_t l = 0; l < kpl::timer_levels; ++l)
            for (uint32_t b = 0; b < kpl::timer_buckets; ++b)
                if (q().live_in_bucket(l, b)) placed = static_cast<int>(l);
        if (c.level >= 0) {
            EXPECT_EQ(placed, c.level) << c.ms;
        }
        EXPECT_EQ(ticks_until_fired(s, c.ms / 10 + 10), c.ms / 10) << c.ms;
        EXPECT_EQ(s.fired, 1);
    }
}

TEST_F(Wheel, ManyRandomPreciseTimersFireExactlyOnTime) {
    std::mt19937 rng(5);
    q().advance(rng() % 100000);
    struct stamp_sink : kpl::timer_sink_it {
        void timer_work(kpl::timer_it*) override { fired_at = *now; }
        const uint32_t* now = nullptr;
        uint32_t fired_at = 0;
    };
    uint32_t now = 0;
    std::vector<stamp_sink> sinks(400);
    std::vector<std::unique_ptr<kpl::timer_elem_t>> timers;
    std::vector<uint32_t> ticks;
    for (auto& s : sinks) {
        s.now = &now;
        const uint32_t ms = 10 * (1 + rng() % 300000);
        timers.push_back(std::make_unique<kpl::timer_elem_t>(0, owner.get()));
        ASSERT_EQ(timers.back()->set(&s, ms, 1, true), 0);
        ticks.push_back(ms / 10);
    }
    for (now = 1; now <= 300001; ++now) q().advance(1);
    for (size_t i = 0; i < sinks.size(); ++i) EXPECT_EQ(sinks[i].fired_at, ticks[i]) << i;
}

TEST_F(Wheel, ImpreciseIntervalIsRoundedTo640) {
    counting_sink s;
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&s, 1000, 1, false), 0);  // at level-0 index 0
    EXPECT_EQ(t.interval_ticks(), 64u);
    EXPECT_EQ(ticks_until_fired(s, 200), 64u);
    EXPECT_EQ(kpl::round_timer_interval(1000, true), 640u);
    EXPECT_EQ(kpl::round_timer_interval(1000, false), 1280u);
    EXPECT_EQ(kpl::round_timer_interval(1280, false), 1280u);
    EXPECT_EQ(kpl::round_timer_interval(300, false), 300u);
}

TEST_F(Wheel, RepeatCountsAndCancelInsideTheCallback) {
    counting_sink three;
    kpl::timer_elem_t a(1, owner.get());
    ASSERT_EQ(a.set(&three, 50, 3, true), 0);
    counting_sink forever;
    kpl::timer_elem_t b(2, owner.get());
    ASSERT_EQ(b.set(&forever, 20, 0, true), 0);
    counting_sink stopper;
    kpl::timer_elem_t c(3, owner.get());
    stopper.on_fire = [](kpl::timer_it* t) { EXPECT_EQ(t->cancel(), 0); };
    ASSERT_EQ(c.set(&stopper, 30, 0, true), 0);
    for (int i = 0; i < 200; ++i) q().advance(1);
    EXPECT_EQ(three.fired, 3);
    EXPECT_FALSE(a.is_armed());
    EXPECT_EQ(forever.fired, 100);
    EXPECT_TRUE(b.is_armed());
    EXPECT_EQ(stopper.fired, 1);
    EXPECT_FALSE(c.is_armed());
    EXPECT_EQ(b.cancel(), 0);
    q().advance(5);
    EXPECT_EQ(forever.fired, 100);  // a cancelled timer is never called
    EXPECT_EQ(b.cancel(), 9);
}

TEST_F(Wheel, SetCodes) {
    counting_sink s;
    kpl::timer_elem_t t(0, owner.get());
    EXPECT_EQ(t.set(nullptr, 100, 1, true), 2);
    EXPECT_EQ(t.set(&s, 165150710, 1, true), 8);
    EXPECT_EQ(t.set(&s, 165150709, 1, true), 0);
    EXPECT_EQ(t.set(&s, 100, 1, true), 10);
    EXPECT_EQ(t.cancel(), 0);
    EXPECT_EQ(t.cancel(), 9);

    auto off = kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, false, "");
    kpl::timer_elem_t u(0, off.get());
    EXPECT_EQ(u.set(&s, 100, 1, true), 12);
    kpl::timer_elem_t unowned(0);
    EXPECT_EQ(unowned.set(&s, 100, 1, true), 9);  // not a base-runtime thread
}

TEST_F(Wheel, DepositTimersBelongToTheWheel) {
    counting_sink s;
    auto* d = kpl::timer_deposit_t::create(7, owner.get());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->is_deposit());
    EXPECT_EQ(d->set(&s, 20, 0, true), 12);  // would never end
    ASSERT_EQ(d->set(&s, 20, 2, true), 0);
    for (int i = 0; i < 10; ++i) q().advance(1);
    EXPECT_EQ(s.fired, 2);  // and deleted by the wheel (ASan checks)

    auto* cancelled = kpl::timer_deposit_t::create(8, owner.get());
    ASSERT_EQ(cancelled->set(&s, 50, 1, true), 0);
    EXPECT_EQ(cancelled->cancel(), 0);
    for (int i = 0; i < 10; ++i) q().advance(1);
    EXPECT_EQ(s.fired, 2);

    int gone = 0;
    auto sink = kpl::make_ref<counted_sink>(&gone);
    auto* r = kpl::timer_deposit_ref_sink_t::create(9, owner.get());
    ASSERT_EQ(r->set(sink.get(), 10, 1, true), 0);
    EXPECT_EQ(sink->ref_count(), 2u);  // the timer holds the sink
    sink.reset();
    EXPECT_EQ(gone, 0);
    q().advance(1);  // fires, then the wheel deletes the timer and its reference
    EXPECT_EQ(gone, 1);
}

TEST_F(Wheel, TimersLeftArmedWhenTheThreadGoesAreDetached) {
    counting_sink s;
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&s, 5000, 1, true), 0);
    auto* d = kpl::timer_deposit_t::create(1, owner.get());
    ASSERT_EQ(d->set(&s, 5000, 1, true), 0);
    owner.reset();  // shuts the wheel down: the deposit timer goes, t is idle
    EXPECT_FALSE(t.is_armed());
    EXPECT_EQ(t.cancel(), 9);
}

// A cancelled deposit timer stays named by its node until the bucket comes
// round; it holds its thread's wheel only while armed again. When the thread
// stops first, the wheel must still delete it, or the timer and the wheel
// leak. A timer cancelled and armed again has two nodes and is deleted
// exactly once.
TEST(DepositTimer, CancelledOnesGoWithTheWheelOrTheirBucket) {
    struct {
        const char* name;
        bool rearm;       // armed again (5 ticks) after the cancel (50 ticks)
        bool stop_first;  // the thread stops before any bucket is processed
    } cases[] = {
        {"cancelled, thread stops", false, true},
        {"cancelled and re-armed, thread stops", true, true},
        {"cancelled, bucket processed", false, false},
        {"cancelled and re-armed, both buckets processed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int gone = 0;
        auto owner = kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
        kpl::timer_queue_t* wheel = owner->timer_queue();
        {
            auto sink = kpl::make_ref<counted_sink>(&gone);
            auto* d = kpl::timer_deposit_ref_sink_t::create(3, owner.get());
            ASSERT_EQ(d->set(sink.get(), 500, 1, true), 0);
            ASSERT_EQ(d->cancel(), 0);
            if (c.rearm) {
                ASSERT_EQ(d->set(sink.get(), 50, 1, true), 0);
            }
            // The thread's, and the timer's while it is armed again.
            EXPECT_EQ(wheel->ref_count(), c.rearm ? 2u : 1u);
            if (!c.stop_first) {
                for (int i = 0; i < 5; ++i) wheel->advance(1);
                EXPECT_EQ(sink->fired, c.rearm ? 1 : 0);
                for (int i = 0; i < 60; ++i) wheel->advance(1);
            }
        }
        if (c.stop_first) owner->on_stop(nullptr);
        EXPECT_EQ(wheel->ref_count(), 1u);  // the timer is gone
        EXPECT_EQ(gone, 1);
        owner.reset();  // LeakSanitizer reports a timer or a wheel left behind
    }
}

// ------------------------------------------- the thread's step on the clock

class ThreadStep : public ::testing::Test {
protected:
    // Starts beyond any tick read so far, so the guarded tick follows it.
    compat::manual_clock clk{kpl::get_ticks64() + 1000};
    compat::scoped_clock_source use{clk};
    kpl::ref_auto_ptr<thread_wrapper_t> owner =
        kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
};

int count_in_log(const std::string& needle) {
    std::string all;
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all, [](void* ctx, const char* b, uint32_t n) {
        static_cast<std::string*>(ctx)->append(b, n);
    });
    int k = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++k;
    return k;
}

TEST_F(ThreadStep, AStallFiresTimersLateOnceInsteadOfInABurst) {
    const std::string warning = "thread_wrapper_t::process_timer should wake up from sleep, hurry up";
    const int warned_at_start = count_in_log(warning);
    clk.advance_ms(10);
    ASSERT_EQ(owner->process_timer(), 0);  // nothing armed yet: the wheel's time began at its creation
    EXPECT_EQ(count_in_log(warning), warned_at_start);
    counting_sink once, every;
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&once, 100, 1, true), 0);
    kpl::timer_elem_t r(1, owner.get());
    ASSERT_EQ(r.set(&every, 10, 0, true), 0);
    for (int i = 0; i < 5; ++i) {
        clk.advance_ms(10);
        ASSERT_EQ(owner->process_timer(), 0);
    }
    EXPECT_EQ(every.fired, 5);
    const int warned_before = count_in_log(warning);
    EXPECT_EQ(warned_before, warned_at_start);  // a new thread's wheel starts at its own time

    clk.advance_ms(5000);  // the thread did not run for 5 s
    ASSERT_EQ(owner->process_timer(), 0);
    EXPECT_EQ(every.fired, 7);  // two ticks, not 500
    EXPECT_EQ(once.fired, 0);
    EXPECT_EQ(count_in_log(warning), warned_before + 1);

    int steps = 0;
    while (once.fired == 0 && steps < 100) {
        clk.advance_ms(10);
        owner->process_timer();
        ++steps;
    }
    EXPECT_EQ(steps, 3);  // 10 ticks in all: 5 + 2 + 3, about 5 s late
    EXPECT_EQ(once.fired, 1);
    for (int i = 0; i < 10; ++i) {
        clk.advance_ms(10);
        owner->process_timer();
    }
    EXPECT_EQ(once.fired, 1);
}

TEST_F(ThreadStep, TimersRunAcrossTheTickWrap) {
    // Move the clock to just below a multiple of 2^32.
    const uint64_t now = kpl::get_ticks64();
    clk.advance_ms((((now >> 32) + 1) << 32) - 25 - now);
    ASSERT_EQ(kpl::get_ticks(), 0xFFFFFFE7u);
    auto fresh = kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
    counting_sink s;
    kpl::timer_elem_t t(0, fresh.get());
    ASSERT_EQ(t.set(&s, 100, 1, true), 0);
    int steps = 0;
    while (s.fired == 0 && steps < 50) {
        clk.advance_ms(10);
        fresh->process_timer();
        ++steps;
    }
    EXPECT_EQ(steps, 10);
    EXPECT_LT(kpl::get_ticks(), 100u);  // wrapped
}

TEST_F(ThreadStep, ATickThatGoesBackRestartsTheBase) {
    counting_sink s;
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&s, 10, 0, true), 0);
    clk.advance_ms(30);
    owner->process_timer();
    EXPECT_EQ(s.fired, 3);
    // A stopped thread only answers 13.
    owner->on_stop(nullptr);
    clk.advance_ms(30);
    EXPECT_EQ(owner->process_timer(), 13);
    EXPECT_EQ(s.fired, 3);
}

}  // namespace

namespace {

// A loop that sleeps exactly until its thread's next due slot (and steps over
// the empty ticks before it at once) fires every timer on time: the clock is
// moved by what next_timer_wait_ms answers, never by a tick at a time.
TEST_F(ThreadStep, SleepingUntilTheNextDueSlotFiresOnTimeAtEveryLevel) {
    EXPECT_EQ(owner->next_timer_wait_ms(), compat::wait_infinite);  // nothing armed
    struct case_t {
        uint32_t interval_ms;
        uint32_t lead_ms;  // the wheel's position when the timer is armed
    };
    const case_t cases[] = {{10, 0},     {100, 500},    {630, 0},       {640, 10},       {2000, 0},
                            {2000, 370}, {50000, 1230}, {3000000, 660}, {5000000, 41000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval_ms << " ms armed at +" << c.lead_ms);
        auto th = kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
        counting_sink warm, sink;
        kpl::timer_elem_t start(9, th.get());
        ASSERT_EQ(start.set(&warm, 10, 1, true), 0);  // the wheel starts now, in fine mode
        clk.advance_ms(10);
        th->process_timer();
        ASSERT_EQ(warm.fired, 1);
        EXPECT_EQ(th->next_timer_wait_ms(), compat::wait_infinite);
        clk.advance_ms(c.lead_ms);
        th->process_timer();
        kpl::timer_elem_t t(0, th.get());
        ASSERT_EQ(t.set(&sink, c.interval_ms, 1, true), 0);
        uint64_t slept = 0;
        int wakes = 0;
        while (sink.fired == 0 && wakes < 20) {
            const uint32_t w = th->next_timer_wait_ms();
            ASSERT_NE(w, compat::wait_infinite);
            clk.advance_ms(w);
            slept += w;
            th->process_timer();
            ++wakes;
        }
        EXPECT_EQ(sink.fired, 1);
        EXPECT_EQ(slept, c.interval_ms);  // neither early nor late
        EXPECT_LE(wakes, 4);              // one wake per level it cascades through
        EXPECT_EQ(th->next_timer_wait_ms(), compat::wait_infinite);
    }
}

}  // namespace

namespace {

// After a sleep, the loop moves the wheel over the idle ticks before its
// handlers run: a timer they arm counts from now, and nothing fires there.
TEST_F(ThreadStep, SkippingIdleTicksAfterASleepRunsNothingAndTimersCountFromNow) {
    counting_sink warm, overdue, fresh;
    kpl::timer_elem_t start(9, owner.get());
    ASSERT_EQ(start.set(&warm, 10, 1, true), 0);
    clk.advance_ms(10);
    owner->process_timer();
    ASSERT_EQ(warm.fired, 1);

    clk.advance_ms(5000);  // slept with nothing armed
    owner->skip_idle_ticks();
    kpl::timer_elem_t t(0, owner.get());
    ASSERT_EQ(t.set(&fresh, 50, 1, true), 0);
    clk.advance_ms(40);
    owner->process_timer();
    EXPECT_EQ(fresh.fired, 0);  // 40 of its 50 ms
    clk.advance_ms(10);
    owner->process_timer();
    EXPECT_EQ(fresh.fired, 1);

    // A timer that came due during the sleep is left to the turn.
    kpl::timer_elem_t late(1, owner.get());
    ASSERT_EQ(late.set(&overdue, 100, 1, true), 0);
    clk.advance_ms(300);
    owner->skip_idle_ticks();
    EXPECT_EQ(overdue.fired, 0);
    EXPECT_EQ(owner->next_timer_wait_ms(), 0u);
    owner->process_timer();
    EXPECT_EQ(overdue.fired, 1);
}

}  // namespace

namespace {

// The wheel's count is single-threaded: a timer built for another thread (a
// socket built on the network thread with a connect timer of its owner's
// thread) must not touch it there. The timer takes its reference in set(), on
// the owning thread, and gives it back on cancel, so building it elsewhere and
// destroying it once idle leave the wheel alone.
TEST(TimerOwner, BuiltOnAnotherThreadTouchesTheWheelOnlyOnItsOwner) {
    auto owner = kpl::make_ref<thread_wrapper_t>(nullptr, kpl::thread_flag_adopt, kpl::thread_type_worker, true, "");
    kpl::timer_queue_t* wheel = owner->timer_queue();
    ASSERT_EQ(wheel->ref_count(), 1u);
    std::unique_ptr<kpl::timer_elem_t> t;
    std::thread([&] { t = std::make_unique<kpl::timer_elem_t>(7, owner.get()); }).join();
    EXPECT_EQ(wheel->ref_count(), 1u);  // built elsewhere: not yet bound
    counting_sink s;
    ASSERT_EQ(t->set(&s, 100, 1, true), 0);
    EXPECT_EQ(wheel->ref_count(), 2u);  // armed on its owner
    ASSERT_EQ(t->cancel(), 0);
    EXPECT_EQ(wheel->ref_count(), 1u);
    ASSERT_EQ(t->set(nullptr, 100, 1, true), 2);  // a refused set keeps nothing either
    EXPECT_EQ(wheel->ref_count(), 1u);
    std::thread([&] { t.reset(); }).join();  // idle: destroyed anywhere
    EXPECT_EQ(wheel->ref_count(), 1u);
    EXPECT_EQ(s.fired, 0);
}

}  // namespace
