// Cross-thread TCP sockets on a worker thread: the AirPlay acceptor with
// Python clients, data, orderly and abortive closes, back-pressure, closes,
// and outgoing connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// The port may still be 0 when listen returns, so this polls the acceptor's context once a
// millisecond, up to 5000 times. A result of 0 means the port never appeared, and the caller has
// to check for it.
uint16_t wait_port(kpl::air_acceptor_t* acc) {
    for (int i = 0; i < 5000 && acc->context()->m_port == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return acc->context()->m_port;
}

// The worker is declared first, so it is destroyed last and its thread outlives the sink and the
// acceptor. Tests touch the acceptor and the sockets only inside worker.run, because that thread
// owns them and receives their callbacks.
struct listener_fixture : ::testing::Test {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink{new recording_sink_t()};
    ref_auto_ptr<kpl::air_acceptor_t> acc;
    uint16_t port = 0;

    // Passes port 0 so that the system picks a free one, then stores the port that was really
    // bound for the clients to use. The function returns void because the ASSERT macros need that;
    // a failed one leaves this helper, not the test that called it.
    void listen(uint32_t type = 1) {
        int rc = -1;
        worker.run([&] {
            acc.reset(kpl::air_acceptor_t::create(0, type, "127.0.0.1"));
            rc = acc->listen(sink.get(), 5);
        });
        ASSERT_EQ(rc, 0);
        port = wait_port(acc.get());
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // googletest also runs this after a failed ASSERT in the test body, so acc may still be
        // null here. Closing and releasing happen on the owner thread, while the worker is still
        // running.
        worker.run([&] {
            if (acc) acc->close(0);
            acc.reset();
            sink->close_sockets();
        });
    }
};

// Sends 10000 bytes in writes of 3000, 3000, 3000 and 1000, with pauses so that they tend to
// arrive as separate reads. In "abort" mode, linger switched on with a time of zero makes close
// send a reset instead of the normal end of stream. The pattern repeats only every 251 bytes, so
// lost or swapped pieces show up in the comparison.
const char* k_client = R"(
import socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
data = bytes((i * 7 + 3) % 251 for i in range(10000))
for i in range(0, len(data), 3000):
    s.sendall(data[i:i + 3000])
    time.sleep(0.02)
time.sleep(0.2)
if mode == "abort":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print("done")
)";

// Must use the same formula as k_client: byte 0 is 3, byte 1 is 10, and byte 36 is 255 % 251 = 4.
// Values above 127 may become negative chars, but the stored byte is the same one Python sends.
std::string expected_bytes() {
    std::string d;
    for (int i = 0; i < 10000; ++i) d += static_cast<char>((i * 7 + 3) % 251);
    return d;
}

TEST_F(listener_fixture, OrderlyCloseAfterDataInOrder) {
    listen();
    test_support::child_process client = test_support::start_python(k_client, {std::to_string(port), "orderly"});
    // Waits for the close and not just for the data, as the checks below look at the whole
    // sequence of events from the first to the last.
    ASSERT_TRUE(sink->wait_for([](const ev& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::close) return true;
        return false;
    }));
    EXPECT_EQ(client.wait(), 0);
    const auto events = sink->events();
    ASSERT_EQ(sink->count(sink_event_t::connect), 1u);
    kpl::async_socket_it* s = events.front().socket;
    EXPECT_EQ(events.front().kind, sink_event_t::connect);
    EXPECT_EQ(events.front().reason, 0);
    EXPECT_EQ(sink->data_of(s), expected_bytes());
    EXPECT_LE(sink->max_node, 2047u);
    // An orderly close: one error report carrying no error, then the close.
    size_t errors = 0;
    for (auto& e : events) {
        EXPECT_EQ(e.thread, worker.thread_id());  // every callback on the owner thread
        if (e.kind == sink_event_t::error) {
            EXPECT_EQ(e.reason, 0);
            ++errors;
        }
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(events.back().kind, sink_event_t::close);
    EXPECT_EQ(events.back().reason, 502);
    // A send after the close answers 13.
    int rc = -1;
    worker.run([&] {
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(4, "abcd", 4, 1));
        kpl::async_socket_param_t p;
        rc = s->send_post(c.get(), nullptr, &p);
    });
    EXPECT_EQ(rc, 13);
}

