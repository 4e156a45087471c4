/*
 * Tests how the worker pool hands jobs to threads, limits their number and reports results, along
 * with the wrapper that owns or shares a pool and the list that splits rows into ranges. Most
 * scheduling tests use jobs that block inside Run until opened, so the test decides which workers
 * are busy. The usual order is Run, wait_started, inspect the pool, open, WaitAll. Jobs are
 * objects local to each test, so the pool has to be finished with them before they go out of
 * scope.
 */
#include "codec/util/thread_pool.h"

#include "compat/kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ns_util;

namespace {

// A job that records the worker it ran on, then blocks until released.
class gated_job : public rvcIThreadRoutine {
public:
    explicit gated_job(rvcResult result = 0) : result_(result) {}
    rvcResult Run(void*) override {
        std::unique_lock lock(mutex_);
        thread_id_ = compat::current_thread_id();
        started_ = true;
        // One condition variable serves both the test waiting for the start and the worker waiting
        // for the gate, so all waiters are woken and each checks its own flag.
        changed_.notify_all();
        // Sleeping releases the mutex, which lets open() and the getters in. A gate opened before
        // the job ran lets it straight through.
        changed_.wait(lock, [this] { return open_; });
        return result_;
    }
    // The gate never closes again, so opening a job twice is harmless.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_started() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
    }
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Stays 0 until Run has begun, so call wait_started() first.
    uint32_t thread_id() {
        std::lock_guard lock(mutex_);
        return thread_id_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool started_ = false;
    uint32_t thread_id_ = 0;
    rvcResult result_;
};

// Has no state of its own, so one object can run on several workers at once; the counter comes in
// through the argument.
class counting_job : public rvcIThreadRoutine {
public:
    rvcResult Run(void* arg) override {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

class result_job : public rvcIThreadRoutine {
public:
    explicit result_job(rvcResult r) : r_(r) {}
    rvcResult Run(void*) override { return r_; }

private:
    rvcResult r_;
};

}  // namespace

// Only a count of 1 with a second argument of 0 gives the fake, which has no pool behind it. Other
// counts are brought into 1 to 8: 12 becomes 8 and 0 becomes 1.
TEST(CodecThreadPool, FactoryChoosesFakeOrPoolAndClampsTheCount) {
    std::unique_ptr<rvcCThreadMgr> fake(rvcCreateThreadMgr(1, 0));
    std::unique_ptr<rvcCThreadMgr> one(rvcCreateThreadMgr(1, 1));
    std::unique_ptr<rvcCThreadMgr> many(rvcCreateThreadMgr(12, 0));
    std::unique_ptr<rvcCThreadMgr> none(rvcCreateThreadMgr(0, 1));
    ASSERT_TRUE(fake && one && many && none);
    EXPECT_NE(dynamic_cast<rvcCFakeThread*>(fake.get()), nullptr);
    EXPECT_EQ(dynamic_cast<rvcCFakeThread*>(one.get()), nullptr);
    EXPECT_EQ(one->GetMaxThreads(), 1);
    EXPECT_EQ(many->GetMaxThreads(), 8);
    EXPECT_EQ(none->GetMaxThreads(), 1);
}

TEST(CodecThreadPool, RunsManyJobsOnAtMostTheRequestedWorkers) {
    for (int threads : {1, 3, 8}) {
        std::unique_ptr<rvcCThreadMgr> pool(rvcCreateThreadMgr(threads, 1));
        counting_job job;
        std::atomic<int> count{0};
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(pool->Run(&job, &count), 0);
        ASSERT_EQ(pool->WaitAll(-1), 0);
        EXPECT_EQ(count.load(), 1000);
        // An upper bound only, as a worker that is already idle can take the next job before
        // another is started.
        EXPECT_LE(pool->StartedWorkers(), threads);
        EXPECT_EQ(pool->IdleWorkers(), pool->StartedWorkers());
    }
}

TEST(CodecThreadPool, AFifthJobWaitsForABusyWorkerAndTakesItsThread) {
    rvcCThreadMgr pool(4, nullptr);
    std::vector<std::unique_ptr<gated_job>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(std::make_unique<gated_job>());
        ASSERT_EQ(pool.Run(jobs.back().get(), nullptr), 0);
    }
    // All four must be inside Run at the same moment; otherwise one thread could have served two
    // jobs and the ids would not be distinct.
    for (auto& j : jobs) j->wait_started();
    std::set<uint32_t> ids;
    for (auto& j : jobs) ids.insert(j->thread_id());
    EXPECT_EQ(ids.size(), 4u);

