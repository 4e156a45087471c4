// Packet sockets over HTTP tunnels through the socket stack on loopback: our
// packet client over a CONNECT tunnel (HTTPT) or a dual tunnel (HTTPDT)
// against our listener of the same endpoint type, data both ways and the
// close reaching the other side. In reliable mode the client talks through
// a TCP forwarder that drops every connection on cue: the client reconnects
// through the same tunnel (or the pair connects both legs again), resumes
// its channel, and what was sent before, during and after the gap arrives
// in order once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/http_tunnel_pair.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Counts the events of kind `k`. A negative `reason` matches any reason, while 0 is a real filter:
// `count_of(e, send, 0)` leaves out a send event that carries 509 or 510.
size_t count_of(const ev& e, sink_event_t::kind_t k, int reason = -1) {
    size_t n = 0;
    for (const auto& x : e) n += x.kind == k && (reason < 0 || x.reason == reason);
    return n;
}

// Glues the bytes of the data events together in arrival order and ignores how they were split
// into events. Comparing the result with what was sent catches a lost, repeated or swapped
// message.
std::string joined(const ev& e) {
    std::string all;
    for (const auto& x : e)
        if (x.kind == sink_event_t::data) all += x.bytes;
    return all;
}

// Forwards every connection on its port to 127.0.0.1:target; cut() ends
// every connection it carries while it keeps accepting new ones.
class tcp_forwarder_t {
public:
    // Listens on a loopback port chosen by the system, then starts the thread that does all the
    // forwarding. `port()` is usable as soon as the constructor returns, and clients may connect
    // from `listen()` on, since the backlog holds them until the loop accepts.
    explicit tcp_forwarder_t(uint16_t target) : target_(target) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)!::listen(listen_fd_, 16);
        // `getsockname` reads this length and writes it back. The call is needed because the bind
        // asked for port 0, so the real port is known only afterwards.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe(wake_);
        // Started last, because `loop()` uses the listening descriptor and the pipe. The atomics
        // and `pairs_` are declared after `thread_` but are already built by now, as the thread
        // starts in the body and not in the initializer list.
        thread_ = std::thread([this] { loop(); });
    }
    ~tcp_forwarder_t() {
        // The flag is set before the byte is written, so the loop sees it once the byte has woken
        // its endless `poll`. Joining comes before the closes: until then the thread may still use
        // `pairs_` and the descriptors.
        stop_ = true;
        const char b = 'x';
        (void)!::write(wake_[1], &b, 1);
        thread_.join();
        for (auto& p : pairs_) {
            ::close(p.first);
            ::close(p.second);
        }
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t port() const { return port_; }
    size_t accepted() const { return accepted_; }
    void cut() {
        // Handshake with the forwarder thread: set the flag, wake the poll, wait until the thread
        // clears the flag. When this returns, the pairs carried so far are closed. The thread must
        // be running, or the wait does not end.
        cut_ = true;
        const char b = 'c';
        (void)!::write(wake_[1], &b, 1);
        while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    void loop() {
        while (!stop_) {
            // Rebuilt in each round with a fixed layout: slot 0 is the listener, slot 1 the wake
            // pipe, and pair i sits in slots 2+2i and 3+2i. With two pairs, the second one uses
            // slots 4 and 5.
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (auto& p : pairs_) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            // No timeout, so a change of `stop_` or `cut_` is noticed only with a byte in the
            // pipe. A failed poll, such as one interrupted by a signal, starts a new round.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents) {
                // Drains the pipe; otherwise it would stay readable and the loop would spin. The
                // byte's value is not looked at, the flags say what to do.
                char b[16];
                (void)!::read(wake_[0], b, sizeof b);
            }
            if (cut_) {
                for (auto& p : pairs_) {
                    ::close(p.first);
                    ::close(p.second);
                }
                // The list is emptied before `cut_` is cleared, because clearing it releases the
                // caller of `cut()`.
                pairs_.clear();
                cut_ = false;
                // The poll results describe pairs that no longer exist, so a new round begins. A
                // connection still waiting in the backlog is accepted there and survives the cut.
                continue;
            }
            // `fds` covers the pairs known before the poll. New ones join only through
            // `accept_one()` at the end of the round, so the slot arithmetic below stays valid.
            const size_t polled = pairs_.size();
            std::vector<size_t> dead;
            for (size_t i = 0; i < polled; ++i) {
                const auto& a = fds[2 + 2 * i];
                const auto& b = fds[3 + 2 * i];
                bool ok = true;
                // Any revents count, also a hangup or error that was not asked for: the read in
                // `pump` then finds the end or the failure. Once one direction fails, the other is
                // skipped and both sockets go, so a half-closed connection is not kept.
                if (a.revents) ok = pump(pairs_[i].first, pairs_[i].second);
                if (ok && b.revents) ok = pump(pairs_[i].second, pairs_[i].first);
                if (!ok) dead.push_back(i);
            }
            // Erased from the highest index down, so the remaining indexes stay right. For dead
            // pairs 0 and 2, erasing 0 first would move pair 2 to index 1.
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                ::close(pairs_[*it].first);
                ::close(pairs_[*it].second);
                pairs_.erase(pairs_.begin() + static_cast<long>(*it));
            }
            if (fds[0].revents & POLLIN) accept_one();
        }
    }
    // Opens the second half towards the target before the pair is stored. If the target refuses,
    // the client's side is closed as well and nothing is counted.
    void accept_one() {
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(c);
            ::close(s);
            return;
        }
        pairs_.emplace_back(c, s);
        // Counts connections that reached the target, including those cut later. The tests read it
        // from another thread to tell how many times the client has connected, hence the atomic.
        ++accepted_;
    }
    // Moves one chunk of up to 65536 bytes. False means that this pair is finished: the reader's
    // side ended or failed, or the write did.
    static bool pump(int from, int to) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        // A write may take fewer bytes than offered, so the rest is offered again from `off`;
        // leaving here early would drop bytes from the middle of the stream.
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return false;
            off += w;
        }
        return true;
    }

    uint16_t target_;
    int listen_fd_ = -1;
    // Read end and write end of the pipe that wakes the poll for a cut or for the shutdown.
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Set by `cut()` and cleared by the forwarder thread, which makes it both the request and the
    // acknowledgement.
    std::atomic<bool> cut_{false};
    std::atomic<size_t> accepted_{0};
    std::vector<std::pair<int, int>> pairs_;  // forwarder thread only
};

