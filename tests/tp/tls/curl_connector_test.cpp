// Proxied connections through the HTTP library against real proxies on
// loopback (tinyproxy, microsocks with a user and password) and a Python
// proxy that misbehaves on cue: the walk over a chain, the credentials
// asked of the application, refusals, and the descriptor taken over.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/curl_connector.h"
#include "tp/h/proxy.h"
#include "tp/h/socket_ctx.h"

using kpl::proxy_ctx_t;
using kpl::ref_auto_ptr;
using tp_test::sink_event_t;

namespace {

int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// An HTTP proxy on cue: "405" refuses CONNECT, "drop" closes mid-request,
// "silent" takes the request and never answers, "401" and "403" answer
// with that status, "basic" wants Basic user:pass (407 until then) and then
// echoes itself.
const char* k_cue_proxy = R"(
import base64, socket, sys
mode = sys.argv[1]
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(8)
print(l.getsockname()[1], flush=True)
good = "Basic " + base64.b64encode(b"user:pass").decode()
held = []
while True:
    c, _ = l.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        b = c.recv(4096)
        if not b:
            break
        req += b
    head = req.decode(errors="replace")
    print("REQ " + head.split("\r\n")[0], flush=True)
    if mode == "drop":
        c.close()
        continue
    if mode == "silent":
        held.append(c)
        continue
    if mode in ("401", "403"):
        c.sendall(("HTTP/1.1 %s No\r\nProxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 0\r\n\r\n" % mode).encode())
        c.close()
        continue
    if mode == "405":
        c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        c.close()
        continue
    auth = [h.split(":", 1)[1].strip() for h in head.split("\r\n") if h.lower().startswith("proxy-authorization:")]
    if not auth or auth[0] != good:
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                  b"Content-Length: 0\r\n\r\n")
        c.close()
        continue
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    while True:
        b = c.recv(4096)
        if not b:
            break
        c.sendall(b)
    c.close()
)";

struct proxied_client {
    tp_test::worker_t& worker;
    ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> socket;

    proxied_client(tp_test::worker_t& w, uint16_t dest_port, proxy_ctx_t* chain) : worker(w) {
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + std::to_string(dest_port)).c_str()));
            socket.reset(kpl::socket_factory::create(local.get()));
            EXPECT_EQ(socket->connect(remote.get(), sink.get(), 30000, chain), 0);
        });
    }
    ~proxied_client() {
        worker.run([&] {
            if (socket) socket->close(0);
            socket.reset();
            sink->close_sockets();
        });
    }
    int connect_reason(int ms = 20000) {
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
    bool echo(const std::string& text) {
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                              static_cast<uint32_t>(text.size()), 1));
            kpl::async_socket_param_t p;
            EXPECT_EQ(socket->send_post(c.get(), nullptr, &p), 0);
        });
        return sink->wait_for([&](const std::vector<sink_event_t>& e) {
            std::string d;
            for (auto& x : e)
                if (x.kind == sink_event_t::data) d += x.bytes;
            return d == text;
        });
    }
};

uint16_t start_port(test_support::child_process& p) {
    std::string line;
    EXPECT_TRUE(p.read_line(line, 10000));
    return static_cast<uint16_t>(std::atoi(line.c_str()));
}

