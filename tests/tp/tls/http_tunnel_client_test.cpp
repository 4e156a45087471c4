// Tunnel ends on the client side. A single tunnel (HTTPT) writes CONNECT
// to the destination behind its gateway and reports the connection once
// the gateway answers with status 200: through tinyproxy and squid to an
// echo server, and to our own tunnel server. A dual tunnel (HTTPDT) opens
// a POST and a GET leg and reports one connection when both are up. A
// gateway that refuses, says nothing or hangs up fails the connect.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/clock/clock.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/http_tunnel_pair.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tls_test::listener_t;
using tp_test::sink_event_t;

namespace {

// A tunnel client: `scheme` names the local endpoint type; the remote is
// the gateway on 127.0.0.1, followed by the destination on 127.0.0.2 when
// `dest_port` is set (a list holds one entry per address).
struct tunnel_client_t {
    tp_test::worker_t worker;
    ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> socket;
    int connect_rc = -1;

    tunnel_client_t(const char* scheme, uint16_t gateway_port, uint16_t dest_port = 0) {
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create((std::string(scheme) + "://0.0.0.0:0").c_str()));
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + std::to_string(gateway_port)).c_str()));
            if (dest_port) {
                ref_auto_ptr<kpl::socket_ctx_t> dest(
                    kpl::socket_ctx_t::create(("tcp://127.0.0.2:" + std::to_string(dest_port)).c_str()));
                EXPECT_EQ(kpl::socket_ctx_t::add_ctx(remote.get(), dest.get()), 0);
            }
            socket.reset(kpl::socket_factory::create(local.get()));
            connect_rc = socket->connect(remote.get(), sink.get(), 600000, nullptr);
        });
    }
    ~tunnel_client_t() {
        worker.run([&] {
            if (socket) socket->close(0);
            socket.reset();
            sink->close_sockets();
        });
    }
    int connect_reason(int ms = 15000) {
        if (!sink->wait_for(
                [](const std::vector<sink_event_t>& e) {
                    for (auto& x : e)
                        if (x.kind == sink_event_t::connect) return true;
                    return false;
                },
                ms))
            return -1;
        for (auto& x : sink->events())
            if (x.kind == sink_event_t::connect) return x.reason;
        return -1;
    }
    int send(const std::string& text) {
        int rc = -1;
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                              static_cast<uint32_t>(text.size()), 1));
            kpl::async_socket_param_t p;
            rc = socket->send_post(c.get(), nullptr, &p);
        });
        return rc;
    }
    bool wait_data(const std::string& text, int ms = 10000) {
        return sink->wait_for(
            [&](const std::vector<sink_event_t>& e) {
                std::string d;
                for (auto& x : e)
                    if (x.kind == sink_event_t::data) d += x.bytes;
                return d == text;
            },
            ms);
    }
};

// --------------------------------------------------------- single tunnel

enum class gateway_kind { tinyproxy, squid };

class SingleTunnelThroughProxy : public ::testing::TestWithParam<gateway_kind> {};

TEST_P(SingleTunnelThroughProxy, EchoesThroughTheConnectTunnel) {
    tp_test::ensure_runtime();
    tls_test::echo_server_t echo("127.0.0.2");
    std::unique_ptr<tls_test::tinyproxy_t> tiny;
    std::unique_ptr<tls_test::squid_t> squid;
    uint16_t gateway = 0;
    if (GetParam() == gateway_kind::tinyproxy) {
        tiny = std::make_unique<tls_test::tinyproxy_t>();
        ASSERT_TRUE(tiny->ready);
        gateway = tiny->port;
    } else {
        squid = std::make_unique<tls_test::squid_t>();
        ASSERT_TRUE(squid->ready);
        gateway = squid->port;
    }
    tunnel_client_t c("httpt", gateway, echo.port);
    ASSERT_EQ(c.connect_rc, 0);
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("through the tunnel"), 0);
    EXPECT_TRUE(c.wait_data("through the tunnel"));
}

INSTANTIATE_TEST_SUITE_P(Gateways, SingleTunnelThroughProxy,
                         ::testing::Values(gateway_kind::tinyproxy, gateway_kind::squid),
                         [](const auto& info) {
                             return info.param == gateway_kind::tinyproxy ? std::string("tinyproxy")
                                                                          : std::string("squid");
                         });

