// The verification flow: pinned store first, then the chain engine, the
// revocation forgiveness rules, and the request record's cert-info text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/include/zivozi/cert/x509_verify.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"

using namespace tn_x509_verify;

namespace {

// The destructor frees the context before the store it refers to. The chain is a member, so it
// goes after the destructor body and its certificates outlive the context that points at them.
struct store_ctx_t {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    cert_test::chain_t chain;
    ~store_ctx_t() {
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
};

// A store context as OpenSSL leaves it after rejecting <stem> (no trusted
// roots): its chain holds the leaf and the intermediate.
std::unique_ptr<store_ctx_t> rejected_ctx(const std::string& stem) {
    auto s = std::make_unique<store_ctx_t>();
    s->chain = cert_test::make_chain(stem);
    STACK_OF(X509)* untrusted = s->chain.get();
    // The context borrows the leaf and the stack without owning them, so s must keep the chain.
    // The leaf is entry 0 and is also in the untrusted stack.
    X509_STORE_CTX_init(s->ctx, s->store, sk_X509_value(untrusted, 0), untrusted);
    EXPECT_NE(X509_verify_cert(s->ctx), 1);
    return s;
}

struct verdict {
    int ok;
    std::string info;
};

verdict full_verify(const std::string& stem, const char* host) {
    auto s = rejected_ctx(stem);
    x509_verify_req req;
    x509_verify_req_init(&req);
    // x509_verify_req_init sets ok_ to 1. Starting from 0, as after an OpenSSL refusal, means that
    // a final 1 can only come from the flow itself.
    req.ok_ = 0;
    req.store_ctx = s->ctx;
    req.hostname_ = host;
    tarn_verify_with_system_cert_store(&req);
    // The text is copied before the request is freed, since freeing releases cert_info and sets it
    // to null.
    verdict v{req.ok_, req.cert_info ? req.cert_info : ""};
    x509_verify_req_free(&req);
    return v;
}

class VerifyFlow : public ::testing::Test {
protected:
    // Here the engine starts with the test root and the CRLs, so it can accept a good chain and
    // notice a revoked one without any pin.
    void SetUp() override {
        ASSERT_FALSE(cert_test::pki_dir().empty());
        CTarnCertStore::Instance().Clear();
        set_chain_trust_settings({cert_test::pki_file("root.pem"), cert_test::pki_file("crl")});
    }
    void TearDown() override {
        CTarnCertStore::Instance().Clear();
        set_chain_trust_settings({});
    }
    // Takes all fields from the certificate except the host and fingerprint, which the test
    // chooses. The named strings keep the c_str() pointers valid until tarn_add_trust_cert
    // returns.
    static void pin(const X509Certificate& c, const char* host, const std::string& fp) {
        const std::string sn = c.SerialHex(), ca = c.CaFingerprintHex(), dns = c.JoinedDnsNames();
        trust_cert_info info{sn.c_str(), fp.c_str(), ca.c_str(), dns.c_str(), c.issuer.common_name.c_str(), host};
        tarn_add_trust_cert(&info);
    }
};

}  // namespace

TEST_F(VerifyFlow, EngineDecidesWithoutPins) {
    EXPECT_EQ(full_verify("good", "good.test").ok, 1);
    // The expired leaf is asked for under its own host name, so -201 comes from its dates and not
    // from a name mismatch.
    const verdict v = full_verify("expired", "expired.test");
    EXPECT_EQ(v.ok, 0);
    EXPECT_NE(v.info.find(";Error:-201;"), std::string::npos) << v.info;
    EXPECT_NE(v.info.find(";Request Host:expired.test;"), std::string::npos);
    EXPECT_EQ(full_verify("good", nullptr).ok, 0);  // no host name never matches
}

TEST_F(VerifyFlow, FullPinPassesWithoutTheEngine) {
    set_chain_trust_settings({});  // the engine would reject: unknown root
    auto chain = cert_test::make_chain("good");
    auto cert = certificate_from_chain(chain.get());
    ASSERT_TRUE(cert);
    pin(*cert, "pinned.host", cert->Sha256Hex());
    // The same certificate is pinned twice with different hosts, and the checks below show that
    // the second pin does not replace the first.
    pin(*cert, "second.host", cert->Sha256Hex());
    EXPECT_EQ(full_verify("good", "pinned.host").ok, 1);
    EXPECT_EQ(full_verify("good", "second.host").ok, 1);
    EXPECT_EQ(full_verify("good", "good.test").ok, 1);  // the certificate's own name
    const verdict v = full_verify("good", "nobody.test");  // -200 from the store, then the engine
    EXPECT_EQ(v.ok, 0);
    EXPECT_NE(v.info.find(";Error:-202;"), std::string::npos) << v.info;
}

TEST_F(VerifyFlow, Sha1PinFillsImmigrateListOnce) {
    set_chain_trust_settings({});
    auto chain = cert_test::make_chain("good");
    auto cert = certificate_from_chain(chain.get());
    ASSERT_TRUE(cert);
    trust_cert_info empty_fp{"x", "", "", "y", nullptr, nullptr};
    tarn_add_trust_cert(&empty_fp);  // skipped by the fingerprint match
    const std::string sha1 = cert->Sha1Hex();
    trust_cert_info no_dns{"x", sha1.c_str(), nullptr, nullptr, nullptr, nullptr};
    tarn_add_trust_cert(&no_dns);  // refused: no DNS names
    // Neither entry so far may let the leaf in. The next one passes with a serial and DNS name
    // that are not the leaf's, so a SHA-1 pin is matched by fingerprint alone and for whichever
    // host was asked.
    EXPECT_EQ(full_verify("good", "any.host").ok, 0);
    trust_cert_info info{"00", sha1.c_str(), nullptr, "whatever", nullptr, nullptr};
    tarn_add_trust_cert(&info);
    EXPECT_EQ(full_verify("good", "any.host").ok, 1);
    EXPECT_EQ(full_verify("good", "other.host").ok, 1);
    char* list = tarn_get_immigrate_fingerprint_list();
    // Two successful checks must leave a single "sha1:sha256;" pair, so the second one adds no
    // duplicate.
    EXPECT_EQ(std::string(list), cert->Sha1Hex() + ":" + cert->Sha256Hex() + ";");
    tarn_free_text(list);
}

TEST_F(VerifyFlow, RevocationForgiveness) {
    tarn_set_no_revocation_check_urls("a.test;revoked.test");
    EXPECT_EQ(full_verify("revoked", "revoked.test").ok, 1);  // listed host
    // Both near misses must fail: "REVOKED.test" differs in case and "ked.test" is only the tail
    // of the host name.
    tarn_set_no_revocation_check_urls("a.test;REVOKED.test;ked.test");
    const verdict v = full_verify("revoked", "revoked.test");
    EXPECT_EQ(v.ok, 0);
    EXPECT_NE(v.info.find(";Error:-206;"), std::string::npos);
    EXPECT_NE(v.info.find(";ValidExpiry:"), std::string::npos);
    // A revoked leaf that names no OCSP responder stays revoked.
    EXPECT_EQ(full_verify("revoked_no_ocsp", "revoked2.test").ok, 0);

    auto chain = cert_test::make_chain("good_no_ocsp");
    CChainVerifier no_ocsp;
    no_ocsp.cert = certificate_from_chain(chain.get());
    auto chain2 = cert_test::make_chain("good");
    CChainVerifier with_ocsp;
    with_ocsp.cert = certificate_from_chain(chain2.get());
    // Codes -204 and -205 are forgiven only when the certificate names no OCSP responder. Codes
    // -206 and -207 stand even then.
    struct row {
        IVerifier* v;
        int r;
        bool forgiven;
    } rows[] = {
        {&no_ocsp, -204, true},    {&no_ocsp, -205, true},    {&no_ocsp, -206, false},
        {&no_ocsp, -207, false},   {&with_ocsp, -204, false}, {&with_ocsp, -205, false},
    };
    for (const row& r : rows) EXPECT_EQ(r.v->should_ignore_revoke_error_for("x.test", r.r), r.forgiven) << r.r;
}

TEST(NoRevocationList, ExactParts) {
    // An empty list has no parts, not one empty part. An empty host matches only when a separator
    // creates an empty part, as in "a.test;;b.test" or after the last semicolon of "a.test;".
    EXPECT_FALSE(list_contains_host("", ""));
    EXPECT_TRUE(list_contains_host("a.test;b.test", "b.test"));
    EXPECT_FALSE(list_contains_host("a.test;b.test", "B.test"));
    EXPECT_FALSE(list_contains_host("a.test;b.test", "test"));
    EXPECT_TRUE(list_contains_host("a.test;;b.test", ""));
    EXPECT_TRUE(list_contains_host("a.test;", ""));
    EXPECT_FALSE(list_contains_host("a.test", ""));
}

TEST_F(VerifyFlow, RevocationOnlyEntry) {
    x509_verify_req req;
    x509_verify_req_init(&req);
    tarn_verify_revocation_with_system_cert_store(&req);  // no chain: untouched
    EXPECT_EQ(req.ok_, 1);
    EXPECT_EQ(x509_verify_req_init(nullptr), 0);

    auto revoked = cert_test::make_chain("revoked");
    x509_verify_req_init(&req);
    // This entry reads the chain from peer_chain, so no store context is needed. The request only
    // borrows it, and the chain must outlive the call.
    req.peer_chain = revoked.get();
    req.hostname_ = "revoked.test";
    tarn_verify_revocation_with_system_cert_store(&req);
    EXPECT_EQ(req.ok_, 0);
    ASSERT_NE(req.cert_info, nullptr);
    const size_t len = std::strlen(req.cert_info);
    EXPECT_NE(std::string(req.cert_info).find(";Error:-206;"), std::string::npos);
    // Index len is the usual terminator, so the loop demands four more zero bytes after it, inside
    // the allocated text.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(req.cert_info[len + i], 0);
    x509_verify_req_free(&req);
    EXPECT_EQ(req.cert_info, nullptr);

    // Findings other than revocation do not reject in this mode.
    auto partial = cert_test::make_chain("good", false);
    x509_verify_req_init(&req);
    // The chain is made with false and the host is not one of the leaf's names; the full check
    // would object, yet ok_ stays 1 and no text is made.
    req.peer_chain = partial.get();
    req.hostname_ = "elsewhere.test";
    tarn_verify_revocation_with_system_cert_store(&req);
    EXPECT_EQ(req.ok_, 1);
    EXPECT_EQ(req.cert_info, nullptr);
}

TEST_F(VerifyFlow, CertInfoOnly) {
    auto chain = cert_test::make_chain("good");
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.peer_chain = chain.get();
    // The code is set by the caller and simply appears in the text. Nothing is verified, so ok_
    // keeps its initial 1, and the unset host gives an empty "Request Host:" field.
    req.error_code = 610;
    tarn_get_cert_info(&req);
    ASSERT_NE(req.cert_info, nullptr);
    EXPECT_NE(std::string(req.cert_info).find(";Request Host:;DNS Names:good.test,www.good.test;Error:610;"),
              std::string::npos);
    EXPECT_EQ(req.ok_, 1);
    x509_verify_req_free(&req);
    x509_verify_req_free(nullptr);
}

TEST(WinVerifierFactory, ReplacesWhatTheHolderHeld) {
    std::unique_ptr<IVerifier> holder;
    create_win_verifier(holder);
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(dynamic_cast<CWinVerifier*>(holder.get()), nullptr);
    const IVerifier* first = holder.get();
    // The address comparison below relies on the new verifier being allocated while the old one
    // still exists; otherwise the allocator could hand out the same address again.
    create_win_verifier(holder);
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(holder.get(), first);  // a fresh verifier; the old one was deleted
}
