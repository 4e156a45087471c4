#include "codec/avc/decoder/wave_progress.h"

#include "codec/util/thread_primitives.h"

#include <algorithm>

namespace ns_avc {

namespace {
// Roughly a few microseconds: long enough to cover the next step of a job
// that is running, far shorter than a sleep and a wake-up.
constexpr int32_t kSpins = 256;
}  // namespace

void rvcWaveProgress::Reset(int32_t value) {
    value_.store(value, std::memory_order_relaxed);
    for (auto& n : needs_) n.store(kReleased, std::memory_order_relaxed);
}

void rvcWaveProgress::Raise(int32_t value) {
    // The count only grows: an abort may release the counter from another
    // thread while the owning job is still raising it, and a later raise
    // must not take the release back (a waiter would then sleep forever).
    // Paired with WaitFor: either the waiter sees the new count, or this
    // sees the waiter's need (both sides write, then load, in one order).
    int32_t current = value_.load(std::memory_order_relaxed);
    do {
        if (current >= value) return;
    } while (!value_.compare_exchange_weak(current, value, std::memory_order_seq_cst, std::memory_order_relaxed));
    for (auto& n : needs_)
        if (n.load(std::memory_order_seq_cst) <= value) {
            value_.notify_all();
            return;
        }
}

int32_t rvcWaveProgress::WaitFor(int32_t need, int32_t wake, int32_t slot) {
    int32_t v = value_.load(std::memory_order_acquire);
    if (v >= need) return v;
    for (int32_t i = 0; i < kSpins; ++i) {
        ns_util::rvcPause();
        v = value_.load(std::memory_order_acquire);
        if (v >= need) return v;
    }
    std::atomic<int32_t>& mine = needs_[std::clamp(slot, 0, kSlots - 1)];
    const int32_t target = std::max(need, wake);
    for (;;) {
        mine.store(target, std::memory_order_seq_cst);
        v = value_.load(std::memory_order_seq_cst);
        if (v >= need) break;
        // Returns once the count moved from v; the raiser wakes this thread
        // only when the count reaches the target.
        value_.wait(v, std::memory_order_acquire);
        v = value_.load(std::memory_order_acquire);
        if (v >= need) break;
    }
    mine.store(kReleased, std::memory_order_relaxed);
    return v;
}

}  // namespace ns_avc
