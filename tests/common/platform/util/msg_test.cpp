/*
 * Checks the message ring, the two queue types built for messages and the wrapper behind a
 * synchronous send, mainly through return codes and reference counts. Each probe_msg can carry a
 * callback, run by on_message, and a counter that rises when the message is gone, so ownership is
 * proved by counting. An accepted message belongs to the queue until it is popped, while a refused
 * one stays with the caller, who must release it. The last test replaces the clock and reads the
 * memory log to check the report on slow messages.
 */
#include "common/platform/util/h/msg.h"

#include <gtest/gtest.h>

#include <thread>

#include "base_test_util.h"
#include "common/platform/util/h/io_repository.h"

namespace {

using base_test::probe_msg;

// Counts wake-ups instead of waking anybody.
struct counting_notifier : kpl::notifier_it {
    int wait(uint32_t, bool) override { return 0; }
    // The comma expression counts the call and still returns 0, so the queue sees a notification
    // that worked.
    int notify() override { return ++notified, 0; }
    int pulse(bool) override { return 0; }
    int reset() override { return 0; }
    kpl::io_key_t handle() override { return kpl::invalid_io_key; }
    int open() override { return 999; }
    void close() override {}
    bool is_valid() override { return true; }
    int notified = 0;
};

// With 4 nodes the fourth push is refused with 3. The refused value must not disturb the contents:
// the pops give 1, 2, 3 and then 7 for an empty ring.
TEST(RingQueue, HoldsOneLessThanItsNodes) {
    kpl::ring_queue_t<int> r(4);
    EXPECT_EQ(r.push(1), 0);
    EXPECT_EQ(r.push(2), 0);
    EXPECT_EQ(r.push(3), 0);
    EXPECT_EQ(r.push(4), 3);
    int v = 0;
    for (int want : {1, 2, 3}) {
        ASSERT_EQ(r.pop(v), 0);
        EXPECT_EQ(v, want);
    }
    EXPECT_EQ(r.pop(v), 7);
}

TEST(RingQueue, OneWriterOneReaderWithoutLockKeepOrder) {
    // The ring holds 63 values at most, so 200000 values go round it more than 3000 times.
    kpl::ring_queue_t<uint32_t> r(64);
    constexpr uint32_t n = 200000;
    std::thread writer([&] {
        // The index moves on only after a successful push, so a full ring means another try with
        // the same number and no gap in the sequence.
        for (uint32_t i = 1; i <= n;)
            if (r.push(i) == 0) ++i;
    });
    uint32_t expected = 1, v = 0;
    while (expected <= n)
        if (r.pop(v) == 0) {
            // The reader expects the exact successor each time, which exposes a lost, repeated or
            // reordered value at once.
            ASSERT_EQ(v, expected++);
        }
    writer.join();
}

TEST(MsgQueue, FullRingAnswers3AndCallerKeepsTheMessage) {
    std::atomic<int> gone{0};
    auto q = kpl::make_ref<kpl::msg_queue_t>();
    // These pushes fill a default queue, and the next one is refused.
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(q->push(new probe_msg({}, &gone)), 0);
    auto* extra = new probe_msg({}, &gone);
    EXPECT_EQ(q->push(extra), 3);
    EXPECT_EQ(q->state(), kpl::queue_was_full);
    EXPECT_EQ(q->send(extra, 0, 0xFFFFFFFF), 3);  // send never waits on a full queue
    // Two refusals must have left the caller's reference alone. Had the queue released or kept the
    // message, this release would be one too many.
    extra->release();
    EXPECT_EQ(gone.load(), 1);
    kpl::msg_it* m = nullptr;
    ASSERT_EQ(q->pop(m), 0);
    EXPECT_EQ(q->state(), kpl::queue_normal);  // the pop ran the writer notification
    m->release();
    q.reset();  // the rest go with the queue
    // The total is the refused message, the popped one and the 1022 still queued: 1 + 1 + 1022 =
    // 1024.
    EXPECT_EQ(gone.load(), 1024);
}

TEST(MsgQueue, LazyNotifySignalsOnlyAnEmptyQueue) {
    struct {
        bool lazy;
        int expected;
    } cases[] = {{false, 3}, {true, 1}};
    // Nothing is popped between the three pushes, so only the first one meets an empty queue. An
    // eager queue signals 3 times, a lazy one once.
    for (const auto& c : cases) {
        auto n = std::make_shared<counting_notifier>();
        auto q = kpl::make_ref<kpl::msg_queue_t>(c.lazy);
        q->set_notifier(n);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q->push(new probe_msg()), 0);
        EXPECT_EQ(n->notified, c.expected) << c.lazy;
    }
}

