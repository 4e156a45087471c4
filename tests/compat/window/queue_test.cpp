// Message queues: retrieval order, cross-thread sends, notify semantics,
// thread messages, WM_QUIT, pre-translate filters and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "compat/clock/clock.h"
#include "compat/window/backend.h"
#include "compat/window/message_loop.h"
#include "compat/window/paint.h"
#include "compat/window/timers.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using namespace window_test;

namespace {

// Puts messages into a thread's queue in different ways and checks which come out, in what order
// and with what results. The test window's procedure logs the messages under test in g_seen, which
// the fixture clears before each test, while the table test's own loop logs WM_QUIT as MARK_QUIT.
// Cross-thread tests line up their threads with latches, atomics and wait_until, so a check runs
// only once the other thread has reached the state it needs. Timer tests install a manual clock,
// which makes a timer due through advance_ms and not through real time passing.
constexpr uint32_t MSG_A = WM_USER + 1;
constexpr uint32_t MSG_B = WM_USER + 2;
constexpr uint32_t MSG_S = WM_USER + 3;     // sent from another thread
constexpr uint32_t MSG_N = WM_USER + 4;     // notify from another thread
// Lies far above the WM_USER based numbers, so it cannot be mistaken for a logged window message.
constexpr uint32_t MARK_QUIT = 0xFFFF0000;  // WM_QUIT seen by the loop
constexpr uint32_t ASK_BACK = WM_USER + 5;  // handler sends ECHO back to the sender
constexpr uint32_t ECHO = WM_USER + 6;

// Global because a window procedure is a plain function with no object to write to. The thread
// that owns the window adds entries, and the test thread reads them.
recorder g_seen;

// Answers ten times the message number, so a sender can tell this answer from the 0 of a failed
// send: MSG_S is 1024 + 3 = 1027 and gives 10270. Messages that go to the default branch are not
// logged, which keeps creation and show messages out of the expected lists.
lresult recording_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    switch (message) {
    case MSG_A:
    case MSG_B:
    case MSG_S:
    case MSG_N:
        g_seen.add(message);
        return static_cast<lresult>(message) * 10;
    case WM_PAINT: {
        g_seen.add(WM_PAINT);
        // Opening the session validates the window. Without it the window would stay invalid, and
        // a loop that peeks until the queue is empty would get WM_PAINT again and again.
        paint_session ps(w);
        return 0;
    }
    case WM_TIMER:
        g_seen.add(WM_TIMER);
        // For WM_TIMER, wp carries the timer id, so the timer stops itself at its first tick.
        kill_timer(w, wp);
        return 0;
    default: return def_window_proc(w, message, wp, lp);
    }
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        select_backend(backend_choice::headless);
        // Runs before each test, so the class may already be registered by an earlier one.
        ensure_class("QueueTestWindow", recording_proc);
        g_seen.clear();
    }
};

// Visible by default because the paint cases need it: a hidden window gets no WM_PAINT.
hwnd make_window(bool visible = true) {
    return create_window(0, "QueueTestWindow", u"q", WS_POPUP | (visible ? WS_VISIBLE : 0), 0, 0, 100, 100,
                         nullptr, nullptr);
}

// Waits until a message sent by another thread waits in the calling thread's queue.
void await_incoming_send() {
    // Reading the status does not run the waiting message, so the next peek still decides when it
    // is served.
    ASSERT_TRUE(wait_until([] { return get_queue_status(QS_SENDMESSAGE) != 0; }));
}

// Things a case can do to the queue before anything is taken out. The steps run in the order
// listed; the expected list gives the order of retrieval.
enum class step { post_a, post_b, send_s, notify_n, quit, invalidate, timer_due };

struct order_case {
    const char* name;
    std::vector<step> steps;
    std::vector<uint32_t> expected;
};

