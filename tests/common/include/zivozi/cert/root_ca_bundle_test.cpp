// The compiled-in root certificate text: built once, named blocks, and every
// block a self-signed root that OpenSSL's PEM reader takes.
#include "tp/h/root_ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sstream>

TEST(RootCaBundle, BuiltOnceWithNamedBlocks) {
    kpl::build_root_ca_bundle();
    const std::string first = kpl::root_ca_bundle();
    kpl::build_root_ca_bundle();
    EXPECT_EQ(kpl::root_ca_bundle(), first);
    ASSERT_GT(kpl::root_ca_block_count(), 20u);
    EXPECT_TRUE(first.starts_with("GlobalSign Root CA\n==================\n-----BEGIN CERTIFICATE-----\n"));

    // Every block: a name line, "=" as long as the name, a PEM certificate.
    std::istringstream in(first);
    std::string line, previous;
    size_t blocks = 0;
    while (std::getline(in, line)) {
        if (line == "-----BEGIN CERTIFICATE-----") {
            ++blocks;
            EXPECT_FALSE(previous.empty());
            EXPECT_EQ(previous.find_first_not_of('='), std::string::npos) << previous;
        }
        previous = line;
    }
    EXPECT_EQ(blocks, kpl::root_ca_block_count());

    BIO* bio = BIO_new_mem_buf(first.data(), static_cast<int>(first.size()));
    size_t parsed = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++parsed;
        EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);
        EXPECT_EQ(X509_check_ca(x), 1);
        X509_free(x);
    }
    BIO_free(bio);
    EXPECT_EQ(parsed, kpl::root_ca_block_count());
}

TEST(RootCaBundle, RebuildAfterClearAppends) {
    kpl::build_root_ca_bundle();
    const size_t once = kpl::root_ca_bundle().size();
    kpl::clear_root_ca_bundle_mark();
    kpl::build_root_ca_bundle();
    EXPECT_EQ(kpl::root_ca_bundle().size(), 2 * once);
}
