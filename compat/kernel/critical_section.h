// The recursive critical section of the system: the owning thread may enter
// it again and must leave it as often as it entered. Also a BasicLockable /
// Lockable (lock, unlock, try_lock), so std::lock_guard and std::unique_lock
// work on it. A lock is tied to its address, so it is neither copied nor moved.
// It is a lock to clang's thread-safety analysis (compat/kernel/thread_annotations.h):
// take it with section_guard, which the analysis follows (std::lock_guard it does not).
#pragma once

#include <pthread.h>

#include "compat/kernel/thread_annotations.h"

#include <atomic>
#include <cstdint>

namespace compat {

class VANTOR_CAPABILITY("mutex") critical_section {
public:
    // The spin count of InitializeCriticalSectionAndSpinCount is accepted and
    // ignored: glibc's mutexes already spin briefly before sleeping.
    explicit critical_section(uint32_t spin_count = 0);
    ~critical_section();
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void enter() VANTOR_ACQUIRE();
    // False when the calling thread does not hold the section.
    bool leave() VANTOR_RELEASE();
    // Enters without waiting; false when another thread holds it.
    bool try_enter() VANTOR_TRY_ACQUIRE(true);
    // Whether the calling thread holds the section (for checks in debug code).
    bool held_by_current_thread() const;

    void lock() VANTOR_ACQUIRE() { enter(); }
    void unlock() VANTOR_RELEASE() { leave(); }
    bool try_lock() VANTOR_TRY_ACQUIRE(true) { return try_enter(); }

private:
    // A plain mutex plus the holder's id and depth: the recursion is ours, so
    // leave() can tell a caller that does not hold the section.
    pthread_mutex_t mutex_;
    std::atomic<uint32_t> owner_{0};  // thread id of the holder, 0 when free
    uint32_t depth_ = 0;              // touched only by the holder
};

// Holds a section from its construction to the end of its scope.
class VANTOR_SCOPED_CAPABILITY section_guard {
public:
    explicit section_guard(critical_section& section) VANTOR_ACQUIRE(section) : section_(section) { section_.enter(); }
    ~section_guard() VANTOR_RELEASE() { section_.leave(); }
    section_guard(const section_guard&) = delete;
    section_guard& operator=(const section_guard&) = delete;

private:
    critical_section& section_;
};

// The recursive mutex of the runtime is the same object.
using recursive_mutex = critical_section;

}  // namespace compat
