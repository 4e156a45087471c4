// TLS contexts: method codes, loading rules, verify settings, cipher lists,
// the pass phrase setting, the DH groups and the host list.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/common/include/zivozi/cert/cert_test_support.h"
#include "tests/support/child_process.h"
#include "tests/tp/tls/tls_test_support.h"
#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/ssl_ctx.h"

using kpl::ssl_ctx_t;

namespace {

std::string pki(const std::string& name) { return cert_test::pki_file(name); }

// Passes 1 first, 0 last and null for each argument a test leaves out, so the result turns on the
// method code and the files named. The key comes before the certificate in the argument order.
int init_plain(ssl_ctx_t& c, int method, const char* key = nullptr, const char* cert = nullptr,
               const char* ciphers = nullptr) {
    return c.init(1, method, nullptr, key, cert, ciphers, nullptr, nullptr, nullptr, nullptr, 0);
}

TEST(TlsContext, MethodCodesOutsideTheTableAreRefusedOnce) {
    // A refused code still uses up the object's one init: the second call, with the valid code 7,
    // returns 0 and makes no context. A 0 from init therefore does not prove that a context
    // exists; ssl_ctx() has to be checked as well.
    for (int code : {5, 21, -1}) {
        ssl_ctx_t c;
        EXPECT_EQ(init_plain(c, code), 2) << code;
        EXPECT_EQ(c.ssl_ctx(), nullptr);
        EXPECT_EQ(init_plain(c, 7), 0);  // init runs once
        EXPECT_EQ(c.ssl_ctx(), nullptr);
    }
}

TEST(TlsContext, PinnedVersionsAndCreateTwice) {
    struct row {
        int code;
        int version;
    };
    // OpenSSL's getters give 0 when no bound is set, so codes 7 and 8 leave both ends of the
    // version range open. The other codes set minimum and maximum to the same version; 16 and 17
    // both give TLS 1.2.
    for (const row& r : {row{7, 0}, row{8, 0}, row{10, TLS1_VERSION}, row{13, TLS1_1_VERSION}, row{16, TLS1_2_VERSION},
                         row{17, TLS1_2_VERSION}}) {
        ssl_ctx_t c;
        ASSERT_EQ(init_plain(c, r.code), 0) << r.code;
        ASSERT_NE(c.ssl_ctx(), nullptr);
        EXPECT_EQ(c.method_code(), r.code);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(c.ssl_ctx()), r.version) << r.code;
        EXPECT_EQ(SSL_CTX_get_max_proto_version(c.ssl_ctx()), r.version) << r.code;
        EXPECT_NE(SSL_CTX_get_options(c.ssl_ctx()) & SSL_OP_NO_RENEGOTIATION, 0u);
        SSL_CTX* before = c.ssl_ctx();
        // Creating again on a live context gives 10, even with the same code, and the pointer
        // stays the same, so the existing context is not replaced.
        EXPECT_EQ(c.create_ssl_ctx(r.code, nullptr, nullptr, nullptr, 0), 10);
        EXPECT_EQ(c.ssl_ctx(), before);
    }
}

TEST(TlsContext, KeyThatDoesNotMatchTheCertificateGives602) {
    ssl_ctx_t c;
    // Both files exist but belong to different pairs. The failure leaves no context behind. The
    // second object loads a matching pair with the same method code, which shows that the 602
    // comes from the pair and not from code 8.
    EXPECT_EQ(init_plain(c, 8, pki("expired.key").c_str(), pki("good.pem").c_str()), 602);
    EXPECT_EQ(c.ssl_ctx(), nullptr);
    ssl_ctx_t ok;
    EXPECT_EQ(init_plain(ok, 8, pki("good.key").c_str(), tls_test::chain_file("good").c_str()), 0);
    EXPECT_NE(ok.ssl_ctx(), nullptr);
}

TEST(TlsContext, EachKindLoadsOnceAndAgainAfterAFailure) {
    ssl_ctx_t c;
    ASSERT_EQ(init_plain(c, 8), 0);
    // The order of these three calls matters: the failed load gives 999 and does not use up the
    // one permitted load, the next succeeds, and only then does a repeat give 10.
    EXPECT_EQ(c.use_certificate_file(pki("missing.pem").c_str()), 999);
    EXPECT_EQ(c.use_certificate_file(pki("good.pem").c_str()), 0);
    EXPECT_EQ(c.use_certificate_file(pki("good.pem").c_str()), 10);
    EXPECT_EQ(c.use_dh_params_file(pki("good.pem").c_str(), 2), 2);
    EXPECT_EQ(c.use_dh_params_file(pki("good.pem").c_str(), 1), 999);  // not DH parameters
}

