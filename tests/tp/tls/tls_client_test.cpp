// The TLS client socket against `openssl s_server` and a Python peer on
// loopback: handshakes under TLS 1.2 and 1.3, certificates that must be
// refused (the connect then reports 610 after on_error), stapled OCSP
// answers, a clean close, back-pressure and renegotiation.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "common/platform/util/h/log.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/support/own_threads.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/socket_options.h"

using tls_test::client_t;
using tls_test::s_server_t;
using tls_test::start_hello_reader;
using tls_test::stdin_pipe;
using tp_test::sink_event_t;

namespace {

// Memory-log records holding every one of `parts`.
int records_with(std::initializer_list<std::string> parts) {
    std::string all;
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all, [](void* ctx, const char* b, uint32_t n) {
        static_cast<std::string*>(ctx)->append(b, n);
    });
    int k = 0;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string_view line(all.data() + at, end - at);
        bool every = true;
        for (const std::string& p : parts) every = every && line.find(p) != std::string_view::npos;
        if (every) ++k;
        at = end + 1;
    }
    return k;
}

struct version_case {
    const char* flag;
    const char* version;
};

class TlsVersions : public ::testing::TestWithParam<version_case> {};

TEST_P(TlsVersions, HandshakeThenDataBothWays) {
    s_server_t server("good", {GetParam().flag});
    ASSERT_TRUE(server.ready);
    client_t c(server.port, "good.test");
    EXPECT_EQ(c.connect_rc, 0);
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("ping from client\n"), 0);
    EXPECT_TRUE(server.wait_output("ping from client"));
    ASSERT_TRUE(server.proc.write_input("pong from server\n"));
    EXPECT_TRUE(c.wait_data("pong from server\n"));
    EXPECT_EQ(c.sink->count(sink_event_t::error), 0u);
    // The success record names the remote context with its dump.
    EXPECT_GE(records_with({"ssl_connector_t::on_connect_ex successful, cipher=", ", \"remote_ctx\" = ",
                            std::to_string(server.port)}),
              1);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersions,
                         ::testing::Values(version_case{"-tls1_2", "TLSv1.2"}, version_case{"-tls1_3", "TLSv1.3"}));

// Certificates and names the client must refuse, whatever mode it asks
// for: a client always verifies its server.
struct refusal_case {
    const char* stem;
    const char* host;
    bool no_chain;
    uint32_t mode;
};

class TlsRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(TlsRefusals, ConnectReportsErrorThen610) {
    const auto& p = GetParam();
    s_server_t server(p.stem, {}, p.no_chain);
    ASSERT_TRUE(server.ready);
    client_t c(server.port, p.host, p.mode);
    ASSERT_EQ(c.connect_reason(), 610) << p.stem << " for " << p.host;
    EXPECT_EQ(c.first_error_user(), 610);
    EXPECT_TRUE(c.sink->accepted.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TlsRefusals,
    ::testing::Values(refusal_case{"expired", "expired.test", false, 1},
                      refusal_case{"not_yet", "future.test", false, 1},
                      refusal_case{"client_only", "client.test", false, 1},
                      refusal_case{"good", "other.test", false, 1},        // name mismatch
                      refusal_case{"good", "good.test", true, 1},          // intermediate missing
                      refusal_case{"wildcard", "a.b.wild.test", false, 1},  // "*" covers one label
                      refusal_case{"good", "other.test", false, 0},         // mode 0 still verifies
                      refusal_case{"expired", "expired.test", false, 0}));

TEST(TlsClient, WildcardNameMatchesOneLabel) {
    s_server_t server("wildcard", {});
    ASSERT_TRUE(server.ready);
    client_t c(server.port, "www.wild.test");
    EXPECT_EQ(c.connect_reason(), 0);
}

TEST(TlsClient, ServerWithoutTlsGives606) {
    // A peer that answers the client hello with text.
    uint16_t port = 0;
    test_support::child_process peer = start_hello_reader(R"(
c.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n" * 4)
c.close()
)",
                                                          port);
    ASSERT_NE(port, 0);
    client_t c(port, "good.test");
    EXPECT_EQ(c.connect_reason(), 606);
}

// While the client waits for the server's first answer the network loop
// sleeps: a connected socket is always writable, and a loop that still
// watched it for writing turned without pause until the server answered.
// Over a second of waiting the network thread runs for a few milliseconds
// at most (a spinning one runs for as much of that second as it is given).
TEST(TlsClient, WaitingForTheServerLeavesTheNetworkLoopAsleep) {
    uint16_t port = 0;
    test_support::child_process peer = start_hello_reader(R"(
print("hello", flush=True)
sys.stdin.read()
)",
                                                          port, stdin_pipe());
    ASSERT_NE(port, 0);
    client_t c(port, "good.test");
    std::string hello;
    ASSERT_TRUE(peer.read_line(hello, 10000));
    ASSERT_EQ(hello, "hello");
    const uint64_t used = test_support::cpu_ns_of_threads_during("tarn.network", 1000);
    EXPECT_LT(used, 50'000'000u) << "the network thread ran " << used / 1000000 << " ms while nothing happened";
    EXPECT_EQ(c.sink->count(sink_event_t::connect) + c.sink->count(sink_event_t::connect_ex), 0u);
}

// Stapled OCSP answers made by `openssl ocsp`: the status is asked for
// only under verify mode 1, and a "revoked" answer always fails.
struct ocsp_case {
    const char* stem;
    const char* host;
    uint32_t mode;
    int reason;
};

class TlsStapling : public ::testing::TestWithParam<ocsp_case> {};

