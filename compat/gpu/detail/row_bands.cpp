/*
 * Splits a row range into equal bands and runs them on the calling thread together with long-lived
 * helper threads. A run publishes its job and range under one mutex and bumps a generation number;
 * the helpers and the caller then claim band numbers from a shared counter, and the caller returns
 * once the count of unfinished bands is zero. A second mutex, which is tried but not waited for,
 * leaves one run at a time in charge of that shared state.
 */
#include "compat/gpu/detail/row_bands.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace compat::gpu::detail {

namespace {

class row_helpers {
public:
    ~row_helpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void run(int32_t from, int32_t to, unsigned bands, row_job& job) {
        // Rounds up so the bands cover the range. 5 rows in 4 bands give a height of 2, so bands
        // start at 0, 2, 4 and 6, and the last is skipped by the a < b test.
        const int32_t band = (to - from + static_cast<int32_t>(bands) - 1) / static_cast<int32_t>(bands);
        auto run_band = [&](unsigned k) {
            const int32_t a = from + band * static_cast<int32_t>(k), b = std::min(to, a + band);
            if (a < b) job.rows(a, b);
        };
        std::unique_lock<std::mutex> draw(draw_, std::try_to_lock);
        if (!draw.owns_lock()) {  // another draw has the helpers
            for (unsigned k = 0; k < bands; ++k) run_band(k);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            while (threads_.size() + 1 < bands) threads_.emplace_back([this] { serve(); });
            job_ = &job;
            from_ = from;
            to_ = to;
            band_ = band;
            bands_ = bands;
            // Band 0 is kept for the caller, so claiming starts at 1 and band 0 is not counted as
            // unfinished.
            next_ = 1;
            unfinished_ = bands - 1;
            ++generation_;
        }
        wake_.notify_all();
        run_band(0);
        // Help with what no helper has claimed yet, then wait for the rest.
        for (;;) {
            unsigned k;
            {
                std::lock_guard lock(mutex_);
                if (next_ >= bands_) break;
                k = next_++;
            }
            run_band(k);
            finish_one();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Helpers use job through a raw pointer, so returning before their bands end would leave
        // them with a dead object.
        done_.wait(lock, [&] { return unfinished_ == 0; });
        job_ = nullptr;
    }

private:
    void finish_one() {
        std::lock_guard lock(mutex_);
        if (--unfinished_ == 0) done_.notify_one();
    }

    void serve() {
        pthread_setname_np(pthread_self(), "gpu.rows");
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A helper that wakes after the last band was claimed sleeps again without touching
            // job_, which may be null by then.
            wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && next_ < bands_); });
            if (stopping_) return;
            seen = generation_;
            while (next_ < bands_) {
                const unsigned k = next_++;
                row_job* job = job_;
                const int32_t a = from_ + band_ * static_cast<int32_t>(k), b = std::min(to_, a + band_);
                lock.unlock();
                if (a < b) job->rows(a, b);
                lock.lock();
                if (--unfinished_ == 0) done_.notify_one();
            }
        }
    }

    std::mutex draw_;  // held by the draw that has the helpers
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    uint64_t generation_ = 0;
    row_job* job_ = nullptr;
    int32_t from_ = 0, to_ = 0, band_ = 0;
    unsigned bands_ = 0, next_ = 0, unfinished_ = 0;
};

}  // namespace

void run_row_bands(int32_t from, int32_t to, unsigned bands, row_job& job) {
    if (from >= to) return;
    if (bands <= 1) {
        job.rows(from, to);
        return;
    }
    static row_helpers helpers;
    helpers.run(from, to, bands, job);
}

}  // namespace compat::gpu::detail
