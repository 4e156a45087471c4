/*
 * Exercises message delivery, channels, stopping and timers across runtime threads, on a library
 * initialised once for the whole test program. The test thread is the runtime's default thread, so
 * work sent to it waits until a test turns its loop by hand, while workers run on OS threads of
 * their own. A message accepted with 0 belongs to the receiver; one refused with another code
 * stays with the caller, who releases it or sends it again. The tests check this by counting
 * destroyed messages in an atomic, which also tells them when another thread has finished.
 * Handlers that spin on a flag hold a worker still while its queues fill.
 */
#include "common/platform/util/h/thread_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base_test_util.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/thread.h"

namespace {

using base_test::probe_msg;
using base_test::wait_until;
using kpl::thread_wrapper_t;

// The pair is held for the whole program rather than per test because the last uninitialisation is
// final: a later init yields no thread manager.
class library_env : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kpl::util_init(), 0); }
    void TearDown() override { kpl::util_uninit(); }
};
// The initialiser registers the environment before main runs. GoogleTest owns the object from then
// on, so nothing here may delete it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new library_env);

// Gives each test the manager and the default wrapper. SetUp insists that the test runs on the
// default thread, because the tests drive that thread's loop directly.
class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        mgr = kpl::thread_mgr_t::instance();
        ASSERT_NE(mgr, nullptr);
        main = mgr->default_wrapper();
        ASSERT_NE(main, nullptr);
        ASSERT_EQ(thread_wrapper_t::current(), main);
    }
    void TearDown() override {
        // Tests that stop a thread themselves create it through mgr instead of worker(), so it is
        // not in this list and is not stopped twice.
        for (auto* w : workers) w->stop();
        // Detaches queued on the default thread run here.
        while (main->own_queue() && !main->own_queue()->is_empty()) kpl::util_run_default();
        // One more turn after the loop, whose condition looks at the own queue alone and would
        // miss work waiting in channels.
        kpl::util_run_default();
    }
    // Creates a worker that TearDown stops. The size is in channel nodes, one of which stays free:
    // 8192 nodes hold 8191 messages, 4 hold 3. A failed creation returns null and is not recorded,
    // so TearDown meets no null pointer.
    thread_wrapper_t* worker(const char* name, uint32_t size = 8192, int32_t link = kpl::thread_link_all) {
        auto* w = mgr->create(0x1000002, size, kpl::thread_type_worker, true, name, link);
        if (w) workers.push_back(w);
        return w;
    }
    // Runs fn on the worker and waits for it.
    static void on(thread_wrapper_t* w, std::function<void()> fn) {
        // post_msg returns after the handler has run, so fn may capture the caller's locals by
        // reference. The target must not be the calling thread, which would be refused with 12. A
        // failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(thread_wrapper_t::post_msg(w, new probe_msg(std::move(fn))), 0);
    }

    kpl::thread_mgr_t* mgr = nullptr;
    thread_wrapper_t* main = nullptr;
    std::vector<thread_wrapper_t*> workers;
};

TEST_F(Threads, SendMsgRunsOnTheTargetAndTheReceiverOwnsIt) {
    auto* w = worker("t.send");
    ASSERT_NE(w, nullptr);
    std::atomic<int> gone{0};
    std::atomic<uint32_t> ran_on{0};
    EXPECT_EQ(thread_wrapper_t::send_msg(w, new probe_msg([&] { ran_on = compat::current_thread_id(); }, &gone)), 0);
    // The count rises when the message is destroyed, which comes after its handler, so ran_on is
    // already set once this wait ends.
    wait_until([&] { return gone.load() == 1; });
    EXPECT_EQ(ran_on.load(), w->thread_id());
    EXPECT_NE(ran_on.load(), compat::current_thread_id());
}

