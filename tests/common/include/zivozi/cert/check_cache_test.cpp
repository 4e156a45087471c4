// Kept results of the certificate checks: an entry answers only inside the
// span it was computed in and for the inputs it was computed from. A kept
// revocation verdict must agree with a fresh check, and a change of CRL
// files, of the pinned store or of the clock past a CRL's next update must
// reach the next check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/include/zivozi/cert/check_cache.h"
#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/include/zivozi/cert/x509_verify.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/support/python.h"

using namespace tn_x509_verify;

namespace {

TEST(CheckCache, AnswersOnlyInsideItsSpan) {
    check_cache c;
    c.put("k", {1, "text"}, 100, 200);
    c.put("empty span", {1, ""}, 300, 300);
    c.put("", {1, ""}, 0, 10);
    EXPECT_EQ(c.size(), 1u);
    struct row {
        const char* key;
        time_t now;
        bool found;
    } rows[] = {{"k", 99, false},  {"k", 100, true},  {"k", 199, true},
                {"k", 200, false}, {"K", 150, false}, {"empty span", 300, false}};
    for (const row& r : rows) {
        cached_check out;
        EXPECT_EQ(c.find(r.key, r.now, out), r.found) << r.key << " at " << r.now;
        if (r.found) {
            EXPECT_EQ(out.ok, 1);
            EXPECT_EQ(out.text, "text");
        }
    }
}

TEST(CheckCache, StaysBounded) {
    check_cache c;
    for (size_t i = 0; i < check_cache::k_capacity; ++i) c.put("stale" + std::to_string(i), {}, 0, 10);
    c.put("live", {}, 0, 100);  // full: stale entries are dropped (none is stale yet at 0)
    EXPECT_EQ(c.size(), 1u);
    for (size_t i = 1; i < check_cache::k_capacity; ++i) c.put("stale" + std::to_string(i), {}, 0, 10);
    EXPECT_EQ(c.size(), check_cache::k_capacity);
    c.put("late", {}, 50, 100);  // at 50 every "stale" entry has ended
    EXPECT_EQ(c.size(), 2u);
    cached_check out;
    EXPECT_TRUE(c.find("live", 60, out));
    EXPECT_TRUE(c.find("late", 60, out));
}

// "notAfter=Mar  4 05:06:07 2051 GMT" as seconds since 1970.
time_t oracle_time(const std::string& line) {
    const size_t eq = line.find('=');
    struct tm tm {};
    if (eq == std::string::npos || !strptime(line.c_str() + eq + 1, "%b %d %H:%M:%S %Y", &tm)) return -1;
    return timegm(&tm);
}

TEST(CheckCache, NextValidityBoundOfAChain) {
    ASSERT_FALSE(cert_test::pki_dir().empty());
    auto chain = cert_test::make_chain("far_future");
    const time_t leaf_start = oracle_time(cert_test::openssl_x509("far_future", {"-startdate"}));
    const time_t leaf_end = oracle_time(cert_test::openssl_x509("far_future", {"-enddate"}));
    const time_t inter_start = oracle_time(cert_test::openssl_x509("inter", {"-startdate"}));
    const time_t inter_end = oracle_time(cert_test::openssl_x509("inter", {"-enddate"}));
    ASSERT_GT(leaf_start, 0);
    ASSERT_LT(inter_start, leaf_start);  // the intermediate starts 30 days earlier
    ASSERT_LT(inter_end, leaf_end);      // and ends in ten years, the leaf in 2051
    const time_t limit = check_cache::k_forever;
    EXPECT_EQ(next_validity_bound(chain.get(), inter_start - 1, limit), inter_start);
    EXPECT_EQ(next_validity_bound(chain.get(), inter_start, limit), leaf_start);
    EXPECT_EQ(next_validity_bound(chain.get(), leaf_start, limit), inter_end);
    EXPECT_EQ(next_validity_bound(chain.get(), inter_end, limit), leaf_end);
    EXPECT_EQ(next_validity_bound(chain.get(), leaf_end, limit), limit);
    EXPECT_EQ(next_validity_bound(chain.get(), 0, 5), 5);
    EXPECT_EQ(next_validity_bound(nullptr, 0, limit), limit);
}

struct verdict {
    int ok;
    std::string info;
    bool operator==(const verdict& o) const { return ok == o.ok && info == o.info; }
};

verdict revocation_verify(const std::string& stem, const char* host) {
    auto chain = cert_test::make_chain(stem);
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.ok_ = 0;
    req.peer_chain = chain.get();
    req.hostname_ = host;
    tarn_verify_revocation_with_system_cert_store(&req);
    verdict v{req.ok_, req.cert_info ? req.cert_info : ""};
    x509_verify_req_free(&req);
    return v;
}

class RevocationCheckCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(cert_test::pki_dir().empty());
        CTarnCertStore::Instance().Clear();
        revocation_check_cache().clear();
        char tmpl[] = "/tmp/vantor-crl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        crl_dir_ = tmpl;
        set_chain_trust_settings({cert_test::pki_file("root.pem"), crl_dir_});
    }
    void TearDown() override {
        CTarnCertStore::Instance().Clear();
        set_chain_trust_settings({});
        std::error_code ec;
        std::filesystem::remove_all(crl_dir_, ec);
    }
    void copy_crl(const std::string& stem) {
        std::filesystem::copy_file(cert_test::pki_file("crl/" + stem + ".crl.pem"), crl_dir_ + "/" + stem + ".crl.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // An intermediate's CRL that revokes nothing and ends `seconds` from now;
    // its next update as seconds since 1970, or -1.
    time_t write_inter_crl(int seconds) {
        const auto r = test_support::run_python(
            "import datetime, sys\n"
            "from cryptography import x509\n"
            "from cryptography.hazmat.primitives import hashes, serialization\n"
            "pki, out, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
            "issuer = x509.load_pem_x509_certificate(open(pki + '/inter.pem', 'rb').read())\n"
            "key = serialization.load_pem_private_key(open(pki + '/inter.key', 'rb').read(), None)\n"
            "now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)\n"
            "end = now + datetime.timedelta(seconds=seconds)\n"
            "crl = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)\n"
            "       .last_update(now - datetime.timedelta(days=1)).next_update(end).sign(key, hashes.SHA256()))\n"
            "open(out, 'wb').write(crl.public_bytes(serialization.Encoding.PEM))\n"
            "print(int(end.timestamp()))\n",
            {cert_test::pki_dir(), crl_dir_ + "/inter.crl.pem", std::to_string(seconds)});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.status == 0 ? static_cast<time_t>(std::stoll(r.out)) : -1;
    }
    std::string crl_dir_;
};

bool has_error(const verdict& v, int code) {
    return v.info.find(";Error:" + std::to_string(code) + ";") != std::string::npos;
}

}  // namespace

