// The TLS verify callback in real handshakes (an OpenSSL server over a BIO
// pair, serving the test PKI's leaves), the host-name matcher of TLS
// connections and the certificate time text.
#include "tp/h/tls_verify.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/include/zivozi/cert/x509_verify.h"
#include "common/platform/util/h/log.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tp/h/ssl_ctx.h"

namespace {

// Lets a unique_ptr release its context on every return path of run. An SSL made by SSL_new holds
// its own reference to the context, so the order in which the two are released does not matter.
struct ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
// SSL_free also frees the BIO handed over by SSL_set_bio, which is why run never frees the two
// ends of its pair.
struct ssl_free {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A self-signed certificate with the given DNS names and common name.
tn_x509_verify::x509_ref make_cert(const std::vector<std::string>& dns, const std::string& cn) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions such as the alternative names below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // This pointer refers to the name inside the certificate, so the entry added to it lands there
    // directly. The issuer is set from it afterwards; copying it earlier would give an issuer
    // without the common name.
    X509_NAME* name = X509_get_subject_name(x);
    if (!cn.empty())
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(x, name);
    if (!dns.empty()) {
        std::string value;
        // Builds the value syntax OpenSSL's extension parser takes: {"*.com", "*.example.org"}
        // becomes "DNS:*.com,DNS:*.example.org". An empty list skips the extension altogether,
        // which leaves the matcher only the common name.
        for (const std::string& d : dns) value += (value.empty() ? "DNS:" : ",DNS:") + d;
        X509V3_CTX v3;
        // The context is an uninitialised local, and there is no configuration database behind it,
        // so its database pointer has to be cleared before the parser sees it.
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, value.c_str());
        // X509_add_ext stores a duplicate, so the extension made here still has to be freed.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would invalidate it.
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    return tn_x509_verify::x509_ref(x);
}

// Server side of stapling: hands out the response the test made.
int staple(SSL* ssl, void* arg) {
    const auto* der = static_cast<const std::string*>(arg);
    // SSL_set_tlsext_status_ocsp_resp takes ownership of the buffer and OpenSSL frees it with its
    // own allocator. The bytes therefore need an OPENSSL_malloc copy, not a pointer into the
    // test's string.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(der->size()));
    std::copy(der->begin(), der->end(), copy);
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(der->size()));
    return SSL_TLSEXT_ERR_OK;
}

// As an owner callback, a return of 0 accepts the connection and 1 refuses it, the reverse of
// OpenSSL's verify callbacks, where 1 accepts.
int accept_all(const char*, X509_STORE_CTX*, int) { return 0; }
int refuse_all(const char*, X509_STORE_CTX*, int) { return 1; }

// One handshake of our client (verify callback, record) against an OpenSSL
// server presenting <stem> with the intermediate.
class Handshake : public ::testing::Test {
protected:
    // The pinned store and the engine settings are shared by the whole process, so each test
    // starts by emptying both. Without that, a pin or root left by another test could turn an
    // expected refusal into an acceptance.
    void SetUp() override {
        ASSERT_FALSE(cert_test::pki_dir().empty());
        tn_x509_verify::CTarnCertStore::Instance().Clear();
        tn_x509_verify::set_chain_trust_settings({});  // the engine knows no test root
    }
    // Undoes what a test put into the shared store and settings, also when one of its assertions
    // ended it early.
    void TearDown() override {
        tn_x509_verify::CTarnCertStore::Instance().Clear();
        tn_x509_verify::set_chain_trust_settings({});
    }

