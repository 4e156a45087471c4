// TLS socket tests: openssl s_server / s_client peers on loopback over the
// test PKI, and a TLS client socket driven through the cross-thread socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "tests/support/child_process.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"

namespace tls_test {

// A loopback TCP port that was free a moment ago.
uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_listening(uint16_t port, int timeout_ms = 10000);

// The leaf followed by the intermediate, as one PEM file (made once).
std::string chain_file(const std::string& stem);

// `openssl s_server` on 127.0.0.1 serving <stem>.pem (with the
// intermediate unless `no_chain`) plus the extra arguments; started and
// ready (it printed ACCEPT) or the test failed.
struct s_server_t {
    test_support::child_process proc;
    uint16_t port = 0;
    bool ready = false;
    s_server_t(const std::string& stem, const std::vector<std::string>& extra, bool no_chain = false);
    // Waits for a line of its output that contains `text`.
    bool wait_output(const std::string& text, int timeout_ms = 10000);
};

// A client socket to 127.0.0.1:port whose TLS host name is `host`; the
// local endpoint's verify mode is `mode`.
struct client_t {
    tp_test::worker_t worker;
    kpl::ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    kpl::ref_auto_ptr<kpl::async_socket_it> socket;
    int connect_rc = -1;

    client_t(uint16_t port, const std::string& host, uint32_t mode = 1);
    ~client_t();
    // The reason of the connect report (-1 when none came in time).
    int connect_reason(int ms = 15000);
    // The user error of the first on_error, or -1.
    int first_error_user();
    // Sends bytes; the socket's answer.
    int send(const std::string& bytes);
    std::string data();
    bool wait_data(const std::string& expected, int ms = 10000);
    bool wait_close(int ms = 10000);
};

// A listener on 127.0.0.1, TLS unless another endpoint text is given (a
// TLS one needs the server context).
struct listener_t {
    tp_test::worker_t worker;
    kpl::ref_auto_ptr<tp_test::recording_sink_t> sink{new tp_test::recording_sink_t()};
    kpl::ref_auto_ptr<kpl::async_socket_it> socket;
    uint16_t port = 0;
    explicit listener_t(const char* url = "ssl://127.0.0.1:0");
    ~listener_t();
    // Waits for the first accepted connection; null when none came.
    kpl::async_socket_it* wait_accepted(int ms = 10000);
    int send(kpl::async_socket_it* s, const std::string& bytes);
    bool wait_data(const std::string& expected, int ms = 10000);
};

// A Python echo server on a loopback address (every connection, one at a
// time).
struct echo_server_t {
    test_support::child_process proc;
    uint16_t port = 0;
    explicit echo_server_t(const std::string& address = "127.0.0.1");
};

// tinyproxy on 127.0.0.1 with a config of its own in a temporary folder.
struct tinyproxy_t {
    std::string dir;
    uint16_t port = 0;
    test_support::child_process proc;
    bool ready = false;
    tinyproxy_t();
    ~tinyproxy_t();
};

// squid on 127.0.0.1; CONNECT goes to any port. Without a scheme it lets
// every local client through; "basic" wants user and password from an
// htpasswd file, "digest" from a password file, "ntlm" takes any NTLM
// login (squid's fake NTLM helper).
struct squid_t {
    std::string dir;
    uint16_t port = 0;
    test_support::child_process proc;
    bool ready = false;
    explicit squid_t(const std::string& scheme = {}, const std::string& user = {}, const std::string& password = {});
    ~squid_t();
};

// Sets the process-wide server context up once (method 8, the good.test
// chain and key, CA file the test root, the given verify mode).
void ensure_server_context(uint32_t verify_mode = 0);

// Sets the process-wide client context up once (method 7, CA file the test
// root, verify mode 1).
void ensure_client_context();

// Spawn options with a pipe for the child's input (a child that reads its
// input waits until the test ends it).
test_support::spawn_options stdin_pipe();

// A Python peer on loopback that takes one connection, reads the client's
// hello and then runs `then` (the connection is `c`); its port in `port`
// (0 when it did not start).
test_support::child_process start_hello_reader(const std::string& then, uint16_t& port,
                                               const test_support::spawn_options& options = {});

}  // namespace tls_test
