// The worker thread: the target runs on a thread of its own with the worker's
// identifier, the running flag covers exactly the run, stop waits for it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "as/vantor/server/liveplay/runable.h"

namespace {

using namespace ns_liveplay;

// Blocks in run until released, so the test sees the worker mid-run.
class gated_target : public runable_target_it {
public:
    void run(int32_t id) override {
        seen_id = id;
        thread = std::this_thread::get_id();
        ++runs;
        entered.set_value();
        release.get_future().wait();
    }
    std::promise<void> entered;
    std::promise<void> release;
    int32_t seen_id = 0;
    int runs = 0;
    std::thread::id thread;
};

TEST(runable, runs_the_target_with_its_id_on_another_thread) {
    gated_target target;
    runable_t worker(&target, 17);
    EXPECT_FALSE(worker.running());
    ASSERT_EQ(worker.start(), runable_result::ok);
    target.entered.get_future().wait();
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(worker.start(), runable_result::already_started);
    target.release.set_value();
    worker.stop();
    EXPECT_FALSE(worker.running());
    EXPECT_EQ(target.seen_id, 17);
    EXPECT_EQ(target.runs, 1);
    EXPECT_NE(target.thread, std::this_thread::get_id());
}

TEST(runable, starts_again_after_stop) {
    gated_target first;
    runable_t worker(&first, 3);
    first.release.set_value();
    ASSERT_EQ(worker.start(), runable_result::ok);
    worker.stop();
    EXPECT_FALSE(worker.running());
    // The worker keeps its target; a second run goes through the same one.
    first.entered = {};
    first.release = {};
    first.release.set_value();
    ASSERT_EQ(worker.start(), runable_result::ok);
    worker.stop();
    EXPECT_EQ(first.runs, 2);
}

TEST(runable, stop_without_start_and_a_missing_target) {
    runable_t idle(nullptr, 1);
    idle.stop();
    EXPECT_EQ(idle.start(), runable_result::no_target);
    EXPECT_FALSE(idle.running());
}

TEST(runable, destruction_waits_for_the_run) {
    gated_target target;
    {
        runable_t worker(&target, 5);
        ASSERT_EQ(worker.start(), runable_result::ok);
        target.entered.get_future().wait();
        target.release.set_value();
    }
    // The thread was joined: its writes are visible here without a race.
    EXPECT_EQ(target.runs, 1);
    EXPECT_EQ(target.seen_id, 5);
}

}  // namespace
