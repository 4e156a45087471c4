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
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/text_stream.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/uuid.h"
#include "compat/clock/clock.h"
#include "tests/support/own_threads.h"
#include "tests/support/python.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/curl_connector.h"
#include "tp/h/http_tunnel.h"
#include "tp/h/proxy.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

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

// Every connector has a worker thread of its own; a stopped thread is let
// go on the default thread's loop (this program's main thread), and with
// it its descriptors. Runs that loop.
void let_go_of_stopped_threads() {
    for (int i = 0; i < 3; ++i) kpl::util_run_default();
}

// Records of the memory log that hold `needle` (and, given an object, that
// object's ", this = " part).
int count_in_log(const std::string& needle, const void* object = nullptr) {
    std::string all;
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all, [](void* ctx, const char* b, uint32_t n) {
        static_cast<std::string*>(ctx)->append(b, n);
    });
    std::string self;
    if (object) {
        char buf[64];
        kpl::text_stream_t t(buf, sizeof buf);
        t << kpl::log_this(object);
        self = std::string(t.view());
    }
    int k = 0;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string_view line(all.data() + at, end - at);
        if (line.find(needle) != std::string_view::npos && (self.empty() || line.find(self) != std::string_view::npos))
            ++k;
        at = end + 1;
    }
    return k;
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

// Moves the test clock on in half-second steps, letting the loops of the
// worker and of the network thread (where a socket closes its connector)
// turn after each: a thread's timer wheel takes a longer jump as a stall
// and does not make up for it.
void advance_clock(compat::manual_clock& clock, tp_test::worker_t& worker, uint32_t ms) {
    ref_auto_ptr<kpl::thread_wrapper_t> network(kpl::thread_mgr_t::instance()->find_by_type(kpl::thread_type_network));
    for (uint32_t done = 0; done < ms; done += 500) {
        clock.advance_ms(std::min<uint32_t>(500, ms - done));
        worker.run([] {});  // the timers due have run
        if (network) tp_test::run_on(network.get(), [] {});
    }
}

struct proxied_client {
    tp_test::worker_t& worker;
    ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> socket;

    proxied_client(tp_test::worker_t& w, uint16_t dest_port, proxy_ctx_t* chain, uint32_t timeout_ms = 30000)
        : worker(w) {
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + std::to_string(dest_port)).c_str()));
            socket.reset(kpl::socket_factory::create(local.get()));
            EXPECT_EQ(socket->connect(remote.get(), sink.get(), timeout_ms, chain), 0);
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
    let_go_of_stopped_threads();
    const int fds_before = open_fds();
    {
        proxied_client c(worker, dest, chain.get());
        ASSERT_EQ(c.connect_reason(), 0);
        EXPECT_TRUE(c.echo("through socks5 again"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    let_go_of_stopped_threads();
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

// A SOCKS5 proxy on loopback (microsocks) and a TLS connect through it.
struct socks_proxy_t {
    uint16_t port = tls_test::free_port();
    test_support::child_process proc{{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}};
    ref_auto_ptr<proxy_ctx_t> chain{new proxy_ctx_t(kpl::proxy_socks5, "127.0.0.1", port, nullptr, nullptr)};

    bool ready() const { return tls_test::wait_listening(port); }
    // A TLS socket connecting to 127.0.0.1:dest_port as `host` through the proxy.
    ref_auto_ptr<kpl::async_socket_it> connect_tls(tp_test::worker_t& worker, uint16_t dest_port, const char* host,
                                                   tp_test::recording_sink_t* sink) {
        ref_auto_ptr<kpl::async_socket_it> s;
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://0.0.0.0:0"));
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("ssl://127.0.0.1:" + std::to_string(dest_port)).c_str()));
            remote->m_host = host;
            s.reset(kpl::socket_factory::create(local.get()));
            EXPECT_EQ(s->connect(remote.get(), sink, 30000, chain.get()), 0);
        });
        return s;
    }
};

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
    socks_proxy_t socks;
    ASSERT_TRUE(socks.ready());
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s = socks.connect_tls(worker, server.port, p.host, sink.get());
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
        // The HTTP-library connector's success record: doubled separator, no remote-context text.
        EXPECT_GE(count_in_log("curl_ssl_connector_t::::on_connect_ex successful, cipher="), 1);
        EXPECT_EQ(count_in_log("curl_ssl_connector_t::on_connect_ex successful"), 0);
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

