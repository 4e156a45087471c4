#include "common/platform/util/h/thread_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

#include "base_test_util.h"
#include "common/platform/util/h/allocator.h"
#include "common/platform/util/h/platform_util.h"
#include "compat/kernel/thread.h"

namespace {

std::vector<int> g_teardowns;
struct first_single {
    ~first_single() { g_teardowns.push_back(1); }
};
struct second_single {
    ~second_single() { g_teardowns.push_back(2); }
};

// The whole life of the library in one process: initialisation, use and the
// last uninitialisation, after which nothing comes back.
TEST(Library, InitCreatesTheDefaultAndTimerThreadsAndUninitEndsThem) {
    // A sanitiser's run time (ThreadSanitizer) starts a helper thread with the
    // program's first thread: start one first, so the counts below see only
    // the library's threads.
    std::thread([] {}).join();
    const auto before = base_test::thread_names();
    EXPECT_EQ(kpl::thread_mgr_t::existing(), nullptr);

    ASSERT_EQ(kpl::util_init(), 0);
    auto* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    // Exactly one new OS thread: the shared timer thread; the default
    // thread is this one, adopted.
    const auto during = base_test::thread_names();
    EXPECT_EQ(during.size(), before.size() + 1);
    EXPECT_EQ(base_test::threads_named("tarn.timer.do"), 1);
    ASSERT_EQ(mgr->registered().size(), 2u);
    auto* def = mgr->default_wrapper();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->thread_id(), compat::current_thread_id());
    EXPECT_EQ(def->type(), kpl::thread_type_default);
    EXPECT_TRUE(def->timers_enabled());
    auto* timer = mgr->find_by_type(kpl::thread_type_timer);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->timers_enabled());
    EXPECT_EQ(compat::thread_name(timer->thread_id()), "tarn.timer.do");
    EXPECT_EQ(def->channel_write_queue(timer)->capacity(), 63u);
    // The timer thread sleeps until a message comes; it keeps no cached
    // clock, which would have to wake it every few milliseconds.
    EXPECT_FALSE(kpl::cached_ticks_valid.load());

    // A second init only counts.
    EXPECT_EQ(kpl::util_init(), 0);
    EXPECT_EQ(base_test::thread_names().size(), during.size());
    kpl::util_uninit();
    EXPECT_EQ(kpl::thread_mgr_t::instance(), mgr);
    EXPECT_EQ(kpl::util_run_default(), 0);

    // Singletons registered meanwhile are torn down newest first.
    g_teardowns.clear();
    ASSERT_NE(kpl::lazy_singleton_t<first_single>::instance(), nullptr);
    ASSERT_NE(kpl::lazy_singleton_t<second_single>::instance(), nullptr);

    kpl::util_uninit();
    EXPECT_EQ(kpl::thread_mgr_t::instance(), nullptr);
    EXPECT_EQ(kpl::thread_mgr_t::existing(), nullptr);
    EXPECT_EQ(base_test::threads_named("tarn.timer.do"), 0);
    EXPECT_EQ(base_test::thread_names().size(), before.size());
    EXPECT_FALSE(kpl::cached_ticks_valid.load());
    EXPECT_EQ(g_teardowns, (std::vector<int>{2, 1}));
    EXPECT_EQ(kpl::lazy_singleton_t<first_single>::instance(), nullptr);  // not created again
    EXPECT_EQ(kpl::util_run_default(), 9);

    // A later init leaves the runtime without threads.
    EXPECT_EQ(kpl::util_init(), 0);
    EXPECT_EQ(kpl::thread_mgr_t::instance(), nullptr);
    EXPECT_EQ(base_test::thread_names().size(), before.size());
    kpl::util_uninit();
}

TEST(Library, ByteTextTable) {
    struct {
        uint8_t v;
        const char* text;
        uint32_t size;
    } cases[] = {{0, "0", 2}, {7, "7", 2}, {42, "42", 3}, {255, "255", 4}};
    for (const auto& c : cases) {
        EXPECT_STREQ(kpl::byte_text(c.v)->text, c.text);
        EXPECT_EQ(kpl::byte_text(c.v)->len, c.size);
    }
    EXPECT_NE(std::string(kpl::util_banner()).find("UTIL has been built on:"), std::string::npos);
}

}  // namespace
