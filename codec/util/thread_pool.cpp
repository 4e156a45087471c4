/*
 * Jobs run on worker threads that are started on demand and parked on a stack while idle. Run pops
 * a parked worker or starts one, WaitAll blocks until the stack holds the started workers again,
 * and TakeResult then collects what their jobs returned. The pool lock guards the counters and the
 * stack; the events only prompt a waiter to read the counters again. A holder owns or borrows such
 * a pool, and the remaining functions choose thread counts from picture sizes and split rows into
 * ranges for the jobs.
 */
#include "codec/util/thread_pool.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

namespace ns_util {

// Failure sites of the thread pool.
namespace pool_thread_site {
// A site fills the upper half of a code: wait_timed_out with system_failure gives -(168 * 65536 +
// 257) = -11010305, which rvcErrorClass reduces to -256.
enum : uint32_t {
    start_worker = 101,
    create_event = 124,
    wait_timed_out = 168,
    too_many_threads = 306,
    pool_busy = 318,
    create_manager = 367,
    no_shared_manager = 401,
};
}  // namespace pool_thread_site

namespace {
constexpr rvcResult kEventFailed = rvcFail(pool_thread_site::create_event, kind::system_failure);
constexpr rvcResult kWorkerFailed = rvcFail(pool_thread_site::start_worker, kind::system_failure);
constexpr rvcResult kWaitTimedOut = rvcFail(pool_thread_site::wait_timed_out, kind::system_failure);
constexpr rvcResult kTooManyThreads = rvcFail(pool_thread_site::too_many_threads, kind::bad_value);
constexpr rvcResult kBusy = rvcFail(pool_thread_site::pool_busy, kind::busy);
constexpr rvcResult kNoManager = rvcFail(pool_thread_site::create_manager, kind::no_memory_object);
constexpr rvcResult kNoSharedManager = rvcFail(pool_thread_site::no_shared_manager, kind::null_pointer);

int32_t clamp_threads(int32_t threads) { return std::clamp(threads, 1, rvcMaxPoolThreads); }
}  // namespace

// One per worker thread, in a tagged aligned block. `routine`, `arg` and
// `result` are written by the owner thread only while the worker is idle
// (under the pool lock, then published by the record lock hand-shake) and by
// the worker while it runs the job.
struct rvcWorkerRecord {
    compat::thread thread;
    compat::critical_section lock;
    compat::event wake_event{compat::reset_mode::automatic};
    void* arg = nullptr;
    rvcIThreadRoutine* routine = nullptr;
    rvcCThreadMgr* manager = nullptr;
    rvcResult result = 0;

    static rvcWorkerRecord* create() {
        void* block = rvcAlignedMalloc(sizeof(rvcWorkerRecord), rvcTag(238));
        if (!block) return nullptr;
        return new (block) rvcWorkerRecord();
    }
    // The record was built in place in an aligned block, so delete must not be used on it.
    static void destroy(rvcWorkerRecord* r) {
        if (!r) return;
        r->~rvcWorkerRecord();
        rvcAlignedFree(r);
    }
};

rvcCThreadMgr::rvcCThreadMgr(int32_t threads, rvcResult* result)
    : max_threads_(clamp_threads(threads)),
      active_threads_(max_threads_),
      idle_event_(compat::reset_mode::automatic),
      all_idle_event_(compat::reset_mode::automatic),
      all_exited_event_(compat::reset_mode::automatic) {
    rvcResult r = 0;
    // The three share one failure code, so OR-ing it in twice leaves it unchanged.
    for (compat::event* e : {&idle_event_, &all_idle_event_, &all_exited_event_})
        if (!e->valid()) r |= kEventFailed;
    if (result) *result = r;
}

rvcCThreadMgr::~rvcCThreadMgr() { Shutdown(); }

void rvcCThreadMgr::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Jobs must end before stopping_ is set: a worker that sees the flag right after its job
    // leaves without pushing its record, and the last loop here would then not join or free it.
    WaitAll(-1);
    std::unique_lock guard(lock_);
    stopping_.store(1, std::memory_order_release);
    // Every started worker is idle now and stays on the stack until joined.
    rvcWorkerRecord* idle[rvcMaxPoolThreads] = {};
    const int32_t idle_count = idle_count_;
    std::copy(idle_stack_, idle_stack_ + idle_count, idle);
    guard.unlock();
    // Workers take their record lock before the pool lock, so holding the pool lock here could
    // deadlock.
    for (int32_t i = 0; i < idle_count; ++i) {
        std::lock_guard record_guard(idle[i]->lock);
        idle[i]->wake_event.set();
    }
    guard.lock();
    while (started_ > 0) {
        guard.unlock();
        compat::wait_one(all_exited_event_, compat::wait_infinite);
        guard.lock();
    }
    // Exiting workers leave their records on the stack. They have released the pool lock once
    // started_ reads 0, so joining under it cannot block them.
    for (int32_t i = 0; i < idle_count_; ++i) {
        rvcWorkerRecord* r = idle_stack_[i];
        r->thread.join();
        rvcWorkerRecord::destroy(r);
        idle_stack_[i] = nullptr;
    }
    idle_count_ = 0;
    started_ = 0;
}