// While the TLS handshake after the walk waits for the server's first
// answer the network loop sleeps: the taken-over socket is connected and
// so always writable, and a loop that still watched it for writing (or as
// still connecting) turned without pause until the server answered. The
// server here reads the hello through the proxy and never answers; over a
// second the network thread runs a few milliseconds at most (a spinning
// one runs for as much of that second as it is given).
TEST(CurlTlsThroughProxy, WaitingForTheServerLeavesTheNetworkLoopAsleep) {
    tls_test::ensure_client_context();
    tp_test::worker_t worker;
    uint16_t peer_port = 0;
    test_support::child_process peer = tls_test::start_hello_reader(R"(
print("hello", flush=True)
sys.stdin.read()
)",
                                                                    peer_port, tls_test::stdin_pipe());
    ASSERT_NE(peer_port, 0);
    socks_proxy_t socks;
    ASSERT_TRUE(socks.ready());
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s = socks.connect_tls(worker, peer_port, "good.test", sink.get());
    std::string hello;
    ASSERT_TRUE(peer.read_line(hello, 20000));
    ASSERT_EQ(hello, "hello");
    const uint64_t used = test_support::cpu_ns_of_threads_during("tarn.network", 1000);
    EXPECT_LT(used, 50'000'000u) << "the network thread ran " << used / 1000000 << " ms while nothing happened";
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);
    worker.run([&] {
        s->close(0);
        s.reset();
        sink->close_sockets();
    });
}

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

// Installs the provider on the worker's thread with a fresh record, and takes it
// away again however the case ends: a case whose check fails returns early, and
// a provider left behind would answer the next case's proxy with this one's state.
// Declared after the worker, so it ends first.
class installed_provider {
public:
    explicit installed_provider(tp_test::worker_t& worker) : worker_(worker) {
        {
            std::lock_guard<std::mutex> g(g_provider.m);
            g_provider.asked = nullptr;
            g_provider.user.clear();
            g_provider.password_null = false;
            g_provider.flags = 0;
            g_provider.calls = 0;
        }
        worker_.run([this] { rc_ = kpl::set_proxy_auth_provider(provider, nullptr); });
    }
    ~installed_provider() {
        worker_.run([] { kpl::set_proxy_auth_provider(nullptr, nullptr); });
    }
    installed_provider(const installed_provider&) = delete;
    installed_provider& operator=(const installed_provider&) = delete;
    int result() const { return rc_; }

private:
    tp_test::worker_t& worker_;
    int rc_ = -1;
};

struct answer_case {
    const char* user;
    const char* password;
    int reason;
};

class CurlCredentials : public ::testing::TestWithParam<answer_case> {};

TEST_P(CurlCredentials, ProxyAsksTheApplication) {
    tp_test::worker_t worker;
    installed_provider installed(worker);
    ASSERT_EQ(installed.result(), 0);
    int rc = -1;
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
}

INSTANTIATE_TEST_SUITE_P(Answers, CurlCredentials,
                         ::testing::Values(answer_case{"user", "pass", 0},          // accepted
                                           answer_case{nullptr, nullptr, 805}));  // the application gave up