// Fixture with a listener and a client in one process, each reporting to its own sink. Socket
// calls go through `worker`, while the test thread waits on the sinks. The worker is declared
// first and so is destroyed last, after the sockets and sinks.
struct pkg_over_tunnel : ::testing::TestWithParam<const char*> {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> server_sink{new recording_sink_t()};
    ref_auto_ptr<recording_sink_t> client_sink{new recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> listener;
    ref_auto_ptr<kpl::async_socket_it> client;
    uint16_t port = 0;

    void SetUp() override { tp_test::ensure_runtime(); }
    void TearDown() override {
        // Runs after failed tests too, so the client and listener may be null. References are
        // dropped on the worker thread, where the sockets were used.
        worker.run([&] {
            if (client) client->close(0);
            client.reset();
            server_sink->close_sockets();
            client_sink->close_sockets();
            if (listener) listener->close(0);
            listener.reset();
        });
    }
    void listen(const std::string& scheme) {
        worker.run([&] {
            listener.reset(kpl::socket_factory::listen_url((scheme + "://127.0.0.1:0").c_str(), server_sink.get(), 5));
        });
        ASSERT_TRUE(listener);
        kpl::socket_ctx_t* ctx = nullptr;
        worker.run([&] { listener->get_opt(2, &ctx); });
        ASSERT_NE(ctx, nullptr);
        // The listener may not have its port yet when `listen_url` returns. The wait polls about
        // once per millisecond, up to 5000 times, and the assertion below reports a port that
        // never came.
        for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port = ctx->m_port;
        ASSERT_NE(port, 0);
    }
    // Returns once both sides have reported the connection, so callers may use `accepted[0]`. An
    // assertion that fails here leaves only this helper, which is why the tests check
    // `HasFatalFailure()` right after it.
    void connect(const std::string& scheme, uint16_t to) {
        worker.run([&] {
            client.reset(kpl::socket_factory::connect_url((scheme + "://127.0.0.1:" + std::to_string(to)).c_str(),
                                                          client_sink.get(), 5000, nullptr));
        });
        ASSERT_TRUE(client);
        ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }));
        // The first event on the client must be the successful connect; a failed one would satisfy
        // the wait above as well, just with another reason.
        EXPECT_EQ(client_sink->events()[0].reason, 0);
        ASSERT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }));
        ASSERT_EQ(server_sink->accepted.size(), 1u);
    }
    // Posts one message from the worker thread and hands back the socket's own return code, which
    // `send_many` interprets.
    int send(kpl::async_socket_it* s, const std::string& text) {
        int rc = -1;
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                               static_cast<uint32_t>(text.size()), 1));
            kpl::async_socket_param_t p;
            p.m_send_len = static_cast<uint32_t>(text.size());
            rc = s->send_post(c.get(), nullptr, &p);
        });
        return rc;
    }
    recording_sink_t* sink_of(kpl::async_socket_it* s) {
        return s == client.get() ? client_sink.get() : server_sink.get();
    }
    // Sends `count` numbered messages with `tag`; what the peer should see.
    std::string send_many(kpl::async_socket_it* s, const std::string& tag, int count) {
        std::string sent;
        for (int i = 0; i < count; ++i) {
            // The number and the `;` make each message distinct: tag `up-` with count 3 gives
            // `up-0;up-1;up-2;`, and any loss, repeat or swap changes that string.
            const std::string m = tag + std::to_string(i) + ";";
            // 11: nothing taken; the socket reports on_send(0) when it can
            // take more.
            int rc = 11;
            for (int attempt = 0; attempt < 20 && rc == 11; ++attempt) {
                // Counted before the send. If on_send(0) arrives between the refused send and the
                // wait, the count is already above `ready` and the wait ends at once instead of
                // missing it.
                const size_t ready = count_of(sink_of(s)->events(), sink_event_t::send, 0);
                rc = send(s, m);
                if (rc == 11)
                    sink_of(s)->wait_for(
                        [&](const ev& e) { return count_of(e, sink_event_t::send, 0) > ready; }, 2000);
            }
            // 0 and 19 both count as taken, so the text is added to the expected string. An 11
            // left after 20 attempts is reported here but does not stop the test.
            EXPECT_TRUE(rc == 0 || rc == 19) << tag << i << " " << rc;
            sent += m;
        }
        return sent;
    }
};