rvcResult rvcCThreadMgr::Run(rvcIThreadRoutine* routine, void* argument) {
    std::unique_lock guard(lock_);
    // Busy workers are the started ones off the stack: with 4 started, 1 idle and a limit of 3,
    // the caller waits. A leftover signal just causes another test.
    while (started_ - idle_count_ >= active_threads_) {
        guard.unlock();
        compat::wait_one(idle_event_, compat::wait_infinite);
        guard.lock();
    }
    // Here started_ is below active_threads_, hence below max_threads_, so one more record fits
    // the stack.
    if (idle_count_ == 0) {
        rvcWorkerRecord* r = rvcWorkerRecord::create();
        if (!r || !r->wake_event.valid()) {
            rvcWorkerRecord::destroy(r);
            return kWorkerFailed;
        }
        r->arg = argument;
        r->routine = routine;
        r->manager = this;
        const int32_t number = started_;
        // The pool lock stays held until started_ is raised, so a job that ends at once cannot
        // push its record before it is counted.
        r->thread = compat::thread([this, r] { WorkerProc(r); }, "codec worker " + std::to_string(number));
        if (!r->thread.valid()) {
            rvcWorkerRecord::destroy(r);
            return kWorkerFailed;
        }
        ++started_;
        return 0;
    }
    rvcWorkerRecord* r = idle_stack_[--idle_count_];
    idle_stack_[idle_count_] = nullptr;
    r->routine = routine;
    r->arg = argument;
    r->manager = this;
    // Off the stack the record is ours; the pool lock is left before the
    // record lock is taken, so the two locks are always taken record first.
    guard.unlock();
    // The worker may have pushed its record but not yet left the record lock; this waits until it
    // has.
    std::lock_guard record_guard(r->lock);
    r->wake_event.set();
    return 0;
}

void rvcCThreadMgr::WorkerProc(rvcWorkerRecord* r) {
    while (stopping_.load(std::memory_order_acquire) == 0) {
        r->result = r->routine->Run(r->arg);
        if (stopping_.load(std::memory_order_acquire) != 0) break;
        r->lock.enter();
        lock_.enter();
        // The stack cannot be full: started never exceeds max_threads.
        idle_stack_[idle_count_++] = r;
        idle_event_.set();
        if (idle_count_ >= started_) all_idle_event_.set();
        lock_.leave();
        r->lock.leave();
        compat::wait_one(r->wake_event, compat::wait_infinite);
        // Waits until the waking thread has left the record lock, before the record is used again.
        r->lock.enter();
        r->lock.leave();
    }
    std::lock_guard guard(lock_);
    if (--started_ <= 0) all_exited_event_.set();
}

rvcResult rvcCThreadMgr::WaitAll(int32_t milliseconds) {
    std::unique_lock guard(lock_);
    // The counters decide, as all_idle_event_ may still be set from an earlier batch. After such a
    // leftover the next wait gets the full time again.
    while (idle_count_ < started_) {
        guard.unlock();
        const uint32_t w = compat::wait_one(
            all_idle_event_, milliseconds < 0 ? compat::wait_infinite : static_cast<uint32_t>(milliseconds));
        guard.lock();
        if (w != compat::wait_object_0) return kWaitTimedOut;
    }
    return 0;
}

rvcResult rvcCThreadMgr::TakeResult() {
    std::lock_guard guard(lock_);
    rvcResult first = 0;
    // Busy workers are not covered, so WaitAll comes first. "First" means stack order, not job
    // order: results 0, -5, -7 from the bottom up return -5.
    for (int32_t i = 0; i < idle_count_; ++i) {
        if (first == 0 && idle_stack_[i]->result != 0) first = idle_stack_[i]->result;
        idle_stack_[i]->result = 0;
    }
    return first;
}

int32_t rvcCThreadMgr::GetMaxThreads() {
    std::lock_guard guard(lock_);
    return max_threads_;
}

int32_t rvcCThreadMgr::SetActiveThreads(int32_t n) {
    std::lock_guard guard(lock_);
    active_threads_ = std::clamp(n, 1, max_threads_);
    idle_event_.set();  // a Run waiting for a busy slot re-checks the new limit
    return active_threads_;
}

rvcResult rvcCThreadMgr::SetMaxThreads(int32_t n) {
    std::lock_guard guard(lock_);
    if (max_threads_ >= n) return 0;
    if (n > rvcMaxPoolThreads) return kTooManyThreads;
    if (started_ != 0 && idle_count_ != started_) return kBusy;
    // active_threads_ keeps its value, so Run uses the new room after a call to SetActiveThreads.
    max_threads_ = n;
    return 0;
}

