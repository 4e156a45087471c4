// The codec's worker pool: jobs (rvcIThreadRoutine) handed to 1..8 worker
// threads, created lazily and kept idle until the pool is destroyed.
//
// Threads: the pool's owner thread calls Run, WaitAll, TakeResult and the
// setters; jobs run on the worker threads. Workers and the owner meet only
// under the pool's lock, each worker's record lock and the pool's events. A
// worker waits on its own wake event while idle (no polling). The destructor
// waits for every job to finish, then stops and joins the workers.
#pragma once

#include "codec/util/result.h"
#include "codec/util/rvc_pair.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/event.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_util {

class rvcIThreadRoutine {
public:
    virtual ~rvcIThreadRoutine() = default;
    virtual rvcResult Run(void* argument) = 0;
};

struct rvcWorkerRecord;

inline constexpr int32_t rvcMaxPoolThreads = 8;

class rvcCThreadMgr {
public:
    // `threads` clamped to 1..8; `result` gets the site 124 code when an event
    // cannot be created, else 0.
    rvcCThreadMgr(int32_t threads, rvcResult* result);
    virtual ~rvcCThreadMgr();
    rvcCThreadMgr(const rvcCThreadMgr&) = delete;
    rvcCThreadMgr& operator=(const rvcCThreadMgr&) = delete;

    // Hands the job to a worker (waiting while active_threads are busy);
    // returns once it is handed over.
    virtual rvcResult Run(rvcIThreadRoutine* routine, void* argument);
    // Returns when every started worker is idle; a negative time waits
    // without limit, otherwise one wait that times out gives the site 168 code.
    virtual rvcResult WaitAll(int32_t milliseconds);
    // The first non-zero result of the idle workers' last jobs; clears them.
    virtual rvcResult TakeResult();
    virtual int32_t GetMaxThreads();
    // active_threads = min(n, max_threads); n at least 1.
    virtual int32_t SetActiveThreads(int32_t n);
    // Raises the maximum while no worker is busy; never lowers it.
    virtual rvcResult SetMaxThreads(int32_t n);

    // For tests and diagnostics (taken under the lock).
    int32_t StartedWorkers();
    int32_t IdleWorkers();

protected:
    void Shutdown();

private:
    friend struct rvcWorkerRecord;
    void WorkerProc(rvcWorkerRecord* record);

    int32_t max_threads_;
    int32_t active_threads_;
    int32_t started_ = 0;
    int32_t idle_count_ = 0;
    std::atomic<int32_t> stopping_{0};
    rvcWorkerRecord* idle_stack_[rvcMaxPoolThreads] = {};
    compat::critical_section lock_;
    compat::event idle_event_;
    compat::event all_idle_event_;
    compat::event all_exited_event_;
    bool shut_down_ = false;
};

// Runs every job inline on the caller's thread.
class rvcCFakeThread : public rvcCThreadMgr {
public:
    explicit rvcCFakeThread(rvcResult* result) : rvcCThreadMgr(1, result) {}
    rvcResult Run(rvcIThreadRoutine* routine, void* argument) override;
    rvcResult WaitAll(int32_t) override { return 0; }
    // The first non-zero result since the last call.
    rvcResult TakeResult() override;

private:
    rvcResult kept_ = 0;
};

// A pool for threads > 1 or force_pool, else a fake thread; null on failure.
rvcCThreadMgr* rvcCreateThreadMgr(int32_t threads, int32_t force_pool);

// Packed picture size: width in the low 32 bits, height in the high 32 bits.
constexpr uint64_t rvcPackSize(uint32_t width, uint32_t height) {
    return (static_cast<uint64_t>(height) << 32) | width;
}

// Holder that codec objects embed to own a pool or share another's.
// Threads: used by the owning codec object's thread only.
class rvcCThreadMgrWrapper {
public:
    rvcCThreadMgrWrapper();
    virtual ~rvcCThreadMgrWrapper();
    rvcCThreadMgrWrapper(const rvcCThreadMgrWrapper&) = delete;
    rvcCThreadMgrWrapper& operator=(const rvcCThreadMgrWrapper&) = delete;