TEST_P(pkg_over_tunnel, ClientAndServerConnectExchangeDataAndClose) {
    const std::string scheme = GetParam();
    listen(scheme);
    connect(scheme, port);
    if (HasFatalFailure()) return;
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();
    const std::string sent = send_many(client.get(), "up-", 20);
    const std::string back = send_many(accepted, "down-", 5);
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; })) << joined(server_sink->events());
    EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == back; })) << joined(client_sink->events());

    // Closing comes after both data checks, so no message is still on its way. The server must
    // then report one close without its own side being closed first.
    worker.run([&] {
        client->close(0);
        client.reset();
    });
    EXPECT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::close) == 1; }));
}

// The same scheme is used for the listener and the client, so each run covers both ends of one
// type.
INSTANTIATE_TEST_SUITE_P(Schemes, pkg_over_tunnel,
                         ::testing::Values("TCP_PKG_HTTPT", "TCP_RLB_HTTPT", "TCP_PKG_HTTPDT", "TCP_RLB_HTTPDT"));

// A listener that takes tunnels and plain connections alike (HTTP_ADAPTOR)
// and carries the packet protocol: a packet client reaches its packet
// server socket directly or through a CONNECT tunnel.
class pkg_behind_adaptor : public pkg_over_tunnel {};

// The listener's type is fixed and the parameter is the client's: one run connects directly, the
// other through a tunnel, and the server side must behave alike in both.
TEST_P(pkg_behind_adaptor, PacketClientReachesThePacketServerSocket) {
    listen("TCP_PKG_HTTP_ADAPTOR");
    connect(GetParam(), port);
    if (HasFatalFailure()) return;
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();
    const std::string sent = send_many(client.get(), "up-", 10);
    const std::string back = send_many(accepted, "down-", 5);
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; })) << joined(server_sink->events());
    EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == back; })) << joined(client_sink->events());
    worker.run([&] {
        client->close(0);
        client.reset();
    });
    EXPECT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::close) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Clients, pkg_behind_adaptor, ::testing::Values("TCP_PKG", "TCP_PKG_HTTPT"));

class rlb_over_tunnel : public pkg_over_tunnel {};