    // True when both ends finished the handshake.
    bool run(const std::string& stem, kpl::ssl_ex_data_t* record, bool client_trusts_root = true,
             const std::string* stapled = nullptr) {
        std::unique_ptr<SSL_CTX, ctx_free> sctx(SSL_CTX_new(TLS_server_method()));
        std::unique_ptr<SSL_CTX, ctx_free> cctx(SSL_CTX_new(TLS_client_method()));
        EXPECT_EQ(SSL_CTX_use_certificate_file(sctx.get(), cert_test::pki_file(stem + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(sctx.get(), cert_test::pki_file(stem + ".key").c_str(), SSL_FILETYPE_PEM), 1);
        // The add1 call takes its own reference, so the temporary from load_cert may go at the end
        // of the statement. The server has to send the intermediate because the client is given at
        // most the root.
        SSL_CTX_add1_chain_cert(sctx.get(), cert_test::load_cert("inter").get());
        // Without the root, OpenSSL's own chain check fails and the verify callback is entered
        // with that failure. This is how tests reach the paths where the engine or the owner has
        // the say.
        if (client_trusts_root)
            SSL_CTX_load_verify_locations(cctx.get(), cert_test::pki_file("root.pem").c_str(), nullptr);
        // With SSL_VERIFY_PEER on a client, a callback result of 0 aborts the handshake, so run's
        // return value shows the callback's verdict.
        SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, verify_cb);
        if (trace) SSL_CTX_set_info_callback(cctx.get(), kpl::ssl_info_callback);
        if (!client_stem.empty()) {
            // The server asks for the client's certificate and keeps its verdict.
            SSL_CTX_load_verify_locations(sctx.get(), cert_test::pki_file("root.pem").c_str(), nullptr);
            // The null callback leaves OpenSSL's verdict on the client certificate in force, so an
            // untrusted one would break the handshake before ssl_peer_verify could be tried.
            SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_purpose(sctx.get(), X509_PURPOSE_ANY);  // the PKI's leaves are server certificates
            SSL_CTX_use_certificate_file(cctx.get(), cert_test::pki_file(client_stem + ".pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(cctx.get(), cert_test::pki_file(client_stem + ".key").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_add1_chain_cert(cctx.get(), cert_test::load_cert("inter").get());
        }
        if (stapled) {
            SSL_CTX_set_tlsext_status_cb(sctx.get(), staple);
            // The API wants a mutable void pointer, but staple only reads the string. The caller's
            // string must live until the handshake is over, since just its address is stored.
            SSL_CTX_set_tlsext_status_arg(sctx.get(), const_cast<std::string*>(stapled));
            SSL_CTX_set_tlsext_status_cb(cctx.get(), kpl::tmp_ssl_ocsp_callback);
        }
        std::unique_ptr<SSL, ssl_free> server(SSL_new(sctx.get()));
        std::unique_ptr<SSL, ssl_free> client(SSL_new(cctx.get()));
        BIO *cb = nullptr, *sb = nullptr;
        // Whatever one end writes, the other can read, so no socket or thread is needed. The zeros
        // ask for the default buffer sizes.
        BIO_new_bio_pair(&cb, 0, &sb, 0);
        SSL_set_bio(client.get(), cb, cb);
        SSL_set_bio(server.get(), sb, sb);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        // The record has to be attached before the first handshake step because the callbacks run
        // during it. A null record is left out on purpose, for the test of a connection that has
        // none.
        if (record) kpl::ssl_attach_record(client.get(), record);
        // A server calls its status callback only when the client asked for a status, so without
        // this request staple would not run.
        if (stapled) SSL_set_tlsext_status_type(client.get(), TLSEXT_STATUSTYPE_ocsp);
        bool c_done = false, s_done = false, failed = false;
        // Takes turns on one thread: each side runs until it needs bytes from the other, which
        // shows as SSL_ERROR_WANT_READ. Any other error ends the loop as a failure, and the limit
        // of 50 rounds keeps a stalled handshake from hanging the test.
        for (int i = 0; i < 50 && !(c_done && s_done) && !failed; ++i) {
            if (!c_done) {
                const int r = SSL_do_handshake(client.get());
                if (r == 1) c_done = true;
                else if (SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ) failed = true;
            }
            // Both ends must report success. In TLS 1.3 the client finishes first and the server
            // still has to read its last flight, including a client certificate, so the client's
            // success alone would prove too little.
            if (!s_done && !failed) {
                const int r = SSL_do_handshake(server.get());
                if (r == 1) s_done = true;
                else if (SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ) failed = true;
            }
        }
        // SSL_get_error also looks at the thread's error queue. Entries left by a refused
        // handshake could make the next run take a plain wait for data as a failure.
        ERR_clear_error();
        // The hooks run only after a complete handshake and while both SSL objects are alive.
        // Their pointers dangle once run returns, so tests copy out what they need.
        if (c_done && s_done && on_server) on_server(server.get());
        if (c_done && s_done && on_client) on_client(client.get());
        return c_done && s_done;
    }

    // Tests set these fields before calling run, which reads them afresh each time. GoogleTest
    // builds a new fixture object for each test, so a changed callback or hook does not reach the
    // next one.
    int (*verify_cb)(int, X509_STORE_CTX*) = kpl::cert_verify_callback;
    // Empty means the server asks for no client certificate.
    std::string client_stem;
    std::function<void(SSL*)> on_server;
    std::function<void(SSL*)> on_client;
    bool trace = false;
};

// The whole log ring as text.
std::string log_text() {
    // The dump hands over the text in pieces through a plain function pointer, so the lambda
    // captures nothing and gets the string through ctx. Lines of earlier connections may be
    // included; callers should search by something of their own, such as the client's address.
    std::string all;
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all,
                            [](void* ctx, const char* b, uint32_t n) { static_cast<std::string*>(ctx)->append(b, n); });
    return all;
}

// "    organizationName          = Leaf Org" -> "Leaf Org" for the given key
// of `openssl x509 -nameopt multiline` output, within the block after head.
std::string multiline_value(const std::string& out, const std::string& head, const std::string& key) {
    const size_t block = out.find(head);
    if (block == std::string::npos) return {};
    const size_t k = out.find(key, block);
    if (k == std::string::npos) return {};
    // The search for "= " starts at the key, so the "subject=" head cannot be taken for it. In "=
    // Leaf Org" plus newline, with eq 0 and end 10, the value starts at 2 and has 10 - 0 - 2 = 8
    // characters.
    const size_t eq = out.find("= ", k);
    const size_t end = out.find('\n', eq);
    return out.substr(eq + 2, end - eq - 2);
}

// "notBefore=2026-12-15 19:24:56Z" -> "2026-12-15 19:24:56 GMT"
std::string iso_date(const std::string& out, const std::string& key) {
    const size_t k = out.find(key + "=");
    if (k == std::string::npos) return {};
    // The date and time take 19 characters, 10 + 1 + 8, so the cut drops the trailing Z. The extra
    // 1 in the start skips the equals sign.
    std::string v = out.substr(k + key.size() + 1, 19);
    return v + " GMT";
}

}  // namespace

// SetUp left the engine without a root, so it cannot rescue any row; a row passes only if the
// client's store trusts the chain and the leaf covers the host.
TEST_F(Handshake, ClientVerifiesChainAndHostName) {
    struct row {
        const char* stem;
        const char* host;
        uint32_t mode;
        uint32_t flags;
        bool trusts_root;
        bool ok;
    } rows[] = {
        {"good", "good.test", 1, 3, true, true},
        {"good", "other.test", 1, 3, true, false},
        {"good", "other.test", 0, 3, true, false},  // mode 0 never drops the client's checks
        {"good", "good.test", 0, 3, false, false},  // unknown root: the engine does not know it either
        {"good", "other.test", 1, 1, true, false},
        {"expired", "expired.test", 1, 3, true, false},
        {"wildcard", "a.wild.test", 1, 3, true, true},
        {"wildcard", "x.test", 1, 3, true, false},
        {"nul_cn", "evil.test", 1, 3, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.stem) + " " + r.host + " mode " + std::to_string(r.mode));
        // A new record for each row keeps an error or text from one refusal out of the next check.
        kpl::ssl_ex_data_t record;
        record.host_name = r.host;
        record.verify_mode = r.mode;
        record.verify_flags = r.flags;
        EXPECT_EQ(run(r.stem, &record, r.trusts_root), r.ok);
        EXPECT_EQ(record.error, r.ok ? 0u : kpl::ssl_err_cert_not_acceptable);
        // The fingerprint text is expected only when the flags contain the bit 2. The row with
        // flags 1 is refused all the same but is not checked for text.
        if (!r.ok && (r.flags & 2)) {
            EXPECT_NE(record.error_text.find("FingerPrint:"), std::string::npos);
        }
    }
}