// A kept verdict is the one a fresh check gives, and `openssl verify` with
// the same CRLs says whether the leaf is revoked.
TEST_F(RevocationCheckCache, KeptVerdictIsTheFreshOne) {
    copy_crl("root");
    copy_crl("inter");
    struct row {
        const char* stem;
        const char* host;
    } rows[] = {{"good", "good.test"},
                {"revoked", "revoked.test"},
                {"good", "elsewhere.test"},
                {"revoked_no_ocsp", "revoked2.test"}};
    for (const row& r : rows) {
        const std::vector<int> oracle = cert_test::openssl_verify(r.stem, r.host);
        const bool revoked = std::find(oracle.begin(), oracle.end(), X509_V_ERR_CERT_REVOKED) != oracle.end();
        const size_t before = revocation_check_cache().size();
        const verdict first = revocation_verify(r.stem, r.host);
        EXPECT_EQ(revocation_check_cache().size(), before + 1) << r.stem;
        const verdict kept = revocation_verify(r.stem, r.host);
        EXPECT_EQ(revocation_check_cache().size(), before + 1) << r.stem;
        revocation_check_cache().clear();
        const verdict fresh = revocation_verify(r.stem, r.host);
        EXPECT_EQ(first.ok, revoked ? 0 : 1) << r.stem << " " << r.host;
        EXPECT_TRUE(kept == first) << r.stem << ": " << kept.info << " / " << first.info;
        EXPECT_TRUE(fresh == first) << r.stem << ": " << fresh.info << " / " << first.info;
        if (revoked) {
            EXPECT_TRUE(has_error(first, -206)) << first.info;
        }
    }
}