    rvcCThreadMgr* Acquire(int32_t n, rvcResult* result);
    rvcResult Share(rvcCThreadMgrWrapper& other);
    rvcResult Recreate(int32_t n);
    // Lets go of the pool (deleting it when owned); the next Acquire makes a new one.
    void Release() { Drop(); }
    int32_t ThreadsForJob(int32_t requested, uint64_t reference_size, uint64_t picture_size);

    rvcCThreadMgr* manager() const { return manager_; }
    int32_t cores() const { return cores_; }
    int32_t threads() const { return threads_; }
    int32_t job_threads() const { return job_threads_; }
    bool owns() const { return owns_ != 0; }
    // For tests: as if the machine had `cores` cores.
    void SetCoresForTest(int32_t cores) { cores_ = cores; }
    // For tests: hand out `manager` (kept by the caller, who outlives this
    // holder's use of it) instead of a pool of our own.
    void UseManagerForTest(rvcCThreadMgr* manager) {
        Drop();
        manager_ = manager;
    }

private:
    void Drop();
    rvcCThreadMgr* manager_ = nullptr;
    int32_t cores_;
    int32_t threads_;
    int32_t job_threads_ = 0;
    int32_t owns_ = 0;
};

int32_t rvcClampThreads(int32_t default_threads, int32_t requested);
int32_t rvcThreadsForSize(int32_t threads, uint64_t reference_size, uint64_t picture_size);

// One row of a thread table: pictures that fit within width x height get `count` threads.
struct rvcThreadTableRow {
    uint32_t width;
    uint32_t height;
    int32_t count;
};
inline constexpr size_t rvcThreadTableRows = 5;

// min(threads, count of the first row whose width and height both reach the
// size's; threads when none does), capped at 8.
int32_t rvcThreadsFromTable(int32_t threads, const rvcThreadTableRow (&table)[rvcThreadTableRows], uint64_t size);

// A size rule: a reference picture and the thread counts it applies to.
struct rvcSizeRule {
    uint32_t width;
    uint32_t height;
    int32_t min_threads;
    int32_t max_threads;
};

// Whether `threads` lies within the rule's bounds, the 16-aligned size differs
// from the reference and its 16-aligned area is at least the reference's.
bool rvcSizeRuleMatches(const rvcSizeRule& rule, int32_t threads, uint64_t size);

// Contiguous row ranges [first, second] handed to jobs.
using rvcRowRange = rvc_pair_t<uint32_t>;

class rvcCPairList {
public:
    virtual ~rvcCPairList() = default;
    // Splits `rows` into at most *count ranges of at least two rows; writes the
    // number made back to *count.
    void SplitEven(uint32_t unit, int32_t rows, int32_t* count, int32_t odd);
    void SetPair(uint32_t first, uint32_t second, uint32_t index);
    void SetScaled(int32_t scaled) { scaled_ = scaled; }
    const std::vector<rvcRowRange>& pairs() const { return pairs_; }
    // The range at `index`; null past the end.
    rvcRowRange* At(size_t index) { return index < pairs_.size() ? &pairs_[index] : nullptr; }
    const rvcRowRange* At(size_t index) const { return index < pairs_.size() ? &pairs_[index] : nullptr; }
    // The last row of the range at `index`; 0 past the end.
    uint32_t SecondAt(size_t index) const { return index < pairs_.size() ? pairs_[index].second : 0; }
    // The ranges become a copy of other's (the scaling flag stays).
    void Assign(const rvcCPairList& other) { pairs_ = other.pairs_; }
    void Clear() { pairs_.clear(); }
    size_t Count() const { return pairs_.size(); }

private:
    std::vector<rvcRowRange> pairs_;
    int32_t scaled_ = 0;
};

}  // namespace ns_util
