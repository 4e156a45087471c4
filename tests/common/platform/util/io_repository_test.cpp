#include "common/platform/util/h/io_repository.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/timer.h"
#include "compat/clock/clock.h"
#include "compat/kernel/event.h"
#include "tests/support/own_threads.h"

namespace {

// Records which handler operation saw which key.
struct recording_io : kpl::io_t {
    int on_read(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override { return log('r', k); }
    int on_write(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override { return log('w', k); }
    int on_other(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override { return log('o', k); }
    int on_close(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override { return log('c', k); }
    int log(char op, kpl::io_key_t k) {
        calls.push_back({op, k});
        return 0;
    }
    std::vector<std::pair<char, kpl::io_key_t>> calls;
};

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void make_readable() { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
    kpl::io_key_t key() const { return static_cast<kpl::io_key_t>(fd[0]); }
};

// Takes the byte that made the socket readable, so that it is served once.
struct draining_io : kpl::io_t {
    int on_read(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override {
        char c;
        while (::recv(static_cast<int>(k), &c, 1, MSG_DONTWAIT) == 1) {
        }
        turn.push_back(k);
        return 0;
    }
    int on_write(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override {
        writes.push_back(k);
        return 0;
    }
    std::vector<kpl::io_key_t> turn, writes;
};

// Raises the soft descriptor limit to the hard one for this process.
void raise_descriptor_limit() {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// Thousands of sockets in one loop: every one is watched (no 65th socket is
// refused or left out), the ready ones are all served, each turn in
// registration order, and a wait with more ready than one turn takes leaves
// the rest for the next turns.
TEST(Select, ThousandsOfSocketsAreWatchedAndEveryReadyOneIsServed) {
    raise_descriptor_limit();
    constexpr int n = 3000;
    kpl::select_t repo(nullptr);
    draining_io io;
    std::vector<std::unique_ptr<socket_pair>> pairs;
    std::map<kpl::io_key_t, int> index_of;
    for (int i = 0; i < n; ++i) {
        pairs.push_back(std::make_unique<socket_pair>());
        ASSERT_GE(pairs.back()->fd[0], 0) << i;
        ASSERT_EQ(repo.add(pairs.back()->key(), {kpl::io_read | kpl::io_close, &io}), 0) << i;
        index_of[pairs.back()->key()] = i;
    }
    socket_pair writer, idle;
    ASSERT_EQ(repo.add(writer.key(), {kpl::io_write, &io}), 0);
    ASSERT_EQ(repo.add(idle.key(), {kpl::io_read, nullptr}), 0);  // no handler: watched in no direction
    EXPECT_EQ(repo.reading(), uint32_t(n));
    EXPECT_EQ(repo.writing(), 1u);
    EXPECT_EQ(repo.registered(), uint32_t(n + 2));
    EXPECT_EQ(repo.change_mask(12345, kpl::io_read), 5);

    // Nothing readable: only the writer.
    EXPECT_EQ(repo.poll_once(0), 1);
    EXPECT_TRUE(io.turn.empty());
    ASSERT_EQ(io.writes.size(), 1u);
    ASSERT_EQ(repo.change_mask(writer.key(), kpl::io_close), 0);
    EXPECT_EQ(repo.writing(), 0u);

    // The last one registered alone, then every second one, far more than
    // one turn takes.
    pairs.back()->make_readable();
    idle.make_readable();
    EXPECT_EQ(repo.poll_once(0), 1);
    ASSERT_EQ(io.turn.size(), 1u);
    EXPECT_EQ(io.turn[0], pairs.back()->key());
    std::set<kpl::io_key_t> expected;
    for (int i = 0; i < n; i += 2) {
        pairs[i]->make_readable();
        expected.insert(pairs[i]->key());
    }
    std::set<kpl::io_key_t> served;
    int turns = 0;
    for (; turns < 10 && served.size() < expected.size(); ++turns) {
        io.turn.clear();
        const int ready = repo.poll_once(0);
        EXPECT_LE(ready, int(kpl::select_t::max_ready_per_turn));
        ASSERT_EQ(size_t(ready), io.turn.size());
        for (size_t k = 1; k < io.turn.size(); ++k)
            EXPECT_LT(index_of[io.turn[k - 1]], index_of[io.turn[k]]) << "turn " << turns << " out of order at " << k;
        for (auto k : io.turn) EXPECT_TRUE(served.insert(k).second) << "served twice: " << k;
    }
    EXPECT_EQ(served, expected);
    EXPECT_GE(turns, int((expected.size() + kpl::select_t::max_ready_per_turn - 1) / kpl::select_t::max_ready_per_turn));
    io.turn.clear();
    EXPECT_EQ(repo.poll_once(0), 0);

    // A removed entry is no longer served; revived, it keeps its place
    // before those registered after it.
    repo.remove(pairs[10]->key());
    EXPECT_EQ(repo.reading(), uint32_t(n - 1));
    pairs[10]->make_readable();
    EXPECT_EQ(repo.poll_once(0), 0);
    ASSERT_EQ(repo.add(pairs[10]->key(), {kpl::io_read, &io}), 0);
    EXPECT_EQ(repo.add(pairs[10]->key(), {kpl::io_read, &io}), 2);
    pairs[11]->make_readable();
    pairs[9]->make_readable();
    repo.purge();
    EXPECT_EQ(repo.entry_count(), size_t(n + 2));
    EXPECT_EQ(repo.poll_once(0), 3);
    EXPECT_EQ(io.turn, (std::vector<kpl::io_key_t>{pairs[9]->key(), pairs[10]->key(), pairs[11]->key()}));

    // Removed and purged: gone for good, and the descriptor number may come
    // back as another socket.
    const int old_fd = pairs[5]->fd[0];
    repo.remove(pairs[5]->key());
    repo.purge();
    EXPECT_EQ(repo.entry_count(), size_t(n + 1));
    pairs[5].reset();
    socket_pair reused;  // takes the lowest free number, the one just closed
    EXPECT_EQ(reused.fd[0], old_fd);
    ASSERT_EQ(repo.add(reused.key(), {kpl::io_read, &io}), 0);
    reused.make_readable();
    io.turn.clear();
    EXPECT_EQ(repo.poll_once(0), 1);
    EXPECT_EQ(io.turn, std::vector<kpl::io_key_t>{reused.key()});
}

// A socket closed while still registered leaves the kernel's set by itself;
// removed afterwards and its number taken by a new socket, the new one is
// watched.
TEST(Select, ASocketClosedBeforeItsRemoveDoesNotHideItsSuccessor) {
    kpl::select_t repo(nullptr);
    draining_io io;
    auto first = std::make_unique<socket_pair>();
    const int fd = first->fd[0];
    ASSERT_EQ(repo.add(first->key(), {kpl::io_read, &io}), 0);
    first.reset();
    repo.remove(static_cast<kpl::io_key_t>(fd));
    socket_pair next;
    ASSERT_EQ(next.fd[0], fd);
    ASSERT_EQ(repo.add(next.key(), {kpl::io_read, &io}), 0);  // revived before any purge
    next.make_readable();
    EXPECT_EQ(repo.poll_once(0), 1);
    EXPECT_EQ(io.turn, std::vector<kpl::io_key_t>{next.key()});
}

TEST(Select, AddRemoveReviveAndModify) {
    kpl::select_t repo(nullptr);
    recording_io a, b;
    socket_pair p1, p2, p3;
    ASSERT_EQ(repo.add(p1.key(), {kpl::io_read, &a}), 0);
    ASSERT_EQ(repo.add(p2.key(), {kpl::io_read, &a}), 0);
    ASSERT_EQ(repo.add(p3.key(), {kpl::io_read, &a}), 0);
    EXPECT_EQ(repo.add(p2.key(), {kpl::io_write, &b}), 2);  // live: unchanged
    repo.remove(p2.key());
    repo.remove(p2.key());                  // already removed
    repo.remove(kpl::invalid_io_key);       // ignored
    repo.remove(12345);                     // not registered
    EXPECT_EQ(repo.registered(), 2u);
    ASSERT_EQ(repo.add(p2.key(), {kpl::io_read, &b}), 0);  // revived in place, before any purge
    EXPECT_EQ(repo.registered(), 3u);
    repo.purge();
    EXPECT_EQ(repo.entry_count(), 3u);
    for (auto* p : {&p1, &p2, &p3}) p->make_readable();
    repo.poll_once(0);
    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[0].second, p1.key());
    EXPECT_EQ(a.calls[1].second, p3.key());
    ASSERT_EQ(b.calls.size(), 1u);  // the revived entry kept its place and took the new handler
    EXPECT_EQ(b.calls[0].second, p2.key());

    // A read event for an entry whose mask no longer asks for reading.
    repo.modify(p1.key(), kpl::io_close);
    a.calls.clear();
    repo.dispatch(p1.key(), kpl::io_read, kpl::io_close, &a);
    EXPECT_EQ(a.calls.back().first, 'o');
}

TEST(Select, DispatchByEventAndMask) {
    kpl::select_t repo(nullptr);
    recording_io io;
    struct {
        uint32_t event, mask;
        char op;
    } cases[] = {
        {kpl::io_read, kpl::io_read, 'r'},    {kpl::io_read, kpl::io_accept, 'o'},
        {kpl::io_read, 0x80000005, 'r'},      {kpl::io_write, kpl::io_write, 'w'},
        {kpl::io_close, kpl::io_close, 'c'},  {kpl::io_close, kpl::io_connect, 'o'},
        {kpl::io_write, kpl::io_connect, 'o'},
    };
    for (const auto& c : cases) {
        io.calls.clear();
        repo.dispatch(7, c.event, c.mask, &io);
        ASSERT_EQ(io.calls.size(), 1u);
        EXPECT_EQ(io.calls[0].first, c.op) << c.event << " " << c.mask;
    }
}

int nonblocking_tcp() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback port where nobody listens.
uint16_t closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

TEST(Select, AFailedConnectIsReportedAsAFailureNeverAsWritable) {
    constexpr uint32_t mask = kpl::io_connect | kpl::io_write | kpl::io_close;
    // Refused.
    {
        kpl::select_t repo(nullptr);
        recording_io io;
        const int s = nonblocking_tcp();
        sockaddr_in to = loopback(closed_port());
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_EQ(repo.add(static_cast<kpl::io_key_t>(s), {mask, &io}), 0);
        while (io.calls.empty()) repo.poll_once(1000);
        EXPECT_EQ(io.calls[0].first, 'c');
        // Registered only for the connect, the failure reaches on_other.
        kpl::select_t repo2(nullptr);
        recording_io io2;
        ASSERT_EQ(repo2.add(static_cast<kpl::io_key_t>(s), {kpl::io_connect, &io2}), 0);
        while (io2.calls.empty()) repo2.poll_once(1000);
        EXPECT_EQ(io2.calls[0].first, 'o');
        ::close(s);
    }
    // Accepted.
    {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(l, 1), 0);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        kpl::select_t repo(nullptr);
        recording_io io;
        const int s = nonblocking_tcp();
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_EQ(repo.add(static_cast<kpl::io_key_t>(s), {mask, &io}), 0);
        while (io.calls.empty()) repo.poll_once(1000);
        EXPECT_EQ(io.calls[0].first, 'w');
        ::close(s);
        ::close(l);
    }
}

TEST(Events, SixtyFourHandlesLowestReadyFirst) {
    kpl::events_t repo(nullptr);
    recording_io io;
    std::vector<std::unique_ptr<compat::event>> events;
    for (int i = 0; i < 65; ++i) events.push_back(std::make_unique<compat::event>(compat::reset_mode::automatic, false));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(repo.add(kpl::key_of(events[i].get()), {kpl::io_read, &io}), 0);
    EXPECT_EQ(repo.add(kpl::key_of(events[64].get()), {kpl::io_read, &io}), 8);
    EXPECT_EQ(repo.count(), 64u);
    events[40]->set();
    events[5]->set();
    events[63]->set();
    EXPECT_EQ(repo.wait_once(0), 5);
    EXPECT_EQ(repo.wait_once(0), 40);
    EXPECT_EQ(repo.wait_once(0), 63);
    EXPECT_EQ(repo.wait_once(0), -1);
    ASSERT_EQ(io.calls.size(), 3u);
    EXPECT_EQ(io.calls[0], std::make_pair('r', kpl::key_of(events[5].get())));

    // Removing a middle handle keeps the order of the others.
    repo.remove(kpl::key_of(events[10].get()));
    repo.remove(kpl::key_of(events[64].get()));  // not held: nothing
    EXPECT_EQ(repo.count(), 63u);
    events[11]->set();
    EXPECT_EQ(repo.wait_once(0), 10);  // event 11 moved down one place
    EXPECT_EQ(io.calls.back().second, kpl::key_of(events[11].get()));
    EXPECT_EQ(repo.add(kpl::key_of(events[64].get()), {kpl::io_write, &io}), 0);
    events[64]->set();
    EXPECT_EQ(repo.wait_once(0), 63);
    EXPECT_EQ(io.calls.back().first, 'w');
}

TEST(Notifier, SocketNotifierTokens) {
    kpl::notifier_sock_t n;
    ASSERT_TRUE(n.is_valid());
    EXPECT_EQ(n.open(), 10);
    EXPECT_EQ(n.wait(0, false), 16);
    EXPECT_EQ(n.notify(), 0);
    EXPECT_EQ(n.notify(), 0);
    EXPECT_EQ(n.wait(0, true), 0);  // kept
    EXPECT_EQ(n.wait(0, false), 0);
    EXPECT_EQ(n.wait(0, false), 0);
    EXPECT_EQ(n.wait(0, false), 16);
    n.close();
    EXPECT_FALSE(n.is_valid());
    EXPECT_EQ(n.notify(), 9);
    EXPECT_EQ(n.wait(0, false), 9);
    EXPECT_EQ(n.open(), 0);
    EXPECT_TRUE(n.is_valid());
}

TEST(Notifier, OpenAcceptsOnlyItsOwnSocket) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 5), 0);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // A stranger gets in first.
    const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int own = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in own_name{};
    len = sizeof own_name;
    ::getsockname(own, reinterpret_cast<sockaddr*>(&own_name), &len);
    fcntl(l, F_SETFL, fcntl(l, F_GETFL) | O_NONBLOCK);
    const int accepted = kpl::accept_connection_from(l, own_name, 200);
    ASSERT_GE(accepted, 0);
    sockaddr_in peer{};
    len = sizeof peer;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(peer.sin_port, own_name.sin_port);
    char c = 0;
    EXPECT_EQ(::recv(stranger, &c, 1, 0), 0);  // turned away
    // Nobody else is waiting: no socket.
    EXPECT_EQ(kpl::accept_connection_from(l, own_name, 20), -1);
    for (int fd : {l, stranger, own, accepted}) ::close(fd);
}

TEST(Notifier, NotifyWakesALoopWaitingWithoutLimit) {
    {
        kpl::select_t repo(nullptr);
        kpl::notifier_sock_t n;
        kpl::notifier_handler_t h(&repo, &n);
        EXPECT_EQ(repo.registered(), 1u);
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n.notify();
        });
        EXPECT_EQ(repo.poll_once(0xFFFFFFFF), 1);  // would never return otherwise
        waker.join();
        EXPECT_EQ(repo.poll_once(0), 0);  // the handler consumed the token
    }
    {
        // The network thread's notifier: notifies that came meanwhile cost
        // one wake-up.
        kpl::select_t repo(nullptr);
        kpl::notifier_eventfd_t n;
        EXPECT_TRUE(n.is_valid());
        EXPECT_EQ(n.open(), 10);
        kpl::notifier_handler_t h(&repo, &n);
        EXPECT_EQ(repo.registered(), 1u);
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n.notify();
        });
        EXPECT_EQ(repo.poll_once(0xFFFFFFFF), 1);
        waker.join();
        EXPECT_EQ(repo.poll_once(0), 0);
        EXPECT_EQ(n.notify(), 0);
        EXPECT_EQ(n.notify(), 0);
        EXPECT_EQ(n.wait(0, true), 0);  // kept
        EXPECT_EQ(repo.poll_once(0), 1);
        EXPECT_EQ(repo.poll_once(0), 0);  // both taken by one read
        EXPECT_EQ(n.wait(0, false), 16);
        EXPECT_EQ(n.pulse(true), 0);
        EXPECT_EQ(n.wait(0, false), 16);
        n.close();
        EXPECT_EQ(n.notify(), 9);
    }
    {
        kpl::events_t repo(nullptr);
        kpl::notifier_event_t n(false);
        kpl::notifier_handler_t h(&repo, &n);
        EXPECT_EQ(repo.count(), 1u);
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n.notify();
        });
        EXPECT_EQ(repo.wait_once(0xFFFFFFFF), 0);
        waker.join();
        EXPECT_EQ(repo.wait_once(0), -1);
    }
}