TEST(MsgQueue, SendReturnsOnlyAfterProcessingAndRelease) {
    auto q = kpl::make_ref<kpl::msg_queue_t>();
    std::atomic<int> gone{0};
    std::atomic<bool> ran{false};
    std::thread reader([&] {
        kpl::msg_it* m = nullptr;
        // The reader may start before the message is queued, so it repeats the pop until one
        // succeeds.
        base_test::wait_until([&] { return q->pop(m) == 0; });
        m->on_message();
        m->release();
    });
    // Both flags are checked before the join, so it is send itself, not the end of the reader
    // thread, that guarantees the message was run and released.
    EXPECT_EQ(q->send(new probe_msg([&] { ran = true; }, &gone), 0, 0xFFFFFFFF), 0);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(gone.load(), 1);
    reader.join();
}

TEST(MsgQueue, TimedOutSendLeavesTheWrapperToTheReceiver) {
    auto q = kpl::make_ref<kpl::msg_queue_t>();
    std::atomic<int> gone{0};
    bool ran = false;
    // Nobody reads the queue, so the wait runs out and send answers 16. The message stays queued
    // and can still run later, so whatever its callback captures must outlive the send.
    EXPECT_EQ(q->send(new probe_msg([&] { ran = true; }, &gone), 0, 20), 16);
    EXPECT_EQ(gone.load(), 0);  // still queued, owned by the queue
    kpl::msg_it* m = nullptr;
    ASSERT_EQ(q->pop(m), 0);
    // What comes out is the wrapper, not the probe_msg that was sent; its on_message passes the
    // call on to the carried message.
    EXPECT_EQ(m->type, kpl::msg_type_sync);
    m->on_message();
    m->release();  // completes and deletes the wrapper and the message
    EXPECT_TRUE(ran);
    EXPECT_EQ(gone.load(), 1);
}

TEST(SyncMsg, AnswersItsCountPartLikeEveryCountedObject) {
    std::atomic<int> gone{0};
    auto* w = new kpl::sync_msg_t(new probe_msg({}, &gone));
    // The cast to msg_it matters: the identity is the address of that base, which may differ from
    // the address of another base of the same object.
    EXPECT_EQ(w->query(kpl::iid_identity), static_cast<kpl::msg_it*>(w));
    auto* count = static_cast<kpl::ref_count_it*>(w->query(kpl::iid_ref_count));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->ref_count(), 1u);
    // A holder retains through the count part and shares the one count.
    EXPECT_EQ(count->add_ref(), 2u);
    // Reading the count through the wrapper proves that both interfaces work on one counter, not
    // on two.
    EXPECT_EQ(w->ref_count(), 2u);
    EXPECT_EQ(count->query(kpl::iid_ref_count), count);
    w->release();  // the receiver's release: the carried message goes, one reference drops
    EXPECT_EQ(gone.load(), 1);
    EXPECT_EQ(count->ref_count(), 1u);
    EXPECT_EQ(count->release(), 0u);  // the last one deletes the wrapper (sanitizers watch)
}

struct writable_sink : kpl::msg_queue_sink_it {
    // Keeps the codes in order of arrival, so a test can check both their values and how many
    // calls were made.
    void on_writable(int code) override { calls.push_back(code); }
    std::vector<int> calls;
};

// A null sink gives 2, a second registration of the same sink 10, and the removal of one that was
// never added 5.
TEST(MsgQueue, SinkRegistrationCodes) {
    auto q = kpl::make_ref<kpl::msg_queue_t>();
    writable_sink a, b;
    EXPECT_EQ(q->add_sink(nullptr), 2);
    EXPECT_EQ(q->add_sink(&a), 0);
    EXPECT_EQ(q->add_sink(&a), 10);
    EXPECT_EQ(q->remove_sink(&b), 5);
    EXPECT_EQ(q->remove_sink(nullptr), 2);
    EXPECT_EQ(q->remove_sink(&a), 0);
}

TEST(O2oQueue, FailedPushRegistersTheSinkAndCountsPending) {
    // A size of 3 leaves room for two messages, so the third push fails.
    auto q = kpl::make_ref<kpl::o2o_msg_queue_t>(nullptr, 3, false);
    writable_sink s;
    EXPECT_EQ(q->push(new probe_msg()), 0);
    EXPECT_EQ(q->push(new probe_msg()), 0);
    EXPECT_EQ(q->pending(), 2u);
    auto* extra = new probe_msg();
    EXPECT_EQ(q->push(extra, &s), 3);
    extra->release();
    EXPECT_EQ(q->sink_count(), 1u);
    kpl::msg_it* m = nullptr;
    ASSERT_EQ(q->pop(m), 0);
    m->release();
    EXPECT_EQ(q->pending(), 1u);
    // Without a writer thread the notification stops (the callbacks wait on
    // the writer thread in the thread tests).
    EXPECT_EQ(q->state(), kpl::queue_normal);
    // Called by hand in place of the writer thread. It passes code 0 to the sink and drops the
    // registration, so a writer that fails again has to register again.
    q->run_writer_callbacks();
    EXPECT_EQ(s.calls, (std::vector<int>{0}));
    EXPECT_EQ(q->sink_count(), 0u);
}