TEST(CurlConnector, DeadHttpProxyThenSocks5WithCredentials) {
    tp_test::worker_t worker;
    tls_test::echo_server_t echo;
    const uint16_t dest = echo.port;
    const uint16_t socks_port = tls_test::free_port();
    test_support::child_process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "user",
                                       "-P", "pass"});
    ASSERT_TRUE(tls_test::wait_listening(socks_port));
    const uint16_t dead = tls_test::free_port();  // nothing listens there
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", dead, nullptr, nullptr));
    ref_auto_ptr<proxy_ctx_t> socks5(
        new proxy_ctx_t(kpl::proxy_socks5, "127.0.0.1", socks_port, "user:pass", chain.get()));
    {
        proxied_client c(worker, dest, chain.get());
        ASSERT_EQ(c.connect_reason(), 0);
        EXPECT_EQ(chain->state(), kpl::proxy_state_failed);
        EXPECT_EQ(socks5->state(), kpl::proxy_state_connected);
        EXPECT_TRUE(c.echo("through socks5"));
    }
    // Again, now that the threads and the library are up: the taken-over
    // socket is closed once and nothing is left open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fds_before = open_fds();
    {
        proxied_client c(worker, dest, chain.get());
        ASSERT_EQ(c.connect_reason(), 0);
        EXPECT_TRUE(c.echo("through socks5 again"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(open_fds(), fds_before);
}

// dante as a SOCKS5 server behind a SOCKS4 proxy that is not there: the
// walk moves on and the stream runs through dante.
TEST(CurlConnector, DeadSocks4ThenDante) {
    tp_test::worker_t worker;
    tls_test::echo_server_t echo;
    const uint16_t port = tls_test::free_port();
    char dir[] = "/tmp/vantor-dante-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir);
    std::ofstream(d + "/danted.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    test_support::spawn_options o;
    o.out = test_support::stream::null;
    o.err = test_support::stream::null;
    test_support::child_process dante({"danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"}, o);
    ASSERT_TRUE(tls_test::wait_listening(port));
    const uint16_t dead = tls_test::free_port();
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_socks4, "127.0.0.1", dead, nullptr, nullptr));
    ref_auto_ptr<proxy_ctx_t> socks5(new proxy_ctx_t(kpl::proxy_socks5, "127.0.0.1", port, nullptr, chain.get()));
    {
        proxied_client c(worker, echo.port, chain.get());
        ASSERT_EQ(c.connect_reason(), 0);
        EXPECT_EQ(chain->state(), kpl::proxy_state_failed);
        EXPECT_EQ(socks5->state(), kpl::proxy_state_connected);
        EXPECT_TRUE(c.echo("through dante"));
    }
    dante.stop(SIGTERM);  // the server ends its own children
    std::filesystem::remove_all(d);
}

TEST(CurlConnector, SocksWithWrongPasswordFailsEveryProxy) {
    tp_test::worker_t worker;
    tls_test::echo_server_t echo;
    const uint16_t dest = echo.port;
    const uint16_t socks_port = tls_test::free_port();
    test_support::child_process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "user",
                                       "-P", "pass"});
    ASSERT_TRUE(tls_test::wait_listening(socks_port));
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_socks5, "127.0.0.1", socks_port, "user:nope", nullptr));
    proxied_client c(worker, dest, chain.get());
    EXPECT_EQ(c.connect_reason(), 806);
    EXPECT_EQ(chain->state(), kpl::proxy_state_failed);
}

TEST(CurlConnector, TinyproxyConnectTunnel) {
    tp_test::worker_t worker;
    tls_test::echo_server_t echo;
    tls_test::tinyproxy_t proxy;
    ASSERT_TRUE(proxy.ready);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", proxy.port, nullptr, nullptr));
    proxied_client c(worker, echo.port, chain.get());
    ASSERT_EQ(c.connect_reason(), 0);
    EXPECT_TRUE(c.echo("through tinyproxy"));
}

// squid asking for Basic (htpasswd), Digest (password file) or NTLM (any
// login) authentication: the chain's credentials are offered with the
// method the proxy names. Refused credentials connect nothing while no
// provider answers. NTLM as the logged-on user (no credentials, ":") has
// no system security package here and goes out as an anonymous NTLM
// login: a proxy that checks logins refuses it like a wrong password,
// squid's fake helper lets it through.
struct squid_auth_case {
    const char* name;
    const char* scheme;
    const char* credentials;
    int reason;  // -1: no report while the connector waits for a provider
};

class SquidAuthentication : public ::testing::TestWithParam<squid_auth_case> {};

