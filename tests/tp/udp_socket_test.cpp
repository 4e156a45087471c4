// Datagram sockets: the UDP listener's peers, oversized datagrams, connected
// datagram sockets and DSCP marking seen by a Python receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/air_acceptor.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Used both as a wait predicate on events still arriving and on finished snapshots; each
// comparison adds 0 or 1.
size_t count_kind(const ev& e, sink_event_t::kind_t k) {
    size_t n = 0;
    for (auto& x : e) n += x.kind == k;
    return n;
}

TEST(UdpListener, SeparatesPeersAndDropsOversizedDatagrams) {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    // Starts at a failure value, so the check below passes only if listen ran and returned 0.
    int rc = -1;
    worker.run([&] {
        acc.reset(kpl::air_acceptor_t::create(0, 0, "127.0.0.1"));
        rc = acc->listen(sink.get(), 5);
    });
    ASSERT_EQ(rc, 0);
    // The port may still be 0 when listen returns. The loop gives it up to 5000 turns of 1 ms,
    // because the senders need the real number.
    for (int i = 0; i < 5000 && acc->context()->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string port = std::to_string(acc->context()->m_port);
    // The 50 ms pauses keep the five sends in order. Above all, a1 arrives before b1, which the
    // use of events[0] below depends on.
    test_support::child_process peers = test_support::start_python(R"(
import socket, sys, time
dst = ("127.0.0.1", int(sys.argv[1]))
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.sendto(b"a1", dst); time.sleep(0.05)
b.sendto(b"b1", dst); time.sleep(0.05)
a.sendto(b"x" * 3000, dst); time.sleep(0.05)
a.sendto(b"a2", dst); time.sleep(0.05)
b.sendto(b"b2", dst)
print(a.getsockname()[1], b.getsockname()[1])
)",
                            {port});
    // Four data events are a1, b1, a2 and b2. The 3000 byte datagram must add none, and since b2
    // is sent last, it has been dealt with by the time the wait ends.
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::data) >= 4; }));
    EXPECT_EQ(peers.wait(), 0);
    const auto events = sink->events();
    EXPECT_EQ(count_kind(events, sink_event_t::connect), 2u);
    // A set, so two connect events carrying the same socket would leave one entry and fail the
    // size check.
    std::set<kpl::async_socket_it*> sockets;
    for (auto& e : events)
        if (e.kind == sink_event_t::connect) sockets.insert(e.socket);
    ASSERT_EQ(sockets.size(), 2u);
    // The first event comes from the first datagram, a1, so this is the peer that also sent the
    // oversized one. The other member of the set is then b's socket.
    kpl::async_socket_it* first = events[0].socket;
    kpl::async_socket_it* second = nullptr;
    for (auto* s : sockets)
        if (s != first) second = s;
    // The oversized datagram is gone; its sender stays a working peer.
    EXPECT_EQ(sink->data_of(first), "a1a2");
    EXPECT_EQ(sink->data_of(second), "b1b2");
    EXPECT_EQ(count_kind(events, sink_event_t::close), 0u);
    // Each peer's remote context names its own source port.
    kpl::socket_ctx_t* r1 = nullptr;
    kpl::socket_ctx_t* r2 = nullptr;
    // The contexts come back as raw pointers. They are read while both sockets are still open,
    // ahead of the closing block at the end.
    worker.run([&] {
        first->get_opt(3, &r1);
        second->get_opt(3, &r2);
    });
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(r1->m_port, r2->m_port);
    // Link statistics belong to the descriptor object on the network thread;
    // asked on the owner thread, the answer comes from there.
    kpl::link_stat_report_t stats{};
    int rc39 = -1;
    worker.run([&] { rc39 = first->get_opt(39, &stats); });
    EXPECT_EQ(rc39, 0);
    // Two, not three: a1 and a2 count, the dropped datagram between them does not.
    EXPECT_EQ(stats.received, 2u);
    EXPECT_EQ(stats.total_received, 2u);
    // The raw pointers in the set are used for closing first. Only then is the acceptor released
    // and the sink told to drop its sockets, all on the worker like the calls before.
    worker.run([&] {
        for (auto* s : sockets) s->close(0);
        acc->close(0);
        acc.reset();
        sink->drop_sockets();
    });
}

