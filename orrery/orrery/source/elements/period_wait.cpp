#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

CPeriodWait::CPeriodWait(CCriticalSection& work_lock) : lock_(work_lock), begin_(compat::monotonic_ms()) {
    compat::add_clock_watcher(this);
}

CPeriodWait::~CPeriodWait() { compat::remove_clock_watcher(this); }

bool CPeriodWait::Wait(uint32_t period_ms, const bool& stop) {
    for (;;) {
        const uint64_t now = compat::monotonic_ms();
        if (stop || woken_) {
            woken_ = false;
            begin_ = now;
            return false;
        }
        if (period_ms != 0 && now >= begin_ + period_ms) {
            begin_ = now;
            return true;
        }
        // On a test clock only its moves count: they wake this wait.
        const uint32_t timeout = period_ms == 0 || compat::clock_source_installed()
                                     ? compat::wait_infinite
                                     : static_cast<uint32_t>(begin_ + period_ms - now);
        changed_.SleepCS(lock_, timeout);
    }
}

void CPeriodWait::Restart() {
    woken_ = false;
    begin_ = compat::monotonic_ms();
}

void CPeriodWait::Wake() {
    {
        CAutoLock hold(lock_);
        woken_ = true;
    }
    changed_.WakeAll();
}

void CPeriodWait::on_clock_moved() {
    // Taking the lock orders the wake after the waiter's reading of the clock
    // or before it.
    { CAutoLock hold(lock_); }
    changed_.WakeAll();
}

}  // namespace Orrery