TEST(Notifier, BrokenSocketNotifierIsRebuiltInPlace) {
    kpl::select_t repo(nullptr);
    kpl::notifier_sock_t n;
    kpl::notifier_handler_t h(&repo, &n);
    const kpl::io_key_t old_key = n.handle();
    // Break it: the peer of the read end goes away, so the read end reports
    // end of stream.
    ::shutdown(static_cast<int>(old_key), SHUT_RDWR);
    EXPECT_EQ(h.on_read(old_key, kpl::io_read, &repo), 0);
    EXPECT_TRUE(n.is_valid());
    EXPECT_EQ(repo.registered(), 1u);
    n.notify();
    EXPECT_EQ(repo.poll_once(1000), 1);
}

// The loops of real threads, woken by deliveries.
class LoopThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kpl::util_init(); }
    static void TearDownTestSuite() { kpl::util_uninit(); }
};

TEST_F(LoopThreads, SelectAndEventLoopsProcessDeliveries) {
    auto* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    auto* net = mgr->create(0x1000001, 8192, kpl::thread_type_network, true, "t.network", kpl::thread_link_all);
    auto* ev = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "t.events", kpl::thread_link_all);
    ASSERT_NE(net, nullptr);
    ASSERT_NE(ev, nullptr);
    ASSERT_NE(net->io_engine(), nullptr);
    EXPECT_EQ(net->set_wait_interval(1000), 0);
    EXPECT_EQ(ev->set_wait_interval(1000), 0);
    std::atomic<int> gone{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(kpl::thread_wrapper_t::post_msg(net, new base_test::probe_msg({}, &gone)), 0);
        ASSERT_EQ(kpl::thread_wrapper_t::post_msg(ev, new base_test::probe_msg({}, &gone)), 0);
    }
    EXPECT_EQ(gone.load(), 40);
    EXPECT_EQ(net->stop(), 0);
    EXPECT_EQ(ev->stop(), 0);
    EXPECT_EQ(base_test::threads_named("t.network"), 0);
    EXPECT_EQ(base_test::threads_named("t.events"), 0);
    kpl::util_run_default();
}