    gated_job fifth;
    std::atomic<bool> handed{false};
    // Run blocks its caller while no worker is free, so it needs a thread of its own; called here,
    // it would never reach the open() below.
    std::thread owner([&] {
        pool.Run(&fifth, nullptr);
        handed = true;
    });
    // The fifth job cannot start while four workers are busy.
    EXPECT_FALSE(fifth.started());
    // Opening a job from the middle shows that the fifth takes the worker that was freed, not
    // simply the first or the last.
    jobs[2]->open();
    fifth.wait_started();
    owner.join();
    EXPECT_TRUE(handed);
    EXPECT_EQ(fifth.thread_id(), jobs[2]->thread_id());
    EXPECT_EQ(pool.StartedWorkers(), 4);
    for (auto& j : jobs) j->open();
    fifth.open();
    EXPECT_EQ(pool.WaitAll(-1), 0);
}

// Idle workers are taken last in, first out.
TEST(CodecThreadPool, TheWorkerThatWentIdleLastIsReusedFirst) {
    rvcCThreadMgr pool(2, nullptr);
    gated_job a, b;
    pool.Run(&a, nullptr);
    pool.Run(&b, nullptr);
    a.wait_started();
    b.wait_started();
    a.open();
    // Let a's worker go idle first, then b's.
    while (pool.IdleWorkers() != 1) std::this_thread::yield();
    b.open();
    ASSERT_EQ(pool.WaitAll(-1), 0);
    gated_job c;
    pool.Run(&c, nullptr);
    c.wait_started();
    EXPECT_EQ(c.thread_id(), b.thread_id());
    c.open();
    pool.WaitAll(-1);
}

TEST(CodecThreadPool, TakeResultKeepsOnlyEachWorkersLastJob) {
    rvcCThreadMgr pool(1, nullptr);
    result_job fail(rvcFail(7, 1)), ok(0);
    // With a single worker the second job overwrites the first one's failure, so the result taken
    // afterwards is 0.
    pool.Run(&fail, nullptr);
    pool.WaitAll(-1);
    pool.Run(&ok, nullptr);
    pool.WaitAll(-1);
    EXPECT_EQ(pool.TakeResult(), 0);
    pool.Run(&fail, nullptr);
    pool.WaitAll(-1);
    EXPECT_EQ(pool.TakeResult(), rvcFail(7, 1));
    EXPECT_EQ(pool.TakeResult(), 0);  // cleared

    rvcCFakeThread fake(nullptr);
    // The fake returns the job's own result from Run. Unlike the pool's worker, it still holds the
    // failure after a later job has succeeded.
    EXPECT_EQ(fake.Run(&fail, nullptr), rvcFail(7, 1));
    EXPECT_EQ(fake.Run(&ok, nullptr), 0);
    EXPECT_EQ(fake.WaitAll(5), 0);
    EXPECT_EQ(fake.TakeResult(), rvcFail(7, 1));
    EXPECT_EQ(fake.TakeResult(), 0);
}

TEST(CodecThreadPool, SetMaxThreadsRaisesOnlyWhileNoWorkerIsBusy) {
    rvcCThreadMgr pool(4, nullptr);
    // A lower maximum is accepted but has no effect: the pool stays at 4.
    EXPECT_EQ(pool.SetMaxThreads(2), 0);
    EXPECT_EQ(pool.GetMaxThreads(), 4);
    EXPECT_EQ(pool.SetMaxThreads(0), 0);
    // 9 is above the limit of 8. By the result layout the code is site 306, kind 64.
    EXPECT_EQ(static_cast<uint32_t>(pool.SetMaxThreads(9)), 0xFECDFFC0u);

    gated_job busy;
    pool.Run(&busy, nullptr);
    busy.wait_started();
    // Even a permitted value is refused while a job is running, and the maximum stays as it was.
    EXPECT_EQ(static_cast<uint32_t>(pool.SetMaxThreads(6)), 0xFEC1FFF5u);
    EXPECT_EQ(pool.GetMaxThreads(), 4);
    busy.open();
    ASSERT_EQ(pool.WaitAll(-1), 0);
    EXPECT_EQ(pool.SetMaxThreads(6), 0);
    EXPECT_EQ(pool.GetMaxThreads(), 6);
    // Answers the limit now in force: 10 is cut to the maximum of 6, while 2 is taken as it is.
    EXPECT_EQ(pool.SetActiveThreads(10), 6);
    EXPECT_EQ(pool.SetActiveThreads(2), 2);
}

// The pool may have four workers, but with an active limit of 1 the second job waits for the
// first, and the same single worker runs both.
TEST(CodecThreadPool, ActiveLimitKeepsFurtherJobsWaiting) {
    rvcCThreadMgr pool(4, nullptr);
    pool.SetActiveThreads(1);
    gated_job first, second;
    pool.Run(&first, nullptr);
    first.wait_started();
    std::thread owner([&] { pool.Run(&second, nullptr); });
    EXPECT_FALSE(second.started());
    first.open();
    second.wait_started();
    owner.join();
    second.open();
    pool.WaitAll(-1);
    EXPECT_EQ(pool.StartedWorkers(), 1);
}

TEST(CodecThreadPool, WaitAllWithATimeLimitReportsTheTimeOut) {
    rvcCThreadMgr pool(2, nullptr);
    gated_job busy;
    pool.Run(&busy, nullptr);
    busy.wait_started();
    // The gate is still closed, so the time-out is certain. The job is not cancelled by it, and
    // the later wait without a limit succeeds.
    EXPECT_EQ(static_cast<uint32_t>(pool.WaitAll(1)), 0xFF57FEFFu);
    busy.open();
    EXPECT_EQ(pool.WaitAll(-1), 0);
}

TEST(CodecThreadPool, ThreadsForJobFollowsTheSizeRules) {
    // A fixed core count makes the answers independent of the machine.
    rvcCThreadMgrWrapper w;
    w.SetCoresForTest(8);
    const uint64_t ref = rvcPackSize(640, 360);
    // Area alone does not decide. The reference has 230,400 samples; 640x368 has 235,520 and still
    // gets one thread, while 3840x64 has 245,760 and gets four.
    EXPECT_EQ(w.ThreadsForJob(8, ref, rvcPackSize(640, 368)), 1);
    EXPECT_EQ(w.ThreadsForJob(8, ref, rvcPackSize(1280, 720)), 8);
    EXPECT_EQ(w.ThreadsForJob(8, ref, rvcPackSize(3840, 64)), 4);
    EXPECT_EQ(w.ThreadsForJob(8, ref, rvcPackSize(1920, 64)), 1);
    EXPECT_EQ(w.ThreadsForJob(2, ref, rvcPackSize(1920, 1080)), 2);
    EXPECT_EQ(w.threads(), 2);
    EXPECT_EQ(w.job_threads(), 2);
    w.SetCoresForTest(4);
    // A request of 0 leaves the choice to the wrapper, which here takes all four cores.
    EXPECT_EQ(w.ThreadsForJob(0, ref, rvcPackSize(1920, 1080)), 4);
}

TEST(CodecThreadPool, WrapperOwnsOrSharesAPool) {
    rvcCThreadMgrWrapper a, b;
    // Starts as non-zero, so the check for 0 proves that Acquire wrote it.
    rvcResult r = 1;
    rvcCThreadMgr* m = a.Acquire(4, &r);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(a.owns());
    rvcCThreadMgrWrapper empty;
    // A wrapper that holds no pool has nothing to share.
    EXPECT_EQ(static_cast<uint32_t>(b.Share(empty)), 0xFE6EFFBFu);
    ASSERT_NE(b.Acquire(6, &r), nullptr);
    EXPECT_EQ(b.Share(a), 0);  // a's pool is raised to b's maximum first
    EXPECT_EQ(b.manager(), m);
    EXPECT_FALSE(b.owns());
    EXPECT_EQ(m->GetMaxThreads(), 6);
    EXPECT_EQ(b.Recreate(2), 0);  // a shared pool is forgotten, a new one made
    // a still owns the pool at m, so the new one cannot have the same address.
    EXPECT_NE(b.manager(), m);
    EXPECT_TRUE(b.owns());
}

TEST(CodecThreadPool, SplitEvenMakesContiguousRangesOfAtLeastTwoRows) {
    // Both ends of a range are included. 10 rows in 3 parts is 3 each with 1 over: the last range
    // gets it when odd is 0, the first when odd is 1. 5 rows cannot fill 4 ranges of two rows, so
    // only 2 are made.
    const struct {
        int32_t rows, count, odd;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    } cases[] = {
        {10, 3, 0, {{0, 2}, {3, 5}, {6, 9}}},
        {10, 3, 1, {{0, 3}, {4, 6}, {7, 9}}},
        {5, 4, 0, {{0, 1}, {2, 4}}},
        {68, 8, 0, {{0, 7}, {8, 15}, {16, 23}, {24, 31}, {32, 40}, {41, 49}, {50, 58}, {59, 67}}},
    };
    for (const auto& c : cases) {
        rvcCPairList list;
        // SplitEven lowers the count it is given when there are too few rows, so it works on a
        // copy.
        int32_t count = c.count;
        list.SplitEven(1, c.rows, &count, c.odd);
        ASSERT_EQ(count, static_cast<int32_t>(c.ranges.size())) << c.rows << "/" << c.count;
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(list.pairs()[i].first, c.ranges[i].first);
            EXPECT_EQ(list.pairs()[i].second, c.ranges[i].second);
        }
    }
}

TEST(CodecThreadPool, PairListAccessCopyAndClear) {
    rvcCPairList list;
    int32_t count = 3;
    list.SplitEven(1, 10, &count, 0);
    ASSERT_EQ(count, 3);
    ASSERT_NE(list.At(1), nullptr);
    EXPECT_EQ(list.At(1)->first, 3u);
    EXPECT_EQ(list.SecondAt(1), 5u);
    EXPECT_EQ(list.SecondAt(2), 9u);
    // Past the end: no element, no value.
    EXPECT_EQ(list.At(list.Count()), nullptr);
    EXPECT_EQ(list.SecondAt(list.Count()), 0u);

    rvcCPairList copy;
    copy.Assign(list);
    ASSERT_EQ(copy.Count(), list.Count());
    for (size_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(copy.At(i)->first, list.At(i)->first);
        EXPECT_EQ(copy.SecondAt(i), list.SecondAt(i));
    }
    // Clearing the source shows whether Assign copied the pairs or merely referred to them.
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.At(0), nullptr);
    EXPECT_EQ(copy.Count(), 3u);  // the copy is its own
}