// While the proxy waits for the application's credentials the connector's
// attempt is in progress: the socket says so (option 18) and its connect
// time-out does not end the attempt, however often it comes due. The caller
// lets its own reference to the proxy go at once; the socket keeps the chain.
TEST(CurlConnector, AWalkWaitingForCredentialsOutlastsTheConnectTimeout) {
    tp_test::worker_t worker;
    installed_provider installed(worker);
    ASSERT_EQ(installed.result(), 0);
    int rc = -1;
    auto proxy = test_support::start_python(k_cue_proxy, {"basic"});
    const uint16_t port = start_port(proxy);
    constexpr uint32_t timeout_ms = 200;
    std::unique_ptr<proxied_client> c;
    {
        ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
        c = std::make_unique<proxied_client>(worker, 9, chain.get(), timeout_ms);
    }
    kpl::observer_it* asked = wait_asked();
    ASSERT_NE(asked, nullptr);
    uint8_t busy = 0;
    worker.run([&] { EXPECT_EQ(c->socket->get_opt(kpl::sock_opt::connector_busy, &busy), 0); });
    EXPECT_EQ(busy, 1);
    // Several time-outs pass while the question is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * timeout_ms));
    EXPECT_EQ(c->sink->count(sink_event_t::connect), 0u) << "the connect time-out ended a walk waiting for credentials";
    worker.run([&] { EXPECT_EQ(c->socket->get_opt(kpl::sock_opt::connector_busy, &busy), 0); });
    EXPECT_EQ(busy, 1);
    // The application gives up: the walk ends (805), unless the time-out,
    // no longer held back, comes first (16).
    worker.run([&] { rc = kpl::set_proxy_auth("127.0.0.1", port, nullptr, nullptr, asked); });
    EXPECT_EQ(rc, 0);
    const int reason = c->connect_reason();
    EXPECT_TRUE(reason == 805 || reason == 16) << reason;
    c.reset();
}

// 401 and 403 from a proxy ask the application for credentials as 407
// does; giving up ends the attempt with 805.
class CurlAuthStatus : public ::testing::TestWithParam<const char*> {};

TEST_P(CurlAuthStatus, AsksTheApplication) {
    tp_test::worker_t worker;
    installed_provider installed(worker);
    ASSERT_EQ(installed.result(), 0);
    int rc = -1;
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
}

INSTANTIATE_TEST_SUITE_P(Statuses, CurlAuthStatus, ::testing::Values("401", "403", "407"));

// The owner closes the socket while the walk waits for a proxy that never
// answers: nothing is reported, and once the proxy is gone and the delayed
// close has run (the test clock moves past it) every descriptor of the
// attempt is closed.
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
    let_go_of_stopped_threads();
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
    compat::manual_clock clock(compat::monotonic_ms() + 1);
    compat::scoped_clock_source on_test_clock(clock);
    advance_clock(clock, worker, kpl::curl_close_delay_ms + 1000);
    bool settled = false;
    for (int i = 0; i < 200 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        let_go_of_stopped_threads();
        settled = open_fds() == fds_before;
    }
    EXPECT_TRUE(settled) << open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);
}

// A connector made and connected by hand on the test's worker thread, its
// sink recording, the repository the worker's own.
struct direct_connector {
    tp_test::worker_t& worker;
    ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    ref_auto_ptr<kpl::curl_connector_t> conn;

    direct_connector(tp_test::worker_t& w, proxy_ctx_t* chain, bool tls = false) : worker(w) {
        worker.run([&] {
            if (tls)
                conn.reset(new kpl::curl_ssl_connector_t(chain));
            else
                conn.reset(new kpl::curl_connector_t(chain));
        });
    }
    ~direct_connector() {
        worker.run([&] { conn.reset(); });
    }
    int connect(uint16_t dest_port) {
        int r = -1;
        worker.run([&] {
            ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
            ref_auto_ptr<kpl::socket_ctx_t> remote(
                kpl::socket_ctx_t::create(("tcp://127.0.0.1:" + std::to_string(dest_port)).c_str()));
            r = conn->connect(sink.get(), nullptr, worker.thread()->io_engine(), remote.get(), local.get());
        });
        return r;
    }
    int close(int reason) {
        int r = -1;
        worker.run([&] { r = conn->close(reason); });
        return r;
    }
    // The worker's thread, running until the connector goes.
    ref_auto_ptr<kpl::thread_wrapper_t> walk_thread() { return conn->worker()->thread(); }
};

bool wait_connect_request(test_support::child_process& proxy) {
    std::string line;
    return proxy.read_line(line, 10000) && line.rfind("REQ CONNECT", 0) == 0;
}