TEST(TlsContext, CipherListsNeverAdmitAnonymousSuites) {
    // The lists run from empty to one that asks for anonymous and unencrypted suites by name. The
    // same check must hold for each of them, whatever the caller requests.
    for (const char* list : {"", "ALL", "aNULL:eNULL:ALL"}) {
        ssl_ctx_t c;
        ASSERT_EQ(init_plain(c, 16, nullptr, nullptr, list), 0);
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(c.ssl_ctx());
        // With an empty suite list the loop below would pass without checking anything.
        ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* ci = sk_SSL_CIPHER_value(ciphers, i);
            EXPECT_NE(SSL_CIPHER_get_auth_nid(ci), NID_auth_null) << SSL_CIPHER_get_name(ci);
            // OpenSSL reports NID_undef as the cipher of a suite that does not encrypt, so this
            // catches what eNULL would let in.
            EXPECT_NE(SSL_CIPHER_get_cipher_nid(ci), NID_undef) << SSL_CIPHER_get_name(ci);
        }
    }
}

TEST(TlsContext, SetVerifyGivesModeAndDepth) {
    ssl_ctx_t c;
    ASSERT_EQ(init_plain(c, 7), 0);
    c.set_verify(true, true, 2);
    // 7 is SSL_VERIFY_PEER (1), SSL_VERIFY_FAIL_IF_NO_PEER_CERT (2) and SSL_VERIFY_CLIENT_ONCE (4)
    // together. With both switches false, as further down, the mode is 1: peer verification stays
    // on.
    EXPECT_EQ(c.verify_mode(), 7u);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c.ssl_ctx()), 7);
    // The depth set in OpenSSL is one more than the depth passed: 2 becomes 3.
    EXPECT_EQ(SSL_CTX_get_verify_depth(c.ssl_ctx()), 3);
    c.set_verify(false, false, 0);
    EXPECT_EQ(c.verify_mode(), 1u);
    c.set_verify_flags(false);
    EXPECT_EQ(c.verify_flags(), 1u);
}

TEST(TlsContext, NamesAreUpperCasedAndTrimmedByInit) {
    // The name arrays carry no count; a null pointer ends them.
    const char* leaf[] = {" good.test ", nullptr};
    const char* subjects[] = {"Client.Test", nullptr};
    ssl_ctx_t c;
    ASSERT_EQ(c.init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, leaf, nullptr, subjects, 0), 0);
    EXPECT_EQ(c.leaf_names(), std::vector<std::string>{"GOOD.TEST"});
    EXPECT_EQ(c.subject_names(), std::vector<std::string>{"CLIENT.TEST"});
    // Unlike init, the setter keeps names exactly as given, so its callers must pass them in the
    // form they want compared.
    c.set_subject_names({"as.is"});
    EXPECT_EQ(c.subject_names(), std::vector<std::string>{"as.is"});
}

TEST(TlsContext, PassPhraseIsASetting) {
    char buf[8] = {};
    // Four letters and the terminating zero need five bytes. A buffer of 4 gives 0 instead of a
    // shortened phrase; a buffer of 5 gives 4, the length without the terminator.
    EXPECT_EQ(kpl::pem_passwd_callback(buf, 4, 0, nullptr), 0);
    EXPECT_EQ(kpl::pem_passwd_callback(buf, 5, 0, nullptr), 4);
    EXPECT_STREQ(buf, "qwvz");
    // A key encrypted (by openssl) with the built-in phrase loads; one with
    // another phrase loads once the setting names it.
    for (const std::string phrase : {"qwvz", "another phrase"}) {
        // The phrase length keeps the two files apart: enc_4.key and enc_14.key.
        const std::string out = pki("enc_" + std::to_string(phrase.size()) + ".key");
        const auto r = test_support::run_program({"openssl", "pkey", "-in", pki("good.key"), "-out", out, "-aes256",
                                                  "-passout", "pass:" + phrase});
        ASSERT_EQ(r.status, 0);
        // The phrase must be set before init, because init is what reads the encrypted key.
        kpl::set_pem_pass_phrase(phrase);
        ssl_ctx_t c;
        EXPECT_EQ(init_plain(c, 8, out.c_str(), pki("good.pem").c_str()), 0) << phrase;
        // Changed only after the first context has loaded its key. A fresh object then fails on
        // the same file with 602, the code a mismatched pair also gives.
        kpl::set_pem_pass_phrase("wrong");
        ssl_ctx_t d;
        EXPECT_EQ(init_plain(d, 8, out.c_str(), pki("good.pem").c_str()), 602) << phrase;
    }
    // The phrase is shared by the whole process and is "wrong" after the loop, so the built-in one
    // is put back for whatever runs next.
    kpl::set_pem_pass_phrase("qwvz");
}