// The close reason is 502 here just as after an orderly close, so only the error event tells the
// two apart: it carries 10054, the Winsock number for a connection reset, where the orderly case
// carries 0.
TEST_F(listener_fixture, AbortiveCloseReportsReset) {
    listen();
    test_support::child_process client = test_support::start_python(k_client, {std::to_string(port), "abort"});
    ASSERT_TRUE(sink->wait_for([](const ev& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::close) return true;
        return false;
    }));
    EXPECT_EQ(client.wait(), 0);
    bool reset_seen = false;
    for (auto& e : sink->events())
        if (e.kind == sink_event_t::error) reset_seen = reset_seen || e.reason == 10054;
    EXPECT_TRUE(reset_seen);
    EXPECT_EQ(sink->events().back().reason, 502);
}

// The reader has a small receive buffer and reads nothing for 1.5 seconds, so the sender fills the
// buffers between them until a send is refused with 11. Room must then be announced by a send
// event, and the reader must end up with exactly the bytes that were accepted.
TEST_F(listener_fixture, SlowReaderMakesSendsWaitForOnSend) {
    listen();
    test_support::child_process reader = test_support::start_python(R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
print("ready")
time.sleep(1.5)
n = 0
while True:
    b = s.recv(65536)
    if not b:
        break
    n += len(b)
print(n)
)",
                             {std::to_string(port)});
    std::string line;
    reader.read_line(line);
    EXPECT_EQ(line, "ready");
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return !e.empty() && e[0].kind == sink_event_t::connect; }));
    kpl::async_socket_it* s = sink->events()[0].socket;
    uint64_t accepted = 0;
    int last = 0;
    // The whole loop is one task on the owner thread, so no callback can run there between two
    // sends. The send event can therefore be delivered only after the refusal has ended the loop.
    // The bound of 2000 chunks, about 131 MB, keeps the test finite if no send is ever refused.
    worker.run([&] {
        std::string chunk(65536, 'x');
        for (int i = 0; i < 2000; ++i) {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(65536, chunk.data(), 65536, 1));
            kpl::async_socket_param_t p;
            p.m_send_len = 65536;
            last = s->send_post(c.get(), nullptr, &p);
            if (last != 0) {
                // A refused send takes nothing, not even a part of the chunk: the length comes
                // back as 0. That is why the loop leaves before adding to accepted, and why the
                // total can be compared exactly at the end.
                EXPECT_EQ(p.m_send_len, 0u);
                break;
            }
            accepted += 65536;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(last, 11);
    ASSERT_TRUE(sink->wait_for([](const ev& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::send && x.reason == 0) return true;
        return false;
    }));
    // The reader prints its total only when recv returns nothing, so without this close read_rest
    // would not get its number. The comparison below also requires that the close does not lose
    // bytes accepted earlier.
    worker.run([&] { s->close(0); });
    const std::string out = reader.read_rest();
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(std::stoull(out), accepted);
}

TEST_F(listener_fixture, ClosingTheListenerDuringAnAcceptGivesNoCallback) {
    listen();
    // The client must live inside this task: it keeps the owner thread occupied from the connect
    // until after the close. The client stays connected for a second, longer than the 300 ms
    // pause, so the connection is still open when the listener closes.
    worker.run([&] {
        // The owner is busy while the connection is accepted on the network
        // thread; it closes the listener before it hears of it.
        test_support::child_process client = test_support::start_python(R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("connected")
time.sleep(1)
)",
                                 {std::to_string(port)});
        std::string line;
        client.read_line(line);
        EXPECT_EQ(line, "connected");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        acc->close(0);
        client.wait();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An empty round trip through the owner thread, giving a connect notice left waiting there its
    // turn before the count is read. Without it a late callback could be missed.
    worker.run([] {});
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);
}

