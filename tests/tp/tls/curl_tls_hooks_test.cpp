// libcurl HTTPS transfers with the transport's certificate policy hooked
// into their OpenSSL contexts, against `openssl s_server -www`: a chain
// only the chain engine trusts is accepted unless pinning is on, libcurl's
// host check stays, and a stapled "revoked" fails the handshake.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/include/zivozi/cert/x509_verify.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/tp/tls/tls_test_support.h"
#include "tp/h/curl_tls_hooks.h"

namespace {

// Returns the full byte count because libcurl takes any smaller number as a write failure and
// aborts the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Rows fill these fields by position, so a field added or moved here means changing each row of
// the suite below.
struct transfer_case {
    const char* what;
    // Selects the server certificate, its `ocsp_<stem>.der` staple and the certificate whose
    // fingerprint is compared, so the three stay in step.
    const char* stem;
    // Used for the URL, the resolve entry and the record alike; a name the certificate lacks, such
    // as other.test with "good", provokes the host mismatch.
    const char* host;
    bool trust_root_in_curl;  // else only the chain engine knows the test root
    bool pinning;
    bool staple;
    bool ok;
    const char* cert_error;  // the ";Error:" part the kept certificate text carries, or null
    const char* info;        // what the hooks' last note holds ("" none), or null: not checked
};

// Compared as a prefix, so the note may carry further text after the zero.
constexpr const char* k_fallback_ok =
    "OCSP Stapling failed, fallback using system API to verify. system revocation check result: 0";

class CurlTlsHooks : public ::testing::TestWithParam<transfer_case> {};

TEST_P(CurlTlsHooks, TransferOutcome) {
    const auto& p = GetParam();
    tn_x509_verify::chain_trust_settings trust;
    trust.ca_file = cert_test::pki_file("root.pem");
    tn_x509_verify::set_chain_trust_settings(trust);
    std::vector<std::string> extra{"-www"};
    if (p.staple) {
        // Checked before the server starts, since s_server is given the response by file path.
        ASSERT_FALSE(cert_test::ocsp_response(p.stem).empty());
        extra.insert(extra.end(), {"-status_file", cert_test::pki_file(std::string("ocsp_") + p.stem + ".der")});
    }
    tls_test::s_server_t server(p.stem, extra);
    ASSERT_TRUE(server.ready);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string port = std::to_string(server.port);
    const std::string url = std::string("https://") + p.host + ":" + port + "/";
    curl_slist* resolve = curl_slist_append(nullptr, (std::string(p.host) + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    // The temporary path may die after this statement because libcurl copies string options.
    curl_easy_setopt(curl, CURLOPT_CAINFO,
                     p.trust_root_in_curl ? cert_test::pki_file("root.pem").c_str() : "/etc/ssl/certs/ca-certificates.crt");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // The hooks get a pointer to this record and fill it during the transfer, so it has to outlive
    // curl_easy_perform.
    kpl::curl_tls_record_t record;
    record.host = p.host;
    record.ssl_pinning = p.pinning;
    ASSERT_EQ(kpl::install_curl_tls_hooks(curl, &record), CURLE_OK);
    const CURLcode r = curl_easy_perform(curl);
    if (p.ok) {
        EXPECT_EQ(r, CURLE_OK) << p.what << ": " << curl_easy_strerror(r);
    } else {
        EXPECT_NE(r, CURLE_OK) << p.what;
    }
    if (p.pinning && !p.trust_root_in_curl) {
        EXPECT_NE(record.info.find("Pinning"), std::string::npos);
    }
    // Of the rows below only the expired one gets here: the other failing rows either pin or give
    // curl the root.
    if (!p.ok && !p.pinning && !p.trust_root_in_curl) {
        // The chain engine's rejection leaves the leaf's cert-info text in
        // the transfer's record; its fingerprint as openssl prints it.
        std::string fp = cert_test::openssl_x509(p.stem, {"-fingerprint", "-sha256", "-noout"});
        // openssl prints `name=AA:BB:...` and a newline; keeping what follows the equals sign,
        // dropping the newline and turning colons into spaces gives `AA BB ...`, the form the
        // record uses.
        fp = fp.substr(fp.find('=') + 1);
        fp.erase(std::remove(fp.begin(), fp.end(), '\n'), fp.end());
        std::replace(fp.begin(), fp.end(), ':', ' ');
        EXPECT_EQ(record.cert_info.rfind("FingerPrint:" + fp + ";FPSHA1:", 0), 0u) << record.cert_info;
        EXPECT_NE(record.cert_info.find(std::string(";Request Host:") + p.host + ";"), std::string::npos)
            << record.cert_info;
    } else if (p.ok) {
        EXPECT_TRUE(record.cert_info.empty()) << record.cert_info;
    }
    if (p.cert_error) {
        EXPECT_NE(record.cert_info.find(p.cert_error), std::string::npos) << record.cert_info;
        EXPECT_NE(record.cert_info.find(std::string(";Request Host:") + p.host + ";"), std::string::npos)
            << record.cert_info;
    }
    // An empty string demands that no note was left, other text must start the note, and null
    // skips the check.
    if (p.info && !*p.info) {
        EXPECT_TRUE(record.info.empty()) << record.info;
    } else if (p.info) {
        EXPECT_EQ(record.info.rfind(p.info, 0), 0u) << record.info;
    }
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    // Restores default trust settings so that the root set above does not carry over into later
    // tests.
    tn_x509_verify::set_chain_trust_settings({});
}

// The first two rows differ only in whether curl knows the root, which shows that the chain
// engine's verdict alone can carry a transfer; the third adds pinning to the second and must fail.
INSTANTIATE_TEST_SUITE_P(
    Transfers, CurlTlsHooks,
    ::testing::Values(
        transfer_case{"trusted by curl", "good", "good.test", true, false, false, true, nullptr, k_fallback_ok},
        transfer_case{"trusted by the chain engine only", "good", "good.test", false, false, false, true, nullptr,
                      k_fallback_ok},
        transfer_case{"pinning refuses the second opinion", "good", "good.test", false, true, false, false, nullptr,
                      nullptr},
        transfer_case{"host mismatch", "good", "other.test", true, false, false, false, ";Error:60;", nullptr},
        transfer_case{"stapled good", "good", "good.test", true, false, true, true, nullptr, ""},
        transfer_case{"stapled revoked", "revoked", "revoked.test", true, false, true, false, nullptr,
                      "SSL certificate revocation reason: "},
        transfer_case{"expired, judged by the chain engine", "expired", "expired.test", false, false, false, false,
                      nullptr, nullptr}));

}  // namespace