// An idle loop with no timer waits without limit: only a delivery wakes it.
// Each message is pushed while the thread is asleep (or falling asleep), from
// one writer and from eight at once; every one is handled. A lost wake-up
// would leave a message queued for good and the wait below would fail.
TEST_F(LoopThreads, AMessagePushedToAnIdleThreadWithoutTimersIsHandled) {
    auto* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    struct kind_t {
        uint32_t flags;
        uint32_t type;
        bool timers;
        const char* name;
    };
    const kind_t kinds[] = {{0x1000001, kpl::thread_type_network, true, "t.idle.net"},
                            {0x1000002, kpl::thread_type_worker, true, "t.idle.ev"},
                            {0x1000002, kpl::thread_type_worker, false, "t.idle.nt"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        auto* t = mgr->create(k.flags, 8192, k.type, k.timers, k.name, kpl::thread_link_all);
        ASSERT_NE(t, nullptr);
        // Its loop has nothing to wake up for on its own.
        std::atomic<uint32_t> wait_ms{0};
        ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] {
                      wait_ms = t->io_engine()->idle_wait_ms(0);
                  })),
                  0);
        EXPECT_EQ(wait_ms.load(), 0xFFFFFFFFu);

        // One writer from outside the runtime (the own queue), one message
        // at a time, each pushed once the previous was handled.
        std::atomic<int> handled{0};
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(kpl::thread_wrapper_t::push_msg(t, new base_test::probe_msg([&] { ++handled; })), 0);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (handled.load() != i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            ASSERT_EQ(handled.load(), i + 1) << "message " << i << " was never handled";
        }
        // Eight writers at once, in rounds that let the thread fall asleep.
        handled = 0;
        for (int round = 0; round < 20; ++round) {
            std::vector<std::thread> writers;
            for (int w = 0; w < 8; ++w)
                writers.emplace_back([&] {
                    for (int j = 0; j < 4; ++j)
                        while (kpl::thread_wrapper_t::push_msg(t, new base_test::probe_msg([&] { ++handled; })) != 0)
                            std::this_thread::yield();
                });
            for (auto& w : writers) w.join();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (handled.load() != (round + 1) * 32 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ASSERT_EQ(handled.load(), (round + 1) * 32) << "round " << round;
        }
        EXPECT_EQ(t->stop(), 0);
    }
    kpl::util_run_default();
}