// With no record there is no host name to compare, so the result follows the client's trust in the
// root alone.
TEST_F(Handshake, NoRecordKeepsOpensslsVerdict) {
    EXPECT_FALSE(run("good", nullptr, false));
    EXPECT_TRUE(run("good", nullptr, true));
}

TEST_F(Handshake, ChainEngineOrOwnerMayAccept) {
    kpl::ssl_ex_data_t record;
    record.host_name = "good.test";
    record.verify_mode = 1;
    // The engine trusts the test root although the connection's store does not.
    tn_x509_verify::set_chain_trust_settings({cert_test::pki_file("root.pem"), ""});
    EXPECT_TRUE(run("good", &record, false));
    // Shows that the engine's verdict let the connection through, not an owner callback, as none
    // is set.
    EXPECT_FALSE(record.app_accepted);
    tn_x509_verify::set_chain_trust_settings({});

    // From here the client's store trusts the root and only the host name is wrong, so the outcome
    // is the owner's. Resetting the record drops the previous case's results.
    record = {};
    record.host_name = "other.test";
    record.verify_mode = 1;
    record.app_callback = refuse_all;
    EXPECT_FALSE(run("good", &record));
    record = {};
    record.host_name = "other.test";
    record.verify_mode = 1;
    record.app_callback = accept_all;
    EXPECT_TRUE(run("good", &record));
    EXPECT_TRUE(record.app_accepted);
    EXPECT_EQ(record.error, 0u);
}

