// The TLS listener against `openssl s_client` and Python's ssl module: the
// owner hears of a connection only once its handshake is done; a client
// that speaks no TLS, or an old version, is closed without a report.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"

using tls_test::listener_t;
using tp_test::sink_event_t;

namespace {

// Starts a client that checks the server's chain and host name and gives up if either fails. With
// -quiet, s_client prints no session details, so the lines read from its output are the server's
// data. Its input is a pipe, which the test writes to and which keeps the session open.
test_support::child_process s_client(uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                  "-servername", "good.test", "-CAfile", cert_test::pki_file("root.pem"),
                                  "-verify_return_error", "-verify_hostname", "good.test", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::null;
    return test_support::child_process(argv, o);
}

class TlsServerVersions : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsServerVersions, SClientExchangesData) {
    tls_test::ensure_server_context();
    listener_t l;
    auto client = s_client(l.port, {GetParam()});
    // The returned socket is needed for the reply, and getting it shows that the handshake was
    // reported to the owner.
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(client.write_input("hello from s_client\n"));
    EXPECT_TRUE(l.wait_data("hello from s_client\n"));
    EXPECT_EQ(l.send(s, "hello from the server\n"), 0);
    std::string line;
    ASSERT_TRUE(client.read_line(line, 10000));
    EXPECT_EQ(line, "hello from the server");
}

// Each option limits the client to that one version, so the exchange runs once over TLS 1.2 and
// once over TLS 1.3.
INSTANTIATE_TEST_SUITE_P(Versions, TlsServerVersions, ::testing::Values("-tls1_2", "-tls1_3"));

// Python's default context checks both chain and host name, so the version line is printed only
// after the server's certificate has passed. No version is forced, and the two sides settle on TLS
// 1.3.
TEST(TlsServer, PythonClientVerifiesTheServerAndGetsAnEcho) {
    tls_test::ensure_server_context();
    listener_t l;
    auto client = test_support::start_python(R"(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="good.test")
print(s.version(), flush=True)
s.sendall(b"x" * 10000)
data = b""
while len(data) < 5:
    data += s.recv(100)
print(data.decode(), flush=True)
)",
                                             {std::to_string(l.port), cert_test::pki_file("root.pem")});
    std::string version, echo;
    ASSERT_TRUE(client.read_line(version, 10000));
    EXPECT_EQ(version, "TLSv1.3");
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(l.wait_data(std::string(10000, 'x')));
    // At this limit the 10000 bytes arrive in at least five blocks, so wait_data has to match text
    // gathered from several reads.
    EXPECT_LE(l.sink->max_node, 2047u);  // read in blocks of at most 2047 bytes
    // The script reads until it has 5 bytes, exactly the length of this reply; a shorter text
    // would leave it waiting.
    EXPECT_EQ(l.send(s, "done!"), 0);
    ASSERT_TRUE(client.read_line(echo, 10000));
    EXPECT_EQ(echo, "done!");
    EXPECT_EQ(client.wait(), 0);
}

// Clients whose handshake cannot succeed are closed by the server; the
// owner never hears of them.
struct bad_client_case {
    const char* what;
    // Python source that gets the port as its first argument and must print "closed" once the
    // server has ended the connection, and only then.
    const char* script;
};

class TlsServerBadClients : public ::testing::TestWithParam<bad_client_case> {};

TEST_P(TlsServerBadClients, ClosedWithoutAReport) {
    tls_test::ensure_server_context();
    listener_t l;
    auto client = test_support::start_python(GetParam().script, {std::to_string(l.port)});
    std::string line;
    // The scripts stop reading after 10 seconds with an uncaught timeout and then print nothing,
    // so a "closed" line means that the server really closed. The 15 seconds here outlast that
    // timeout.
    ASSERT_TRUE(client.read_line(line, 15000)) << GetParam().what;
    EXPECT_EQ(line, "closed") << GetParam().what;
    EXPECT_EQ(l.sink->count(sink_event_t::connect), 0u);
}

// The first client sends plain text where a TLS record should begin. The second announces a record
// of 0x0200 = 512 bytes, sends 4 of them and shuts down its sending side, so the server meets the
// end of the stream inside the record.
INSTANTIATE_TEST_SUITE_P(Peers, TlsServerBadClients,
                         ::testing::Values(bad_client_case{"garbage", R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
s.settimeout(10)
try:
    while s.recv(4096):  # an alert may come first
        pass
except ConnectionResetError:
    pass
print("closed", flush=True)
)"},
                                           bad_client_case{"half a hello, then nothing more", R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc]))
s.shutdown(socket.SHUT_WR)
s.settimeout(10)
while s.recv(4096):
    pass
print("closed", flush=True)
)"}));

// TLS 1.0 offered by a client that allows it: the server's security level is
// never lowered, so the handshake fails.
TEST(TlsServer, Tls10ClientIsRefused) {
    tls_test::ensure_server_context();
    listener_t l;
    // The client lowers its own security level to 0 so that it can offer TLS 1.0 at all; otherwise
    // it could fail on its own side and the test would say nothing about the server.
    auto client = s_client(l.port, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_NE(client.wait(), 0);
    EXPECT_EQ(l.sink->count(sink_event_t::connect), 0u);
}

}  // namespace