TEST_P(SquidAuthentication, ChainCredentialsWithTheOfferedMethod) {
    tp_test::worker_t worker;
    tls_test::echo_server_t echo;
    tls_test::squid_t squid(GetParam().scheme, "user", "pass");
    ASSERT_TRUE(squid.ready);
    ref_auto_ptr<proxy_ctx_t> chain(
        new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", squid.port, GetParam().credentials, nullptr));
    proxied_client c(worker, echo.port, chain.get());
    if (GetParam().reason == 0) {
        ASSERT_EQ(c.connect_reason(), 0);
        EXPECT_TRUE(c.echo(std::string("through squid with ") + GetParam().scheme));
    } else {
        EXPECT_EQ(c.connect_reason(3000), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, SquidAuthentication,
                         ::testing::Values(squid_auth_case{"basic", "basic", "user:pass", 0},
                                           squid_auth_case{"basic_refused", "basic", "user:wrong", -1},
                                           squid_auth_case{"digest", "digest", "user:pass", 0},
                                           squid_auth_case{"digest_refused", "digest", "user:wrong", -1},
                                           squid_auth_case{"ntlm", "ntlm", "user:pass", 0},
                                           squid_auth_case{"ntlm_logged_on_user_is_anonymous", "ntlm", nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// TLS through a proxy: the socket the proxy walk made carries a TLS
// handshake under the same verification rules as a direct TLS connection.
struct tls_proxy_case {
    const char* stem;
    const char* host;
    int reason;
};

class CurlTlsThroughProxy : public ::testing::TestWithParam<tls_proxy_case> {};

TEST_P(CurlTlsThroughProxy, HandshakeAfterTheWalk) {
    const auto& p = GetParam();
    tls_test::ensure_client_context();
    tp_test::worker_t worker;
    tls_test::s_server_t server(p.stem, {"-tls1_3"});
    ASSERT_TRUE(server.ready);
    const uint16_t socks_port = tls_test::free_port();
    test_support::child_process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
    ASSERT_TRUE(tls_test::wait_listening(socks_port));
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_socks5, "127.0.0.1", socks_port, nullptr, nullptr));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    worker.run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(
            kpl::socket_ctx_t::create(("ssl://127.0.0.1:" + std::to_string(server.port)).c_str()));
        remote->m_host = p.host;
        s.reset(kpl::socket_factory::create(local.get()));
        EXPECT_EQ(s->connect(remote.get(), sink.get(), 30000, chain.get()), 0);
    });
    ASSERT_TRUE(sink->wait_for([](const std::vector<sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::connect) return true;
        return false;
    }, 20000));
    int reason = -1, error_user = -1;
    for (auto& x : sink->events()) {
        if (x.kind == sink_event_t::connect && reason == -1) reason = x.reason;
        if (x.kind == sink_event_t::error && error_user == -1) error_user = x.user;
    }
    EXPECT_EQ(reason, p.reason) << p.stem;
    if (p.reason == 0) {
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(6, "proxy\n", 6, 1));
            kpl::async_socket_param_t prm;
            EXPECT_EQ(s->send_post(c.get(), nullptr, &prm), 0);
        });
        EXPECT_TRUE(server.wait_output("proxy"));
    } else {
        EXPECT_EQ(error_user, p.reason);
    }
    worker.run([&] {
        s->close(0);
        s.reset();
        sink->close_sockets();
    });
}

INSTANTIATE_TEST_SUITE_P(Chains, CurlTlsThroughProxy,
                         ::testing::Values(tls_proxy_case{"good", "good.test", 0},
                                           tls_proxy_case{"expired", "expired.test", 610},
                                           tls_proxy_case{"good", "other.test", 610}));

struct cue_case {
    const char* mode;
    int reason;
};

class CurlCueProxy : public ::testing::TestWithParam<cue_case> {};

TEST_P(CurlCueProxy, RefusalsEndTheAttempt) {
    tp_test::worker_t worker;
    auto proxy = test_support::start_python(k_cue_proxy, {GetParam().mode});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    proxied_client c(worker, 9, chain.get());
    EXPECT_EQ(c.connect_reason(), GetParam().reason) << GetParam().mode;
}

INSTANTIATE_TEST_SUITE_P(Cues, CurlCueProxy,
                         ::testing::Values(cue_case{"405", 806},     // CONNECT refused
                                           cue_case{"drop", 806}));  // dropped mid-CONNECT

// The application's provider, called on the thread that registered it.
struct provider_state {
    std::mutex m;
    std::condition_variable cv;
    kpl::observer_it* asked = nullptr;
    std::string user;
    bool password_null = false;
    uint32_t flags = 0;
    int calls = 0;
};
provider_state g_provider;

