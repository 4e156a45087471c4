/*
 * Checks that each lock here lets its owner in and answers other threads with a refusal, then
 * frees itself. The refusal has to be seen from a second thread, because the owner of a recursive
 * lock simply enters again. Each helper thread is joined before its result is read.
 */
#include "common/platform/util/h/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ThreadMutexRecursive, TryEnterRecursesOnOwnerAndRefusesOthers) {
    kpl::thread_mutex_recursive m;
    m.enter();
    EXPECT_EQ(m.try_enter(), 0);  // recursion
    int other = -1;
    std::thread([&] { other = m.try_enter(); }).join();
    EXPECT_EQ(other, 16);
    // Two entries need two leaves. With only one, the thread below would still get 16.
    m.leave();
    m.leave();
    std::thread([&] {
        other = m.try_enter();
        // Ownership belongs to the thread, so the one that got in must also leave.
        if (other == 0) m.leave();
    }).join();
    EXPECT_EQ(other, 0);
}

TEST(CriticalSectionInit, MakesARecursiveSectionInTheCallersStorage) {
    alignas(compat::critical_section) unsigned char storage[sizeof(compat::critical_section)];
    EXPECT_EQ(kpl::critical_section_init(nullptr), nullptr);
    compat::critical_section* cs = kpl::critical_section_init(storage, 4000);
    // Being the same address shows that the section is built in place. The test stops here if not,
    // since the rest uses cs.
    ASSERT_EQ(static_cast<void*>(cs), static_cast<void*>(storage));
    cs->enter();
    EXPECT_TRUE(cs->try_enter());  // the owner enters again
    bool other = true;
    std::thread([&] { other = cs->try_enter(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(cs->leave());
    EXPECT_TRUE(cs->leave());
    std::thread([&] {
        other = cs->try_enter();
        if (other) cs->leave();
    }).join();
    EXPECT_TRUE(other);
    kpl::critical_section_delete(cs);
    kpl::critical_section_delete(nullptr);
}

TEST(ThreadMutex, TryLockOwnsAFreeMutex) {
    kpl::thread_mutex m;
    EXPECT_EQ(m.try_lock(), 0);
    int other = -1;
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_EQ(other, 16);
    m.unlock();
    EXPECT_EQ(m.lock(), 0);
    m.unlock();
}

struct guarded_t : kpl::safe_obj<guarded_t> {
    int value = 0;
};

TEST(AutoLock, GuardsItsObjectForTheBlock) {
    guarded_t g;
    std::atomic<int> other{-1};
    {
        // The inner block ends the guard's life, and with it the lock, before the second thread
        // tries.
        kpl::auto_lock_t lock(&g);
        std::thread([&] { other = g.try_enter(); }).join();
        EXPECT_EQ(other.load(), 16);
    }
    std::thread([&] {
        other = g.try_enter();
        if (other == 0) g.leave();
    }).join();
    EXPECT_EQ(other.load(), 0);
}

struct klass_t : kpl::safe_class<klass_t> {};

TEST(CallbackLock, EntersAndLeavesTheStoredSection) {
    std::atomic<int> other{-1};
    {
        kpl::callback_lock_t guard;
        // The guard remembers the section, so unlock() needs no argument.
        kpl::callback_lock_t::lock(guard, klass_t::class_lock());
        std::thread([&] { other = klass_t::class_lock().try_enter(); }).join();
        EXPECT_EQ(other.load(), 16);
        guard.unlock();
        std::thread([&] {
            other = klass_t::class_lock().try_enter();
            if (other == 0) klass_t::class_lock().leave();
        }).join();
        EXPECT_EQ(other.load(), 0);
        // Locking again after unlock() shows the guard is reusable and gives its destructor
        // something to leave.
        kpl::callback_lock_t::lock(guard, klass_t::class_lock());
    }  // the destructor leaves
    std::thread([&] {
        other = klass_t::class_lock().try_enter();
        if (other == 0) klass_t::class_lock().leave();
    }).join();
    EXPECT_EQ(other.load(), 0);
}

}  // namespace