TEST_F(Threads, PostMsgWaitsUntilProcessedAndRefusesOwnThread) {
    auto* w = worker("t.post");
    std::atomic<int> gone{0};
    // No atomic is needed: the worker writes it while this thread is blocked in post_msg.
    bool ran = false;
    EXPECT_EQ(thread_wrapper_t::post_msg(w, new probe_msg([&] { ran = true; }, &gone)), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(gone.load(), 1);

    // Waiting for one's own thread could not end, since the handler would need the very thread
    // that waits. The call is refused with 12 instead.
    auto* mine = new probe_msg({}, &gone);
    EXPECT_EQ(thread_wrapper_t::post_msg(main, mine), 12);
    mine->release();  // not delivered: still ours
    EXPECT_EQ(gone.load(), 2);

    // From a thread that is not a base-runtime thread: through the own queue.
    std::thread outsider([&] {
        EXPECT_EQ(thread_wrapper_t::current(), nullptr);
        EXPECT_EQ(thread_wrapper_t::post_msg(w, new probe_msg({}, &gone)), 0);
    });
    outsider.join();
    EXPECT_EQ(gone.load(), 3);
}

TEST_F(Threads, FullOwnQueueAnswers3AndTheCallerKeepsTheMessage) {
    auto* w = worker("t.full");
    std::atomic<bool> hold{true};
    std::atomic<int> gone{0};
    std::atomic<int> ran{0};
    // Parks the worker inside a handler so that nothing drains the queue. The blocker must have
    // left the queue before the filling starts: it would take one of the 1023 places and the last
    // push would fail.
    ASSERT_EQ(thread_wrapper_t::push_msg(w, new probe_msg([&] { wait_until([&] { return !hold.load(); }); })), 0);
    wait_until([&] { return w->own_queue()->is_empty(); });  // the worker is inside it
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(thread_wrapper_t::push_msg(w, new probe_msg([&] { ++ran; }, &gone)), 0);
    auto* extra = new probe_msg([&] { ++ran; }, &gone);
    EXPECT_EQ(thread_wrapper_t::push_msg(w, extra), 3);
    hold = false;
    wait_until([&] { return gone.load() == 1023; });
    EXPECT_EQ(ran.load(), 1023);
    EXPECT_EQ(thread_wrapper_t::push_msg(w, extra), 0);  // room again: the same message goes
    wait_until([&] { return gone.load() == 1024; });
}

// Records the code and the thread of every callback, so a test can check where it ran as well as
// that it ran. The lock covers a callback that comes on a thread other than the reader's.
struct writable_sink : kpl::msg_queue_sink_it {
    void on_writable(int code) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({code, compat::current_thread_id()});
    }
    std::mutex m;
    std::vector<std::pair<int, uint32_t>> calls;
};

TEST_F(Threads, FullChannelRegistersTheWriterCallbackOnTheWriterThread) {
    // A thread linked only to its creator, with a channel of 4 nodes.
    auto* w = worker("t.small", 4, 1);
    ASSERT_NE(w, nullptr);
    std::atomic<bool> hold{true};
    std::atomic<int> gone{0};
    ASSERT_EQ(thread_wrapper_t::push_msg(w, new probe_msg([&] { wait_until([&] { return !hold.load(); }); })), 0);
    wait_until([&] { return w->own_queue()->is_empty(); });
    writable_sink sink;
    // Four nodes hold three messages. The blocker travelled through the own queue, so it takes no
    // place in this channel.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(thread_wrapper_t::send_msg(w, new probe_msg({}, &gone), &sink), 0);
    auto* extra = new probe_msg({}, &gone);
    EXPECT_EQ(thread_wrapper_t::send_msg(w, extra, &sink), 3);
    hold = false;
    wait_until([&] { return gone.load() == 3; });
    // The callback is queued on this (the writer's) thread and runs in its turn.
    wait_until([&] {
        kpl::util_run_default();
        std::lock_guard<std::mutex> g(sink.m);
        return !sink.calls.empty();
    });
    // The sink went along with four sends, but the three accepted ones bring no callback; the
    // single refusal brings one.
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0], std::make_pair(0, compat::current_thread_id()));
    EXPECT_EQ(thread_wrapper_t::send_msg(w, extra), 0);
    wait_until([&] { return gone.load() == 4; });
}