// A queue whose reader has stopped: what it held is released at the close,
// later writers get 2 and keep their message, and nothing lands in it after
// the drain even while writers race with the close.
template <class Q>
void check_close(kpl::ref_auto_ptr<Q> q) {
    std::atomic<int> gone{0};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q->push(new probe_msg({}, &gone)), 0);
    q->close_and_drain();
    EXPECT_TRUE(q->is_closed());
    EXPECT_EQ(gone.load(), 3);
    // One message is offered twice, by push and by send. Neither refusal may touch its count, so
    // the total stays at 3 until the caller's own release makes it 4.
    auto* late = new probe_msg({}, &gone);
    EXPECT_EQ(q->push(late), 2);
    EXPECT_EQ(q->send(late, 0, 0xFFFFFFFF), 2);  // refused, not waited for
    EXPECT_EQ(gone.load(), 3);                    // still the caller's
    late->release();
    EXPECT_EQ(gone.load(), 4);
}

TEST(MsgQueue, AClosedQueueReleasesWhatItHeldAndRefusesWith2) {
    check_close(kpl::make_ref<kpl::msg_queue_t>());
    check_close(kpl::make_ref<kpl::o2o_msg_queue_t>(nullptr, 8, false));
}

TEST(MsgQueue, WritersRacingTheCloseLeaveNothingBehind) {
    for (int round = 0; round < 20; ++round) {
        auto q = kpl::make_ref<kpl::msg_queue_t>();
        std::atomic<int> made{0}, gone{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&] {
                for (;;) {
                    auto* m = new probe_msg({}, &gone);
                    ++made;
                    const int r = q->push(m);
                    // After a 0 the queue owns the message and may already have released it, so
                    // the writer must not touch it again.
                    if (r == 0) continue;
                    m->release();
                    if (r == 2) return;
                    std::this_thread::yield();  // full: the reader catches up
                }
            });
        kpl::msg_it* m = nullptr;
        // These pops only make room while the writers run; finding the queue empty is fine and
        // just uses up a round.
        for (int i = 0; i < 200; ++i)
            if (q->pop(m) == 0) m->release();
        // The close has to come before the joins, because a writer leaves its loop only on the
        // answer 2.
        q->close_and_drain();
        for (auto& t : writers) t.join();
        // A push accepted after the drain would leave the queue filled, and a message lost or
        // released by nobody would make the two counters differ.
        EXPECT_TRUE(q->is_empty()) << round;
        EXPECT_EQ(gone.load(), made.load()) << round;
    }
}

TEST(MsgIt, ExpiryFollowsTheTimeout) {
    probe_msg m;
    EXPECT_FALSE(m.is_expired());
    m.timeout_ms = 0;
    // Moving the start time back by 5 makes the message older than its zero timeout without any
    // sleeping.
    m.m_ticks -= 5;
    EXPECT_TRUE(m.is_expired());
}

}  // namespace

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "compat/clock/clock.h"

namespace {

int count_in_log(const std::string& needle) {
    std::string all;
    // The lambda captures nothing and gets the string through its context pointer. All pieces are
    // joined before the search, so a match split between two pieces is still found.
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all, [](void* ctx, const char* b, uint32_t n) {
        static_cast<std::string*>(ctx)->append(b, n);
    });
    int k = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++k;
    return k;
}

TEST(MsgIt, AMessageQueuedOverFiveSecondsIsReportedWhenReleased) {
    compat::manual_clock clk(kpl::get_ticks64() + 1000);
    compat::scoped_clock_source use(clk);
    const std::string text = "msg_it::release the message stay in message queue over 5s, used = ";
    // Other tests may have logged the same text already, so the check compares with the count
    // taken before. The message released at once must add nothing to it.
    const int before = count_in_log(text);
    (new probe_msg())->release();
    auto* slow = new probe_msg();
    // One millisecond past the five-second limit is enough for a report, and the measured 5001
    // must appear in its text.
    clk.advance_ms(5001);
    slow->release();
    EXPECT_EQ(count_in_log(text), before + 1);
    EXPECT_EQ(count_in_log(text + "5001 m_ticks ="), 1);
}

}  // namespace
