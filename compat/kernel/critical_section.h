// The recursive critical section of the system: the owning thread may enter
// it again and must leave it as often as it entered. Also a BasicLockable /
// Lockable (lock, unlock, try_lock), so std::lock_guard and std::unique_lock
// work on it. A lock is tied to its address, so it is neither copied nor moved.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace compat {

class critical_section {
public:
    // The spin count of InitializeCriticalSectionAndSpinCount is accepted and
    // ignored: glibc's mutexes already spin briefly before sleeping.
    explicit critical_section(uint32_t spin_count = 0);
    ~critical_section();
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void enter();
    // False when the calling thread does not hold the section.
    bool leave();
    // Enters without waiting; false when another thread holds it.
    bool try_enter();
    // Whether the calling thread holds the section (for checks in debug code).
    bool held_by_current_thread() const;

    void lock() { enter(); }
    void unlock() { leave(); }
    bool try_lock() { return try_enter(); }

private:
    // A plain mutex plus the holder's id and depth: the recursion is ours, so
    // leave() can tell a caller that does not hold the section.
    pthread_mutex_t mutex_;
    std::atomic<uint32_t> owner_{0};  // thread id of the holder, 0 when free
    uint32_t depth_ = 0;              // touched only by the holder
};

// The recursive mutex of the runtime is the same object.
using recursive_mutex = critical_section;

}  // namespace compat