// A staple that settles the leaf's status is decisive, and a revoked one cannot be overruled by
// the owner. Unknown, unreadable or foreign responses fall through to the engine, so the last
// good.test row passes although its staple says revoked.
TEST_F(Handshake, StapledOcspStatus) {
    const std::string good = cert_test::ocsp_response("good");
    const std::string revoked = cert_test::ocsp_response("revoked");
    const std::string unknown_plain = cert_test::ocsp_response("good_no_ocsp");
    const std::string unknown_revoked = cert_test::ocsp_response("revoked_no_ocsp");
    const std::string garbage = "not an OCSP response";
    ASSERT_FALSE(good.empty());
    // The engine's revocation check (used when the staple says nothing
    // useful) sees the test CRLs.
    tn_x509_verify::set_chain_trust_settings({cert_test::pki_file("root.pem"), cert_test::pki_file("crl")});
    struct row {
        const char* stem;
        const char* host;
        const std::string* staple;
        bool owner_accepts;
        bool ok;
    } rows[] = {
        {"good", "good.test", &good, false, true},
        {"revoked", "revoked.test", &revoked, false, false},
        {"revoked", "other.test", &revoked, true, false},  // the owner's acceptance does not excuse it
        {"good_no_ocsp", "plain.test", &unknown_plain, false, true},  // unknown: the CRLs decide
        {"revoked_no_ocsp", "revoked2.test", &unknown_revoked, false, false},
        {"revoked", "revoked.test", &garbage, false, false},
        {"good", "good.test", &revoked, false, true},  // about another certificate: the CRLs decide
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.stem) + " " + r.host);
        kpl::ssl_ex_data_t record;
        record.host_name = r.host;
        record.verify_mode = 1;
        if (r.owner_accepts) record.app_callback = accept_all;
        EXPECT_EQ(run(r.stem, &record, true, r.staple), r.ok);
        EXPECT_EQ(record.error, r.ok ? 0u : kpl::ssl_err_cert_not_acceptable);
    }
    // A separate run, because the loop's records are gone and only this case checks the error
    // number written into the text.
    kpl::ssl_ex_data_t record;
    record.host_name = "revoked.test";
    record.verify_mode = 1;
    EXPECT_FALSE(run("revoked", &record, true, &revoked));
    EXPECT_NE(record.error_text.find(";Error:610;"), std::string::npos) << record.error_text;
}

