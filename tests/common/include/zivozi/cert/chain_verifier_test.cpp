// The chain engine's verdicts and codes against `openssl verify` over the
// test PKI, and the conversion tables between its status words.
#include "common/include/zivozi/cert/x509_verify.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "common/include/zivozi/cert/cert_status.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"

using namespace tn_x509_verify;

namespace {

// Points the engine at the test root and CRL folder before each test and clears that again
// afterwards, since the trust settings outlive a single verifier and would carry over into the
// next test.
class ChainVerifier : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes gtest skip the test body, so no test runs on paths built from
        // an empty folder name.
        ASSERT_FALSE(cert_test::pki_dir().empty());
        set_chain_trust_settings({cert_test::pki_file("root.pem"), cert_test::pki_file("crl")});
    }
    void TearDown() override { set_chain_trust_settings({}); }

    // Runs the full (or revocation-only) engine check over <stem>.
    int engine(const std::string& stem, const std::string& host, bool with_intermediate = true,
               bool revocation_only = false, bool skip_revocation = false) {
        auto chain = cert_test::make_chain(stem, with_intermediate);
        CChainVerifier v;
        v.cert = certificate_from_chain(chain.get());
        EXPECT_TRUE(v.cert);
        v.request.hostname_ = host.c_str();
        v.request.skip_chain_revocation = skip_revocation;
        return revocation_only ? v.VerifyRevocationWithOSCertStore() : v.VerifyWithOSCertStore();
    }
};

// The network error code of the one finding `openssl verify` names.
int code_of_openssl_error(int e) {
    // The default 1 equals no code in the verdict table, so an openssl finding that is not listed
    // here fails the comparison instead of passing by accident.
    switch (e) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return -201;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return -202;
    case X509_V_ERR_INVALID_PURPOSE: return -207;
    case X509_V_ERR_CERT_REVOKED: return -206;
    case X509_V_ERR_HOSTNAME_MISMATCH: return -200;
    default: return 1;
    }
}

}  // namespace

// Each row is held against both sides: openssl's first finding must translate to the code, and the
// engine must return it. The rows also pin how a wildcard matches: a.wild.test is accepted, while
// a.b.wild.test, one label deeper, gives -200.
TEST_F(ChainVerifier, VerdictsMatchOpensslVerify) {
    struct row {
        const char* stem;
        const char* host;
        bool intermediate;
        int code;
    } rows[] = {
        {"good", "good.test", true, 0},
        {"good", "www.good.test", true, 0},
        {"good", "other.test", true, -200},
        {"expired", "expired.test", true, -201},
        {"not_yet", "future.test", true, -201},
        {"client_only", "client.test", true, -207},
        {"revoked", "revoked.test", true, -206},
        {"revoked_no_ocsp", "revoked2.test", true, -206},
        {"good", "good.test", false, -202},  // intermediate missing
        {"wildcard", "a.wild.test", true, 0},
        {"wildcard", "a.b.wild.test", true, -200},
        {"wildcard", "x.test", true, -200},
        {"cn_only", "cn.test", true, 0},
        {"far_future", "far.test", true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.stem) + " " + r.host);
        const std::vector<int> errors = cert_test::openssl_verify(r.stem, r.host, r.intermediate);
        if (r.code == 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(code_of_openssl_error(errors.front()), r.code) << "openssl error " << errors.front();
        }
        EXPECT_EQ(engine(r.stem, r.host, r.intermediate), r.code);
    }
}

TEST_F(ChainVerifier, AddressHostsAreNotComparedWithAddressNames) {
    // openssl matches an address host against an iPAddress name; the host
    // matcher compares DNS names only, so such a leaf is refused for it.
    EXPECT_TRUE(cert_test::openssl_verify("ip_only", "127.0.0.1").empty());
    EXPECT_EQ(engine("ip_only", "127.0.0.1"), -200);
    // With only revocation checked the same leaf gives 0, so the -200 above comes from the name
    // comparison alone.
    EXPECT_EQ(engine("ip_only", "127.0.0.1", true, true), 0);
}

TEST_F(ChainVerifier, NulInCommonNameIsInvalidEvenWhenTrusted) {
    // openssl rejects the name (62); the engine rejects the certificate itself.
    EXPECT_FALSE(cert_test::openssl_verify("nul_cn", "evil.test").empty());
    EXPECT_EQ(engine("nul_cn", "evil.test"), -207);
    // The NUL is refused in revocation-only mode as well, where the host is not compared, so the
    // -207 does not hang on a name mismatch.
    EXPECT_EQ(engine("nul_cn", "evil.test", true, true), -207);
    auto leaf = cert_test::load_cert("nul_cn");
    EXPECT_TRUE(common_name_has_nul(leaf.get()));
    EXPECT_FALSE(common_name_has_nul(cert_test::load_cert("good").get()));
}

TEST_F(ChainVerifier, RevocationOnlySkipsNameAndUsage) {
    EXPECT_EQ(engine("good", "other.test", true, true), 0);
    EXPECT_EQ(engine("revoked", "revoked.test", true, true), -206);
    // The usage still counts in this mode: a client-only leaf gives -207 here too. What falls away
    // is the host comparison, as the good leaf with other.test shows.
    EXPECT_EQ(engine("client_only", "client.test", true, true), -207);
    EXPECT_EQ(engine("good", "good.test", false, true), -202);
}