// Voluntary context switches of this process's thread named `name` (0 when
// there is none).
uint64_t switches_of_thread(const std::string& name) {
    uint64_t n = 0;
    for (const test_support::own_thread_t& t : test_support::own_threads()) {
        if (t.name != name) continue;
        std::ifstream status(t.dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    return n;
}

// A socket loop that watches no socket at all (its wake-up's registration
// gone) still sleeps until a wake-up: left idle it hardly wakes (a loop that
// slept on a short period instead would wake 10 to 100 times over the idle
// stretch), a socket registered by a message is then watched, and its data
// is served.
TEST_F(LoopThreads, ASocketLoopWatchingNoSocketSleepsUntilWokenAndServesANewSocket) {
    auto* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    auto* t = mgr->create(0x1000001, 8192, kpl::thread_type_network, true, "t.nosock", kpl::thread_link_all);
    ASSERT_NE(t, nullptr);
    auto* repo = dynamic_cast<kpl::select_t*>(t->io_engine());
    ASSERT_NE(repo, nullptr);
    std::atomic<size_t> watched{99};
    ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] {
                  repo->remove(t->notifier()->handle());
                  repo->purge();
                  watched = repo->entry_count();
              })),
              0);
    EXPECT_EQ(watched.load(), 0u);

    const uint64_t before = switches_of_thread("t.nosock");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t idle_wakes = switches_of_thread("t.nosock") - before;
    EXPECT_LE(idle_wakes, 3u) << "the loop woke while it had nothing to do";

    struct counting_io : kpl::io_t {
        int on_read(kpl::io_key_t k, uint32_t, kpl::io_repo_t*) override {
            char c;
            while (::read(static_cast<int>(k), &c, 1) == 1) ++bytes;
            return 0;
        }
        std::atomic<int> bytes{0};
    } handler;
    socket_pair sp;
    ASSERT_EQ(fcntl(sp.fd[0], F_SETFL, O_NONBLOCK), 0);
    std::atomic<int> added{-1};
    ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] {
                  added = repo->add(sp.key(), kpl::io_registration_t{kpl::io_read, &handler});
              })),
              0);
    EXPECT_EQ(added.load(), 0);
    for (int i = 1; i <= 3; ++i) {
        sp.make_readable();
        base_test::wait_until([&] { return handler.bytes.load() == i; });
    }
    ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] { repo->remove(sp.key()); })), 0);
    EXPECT_EQ(t->stop(), 0);
    kpl::util_run_default();
}

