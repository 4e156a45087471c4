// Locks and lock-carrying objects of the base runtime.
//
// thread_mutex_recursive guards almost every shared object; safe_obj gives an
// object its own lock, safe_class gives a whole class one lock.
#pragma once

#include <cstdint>

#include "compat/kernel/critical_section.h"
#include "compat/kernel/kernel_mutex.h"

namespace kpl {

class no_copy {
public:
    no_copy() = default;
    no_copy(const no_copy&) = delete;
    no_copy& operator=(const no_copy&) = delete;

protected:
    ~no_copy() = default;
};

// The same for one class T: each class that takes it has a base of its own,
// so two such classes never share a base subobject.
template <class T>
class no_copy_T {
public:
    no_copy_T() = default;
    no_copy_T(const no_copy_T&) = delete;
    no_copy_T& operator=(const no_copy_T&) = delete;

protected:
    ~no_copy_T() = default;
};

// Initialises a critical section in storage the caller owns and returns it;
// critical_section_delete ends it. For owners that keep the section in raw
// storage (a C-style struct); thread_mutex_recursive embeds one instead.
// Null storage answers null.
compat::critical_section* critical_section_init(void* storage, uint32_t spin_count = 0);
void critical_section_delete(compat::critical_section* section);

// A recursive critical section: the owning thread may enter it again.
// BasicLockable (lock/unlock), so std::lock_guard works on it too. A lock to
// clang's thread-safety analysis: take it with auto_lock_t, which the analysis
// follows (std::lock_guard it does not).
class VANTOR_CAPABILITY("mutex") thread_mutex_recursive {
public:
    thread_mutex_recursive() = default;
    thread_mutex_recursive(const thread_mutex_recursive&) = delete;
    thread_mutex_recursive& operator=(const thread_mutex_recursive&) = delete;

    // (the bodies pass the section's own calls on, unanalysed: the analysis
    // sees this object, not its inner section, as the lock)
    void enter() VANTOR_ACQUIRE() VANTOR_NO_THREAD_SAFETY_ANALYSIS { cs_.enter(); }
    void leave() VANTOR_RELEASE() VANTOR_NO_THREAD_SAFETY_ANALYSIS { cs_.leave(); }
    // 0 when entered, 16 when another thread holds the section.
    int try_enter() VANTOR_TRY_ACQUIRE(0) VANTOR_NO_THREAD_SAFETY_ANALYSIS { return cs_.try_enter() ? 0 : 16; }

    void lock() VANTOR_ACQUIRE() { enter(); }
    void unlock() VANTOR_RELEASE() { leave(); }

private:
    compat::critical_section cs_;
};

// The kernel-mutex form (unnamed, created not owned): lock waits without
// limit; re-entrant for its owner.
class thread_mutex : public no_copy {
public:
    thread_mutex() : m_(false) {}
    virtual ~thread_mutex() = default;

    // The wait result: 0 owned, 26 owned after its last owner ended while
    // holding it, 999 failed.
    int lock();
    void unlock() { m_.release(); }
    // 0 and owned, or 16 when another thread owns the mutex.
    int try_lock();

private:
    compat::kernel_mutex m_;
};

// An object of class T that carries its own lock L as its first part. Not
// copyable (declared here rather than through no_copy, which thread_mutex
// already has as its base).
template <class T, class L = thread_mutex_recursive>
class safe_obj : public L {
public:
    safe_obj() = default;
    safe_obj(const safe_obj&) = delete;
    safe_obj& operator=(const safe_obj&) = delete;
    virtual ~safe_obj() = default;
    L& object_lock() { return *this; }
};

// One lock L for every instance of T; it also guards T's process-wide instance.
template <class T, class L = thread_mutex_recursive>
class safe_class {
public:
    virtual ~safe_class() = default;
    static L& class_lock() {
        static L lock;
        return lock;
    }
};

// Enters the lock of an object that carries one for the extent of a block.
// (A null lock is allowed and does nothing; the analysis takes the lock as held.)
class VANTOR_SCOPED_CAPABILITY auto_lock_t {
public:
    explicit auto_lock_t(thread_mutex_recursive* l) VANTOR_ACQUIRE(l) VANTOR_NO_THREAD_SAFETY_ANALYSIS : l_(l) {
        if (l_) l_->enter();
    }
    ~auto_lock_t() VANTOR_RELEASE() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
        if (l_) l_->leave();
    }
    auto_lock_t(const auto_lock_t&) = delete;
    auto_lock_t& operator=(const auto_lock_t&) = delete;

private:
    thread_mutex_recursive* l_;
};

// A guard that holds a section together with the operations that enter and
// leave it; used for class-wide locks.
class callback_lock_t {
public:
    using op_t = void (*)(void* section);

    callback_lock_t() = default;
    callback_lock_t(void* section, op_t enter, op_t leave) { lock(*this, section, enter, leave); }
    ~callback_lock_t() { unlock(); }
    callback_lock_t(const callback_lock_t&) = delete;
    callback_lock_t& operator=(const callback_lock_t&) = delete;

    // Stores the section and both operations in the guard and enters it.
    static void lock(callback_lock_t& guard, void* section, op_t enter, op_t leave) {
        guard.unlock();
        guard.section_ = section;
        guard.enter_ = enter;
        guard.leave_ = leave;
        if (enter && section) enter(section);
    }
    // A guard over a recursive section.
    static void lock(callback_lock_t& guard, thread_mutex_recursive& section) {
        lock(guard, &section, &enter_section, &leave_section);
    }
    // Leaves the stored section (once).
    void unlock() {
        if (leave_ && section_) leave_(section_);
        section_ = nullptr;
        enter_ = leave_ = nullptr;
    }

private:
    // (operations kept by the guard and called through pointers: the analysis
    // cannot pair them)
    static void enter_section(void* s) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
        static_cast<thread_mutex_recursive*>(s)->enter();
    }
    static void leave_section(void* s) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
        static_cast<thread_mutex_recursive*>(s)->leave();
    }

    void* section_ = nullptr;
    op_t enter_ = nullptr;
    op_t leave_ = nullptr;
};

}  // namespace kpl
