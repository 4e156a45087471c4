// Tunnel ends on the server side against curl as the client (`curl -p -x`):
// a CONNECT request with its cookie is answered and the bytes behind it
// reach the owner; requests that lack a field, carry a malformed identifier
// or never end are closed without a report; an HTTP_ADAPTOR listener hands
// other traffic through unchanged.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"

using tls_test::listener_t;
using tp_test::sink_event_t;

namespace {

const char* k_uuid = "01234567-89AB-CDEF-FEDC-BA9876543210";

test_support::child_process curl_through(uint16_t port, const std::vector<std::string>& headers) {
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "-p", "-x",
                                  "http://127.0.0.1:" + std::to_string(port)};
    for (const auto& h : headers) argv.insert(argv.end(), {"--proxy-header", h});
    argv.push_back("http://dest.example:80/hello");
    test_support::spawn_options o;
    o.err = test_support::stream::to_out;
    return test_support::child_process(argv, o);
}

void answer_when_asked(listener_t& l) {
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(l.wait_data("GET /hello HTTP/1.1\r\n"));
    EXPECT_EQ(l.send(s, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n"), 0);
}

class TunnelServer : public ::testing::TestWithParam<const char*> {};

TEST_P(TunnelServer, CurlConnectGetsThrough) {
    tp_test::ensure_runtime();
    listener_t l(GetParam());
    ASSERT_NE(l.port, 0);
    auto curl = curl_through(l.port, {std::string("Cookie: uuid=") + k_uuid});
    answer_when_asked(l);
    std::string line;
    ASSERT_TRUE(curl.read_line(line, 10000));
    EXPECT_EQ(line, "hello");
}

INSTANTIATE_TEST_SUITE_P(Listeners, TunnelServer, ::testing::Values("HTTPT://127.0.0.1:0", "HTTP_ADAPTOR://127.0.0.1:0"));

struct refused_case {
    const char* what;
    std::vector<std::string> headers;
};

class TunnelServerRefusals : public ::testing::TestWithParam<refused_case> {};

TEST_P(TunnelServerRefusals, ClosedWithoutAConnection) {
    tp_test::ensure_runtime();
    listener_t l("HTTPT://127.0.0.1:0");
    auto curl = curl_through(l.port, GetParam().headers);
    EXPECT_NE(curl.wait(), 0) << GetParam().what;
    EXPECT_TRUE(l.sink->accepted.empty()) << GetParam().what;
    EXPECT_EQ(l.sink->count(sink_event_t::data), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, TunnelServerRefusals,
                         ::testing::Values(refused_case{"no cookie", {}},
                                           refused_case{"malformed uuid", {"Cookie: uuid=0123-not-an-id"}},
                                           refused_case{"no user agent",
                                                        {std::string("Cookie: uuid=") + k_uuid, "User-Agent:"}}));

TEST(TunnelServer, HeaderWithoutEndIsClosedAt4096Bytes) {
    tp_test::ensure_runtime();
    listener_t l("HTTPT://127.0.0.1:0");
    auto client = test_support::start_python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"CONNECT a:1 HTTP/1.1\r\n" + b"X" * 4096)
s.settimeout(10)
try:
    while s.recv(4096):
        pass
except ConnectionResetError:
    pass
print("closed", flush=True)
)",
                                             {std::to_string(l.port)});
    std::string line;
    ASSERT_TRUE(client.read_line(line, 15000));
    EXPECT_EQ(line, "closed");
    EXPECT_TRUE(l.sink->accepted.empty());
}

TEST(TunnelServer, AdaptorHandsOtherTrafficThroughUnchanged) {
    tp_test::ensure_runtime();
    listener_t l("HTTP_ADAPTOR://127.0.0.1:0");
    auto client = test_support::start_python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"HEL")
s.sendall(b"LO, not a tunnel")
print(s.recv(100).decode(), flush=True)
)",
                                             {std::to_string(l.port)});
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(l.wait_data("HELLO, not a tunnel"));
    EXPECT_EQ(l.send(s, "answer"), 0);
    std::string line;
    ASSERT_TRUE(client.read_line(line, 10000));
    EXPECT_EQ(line, "answer");
}

// A dual tunnel from a Python client: its POST leg (with data) comes first,
// its GET leg later. The owner hears of one connection, the pair, and only
// then of the data sent before the GET leg arrived; what the owner sends
// comes back on the GET leg after its 200 OK.
TEST(TunnelServer, DualLegsJoinIntoOneConnection) {
    tp_test::ensure_runtime();
    listener_t l("HTTPT://127.0.0.1:0");
    auto client = test_support::start_python(R"(
import socket, sys, time
port = int(sys.argv[1])
uuid = "0A0B0C0D-0E0F-1011-1213-141516171819"
sess = "11112222-3333-4444-5555-666677778888"
cookie = "Cookie: uuid=%s;session-id=%s;HttpOnly;secure\r\n" % (uuid, sess)
post = socket.create_connection(("127.0.0.1", port))
post.sendall(("POST /__post__ HTTP/1.1\r\nHost: gw\r\nUser-Agent: Mozilla/5.0 Tarn.App\r\n" + cookie +
              "Content-Length: 2147483647\r\n\r\nearly bytes|").encode())
time.sleep(0.3)
get = socket.create_connection(("127.0.0.1", port))
get.sendall(("GET /meeting/__get__ HTTP/1.1\r\nHost: gw\r\nUser-Agent: Mozilla/5.0 Tarn.App\r\n" + cookie +
             "\r\n").encode())
data = b""
get.settimeout(10)
while b"reply" not in data:
    b = get.recv(4096)
    if not b:
        break
    data += b
head, _, body = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), flush=True)
print(body.decode(), flush=True)
post.sendall(b"later|")
time.sleep(0.5)
)",
                                             {std::to_string(l.port)});
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(l.wait_data("early bytes|"));
    EXPECT_EQ(l.sink->count(sink_event_t::connect), 1u);  // one connection for both legs
    EXPECT_EQ(l.send(s, "reply"), 0);
    std::string status, body;
    ASSERT_TRUE(client.read_line(status, 10000));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    ASSERT_TRUE(client.read_line(body, 10000));
    EXPECT_EQ(body, "reply");
    EXPECT_TRUE(l.wait_data("early bytes|later|"));
}

}  // namespace
