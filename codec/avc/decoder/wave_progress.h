// Progress of one wavefront stage (macroblocks parsed, columns of a row
// reconstructed, rows filtered): a count that only grows while a picture
// decodes, raised by one job and awaited by the others.
//
// Waiting is cheap when the count is already there (one acquire load). A
// waiter that has to wait spins a little, then writes the count it needs
// into its own slot and sleeps on the counter. The job that raises the count
// wakes the sleepers only when it reaches a slot's need, so a waiter that
// asks for a batch (wake > need) sleeps once per batch instead of once per
// step, and a raise nobody waits for costs no system call.
//
// Threads: one job raises the count, any thread may release it (Release, at
// an abort) at the same time; any number of waiters, each with a slot of its
// own (0 .. kSlots - 1) that no other waiter uses at the same time; Reset
// only while no job runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace ns_avc {

class alignas(64) rvcWaveProgress {
public:
    static constexpr int32_t kSlots = 4;
    // Raised by Release: every wait ends.
    static constexpr int32_t kReleased = INT32_MAX;

    void Reset(int32_t value);
    int32_t Load() const { return value_.load(std::memory_order_acquire); }
    // Publishes value unless the count is already there (release order).
    void Raise(int32_t value);
    // Ends every wait now and later (abort, end of the slice).
    void Release() { Raise(kReleased); }
    // Returns the count once it reaches need (acquire order); a sleeping
    // waiter is woken when the count reaches wake (raised to need when
    // lower). The result is kReleased after Release.
    int32_t WaitFor(int32_t need, int32_t wake, int32_t slot);

private:
    std::atomic<int32_t> value_{0};
    std::atomic<int32_t> needs_[kSlots] = {kReleased, kReleased, kReleased, kReleased};
};

}  // namespace ns_avc