// Fills the queue completely, then drains it, so the order shows priority and not arrival. Sent
// messages come first, then posted ones, quit, paint and timers. In "timer after paint" the timer
// is due first and MSG_B is posted last, yet the result is MSG_B, WM_PAINT, WM_TIMER.
TEST_F(QueueTest, RetrievalOrderTable) {
    const std::vector<order_case> cases = {
        {"posted in order", {step::post_a, step::post_b}, {MSG_A, MSG_B}},
        {"sent before posted", {step::post_a, step::send_s}, {MSG_S, MSG_A}},
        {"notify before posted", {step::post_b, step::notify_n}, {MSG_N, MSG_B}},
        {"quit after every posted message", {step::post_a, step::quit, step::post_b}, {MSG_A, MSG_B, MARK_QUIT}},
        {"paint when otherwise idle", {step::invalidate, step::post_a}, {MSG_A, WM_PAINT}},
        {"quit before paint", {step::invalidate, step::quit}, {MARK_QUIT, WM_PAINT}},
        {"timer after paint", {step::timer_due, step::invalidate, step::post_b}, {MSG_B, WM_PAINT, WM_TIMER}},
        {"sent before quit and paint", {step::invalidate, step::quit, step::send_s}, {MSG_S, MARK_QUIT, WM_PAINT}},
    };
    compat::manual_clock clock(5000);
    compat::scoped_clock_source use(clock);
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        hwnd w = make_window();
        // A new visible window already owes a paint. Pumping and then clearing the log leaves just
        // what the steps cause.
        pump();
        g_seen.clear();
        std::vector<std::thread> senders;
        for (step s : c.steps) {
            switch (s) {
            case step::post_a: ASSERT_TRUE(post_message(w, MSG_A, 0, 0)); break;
            case step::post_b: ASSERT_TRUE(post_message(w, MSG_B, 0, 0)); break;
            case step::send_s:
                // send_message blocks until the window's thread answers, and that is this thread,
                // so the call needs a thread of its own until the peek loop serves it.
                senders.emplace_back([w] { EXPECT_EQ(send_message(w, MSG_S, 0, 0), static_cast<lresult>(MSG_S) * 10); });
                // Without this wait the peek loop could finish before the send arrives, and the
                // join after it would never return.
                await_incoming_send();
                break;
            case step::notify_n:
                senders.emplace_back([w] { EXPECT_TRUE(send_notify_message(w, MSG_N, 0, 0)); });
                // The notify call does not wait for the handler, so the join returns at once and
                // guarantees that the message is queued before the next step.
                senders.back().join();
                senders.pop_back();
                break;
            case step::quit: post_quit_message(3); break;
            case step::invalidate: ASSERT_TRUE(invalidate_rect(w, nullptr, false)); break;
            case step::timer_due:
                ASSERT_EQ(set_timer(w, 9, 50), 9u);
                // The clock moves by exactly the timer's period, which is enough to make it due.
                clock.advance_ms(50);
                break;
            }
        }
        msg m;
        // Sent messages run inside peek_message and are not handed out in m, so MSG_S and MSG_N
        // reach the log without a dispatch here.
        while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                EXPECT_EQ(m.wp, 3u);
                // WM_QUIT belongs to no window, so it is logged here. The loop goes on after it
                // because some cases expect WM_PAINT behind the quit.
                g_seen.add(MARK_QUIT);
                continue;
            }
            dispatch_message(m);
        }
        // Must follow the peek loop: a blocked sender ends only after the loop has served its
        // message.
        for (auto& t : senders) t.join();
        EXPECT_EQ(g_seen.seen(), c.expected);
        destroy_window(w);
    }
}

TEST_F(QueueTest, PostedMessagesKeepTheirParameters) {
    hwnd w = make_window();
    ASSERT_TRUE(post_message(w, MSG_A, 0x1234, -77));
    msg m;
    // The filter lets just MSG_A through, so the paint owed to the new window needs no pumping
    // away first.
    ASSERT_TRUE(peek_message(m, w, MSG_A, MSG_A, PM_REMOVE));
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.wp, 0x1234u);
    EXPECT_EQ(m.lp, -77);
    EXPECT_FALSE(peek_message(m, w, MSG_A, MSG_A, PM_REMOVE));
    destroy_window(w);
}