TEST_F(Threads, OneTurnRunsChannelsRoundRobinUpToTheBudgetThenTheWholeOwnQueue) {
    thread_wrapper_t* senders[3] = {worker("t.rr.a"), worker("t.rr.b"), worker("t.rr.c")};
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> gone{0};
    // The default thread does not turn its loop meanwhile, so all 150 messages wait in three
    // channels, 50 in each, when the turn under test begins.
    for (int s = 0; s < 3; ++s)
        on(senders[s], [&, s] {
            for (int i = 0; i < 50; ++i)
                ASSERT_EQ(thread_wrapper_t::send_msg(main, new probe_msg([&, s] {
                                                         std::lock_guard<std::mutex> g(m);
                                                         order.push_back(s);
                                                     }, &gone)),
                          0);
        });
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(thread_wrapper_t::push_msg(main, new probe_msg([&] {
                                                 std::lock_guard<std::mutex> g(m);
                                                 order.push_back(9);
                                             }, &gone)),
                  0);
    // A due timer on this thread runs before any message.
    struct order_sink : kpl::timer_sink_it {
        void timer_work(kpl::timer_it*) override {
            std::lock_guard<std::mutex> g(*m);
            order->push_back(7);
        }
        // A local class cannot use the test's automatic variables, so the lock and the list are
        // handed in as pointers before the timer is armed.
        std::mutex* m;
        std::vector<int>* order;
    } sink;
    sink.m = &m;
    sink.order = &order;
    kpl::timer_elem_t timer(0);
    ASSERT_EQ(timer.set(&sink, 10, 1, true), 0);
    const uint32_t armed = kpl::current_ticks();
    // The 10 ms timer is well overdue after 40 ms, so the turn below finds it due at its very
    // start.
    wait_until([&] { return kpl::current_ticks() - armed >= 40; });

    const uint32_t weight = main->process_messages();
    EXPECT_EQ(weight, 102u);  // 34 passes over three channels
    ASSERT_EQ(order.size(), 1u + 102u + 300u);
    EXPECT_EQ(order[0], 7);
    // With the timer's entry gone, index i falls to sender i % 3: entries 0, 1, 2 are one pass
    // over the channels, 3, 4, 5 the next.
    order.erase(order.begin());
    for (size_t i = 0; i < 102; ++i) EXPECT_EQ(order[i], static_cast<int>(i % 3)) << i;
    for (size_t i = 102; i < order.size(); ++i) EXPECT_EQ(order[i], 9);
    // The rest of the channel messages come in the next turns.
    order.clear();
    main->run();
    EXPECT_FALSE(main->may_sleep() && order.size() >= 100);
    // Of the 150 channel messages 102 ran in the first turn, which leaves 48. With the 300 from
    // the own queue that makes the 450 below; the timer is no message and is not counted.
    EXPECT_EQ(order.size(), 48u);
    EXPECT_EQ(gone.load(), 450);
    EXPECT_TRUE(main->may_sleep());
}

// A message that is already too old when it is pushed, so expiry can be tested without sleeping.
struct expiring_msg : probe_msg {
    expiring_msg(std::function<void()> fn, std::atomic<int>* gone, int* expired_out)
        : probe_msg(std::move(fn), gone, 7), out(expired_out) {
        timeout_ms = 0;
        // With a timeout of 0, moving the stamp back by 10 makes the message overdue at once.
        m_ticks -= 10;
    }
    // The receiver destroys the message, so the flag is copied out at the last moment it can be
    // read. The target of out must outlive the message.
    ~expiring_msg() override { *out = expired; }
    int* out;
};