// Fixture for one client socket. Every call on the socket goes through the worker, and results
// come back through the sink, which the test thread waits on. A test calls connect first, since
// send and connect_again use the socket without checking that it exists.
struct connected_udp : ::testing::Test {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink{new recording_sink_t()};
    // Empty until connect has run. TearDown tests for that, because a failed ASSERT can end a test
    // before it connects.
    ref_auto_ptr<kpl::async_socket_it> s;

    // Waits for the connect report before returning, so a test can send at once. A failed ASSERT
    // in here leaves only this helper, not the calling test.
    void connect(const std::string& port, int32_t dscp, uint32_t type_bits = 0) {
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("udp://0.0.0.0:0"));
            // Or-ed in so that the type bits set from the URL stay. This and the QoS call come
            // before the factory is handed the context.
            local->m_type |= type_bits;
            local->set_qos(dscp, 1);
            ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(("udp://127.0.0.1:" + port).c_str()));
            s.reset(kpl::socket_factory::create(local.get()));
            // A return of 0 says only that the attempt was started; its outcome is the reason in
            // the connect event awaited below.
            EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 0);
        });
        ASSERT_TRUE(sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
        EXPECT_EQ(sink->events()[0].reason, 0);
    }
    // Expects the post to be accepted, so a test of a refused send has to build its own message.
    void send(const std::string& text) {
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                               static_cast<uint32_t>(text.size()), 1));
            kpl::async_socket_param_t p;
            EXPECT_EQ(s->send_post(c.get(), nullptr, &p), 0);
        });
    }
    // Connects the connected socket again; the reason of the connect report.
    int connect_again(const std::string& url) {
        // Counted before the new attempt starts. Counted afterwards, a quick report could already
        // be included and the wait below would look for one more that never comes.
        const size_t before = sink->count(sink_event_t::connect);
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(url.c_str()));
            EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 0);
        });
        EXPECT_TRUE(sink->wait_for([&](const ev& e) { return count_kind(e, sink_event_t::connect) > before; }));
        const auto events = sink->events();
        // Searched from the end because other events, such as a close after a failed connect, may
        // follow the newest connect report.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == sink_event_t::connect) return it->reason;
        return -1;
    }
    // Runs after a failed test too, and closes the socket on the worker before letting go of it.
    void TearDown() override {
        worker.run([&] {
            if (s) s->close(0);
            s.reset();
            sink->drop_sockets();
        });
    }
};

TEST_F(connected_udp, DscpMarkingSeenByReceiver) {
    test_support::child_process rx = test_support::start_python(R"(
import socket
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
r.bind(("127.0.0.1", 0))
print(r.getsockname()[1])
data, anc, flags, addr = r.recvmsg(100, 64)
tos = [c[2][0] for c in anc if c[0] == socket.IPPROTO_IP and c[1] == socket.IP_TOS]
print(data.decode(), tos[0] if tos else -1)
)");
    std::string port, line;
    rx.read_line(port);
    connect(port, 46);
    send("mark");
    rx.read_line(line);
    // DSCP fills the upper six bits of the TOS byte, so 46 arrives as 46 << 2 = 184, with the two
    // low bits zero.
    EXPECT_EQ(line, "mark " + std::to_string(46 << 2));
    EXPECT_EQ(rx.wait(), 0);
}

TEST_F(connected_udp, OversizedDatagramDroppedSocketKept) {
    test_support::child_process peer = test_support::start_python(R"(
import socket
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(("127.0.0.1", 0))
print(r.getsockname()[1])
data, addr = r.recvfrom(100)
r.sendto(b"y" * 3000, addr)
r.sendto(b"small", addr)
print("sent")
)");
    std::string port, line;
    peer.read_line(port);
    connect(port, 0);
    // The peer learns this socket's address from the datagram, so it cannot answer before this
    // send.
    send("hello");
    peer.read_line(line);
    EXPECT_EQ(line, "sent");
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::data) >= 1; }));
    // The wait above ends at the first data event. The extra 100 ms lets a wrongly delivered
    // second datagram or a close show up before the snapshot is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto events = sink->events();
    EXPECT_EQ(count_kind(events, sink_event_t::data), 1u);
    EXPECT_EQ(sink->data_of(s.get()), "small");
    EXPECT_EQ(count_kind(events, sink_event_t::close), 0u);
    EXPECT_EQ(peer.wait(), 0);
}