// Covers three refusals: listening twice on one acceptor answers 12, closing one that never
// listened answers 6, and a second acceptor on a port in use fails.
TEST_F(listener_fixture, ListenTwiceAndSecondBindRefused) {
    listen();
    int twice = -1, close_before = -1;
    ref_auto_ptr<recording_sink_t> other(new recording_sink_t());
    ref_auto_ptr<kpl::air_acceptor_t> second;
    worker.run([&] {
        twice = acc->listen(sink.get(), 5);
        ref_auto_ptr<kpl::air_acceptor_t> idle(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        close_before = idle->close(0);
        second.reset(kpl::air_acceptor_t::create(port, 1, "127.0.0.1"));
        // The return value is not checked, because the failed bind is reported later as a connect
        // event with reason 501. It goes to a sink of its own, so it cannot mix with the first
        // listener's events.
        second->listen(other.get(), 5);
    });
    EXPECT_EQ(twice, 12);
    EXPECT_EQ(close_before, 6);
    // Linux keeps the port of the first listener: the second one fails.
    ASSERT_TRUE(other->wait_for([](const ev& e) { return !e.empty(); }));
    EXPECT_EQ(other->events()[0].kind, sink_event_t::connect);
    EXPECT_EQ(other->events()[0].reason, 501);
    // Asks the system itself whether the address is still in listening state, which shows that the
    // failed second bind left the first listener in place.
    const std::string ss = test_support::run_program({"ss", "-ltnH", "sport = :" + std::to_string(port)}).out;
    EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss;
    // TearDown only knows the fixture's own acceptor, so this one has to be closed and released on
    // the owner thread here.
    worker.run([&] {
        second->close(0);
        second.reset();
    });
}

TEST(Connect, ClosedPortReportsErrorThenConnectFailure) {
    tp_test::worker_t worker;
    // Finds a port with no listener: binding to port 0 makes the kernel choose one, getsockname
    // reads it back into a, and closing the probe gives it up without ever having listened.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);  // nothing listens there now
    const std::string remote_text = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    int rc = -1;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(remote_text.c_str()));
        s.reset(kpl::socket_factory::create(local.get()));
        rc = s->connect(remote.get(), sink.get(), 5000, nullptr);
    });
    // A 0 from connect only means that the attempt has started; its outcome comes through the
    // sink.
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(sink->wait_for([](const ev& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::connect) return true;
        return false;
    }));
    const auto events = sink->events();
    // The refusal takes two events, in this order: an error with 10061, the Winsock number for a
    // refused connection, then a connect event with the failure. The final reason may be 500 or
    // 502.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, sink_event_t::error);
    EXPECT_EQ(events[0].reason, 10061);
    EXPECT_EQ(events.back().kind, sink_event_t::connect);
    EXPECT_TRUE(events.back().reason == 500 || events.back().reason == 502) << events.back().reason;
    // Drops the socket on its owner thread; left to the end of the test, the last reference would
    // go on the test's own thread.
    worker.run([&] { s.reset(); });
}

TEST(Connect, ConnectsAndExchangesData) {
    tp_test::worker_t worker;
    // The server prints its port only after listen, so a client that has read the line cannot
    // connect too early. It answers in capitals, which tells its reply apart from the bytes sent,
    // and then closes.
    test_support::child_process server = test_support::start_python(R"(
import socket
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1])
c, _ = l.accept()
data = b""
while len(data) < 5:
    data += c.recv(100)