// A CRL file that changes, and the pinned store's host list, reach the next check.
TEST_F(RevocationCheckCache, ChangedInputsAreSeen) {
    copy_crl("root");
    ASSERT_GT(write_inter_crl(30 * 86400), 0);  // revokes nothing
    EXPECT_EQ(revocation_verify("revoked", "revoked.test").ok, 1);

    copy_crl("inter");  // the same file, now revoking the leaf
    const verdict revoked = revocation_verify("revoked", "revoked.test");
    EXPECT_EQ(revoked.ok, 0);
    EXPECT_TRUE(has_error(revoked, -206)) << revoked.info;
    EXPECT_EQ(revocation_verify("good", "good.test").ok, 1);

    tarn_set_no_revocation_check_urls("revoked.test");
    EXPECT_EQ(revocation_verify("revoked", "revoked.test").ok, 1);
    tarn_set_no_revocation_check_urls("");
    EXPECT_EQ(revocation_verify("revoked", "revoked.test").ok, 0);
}

// A kept verdict ends when a CRL it used passes its next update.
TEST_F(RevocationCheckCache, EndsWhenACrlExpires) {
    copy_crl("root");
    // A CRL with a short life, longer on each try when the machine is so
    // loaded that the first check ends after it.
    time_t next_update = -1;
    verdict before{};
    for (int seconds = 3; seconds <= 48; seconds *= 2) {
        next_update = write_inter_crl(seconds);
        ASSERT_GT(next_update, 0);
        before = revocation_verify("good", "good.test");
        if (std::time(nullptr) < next_update) break;
    }
    ASSERT_LT(std::time(nullptr), next_update);
    EXPECT_EQ(before.ok, 1) << before.info;
    EXPECT_EQ(revocation_verify("good", "good.test").ok, 1);  // kept
    while (std::time(nullptr) <= next_update) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const verdict after = revocation_verify("good", "good.test");
    EXPECT_EQ(after.ok, 0);
    EXPECT_TRUE(has_error(after, -205)) << after.info;
}

// The cert-info text is the same whether made or kept, per host and code.
TEST(CertInfoCache, TextPerHostAndCode) {
    ASSERT_FALSE(cert_test::pki_dir().empty());
    cert_info_cache().clear();
    auto chain = cert_test::make_chain("good");
    auto text = [&chain](const char* host, uint32_t code) {
        x509_verify_req req;
        x509_verify_req_init(&req);
        req.peer_chain = chain.get();
        req.hostname_ = host;
        req.error_code = code;
        tarn_get_cert_info(&req);
        std::string t = req.cert_info ? req.cert_info : "";
        x509_verify_req_free(&req);
        return t;
    };
    const std::string a = text("a.test", 610), b = text("b.test", 610), c = text("a.test", 0);
    EXPECT_EQ(cert_info_cache().size(), 3u);
    EXPECT_NE(a.find(";Request Host:a.test;"), std::string::npos) << a;
    EXPECT_NE(b.find(";Request Host:b.test;"), std::string::npos) << b;
    EXPECT_NE(c.find(";Error:0;"), std::string::npos) << c;
    EXPECT_EQ(text("a.test", 610), a);
    EXPECT_EQ(cert_info_cache().size(), 3u);
    auto cert = certificate_from_chain(chain.get());
    ASSERT_TRUE(cert);
    EXPECT_EQ(a, cert->CertInfo("a.test", 610));
}
