// SRP logins on the TLS listener against OpenSSL's SRP client: the
// verifier base holds only what the test loads (verifier files written by
// `openssl srp`), a login the base does not know and a wrong password never
// reach the owner, and with the switch off no SRP suite is offered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/ssl_ctx.h"

// The client side uses OpenSSL's SRP interface, deprecated in OpenSSL 3.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using tls_test::listener_t;
using tp_test::sink_event_t;

namespace {

std::string temp_dir() {
    std::string pattern = "/tmp/vantor-srp-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

struct login_t {
    std::string login;
    std::string password;
    std::string group = "2048";  // bits of the standard SRP group
};

// A verifier file made by OpenSSL's own tool, one line per login.
std::string verifier_file(const std::string& dir, const std::string& name, const std::vector<login_t>& logins) {
    const std::string file = dir + "/" + name;
    test_support::run_program({"touch", file});
    for (const auto& [login, password, group] : logins) {
        test_support::run_options o;
        o.capture_err = true;
        auto r = test_support::run_program({"openssl", "srp", "-srpvfile", file, "-add", "-gn", group, "-passout",
                                            "pass:" + password, login},
                                           o);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return file;
}

// An SRP client on OpenSSL's own SRP interface (blocking, TLS 1.2): the peer
// the listener must interoperate with. `openssl s_client -srpuser` of this
// OpenSSL build crashes once the server's SRP parameters arrive, so the
// library serves as the peer directly.
struct srp_client_t {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    std::string error;  // OpenSSL's text for the first error of a failed handshake

    srp_client_t(uint16_t port, const std::string& login, const std::string& password, const std::string& cipher) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, cipher.c_str());
        if (!login.empty()) {
            SSL_CTX_set_srp_username(ctx, const_cast<char*>(login.c_str()));
            SSL_CTX_set_srp_password(ctx, const_cast<char*>(password.c_str()));
        }
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = "connect failed";
            return;
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ERR_clear_error();
        if (SSL_connect(ssl) != 1) {
            char text[256] = {};
            ERR_error_string_n(ERR_peek_error(), text, sizeof text);
            error = text[0] ? text : "handshake failed";
        }
    }
    ~srp_client_t() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
        SSL_CTX_free(ctx);
    }
    bool connected() const { return ssl && error.empty(); }
    std::string cipher() const { return ssl ? SSL_get_cipher_name(ssl) : ""; }
    // Bits of the SRP group the server sent.
    int group_bits() const { return ssl && SSL_get_srp_N(ssl) ? BN_num_bits(SSL_get_srp_N(ssl)) : 0; }
    bool write(const std::string& s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; }
    std::string read_line() {
        std::string line;
        char c = 0;
        while (SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};

struct srp_fixture : ::testing::Test {
    std::string dir = temp_dir();
    kpl::ssl_svr_ctx_t* ctx = nullptr;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        tls_test::ensure_server_context();
        ctx = kpl::ssl_svr_ctx_t::instance();
        ASSERT_NE(ctx, nullptr);
        ctx->set_srp_enabled(true);
        ASSERT_EQ(ctx->load_srp_verifier_file(
                      verifier_file(dir, "logins.txt", {{"alice", "open sesame"}, {"bob", "hunter2", "4096"}}).c_str()),
                  0);
    }
    void TearDown() override {
        if (ctx) ctx->set_srp_enabled(false);
        test_support::run_program({"rm", "-rf", dir});
    }

    // A client that logs in and exchanges a line each way.
    static void expect_login(const std::string& login, const std::string& password,
                             const std::string& cipher = "SRP-AES-256-CBC-SHA", int group_bits = 2048) {
        listener_t l;
        srp_client_t client(l.port, login, password, cipher);
        ASSERT_TRUE(client.connected()) << client.error;
        EXPECT_EQ(client.cipher(), cipher);
        EXPECT_EQ(client.group_bits(), group_bits);
        kpl::async_socket_it* s = l.wait_accepted();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(client.write("hello over SRP\n"));
        EXPECT_TRUE(l.wait_data("hello over SRP\n"));
        EXPECT_EQ(l.send(s, "welcome\n"), 0);
        EXPECT_EQ(client.read_line(), "welcome");
    }

    // A client whose handshake fails: the owner never hears of it. The
    // client's error text is returned.
    static std::string expect_refused(const std::string& login, const std::string& password,
                                      const std::string& cipher = "SRP-AES-256-CBC-SHA") {
        listener_t l;
        srp_client_t client(l.port, login, password, cipher);
        EXPECT_FALSE(client.connected());
        EXPECT_EQ(l.sink->count(sink_event_t::connect), 0u);
        return client.error;
    }
};

struct login_case {
    const char* what;
    const char* login;
    const char* password;
    const char* cipher;
    bool accepted;
    int group_bits;     // of the login's verifier when accepted
    const char* alert;  // in s_client's output when refused
};

const login_case k_logins[] = {
    {"password alone", "alice", "open sesame", "SRP-AES-256-CBC-SHA", true, 2048, ""},
    {"a login with a 4096-bit group", "bob", "hunter2", "SRP-AES-128-CBC-SHA", true, 4096, ""},
    {"wrong password", "alice", "open sesame!", "SRP-AES-256-CBC-SHA", false, 0, ""},
    {"another login's password", "bob", "open sesame", "SRP-AES-256-CBC-SHA", false, 0, ""},
    {"unknown login", "mallory", "open sesame", "SRP-AES-256-CBC-SHA", false, 0, "unknown psk identity"},
};

TEST_F(srp_fixture, LoginsAgainstTheVerifierBase) {
    for (const auto& c : k_logins) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            expect_login(c.login, c.password, c.cipher, c.group_bits);
        } else {
            const std::string error = expect_refused(c.login, c.password, c.cipher);
            if (*c.alert) EXPECT_NE(error.find(c.alert), std::string::npos) << error;
            else EXPECT_EQ(error.find("unknown psk identity"), std::string::npos) << error;
        }
    }
}