c.sendall(data.upper())
c.close()
)");
    std::string port;
    server.read_line(port);
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + port).c_str()));
        s.reset(kpl::socket_factory::create(local.get()));
        EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 0);
        // Runs in the same task as the first connect, so that attempt's outcome cannot have been
        // delivered on this thread yet. A second connect at this point answers 25; once the
        // connection is up the answer is 12, as the last test shows.
        EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 25);
    });
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return !e.empty() && e.back().kind == sink_event_t::connect; }));
    EXPECT_EQ(sink->events().back().reason, 0);
    worker.run([&] {
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(5, "hello", 5, 1));
        kpl::async_socket_param_t p;
        EXPECT_EQ(s->send_post(c.get(), nullptr, &p), 0);
    });
    // TCP keeps no message boundaries, so the reply may come in several data events. The pieces
    // are joined and the wait ends when the whole text is there.
    ASSERT_TRUE(sink->wait_for([](const ev& e) {
        std::string d;
        for (auto& x : e)
            if (x.kind == sink_event_t::data) d += x.bytes;
        return d == "HELLO";
    }));
    EXPECT_EQ(server.wait(), 0);
    // The server's close must be reported too. The list cannot be empty here, as the connect and
    // the data are already in it.
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return e.back().kind == sink_event_t::close; }));
    worker.run([&] {
        s->close(0);
        s.reset();
        sink->close_sockets();
    });
}

// A peer that reads until the connection ends and prints what it got; with
// "idle" it only reports whether anybody connected within two seconds.
const char* k_peer = R"(
import socket, sys
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1])
l.settimeout(2 if sys.argv[1] == "idle" else None)
try:
    c, _ = l.accept()
except socket.timeout:
    print("nobody")
    sys.exit(0)
if sys.argv[1] == "idle":
    print("connected")
    sys.exit(0)
data = b""
while True:
    b = c.recv(100)
    if not b:
        break
    data += b
print(data.decode())
)";

// A connect on a connected TCP socket is refused: the first connection stays
// the socket's (still registered, still carrying data) and ends with the
// socket's close; the second peer never sees a connection.
TEST(Connect, ConnectWhileConnectedIsRefusedAndKeepsTheConnection) {
    tp_test::worker_t worker;
    test_support::child_process first = test_support::start_python(k_peer, {"read"});
    test_support::child_process second = test_support::start_python(k_peer, {"idle"});
    std::string port1, port2;
    ASSERT_TRUE(first.read_line(port1, 10000));
    ASSERT_TRUE(second.read_line(port2, 10000));
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + port1).c_str()));
        s.reset(kpl::socket_factory::create(local.get()));
        EXPECT_EQ(s->connect(remote.get(), sink.get(), 5000, nullptr), 0);
    });
    ASSERT_TRUE(sink->wait_for([](const ev& e) { return !e.empty() && e.back().kind == sink_event_t::connect; }));
    ASSERT_EQ(sink->events().back().reason, 0);
    worker.run([&] {
        // Tries the second peer once by address and once by host name, so the refusal is checked
        // for both forms of destination. Each answers 12 directly and adds no connect event, which
        // the count at the end confirms.
        ref_auto_ptr<kpl::socket_ctx_t> other(kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + port2).c_str()));
        EXPECT_EQ(s->connect(other.get(), sink.get(), 5000, nullptr), 12);
        ref_auto_ptr<kpl::socket_ctx_t> named(kpl::socket_ctx_t::create(("tcp://localhost:" + port2).c_str()));
        EXPECT_EQ(s->connect(named.get(), sink.get(), 5000, nullptr), 12);
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(5, "still", 5, 1));
        kpl::async_socket_param_t p;
        EXPECT_EQ(s->send_post(c.get(), nullptr, &p), 0);
    });
    std::string line;
    // The idle peer gives its verdict after its two-second accept time-out. The first connection
    // stays open meanwhile and is closed only afterwards.
    second.read_line(line, 10000);
    EXPECT_EQ(line, "nobody");
    EXPECT_EQ(second.wait(), 0);
    // The first peer prints only when its connection ends, so this close has to come before its
    // line is read.
    worker.run([&] {
        s->close(0);
        s.reset();
        sink->drop_sockets();
    });
    // The first peer sees the data and then the end of its connection.
    ASSERT_TRUE(first.read_line(line, 10000));
    EXPECT_EQ(line, "still");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(sink->count(sink_event_t::connect), 1u);
    // A close made by the owner is not reported back to the sink, unlike one made by the peer.
    EXPECT_EQ(sink->count(sink_event_t::close), 0u);
}

}  // namespace