TEST_F(ChainVerifier, UnknownRevocationEndsClean) {
    // Without the CRL folder no revocation status can be had: that finding
    // alone is no error, and a revoked leaf is then not seen as revoked.
    set_chain_trust_settings({cert_test::pki_file("root.pem"), ""});
    EXPECT_EQ(engine("good", "good.test"), 0);
    EXPECT_EQ(engine("revoked", "revoked.test"), 0);
    // The CRL folder is put back first, so that the 0 below is due to the skip flag and not to
    // missing CRLs; with the folder and no flag this leaf gives -206.
    set_chain_trust_settings({cert_test::pki_file("root.pem"), cert_test::pki_file("crl")});
    EXPECT_EQ(engine("revoked", "revoked.test", true, false, true), 0);  // skip_chain_revocation
}

TEST_F(ChainVerifier, UsageRetryNeverAdmitsClientOnlyLeaf) {
    auto chain = cert_test::make_chain("client_only");
    // Built by hand instead of through engine(), because the flags are read after the check. They
    // hold more than one bit, so each is tested with a mask.
    CChainVerifier v;
    v.cert = certificate_from_chain(chain.get());
    v.request.hostname_ = "client.test";
    EXPECT_EQ(v.VerifyWithOSCertStore(), -207);
    EXPECT_TRUE(v.flags & cert_status::INVALID);
    EXPECT_TRUE(v.flags & cert_status::REV_CHECKING_ENABLED);
}

TEST_F(ChainVerifier, DefaultTrustDoesNotKnowTheTestRoot) {
    // Empty settings leave the engine without the test root, and the chain ends as -202, the same
    // code as a missing intermediate.
    set_chain_trust_settings({});
    EXPECT_EQ(engine("good", "good.test"), -202);
}

TEST(CertStatus, Conversions) {
    // With several bits set one code wins: revoked over date, invalid over authority, authority
    // over name, date over an unchecked revocation.
    EXPECT_EQ(net_error_from_cert_status(cert_status::REVOKED | cert_status::DATE_INVALID), -206);
    EXPECT_EQ(net_error_from_cert_status(cert_status::INVALID | cert_status::AUTHORITY_INVALID), -207);
    EXPECT_EQ(net_error_from_cert_status(cert_status::AUTHORITY_INVALID | cert_status::COMMON_NAME_INVALID), -202);
    EXPECT_EQ(net_error_from_cert_status(cert_status::DATE_INVALID | cert_status::UNABLE_TO_CHECK_REVOCATION), -201);
    EXPECT_EQ(net_error_from_cert_status(cert_status::NON_UNIQUE_NAME), -9);
    // Zero gives -9, not 0, so an empty status does not convert to a success code.
    EXPECT_EQ(net_error_from_cert_status(0), -9);
    for (int code : {-200, -201, -202, -204, -205, -206, -207, -208, -210, -211, -212, -213, -150})
        EXPECT_EQ(net_error_from_cert_status(cert_status_from_net_error(code)), code == -210 ? -9 : code) << code;
    EXPECT_EQ(cert_status_from_net_error(-203), cert_status::INVALID);
    EXPECT_EQ(cert_status_from_net_error(-209), 0u);
    EXPECT_EQ(cert_status_from_net_error(0), 0u);

    // The unknown bit is read together with the offline bit: alone it means no mechanism, with
    // offline it means the check could not be made.
    EXPECT_EQ(cert_status_from_chain_status(chain_trust::revocation_status_unknown),
              cert_status::NO_REVOCATION_MECHANISM);
    EXPECT_EQ(
        cert_status_from_chain_status(chain_trust::revocation_status_unknown | chain_trust::is_offline_revocation),
        cert_status::UNABLE_TO_CHECK_REVOCATION);
    EXPECT_EQ(cert_status_from_chain_status(chain_trust::is_partial_chain), cert_status::AUTHORITY_INVALID);
    EXPECT_EQ(cert_status_from_chain_status(chain_trust::is_not_time_valid | chain_trust::is_revoked),
              cert_status::DATE_INVALID | cert_status::REVOKED);
    EXPECT_EQ(cert_status_from_chain_status(chain_trust::invalid_basic_constraints), cert_status::INVALID);

    EXPECT_EQ(net_error_from_security_status(sec_status::revocation_offline), -205);
    EXPECT_EQ(net_error_from_security_status(sec_status::wrong_usage), -207);
    EXPECT_EQ(net_error_from_security_status(sec_status::cn_no_match), -200);
    // A status outside the table falls to -2 instead of 0.
    EXPECT_EQ(net_error_from_security_status(5), -2);

    EXPECT_TRUE(is_minor_cert_status(cert_status::UNABLE_TO_CHECK_REVOCATION | cert_status::REV_CHECKING_ENABLED));
    // REV_CHECKING_ENABLED may accompany a minor finding but is not one by itself.
    EXPECT_FALSE(is_minor_cert_status(cert_status::REV_CHECKING_ENABLED));
    EXPECT_FALSE(is_minor_cert_status(cert_status::REVOKED));

    // A finding the table does not know never passes.
    EXPECT_NE(chain_trust_from_openssl_error(9999), 0u);
    // Covers the second step too: the unknown finding's trust bits must not vanish on the way to a
    // cert status.
    EXPECT_NE(cert_status_from_chain_status(chain_trust_from_openssl_error(9999)), 0u);

    // Host names widen byte by byte.
    EXPECT_EQ(to_wide_host("Mail.Example.com."), u"Mail.Example.com.");
    EXPECT_EQ(to_wide_host(""), u"");
    // 0x7f, the last ASCII value, becomes one 16-bit unit of the same value.
    EXPECT_EQ(to_wide_host(std::string_view("a\x7f", 2)), std::u16string(u"a\u007f"));
}
