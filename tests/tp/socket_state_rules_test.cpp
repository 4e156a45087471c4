// What the cross-thread socket answers its owner from its state alone, as a
// caller relies on: a listener cannot connect nor a client listen (10), a
// packet socket takes at most 65,535 bytes a send (12), a closed socket sends
// nothing (13), and its two owner-side options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

using kpl::ref_auto_ptr;

namespace {

struct step {
    const char* what;
    int code;
    int expected;
};

int send_bytes(kpl::async_socket_it* s, uint32_t n) {
    std::string bytes(n, 'p');
    kpl::msg_db_holder_t chain(kpl::msg_db_t::new_instance(n, bytes.data(), n, 1));
    return s->send(chain.get(), nullptr);
}

TEST(CrossThreadSocket, OwnerSideAnswersFollowTheState) {
    tp_test::worker_t worker;
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    std::vector<step> steps;
    worker.run([&] {
        auto ctx = [](const char* text) { return ref_auto_ptr<kpl::socket_ctx_t>(kpl::socket_ctx_t::create(text)); };
        ref_auto_ptr<kpl::socket_ctx_t> nowhere = ctx("tcp://127.0.0.1:9");

        ref_auto_ptr<kpl::async_socket_it> listener(kpl::socket_factory::create(ctx("tcp://127.0.0.1:0").get()));
        steps.push_back({"listen", listener->listen(sink.get(), 5), 0});
        steps.push_back({"connect on a listener", listener->connect(nowhere.get(), sink.get(), 5000, nullptr), 10});
        steps.push_back({"listen again", listener->listen(sink.get(), 5), 10});
        listener->close(0);

        ref_auto_ptr<kpl::async_socket_it> client(kpl::socket_factory::create(ctx("tcp://0.0.0.0:0").get()));
        steps.push_back({"connect", client->connect(nowhere.get(), sink.get(), 5000, nullptr), 0});
        steps.push_back({"listen on a client", client->listen(sink.get(), 5), 10});
        int32_t three = 3;  // an address-family preference the socket keeps at 1
        steps.push_back({"option 43 with 3", client->set_opt(43, &three), 0});
        kpl::socket_blob_t blob;
        steps.push_back({"option 37 without a blob", client->get_opt(37, &blob), 9});
        client->close(0);
        steps.push_back({"send after close", send_bytes(client.get(), 4), 13});

        ref_auto_ptr<kpl::async_socket_it> pkg(kpl::socket_factory::create(ctx("TCP|PKG://0.0.0.0:0").get()));
        steps.push_back({"packet of 65,536 bytes", send_bytes(pkg.get(), 65536), 12});
        steps.push_back({"packet of 65,535 bytes", send_bytes(pkg.get(), 65535), 0});
        pkg->close(0);
        sink->drop_sockets();
    });
    for (const step& s : steps) EXPECT_EQ(s.code, s.expected) << s.what;
}

}  // namespace

namespace {

// The network-thread socket answers its own context before any connection:
// the stack assembly reads it (option 2) to choose the layers it builds, and
// attaches the first layer with option 0 before a connect result exists.
TEST(SameThreadSocket, AnswersItsContextBeforeAnyConnection) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    ASSERT_NE(net, nullptr);
    int local_rc = -1, remote_rc = -1, other_rc = -1;
    bool same = false;
    tp_test::run_on(net, [&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://127.0.0.1:0"));
        ref_auto_ptr<kpl::async_socket_it> s(kpl::socket_factory::create(local.get()));
        kpl::socket_ctx_t* out = nullptr;
        local_rc = s->get_opt(2, &out);
        same = out == local.get();
        kpl::socket_ctx_t* remote = reinterpret_cast<kpl::socket_ctx_t*>(1);
        remote_rc = s->get_opt(3, &remote);
        int32_t value = 0;
        other_rc = s->get_opt(28, &value);  // the stack's own options need the stack
        s->close(0);
    });
    EXPECT_EQ(local_rc, 0);
    EXPECT_TRUE(same);
    EXPECT_EQ(remote_rc, 0);
    EXPECT_EQ(other_rc, 9);
}

}  // namespace

namespace {

// A local context that asks for a bind keeps its loopback address and port
// only toward a loopback peer named as such; toward any other name (here
// "localhost") the connection goes out unbound.
TEST(TcpConnector, ALoopbackBindHoldsOnlyForAPeerNamed127001) {
    test_support::child_process server = test_support::start_python(R"(
import socket
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4)
p = socket.socket()
p.bind(("127.0.0.1", 0))
free = p.getsockname()[1]
p.close()
print(l.getsockname()[1], free, flush=True)
for i in range(2):
    c, a = l.accept()
    print(a[1], flush=True)
    c.close()
)");
    std::string line;
    ASSERT_TRUE(server.read_line(line, 10000));
    const std::string port = line.substr(0, line.find(' '));
    const std::string free_port = line.substr(line.find(' ') + 1);
    tp_test::worker_t worker;
    struct row {
        const char* peer;
        bool bound;
    };
    for (const row r : {row{"localhost", false}, row{"127.0.0.1", true}}) {
        SCOPED_TRACE(r.peer);
        ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
        ref_auto_ptr<kpl::async_socket_it> s;
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + free_port).c_str()));
            local->m_flags |= kpl::ctx_flag_reuse;
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("tcp://" + std::string(r.peer) + ":" + port).c_str()));
            s.reset(kpl::socket_factory::create(local.get()));
            const int rc = s->connect(remote.get(), sink.get(), 5000, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 17) << rc;
        });
        std::string peer_port;
        ASSERT_TRUE(server.read_line(peer_port, 10000));
        EXPECT_EQ(peer_port == free_port, r.bound) << peer_port << " vs " << free_port;
        worker.run([&] {
            s->close(0);
            s.reset();
            sink->drop_sockets();
        });
    }
    server.wait();
}

}  // namespace

namespace {

// On the network thread: a send while connecting answers 9, and a refused
// connect reaches the sink once, after which the socket sends nothing.
TEST(SameThreadSocket, ARefusedConnectIsReportedOnce) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    ASSERT_NE(net, nullptr);
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);  // nothing listens there now
    const std::string remote_text = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    int connect_rc = -1, send_rc = -1;
    tp_test::run_on(net, [&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(remote_text.c_str()));
        s.reset(kpl::socket_factory::create(local.get()));
        connect_rc = s->connect(remote.get(), sink.get(), 5000, nullptr);
        send_rc = send_bytes(s.get(), 4);
    });
    EXPECT_EQ(connect_rc, 0);
    EXPECT_EQ(send_rc, 9);  // not connected yet
    auto connected = [](const std::vector<tp_test::sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == tp_test::sink_event_t::connect) return true;
        return false;
    };
    ASSERT_TRUE(sink->wait_for(connected));
    int connects = 0, last = 0;
    for (auto& x : sink->events())
        if (x.kind == tp_test::sink_event_t::connect) ++connects, last = x.reason;
    EXPECT_EQ(connects, 1);
    EXPECT_NE(last, 0);
    tp_test::run_on(net, [&] {
        send_rc = send_bytes(s.get(), 4);
        s->close(0);
        s.reset();
        sink->drop_sockets();
    });
    EXPECT_EQ(send_rc, 9);
}

}  // namespace