TEST_F(Handshake, LocalVerifyCallbackPinsNames) {
    verify_cb = kpl::ssl_local_verify_callback;
    // An empty list sets no condition, and a list that is filled must contain the matching name.
    // Both lists and the chain's trust have to agree, as the last row shows with a leaf name and a
    // CA name together.
    struct row {
        const char* stem;
        std::vector<std::string> leaf_names;
        std::vector<std::string> ca_names;
        bool trusts_root;
        bool ok;
    } rows[] = {
        {"good", {}, {}, true, true},
        {"good", {"good.test"}, {}, true, true},
        {"good", {"GOOD.TEST"}, {}, true, false},  // leaf names are compared as they stand
        {"good", {"other.test"}, {}, true, false},
        {"good", {}, {"TEST INTERMEDIATE CA"}, true, true},
        {"good", {}, {"OTHER CA"}, true, false},
        {"good", {}, {"TEST INTERMEDIATE CA"}, false, false},  // names never stand in for trust
        {"expired", {}, {}, true, false},
        {"cn_only", {"cn.test"}, {"TEST INTERMEDIATE CA"}, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.stem) + (r.leaf_names.empty() ? "" : " leaf " + r.leaf_names[0]) +
                     (r.ca_names.empty() ? "" : " ca " + r.ca_names[0]));
        // The host name stays unset, so only the lists and the chain can decide a row.
        kpl::ssl_ex_data_t record;
        record.leaf_names = r.leaf_names;
        record.ca_names = r.ca_names;
        EXPECT_EQ(run(r.stem, &record, r.trusts_root), r.ok);
    }
}

TEST_F(Handshake, PeerVerifyAfterHandshake) {
    // One matching subject in the list is enough, as {"A.EXAMPLE.COM", "GOOD.TEST"} gives 0. The
    // issuer list is held against the leaf's direct issuer: naming the root, one step higher,
    // gives 610.
    struct row {
        const char* client;
        std::vector<std::string> issuers;
        std::vector<std::string> subjects;
        int result;
    } rows[] = {
        {"good", {}, {}, 0},
        {"good", {}, {"A.EXAMPLE.COM", "GOOD.TEST"}, 0},
        {"good", {}, {"B.EXAMPLE.COM"}, 610},
        {"good", {"TEST INTERMEDIATE CA"}, {"GOOD.TEST"}, 0},
        {"good", {"TEST ROOT CA"}, {}, 610},
        {"cn_only", {"TEST INTERMEDIATE CA"}, {"CN.TEST"}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.client);
        client_stem = r.client;
        // Starts at -1, which is no expected result, so a hook that was not called cannot pass for
        // a success.
        int result = -1;
        on_server = [&](SSL* server) { result = kpl::ssl_peer_verify(server, r.issuers, r.subjects); };
        kpl::ssl_ex_data_t record;
        record.host_name = "good.test";
        record.verify_mode = 1;
        ASSERT_TRUE(run("good", &record));
        EXPECT_EQ(result, r.result);
    }
    // No client certificate.
    client_stem.clear();
    int result = -1;
    // The hook from the loop captured that loop's locals by reference, and they are gone. It must
    // be replaced before run is called again.
    on_server = [&](SSL* server) { result = kpl::ssl_peer_verify(server, {}, {}); };
    kpl::ssl_ex_data_t record;
    record.host_name = "good.test";
    record.verify_mode = 1;
    ASSERT_TRUE(run("good", &record));
    EXPECT_EQ(result, 614);
}

