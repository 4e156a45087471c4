// The network-change notifier inside a private network namespace: a dummy
// interface appears (down), comes up and goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/tp/tp_support.h"
#include "tp/h/net_notifier.h"

namespace {

// Holds device names as copied strings, so a predicate can look at a change long after on_change
// has returned without touching the device objects.
struct change_t {
    std::vector<std::string> up, down;
    uint32_t bits;
};
// Guards g_changes, which on_change appends to while the test thread searches or clears it.
std::mutex g_lock;
std::vector<change_t> g_changes;

// Builds the record before taking the lock, so the lock is held just for the append.
void on_change(const kpl::net_device_list& up, const kpl::net_device_list& down, void*, uint32_t bits) {
    change_t c{{}, {}, bits};
    for (auto* d : up) c.up.push_back(d->name);
    for (auto* d : down) c.down.push_back(d->name);
    std::lock_guard<std::mutex> g(g_lock);
    g_changes.push_back(c);
}

// Searches the whole history since the last clear, up to 500 times with 10 ms between, so it gives
// up after about 5 s. A record from an earlier step matches too, which is why the test clears
// g_changes between steps. The lock is released before each sleep so that on_change can append.
bool wait_change(const std::function<bool(const change_t&)>& pred) {
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> g(g_lock);
            for (auto& c : g_changes)
                if (pred(c)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool names(const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

TEST(NetNotifier, SeesDummyInterfaceInPrivateNamespace) {
    // The outer run finds the variable unset and starts this same binary again under unshare with
    // just this test; the inner run finds it set and goes on to the real steps below.
    if (!std::getenv("VANTOR_TP_IN_NETNS")) {
        if (test_support::run_program({"unshare", "-rn", "true"}).status != 0)
            VANTOR_SKIP_OR_FAIL() << "no private network namespace here (unshare -rn is not permitted)";
        // readlink writes no terminator; the zeroed buffer and the size less one guarantee it.
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        setenv("VANTOR_TP_IN_NETNS", "1", 1);
        const test_support::run_result inner = test_support::run_program(
            {"unshare", "-rn", self, "--gtest_filter=NetNotifier.SeesDummyInterfaceInPrivateNamespace"});
        // Removed again because the later tests of this process skip themselves while the variable
        // is set.
        unsetenv("VANTOR_TP_IN_NETNS");
        // A skip inside the namespace is passed on as a skip here; otherwise the inner exit status
        // decides the result.
        if (inner.status == test_support::kSkippedTestsExit) VANTOR_SKIP_OR_FAIL() << inner.out;
        EXPECT_EQ(inner.status, 0) << inner.out;
        return;
    }
    // Inside the namespace.
    // A dummy interface; kernels without the dummy driver get an ifb one,
    // which behaves the same way here (starts down, carrier once up).
    std::string kind;
    for (const char* k : {"dummy", "ifb"}) {
        if (test_support::run_program({"ip", "link", "add", "vt0", "type", k}).status == 0) {
            kind = k;
            break;
        }
    }
    if (kind.empty()) VANTOR_SKIP_OR_FAIL() << "no dummy (or ifb) interface can be made in this namespace";
    std::printf("virtual interface type: %s\n", kind.c_str());
    // The trial interface goes before the notifier starts, so that the later add is a change and
    // not part of the starting state.
    test_support::run_program({"ip", "link", "del", "vt0"});
    tp_test::worker_t worker;
    int rc = -1;
    worker.run([&] { rc = kpl::kpl_net_notify_start(&on_change, nullptr, -1); });
    ASSERT_EQ(rc, 0);
    worker.run([&] { rc = kpl::kpl_net_notify_start(&on_change, nullptr, -1); });
    EXPECT_EQ(rc, 4);  // the notification thread runs already
    ASSERT_EQ(test_support::run_program({"ip", "link", "add", "vt0", "type", kind}).status, 0);
    EXPECT_TRUE(wait_change([](const change_t& c) { return names(c.down, "vt0") && (c.bits & 2); }));
    ASSERT_EQ(test_support::run_program({"ip", "link", "set", "vt0", "up"}).status, 0);
    EXPECT_TRUE(wait_change([](const change_t& c) { return names(c.up, "vt0") && (c.bits & 4); }));
    {
        // The next predicate asks just for vt0 in the up list, which the record of the link coming
        // up would satisfy at once. Clearing also drops the creation record, which has the same
        // form as the one awaited for the deletion.
        std::lock_guard<std::mutex> g(g_lock);
        g_changes.clear();
    }
    ASSERT_EQ(test_support::run_program({"ip", "addr", "add", "10.9.8.7/24", "dev", "vt0"}).status, 0);
    EXPECT_TRUE(wait_change([](const change_t& c) { return names(c.up, "vt0"); }));
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_changes.clear();
    }
    ASSERT_EQ(test_support::run_program({"ip", "link", "del", "vt0"}).status, 0);
    EXPECT_TRUE(wait_change([](const change_t& c) { return names(c.down, "vt0") && (c.bits & 2); }));
    worker.run([] { kpl::kpl_net_notify_stop(); });
}

TEST(NetNotifier, FirstCheckReportsNothingAndPollingWorks) {
    if (std::getenv("VANTOR_TP_IN_NETNS")) GTEST_SKIP();
    tp_test::worker_t worker;
    {
        // g_changes is shared by the tests of this process, and a record left over would fail the
        // emptiness check at the end.
        std::lock_guard<std::mutex> g(g_lock);
        g_changes.clear();
    }
    int rc = -1;
    worker.run([&] {
        kpl::net_notifier_t* n = kpl::net_notifier_t::instance();
        // An interval of 0 is refused with 2, and the refusal must not stop the later start with
        // 50 from succeeding.
        EXPECT_EQ(n->start_auto_detect(0, &on_change, nullptr), 2);
        rc = n->check_device_changes(&on_change, nullptr);
        EXPECT_EQ(n->start_auto_detect(50, &on_change, nullptr), 0);
    });
    EXPECT_EQ(rc, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    worker.run([] { kpl::kpl_net_notify_stop(); });
    std::lock_guard<std::mutex> g(g_lock);
    // Covers the explicit check as well as the polling: devices present at the first look must not
    // be reported as having just appeared.
    EXPECT_TRUE(g_changes.empty());
}

}  // namespace

namespace {

// A start from a thread without a base-runtime wrapper leaves no bound
// thread behind: automatic detection then polls instead of answering that
// the notification thread of an earlier caller's thread runs already.
TEST(NetNotifierBinding, AStartWithoutAWrapperForgetsTheEarlierThread) {
    if (std::getenv("VANTOR_TP_IN_NETNS")) GTEST_SKIP();
    tp_test::worker_t worker;
    kpl::net_notifier_t* n = nullptr;
    int rc = -1;
    worker.run([&] {
        n = kpl::net_notifier_t::instance();
        rc = n->start_auto_detect(-1, &on_change, nullptr);
    });
    ASSERT_EQ(rc, 0);
    worker.run([&] { rc = n->start_auto_detect(-1, &on_change, nullptr); });
    EXPECT_EQ(rc, 4);  // bound to the worker, whose notification thread runs
    std::thread plain([&] { rc = n->start_auto_detect(-1, &on_change, nullptr); });
    // The join comes before rc is read, since the plain thread writes it.
    plain.join();
    EXPECT_EQ(rc, 0);  // no bound thread: polling (its timer finds no wheel there)
    worker.run([] { kpl::kpl_net_notify_stop(); });
}

}  // namespace
