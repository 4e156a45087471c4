// The network thread with far more sockets than a 64-socket wait could
// watch: fifteen hundred accepted connections at once, each one still
// served (data from the first and the last accepted, a close from one in
// the middle), and new peers still accepted beside them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/tp/tp_support.h"
#include "tp/h/air_acceptor.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// kernel completes the handshake, so success does not yet mean that the acceptor has taken the
// connection.
int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

size_t count_of(const ev& e, sink_event_t::kind_t k) {
    size_t n = 0;
    for (const auto& x : e) n += x.kind == k ? 1 : 0;
    return n;
}

// The text must lie within the bytes of one event; a message split over two events would not be
// found.
bool has_data(const ev& e, const std::string& text) {
    for (const auto& x : e)
        if (x.kind == sink_event_t::data && x.bytes.find(text) != std::string::npos) return true;
    return false;
}

TEST(NetworkThread, FifteenHundredConnectionsAreAllServed) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // A process may raise its soft limit up to the hard one without privileges.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // Both ends of each connection live in this process: 2 * 1500 = 3000 descriptors, plus those
    // of the worker and the test itself.
    ASSERT_GE(lim.rlim_cur, rlim_t(4000)) << "the hard descriptor limit is too low for this test";

    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    worker.run([&] {
        // Port 0 lets the system choose a free port, which the loop below waits to see in the
        // context, for about five seconds at least.
        acc.reset(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        EXPECT_EQ(acc->listen(sink.get(), 128), 0);
    });
    for (int i = 0; i < 5000 && acc->context()->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint16_t port = uint16_t(acc->context()->m_port);
    ASSERT_NE(port, 0);

    constexpr size_t n = 1500;
    std::vector<int> clients;
    for (size_t i = 0; i < n; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    ASSERT_TRUE(sink->wait_for([&](const ev& e) { return count_of(e, sink_event_t::connect) == n; }, 30000))
        << count_of(sink->events(), sink_event_t::connect) << " of " << n << " accepted";

    ASSERT_EQ(::send(clients.back(), "from the last", 13, MSG_NOSIGNAL), 13);
    ASSERT_EQ(::send(clients.front(), "from the first", 14, MSG_NOSIGNAL), 14);
    EXPECT_TRUE(sink->wait_for([](const ev& e) { return has_data(e, "from the last") && has_data(e, "from the first"); },
                               10000));
    ::close(clients[n / 2]);
    // The number is free for reuse from here on, and the late peer may well get it, so the cleanup
    // loop must not close it again.
    clients[n / 2] = -1;
    EXPECT_TRUE(sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::close) == 1; }, 10000));

    // One more peer beside them all.
    const int late = connect_to(port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(::send(late, "late", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(sink->wait_for([](const ev& e) { return has_data(e, "late"); }, 10000));
    ::close(late);

    for (int fd : clients)
        if (fd >= 0) ::close(fd);
    // The acceptor was created on the worker, so it is closed and released there too, before the
    // sink gives up the accepted sockets.
    worker.run([&] {
        acc->close(0);
        acc.reset();
        sink->close_sockets();
    });
}

}  // namespace