// Holds a thread's loop until opened.
class gate_msg_t final : public kpl::msg_it {
public:
    explicit gate_msg_t(std::shared_future<void> open) : msg_it(100), open_(std::move(open)) {}
    void on_message() override { open_.wait_for(std::chrono::seconds(20)); }

private:
    std::shared_future<void> open_;
};

TEST(CurlWorker, StartAndStopCodes) {
    tp_test::worker_t worker;
    worker.run([] {
        auto w = kpl::make_ref<kpl::connect_curl_wrapper_t>();
        kpl::proxy_adaptor_t* adaptor = kpl::proxy_adaptor_t::instance();
        const size_t listed = adaptor->connect_wrapper_count();
        EXPECT_EQ(w->stop(), 9);  // never started
        EXPECT_EQ(w->thread().get(), nullptr);
        ASSERT_EQ(w->start(), 0);
        ref_auto_ptr<kpl::thread_wrapper_t> t = w->thread();
        ASSERT_NE(t.get(), nullptr);
        EXPECT_EQ(t->state(), kpl::thread_running);
        EXPECT_EQ(t->type(), kpl::thread_type_curl_worker);
        EXPECT_EQ(adaptor->connect_wrapper_count(), listed + 1);
        EXPECT_EQ(w->start(), 10);  // already started: the same thread
        EXPECT_EQ(w->thread().get(), t.get());
        EXPECT_EQ(w->stop(), 0);
        EXPECT_EQ(t->state(), kpl::thread_stopped);
        EXPECT_EQ(t->wait_exit(5000), 0);  // the OS thread has ended
        EXPECT_EQ(w->thread().get(), nullptr);
        EXPECT_EQ(adaptor->connect_wrapper_count(), listed);
        EXPECT_EQ(w->stop(), 9);
    });
}

// The worker's loop sleeps until a message comes: a walk handed over
// starts at once, not at the next poll.
TEST(CurlWorker, AWalkIsTakenOverAndReportedBack) {
    tp_test::worker_t worker;
    const uint16_t dead = tls_test::free_port();
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", dead, nullptr, nullptr));
    direct_connector d(worker, chain.get());
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(d.sink->wait_for([](const std::vector<sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::connect_ex) return true;
        return false;
    }));
    auto events = d.sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().reason, 806);                    // every proxy failed
    EXPECT_EQ(events.front().thread, worker.thread_id());     // reported on the connector's thread
    EXPECT_EQ(chain->state(), kpl::proxy_state_failed);
}

// The connector's last reference goes on its own worker thread (with the
// notification that carried the walk): the thread stops itself without
// waiting for itself, and ends.
TEST(CurlWorker, LastReferenceGoesOnTheWorkerThread) {
    tp_test::worker_t worker;
    const uint16_t dead = tls_test::free_port();
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", dead, nullptr, nullptr));
    kpl::proxy_adaptor_t* adaptor = nullptr;
    size_t listed = 0;
    worker.run([&] {
        adaptor = kpl::proxy_adaptor_t::instance();
        listed = adaptor->connect_wrapper_count();
    });
    direct_connector d(worker, chain.get());
    ref_auto_ptr<kpl::thread_wrapper_t> t = d.walk_thread();
    ASSERT_NE(t.get(), nullptr);
    std::promise<void> open;
    auto* gate = new gate_msg_t(open.get_future().share());
    ASSERT_EQ(kpl::thread_wrapper_t::push_msg(t.get(), gate), 0);
    // The walk queues behind the gate; the connector is closed and let go
    // before it comes up, so the notification holds the last reference.
    ASSERT_EQ(d.connect(9), 804);
    EXPECT_EQ(d.close(kpl::curl_close_now), 0);
    worker.run([&] { d.conn.reset(); });
    EXPECT_EQ(t->state(), kpl::thread_running);
    open.set_value();
    EXPECT_EQ(t->wait_exit(10000), 0);  // ended by itself
    EXPECT_EQ(t->state(), kpl::thread_stopped);
    size_t now = 0;
    worker.run([&] { now = adaptor->connect_wrapper_count(); });
    EXPECT_EQ(now, listed);
    EXPECT_EQ(d.sink->count(sink_event_t::connect_ex), 0u);  // closing reports nothing
}