TEST_F(Threads, ExpiredMessagesGetOnExpiredAndDoNotCount) {
    std::atomic<int> gone{0};
    bool ran = false;
    // Starting at -1 tells a message that was not destroyed from one destroyed without having
    // expired, which would leave 0.
    int expired = -1;
    ASSERT_EQ(thread_wrapper_t::push_msg(main, new expiring_msg([&] { ran = true; }, &gone, &expired)), 0);
    EXPECT_EQ(main->process_messages(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(gone.load(), 1);
}

TEST_F(Threads, TimerDriverMessagesAreType6AndReleasedFreshOrExpired) {
    auto* fresh = new kpl::timer_driver_msg_t();
    auto* stale = new kpl::timer_driver_msg_t();
    EXPECT_EQ(fresh->type, 6u);
    stale->timeout_ms = 0;
    stale->m_ticks -= 10;
    // The stale message goes first, so the turn has to carry on past an expired message to reach
    // the fresh one.
    ASSERT_EQ(thread_wrapper_t::push_msg(main, stale), 0);
    ASSERT_EQ(thread_wrapper_t::push_msg(main, fresh), 0);
    // Both are taken and released in one turn (the sanitizer sees a leak
    // otherwise); own-queue messages take no share of the channel budget.
    EXPECT_EQ(main->process_messages(), 0u);
    EXPECT_TRUE(main->own_queue()->is_empty());
}

TEST_F(Threads, StopWaitsForOnStopAndASecondStopAnswers9) {
    auto* w = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "t.stop", kpl::thread_link_all);
    ASSERT_NE(w, nullptr);
    // Keeps the wrapper usable to the end of the test, which still calls it after the manager has
    // dropped its registration.
    kpl::ref_auto_ptr<thread_wrapper_t> keep(w);
    const uint32_t tid = w->thread_id();
    EXPECT_EQ(base_test::threads_named("t.stop"), 1);
    std::atomic<int> gone{0};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(thread_wrapper_t::push_msg(w, new probe_msg({}, &gone)), 0);
    EXPECT_EQ(w->stop(), 0);
    EXPECT_TRUE(w->is_stopped());
    EXPECT_EQ(base_test::threads_named("t.stop"), 0);  // its OS thread has ended
    EXPECT_EQ(gone.load(), 10);                         // processed or dropped, never leaked
    // The channel is gone as soon as stop returns, whereas the manager's registration lasts until
    // the default thread runs the queued detach below.
    EXPECT_FALSE(main->has_channel_to(w));
    EXPECT_EQ(w->stop(), 9);
    auto* late = new probe_msg({}, &gone);
    // A refusal with 2 takes nothing, so the same message can be tried on the second route and is
    // released once afterwards.
    EXPECT_EQ(thread_wrapper_t::push_msg(w, late), 2);
    EXPECT_EQ(thread_wrapper_t::send_msg(w, late), 2);
    late->release();
    kpl::util_run_default();  // runs the detach queued on the default thread
    EXPECT_EQ(mgr->find_wrapper(tid), nullptr);
    EXPECT_FALSE(mgr->is_registered(w));
}

TEST_F(Threads, MessagesForAStoppedThreadAreRefusedNotStranded) {
    auto* w = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "t.late", kpl::thread_link_all);
    ASSERT_NE(w, nullptr);
    kpl::ref_auto_ptr<thread_wrapper_t> keep(w);
    auto* writer = worker("t.writer");
    std::atomic<int> made{0}, gone{0}, refused{0};
    // Writes until the target refuses: 2 leaves the message with the writer.
    auto hammer = [&](auto deliver) {
        for (;;) {
            auto* m = new probe_msg({}, &gone);
            // Counts every message made, delivered or not. Each ends in gone, through the receiver
            // or through the release below, so the two totals must agree when both writers have
            // finished.
            ++made;
            const int r = deliver(m);
            if (r == 0) continue;
            m->release();
            // The release comes before this count, so whoever sees both refusals also sees those
            // messages in gone. Other refusals, such as 3 for a full queue, make the writer yield
            // and try again with a new message.
            if (r == 2) return ++refused, void();
            std::this_thread::yield();
        }
    };
    // Own queue from a thread outside the runtime, channel from a worker.
    std::thread outsider([&] { hammer([&](kpl::msg_it* m) { return thread_wrapper_t::push_msg(w, m); }); });
    // Sent rather than posted: the handler runs until w refuses, and this thread has to go on to
    // stop w.
    ASSERT_EQ(thread_wrapper_t::send_msg(writer, new probe_msg([&] {
                  hammer([&](kpl::msg_it* m) { return thread_wrapper_t::send_msg(w, m); });
              })),
              0);
    // Lets traffic get going on the target, so that stop meets writers in the middle of
    // delivering.
    wait_until([&] { return gone.load() > 100; });
    EXPECT_EQ(w->stop(), 0);
    outsider.join();
    // The total in made is final only after both writers have left their loops.
    wait_until([&] { return refused.load() == 2; });
    // Everything delivered was processed or released by the stop; nothing
    // waits for a reader that is gone.
    EXPECT_TRUE(w->own_queue()->is_empty());
    EXPECT_EQ(gone.load(), made.load());
}