// A connected datagram socket may connect again to a resolved peer: its
// stack stays and takes the peer (a stream socket refuses, see the TCP tests).
TEST_F(connected_udp, ConnectAgainKeepsTheStack) {
    test_support::child_process rx = test_support::start_python(R"(
import socket
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(("127.0.0.1", 0))
print(r.getsockname()[1])
for _ in range(2):
    print(r.recv(100).decode())
)");
    std::string port, line;
    ASSERT_TRUE(rx.read_line(port, 10000));
    connect(port, 0);
    send("before");
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(("udp://127.0.0.1:" + port).c_str()));
        EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 0);
    });
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 2; }));
    // The receiver never sends anything back, so the second connect report is expected to be the
    // last event.
    EXPECT_EQ(sink->events().back().reason, 0);
    send("after");
    ASSERT_TRUE(rx.read_line(line, 10000));
    EXPECT_EQ(line, "before");
    ASSERT_TRUE(rx.read_line(line, 10000));
    EXPECT_EQ(line, "after");
    EXPECT_EQ(rx.wait(), 0);
}

// Connecting again to another peer moves the descriptor with it: datagrams
// go only to the new peer, from the same local port, and only the new peer's
// datagrams come in, with or without the fixed-remote type bit. The old peer
// writes before the new one, so anything it got through would be seen first.
class connect_again_moves : public connected_udp, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(connect_again_moves, ToTheNewPeer) {
    test_support::child_process peers = test_support::start_python(R"(
import select, socket
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])
d1, s1 = a.recvfrom(100)
d2, s2 = b.recvfrom(100)
a.sendto(b"old", s2)
b.sendto(b"new", s2)
more_a = select.select([a], [], [], 0.2)[0]
print(d1.decode(), d2.decode(), s1 == s2, "more-a" if more_a else "only")
)");
    std::string ports, line;
    ASSERT_TRUE(peers.read_line(ports, 10000));
    // The script prints both ports on one line, so "40001 40002" splits into "40001" for a and
    // "40002" for b.
    const std::string port_a = ports.substr(0, ports.find(' '));
    const std::string port_b = ports.substr(ports.find(' ') + 1);
    connect(port_a, 0, GetParam());
    send("first");
    EXPECT_EQ(connect_again("udp://127.0.0.1:" + port_b), 0);
    send("second");
    ASSERT_TRUE(peers.read_line(line, 10000));
    // In order: what a got, what b got, whether both came from the same source address and port,
    // and whether a stayed silent for a further 0.2 s.
    EXPECT_EQ(line, "first second True only");
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::data) >= 1; }));
    // Had the old peer's datagram come through, this would read "oldnew".
    EXPECT_EQ(sink->data_of(s.get()), "new");
    EXPECT_EQ(peers.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(TypeBits, connect_again_moves, ::testing::Values(0u, kpl::ctx_datagram_peer));

// A peer the descriptor cannot be connected to (another address family) is a
// failed connect (500) that closes the socket, not a success that keeps
// sending to the old peer.
TEST_F(connected_udp, ConnectAgainThatCannotFollowFails) {
    test_support::child_process rx = test_support::start_python(R"(
import socket
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(("127.0.0.1", 0))
print(r.getsockname()[1])
print(r.recv(100).decode())
)");
    std::string port, line;
    ASSERT_TRUE(rx.read_line(port, 10000));
    connect(port, 0);
    send("first");
    ASSERT_TRUE(rx.read_line(line, 10000));
    EXPECT_EQ(line, "first");
    EXPECT_EQ(rx.wait(), 0);
    EXPECT_EQ(connect_again("udp://[::1]:" + port), 500);
    worker.run([&] {
        const std::string text = "stray";
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                           static_cast<uint32_t>(text.size()), 1));
        kpl::async_socket_param_t p;
        // The message is built here because the fixture's send expects 0, while a socket closed by
        // the failed connect must refuse the post.
        EXPECT_NE(s->send_post(c.get(), nullptr, &p), 0);
    });
}

}  // namespace