// A connector whose worker has stopped (the library shutting down) refuses
// the connect instead of answering "started" for a walk nobody runs.
TEST(CurlWorker, ConnectWithoutAWorkerIsRefused) {
    tp_test::worker_t worker;
    const uint16_t dead = tls_test::free_port();
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", dead, nullptr, nullptr));
    direct_connector d(worker, chain.get());
    worker.run([&] { EXPECT_EQ(d.conn->worker()->stop(), 0); });
    EXPECT_EQ(d.connect(9), 806);
    EXPECT_EQ(d.conn->status(), 2u);
    worker.run([] {});
    EXPECT_EQ(d.sink->count(sink_event_t::connect_ex), 0u);
    EXPECT_EQ(chain->state(), kpl::proxy_state_untried);  // no walk ran
}

// The connector's own thread goes while the walk runs: the outcome cannot
// be delivered and is dropped, and nothing keeps the connector alive once
// its owner lets go (its worker then stops).
TEST(CurlWorker, OutcomeForAThreadThatHasGone) {
    auto home = std::make_unique<tp_test::worker_t>();
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::curl_connector_t> conn;
    home->run([&] {
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create("tcp://127.0.0.1:9"));
        conn.reset(new kpl::curl_connector_t(chain.get()));
        EXPECT_EQ(conn->connect(sink.get(), nullptr, nullptr, remote.get(), local.get()), 804);
    });
    ref_auto_ptr<kpl::thread_wrapper_t> t = conn->worker()->thread();
    ASSERT_TRUE(wait_connect_request(proxy));
    home.reset();  // the connector's thread stops
    proxy.stop();  // the walk ends and has nowhere to report
    tp_test::run_on(t.get(), [] {});  // it has ended
    EXPECT_EQ(conn->worker()->size(), 0u);
    conn.reset();
    EXPECT_EQ(t->wait_exit(10000), 0);
    EXPECT_EQ(sink->count(sink_event_t::connect_ex), 0u);
}