TEST_F(Threads, AChannelWhoseWriterStopsIsHandledThenRefusesLaterWriters) {
    auto* writer = mgr->create(0x1000002, 64, kpl::thread_type_worker, true, "t.w", kpl::thread_link_all);
    auto* reader = worker("t.r");
    ASSERT_NE(writer, nullptr);
    kpl::ref_auto_ptr<thread_wrapper_t> keep(writer);
    // A delivery queue captured the way sockets capture theirs.
    kpl::ref_auto_ptr<kpl::w_msg_queue_it> q(thread_wrapper_t::writer_to(writer, reader));
    ASSERT_NE(q.get(), nullptr);
    std::atomic<bool> hold{true};
    std::atomic<int> ran{0}, gone{0};
    // The reader is held so that the five messages are still unread in the channel when their
    // writer stops.
    ASSERT_EQ(thread_wrapper_t::push_msg(reader, new probe_msg([&] { wait_until([&] { return !hold.load(); }); })), 0);
    // The pushes run on the writer's own thread, the writing side of this channel.
    on(writer, [&] {
        for (int i = 0; i < 5; ++i) ASSERT_EQ(q->push(new probe_msg([&] { ++ran; }, &gone)), 0);
    });
    EXPECT_EQ(writer->stop(), 0);  // the reader's entry for the writer goes
    auto* late = new probe_msg({}, &gone);
    EXPECT_EQ(q->push(late), 2);  // nobody would ever read it
    late->release();
    hold = false;
    // Delivered before the stop: still the reader's work.
    wait_until([&] { return gone.load() == 6; });
    // The six destroyed messages are the five delivered and the late one released above. This
    // count shows that the five really ran and were not just dropped.
    EXPECT_EQ(ran.load(), 5);
}

TEST_F(Threads, PendingMessageFlushAndChannelCreation) {
    auto* w = worker("t.pending");
    // With nothing pending a flush answers 15.
    EXPECT_EQ(main->flush_pending(), 15);
    std::atomic<int> gone{0};
    auto* refused = new probe_msg({}, &gone);
    EXPECT_EQ(main->set_pending_channel(refused, nullptr), 2);
    refused->release();  // refused: still ours
    EXPECT_EQ(gone.load(), 1);
    auto* p = new probe_msg({}, &gone);
    ASSERT_EQ(main->set_pending_channel(p, w), 0);
    auto* second = new probe_msg({}, &gone);
    // There is room for one pending message. The second is refused with 12 and stays with the
    // caller, while the first is kept for the flush.
    EXPECT_EQ(main->set_pending_channel(second, w), 12);
    second->release();
    EXPECT_EQ(main->flush_pending(), 0);
    // The three are the two refused messages, released here, and p, which the worker handled after
    // the flush.
    wait_until([&] { return gone.load() == 3; });

    // A destination without a channel: the message is dropped.
    auto* lone = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "t.lone", 0);
    ASSERT_NE(lone, nullptr);
    workers.push_back(lone);
    EXPECT_FALSE(main->has_channel_to(lone));
    ASSERT_EQ(main->set_pending_channel(new probe_msg({}, &gone), lone), 0);
    // The flush answers 0 although the message went nowhere, so the code alone does not prove
    // delivery.
    EXPECT_EQ(main->flush_pending(), 0);
    EXPECT_EQ(gone.load(), 4);

    // Creating an existing channel again keeps the entries and answers 0.
    auto before = main->channel_write_queue(w);
    // The sizes differ from those of the existing channel, and the queue must still be the same
    // object afterwards.
    EXPECT_EQ(main->create_channel(w, 16, 16), 0);
    EXPECT_EQ(main->channel_write_queue(w), before);
}

