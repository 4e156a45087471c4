/*
 * Runs queued teardown jobs one at a time on a single thread that the first job starts. Two
 * counters under one lock, queued_ and done_, let a waiter tell when the jobs handed over before
 * it are through, and one condition variable wakes both the thread and the waiters.
 */
#include "as/vantor/app/host_rpc_teardown.h"

#include "as/vantor/app/heap_report.h"
#include "common/platform/util/h/allocator.h"
#include "compat/kernel/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

class teardown_thread {
public:
    // The thread returns only once the queue is empty, so jobs still queued here run before the
    // join ends.
    ~teardown_thread() {
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void queue(std::function<void()> job) {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        ++queued_;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock guard(lock_);
        // With 5 queued and 3 done, the wait ends when done_ reaches 5; jobs queued later do not
        // lengthen it.
        const uint64_t target = queued_;
        changed_.wait(guard, [&] { return done_ >= target; });
    }

private:
    void run() {
        compat::set_current_thread_name("vantor.teardown");
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return !jobs_.empty() || ending_; });
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            job();
            // Emptied here so that what the job captured is gone before the cache is handed back
            // and done_ is raised.
            job = nullptr;
            // What the teardown freed into the base runtime's allocator is
            // cached for this thread, which is none of the runtime's: hand
            // it back now (the thread may still wait here at process exit).
            kpl::kpl_allocator_t::release_thread_cache();
            heap_report_write();
            guard.lock();
            ++done_;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

teardown_thread& teardowns() {
    static teardown_thread t;
    return t;
}

}  // namespace

void host_rpc_teardown_queue(std::function<void()> teardown) { teardowns().queue(std::move(teardown)); }

void host_rpc_teardowns_wait() { teardowns().wait(); }
