/*
 * Exercises a table of per-thread slots: indices are taken and given back, values are stored with
 * a cleanup function, and a process-wide instance answers behind free functions. The cleanup
 * function appends each value it gets to one global list, so the list shows which values were
 * cleaned and in what order. Results are compared as plain numbers: 0 for success, 5 for an empty
 * slot, 8 for an index beyond the bound, 9 when the thread or the process has no table. The last
 * test runs the singleton teardown for the whole process.
 */
#include "common/platform/util/h/tls_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/platform/util/h/platform_util.h"

namespace {

std::vector<intptr_t> g_cleaned;
void record_cleanup(void* v) { g_cleaned.push_back(reinterpret_cast<intptr_t>(v)); }
void* as_value(intptr_t v) { return reinterpret_cast<void*>(v); }

class TlsTable : public ::testing::Test {
protected:
    void SetUp() override { g_cleaned.clear(); }
    kpl::tls_slots_allocator_t table;
};

TEST_F(TlsTable, IndicesComeBackFirstInFirstOut) {
    uint32_t idx[4];
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(table.alloc(idx[i]), 0);
        EXPECT_EQ(idx[i], i);
    }
    // Freed indices queue up and are reused before a fresh one is made: 3 and 1 return in the
    // order they were freed, then 4.
    table.free(3);
    table.free(1);
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(table.alloc(a), 0);
    ASSERT_EQ(table.alloc(b), 0);
    ASSERT_EQ(table.alloc(c), 0);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 4u);
}

TEST_F(TlsTable, SetGetReplaceAndCodes) {
    uint32_t i = 0;
    ASSERT_EQ(table.alloc(i), 0);
    void* v = nullptr;
    EXPECT_EQ(table.get(i, v), 9);  // this thread never set anything
    EXPECT_EQ(table.set(i, as_value(11), &record_cleanup), 0);
    EXPECT_EQ(table.get(i, v), 0);
    EXPECT_EQ(v, as_value(11));
    EXPECT_EQ(table.set(i, as_value(12), &record_cleanup), 0);  // cleans 11 once
    EXPECT_EQ(g_cleaned, (std::vector<intptr_t>{11}));
    EXPECT_EQ(table.set(50, nullptr, nullptr), 8);   // above the next index
    EXPECT_EQ(table.get(50, v), 8);
    // Only index 0 was taken, so i + 1 equals the next index, which the bound still lets through.
    EXPECT_EQ(table.get(i + 1, v), 5);               // a slot never set is null
    table.thread_exit();
    EXPECT_EQ(g_cleaned, (std::vector<intptr_t>{11, 12}));
    EXPECT_EQ(table.get(i, v), 9);
}

TEST_F(TlsTable, FarIndexGrowsPagesAndThreadsAreSeparate) {
    uint32_t idx = 0;
    for (int n = 0; n <= 600; ++n) ASSERT_EQ(table.alloc(idx), 0);
    ASSERT_EQ(idx, 600u);
    ASSERT_EQ(table.set(600, as_value(600), &record_cleanup), 0);
    void* v = nullptr;
    EXPECT_EQ(table.get(767, v), 8);  // past the 600th's page (three pages: 0..767)
    // 600 - 512 = 88, an index taken but not set, on the first page.
    EXPECT_EQ(table.get(600 - 256 * 2, v), 5);
    int other = -1;
    std::thread([&] {
        void* w = nullptr;
        other = table.get(600, w);
        table.set(600, as_value(7), &record_cleanup);
        table.thread_exit();
    }).join();
    EXPECT_EQ(other, 9);
    // Reading the list needs no lock because the join has ended the other thread.
    EXPECT_EQ(g_cleaned, (std::vector<intptr_t>{7}));
    EXPECT_EQ(table.get(600, v), 0);
    EXPECT_EQ(v, as_value(600));
    table.free(600);  // clears this thread's slot
    EXPECT_EQ(g_cleaned, (std::vector<intptr_t>{7, 600}));
}

// set and get take no lock while another thread takes indices: the bound
// they check must be read safely (ThreadSanitizer reports a plain field).
TEST_F(TlsTable, SetAndGetRaceNoIndexBeingTaken) {
    uint32_t first = 0;
    ASSERT_EQ(table.alloc(first), 0);
    std::thread taker([&] {
        uint32_t idx = 0;
        for (int n = 0; n < 2000; ++n) ASSERT_EQ(table.alloc(idx), 0);
    });
    int failures = 0;
    for (int n = 0; n < 2000; ++n) {
        void* v = nullptr;
        // Failures are counted, not asserted: a fatal assertion would return while taker is
        // joinable, and its destructor would terminate the program.
        if (table.set(first, as_value(n + 1), nullptr) != 0 || table.get(first, v) != 0 || v != as_value(n + 1))
            ++failures;
    }
    taker.join();
    EXPECT_EQ(failures, 0);
    uint32_t next = 0;
    ASSERT_EQ(table.alloc(next), 0);
    EXPECT_EQ(next, 2001u);  // every index handed out once, in order
    table.thread_exit();
}

TEST(TlsTableInstance, TornDownTableIsNotCreatedAgain) {
    uint32_t i = 0;
    ASSERT_EQ(kpl::tls_slot_alloc(i), 0);
    EXPECT_EQ(kpl::tls_slot_set(i, as_value(5), &record_cleanup), 0);
    EXPECT_TRUE(kpl::tls_slots_allocator_t::exists());
    // No fixture empties the list here, so the test does it.
    g_cleaned.clear();
    kpl::singleton_life_t::instance().run_all();  // destructor cleans this thread
    EXPECT_EQ(g_cleaned, (std::vector<intptr_t>{5}));
    EXPECT_FALSE(kpl::tls_slots_allocator_t::exists());
    EXPECT_EQ(kpl::tls_slots_allocator_t::instance(), nullptr);
    EXPECT_EQ(kpl::tls_slot_alloc(i), 9);
    kpl::tls_slots_thread_exit();  // harmless
}

}  // namespace
