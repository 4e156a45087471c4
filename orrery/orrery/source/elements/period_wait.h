// The wait of the elements that deliver at a fixed rate: sleeps on the
// element's work lock until its period has passed on the process clock, or
// until it is woken. A period begins when the previous one ended (or when a
// wake ended the wait), so the time a delivery takes is part of the next
// period. A test clock moving wakes the wait to look again; while a test
// clock is installed, real time plays no part.
//
// Threads: Wait runs on the element's worker with the work lock held; Wake
// from any thread with or without it.
#pragma once

#include <cstdint>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

class CPeriodWait final : private compat::clock_watcher {
public:
    explicit CPeriodWait(CCriticalSection& work_lock);
    ~CPeriodWait();
    CPeriodWait(const CPeriodWait&) = delete;
    CPeriodWait& operator=(const CPeriodWait&) = delete;

    // With the work lock held: waits until `period_ms` has passed since the
    // period began (0: no time limit), `stop` is set or Wake is called. True
    // when the period ended; false when woken or stopped.
    bool Wait(uint32_t period_ms, const bool& stop);
    // With the work lock held: forgets a wake not yet taken and begins a new
    // period now.
    void Restart();
    // Ends the current wait (a wake given while nobody waits ends the next one).
    void Wake();
    // Milliseconds of the process clock at which the current period began.
    uint64_t PeriodStart() const { return begin_; }

private:
    void on_clock_moved() override;

    CCriticalSection& lock_;
    CConditionVariable changed_;
    bool woken_ = false;  // under the work lock
    uint64_t begin_;      // under the work lock
};

}  // namespace Orrery