// A client that logs in with a certificate alone is not affected.
TEST_F(srp_fixture, CertificateClientsStillConnectWithSrpOn) {
    listener_t l;
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::null;
    test_support::child_process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                                        "-servername", "good.test", "-CAfile", cert_test::pki_file("root.pem"),
                                        "-verify_return_error", "-verify_hostname", "good.test", "-quiet"},
                                       o);
    kpl::async_socket_it* s = l.wait_accepted();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(l.send(s, "welcome\n"), 0);
    std::string line;
    ASSERT_TRUE(client.read_line(line, 10000));
    EXPECT_EQ(line, "welcome");
}

TEST_F(srp_fixture, SwitchOffOffersNoSrpSuite) {
    ctx->set_srp_enabled(false);
    const std::string error = expect_refused("alice", "open sesame", "SRP");
    EXPECT_NE(error.find("handshake failure"), std::string::npos) << error;
    // Switched on again, the same login succeeds.
    ctx->set_srp_enabled(true);
    expect_login("alice", "open sesame");
}

TEST_F(srp_fixture, LoadingReplacesTheBaseAndABadFileKeepsIt) {
    EXPECT_EQ(ctx->load_srp_verifier_file(nullptr), kpl::ssl_rc::bad_argument);
    EXPECT_EQ(ctx->load_srp_verifier_file((dir + "/missing.txt").c_str()), kpl::ssl_rc::openssl_failed);
    const std::string bad = dir + "/bad.txt";
    test_support::run_program({"sh", "-c", "printf 'V\\tnot-base64!\\tx\\talice\\t2048\\t\\n' > '" + bad + "'"});
    EXPECT_EQ(ctx->load_srp_verifier_file(bad.c_str()), kpl::ssl_rc::openssl_failed);
    expect_login("alice", "open sesame");  // the base loaded before is still in force
    ASSERT_EQ(ctx->load_srp_verifier_file(verifier_file(dir, "carol.txt", {{"carol", "tr0ub4dor"}}).c_str()), 0);
    const std::string error = expect_refused("alice", "open sesame");
    EXPECT_NE(error.find("unknown psk identity"), std::string::npos) << error;
    expect_login("carol", "tr0ub4dor");
}

}  // namespace