// The adaptor stops every listed worker, outside its lock, one after the
// other: a worker whose walk waits in the library stops once the library
// call has returned (here when the proxy goes), and a walk whose worker is
// stopping does not go on to the next proxy of its chain.
TEST(ProxyAdaptor, StopConnectWrapperThreadsEndsTheWalks) {
    tp_test::worker_t worker;
    tp_test::worker_t stopper;
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    const uint16_t dead = tls_test::free_port();
    std::vector<ref_auto_ptr<proxy_ctx_t>> chains, seconds;
    std::vector<std::unique_ptr<direct_connector>> connectors;
    std::vector<ref_auto_ptr<kpl::thread_wrapper_t>> threads;
    for (int i = 0; i < 2; ++i) {
        chains.emplace_back(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
        seconds.emplace_back(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", dead, nullptr, chains.back().get()));
        connectors.push_back(std::make_unique<direct_connector>(worker, chains.back().get()));
        threads.push_back(connectors.back()->walk_thread());
        ASSERT_EQ(connectors.back()->connect(9), 804);
        ASSERT_TRUE(wait_connect_request(proxy));
    }
    std::atomic<bool> stopped{false};
    std::thread stop_all([&] {
        stopper.run([] { kpl::proxy_adaptor_t::instance()->stop_connect_wrapper_thr(); });
        stopped.store(true);
    });
    // The first worker (listed first) is told to stop while its walk waits.
    for (int i = 0; i < 1000 && threads[0]->state() == kpl::thread_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads[0]->state(), kpl::thread_stopping);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());  // still in the library
    proxy.stop();
    stop_all.join();
    for (auto& t : threads) {
        EXPECT_EQ(t->state(), kpl::thread_stopped);
        EXPECT_EQ(t->wait_exit(5000), 0);
    }
    size_t listed = 1;
    worker.run([&] { listed = kpl::proxy_adaptor_t::instance()->connect_wrapper_count(); });
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(chains[0]->state(), kpl::proxy_state_failed);
    EXPECT_EQ(seconds[0]->state(), kpl::proxy_state_untried);  // the stopping walk went no further
    // Connectors whose worker has gone refuse to start another walk.
    for (auto& c : connectors) EXPECT_EQ(c->connect(9), 806);
}

TEST(ProxyAdaptor, ConnectWrapperThreadList) {
    tp_test::worker_t worker;
    tp_test::worker_t other;
    const std::string twice = "proxy_adaptor_t::add_connect_wrapper_thr already available";
    const std::string unknown = "proxy_adaptor_t::remove_connect_wrapper_thr  has been not found";
    worker.run([&] {
        kpl::proxy_adaptor_t* a = kpl::proxy_adaptor_t::instance();
        const size_t listed = a->connect_wrapper_count();
        const int twice_before = count_in_log(twice), unknown_before = count_in_log(unknown);
        a->add_connect_wrapper_thr(other.thread());
        a->add_connect_wrapper_thr(other.thread());  // one entry, one warning
        EXPECT_EQ(a->connect_wrapper_count(), listed + 1);
        EXPECT_EQ(count_in_log(twice), twice_before + 1);
        a->remove_connect_wrapper_thr(worker.thread());  // never listed
        EXPECT_EQ(a->connect_wrapper_count(), listed + 1);
        EXPECT_EQ(count_in_log(unknown), unknown_before + 1);
        a->remove_connect_wrapper_thr(other.thread());
        EXPECT_EQ(a->connect_wrapper_count(), listed);
        EXPECT_EQ(count_in_log(unknown), unknown_before + 1);
    });
}

// A close while the walk waits for a silent proxy does not wait for the
// library: it returns 0 at once and the connector goes 60 s later (the test
// clock moves there), held alive by the timer meanwhile. The TLS variant's
// delayed close is no connect time-out: it reports nothing.
class CurlDelayedClose : public ::testing::TestWithParam<bool> {};

TEST_P(CurlDelayedClose, CloseDuringAWalkIsDelayed) {
    tp_test::worker_t worker;
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    const std::string delayed = "curl_connector_t::close proxy request not finished, delay 60s to destory it";
    const std::string fired = "curl_connector_t::timer_work who_is = ";
    direct_connector d(worker, chain.get(), GetParam());
    // Counted from here: an earlier connector may have had the same address.
    const void* self = d.conn.get();
    const int delayed_before = count_in_log(delayed, self), fired_before = count_in_log(fired, self);
    ref_auto_ptr<kpl::thread_wrapper_t> t = d.walk_thread();
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(wait_connect_request(proxy));  // the walk is in the library, holding the lock
    EXPECT_EQ(d.close(0), 0);
    EXPECT_EQ(d.conn->status(), 3u);
    EXPECT_TRUE(d.conn->close_pending());
    EXPECT_EQ(count_in_log(delayed, self), delayed_before + 1);
    worker.run([&] { d.conn.reset(); });
    proxy.stop();  // the walk ends
    compat::manual_clock clock(compat::monotonic_ms() + 1);
    compat::scoped_clock_source on_test_clock(clock);
    advance_clock(clock, worker, kpl::curl_close_delay_ms - 1000);
    EXPECT_EQ(count_in_log(fired, self), fired_before);
    EXPECT_EQ(t->state(), kpl::thread_running);  // the connector is still there
    advance_clock(clock, worker, 2000);
    EXPECT_EQ(count_in_log(fired, self), fired_before + 1);
    EXPECT_EQ(t->wait_exit(15000), 0);  // the connector went and stopped its worker
    EXPECT_EQ(d.sink->count(sink_event_t::connect_ex), 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, CurlDelayedClose, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "tls" : "plain"); });