TEST_F(Threads, NewThreadsAreLinkedToEveryThreadAndToTheTimerThreadBy32) {
    auto* a = worker("t.link.a");
    auto* b = worker("t.link.b");
    auto* timer = mgr->find_by_type(kpl::thread_type_timer);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->name(), "tarn.timer.do");
    for (auto* w : {a, b}) {
        EXPECT_TRUE(w->has_channel_to(main));
        EXPECT_TRUE(main->has_channel_to(w));
        ASSERT_TRUE(w->has_channel_to(timer));
        // The worker asked for 8192 nodes, but its channel to the timer thread has 32 and so holds
        // 31 messages.
        EXPECT_EQ(w->channel_write_queue(timer)->capacity(), 31u);
        EXPECT_EQ(w->channel_write_queue(main)->capacity(), 8191u);
    }
    EXPECT_TRUE(b->has_channel_to(a));
    // a was created before b, so linking a new thread also gives the older ones a channel to it.
    EXPECT_TRUE(a->has_channel_to(b));
    EXPECT_EQ(mgr->find_by_type(0), main);
    EXPECT_EQ(mgr->find_by_type(1), main);
    thread_wrapper_t* seen = nullptr;
    // Type 1 stands for the calling thread: asked on the default thread it gave main, asked on
    // this worker it must give a.
    on(a, [&] { seen = mgr->find_by_type(1); });
    EXPECT_EQ(seen, a);
    // A request for a second timer thread returns the existing one, whatever name and size it
    // carries.
    EXPECT_EQ(mgr->create(0x1000002, 64, kpl::thread_type_timer, false, "another", -1), timer);
    EXPECT_EQ(mgr->stop_thread(0x7FFFFFF0), 5);
}