// Our client against our server: the server answers CONNECT and reports
// the tunnel; bytes pass both ways without framing.
TEST(SingleTunnel, AgainstOurTunnelServer) {
    tp_test::ensure_runtime();
    listener_t l("HTTPT://127.0.0.1:0");
    tunnel_client_t c("httpt", l.port);
    ASSERT_EQ(c.connect_reason(), 0);
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.send("up"), 0);
    EXPECT_TRUE(l.wait_data("up"));
    EXPECT_EQ(l.send(s, "down"), 0);
    EXPECT_TRUE(c.wait_data("down"));
}

// A gateway that answers on cue. Its first output line is its port, then
// the request line it received.
const char* k_cue_gateway = R"(
import socket, sys
answer = sys.argv[1].encode().decode("unicode_escape").encode("latin-1")
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4)
print(l.getsockname()[1], flush=True)
c, _ = l.accept()
req = b""
while b"\r\n\r\n" not in req:
    b = c.recv(4096)
    if not b:
        break
    req += b
print(req.split(b"\r\n")[0].decode(), flush=True)
if answer == b"close":
    c.close()
    sys.exit(0)
if answer != b"silent":
    c.sendall(answer)
c.settimeout(30)
try:
    c.recv(1)
except Exception:
    pass
)";

struct refusal_case {
    const char* name;
    const char* answer;
    int reason;
};

class SingleTunnelRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(SingleTunnelRefusals, ConnectFails) {
    tp_test::ensure_runtime();
    auto gw = test_support::start_python(k_cue_gateway, {GetParam().answer});
    std::string line;
    ASSERT_TRUE(gw.read_line(line, 10000));
    const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str()));
    tunnel_client_t c("httpt", port, 4433);
    ASSERT_TRUE(gw.read_line(line, 10000));
    EXPECT_EQ(line, "CONNECT 127.0.0.2:4433 HTTP/1.1");
    EXPECT_EQ(c.connect_reason(), GetParam().reason);
    EXPECT_EQ(c.sink->count(sink_event_t::data), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SingleTunnelRefusals,
    ::testing::Values(
        refusal_case{"auth_with_200_OK_text",
                     R"(HTTP/1.1 407 Proxy Authentication Required\r\nX-Note: 200 OK\r\n\r\n)", 15},
        refusal_case{"unauthorized", R"(HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n)", 15},
        refusal_case{"forbidden", R"(HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n)", 15},
        refusal_case{"not_http", R"(SSH-2.0-OpenSSH\r\n\r\n)", 15},
        refusal_case{"hang_up", "close", 502}),
    [](const auto& info) { return std::string(info.param.name); });

void pass_ms(compat::manual_clock& clock, uint32_t ms) {
    for (uint32_t done = 0; done < ms;) {
        const uint32_t step = std::min<uint32_t>(1000, ms - done);
        clock.advance_ms(step);
        done += step;
        tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    }
}

// A gateway that takes the request and never answers: the client gives up
// after 60 s on the test clock with 16, not before.
TEST(SingleTunnel, SilentGatewayTimesOutAfterSixtySeconds) {
    tp_test::ensure_runtime();
    compat::manual_clock clock(compat::monotonic_ms() + 1000);
    compat::scoped_clock_source use(clock);
    auto gw = test_support::start_python(k_cue_gateway, {"silent"});
    std::string line;
    ASSERT_TRUE(gw.read_line(line, 10000));
    tunnel_client_t c("httpt", static_cast<uint16_t>(std::atoi(line.c_str())), 4433);
    ASSERT_TRUE(gw.read_line(line, 10000));  // the request arrived
    tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    pass_ms(clock, 59000);
    EXPECT_EQ(c.connect_reason(200), -1);
    pass_ms(clock, 2000);
    EXPECT_EQ(c.connect_reason(), 16);
}

// Server ends that never get their header are closed after 60 s on the
// test clock: a tunnel socket waiting for its request, and the sniffing
// adaptor holding fewer than eight bytes.
struct silent_client_case {
    const char* name;
    const char* url;
    const char* bytes;
};

class TunnelServerHeaderTimeout : public ::testing::TestWithParam<silent_client_case> {};

TEST_P(TunnelServerHeaderTimeout, ClosedAfterSixtySeconds) {
    tp_test::ensure_runtime();
    compat::manual_clock clock(compat::monotonic_ms() + 1000);
    compat::scoped_clock_source use(clock);
    listener_t l(GetParam().url);
    auto client = test_support::start_python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[2].encode())
print("connected", flush=True)
s.settimeout(60)
try:
    while s.recv(4096):
        pass
except (ConnectionResetError, socket.timeout):
    pass