// A timer armed on an idle loop fires when it is due, on the real clock and
// on a test clock that moves in steps.
TEST_F(LoopThreads, AnIdleLoopWakesForItsNextTimer) {
    auto* mgr = kpl::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    for (uint32_t flags : {0x1000001u, 0x1000002u}) {
        SCOPED_TRACE(flags);
        auto* t = mgr->create(flags, 8192, kpl::thread_type_worker, true, "t.timers", kpl::thread_link_all);
        ASSERT_NE(t, nullptr);
        struct sink_t : kpl::timer_sink_it {
            void timer_work(kpl::timer_it*) override { ++fired; }
            std::atomic<int> fired{0};
        } sink;
        kpl::timer_elem_t real(0), manual(1);  // bound to the thread that arms them
        ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] { real.set(&sink, 30, 1, true); })), 0);
        base_test::wait_until([&] { return sink.fired.load() == 1; });
        {
            compat::manual_clock clk(kpl::get_ticks64() + 1000);
            compat::scoped_clock_source use(clk);
            ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg([&] { manual.set(&sink, 2000, 1, true); })),
                      0);
            for (int step = 0; step < 4; ++step) {
                EXPECT_EQ(sink.fired.load(), 1);
                clk.advance_ms(500);
                ASSERT_EQ(kpl::thread_wrapper_t::post_msg(t, new base_test::probe_msg()), 0);  // it looked at the clock
            }
            base_test::wait_until([&] { return sink.fired.load() == 2; });
        }
        EXPECT_EQ(t->stop(), 0);
    }
    kpl::util_run_default();
}

}  // namespace