TEST(TlsHostMatch, NamesAndWildcards) {
    auto mail = make_cert({"*.example.com", "m*l.example.com", "MAIL.EXAMPLE.COM."}, "");
    auto com = make_cert({"*.com", "*.example.org", "*.0.0.1", "xn--*.example.com"}, "");
    auto cn_only = make_cert({}, "Cn.Example.com");
    // A wildcard stands for one label: "*.example.com" takes "mail" but neither "a.b" nor the bare
    // domain. It is refused directly under a top-level name, for an IP address and for an "xn--"
    // label. The length limit is on the whole name: 241 + 12 characters give 253 and pass, 242 +
    // 12 give 254 and fail.
    struct row {
        X509* cert;
        std::string host;
        bool match;
    } rows[] = {
        {mail.get(), "mail.example.com", true},
        {mail.get(), "MAIL.example.com.", true},
        {mail.get(), "mil.example.com", true},   // "*.example.com"
        {mail.get(), "example.com", false},
        {mail.get(), "a.b.example.com", false},
        {mail.get(), "xn--mail.example.com", false},
        {com.get(), "mail.com", false},
        {com.get(), "mail.example.org", true},
        {com.get(), "10.0.0.1", false},
        {com.get(), "xn--a.example.com", false},
        {cn_only.get(), "cn.example.COM", true},
        {mail.get(), std::string(241, 'a') + ".example.com", true},   // 253 characters
        {mail.get(), std::string(242, 'a') + ".example.com", false},  // 254 characters
        {mail.get(), "", false},
    };
    for (const row& r : rows) EXPECT_EQ(kpl::match_host_name(r.host.c_str(), r.cert), r.match) << r.host;
    EXPECT_FALSE(kpl::match_host_name(nullptr, mail.get()));
    EXPECT_FALSE(kpl::match_host_name("mail.example.com", nullptr));

    // This certificate has the inner-star pattern alone, because "*.example.com" in the first one
    // would match these hosts too. The star needs at least one character, so "mail" and "mxl"
    // match but "ml" does not.
    auto ml = make_cert({"m*l.example.com"}, "");
    EXPECT_TRUE(kpl::match_host_name("mail.example.com", ml.get()));
    EXPECT_TRUE(kpl::match_host_name("mxl.example.com", ml.get()));
    EXPECT_FALSE(kpl::match_host_name("ml.example.com", ml.get()));
    EXPECT_FALSE(kpl::match_host_name("mail.example.org", ml.get()));
}

TEST(TlsTimeText, Forms) {
    // Results 1, 2 and 3 stand for text that is too short, a non-digit and a month out of range.
    // Missing or malformed seconds count as 00, so "5x" is no error. Two-digit years 24 and 99
    // become 2024 and 1999, and without a Z the text ends in a bare space.
    struct row {
        int type;
        const char* text;
        int result;
        const char* out;
    } rows[] = {
        {V_ASN1_UTCTIME, "240229235959Z", 0, "2024-02-29 23:59:59 GMT"},
        {V_ASN1_UTCTIME, "990101000000", 0, "1999-01-01 00:00:00 "},
        {V_ASN1_UTCTIME, "9901010000", 0, "1999-01-01 00:00:00 "},
        {V_ASN1_UTCTIME, "99010100005xZ", 0, "1999-01-01 00:00:00 GMT"},
        {V_ASN1_UTCTIME, "990101000", 1, ""},
        {V_ASN1_UTCTIME, "99O1010000Z", 2, ""},
        {V_ASN1_UTCTIME, "991301000000Z", 3, ""},
        {V_ASN1_GENERALIZEDTIME, "20510304050607Z", 0, "2051-03-04 05:06:07 GMT"},
    };
    for (const row& r : rows) {
        ASN1_STRING* t = ASN1_STRING_type_new(r.type);
        ASN1_STRING_set(t, r.text, -1);
        // The old content shows that a failed conversion empties the output and does not leave it
        // alone.
        std::string out = "stale";
        EXPECT_EQ(kpl::asn1_time_to_text(t, out), r.result) << r.text;
        EXPECT_EQ(out, r.out) << r.text;
        ASN1_STRING_free(t);
    }
}

