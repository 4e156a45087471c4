// A TLS listener that checks its clients (verify mode 1): after the
// handshake the client's certificate must verify, be valid now and carry an
// accepted subject name; any other client is closed and never reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/ssl_ctx.h"

using tls_test::listener_t;
using tp_test::sink_event_t;

namespace {

struct peer_case {
    const char* what;
    // Base name of the .pem and .key files handed to the client.
    const char* client_stem;  // empty: no client certificate
    // Names accepted as the subject; an empty list accepts any. They are written in upper case
    // because set_subject_names stores them unchanged.
    std::vector<std::string> subject_names;
    bool accepted;
};

class TlsPeerVerify : public ::testing::TestWithParam<peer_case> {};

TEST_P(TlsPeerVerify, ClientCertificateDecides) {
    const auto& p = GetParam();
    tls_test::ensure_server_context(1);
    // The names sit on the process-wide context, so each row replaces those of the row before, and
    // does so before its listener exists.
    kpl::ssl_svr_ctx_t::instance()->set_subject_names(p.subject_names);
    listener_t l;
    // Under TLS 1.2 the client's handshake ends only after the server has received its
    // certificate; under TLS 1.3 the client could finish first.
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                                  "-servername", "good.test", "-CAfile", cert_test::pki_file("root.pem"),
                                  "-verify_return_error", "-quiet", "-tls1_2"};
    if (*p.client_stem) {
        // The intermediate goes along with the client's certificate so that the server can build
        // the path up to the root.
        argv.insert(argv.end(), {"-cert", cert_test::pki_file(std::string(p.client_stem) + ".pem"), "-key",
                                 cert_test::pki_file(std::string(p.client_stem) + ".key"), "-cert_chain",
                                 cert_test::pki_file("inter.pem")});
    }
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::null;
    test_support::child_process client(argv, o);
    if (p.accepted) {
        kpl::async_socket_it* s = l.wait_accepted();
        ASSERT_NE(s, nullptr) << p.what;
        EXPECT_EQ(l.send(s, "welcome\n"), 0);
        std::string line;
        ASSERT_TRUE(client.read_line(line, 10000));
        EXPECT_EQ(line, "welcome");
    } else {
        // The server closes the connection: s_client ends.
        std::string line;
        // False means that the output ended without a line. Waiting for the client to exit before
        // counting lets the connection run its course first.
        EXPECT_FALSE(client.read_line(line, 15000)) << p.what;
        client.wait();
        EXPECT_EQ(l.sink->count(sink_event_t::connect), 0u) << p.what;
    }
}

// The last three rows leave the name list empty, so their refusal cannot come from the subject
// check. The third row uses the certificate that the first two accept, so there only the name
// decides.
INSTANTIATE_TEST_SUITE_P(
    Rows, TlsPeerVerify,
    ::testing::Values(peer_case{"listed subject", "client_only", {"CLIENT.TEST"}, true},
                      peer_case{"any subject", "client_only", {}, true},
                      peer_case{"subject not listed", "client_only", {"OTHER.TEST"}, false},
                      peer_case{"no client certificate", "", {}, false},
                      peer_case{"expired certificate", "expired", {}, false},
                      peer_case{"server-only certificate", "good", {}, false}));

}  // namespace