TEST_F(QueueTest, FiltersSelectByWindowAndRange) {
    hwnd w1 = make_window();
    hwnd w2 = make_window();
    pump();
    post_message(w1, MSG_A, 1, 0);
    post_message(w2, MSG_B, 2, 0);
    post_message(w2, MSG_A, 3, 0);
    msg m;
    // Looks past the older MSG_B and, with PM_NOREMOVE, leaves the match in the queue.
    ASSERT_TRUE(peek_message(m, w2, MSG_A, MSG_A, PM_NOREMOVE));
    EXPECT_EQ(m.wp, 3u);
    // A range of 0 to 0 means no range filter, so the oldest message for w2 comes out: wp 2,
    // although wp 3 was the last one seen.
    ASSERT_TRUE(peek_message(m, w2, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wp, 2u);
    // With no window filter both MSG_A messages match, and wp 1 was posted before wp 3.
    ASSERT_TRUE(peek_message(m, nullptr, MSG_A, MSG_A, PM_REMOVE));
    EXPECT_EQ(m.wp, 1u);
    destroy_window(w1);
    destroy_window(w2);
    // The failure value is distinct from the 0 that stands for WM_QUIT, which is why loops in
    // these tests continue on "> 0" and not on any nonzero value.
    EXPECT_EQ(get_message(m, w1, 0, 0), -1);  // a filter window that is gone
    pump();
}

TEST_F(QueueTest, CrossThreadSendReturnsTheResultAndBlocksTheSender) {
    ui_thread owner;
    hwnd w = owner.call([] { return make_window(false); });
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(send_message(w, MSG_A, 0, 0), static_cast<lresult>(MSG_A) * 10);
    // Can be read without waiting, since the send returns only after the handler has run.
    EXPECT_EQ(g_seen.seen(), std::vector<uint32_t>{MSG_A});
    owner.call([w] { return destroy_window(w); });
    // 0 is also a legal answer from a handler; the last error tells the two apart.
    EXPECT_EQ(send_message(w, MSG_A, 0, 0), 0);
    EXPECT_EQ(last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

// A sender blocked in send_message still serves messages sent to it: the
// target's handler sends back to the sender's window before answering.
hwnd g_back_window = nullptr;
// Serves both windows of the test, each on its own thread. The +1 shows that the answer passed
// through the ASK_BACK handler and did not come straight from ECHO.
lresult ask_back_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    if (message == ASK_BACK) return send_message(g_back_window, ECHO, wp, 0) + 1;
    if (message == ECHO) return static_cast<lresult>(wp) * 2;
    return def_window_proc(w, message, wp, lp);
}

TEST_F(QueueTest, BlockedSenderServesSendsToItself) {
    ensure_class("AskBackWindow", ask_back_proc);
    hwnd mine = create_window(0, "AskBackWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    g_back_window = mine;
    ui_thread other;
    hwnd theirs = other.call([] { return create_window(0, "AskBackWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr); });
    // 21 travels to the other thread, comes back here as ECHO and is doubled to 42 while this call
    // is still blocked; the handler adds 1 and answers 43.
    EXPECT_EQ(send_message(theirs, ASK_BACK, 21, 0), 43);
    other.call([theirs] { return destroy_window(theirs); });
    destroy_window(mine);
}

TEST_F(QueueTest, SendNotifyIsSynchronousOnTheOwnerThreadAndAsynchronousAcross) {
    hwnd mine = make_window();
    ASSERT_TRUE(send_notify_message(mine, MSG_N, 0, 0));
    EXPECT_EQ(g_seen.seen(), std::vector<uint32_t>{MSG_N});  // ran before the call returned
    destroy_window(mine);
    g_seen.clear();

    ui_thread owner;
    hwnd theirs = owner.call([] { return make_window(); });
    std::latch hold(1);
    std::latch holding(1);
    // Keep the owner busy so that it cannot serve anything.
    std::thread blocker([&] {
        // call waits for its function to finish, so it runs on a helper thread and leaves the test
        // thread free.
        owner.call([&] {
            holding.count_down();
            hold.wait();
            return 0;
        });
    });
    // Ensures that the owner is already parked; otherwise it might serve the notify before the
    // count below is checked.
    holding.wait();
    ASSERT_TRUE(send_notify_message(theirs, MSG_N, 0, 0));  // returns while the owner is busy
    EXPECT_EQ(g_seen.count(MSG_N), 0u);
    hold.count_down();
    blocker.join();
    // The owner gets to the message some time after it is released, so the count is polled.
    EXPECT_TRUE(wait_until([] { return g_seen.count(MSG_N) == 1; }));
    owner.call([theirs] { return destroy_window(theirs); });
}

TEST_F(QueueTest, PostingToAThreadWithoutAQueueFails) {
    std::latch queue_made(1);
    std::latch may_make(1);
    // 0 doubles as "not started yet".
    std::atomic<uint32_t> tid{0};
    std::atomic<uintptr_t> received{0};
    std::thread t([&] {
        tid.store(current_thread_id(), std::memory_order_release);
        // Holds the thread before it has a queue, so the first post meets exactly that state. The
        // posts carry wp 5, 6 and 7, so the value received tells which one arrived.
        may_make.wait();
        ensure_queue();
        queue_made.count_down();
        msg m;
        if (get_message(m, nullptr, 0, 0) > 0) received.store(m.wp, std::memory_order_release);
    });
    ASSERT_TRUE(wait_until([&] { return tid.load(std::memory_order_acquire) != 0; }));
    EXPECT_FALSE(post_thread_message(tid.load(), MSG_A, 5, 0));
    EXPECT_EQ(last_error(), ERROR_INVALID_THREAD_ID);
    may_make.count_down();
    queue_made.wait();
    EXPECT_TRUE(post_thread_message(tid.load(), MSG_A, 6, 0));
    t.join();
    EXPECT_EQ(received.load(), 6u);
    // The queue ends with its thread.
    EXPECT_FALSE(post_thread_message(tid.load(), MSG_A, 7, 0));
}

TEST_F(QueueTest, SenderGetsZeroWhenTheTargetThreadEnds) {
    std::latch made(1);
    hwnd w = nullptr;
    std::atomic<bool> send_waited{false};
    std::thread t([&] {
        w = make_window(false);
        // Also publishes w, a plain variable that the test thread reads after made.wait().
        made.count_down();
        // Ends, without serving it, once a send waits in its queue.
        send_waited.store(wait_until([] { return get_queue_status(QS_SENDMESSAGE) != 0; }));
    });
    made.wait();
    // Starts at -1 so that a 0 must have come from send_message.
    lresult result = -1;
    std::thread sender([&] { result = send_message(w, MSG_A, 0, 0); });
    // The target thread ends first, and its end is what releases the sender joined next.
    t.join();
    sender.join();
    EXPECT_TRUE(send_waited.load());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_seen.count(MSG_A), 0u);
    EXPECT_FALSE(is_window(w));
}

TEST_F(QueueTest, QuitEndsTheMessageLoopWithItsCode) {
    std::atomic<int> code{-1};
    std::atomic<uint32_t> tid{0};
    std::thread t([&] {
        // The queue must exist before the thread id is published, or the posts could fail.
        ensure_queue();
        tid.store(current_thread_id(), std::memory_order_release);
        message_loop loop;
        code.store(loop.run(), std::memory_order_release);
    });
    ASSERT_TRUE(wait_until([&] { return tid.load(std::memory_order_acquire) != 0; }));
    // A thread message's dispatch does nothing; the loop keeps going.
    ASSERT_TRUE(post_thread_message(tid.load(), MSG_A, 0, 0));
    // The wp of WM_QUIT is the exit code that run returns.
    ASSERT_TRUE(post_thread_message(tid.load(), WM_QUIT, 7, 0));
    t.join();
    EXPECT_EQ(code.load(), 7);
}

// Returning true takes the message away from dispatch; false lets it pass on. The wp value 99 is
// this test's signal to end the loop from inside the filter.
class eat_a final : public message_filter {
public:
    int eaten = 0;
    bool pre_translate_message(msg& m) override {
        if (m.message != MSG_A) return false;
        ++eaten;
        if (m.wp == 99) post_quit_message(0);
        return true;
    }
};

TEST_F(QueueTest, PreTranslateFiltersTakeMessagesBeforeDispatch) {
    hwnd w = make_window();
    pump();
    g_seen.clear();
    eat_a filter;
    message_loop loop;
    loop.add_message_filter(&filter);
    post_message(w, MSG_A, 1, 0);
    post_message(w, MSG_B, 0, 0);
    // Has no window, yet the filter sees it too, which makes two messages eaten.
    post_message(nullptr, MSG_A, 99, 0);
    // MSG_A is eaten, MSG_B is dispatched, and the second MSG_A is eaten and posts the quit that
    // ends the loop with 0.
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(filter.eaten, 2);
    EXPECT_EQ(g_seen.seen(), std::vector<uint32_t>{MSG_B});
    EXPECT_TRUE(loop.remove_message_filter(&filter));
    EXPECT_FALSE(loop.remove_message_filter(&filter));
    destroy_window(w);
}

TEST_F(QueueTest, QueueRefusesPostsBeyondItsLimit) {
    hwnd w = make_window();
    size_t posted = 0;
    while (post_message(w, MSG_A, 0, 0)) ++posted;
    EXPECT_EQ(posted, 10000u);
    EXPECT_EQ(last_error(), ERROR_NOT_ENOUGH_QUOTA);
    destroy_window(w);
    msg m;
    // Tests on this thread share its queue, so a full one would make their posts fail.
    while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

std::atomic<int> g_thread_timer_calls{0};
void count_timer(hwnd, uint32_t, std::uintptr_t, uint32_t) { g_thread_timer_calls.fetch_add(1); }

TEST_F(QueueTest, TimersFollowTheInjectedClock) {
    compat::manual_clock clock(1'000'000);
    compat::scoped_clock_source use(clock);
    g_thread_timer_calls.store(0);
    hwnd w = make_window(false);
    msg m;
    ASSERT_EQ(set_timer(w, 5, 100), 5u);
    EXPECT_FALSE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    // 99 ms is one short of the period; the next step reaches 100 exactly.
    clock.advance_ms(99);
    EXPECT_FALSE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    clock.advance_ms(1);
    ASSERT_TRUE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.wp, 5u);
    // One WM_TIMER however late, then the next period.
    clock.advance_ms(1000);
    EXPECT_TRUE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    clock.advance_ms(100);
    EXPECT_TRUE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    // A tick is due and was just seen with PM_NOREMOVE, yet killing the timer withdraws it, as the
    // next peek shows.
    EXPECT_TRUE(kill_timer(w, 5));
    EXPECT_FALSE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(kill_timer(w, 5));

    // A thread timer with a callback; elapses below the minimum are raised to 10 ms.
    std::uintptr_t id = set_timer(nullptr, 0, 1, count_timer);
    // With no window the caller's id of 0 is not kept; the call chooses a nonzero id, needed later
    // to kill the timer.
    ASSERT_NE(id, 0u);
    clock.advance_ms(9);
    EXPECT_FALSE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    clock.advance_ms(1);
    ASSERT_TRUE(peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    // Dispatch calls the timer's callback, as there is no window procedure to receive the message.
    dispatch_message(m);
    EXPECT_EQ(g_thread_timer_calls.load(), 1);
    EXPECT_TRUE(kill_timer(nullptr, id));

    // Another thread's window cannot get a timer from here.
    ui_thread owner;
    hwnd theirs = owner.call([] { return make_window(false); });
    EXPECT_EQ(set_timer(theirs, 1, 100), 0u);
    owner.call([theirs] { return destroy_window(theirs); });
    destroy_window(w);
}

TEST_F(QueueTest, WaitingThreadWakesForATimerWhenTheClockMoves) {
    compat::manual_clock clock(0);
    compat::scoped_clock_source use(clock);
    std::atomic<bool> armed{false};
    std::atomic<uintptr_t> fired{0};
    std::thread t([&] {
        std::uintptr_t id = set_timer(nullptr, 0, 500);
        armed.store(true, std::memory_order_release);
        msg m;
        // Blocks with no message due; moving the clock from the other thread has to wake it.
        while (get_message(m, nullptr, 0, 0) > 0) {
            if (m.message == WM_TIMER) {
                fired.store(m.wp, std::memory_order_release);
                kill_timer(nullptr, id);
                break;
            }
        }
    });
    // The clock may move only after the timer is set. Moved earlier, it would read 500 at
    // set_timer, the timer would be due at 1000, and the thread would wait forever.
    ASSERT_TRUE(wait_until([&] { return armed.load(std::memory_order_acquire); }));
    clock.advance_ms(500);
    t.join();
    EXPECT_NE(fired.load(), 0u);
}

}  // namespace