TEST_P(TlsStapling, StatusDecides) {
    const auto& p = GetParam();
    ASSERT_FALSE(cert_test::ocsp_response(p.stem).empty());
    s_server_t server(p.stem, {"-status_file", cert_test::pki_file(std::string("ocsp_") + p.stem + ".der")});
    ASSERT_TRUE(server.ready);
    client_t c(server.port, p.host, p.mode);
    EXPECT_EQ(c.connect_reason(), p.reason) << p.stem << " mode " << p.mode;
}

INSTANTIATE_TEST_SUITE_P(Ocsp, TlsStapling,
                         ::testing::Values(ocsp_case{"good", "good.test", 1, 0},
                                           ocsp_case{"revoked", "revoked.test", 1, 610},
                                           ocsp_case{"revoked", "revoked.test", 3, 0}));  // not asked

TEST(TlsClient, PeerDropWithoutCloseNotifyGives502) {
    s_server_t server("good", {"-tls1_3"});
    ASSERT_TRUE(server.ready);
    client_t c(server.port, "good.test");
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("hello\n"), 0);
    ASSERT_TRUE(server.wait_output("hello"));
    ASSERT_TRUE(server.proc.write_input("Q\n"));  // s_server: drop the connection and end
    ASSERT_TRUE(c.wait_close());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(c.sink->count(sink_event_t::close), 1u);
    for (auto& e : c.sink->events()) {
        if (e.kind == sink_event_t::close) {
            EXPECT_EQ(e.reason, 502);
        }
    }
}

TEST(TlsClient, PeerCloseNotifyGives613Once) {
    tls_test::ensure_client_context();
    // s_server ends without close_notify; Python's unwrap() sends it.
    test_support::child_process peer = test_support::start_python(R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1], flush=True)
s = ctx.wrap_socket(l.accept()[0], server_side=True)
print(s.recv(100).decode().strip(), flush=True)
s.settimeout(5)
try:
    s.unwrap()
except OSError:
    pass
print("closed", flush=True)
)",
                                                                   {tls_test::chain_file("good"),
                                                                    cert_test::pki_file("good.key")});
    std::string port, line;
    ASSERT_TRUE(peer.read_line(port, 10000));
    client_t c(static_cast<uint16_t>(std::stoi(port)), "good.test");
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("hello\n"), 0);
    ASSERT_TRUE(peer.read_line(line, 10000));
    EXPECT_EQ(line, "hello");
    ASSERT_TRUE(c.wait_close());
    ASSERT_TRUE(peer.read_line(line, 10000));
    EXPECT_EQ(line, "closed");
    ASSERT_EQ(c.sink->count(sink_event_t::close), 1u);
    for (auto& e : c.sink->events()) {
        if (e.kind == sink_event_t::close) {
            EXPECT_EQ(e.reason, 613);
        }
    }
}

TEST(TlsClient, RenegotiationIsRefused) {
    s_server_t server("good", {"-tls1_2"});
    ASSERT_TRUE(server.ready);
    client_t c(server.port, "good.test");
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("first\n"), 0);
    ASSERT_TRUE(server.wait_output("first"));
    ASSERT_TRUE(server.proc.write_input("R\n"));  // s_server: ask for a renegotiation
    // The client answers "no renegotiation"; this server then gives the
    // connection up, and the client reports the lost connection once.
    EXPECT_TRUE(server.wait_output("no renegotiation"));
    ASSERT_TRUE(c.wait_close());
    EXPECT_EQ(c.sink->count(sink_event_t::close), 1u);
}

// A peer that does not read: a send larger than the socket can take is
// partly written (the cross-thread socket keeps the rest) and on_send
// follows once the peer reads; every byte arrives in order.
TEST(TlsClient, LargeSendWaitsForTheSocketThenCompletes) {
    tls_test::ensure_client_context();
    test_support::child_process peer = test_support::start_python(
        R"(
import hashlib, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1], flush=True)
c, _ = l.accept()
s = ctx.wrap_socket(c, server_side=True)
sys.stdin.readline()             # read only when told
want = int(sys.stdin.readline())
data = b""
while len(data) < want:
    b = s.recv(65536)
    if not b:
        break
    data += b
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
)",
        {tls_test::chain_file("good"), cert_test::pki_file("good.key")}, stdin_pipe());
    std::string port;
    ASSERT_TRUE(peer.read_line(port, 10000));
    client_t c(static_cast<uint16_t>(std::stoi(port)), "good.test");
    ASSERT_EQ(c.connect_reason(), 0);
    c.worker.run([&] { c.socket->set_opt(kpl::sock_opt::send_buffer, reinterpret_cast<void*>(intptr_t{4096})); });
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + 7) % 251);
    ASSERT_EQ(c.send(big), 0);
    // Further small sends are taken until the socket holds data back.
    std::string sent = big;
    int rc = 0;
    for (int i = 0; i < 2000 && rc == 0; ++i) {
        rc = c.send("x");
        if (rc != 0) break;
        sent += "x";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(rc, 11);
    EXPECT_EQ(c.sink->count(sink_event_t::send), 0u);
    ASSERT_TRUE(peer.write_input("go\n" + std::to_string(sent.size()) + "\n"));
    ASSERT_TRUE(c.sink->wait_for([](const std::vector<sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::send) return true;
        return false;
    }));
    std::string line;
    ASSERT_TRUE(peer.read_line(line, 15000));
    test_support::run_options o;
    o.input = sent;
    const auto r = test_support::run_python(
        "import hashlib,sys; d=sys.stdin.buffer.read(); print(len(d), hashlib.sha256(d).hexdigest())", {}, o);
    EXPECT_EQ(line + "\n", r.out);
}

}  // namespace