int32_t rvcCThreadMgr::StartedWorkers() {
    std::lock_guard guard(lock_);
    return started_;
}

int32_t rvcCThreadMgr::IdleWorkers() {
    std::lock_guard guard(lock_);
    return idle_count_;
}

// Returns the job's own result, whereas the pool's Run reports just the hand-over.
rvcResult rvcCFakeThread::Run(rvcIThreadRoutine* routine, void* argument) {
    const rvcResult r = routine->Run(argument);
    if (kept_ == 0) kept_ = r;
    return r;
}

rvcResult rvcCFakeThread::TakeResult() {
    const rvcResult r = kept_;
    kept_ = 0;
    return r;
}

rvcCThreadMgr* rvcCreateThreadMgr(int32_t threads, int32_t force_pool) {
    rvcResult r = 0;
    rvcCThreadMgr* m = (threads > 1 || force_pool) ? new (std::nothrow) rvcCThreadMgr(threads, &r)
                                                   : new (std::nothrow) rvcCFakeThread(&r);
    if (m && rvcFailed(r)) {
        delete m;
        return nullptr;
    }
    return m;
}

// --- holder ----------------------------------------------------------------

rvcCThreadMgrWrapper::rvcCThreadMgrWrapper() : cores_(rvcGetCoreCount()), threads_(clamp_threads(cores_)) {}

rvcCThreadMgrWrapper::~rvcCThreadMgrWrapper() { Drop(); }

void rvcCThreadMgrWrapper::Drop() {
    // A borrowed pool is merely forgotten; deleting an owned one waits for its jobs.
    if (owns_ && manager_) delete manager_;
    manager_ = nullptr;
    owns_ = 0;
}

// An existing manager, owned or borrowed, is kept and its maximum raised if needed. If that fails,
// for instance while jobs run, the holder lets go of it and returns null.
rvcCThreadMgr* rvcCThreadMgrWrapper::Acquire(int32_t n, rvcResult* result) {
    const int32_t t = std::min(n, rvcMaxPoolThreads);
    if (!manager_) {
        owns_ = 1;
        threads_ = t;
        manager_ = rvcCreateThreadMgr(t, 0);
        if (!manager_) {
            owns_ = 0;
            if (result) *result = kNoManager;
            return nullptr;
        }
    }
    const rvcResult r = manager_->SetMaxThreads(t);
    if (result) *result = r;
    if (rvcFailed(r)) {
        Drop();
        return nullptr;
    }
    return manager_;
}

rvcResult rvcCThreadMgrWrapper::Share(rvcCThreadMgrWrapper& other) {
    // The other pool is raised to our own pool's maximum before ours is dropped, so a failure
    // leaves this holder as it was.
    const int32_t a = (owns_ && manager_) ? manager_->GetMaxThreads() : 0;
    if (!other.manager_) return kNoSharedManager;
    if (other.manager_->GetMaxThreads() < a) {
        const rvcResult r = other.manager_->SetMaxThreads(a);
        if (rvcFailed(r)) return r;
    }
    Drop();
    // There is no reference count: the pool's owner must keep it while this holder uses it.
    manager_ = other.manager_;
    owns_ = 0;
    cores_ = other.cores_;
    return 0;
}

rvcResult rvcCThreadMgrWrapper::Recreate(int32_t n) {
    if (owns_ && manager_ && manager_->GetMaxThreads() >= n) return 0;
    Drop();
    owns_ = 1;
    threads_ = n;
    manager_ = rvcCreateThreadMgr(n, 0);
    if (!manager_) {
        owns_ = 0;
        return kNoManager;
    }
    return 0;
}

// A request can lower the default but not raise it: with a default of 4, requests of 2, 6 and 0
// give 2, 4 and 4.
int32_t rvcClampThreads(int32_t default_threads, int32_t requested) {
    const int32_t t = requested > 0 ? std::max(1, std::min(requested, default_threads)) : default_threads;
    return std::min(t, rvcMaxPoolThreads);
}

// Sizes are compared after rounding up to 16. A picture equal to the reference or smaller in area
// gets one thread; otherwise the full 16-row units in its height also limit the count. With
// reference 320x240, picture 8192x48 and t = 8, the result is 3.
int32_t rvcThreadsForSize(int32_t t, uint64_t reference_size, uint64_t picture_size) {
    if (t <= 1) return t;
    auto a16 = [](uint64_t v) { return (v + 15) & ~uint64_t{15}; };
    const uint64_t rw = a16(reference_size & 0xFFFFFFFFu), rh = a16(reference_size >> 32);
    const uint64_t pw = a16(picture_size & 0xFFFFFFFFu), ph = a16(picture_size >> 32);
    if ((pw == rw && ph == rh) || pw * ph < rw * rh) return 1;
    const uint64_t rows = (picture_size >> 32) / 16;
    return static_cast<int32_t>(std::min<uint64_t>({static_cast<uint64_t>(t), rows, rvcMaxPoolThreads}));
}