TEST(TlsContext, DhGroupsByKeyLength) {
    // A length without a group of its own gives null; it is not rounded to a neighbouring size
    // such as 2048.
    EXPECT_EQ(kpl::tmp_dh_callback(nullptr, 0, 1536), nullptr);
    for (int bits : {512, 1024, 2048, 3072, 4096, 8192}) {
        EVP_PKEY* k = kpl::tmp_dh_callback(nullptr, 0, bits);
        ASSERT_NE(k, nullptr) << bits;
        EXPECT_EQ(EVP_PKEY_get_bits(k), bits);
        // Repeated calls return the same pointer, so the key belongs to the cache and a caller
        // must not free it.
        EXPECT_EQ(kpl::tmp_dh_callback(nullptr, 0, bits), k);  // cached
    }
    // RFC 3526 group 14 begins FFFFFFFF FFFFFFFF C90FDAA2 2168C234.
    BIGNUM* p = nullptr;
    // OpenSSL allocates the number because p is null on entry. The caller owns it and its hex
    // text, hence the two frees below.
    ASSERT_EQ(EVP_PKEY_get_bn_param(kpl::tmp_dh_callback(nullptr, 0, 2048), OSSL_PKEY_PARAM_FFC_P, &p), 1);
    char* hex = BN_bn2hex(p);
    EXPECT_EQ(std::string(hex).substr(0, 32), "FFFFFFFFFFFFFFFFC90FDAA22168C234");
    OPENSSL_free(hex);
    BN_free(p);
    // The key is asked for again after the rebuild; pointers obtained earlier are not used past
    // this point.
    kpl::rebuild_dh_cache();
    EXPECT_EQ(EVP_PKEY_get_bits(kpl::tmp_dh_callback(nullptr, 0, 512)), 512);
}

TEST(TlsContext, HostListAndPrivateContexts) {
    kpl::ssl_cli_ctx_t* cli = kpl::ssl_cli_ctx_t::instance();
    ASSERT_NE(cli, nullptr);
    // An empty host adds nothing, not even a separator. The exact comparisons also need the shared
    // list to be empty when the test starts.
    cli->add_host("");
    EXPECT_EQ(cli->hosts(), "");
    cli->add_host("a");
    cli->add_host("b");
    EXPECT_EQ(cli->hosts(), "a;b;");
    EXPECT_EQ(kpl::ssl_context_t::create(1, 99, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0),
              nullptr);
    kpl::ref_auto_ptr<kpl::ssl_context_t> priv(kpl::ssl_context_t::create(
        1, 7, pki("root.pem").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_NE(priv.get(), nullptr);
    EXPECT_EQ(priv->ca_location_count(), 1);
    EXPECT_EQ(kpl::ssl_context_t::of(priv.get()), priv.get());
}

}  // namespace

// The TLS layer's view of the pinned store: an entry handed on through the
// TLS context is found by the store, a matched SHA-1 pin appears once in the
// immigrate list read back through the TLS context, and an entry without DNS
// names is not added.
TEST(TlsContext, PinnedStoreThroughTheTlsLayer) {
    // The store is one shared instance, so it is cleared here and again at the end to keep pins
    // from leaking between tests.
    auto& store = tn_x509_verify::CTarnCertStore::Instance();
    store.Clear();
    const std::string sha1 = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14";
    const std::string sha256 =
        "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF";
    tn_x509_verify::trust_cert_info no_dns;
    no_dns.sn_hex = "01";
    no_dns.fp_hex = "FF";
    kpl::ssl_add_trust_cert(&no_dns);
    EXPECT_FALSE(store.FindFingerprint("", "FF"));
    tn_x509_verify::trust_cert_info pin;
    pin.sn_hex = "01";
    pin.fp_hex = sha1.c_str();
    pin.dns_names = "a.test";
    kpl::ssl_add_trust_cert(&pin);
    // Adding a pin does not put it in the list; only a lookup that matches does.
    EXPECT_EQ(kpl::ssl_immigrate_fingerprint_list(), "");
    // The pin holds only the SHA-1 value, and the lookup supplies both. The first match records
    // the pair and the second must not record it again, so the list holds one "sha1:sha256;"
    // entry.
    EXPECT_TRUE(store.FindFingerprint(sha256, sha1));
    EXPECT_TRUE(store.FindFingerprint(sha256, sha1));
    EXPECT_EQ(kpl::ssl_immigrate_fingerprint_list(), sha1 + ":" + sha256 + ";");
    store.Clear();
}

// The process-wide contexts join the tear-down list of singletons when they
// are made and leave it when torn down; after tear-down they stay gone until
// their mark is cleared.
TEST(TlsContext, ProcessWideContextsJoinTheSingletonTearDownList) {
    // An earlier test may already have made this context, and it would then be part of the
    // starting count. Tearing it down and clearing the mark makes the next instance() call create
    // and register a new one.
    kpl::ssl_svr_ctx_t::teardown();
    kpl::ssl_svr_ctx_t::clear_mark();
    kpl::singleton_life_t& life = kpl::singleton_life_t::instance();
    const size_t before = life.count();
    ASSERT_NE(kpl::ssl_svr_ctx_t::instance(), nullptr);
    EXPECT_EQ(life.count(), before + 1);
    EXPECT_EQ(kpl::ssl_svr_ctx_t::instance(), kpl::ssl_svr_ctx_t::instance());
    EXPECT_EQ(life.count(), before + 1);  // registered once
    kpl::ssl_svr_ctx_t::teardown();
    EXPECT_EQ(life.count(), before);
    EXPECT_EQ(kpl::ssl_svr_ctx_t::instance(), nullptr);
    kpl::ssl_svr_ctx_t::clear_mark();
    // The mark has to be cleared first, or instance() would go on returning null. The test ends
    // with a live context, so later users in the process can still get one.
    EXPECT_NE(kpl::ssl_svr_ctx_t::instance(), nullptr);
}