// The owner connects again through the same connector after a delayed
// close: the timer, when it fires, leaves the new attempt alone.
TEST(CurlConnector, ConnectAgainAfterADelayedClose) {
    tp_test::worker_t worker;
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    const std::string fired = "curl_connector_t::timer_work who_is = ";
    direct_connector d(worker, chain.get());
    const void* self = d.conn.get();
    const int fired_before = count_in_log(fired, self);
    ref_auto_ptr<kpl::thread_wrapper_t> t = d.walk_thread();
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(wait_connect_request(proxy));
    EXPECT_EQ(d.close(0), 0);
    EXPECT_TRUE(d.conn->close_pending());
    proxy.stop();
    tp_test::run_on(t.get(), [] {});  // the first walk has ended
    worker.run([] {});                // and its outcome was dropped
    EXPECT_EQ(d.sink->count(sink_event_t::connect_ex), 0u);
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(d.sink->wait_for([](const std::vector<sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::connect_ex) return true;
        return false;
    }));
    EXPECT_EQ(d.sink->events().front().reason, 806);  // the proxy is gone
    EXPECT_EQ(d.conn->status(), 2u);
    compat::manual_clock clock(compat::monotonic_ms() + 1);
    compat::scoped_clock_source on_test_clock(clock);
    advance_clock(clock, worker, kpl::curl_close_delay_ms + 1000);
    EXPECT_EQ(count_in_log(fired, self), fired_before + 1);
    EXPECT_FALSE(d.conn->close_pending());
    EXPECT_EQ(d.conn->status(), 2u);  // not closed by the old timer
}

// 509 closes at once, but only after the running walk has let go of the
// connector's lock: here once the silent proxy goes away.
TEST(CurlConnector, Close509WaitsForTheRunningWalk) {
    tp_test::worker_t worker;
    auto proxy = test_support::start_python(k_cue_proxy, {"silent"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    const std::string delayed = "curl_connector_t::close proxy request not finished, delay 60s to destory it";
    direct_connector d(worker, chain.get());
    const void* self = d.conn.get();
    const int delayed_before = count_in_log(delayed, self);
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(wait_connect_request(proxy));
    std::atomic<bool> closed{false};
    int result = -1;
    std::thread closer([&] {
        result = d.close(kpl::curl_close_now);
        closed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed.load());  // still held by the walk
    proxy.stop();
    closer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(d.conn->status(), 3u);
    EXPECT_FALSE(d.conn->close_pending());
    EXPECT_EQ(count_in_log(delayed, self), delayed_before);
    EXPECT_EQ(d.sink->count(sink_event_t::connect_ex), 0u);
}

// get_opt: the easy handle of the last attempt (the library answers for it
// with the proxy's refusal), the current proxy's type, the observer's
// threads, and 2 for the rest.
TEST(CurlConnector, GetOpt) {
    tp_test::worker_t worker;
    auto proxy = test_support::start_python(k_cue_proxy, {"405"});
    const uint16_t port = start_port(proxy);
    ref_auto_ptr<proxy_ctx_t> chain(new proxy_ctx_t(kpl::proxy_http, "127.0.0.1", port, nullptr, nullptr));
    direct_connector d(worker, chain.get());
    worker.run([&] {
        CURL* h = reinterpret_cast<CURL*>(1);
        EXPECT_EQ(d.conn->get_opt(kpl::curl_opt_easy_handle, &h), 0);
        EXPECT_EQ(h, nullptr);  // no attempt yet
        uint32_t type = 0;
        EXPECT_EQ(d.conn->get_opt(kpl::curl_opt_proxy_type, &type), 0);
        EXPECT_EQ(type, 999u);  // no current proxy
        kpl::thread_wrapper_t* thr = nullptr;
        EXPECT_EQ(d.conn->get_opt(kpl::observer_get_home, &thr), 0);
        EXPECT_EQ(thr, worker.thread());
        EXPECT_EQ(d.conn->get_opt(kpl::observer_get_source, &thr), 5);  // never registered
        EXPECT_EQ(d.conn->get_opt(kpl::curl_opt_easy_handle, nullptr), 2);
        for (int other : {0, 3, 4, 100, 101, 104})
            EXPECT_EQ(d.conn->get_opt(other, &thr), 2) << other;
    });
    ASSERT_EQ(d.connect(9), 804);
    ASSERT_TRUE(d.sink->wait_for([](const std::vector<sink_event_t>& e) {
        for (auto& x : e)
            if (x.kind == sink_event_t::connect_ex) return true;
        return false;
    }));
    EXPECT_EQ(d.sink->events().front().reason, 806);
    ref_auto_ptr<kpl::thread_wrapper_t> walk_thread = d.walk_thread();
    worker.run([&] {
        CURL* h = nullptr;
        ASSERT_EQ(d.conn->get_opt(kpl::curl_opt_easy_handle, &h), 0);
        ASSERT_NE(h, nullptr);
        long code = 0;
        EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &code), CURLE_OK);
        EXPECT_EQ(code, 405);
        uint32_t type = 999;
        EXPECT_EQ(d.conn->get_opt(kpl::curl_opt_proxy_type, &type), 0);
        EXPECT_EQ(type, kpl::proxy_http);
        kpl::thread_wrapper_t* thr = nullptr;
        EXPECT_EQ(d.conn->get_opt(kpl::observer_get_source, &thr), 0);
        EXPECT_EQ(thr, walk_thread.get());  // the outcome was registered from the worker
    });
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
    });
    installed_provider installed(worker);
    ASSERT_EQ(installed.result(), 0);
    worker.run([&] {
        for (const row& r : {row{"user:", "user", true}, row{"user", "user", true}, row{"u:p:q", "u", false}}) {
            kpl::proxy_adaptor_t::instance()->require_proxy_auth("p", 1, r.text, 0, nullptr);
            EXPECT_EQ(g_provider.user, r.user) << r.text;
            EXPECT_EQ(g_provider.password_null, r.password_null) << r.text;
        }
    });
}

}  // namespace