int provider(const char*, uint16_t, const char* user, const char* password, kpl::observer_it* args, uint32_t flags,
             void*) {
    std::lock_guard<std::mutex> g(g_provider.m);
    g_provider.asked = args;
    g_provider.user = user ? user : "";
    g_provider.password_null = password == nullptr;
    g_provider.flags = flags;
    ++g_provider.calls;
    g_provider.cv.notify_all();
    return 0;
}

kpl::observer_it* wait_asked() {
    std::unique_lock<std::mutex> g(g_provider.m);
    g_provider.cv.wait_for(g, std::chrono::seconds(20), [] { return g_provider.asked != nullptr; });
    return g_provider.asked;
}

struct answer_case {
    const char* user;
    const char* password;
    int reason;
};

class CurlCredentials : public ::testing::TestWithParam<answer_case> {};

TEST_P(CurlCredentials, ProxyAsksTheApplication) {
    tp_test::worker_t worker;
    {
        std::lock_guard<std::mutex> g(g_provider.m);
        g_provider.asked = nullptr;
        g_provider.user.clear();
        g_provider.password_null = false;
        g_provider.flags = 0;
        g_provider.calls = 0;
    }
    int rc = -1;
    worker.run([&] { rc = kpl::set_proxy_auth_provider(provider, nullptr); });
    ASSERT_EQ(rc, 0);
    auto proxy = test_support::start_python(k_cue_proxy, {"basic"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    proxied_client c(worker, 9, chain.get());
    kpl::observer_it* asked = wait_asked();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(g_provider.user, "");
    EXPECT_TRUE(g_provider.password_null);
    EXPECT_EQ(g_provider.flags, CURLAUTH_BASIC);  // the method the proxy offered
    EXPECT_EQ(c.sink->count(sink_event_t::connect), 0u);
    worker.run([&] { rc = kpl::set_proxy_auth("127.0.0.1", port, GetParam().user, GetParam().password, asked); });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(c.connect_reason(), GetParam().reason);
    if (GetParam().reason == 0) {
        EXPECT_TRUE(c.echo("after credentials"));
    }
    worker.run([] { kpl::set_proxy_auth_provider(nullptr, nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Answers, CurlCredentials,
                         ::testing::Values(answer_case{"user", "pass", 0},          // accepted
                                           answer_case{nullptr, nullptr, 805}));  // the application gave up

// 401 and 403 from a proxy ask the application for credentials as 407
// does; giving up ends the attempt with 805.
class CurlAuthStatus : public ::testing::TestWithParam<const char*> {};

TEST_P(CurlAuthStatus, AsksTheApplication) {
    tp_test::worker_t worker;
    {
        std::lock_guard<std::mutex> g(g_provider.m);
        g_provider.asked = nullptr;
        g_provider.calls = 0;
    }
    int rc = -1;
    worker.run([&] { rc = kpl::set_proxy_auth_provider(provider, nullptr); });
    ASSERT_EQ(rc, 0);
    auto proxy = test_support::start_python(k_cue_proxy, {GetParam()});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    proxied_client c(worker, 9, chain.get());
    kpl::observer_it* asked = wait_asked();
    ASSERT_NE(asked, nullptr) << GetParam();
    EXPECT_EQ(c.sink->count(sink_event_t::connect), 0u);
    worker.run([&] { rc = kpl::set_proxy_auth("127.0.0.1", port, nullptr, nullptr, asked); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.connect_reason(), 805) << GetParam();
    worker.run([] { kpl::set_proxy_auth_provider(nullptr, nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Statuses, CurlAuthStatus, ::testing::Values("401", "403", "407"));

// The owner closes the socket while the walk waits for a proxy that never
// answers: nothing is reported, and once the proxy is gone every
// descriptor of the attempt is closed.
TEST(CurlConnector, CloseDuringTheWalk) {
    tp_test::worker_t worker;
    {
        // Warm up the library and its threads first.
        tls_test::echo_server_t echo;
        tls_test::tinyproxy_t tiny;
        ASSERT_TRUE(tiny.ready);
        ref_auto_ptr<proxy_ctx_t> warm(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", tiny.port, nullptr, nullptr));
        proxied_client c(worker, echo.port, warm.get());
        ASSERT_EQ(c.connect_reason(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fds_before = open_fds();
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    {
        proxied_client c(worker, 9, chain.get());
        std::string line;
        ASSERT_TRUE(proxy.read_line(line, 10000));  // the CONNECT arrived: the walk is waiting
        EXPECT_EQ(line.rfind("REQ CONNECT", 0), 0u) << line;
        sink = c.sink;
    }  // closed here, mid-walk
    proxy.stop();
    bool settled = false;
    for (int i = 0; i < 200 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        settled = open_fds() == fds_before;
    }
    EXPECT_TRUE(settled) << open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);
}

TEST(CurlConnector, OverlongCredentialsAreRefusedNotCut) {
    tp_test::worker_t worker;
    ref_auto_ptr<proxy_ctx_t> node(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", 1, nullptr, nullptr));
    ref_auto_ptr<kpl::curl_connector_t> conn;
    int rc = -1, no_proxy = -1;
    worker.run([&] {
        conn.reset(new kpl::curl_connector_t(node.get()));
        no_proxy = conn->set_opt(kpl::proxy_opt_credentials, "a:b");
        const std::string user(400, 'u'), password(112, 'p');  // 400 + 1 + 112 = 513 characters
        rc = kpl::set_proxy_auth("127.0.0.1", 1, user.c_str(), password.c_str(), conn.get());
        conn.reset();
    });
    EXPECT_EQ(no_proxy, 12);  // option 100 without a current proxy
    EXPECT_EQ(rc, 2);
}

TEST(ProxyChain, AppendCountResetAndUnlink) {
    ref_auto_ptr<proxy_ctx_t> a(new proxy_ctx_t(0, "10.0.0.1", 8080, nullptr, nullptr));
    ref_auto_ptr<proxy_ctx_t> b(new proxy_ctx_t(3, "b", 2, nullptr, a.get()));
    proxy_ctx_t* c = new proxy_ctx_t(2, "c", 3, "u", a.get());
    EXPECT_EQ(proxy_ctx_t::count(c), 3u);
    EXPECT_EQ(proxy_ctx_t::head(c), a.get());
    EXPECT_EQ(proxy_ctx_t::append(b.get(), c), 10);  // already in the chain
    EXPECT_EQ(a->get_proxy(), "10.0.0.1:8080");
    a->set_state(0);
    b->set_state(1);
    c->set_state(0);
    EXPECT_FALSE(proxy_ctx_t::all_failed(a.get()));
    EXPECT_TRUE(proxy_ctx_t::all_failed(c));
    proxy_ctx_t::reset_failed(c);
    EXPECT_EQ(a->state(), 2u);
    EXPECT_EQ(b->state(), 1u);
    EXPECT_EQ(c->state(), 2u);
    a->set_authentication("user", nullptr);
    EXPECT_EQ(a->authentication(), "user");
    a->set_authentication("user", "p:w");
    EXPECT_EQ(a->authentication(), "user:p:w");
    // Dropping the middle node's last outside reference keeps it (the head
    // holds it); dropping it from the chain closes the chain over it.
    b.reset();
    EXPECT_EQ(proxy_ctx_t::count(a.get()), 3u);
}

TEST(ProxyAdaptor, ProviderSplitsCredentialsAtTheFirstColon) {
    tp_test::worker_t worker;
    struct row {
        const char* text;
        const char* user;
        bool password_null;
    };
    worker.run([&] {
        EXPECT_EQ(kpl::proxy_adaptor_t::instance()->require_proxy_auth("p", 1, "x", 0, nullptr), 9);  // no provider
        ASSERT_EQ(kpl::set_proxy_auth_provider(provider, nullptr), 0);
        for (const row& r : {row{"user:", "user", true}, row{"user", "user", true}, row{"u:p:q", "u", false}}) {
            kpl::proxy_adaptor_t::instance()->require_proxy_auth("p", 1, r.text, 0, nullptr);
            EXPECT_EQ(g_provider.user, r.user) << r.text;
            EXPECT_EQ(g_provider.password_null, r.password_null) << r.text;
        }
        kpl::set_proxy_auth_provider(nullptr, nullptr);
    });
}

}  // namespace
