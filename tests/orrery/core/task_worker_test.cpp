/*
 * Tests a worker that runs posted tasks on another thread, a dispatcher that runs them on its
 * caller, and the notification and timer helpers served from a thread's message queue. Task sinks
 * write what happened to them into a shared journal, and the tests compare it with the expected
 * order. Atomic flags hold a task open, so that a test can post, cancel or destroy while it runs.
 * Waits for the worker's results are bounded polls, while the queue-based tests deliver their
 * callbacks by calling Pump on the creating thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/main_thread_services.h"
#include "orrery/orrery/source/core/task_worker.h"

namespace {

using namespace Orrery;

// Records what happened to it, in order, across tasks.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard hold(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so a test can read it while the worker may still be
    // adding entries.
    std::vector<std::string> Entries() {
        std::lock_guard hold(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Reports its fate under its own name. It keeps a reference to the journal, so the journal must be
// declared before it.
class Task : public ITaskSink {
public:
    Task(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void OnTask() override {
        // Set before the hold loop: a test that sees it knows that the task has left the pending
        // state and is now running.
        started = true;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Written after the hold ends, so "ran" marks the end of the task and not its start.
        journal_.Add(name_ + " ran");
    }
    void OnTaskCancelled() override { journal_.Add(name_ + " cancelled"); }
    // Has to be set before the task is posted, or the task may run through before the test can
    // catch it.
    std::atomic<bool> hold{false};
    std::atomic<bool> started{false};

private:
    Journal& journal_;
    std::string name_;
};

// Polls about once a millisecond, up to 5,000 times. The condition is evaluated again for the
// result, so it has to stay true once it holds.
template <class Done>
bool Eventually(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(TaskWorker, RunsInPostingOrder) {
    Journal journal;
    Task a(journal, "a"), b(journal, "b");
    com_ptr<ITaskWorker> worker;
    ASSERT_EQ(CTaskWorker::Create(worker.put()), err::ok);
    ASSERT_EQ(worker->PostTask(&a), err::ok);
    ASSERT_EQ(worker->PostTask(&b), err::ok);
    // The same sink may be queued twice; each post is an entry of its own and leads to its own
    // call.
    ASSERT_EQ(worker->PostTask(&a), err::ok);
    ASSERT_TRUE(Eventually([&] { return journal.Entries().size() == 3; }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a ran", "b ran", "a ran"}));
    EXPECT_EQ(worker->PostTask(nullptr), err::invalid_argument);
}

TEST(TaskWorker, CancelRemovesEveryPendingEntry) {
    Journal journal;
    Task blocker(journal, "blocker"), twice(journal, "twice"), stranger(journal, "stranger");
    blocker.hold = true;
    com_ptr<ITaskWorker> worker;
    ASSERT_EQ(CTaskWorker::Create(worker.put()), err::ok);
    worker->PostTask(&blocker);
    // Until the blocker has started, it might itself still be pending and the worker would not be
    // known to be busy.
    ASSERT_TRUE(Eventually([&] { return blocker.started.load(); }));
    worker->PostTask(&twice);
    worker->PostTask(&twice);
    EXPECT_EQ(worker->CancelTask(&twice), err::ok);
    // Cancelling a sink that was never posted succeeds and adds nothing to the journal.
    EXPECT_EQ(worker->CancelTask(&stranger), err::ok);
    blocker.hold = false;
    ASSERT_TRUE(Eventually([&] { return journal.Entries().size() == 3; }));
    // Both cancellations come before "blocker ran", so they were reported while the blocker still
    // occupied the worker, one call for each removed entry.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"twice cancelled", "twice cancelled", "blocker ran"}));
}

TEST(TaskWorker, DestructionLetsTheRunningTaskFinishAndCancelsTheRest) {
    Journal journal;
    Task running(journal, "running"), p1(journal, "p1"), p2(journal, "p2"), p3(journal, "p3");
    running.hold = true;
    com_ptr<ITaskWorker> worker;
    ASSERT_EQ(CTaskWorker::Create(worker.put()), err::ok);
    worker->PostTask(&running);
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    for (Task* t : {&p1, &p2, &p3}) worker->PostTask(t);
    // The reset below blocks this thread until the running task ends, so another thread has to
    // clear the flag.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running.hold = false;
    });
    // Gives up the test's reference, which destroys the worker. The sinks are declared before it
    // and are still alive for their last calls.
    worker.reset();
    release.join();
    // Read without polling: the four entries must be there once the reset has returned, with the
    // pending tasks cancelled in posting order.
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"running ran", "p1 cancelled", "p2 cancelled", "p3 cancelled"}));
}

TEST(TaskWorker, CancelWaitsForTheRunningTask) {
    Journal journal;
    Task slow(journal, "slow");
    slow.hold = true;
    com_ptr<ITaskWorker> worker;
    ASSERT_EQ(CTaskWorker::Create(worker.put()), err::ok);
    worker->PostTask(&slow);
    ASSERT_TRUE(Eventually([&] { return slow.started.load(); }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slow.hold = false;
    });
    // The task has already started, so it cannot be withdrawn; the call waits for its end, and the
    // journal shows "ran" rather than "cancelled".
    worker->CancelTask(&slow);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"slow ran"})) << "returned only after it finished";
    release.join();
}

// Posts another task while it runs, once told to.
class PostingTask : public ITaskSink {
public:
    PostingTask(ITaskWorker* worker, ITaskSink* next) : worker_(worker), next_(next) {}
    void OnTask() override {
        started = true;
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Runs on the worker's thread while CancelTask waits on another. If the cancel kept a lock
        // that posting needs, both threads would block here for good.
        worker_->PostTask(next_);
    }
    void OnTaskCancelled() override {}
    std::atomic<bool> started{false}, go{false};

private:
    ITaskWorker* worker_;
    ITaskSink* next_;
};

TEST(TaskWorker, ARunningTaskMayPostWhileAnotherThreadCancelsIt) {
    Journal journal;
    Task next(journal, "next");
    com_ptr<ITaskWorker> worker;
    ASSERT_EQ(CTaskWorker::Create(worker.put()), err::ok);
    PostingTask running(worker.get(), &next);
    worker->PostTask(&running);
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running.go = true;  // posts while the cancel below waits for it
    });
    // The sink is declared after the worker and is destroyed before it, so the worker must be
    // finished with it when this returns.
    worker->CancelTask(&running);
    release.join();
    ASSERT_TRUE(Eventually([&] { return journal.Entries().size() == 1; }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"next ran"}));
}

class Owner : public IDispatchOwner {
public:
    void OnDispatchPending() override { ++pending; }
    int pending = 0;
};

// A task that posts another on the same dispatch while it runs.
class Reposting : public ITaskSink {
public:
    Reposting(ISimpleDispatch* dispatch, ITaskSink* next, Journal& journal)
        : dispatch_(dispatch), next_(next), journal_(journal) {}
    void OnTask() override {
        journal_.Add("first ran");
        dispatch_->Post(next_);
    }
    void OnTaskCancelled() override {}

private:
    ISimpleDispatch* dispatch_;
    ITaskSink* next_;
    Journal& journal_;
};

TEST(SimpleDispatch, RunsOnTheCallerIncludingTasksPostedMeanwhile) {
    Owner owner;
    com_ptr<ISimpleDispatch> dispatch;
    // A null owner gives err::failed, unlike a null task on the worker, which gives
    // err::invalid_argument.
    EXPECT_EQ(CSimpleDispatch::Create(nullptr, dispatch.put()), err::failed);
    ASSERT_EQ(CSimpleDispatch::Create(&owner, dispatch.put()), err::ok);
    Journal journal;
    Task second(journal, "second");
    Reposting first(dispatch.get(), &second, journal);
    dispatch->Post(&first);
    EXPECT_EQ(owner.pending, 1);
    // One call serves both tasks: the second is posted while the first runs, and the loop picks it
    // up before it returns.
    EXPECT_EQ(dispatch->DispatchAll(), err::ok);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first ran", "second ran"}));
    // The post made during the dispatch informed the owner as well, so the count is one for each
    // post.
    EXPECT_EQ(owner.pending, 2);
}

// Plain counters are enough because the callbacks arrive on the thread that pumps, which is also
// the one that reads them.
class UiSink : public IUITimerSink, public IMainthreadNotificationSink {
public:
    void OnUITimer() override { ++timers; }
    void OnMainthreadNotify() override { ++notifications; }
    int timers = 0;
    int notifications = 0;
};

// Serves this thread's queue until it is empty.
void Pump() {
    // A null window and a 0 to 0 range mean no filter, as in Win32. PM_REMOVE takes each message
    // out, without which the loop would keep finding the same one.
    compat::win::msg m{};
    while (compat::win::peek_message(m, nullptr, 0, 0, compat::win::PM_REMOVE)) compat::win::dispatch_message(m);
}

TEST(MainThreadServices, NotificationsArriveOnTheCreatingThread) {
    UiSink sink;
    com_ptr<IMainthreadNotification> notification;
    ASSERT_EQ(CMainthreadNotification::Create(&sink, notification.put()), err::ok);
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(notification->Notify(), err::ok);
    });
    // Pump does not wait for new messages, so the three notifications must be queued before it
    // runs.
    other.join();
    Pump();
    EXPECT_EQ(sink.notifications, 3);
    EXPECT_EQ(CMainthreadNotification::Create(nullptr, notification.put()), err::failed);
}

TEST(MainThreadServices, OneShotTimerCallsOnceAndRestarts) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source installed(clock);
    UiSink sink;
    com_ptr<IUITimer> timer;
    ASSERT_EQ(CUITimer::Create(&sink, timer.put()), err::ok);
    ASSERT_EQ(timer->Start(100, false), err::ok);
    // Moving the clock makes the timer due; the callback itself comes from the Pump that follows.
    clock.advance_ms(100);
    Pump();
    // Five more periods pass, yet the count stays at 1 because the timer was started as a
    // one-shot.
    clock.advance_ms(500);
    Pump();
    EXPECT_EQ(sink.timers, 1);

    ASSERT_EQ(timer->Start(50, true), err::ok);
    // Each round advances by exactly one period and then pumps, giving three calls on top of the
    // earlier one: 1 + 3 = 4.
    for (int i = 0; i < 3; ++i) {
        clock.advance_ms(50);
        Pump();
    }
    EXPECT_EQ(sink.timers, 4);
    timer->Stop();
    // Four periods of 50 ms go by after Stop without a call.
    clock.advance_ms(200);
    Pump();
    EXPECT_EQ(sink.timers, 4);
}

}  // namespace
