// The socket factory: "tarn.network" appears at the first socket, and the
// socket class follows the calling thread; a listener's bind outcome, asked
// by the owner of a socket that binds on the network thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/air_acceptor.h"
#include "tp/h/async_socket.h"
#include "tp/h/async_socket_mt.h"
#include "tp/h/async_socket_st.h"
#include "tp/h/multi_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

using kpl::ref_auto_ptr;
using kpl::socket_ctx_t;

namespace {

int threads_named(const std::string& name) {
    const std::string out =
        test_support::run_program({"sh", "-c", "cat /proc/" + std::to_string(getpid()) + "/task/*/comm"}).out;
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == name;
    return n;
}

class fn_msg : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> f) : msg_it(100), f_(std::move(f)) {}
    void on_message() override { f_(); }

private:
    std::function<void()> f_;
};

TEST(SocketFactory, NetworkThreadAtFirstUseAndSocketClasses) {
    tp_test::ensure_runtime();
    EXPECT_EQ(threads_named("tarn.network"), 0);
    EXPECT_EQ(kpl::socket_factory::create(nullptr), nullptr);
    EXPECT_EQ(threads_named("tarn.network"), 0);

    tp_test::worker_t worker;
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create("tcp://0.0.0.0:0"));
    ref_auto_ptr<kpl::async_socket_it> a, b, c, m;
    worker.run([&] { a.reset(kpl::socket_factory::create(ctx.get())); });
    EXPECT_EQ(threads_named("tarn.network"), 1);
    EXPECT_NE(dynamic_cast<kpl::async_socket_mt*>(a.get()), nullptr);
    b.reset(kpl::socket_factory::create(ctx.get()));  // from the (adopted) main thread
    EXPECT_NE(dynamic_cast<kpl::async_socket_mt*>(b.get()), nullptr);
    EXPECT_EQ(threads_named("tarn.network"), 1);

    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    auto* msg = new fn_msg([&] { c.reset(kpl::socket_factory::create(ctx.get())); });
    ASSERT_EQ(kpl::thread_wrapper_t::push_msg_wait(net, msg), 0);
    EXPECT_NE(dynamic_cast<kpl::async_socket_st*>(c.get()), nullptr);

    ref_auto_ptr<socket_ctx_t> multi(socket_ctx_t::create("tcp|multi://0.0.0.0:0"));
    worker.run([&] { m.reset(kpl::socket_factory::create(multi.get())); });
    auto* group = dynamic_cast<kpl::multi_client_t*>(m.get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->member_count(), 4u);
    ASSERT_NE(multi->m_multi_header, nullptr);
    EXPECT_EQ(kpl::msg_db_t::length(multi->m_multi_header), 25u);

    worker.run([&] {
        a.reset();
        m.reset();
    });
    b.reset();
    auto* drop = new fn_msg([&] { c.reset(); });
    ASSERT_EQ(kpl::thread_wrapper_t::push_msg_wait(net, drop), 0);
}

}  // namespace

namespace {

// A server that runs on the network thread itself gets same-thread sockets;
// its accepted connections are delivered as the cross-thread socket does.
TEST(NetworkThreadSocket, ListensAndReceivesOnTheNetworkThread) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    int rc = -1;
    auto run_net = [&](std::function<void()> f) {
        auto* m = new fn_msg(std::move(f));
        ASSERT_EQ(kpl::thread_wrapper_t::push_msg_wait(net, m), 0);
    };
    run_net([&] {
        acc.reset(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        rc = acc->listen(sink.get(), 5);
    });
    ASSERT_EQ(rc, 0);
    ASSERT_NE(acc->context()->m_port, 0);  // bound synchronously on this thread
    test_support::child_process client = test_support::start_python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"ping")
print(s.recv(10).decode())
)",
                             {std::to_string(acc->context()->m_port)});
    ASSERT_TRUE(sink->wait_for([](const std::vector<tp_test::sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == tp_test::sink_event_t::data) return true;
        return false;
    }));
    const auto events = sink->events();
    EXPECT_EQ(events[0].kind, tp_test::sink_event_t::connect);
    EXPECT_NE(dynamic_cast<kpl::async_socket_st*>(events[0].socket), nullptr);
    EXPECT_EQ(events[0].thread, net->thread_id());
    EXPECT_EQ(sink->data_of(events[0].socket), "ping");
    run_net([&] {
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(4, "pong", 4, 1));
        kpl::async_socket_param_t p;
        EXPECT_EQ(events[0].socket->send_post(c.get(), nullptr, &p), 0);
    });
    const std::string out = client.read_rest();
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(out, "pong\n");
    run_net([&] {
        sink->close_sockets();
        acc->close(0);
        acc.reset();
    });
}

}  // namespace

