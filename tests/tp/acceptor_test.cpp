// A listener that cannot accept for a while (no descriptors left) keeps
// listening and accepts once it can again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/acceptor.h"
#include "tp/h/air_acceptor.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/kernel/thread.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// The lowest descriptor number not in use: with the limit there, no new
// descriptor can be had.
rlim_t lowest_free_fd() {
    rlim_t n = 0;
    while (fcntl(static_cast<int>(n), F_GETFD) != -1) ++n;
    return n;
}

TEST(TcpAcceptor, OutOfDescriptorsDoesNotStopTheListener) {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    worker.run([&] {
        acc.reset(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        EXPECT_EQ(acc->listen(sink.get(), 5), 0);
    });
    for (int i = 0; i < 5000 && acc->context()->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string port = std::to_string(acc->context()->m_port);
    const char* k_client = R"(
import socket, sys, time
time.sleep(float(sys.argv[2]))
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("connected")
time.sleep(2)
)";
    // One connection first: the paths that the sanitizers check by type are
    // known before descriptors run out (their check needs descriptors).
    test_support::child_process first = test_support::start_python(k_client, {port, "0"});
    std::string line;
    first.read_line(line);
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return !e.empty(); }, 5000));
    const uint32_t backoffs_before = kpl::tcp_acceptor_t::total_backoffs();
    test_support::child_process second = test_support::start_python(k_client, {port, "0.3"});
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    second.read_line(line);
    for (int i = 0; i < 500 && kpl::tcp_acceptor_t::total_backoffs() == backoffs_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t backoffs = kpl::tcp_acceptor_t::total_backoffs() - backoffs_before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(line, "connected");
    EXPECT_GE(backoffs, 1u);  // the accept failed for want of a descriptor
    EXPECT_TRUE(sink->wait_for([](const ev& e) { return e.size() >= 2 && e[1].kind == sink_event_t::connect; }, 5000));
    EXPECT_EQ(sink->events().back().reason, 0);
    worker.run([&] {
        acc->close(0);
        acc.reset();
        sink->close_sockets();
    });
}

// An acceptor made without a network thread serves on the calling thread,
// which it registers with the thread manager when it is not registered yet;
// a second acceptor on that thread finds it and registers nothing more.
TEST(Acceptor, WithoutNetworkThreadRegistersTheCallingThread) {
    kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    kpl::thread_wrapper_t* before = nullptr;
    kpl::thread_wrapper_t* first = nullptr;
    size_t registered_after_first = 0, registered_after_second = 0;
    std::thread caller([&] {
        const uint32_t me = compat::current_thread_id();
        before = mgr->find_wrapper(me);
        auto a = kpl::make_ref<kpl::tcp_acceptor_t>(nullptr, nullptr, nullptr, nullptr);
        first = mgr->find_wrapper(me);
        registered_after_first = mgr->registered().size();
        auto b = kpl::make_ref<kpl::udp_acceptor_t>(nullptr, nullptr, nullptr, nullptr);
        registered_after_second = mgr->registered().size();
        EXPECT_EQ(mgr->find_wrapper(me), first);
        if (first) mgr->detach_wrapper(first);
    });
    caller.join();
    EXPECT_EQ(before, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(registered_after_second, registered_after_first);
}

}  // namespace
