/*
 * Checks the thread, thread-local slot and critical section wrappers of the compat layer by
 * running short-lived threads and comparing what they saw with what the main thread sees. Events
 * hold a thread alive while it is inspected, and must be set before an unbounded join or wait.
 * Results pass through captured locals that are read only after the thread has ended.
 */
#include "compat/kernel/critical_section.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/tls_slot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Looks the thread up by its kernel id, so it works only if the wrapper's ids are kernel thread
// ids. A thread that has ended has no such file, and the result is then empty.
std::string kernel_comm(uint32_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(Thread, LongNamesKeepFullTextAndShowTruncatedInTheKernel) {
    struct name_case {
        std::string name;
        std::string kernel;
    };
    // The kernel keeps at most 15 bytes. The second name is cut exactly there; in the third, the
    // two-byte character would end at byte 16, so it is dropped whole and 14 bytes remain.
    const name_case cases[] = {
        {"tarn.timer.do", "tarn.timer.do"},
        {"vantor.airplay.mirroring.session", "vantor.airplay."},
        // 14 ASCII bytes then a 2-byte character: cut before the character.
        {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
    };
    for (const name_case& c : cases) {
        // Keeps the thread waiting while its names are read, since its entry under /proc
        // disappears when it ends.
        compat::event release(compat::reset_mode::manual);
        compat::thread t([&] { compat::wait_one(release, compat::wait_infinite); }, c.name);
        ASSERT_TRUE(t.valid());
        ASSERT_NE(t.id(), 0u);
        EXPECT_EQ(compat::thread_name(t.id()), c.name);
        EXPECT_EQ(kernel_comm(t.id()), c.kernel);
        release.set();
        EXPECT_EQ(t.join(), compat::wait_object_0);
    }
}

TEST(Thread, IdsAndNamesOfTheCallingThread) {
    uint32_t seen = 0;
    std::string name;
    compat::thread t([&] {
        seen = compat::current_thread_id();
        compat::set_current_thread_name("renamed.worker.thread.with.a.long.name");
        name = compat::thread_name(compat::current_thread_id());
    }, "first");
    // seen and name are plain variables written by the thread; joining first orders those writes
    // before the reads below.
    t.join();
    EXPECT_EQ(seen, t.id());
    EXPECT_NE(seen, compat::current_thread_id());
    EXPECT_EQ(name, "renamed.worker.thread.with.a.long.name");
    EXPECT_EQ(compat::thread_name(0xFFFFFFF0u), "");  // no such thread
}

TEST(Thread, JoinTimesOutThenSucceeds) {
    compat::event release(compat::reset_mode::manual);
    compat::thread t([&] { compat::wait_one(release, compat::wait_infinite); }, "join.target");
    // A join that times out leaves the thread joinable, so the later one can still succeed.
    EXPECT_EQ(t.join(10), compat::wait_timeout);
    release.set();
    EXPECT_EQ(t.join(), compat::wait_object_0);
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.join(), compat::wait_object_0);  // joined before: still done
    compat::thread empty;
    // A default-constructed object has no thread to wait for, which counts as failure and not as
    // already finished.
    EXPECT_EQ(empty.join(), compat::wait_failed);
}

TEST(Thread, TerminateReportsFailureAndDetaches) {
    compat::event release(compat::reset_mode::manual);
    compat::thread t([&] { compat::wait_one(release, compat::wait_infinite); }, "stubborn");
    // The thread keeps running but can no longer be joined. It still uses release by reference, so
    // the test has to wait for its end before returning.
    EXPECT_EQ(t.terminate(1), compat::error_not_supported);
    EXPECT_FALSE(t.finished());  // it was not stopped
    release.set();
    EXPECT_EQ(compat::wait_one(t, compat::wait_infinite), compat::wait_object_0);  // still waitable
    EXPECT_EQ(t.join(), compat::wait_failed);  // detached: nothing to join
    EXPECT_EQ(t.terminate(1), 0u);             // already ended
}

TEST(TlsSlot, ValuesArePerThread) {
    compat::tls_slot slot;
    ASSERT_TRUE(slot.valid());
    int mine = 1, theirs = 2;
    EXPECT_EQ(slot.get(), nullptr);
    ASSERT_TRUE(slot.set(&mine));
    // Both variables start with the opposite of the expected result, so a thread body that did not
    // run could not pass.
    void* seen_before = &mine;
    void* seen_after = nullptr;
    compat::thread t([&] {
        seen_before = slot.get();
        slot.set(&theirs);
        seen_after = slot.get();
    }, "tls.other");
    t.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &theirs);
    EXPECT_EQ(slot.get(), &mine);
}

TEST(TlsSlot, FreedAndInvalidIndicesAreRefused) {
    const uint32_t index = compat::tls_alloc();
    ASSERT_NE(index, compat::tls_invalid_index);
    int value = 0;
    EXPECT_TRUE(compat::tls_set(index, &value));
    EXPECT_TRUE(compat::tls_free(index));
    EXPECT_FALSE(compat::tls_free(index));
    EXPECT_FALSE(compat::tls_set(index, &value));
    // A read has no status to return, so a freed index looks the same as an empty slot: null.
    EXPECT_EQ(compat::tls_get(index), nullptr);
    EXPECT_FALSE(compat::tls_set(compat::tls_invalid_index, &value));
    EXPECT_EQ(compat::tls_get(compat::tls_invalid_index), nullptr);
}

// The section is recursive, so its owner could always enter again; only another thread can show
// whether it is taken. A successful entry is undone at once, leaving the section as it was.
bool try_enter_elsewhere(compat::critical_section& cs) {
    bool entered = false;
    compat::thread t([&] {
        entered = cs.try_enter();
        if (entered) cs.leave();
    }, "cs.other");
    t.join();
    return entered;
}

TEST(CriticalSection, RecursiveAndExclusive) {
    compat::critical_section cs;
    cs.enter();
    EXPECT_TRUE(cs.try_enter());
    EXPECT_TRUE(cs.held_by_current_thread());
    EXPECT_FALSE(try_enter_elsewhere(cs));
    // Two entries need two leaves: after this one the section is still closed to other threads.
    EXPECT_TRUE(cs.leave());
    EXPECT_FALSE(try_enter_elsewhere(cs));  // still entered once
    EXPECT_TRUE(cs.leave());
    EXPECT_FALSE(cs.leave());  // not held
    EXPECT_FALSE(cs.held_by_current_thread());
    EXPECT_TRUE(try_enter_elsewhere(cs));
}

TEST(CriticalSection, GuardsSharedDataAsALockable) {
    compat::recursive_mutex m;
    // Deliberately a plain long: if the lock failed to exclude other threads, lost increments
    // would leave the total below 4 * 20000 = 80000.
    long counter = 0;
    std::vector<compat::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                std::lock_guard outer(m);
                std::lock_guard inner(m);  // recursive
                ++counter;
            }
        }, "cs.counter");
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    // Succeeds only if the workers released both levels of their nested locking.
    std::unique_lock lock(m, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