namespace {

TEST(Pipe, PipeAndPipeNotifier) {
    kpl::pipe_t p;
    EXPECT_EQ(p.read1(), 6);
    ASSERT_EQ(p.create(), 0);
    EXPECT_EQ(p.create(), 10);
    EXPECT_EQ(p.write1(), 1);
    EXPECT_EQ(p.read1(), 1);
    EXPECT_EQ(p.read1(), 0);  // nothing there, and no blocking
    const int fd = p.read_end();
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // not inherited by children

    kpl::notifier_pipe_t n;
    EXPECT_EQ(n.wait(0, false), 16);
    n.notify();
    n.notify();
    EXPECT_EQ(n.wait(0, true), 0);
    EXPECT_EQ(n.wait(0, false), 0);
    EXPECT_EQ(n.wait(0, false), 0);
    EXPECT_EQ(n.wait(0, false), 16);
    n.pulse(true);  // the token stays until reset
    EXPECT_EQ(n.reset(), 0);
    EXPECT_EQ(n.wait(0, false), 16);
}

TEST(Pipe, HandlerRegistersBothEnds) {
    kpl::select_t repo(nullptr);
    {
        kpl::pipe_handler_t h(&repo);
        EXPECT_EQ(repo.registered(), 2u);
        EXPECT_EQ(repo.poll_once(0), 1);  // the write end is writable: one byte written
        EXPECT_EQ(repo.poll_once(0), 2);  // now the read end too
    }
    EXPECT_EQ(repo.registered(), 0u);
}

}  // namespace