namespace {

// A descriptor of another program holding a port of 127.0.0.1.
struct held_port {
    int fd = -1;
    uint16_t port = 0;
    explicit held_port(bool tcp) {
        fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!tcp || ::listen(fd, 4) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~held_port() {
        if (fd >= 0) ::close(fd);
    }
};

// The outcome of a listen request, asked on the owner's thread: the
// cross-thread socket binds on the network thread, and the answer waits for
// that bind, so a port another socket holds is known as soon as listen()'s
// caller asks. The failure is still reported to the sink as before.
TEST(ListenOutcome, TellsTheBindOfTheNetworkThread) {
    tp_test::ensure_runtime();
    tp_test::worker_t worker;
    const struct {
        const char* name;
        bool tcp, taken;
    } cases[] = {{"TCP, free", true, false}, {"TCP, taken", true, true}, {"UDP, free", false, false},
                 {"UDP, taken", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held_port other(c.tcp);
        ASSERT_NE(other.port, 0);
        const uint16_t port = other.port;
        if (!c.taken) ::close(std::exchange(other.fd, -1));  // free again: a port nobody holds
        ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
        ref_auto_ptr<kpl::air_acceptor_t> acc;
        int listened = -1, asked = -1, before = -1;
        kpl::listen_outcome_t outcome;
        outcome.result = -1;
        worker.run([&] {
            acc.reset(kpl::air_acceptor_t::create(port, c.tcp ? 1 : 0, "127.0.0.1"));
            kpl::listen_outcome_t none;
            none.wait_ms = 1000;
            before = acc->get_opt(kpl::sock_opt::listen_outcome, &none);
            listened = acc->listen(sink.get(), 5);
            outcome.wait_ms = 5000;
            asked = acc->get_opt(kpl::sock_opt::listen_outcome, &outcome);
        });
        EXPECT_NE(before, 0) << "no listen requested yet";
        EXPECT_EQ(listened, 0) << "the request itself is queued";
        ASSERT_EQ(asked, 0);
        if (c.taken) {
            EXPECT_NE(outcome.result, 0);
            EXPECT_TRUE(sink->wait_for([](const std::vector<tp_test::sink_event_t>& e) {
                for (auto& x : e)
                    if (x.reason == kpl::reason_listen_failed) return true;
                return false;
            })) << "the sink hears of the failure too";
        } else {
            EXPECT_EQ(outcome.result, 0);
            // Bound: a socket of our own cannot take the port now.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int fd = ::socket(AF_INET, (c.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
            EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the listener is not bound";
            ::close(fd);
        }
        worker.run([&] {
            acc->close(0);
            acc.reset();
        });
    }
}

// A socket of the network thread binds in listen() itself: a taken port is
// refused there and the outcome tells the same.
TEST(ListenOutcome, SameThreadSocketAnswersAtOnce) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    held_port other(true);
    ASSERT_NE(other.port, 0);
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    int listened = -1, asked = -1;
    kpl::listen_outcome_t outcome;
    outcome.result = 0;
    auto* m = new fn_msg([&] {
        acc.reset(kpl::air_acceptor_t::create(other.port, 1, "127.0.0.1"));
        listened = acc->listen(sink.get(), 5);
        asked = acc->get_opt(kpl::sock_opt::listen_outcome, &outcome);
        acc->close(0);
        acc.reset();
    });
    ASSERT_EQ(kpl::thread_wrapper_t::push_msg_wait(net, m), 0);
    EXPECT_NE(listened, 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(outcome.result, listened);
}

}  // namespace

// A close the owner never got (its queue was full when the network thread
// reported it) reaches the sink by the network thread's missed-close timer,
// while the owner may be replacing the sink: that thread reads the sink under
// the sink lock (ThreadSanitizer reports the read as a race otherwise). The
// seam arms the timer as the full queue leaves it, due at once.
TEST(MissedClose, NetworkTimerToldTheSinkTheOwnerWasReplacing) {
    tp_test::ensure_runtime();
    tp_test::worker_t owner;
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create("tcp://127.0.0.1:0"));
    ref_auto_ptr<tp_test::recording_sink_t> first(new tp_test::recording_sink_t());
    ref_auto_ptr<tp_test::recording_sink_t> second(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> socket;
    owner.run([&] {
        socket.reset(kpl::socket_factory::create(ctx.get()));
        if (socket) socket->set_sink(first.get());
    });
    auto* mt = dynamic_cast<kpl::async_socket_mt*>(socket.get());
    ASSERT_NE(mt, nullptr);
    const auto closes = [&] {
        return first->count(tp_test::sink_event_t::close) + second->count(tp_test::sink_event_t::close);
    };
    tp_test::run_on(mt->io_thread(), [&] { mt->test_seam_missed_close_report(1); });
    owner.run([&] {
        // The owner swaps its sinks until the close has come (or 10 s).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (bool use_second = true; closes() == 0 && std::chrono::steady_clock::now() < give_up;
             use_second = !use_second) {
            socket->set_sink(use_second ? second.get() : first.get());
        }
    });
    ASSERT_EQ(closes(), 1u);
    std::vector<tp_test::sink_event_t> events = first->events();
    const std::vector<tp_test::sink_event_t> more = second->events();
    events.insert(events.end(), more.begin(), more.end());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, kpl::reason_close_undelivered);
    EXPECT_EQ(events[0].socket, socket.get());
    EXPECT_EQ(events[0].thread, kpl::socket_factory::network_thread()->thread_id());
    owner.run([&] {
        socket->close(0);
        socket.reset();
    });
}
