/*
 * Starts the peers the TLS tests talk to as child processes on loopback, and drives the sockets
 * under test through a worker thread. The openssl, tinyproxy and squid peers get a port from
 * free_port() and their constructors wait until they accept; the Python peers bind port 0 and
 * print the port they got. client_t and listener_t create, use and close their sockets inside
 * worker.run(), while the sink gathers callbacks for the test thread to wait on. The TLS contexts
 * are set up once per process, so the first caller's arguments hold for every later test.
 */
#include "tests/tp/tls/tls_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/support/python.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"
#include "tp/h/tp_init.h"

namespace tls_test {

using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

// Binding port 0 lets the kernel pick a port, which getsockname() reads back. The socket is closed
// again before the return, so the number is not reserved and the caller should bind it soon. Any
// failing step gives 0.
uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (s >= 0) ::close(s);
    return bound ? ntohs(a.sin_port) : 0;
}

// The timeout counts only the 5 ms sleeps, so 10000 means up to 2000 attempts, and a zero or
// negative timeout returns false without trying. The successful probe is closed at once: the
// server sees it as a connection that carries no data.
bool wait_listening(uint16_t port, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The leaf comes first because a PEM chain file must start with the server's own certificate. An
// output file that already exists is returned as it is, without comparing it to its two sources.
std::string chain_file(const std::string& stem) {
    std::string out = cert_test::pki_file(stem + "_chain.pem");
    std::ifstream probe(out);
    if (probe.good()) return out;
    std::ifstream leaf(cert_test::pki_file(stem + ".pem")), inter(cert_test::pki_file("inter.pem"));
    std::ostringstream all;
    all << leaf.rdbuf() << inter.rdbuf();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(out) << all.str();
    return out;
}

s_server_t::s_server_t(const std::string& stem, const std::vector<std::string>& extra, bool no_chain) {
    port = free_port();
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                  cert_test::pki_file(stem + ".pem"), "-key", cert_test::pki_file(stem + ".key")};
    // With no_chain the server sends the leaf alone, so a client that knows just the root can't
    // build the path through the intermediate.
    if (!no_chain) argv.insert(argv.end(), {"-cert_chain", cert_test::pki_file("inter.pem")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    test_support::spawn_options o;
    // s_server reads commands from its standard input; an open pipe keeps it from meeting end of
    // file there.
    o.in = test_support::stream::pipe;
    // Error output joins standard output, so wait_output() finds a text whichever stream it was
    // written to.
    o.err = test_support::stream::to_out;
    proc = test_support::child_process(argv, o);
    ready = wait_output("ACCEPT");
    EXPECT_TRUE(ready) << "s_server did not start";
}

// Lines are consumed as they are read, and a line that doesn't match is dropped. Wait for texts in
// the order they are printed: after a wait for a later line, an earlier one can't be found any
// more.
bool s_server_t::wait_output(const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
        // The remaining time is worked out anew for each line, so a chatty server can't stretch
        // the total wait. The deadline may pass between the loop test and this point; the wait is
        // then 1 ms instead of zero or a negative number.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        // A failed read ends the wait even if time is left, but whatever is in the line is still
        // searched first.
        if (!proc.read_line(line, left > 0 ? left : 1)) return line.find(text) != std::string::npos;
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

namespace {
// The inner loop serves one connection until its end of file, so a second client waits in the
// backlog meanwhile. The port is printed after listen(), and flushed because Python buffers output
// that goes to a pipe.
const char* k_echo = R"(
import socket, sys
l = socket.socket()
l.bind((sys.argv[1], 0))
l.listen(8)
print(l.getsockname()[1], flush=True)
while True:
    c, _ = l.accept()
    while True:
        b = c.recv(4096)
        if not b:
            break
        c.sendall(b)
    c.close()
)";

// mkdtemp() replaces the X characters in place, so the pattern itself becomes the path. An empty
// string means failure, which the proxy destructors test before they remove anything.
std::string temp_dir(const char* stem) {
    std::string pattern = std::string("/tmp/vantor-") + stem + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}
}  // namespace

echo_server_t::echo_server_t(const std::string& address) : proc(test_support::start_python(k_echo, {address})) {
    // Reading the port line doubles as the readiness check, since the script prints it when it is
    // already listening.
    std::string line;
    EXPECT_TRUE(proc.read_line(line, 10000));
    port = static_cast<uint16_t>(std::atoi(line.c_str()));
}

tinyproxy_t::tinyproxy_t() : dir(temp_dir("tinyproxy")), port(free_port()) {
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                        << "LogLevel Info\n";
    // The option -d keeps tinyproxy in the foreground, so the handle refers to the process that
    // really serves.
    proc = test_support::child_process({"tinyproxy", "-d", "-c", conf});
    ready = wait_listening(port);
    EXPECT_TRUE(ready) << "tinyproxy";
}

tinyproxy_t::~tinyproxy_t() {
    // The process handle is replaced first, and then the folder holding the proxy's configuration
    // goes.
    proc = test_support::child_process();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

squid_t::squid_t(const std::string& scheme, const std::string& user, const std::string& password)
    : dir(temp_dir("squid")), port(free_port()) {
    ::chmod(dir.c_str(), 0777);  // squid drops to its own user
    std::ofstream conf(dir + "/squid.conf");
    conf << "http_port 127.0.0.1:" << port << "\n"
         << "pid_filename none\ncache_log " << dir << "/cache.log\naccess_log none\n"
         << "cache deny all\ncoredump_dir " << dir << "\nshutdown_lifetime 0 seconds\n";
    if (scheme == "basic") {
        // The basic helper reads a file of hashed passwords, which htpasswd writes; the digest
        // branch below writes user:password as plain text. Both files are made world-readable for
        // the user squid switches to.
        EXPECT_EQ(test_support::run_program({"htpasswd", "-bc", dir + "/passwd", user, password}).status, 0);
        ::chmod((dir + "/passwd").c_str(), 0644);
        conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir << "/passwd\n";
    } else if (scheme == "digest") {
        std::ofstream(dir + "/passwd") << user << ":" << password << "\n";
        ::chmod((dir + "/passwd").c_str(), 0644);
        conf << "auth_param digest program /usr/lib/squid/digest_file_auth " << dir << "/passwd\n"
             << "auth_param digest realm vantor\n";
    } else if (scheme == "ntlm") {
        conf << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
    }
    // Squid applies the first http_access rule that matches, so the allow line must precede the
    // final deny.
    if (!scheme.empty())
        conf << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
    else
        conf << "acl local src 127.0.0.1\nhttp_access allow local\n";
    conf << "http_access deny all\n";
    // Closing flushes the configuration, which must be complete on disk before squid starts and
    // reads it.
    conf.close();
    test_support::spawn_options o;
    o.out = test_support::stream::null;
    o.err = test_support::stream::null;
    proc = test_support::child_process({"squid", "-N", "-f", dir + "/squid.conf"}, o);
    ready = wait_listening(port, 20000);
    EXPECT_TRUE(ready) << "squid";
}

squid_t::~squid_t() {
    proc = test_support::child_process();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

// The assertion leaves just the lambda, so call_once counts a failed setup as done: the test is
// marked failed and later calls don't try again.
void ensure_client_context() {
    static std::once_flag once;
    std::call_once(once, [] {
        tp_test::ensure_runtime();
        const std::string root = cert_test::pki_file("root.pem");
        ASSERT_EQ(kpl::tp_init_ssl(1, 7, root.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   0),
                  0);
    });
}

// Only the first call's verify_mode takes effect; a later call with another mode changes nothing.
// The once flag is separate from the client's, so one program can set up both contexts.
void ensure_server_context(uint32_t verify_mode) {
    static std::once_flag once;
    std::call_once(once, [verify_mode] {
        tp_test::ensure_runtime();
        const std::string root = cert_test::pki_file("root.pem");
        const std::string chain = chain_file("good");
        const std::string key = cert_test::pki_file("good.key");
        ASSERT_EQ(kpl::tp_init_ssl(verify_mode, 8, root.c_str(), key.c_str(), chain.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0),
                  0);
    });
}

listener_t::listener_t(const char* url) {
    kpl::socket_ctx_t* ctx = nullptr;
    worker.run([&] {
        kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create(url));
        socket.reset(kpl::socket_factory::create(local.get()));
        EXPECT_EQ(socket->listen(sink.get(), 5), 0);
        socket->get_opt(kpl::sock_opt::local_ctx, &ctx);
    });
    // A URL with port 0 leaves the choice to the system, and the real number shows up in the
    // context later. The loop polls for about five seconds; without a context it is skipped and
    // the port stays 0, which fails the expectation below.
    for (int i = 0; i < 5000 && ctx && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port = ctx ? ctx->m_port.load() : 0;
    EXPECT_NE(port, 0);
}

// Sockets are closed and released on the worker that created them. The worker is declared first
// and so destroyed last, after the sink and the socket pointer.
listener_t::~listener_t() {
    worker.run([&] {
        if (socket) socket->close(0);
        socket.reset();
        sink->close_sockets();
    });
}

// The pointer is borrowed: the sink's accepted list holds the reference until close_sockets() or
// drop_sockets(). With two accepted connections this still returns the first.
kpl::async_socket_it* listener_t::wait_accepted(int ms) {
    if (!sink->wait_for([](const ev& e) {
            for (auto& x : e)
                if (x.kind == sink_event_t::connect && x.reason == 0) return true;
            return false;
        }, ms))
        return nullptr;
    for (auto& x : sink->events())
        if (x.kind == sink_event_t::connect && x.reason == 0) return x.socket;
    return nullptr;
}

int listener_t::send(kpl::async_socket_it* s, const std::string& bytes) {
    // Stays -1 if the function never gets to run on the worker.
    int rc = -1;
    worker.run([&] {
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                                          static_cast<uint32_t>(bytes.size()), 1));
        kpl::async_socket_param_t p;
        rc = s->send_post(c.get(), nullptr, &p);
    });
    return rc;
}

// Joins the bytes of all data events before searching, so "hello" is found even if it arrived as
// "hel" and "lo". Bytes from several connections are mixed in order of arrival.
bool listener_t::wait_data(const std::string& expected, int ms) {
    return sink->wait_for(
        [&](const ev& e) {
            std::string d;
            for (auto& x : e)
                if (x.kind == sink_event_t::data) d += x.bytes;
            return d.find(expected) != std::string::npos;
        },
        ms);
}

client_t::client_t(uint16_t port, const std::string& host, uint32_t mode) {
    ensure_client_context();
    worker.run([&] {
        kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create("ssl://0.0.0.0:0"));
        // The mode must be set before the socket is created from this endpoint below.
        local->set_ssl_verify_mode(mode);
        kpl::ref_auto_ptr<kpl::socket_ctx_t> remote(
            kpl::socket_ctx_t::create(("ssl://127.0.0.1:" + std::to_string(port)).c_str()));
        remote->m_host = host;  // the name the certificate must carry; the address stays 127.0.0.1
        socket.reset(kpl::socket_factory::create(local.get()));
        // This is the immediate answer of the call; the outcome of the connection arrives at the
        // sink and is read with connect_reason().
        connect_rc = socket->connect(remote.get(), sink.get(), 10000, nullptr);
    });
}

client_t::~client_t() {
    worker.run([&] {
        if (socket) socket->close(0);
        socket.reset();
        sink->close_sockets();
    });
}

// Returns the first connect report, good or bad, where 0 means connected.
int client_t::connect_reason(int ms) {
    if (!sink->wait_for(
            [](const ev& e) {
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

// Doesn't wait, so call it after a wait that guarantees the error has been recorded.
int client_t::first_error_user() {
    for (auto& x : sink->events())
        if (x.kind == sink_event_t::error) return x.user;
    return -1;
}

int client_t::send(const std::string& bytes) {
    int rc = -1;
    worker.run([&] {
        kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                                          static_cast<uint32_t>(bytes.size()), 1));
        kpl::async_socket_param_t p;
        rc = socket->send_post(c.get(), nullptr, &p);  // the socket sends a copy
    });
    return rc;
}

std::string client_t::data() {
    std::string d;
    for (auto& x : sink->events())
        if (x.kind == sink_event_t::data) d += x.bytes;
    return d;
}

bool client_t::wait_data(const std::string& expected, int ms) {
    return sink->wait_for(
        [&](const ev& e) {
            std::string d;
            for (auto& x : e)
                if (x.kind == sink_event_t::data) d += x.bytes;
            return d.find(expected) != std::string::npos;
        },
        ms);
}

bool client_t::wait_close(int ms) {
    return sink->wait_for(
        [](const ev& e) {
            for (auto& x : e)
                if (x.kind == sink_event_t::close) return true;
            return false;
        },
        ms);
}

test_support::spawn_options stdin_pipe() {
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    return o;
}

// The text in then is appended at the left margin and must be unindented Python. When it ends the
// script exits, which closes the connection.
test_support::child_process start_hello_reader(const std::string& then, uint16_t& port,
                                               const test_support::spawn_options& options) {
    test_support::child_process peer = test_support::start_python(R"(
import socket, sys
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1], flush=True)
c, _ = l.accept()
c.recv(4096)
)" + then,
                                                                  {}, options);
    std::string line;
    port = peer.read_line(line, 10000) ? static_cast<uint16_t>(std::stoi(line)) : 0;
    return peer;
}

}  // namespace tls_test