TEST(TlsTraceNames, Tables) {
    EXPECT_STREQ(kpl::tls_version_name(0x0304), "TLSv1.3,");
    EXPECT_STREQ(kpl::tls_version_name(0x0303), "TLSv1.2,");
    EXPECT_STREQ(kpl::tls_version_name(0x0300), "SSLv3,");
    EXPECT_STREQ(kpl::tls_version_name(0x0200), "SSLv2,");
    // An unlisted version falls back to the bare "SSL,"; the comma belongs to each name.
    EXPECT_STREQ(kpl::tls_version_name(0xfeff), "SSL,");
    EXPECT_STREQ(kpl::tls_content_type_name(23), "TLS app data, ");
    EXPECT_STREQ(kpl::tls_content_type_name(24), "TLS Unknown, ");
    EXPECT_STREQ(kpl::tls_handshake_type_name(3, 16), "Client key exchange");
    // Type 1 gives no name when the first argument is 2, so the handshake names depend on both
    // arguments.
    EXPECT_STREQ(kpl::tls_handshake_type_name(2, 1), "Unknown");
}

// The peer certificate as one line: subject and issuer attributes by their
// labels, the alternative names with their index and type, the validity in
// the time text; checked against what openssl reads from the certificate.
TEST_F(Handshake, PeerCertificateText) {
    std::string text;
    int rc = -1;
    kpl::ssl_ctx_t ctx;
    on_client = [&](SSL* client) { rc = ctx.export_peer_certificate(client, text); };
    kpl::ssl_ex_data_t record;
    record.host_name = "good.test";
    record.verify_mode = 1;
    ASSERT_TRUE(run("good", &record));
    ASSERT_EQ(rc, 0);
    const std::string names =
        cert_test::openssl_x509("good", {"-noout", "-subject", "-issuer", "-nameopt", "multiline"});
    const std::string dates =
        cert_test::openssl_x509("good", {"-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"});
    const std::string expected =
        "Subject:ON=" + multiline_value(names, "subject=", "organizationName") +
        ";CN=" + multiline_value(names, "subject=", "commonName") +
        ";, Subject altname:[0][2][good.test];[1][2][www.good.test];,Start date:" + iso_date(dates, "notBefore") +
        ",Expire date:" + iso_date(dates, "notAfter") +
        ",Issuer:ON=" + multiline_value(names, "issuer=", "organizationName") +
        ";CN=" + multiline_value(names, "issuer=", "commonName") + ";";
    // In "[0][2][good.test]" the 0 is the position in the list and 2 is OpenSSL's GEN_DNS type.
    // The comparison covers the whole line, so separators count too.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(expected.rfind("Subject:ON=Leaf Org;CN=good.test;", 0), 0u) << expected;  // the oracle was read

    // No peer certificate: 614 and the text left as it was.
    on_client = [&](SSL*) { rc = ctx.export_peer_certificate(nullptr, text); };
    ASSERT_TRUE(run("good", &record));
    EXPECT_EQ(rc, 614);
    EXPECT_EQ(text, expected);
}

// The info callback traces each handshake event, the start, done and state
// records with the alert fields, and locks renegotiation once done.
TEST_F(Handshake, InfoCallbackTracesAndLocksRenegotiation) {
    trace = true;
    uint64_t options = 0;
    // Kept only to be printed and searched for; the client is freed by the time the log is read,
    // so it must not be dereferenced.
    const void* client_address = nullptr;
    on_client = [&](SSL* client) {
        options = SSL_get_options(client);
        client_address = client;
    };
    kpl::ssl_ex_data_t record;
    record.host_name = "good.test";
    record.verify_mode = 1;
    ASSERT_TRUE(run("good", &record));
    EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
    const std::string log = log_text();
    char head[64];
    std::snprintf(head, sizeof head, "[0x%016llx]",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(client_address)));
    for (const char* what : {"SSL handshake started ", "SSL handshake done "}) {
        // Searches from the end because a freed connection's address can be used again, and the
        // latest entry is the one from this run.
        const size_t at = log.rfind(std::string(head) + what);
        ASSERT_NE(at, std::string::npos) << what;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(", SSL_alert_type_string_long(ret) = "), std::string::npos) << line;
        EXPECT_NE(line.find(", SSL_alert_desc_string_long(ret) = "), std::string::npos) << line;
    }
    EXPECT_NE(log.find(std::string(head) + "SSL_connect, SSL_state_string_long(ssl) = "), std::string::npos);
}