// A worker that stops leaves nothing with its peers, even with one that
// sleeps until a message comes: the timer thread, which has nothing to time
// here, lets go of its channel from the worker (each one kept cost a host
// about 800 bytes per meeting-client connection).
TEST_F(Threads, AStoppedWorkersChannelIsLetGoByAnIdleTimerThread) {
    auto* timer = mgr->find_by_type(kpl::thread_type_timer);
    ASSERT_NE(timer, nullptr);
    const size_t timer_channels = timer->channel_count();
    // Several rounds, so that a channel left behind by one worker would show in the count of the
    // next.
    for (int round = 0; round < 3; ++round) {
        auto* w = mgr->create(0x1000002, 64, kpl::thread_type_worker, true, "t.idle.peer", kpl::thread_link_all);
        ASSERT_NE(w, nullptr);
        // This reference keeps the queue observable after the worker is gone. The count falls to 1
        // when the runtime has let go of its own references.
        kpl::ref_auto_ptr<kpl::o2o_msg_queue_t> from_worker = timer->channel_read_queue(w);
        ASSERT_TRUE(from_worker);
        ASSERT_EQ(mgr->stop_thread(w->thread_id()), 0);
        // The worker's detach waits on the default thread, this one.
        for (int i = 0; i < 64 && main->own_queue() && !main->own_queue()->is_empty(); ++i) kpl::util_run_default();
        EXPECT_EQ(timer->channel_count(), timer_channels);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The idle timer thread drops its reference in its own time, so the count is polled, with
        // a limit of 10 s that turns a kept reference into a failure instead of a hang.
        while (from_worker->ref_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(from_worker->ref_count(), 1u) << "round " << round;
    }
}

TEST_F(Threads, MessagesTradedBetweenWorkersArriveInOrder) {
    auto* a = worker("t.order.a");
    auto* b = worker("t.order.b");
    // Filled by b's thread alone and read here after all 500 messages are gone, so it needs no
    // lock.
    std::vector<int> seen;
    std::atomic<int> gone{0};
    on(a, [&] {
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(thread_wrapper_t::send_msg(b, new probe_msg([&, i] { seen.push_back(i); }, &gone)), 0);
    });
    wait_until([&] { return gone.load() == 500; });
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(Threads, WaitIntervalLimits) {
    auto* w = worker("t.interval");
    EXPECT_EQ(w->wait_interval_ms(), 100u);  // an event-wait thread
    // The 0 does not mean the value was taken: 50 leaves the interval at 100, while 2000 is
    // refused outright with 2 and 250 takes effect.
    EXPECT_EQ(w->set_wait_interval(50), 0);  // ignored
    EXPECT_EQ(w->wait_interval_ms(), 100u);
    EXPECT_EQ(w->set_wait_interval(2000), 2);
    EXPECT_EQ(w->set_wait_interval(250), 0);
    EXPECT_EQ(w->wait_interval_ms(), 250u);
    EXPECT_EQ(main->set_wait_interval(5), 2);
}

}  // namespace

namespace {

struct thread_recording_sink : kpl::timer_sink_it {
    void timer_work(kpl::timer_it*) override {
        // Stored before the count goes up, so a test that sees the third firing also sees the
        // thread it ran on.
        on.store(compat::current_thread_id());
        ++fired;
    }
    std::atomic<uint32_t> on{0};
    std::atomic<int> fired{0};
};

TEST_F(Threads, ATimerArmedWithoutOwnerFiresOnTheThreadThatArmedIt) {
    auto* w = worker("t.timer");
    thread_recording_sink sink;
    std::unique_ptr<kpl::timer_elem_t> timer;
    on(w, [&] {
        timer = std::make_unique<kpl::timer_elem_t>(5);
        // The timer was built without an owner; arming it binds it to the worker this handler runs
        // on.
        EXPECT_EQ(timer->set(&sink, 30, 3, true), 0);
        EXPECT_EQ(timer->owner(), w);
    });
    wait_until([&] { return sink.fired.load() == 3; });
    EXPECT_EQ(sink.on.load(), w->thread_id());
    on(w, [&] { timer.reset(); });  // a timer is dropped on its own thread
    auto* timer_thread = mgr->find_by_type(kpl::thread_type_timer);
    int code = -1;
    on(timer_thread, [&] {
        // Local to the handler, so it is built, refused and destroyed on the timer thread.
        kpl::timer_elem_t t(0);
        code = t.set(&sink, 10, 1, true);
    });
    EXPECT_EQ(code, 12);  // the timer thread has timers off
}

}  // namespace

namespace {

TEST(ThreadBase, AThreadThatDoesNotEndInTimeIsGivenUpNotKilled) {
    // Static because the thread may outlive both its handle and this test function. It also lets
    // the thread function use the flags without captures, as its only argument is an unused
    // pointer.
    static std::atomic<bool> release;
    static std::atomic<bool> finished;
    // Set again here because statics keep their values when the test is repeated in one process.
    release = false;
    finished = false;
    auto t = kpl::thread_base_t::create(
        [](void*) {
            wait_until([] { return release.load(); });
            finished = true;
        },
        nullptr, "t.stubborn");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->is_running());
    EXPECT_NE(t->thread_id(), 0u);
    EXPECT_EQ(t->wait_exit(10), 16);
    // After the timeout the object counts the thread as given up, although the OS thread still
    // waits for release. A join then answers 9 instead of blocking.
    EXPECT_FALSE(t->is_running());
    EXPECT_EQ(t->join(), 9);
    release = true;
    wait_until([] { return finished.load(); });  // it ended by itself

    auto quick = kpl::thread_base_t::create([](void*) {}, nullptr, "t.quick");
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(quick->join(), 0);
    EXPECT_EQ(quick->join(), 9);
    // Waiting for a thread that has already been joined succeeds, unlike a second join.
    EXPECT_EQ(quick->wait_exit(10), 0);
}

}  // namespace