TEST(ProxyAdaptor, AuthRequestRecordNamesTheProviderAndItsArgument) {
    kpl::proxy_adaptor_t* adaptor = kpl::proxy_adaptor_t::instance();
    ASSERT_NE(adaptor, nullptr);
    const int before = count_in_log("proxy_adaptor_t::require_proxy_auth", adaptor);
    EXPECT_EQ(adaptor->require_proxy_auth("proxy.invalid", 3128, "user:pw", 1, nullptr), 9);  // no provider
    EXPECT_EQ(count_in_log("proxy_adaptor_t::require_proxy_auth", adaptor), before + 1);
    EXPECT_GE(count_in_log("m_proxy_auth_provider_args", adaptor), 1);
    EXPECT_GE(count_in_log("m_proxy_auth_provider_f", adaptor), 1);
}

TEST(HttpTunnelSocket, LifeRecordsNameTheContextsAndBothIdentifiers) {
    kpl::uuid_t uuid, session;
    uuid.first = 0x0123456789ABCDEFull;
    uuid.second = 0x1122334455667788ull;
    session.first = 0xFEDCBA9876543210ull;
    session.second = 0x8877665544332211ull;
    std::string uuid_text, session_text;
    kpl::uuid_t::to_string(uuid, uuid_text);
    kpl::uuid_t::to_string(session, session_text);
    const void* address = nullptr;
    {
        kpl::ref_auto_ptr<kpl::socket_http_t> s(new kpl::socket_http_t(nullptr, nullptr, nullptr, 0, uuid, session));
        address = s.get();
        EXPECT_EQ(count_in_log("socket_http_t::socket_http_t()", address), 1);
        EXPECT_EQ(count_in_log("local_ctx", address), 1);
        EXPECT_EQ(count_in_log("remote_ctx", address), 1);
    }
    EXPECT_EQ(count_in_log("socket_http_t::~socket_http_t()", address), 1);
    EXPECT_EQ(count_in_log("m_uuid = " + uuid_text, address), 1);
    EXPECT_EQ(count_in_log("m_sessionid = " + session_text, address), 1);
}
