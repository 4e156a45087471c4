/*
 * Checks how an observer holder delivers notifications to chosen threads. An entry ties an
 * observer to a context string, an optional payload and a target thread; notify queues a call for
 * that thread and removes the entry, optionally waiting until the call is done. The fixture
 * supplies a worker thread and the default wrapper for the test's own thread, whose queue moves
 * only when util_run_default is called. The library must be initialised before any of this, which
 * a global test environment takes care of.
 */
#include "common/platform/util/h/observer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base_test_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/thread.h"

namespace {

using base_test::wait_until;
using kpl::thread_wrapper_t;

class library_env : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kpl::util_init(), 0); }
    void TearDown() override { kpl::util_uninit(); }
};
// Registering during static initialisation puts the environment in place before the tests run.
// GoogleTest owns and deletes it; the pointer exists only so that the call is made.
const auto* const env = ::testing::AddGlobalTestEnvironment(new library_env);

struct test_observer : kpl::observer_it, kpl::ref_count_t<kpl::null_lock> {
    test_observer() : observer_it(5) {}
    // Both bases are reached through one query, which the reference-counted part answers.
    void* query(uint64_t iid) override { return ref_count_t::query(iid); }
    void on_notify(const char* context, void* payload, uintptr_t) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({context, payload, compat::current_thread_id()});
        // The count rises after the record is stored, so a test that sees 1 will find the call in
        // the list.
        ++count;
    }
    struct call {
        const char* context;
        void* payload;
        uint32_t thread;
    };
    std::mutex m;
    std::vector<call> calls;
    std::atomic<int> count{0};
};

class Observers : public ::testing::Test {
protected:
    void SetUp() override {
        mgr = kpl::thread_mgr_t::instance();
        main = mgr->default_wrapper();
        worker = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "t.observer", kpl::thread_link_all);
        ASSERT_NE(worker, nullptr);
    }
    void TearDown() override {
        worker->stop();
        // Runs what is still queued for the test's thread once the worker has stopped, so it does
        // not spill into the next test.
        kpl::util_run_default();
    }
    kpl::thread_mgr_t* mgr = nullptr;
    thread_wrapper_t* main = nullptr;
    thread_wrapper_t* worker = nullptr;
    kpl::ref_auto_ptr<test_observer> obs = kpl::make_ref<test_observer>();
};

TEST_F(Observers, NotificationsRunOnTheEntrysThreadAndEmptyTheList) {
    kpl::observer_holder_t holder;
    int payload = 0;
    thread_wrapper_t* home = nullptr;
    EXPECT_EQ(obs->get_bound(kpl::observer_get_home, &home), 0);
    EXPECT_EQ(home, main);  // constructed here
    ASSERT_EQ(holder.add_observer(obs.get(), "ctx", worker), 0);
    EXPECT_EQ(obs->ref_count(), 2u);  // the entry holds the observer
    EXPECT_EQ(holder.set_payload(obs.get(), &payload), 0);
    thread_wrapper_t* source = nullptr;
    EXPECT_EQ(obs->get_bound(kpl::observer_get_source, &source), 0);
    EXPECT_EQ(source, main);
    // Waiting makes the worker's call finish before notify returns, so the record can be read
    // straight away.
    EXPECT_EQ(holder.notify(false, true), 0);  // waits until processed
    ASSERT_EQ(obs->count.load(), 1);
    EXPECT_STREQ(obs->calls[0].context, "ctx");
    EXPECT_EQ(obs->calls[0].payload, &payload);
    EXPECT_EQ(obs->calls[0].thread, worker->thread_id());
    EXPECT_EQ(holder.size(), 0u);
    EXPECT_EQ(holder.notify(false, false), 0);  // a one-shot delivery
    EXPECT_EQ(obs->count.load(), 1);
}

TEST_F(Observers, AddAndRemoveCodes) {
    kpl::observer_holder_t holder;
    EXPECT_EQ(holder.add_observer(nullptr, "x", worker), 2);
    EXPECT_EQ(holder.add_observer(obs.get(), "x", nullptr), 12);
    EXPECT_EQ(holder.size(), 0u);
    EXPECT_EQ(holder.add_observer(obs.get(), "x", worker), 0);
    EXPECT_EQ(holder.add_observer(obs.get(), "x", worker), 10);
    EXPECT_EQ(holder.size(), 1u);
    EXPECT_EQ(holder.remove_observer(obs.get()), 0);
    EXPECT_TRUE(obs->is_detached());
    EXPECT_EQ(holder.remove_observer(obs.get()), 5);
    // Back to the test's own reference: the refused second add and the failed second removal left
    // the count alone.
    EXPECT_EQ(obs->ref_count(), 1u);

    auto fresh = kpl::make_ref<test_observer>();
    thread_wrapper_t* out = nullptr;
    // This observer was never added to a holder, so it has no source yet and the answer is 5. A
    // null pointer or an unknown selector gives 2 instead.
    EXPECT_EQ(fresh->get_bound(kpl::observer_get_source, &out), 5);
    EXPECT_EQ(fresh->get_bound(kpl::observer_get_source, nullptr), 2);
    EXPECT_EQ(fresh->get_bound(7, &out), 2);
    EXPECT_EQ(fresh->bind(kpl::observer_bind_source, nullptr), 2);
    EXPECT_EQ(fresh->bind(9, worker), 2);
    EXPECT_EQ(fresh->bind(kpl::observer_bind_home, worker), 0);
    EXPECT_EQ(fresh->get_bound(kpl::observer_get_home, &out), 0);
    EXPECT_EQ(out, worker);
}

TEST_F(Observers, DetachedAfterQueuingIsNotCalled) {
    kpl::observer_holder_t holder;
    std::atomic<bool> hold{true};
    std::atomic<bool> inside{false};
    // This message keeps the worker busy, so the notification queued next cannot run before the
    // observer is detached. Without that, the outcome would depend on timing.
    ASSERT_EQ(thread_wrapper_t::send_msg(worker, new base_test::probe_msg([&] {
                                             inside = true;
                                             wait_until([&] { return !hold.load(); });
                                         })),
              0);
    wait_until([&] { return inside.load(); });  // the worker is busy
    ASSERT_EQ(holder.add_observer(obs.get(), "late", worker), 0);
    EXPECT_EQ(holder.notify(false, false), 0);
    obs->mark_detached();
    hold = false;
    std::atomic<bool> flushed{false};
    // post_msg returns only after the message has run, as the next check shows. It stands behind
    // the notification in the worker's queue, so a count of 0 is then final.
    ASSERT_EQ(thread_wrapper_t::post_msg(worker, new base_test::probe_msg([&] { flushed = true; })), 0);
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(obs->count.load(), 0);
}

TEST_F(Observers, WaitingForOnesOwnThreadDropsTheEntry) {
    kpl::observer_holder_t holder;
    ASSERT_EQ(holder.add_observer(obs.get(), "self", main), 0);
    // Waiting for its own queue would block this thread for good, so the entry is dropped without
    // a call while notify still answers 0.
    EXPECT_EQ(holder.notify(false, true), 0);
    EXPECT_EQ(holder.size(), 0u);
    // Running the queue shows that nothing was left in it for later.
    kpl::util_run_default();
    EXPECT_EQ(obs->count.load(), 0);
    // Without waiting, an entry for this thread goes to its own queue.
    ASSERT_EQ(holder.add_observer(obs.get(), "self", main), 0);
    EXPECT_EQ(holder.notify(false, false), 0);
    EXPECT_EQ(obs->count.load(), 0);
    kpl::util_run_default();
    EXPECT_EQ(obs->count.load(), 1);
}

}  // namespace