TEST_P(rlb_over_tunnel, LostTransportReconnectsThroughTheTunnelAndResumesTheChannel) {
    const std::string scheme = GetParam();
    const bool dual = scheme.find("HTTPDT") != std::string::npos;
    listen(scheme);
    // Placed between client and listener, so that `cut()` takes the transport away while both
    // sockets stay open.
    tcp_forwarder_t forwarder(port);
    connect(scheme, forwarder.port());
    if (HasFatalFailure()) return;
    // Connections needed for one tunnel. The forwarder's total must be this number now and twice
    // this number after the reconnect: 1 then 2, or 2 then 4 for the dual tunnel.
    const size_t legs = dual ? 2 : 1;
    EXPECT_EQ(forwarder.accepted(), legs);
    // Taken before the cut and used again after it: the server's socket object outlives the lost
    // transport, and no second one is accepted.
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();

    std::string sent = send_many(client.get(), "before-", 10);
    ASSERT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; }))
        << joined(server_sink->events());

    // Every connection under the tunnel goes; both reliable ends keep the
    // channel, the client reconnects through its tunnel.
    forwarder.cut();
    // A send event with 509 tells that the client has noticed the loss. It may come more than
    // once, hence `>= 1`; 510 marks the resumption and must come exactly once.
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::send, 509) >= 1; }, 15000));
    // Sent after the loss was noticed and before resumption is awaited. Their place in `sent` is
    // fixed here, so they must arrive between the `before-` and `after-` messages.
    sent += send_many(client.get(), "during-", 5);
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::send, 510) == 1; }, 15000))
        << "no resumption";
    EXPECT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::send, 510) == 1; }));
    EXPECT_EQ(forwarder.accepted(), 2 * legs);
    sent += send_many(client.get(), "after-", 10);
    const std::string back = send_many(accepted, "down-", 3);

    // `sent` holds all three batches, so equality shows that the resumed channel neither dropped
    // nor replayed a message that the owner sees.
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; }, 15000))
        << joined(server_sink->events());
    EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == back; }, 15000))
        << joined(client_sink->events());
    // The resumed channel is still the one connection the owners know of.
    EXPECT_EQ(count_of(server_sink->events(), sink_event_t::connect), 1u);
    EXPECT_EQ(count_of(client_sink->events(), sink_event_t::connect), 1u);
    // A close event would mean that the gap had reached the owner as the end of the connection.
    EXPECT_EQ(count_of(client_sink->events(), sink_event_t::close), 0u);

    worker.run([&] {
        client->close(0);
        client.reset();
    });
    EXPECT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::close) == 1; }));
    if (dual) {
        // No pair of the client side is left registered.
        worker.run([&] { server_sink->close_sockets(); });
        // Starts at 1 so that the container is asked at least once. Pairs may go away some time
        // after the close, so the size is read on the worker thread up to 500 times, 10 ms apart.
        size_t left = 1;
        for (int i = 0; i < 500 && left != 0; ++i) {
            worker.run([&] { left = kpl::http_dual_container::instance()->size(); });
            if (left) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(left, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, rlb_over_tunnel, ::testing::Values("TCP_RLB_HTTPT", "TCP_RLB_HTTPDT"));

}  // namespace

namespace {

// Through tinyproxy: the reliable client's CONNECT tunnel goes to our plain
// reliable listener on 127.0.0.2 behind the proxy, the forwarder sits
// between the client and tinyproxy. After the cut the client asks the proxy
// again and the listener resumes the channel.
TEST_F(pkg_over_tunnel, ReliableClientThroughTinyproxyResumesAfterTheProxyConnectionGoes) {
    // Runs once without a parameter, so `GetParam()` must not be used here. These locals are
    // destroyed before `TearDown()`: the forwarder goes first, then tinyproxy, while the client
    // may still be open.
    tls_test::tinyproxy_t tiny;
    ASSERT_TRUE(tiny.ready);
    tcp_forwarder_t forwarder(tiny.port);
    worker.run([&] {
        listener.reset(kpl::socket_factory::listen_url("TCP_RLB://127.0.0.2:0", server_sink.get(), 5));
    });
    ASSERT_TRUE(listener);
    kpl::socket_ctx_t* ctx = nullptr;
    worker.run([&] { listener->get_opt(2, &ctx); });
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(ctx->m_port, 0);
    worker.run([&] {
        // Three contexts describe the route: `local` selects the socket type, `remote` is the
        // first hop, here the forwarder in front of the proxy, and `dest` is the listener that the
        // tunnel should reach.
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("TCP_RLB_HTTPT://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(
            kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + std::to_string(forwarder.port())).c_str()));
        ref_auto_ptr<kpl::socket_ctx_t> dest(
            kpl::socket_ctx_t::create(("tcp://127.0.0.2:" + std::to_string(ctx->m_port)).c_str()));
        // Chains the destination behind the first hop, so `connect` below receives the whole route
        // through `remote`.
        EXPECT_EQ(kpl::socket_ctx_t::add_ctx(remote.get(), dest.get()), 0);
        client.reset(kpl::socket_factory::create(local.get()));
        // A failure here leaves only the lambda. No connect is started then, and the wait for the
        // connect event ends the test.
        ASSERT_TRUE(client);
        EXPECT_EQ(client->connect(remote.get(), client_sink.get(), 10000, nullptr), 0);
    });
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }, 15000));
    ASSERT_EQ(client_sink->events()[0].reason, 0);
    ASSERT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }));
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();

    std::string sent = send_many(client.get(), "before-", 5);
    ASSERT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; }));
    forwarder.cut();
    // Nothing is sent during this gap, so the test waits straight for the resumption.
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::send, 510) == 1; }, 20000))
        << "no resumption";
    // One connection for the first CONNECT and one for the repeated one. The count is taken on the
    // client's side of the proxy, which is the part that was cut.
    EXPECT_EQ(forwarder.accepted(), 2u);
    sent += send_many(client.get(), "after-", 5);
    const std::string back = send_many(accepted, "down-", 2);
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e) == sent; }, 15000))
        << joined(server_sink->events());
    EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == back; }, 15000));
    EXPECT_EQ(count_of(server_sink->events(), sink_event_t::connect), 1u);
}

}  // namespace