namespace {
uint64_t align16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }
}  // namespace

int32_t rvcThreadsFromTable(int32_t threads, const rvcThreadTableRow (&table)[rvcThreadTableRows], uint64_t size) {
    const uint64_t w = size & 0xFFFFFFFFu, h = size >> 32;
    int32_t count = threads;
    // The first fitting row wins, so smaller sizes belong first. For 1280x720, a 640x480 row is
    // passed over and a 1920x1088 row after it is taken.
    for (const rvcThreadTableRow& row : table) {
        if (row.width >= w && row.height >= h) {
            count = row.count;
            break;
        }
    }
    return std::min({threads, count, rvcMaxPoolThreads});
}

bool rvcSizeRuleMatches(const rvcSizeRule& rule, int32_t threads, uint64_t size) {
    if (threads < rule.min_threads || threads > rule.max_threads) return false;
    const uint64_t rw = align16(rule.width), rh = align16(rule.height);
    const uint64_t w = align16(size & 0xFFFFFFFFu), h = align16(size >> 32);
    // A 1920x1080 rule does not match 1920x1088, since both heights round to 1088.
    if (w == rw && h == rh) return false;
    return w * h >= rw * rh;
}

int32_t rvcCThreadMgrWrapper::ThreadsForJob(int32_t requested, uint64_t reference_size, uint64_t picture_size) {
    threads_ = rvcClampThreads(cores_, requested);
    job_threads_ = rvcThreadsForSize(threads_, reference_size, picture_size);
    return job_threads_;
}

// --- row ranges ----------------------------------------------------------------

void rvcCPairList::SetPair(uint32_t first, uint32_t second, uint32_t index) {
    if (pairs_.size() < index + 1) pairs_.resize(index + 1);
    if (!scaled_) {
        pairs_[index] = {first, second};
        // Cuts the previous range to end just before this one: (0, 9) at index 0 becomes (0, 4)
        // once (5, 9) is set at index 1.
        if (index > 0) pairs_[index - 1].second = first - 1;
    } else {
        // With scaling on, the arguments are ignored and the range is left open.
        pairs_[index] = {0, 0xFFFFFFFFu};
        if (index > 0) pairs_[index - 1].second = 0xFFFFFFFFu;
    }
}

void rvcCPairList::SplitEven(uint32_t unit, int32_t rows, int32_t* count, int32_t odd) {
    const int32_t n = *count;
    // pairs_ keeps its old contents here, so callers must go by *count.
    if (n <= 0 || rows <= 0) {
        *count = 0;
        return;
    }
    if (pairs_.size() < static_cast<size_t>(n)) pairs_.resize(n);
    const int32_t last = rows - 1;
    int32_t d = rows / n;
    if (d < 3) d = 2;
    int32_t end = (odd & 1) ? d : d - 1;
    if (d - ((odd & 1) ? 0 : 1) >= last) end = rows - 1;
    if (end < 0) end = 0;
    pairs_[0] = {0, static_cast<uint32_t>(end)};
    int32_t made = 1;
    for (int32_t j = 1; j < n; ++j) {
        const int32_t prev = static_cast<int32_t>(pairs_[j - 1].second);
        const int32_t start = prev + 1;
        if (start >= rows) break;
        // The remainder goes to the later ranges, which get d + 1 rows. For 10 rows, n = 4 and odd
        // = 0, d is 2 and the bound is 4 + 8 - 10 = 2, giving 0-1, 2-3, 4-6 and 7-9.
        int32_t e = (j < n + n * d - rows) ? std::min(prev + d, last) : std::min(start + d, last);
        // A single row left over joins the previous range: 5 rows with n = 4 give 0-1 and 2-4, and
        // *count becomes 2.
        if (e == start) {
            pairs_[j - 1].second = static_cast<uint32_t>(last);
            break;
        }
        pairs_[j] = {static_cast<uint32_t>(start), static_cast<uint32_t>(e)};
        made = j + 1;
    }
    // The vector does not shrink, so Count() can exceed *count; surplus entries are zeroed.
    for (size_t k = made; k < pairs_.size(); ++k) pairs_[k] = {0, 0};
    // Both ends are inclusive: with unit 16, range 2-3 becomes 32-63.
    if (scaled_)
        for (int32_t k = 0; k < made; ++k)
            pairs_[k] = {pairs_[k].first * unit, unit * (pairs_[k].second + 1) - 1};
    *count = made;
}

}  // namespace ns_util