print("closed", flush=True)
)",
                                             {std::to_string(l.port), GetParam().bytes});
    std::string line;
    ASSERT_TRUE(client.read_line(line, 10000));
    ASSERT_EQ(line, "connected");
    // Let the server take the connection and its bytes in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    pass_ms(clock, 59000);
    EXPECT_FALSE(client.read_line(line, 300)) << "closed before its time: " << line;
    pass_ms(clock, 2000);
    ASSERT_TRUE(client.read_line(line, 10000));
    EXPECT_EQ(line, "closed");
    EXPECT_TRUE(l.sink->accepted.empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, TunnelServerHeaderTimeout,
                         ::testing::Values(silent_client_case{"tunnel_without_header", "HTTPT://127.0.0.1:0",
                                                              "CONNECT a:1 HTTP/1.1\r\n"},
                                           silent_client_case{"adaptor_with_three_bytes",
                                                              "HTTP_ADAPTOR://127.0.0.1:0", "GET"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- dual tunnel

// Our dual client against our server: one connection on each side, bytes
// both ways; when both ends are closed the registry holds no pair.
TEST(DualTunnel, AgainstOurTunnelServer) {
    tp_test::ensure_runtime();
    const size_t pairs_before = kpl::http_dual_container::instance()->size();
    {
        listener_t l("HTTPDT://127.0.0.1:0");
        tunnel_client_t c("httpdt", l.port);
        EXPECT_EQ(c.connect_rc, 0);
        ASSERT_EQ(c.connect_reason(), 0);
        kpl::async_socket_it* s = l.wait_accepted();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(c.send("upload"), 0);
        EXPECT_TRUE(l.wait_data("upload"));
        EXPECT_EQ(l.send(s, "download"), 0);
        EXPECT_TRUE(c.wait_data("download"));
        EXPECT_EQ(l.sink->count(sink_event_t::connect), 1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
    EXPECT_EQ(kpl::http_dual_container::instance()->size(), pairs_before);
}

// The client pair reports its connection only after the GET leg got its
// 200 response, although the POST leg is up as soon as its header is out.
// The Python server checks both headers: same identifiers, POST with the
// endless length.
TEST(DualTunnel, ReportedOnlyAfterTheGetLegIsAnswered) {
    tp_test::ensure_runtime();
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    auto server = test_support::start_python(R"(
import re, socket, sys
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4)
print(l.getsockname()[1], flush=True)
legs = {}
while len(legs) < 2:
    c, _ = l.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        req += c.recv(4096)
    head, _, rest = req.partition(b"\r\n\r\n")
    head = head.decode()
    kind = head.split(" ")[0]
    cookie = re.search(r"Cookie: uuid=([0-9A-F-]{36});session-id=([0-9A-F-]{36});", head)
    legs[kind] = (c, cookie.groups() if cookie else None, rest, head)
post, get = legs["POST"], legs["GET"]
print("same ids" if post[1] and post[1] == get[1] else "different ids", flush=True)
print("endless" if "Content-Length: 2147483647" in post[3] else "bounded", flush=True)
sys.stdin.readline()
get[0].sendall(("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nCookie: uuid=%s;session-id=%s\r\n\r\n" % get[1]).encode())
data = post[2]
while b"|" not in data:
    data += post[0].recv(4096)
get[0].sendall(b"echo:" + data)
get[0].settimeout(30)
try:
    get[0].recv(1)
except Exception:
    pass
)",
                                             {}, o);
    std::string line;
    ASSERT_TRUE(server.read_line(line, 10000));
    tunnel_client_t c("httpdt", static_cast<uint16_t>(std::atoi(line.c_str())));
    ASSERT_TRUE(server.read_line(line, 10000));
    EXPECT_EQ(line, "same ids");
    ASSERT_TRUE(server.read_line(line, 10000));
    EXPECT_EQ(line, "endless");
    EXPECT_EQ(c.connect_reason(300), -1);  // the GET leg has no answer yet
    server.write_input("go\n");
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_EQ(c.send("ping|"), 0);
    EXPECT_TRUE(c.wait_data("echo:ping|"));
}

// A dual client whose GET leg is refused reports a failed connect.
TEST(DualTunnel, RefusedGetLegFailsThePair) {
    tp_test::ensure_runtime();
    auto server = test_support::start_python(R"(
import socket
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4)
print(l.getsockname()[1], flush=True)
held = []
while True:
    c, _ = l.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        req += c.recv(4096)
    if req.startswith(b"GET"):
        c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    held.append(c)
)");
    std::string line;
    ASSERT_TRUE(server.read_line(line, 10000));
    tunnel_client_t c("httpdt", static_cast<uint16_t>(std::atoi(line.c_str())));
    EXPECT_EQ(c.connect_reason(), 15);
}

}  // namespace
