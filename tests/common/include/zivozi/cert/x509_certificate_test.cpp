// The certificate object's fields against `openssl x509`, the cert-info text,
// the host-name matcher and the validity-date text.
#include "common/include/zivozi/cert/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "common/include/zivozi/cert/x509_verify.h"
#include "tests/common/include/zivozi/cert/cert_test_support.h"

using namespace tn_x509_verify;

namespace {

// "SHA256 Fingerprint=AB:CD:..." -> "AB CD ..."
std::string fingerprint_field(const std::string& out) {
    // When the output has no '=', find returns npos and npos + 1 wraps to 0, so the whole output
    // is kept and the comparison shows it.
    std::string v = out.substr(out.find('=') + 1);
    v.erase(std::remove(v.begin(), v.end(), '\n'), v.end());
    std::replace(v.begin(), v.end(), ':', ' ');
    return v;
}

// Returns the rest of the line after key, or an empty string when key is absent. With
// "serial=010A\n" and key "serial=", p is 0 and e is 11, so 11 - 0 - 7 = 4 characters are taken.
// If no newline follows, e is npos and the huge count is cut by substr at the end of the text.
std::string value_after(const std::string& out, const std::string& key) {
    const size_t p = out.find(key);
    if (p == std::string::npos) return {};
    const size_t e = out.find('\n', p);
    return out.substr(p + key.size(), e - p - key.size());
}

// "Mar  4 05:06:07 2051 GMT" -> "03/04/2051"
std::string us_date(const std::string& openssl_date) {
    // strptime stops after the year, so the trailing " GMT" is left unread. Text it cannot parse
    // gives "?", which no formatted date can equal, so the caller's check fails instead of
    // comparing two blanks.
    struct tm tm {};
    if (!strptime(openssl_date.c_str(), "%b %d %H:%M:%S %Y", &tm)) return "?";
    char buf[40];
    // tm_mon counts from 0 and tm_year from 1900: March 2051 arrives as 2 and 151 and is printed
    // as 03 and 2051.
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    return buf;
}

// The chain is a local that is freed on return, so each test using this helper also relies on the
// certificate holding its own references. Passing false for with_intermediate gives a chain of the
// leaf alone.
std::unique_ptr<X509Certificate> cert_of(const std::string& stem, bool with_intermediate = true) {
    auto chain = cert_test::make_chain(stem, with_intermediate);
    return certificate_from_chain(chain.get());
}

}  // namespace

TEST(X509Certificate, FieldsMatchOpenssl) {
    for (const char* stem : {"good", "far_future", "wildcard", "good_no_ocsp"}) {
        SCOPED_TRACE(stem);
        auto chain = cert_test::make_chain(stem);
        auto cert = certificate_from_chain(chain.get());
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->Sha256Hex(), fingerprint_field(cert_test::openssl_x509(stem, {"-fingerprint", "-sha256"})));
        EXPECT_EQ(cert->Sha1Hex(), fingerprint_field(cert_test::openssl_x509(stem, {"-fingerprint", "-sha1"})));
        // A single intermediate: the CA fingerprint is that certificate's own.
        EXPECT_EQ(cert->CaFingerprintHex(),
                  fingerprint_field(cert_test::openssl_x509("inter", {"-fingerprint", "-sha256"})));
        std::string serial = value_after(cert_test::openssl_x509(stem, {"-serial"}), "serial=");
        std::string spaced;
        // openssl prints the serial as unbroken hex, while SerialHex() puts a space between bytes,
        // so "010A" is cut into pairs and becomes "01 0A".
        for (size_t i = 0; i < serial.size(); i += 2) {
            if (i) spaced += ' ';
            spaced.append(serial, i, 2);
        }
        EXPECT_EQ(cert->SerialHex(), spaced);
        std::string ocsp = cert_test::openssl_x509(stem, {"-ocsp_uri"});
        // openssl ends each address with a newline and prints nothing for a certificate that has
        // none, so in that case ocsp_uri has to be empty too.
        ocsp.erase(std::remove(ocsp.begin(), ocsp.end(), '\n'), ocsp.end());
        EXPECT_EQ(cert->ocsp_uri, ocsp);

        const std::string dates = cert_test::openssl_x509(stem, {"-dates"});
        const std::string info = cert->CertInfo("h.test", -202);
        EXPECT_NE(info.find(";ValidStart:" + us_date(value_after(dates, "notBefore="))), std::string::npos) << info;
        // ends_with also pins the expiry date as the last part of the text; anything appended
        // after it fails here, whereas the start date may stand anywhere.
        EXPECT_TRUE(info.ends_with(";ValidExpiry:" + us_date(value_after(dates, "notAfter=")))) << info;
    }
}

TEST(X509Certificate, SubjectAltNamesInExtensionOrder) {
    auto cert = cert_of("wildcard");
    ASSERT_TRUE(cert);
    std::vector<std::string> dns, ips;
    cert->GetSubjectAltNames(dns, ips);
    // The names are compared as an ordered list, so sorting them or dropping duplicates inside
    // GetSubjectAltNames would show. Wildcard patterns are returned as written, including those
    // the matcher refuses to use.
    EXPECT_EQ(dns, (std::vector<std::string>{"*.wild.test", "*.test", "*.0.0.1", "xn--*.idn.test"}));
    EXPECT_TRUE(ips.empty());
    EXPECT_EQ(cert->JoinedDnsNames(), "*.wild.test,*.test,*.0.0.1,xn--*.idn.test");

    auto ip = cert_of("ip_only");
    ASSERT_TRUE(ip);
    // dns still holds the four names of the wildcard certificate here, so the empty result below
    // proves that the call clears its outputs before filling them.
    ip->GetSubjectAltNames(dns, ips);
    EXPECT_TRUE(dns.empty());
    ASSERT_EQ(ips.size(), 1u);
    // An address comes back as raw bytes in network order, not as text. The explicit length 4 is
    // needed because the literal contains zero bytes, and a plain C string would end after the
    // first byte.
    EXPECT_EQ(ips[0], std::string("\x7f\x00\x00\x01", 4));
    // Without DNS names the common name stands in.
    EXPECT_EQ(ip->JoinedDnsNames(), "127.0.0.1");
    EXPECT_EQ(cert_of("cn_only")->JoinedDnsNames(), "cn.test");
}

TEST(X509Certificate, ChainOfOneHasEmptyCaFingerprint) {
    auto cert = cert_of("good", false);
    ASSERT_TRUE(cert);
    // With no intermediate the field still holds a full 32-byte hash in spaced hex. Code that
    // needs to know whether a CA certificate was supplied has to look at intermediate_handles()
    // instead of testing this text for emptiness.
    EXPECT_EQ(cert->CaFingerprintHex(),
              "E3 B0 C4 42 98 FC 1C 14 9A FB F4 C8 99 6F B9 24 27 AE 41 E4 64 9B 93 4C A4 95 99 1B 78 52 B8 55");
    EXPECT_TRUE(cert->intermediate_handles().empty());
}

TEST(X509Certificate, CertInfoText) {
    auto cert = cert_of("good");
    ASSERT_TRUE(cert);
    // Pins the order, labels and separators of the text. The hashes are taken from the object
    // itself because FieldsMatchOpenssl already compares them with openssl, and the string stops
    // at ";ValidStart:" so that the dates of the test certificate do not matter.
    const std::string expected = "FingerPrint:" + cert->Sha256Hex() + ";FPSHA1:" + cert->Sha1Hex() +
                                 ";SN:01 0A;Subject:good.test;Issuer:Test Intermediate CA;CA FingerPrint:" +
                                 cert->CaFingerprintHex() +
                                 ";Request Host:x.test;DNS Names:good.test,www.good.test;Error:-206"
                                 ";SubjectOrgName:Leaf Org;IssuerOrgName:Test Trust Org;ValidStart:";
    EXPECT_EQ(cert->CertInfo("x.test", -206).substr(0, expected.size()), expected);

    // No organisation in the subject: no ";SubjectOrgName:" part.
    const std::string plain = cert_of("good_no_ocsp")->CertInfo("", -2);
    EXPECT_EQ(plain.find(";SubjectOrgName:"), std::string::npos);
    EXPECT_NE(plain.find(";IssuerOrgName:Test Trust Org;"), std::string::npos);
    // An empty request host keeps its label with nothing after it, unlike the subject
    // organisation, whose whole part disappears.
    EXPECT_NE(plain.find(";Request Host:;DNS Names:plain.test;Error:-2;"), std::string::npos);
}

TEST(X509Certificate, CreateFromChainRefusesMismatchedDer) {
    auto good = cert_test::load_cert("good");
    auto inter = cert_test::load_cert("inter");
    std::string good_der, inter_der;
    ASSERT_TRUE(der_encode(good.get(), good_der));
    ASSERT_TRUE(der_encode(inter.get(), inter_der));
    // The accepted form: one DER encoding per certificate, the leaf first and then the
    // intermediates in the order of their handles. The calls below each break one part of that and
    // must yield a null pointer.
    EXPECT_TRUE(X509Certificate::CreateFromChain(good.get(), {inter.get()}, {good_der, inter_der}));
    EXPECT_FALSE(X509Certificate::CreateFromChain(nullptr, {}, {good_der}));
    EXPECT_FALSE(X509Certificate::CreateFromChain(good.get(), {}, {}));
    EXPECT_FALSE(X509Certificate::CreateFromChain(good.get(), {inter.get()}, {good_der}));  // one DER missing
    // The count is right but the order is swapped, so comparing the number of encodings is not
    // enough; each has to belong to the handle at its own position.
    EXPECT_FALSE(X509Certificate::CreateFromChain(good.get(), {inter.get()}, {inter_der, good_der}));
    EXPECT_FALSE(X509Certificate::CreateFromChain(good.get(), {}, {good_der.substr(0, 40)}));
}

// What the chain engine is handed: the leaf and the intermediates, each
// with a reference of its own, so the packed context outlives the object.
TEST(X509Certificate, OsChainContextHoldsLeafAndIntermediates) {
    auto cert = cert_of("good");
    ASSERT_TRUE(cert);
    std::unique_ptr<os_chain_context> ctx = cert->CreateOSChainContext();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(X509_cmp(ctx->leaf.get(), cert->cert_handle()), 0);
    ASSERT_EQ(sk_X509_num(ctx->untrusted.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(ctx->untrusted.get(), 0), cert->intermediate_handles()[0]), 0);
    // From here on only the context's own references keep the certificates alive.
    // X509_check_issued takes the issuer first and the subject second, so it reads both of them
    // after the object is gone.
    cert.reset();
    EXPECT_EQ(X509_check_issued(sk_X509_value(ctx->untrusted.get(), 0), ctx->leaf.get()), X509_V_OK);

    auto alone = cert_of("good", false);
    ASSERT_TRUE(alone);
    auto one = alone->CreateOSChainContext();
    ASSERT_TRUE(one);
    // sk_X509_num returns -1 for a null stack, so 0 means that the context carries a real but
    // empty stack when there are no intermediates.
    EXPECT_EQ(sk_X509_num(one->untrusted.get()), 0);
}

// The small helpers of the component.
TEST(X509Certificate, PrincipalStackOidAndBlobHelpers) {
    const X509Principal p = X509Principal::FromCommonName("only.test");
    EXPECT_EQ(p.common_name, "only.test");
    EXPECT_EQ(p.DisplayName(), "only.test");
    EXPECT_TRUE(p.organization_names.empty() && p.country_name.empty());

    cert_test::chain_t chain = cert_test::make_chain("good");
    x509_stack_ref copy = copy_cert_stack(chain.stack.get());
    ASSERT_TRUE(copy);
    ASSERT_EQ(sk_X509_num(copy.get()), sk_X509_num(chain.stack.get()));
    // The pointers themselves are compared: the copy is a new stack over the same certificates
    // with added references, not a set of duplicated certificates.
    for (int i = 0; i < sk_X509_num(copy.get()); ++i)
        EXPECT_EQ(sk_X509_value(copy.get(), i), sk_X509_value(chain.stack.get(), i));
    chain.stack.reset();  // the copy keeps its certificates
    EXPECT_NE(X509_get_subject_name(sk_X509_value(copy.get(), 0)), nullptr);
    // A null source yields an empty stack, so callers can treat a null result as a failure.
    x509_stack_ref empty = copy_cert_stack(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(sk_X509_num(empty.get()), 0);

    // The second argument 1 makes OpenSSL accept only the dotted numeric form, so the lookup does
    // not depend on registered names.
    ASN1_OBJECT* cn = OBJ_txt2obj("2.5.4.3", 1);
    EXPECT_TRUE(oid_text_fits(cn));
    ASN1_OBJECT_free(cn);
    // The text starts at 11 characters and grows by 7 each time, so after 19 rounds it stops at 11
    // + 133 = 144. The test shows that this length is refused but does not pin the exact limit.
    std::string long_oid = "1.3.6.1.4.1";
    while (long_oid.size() < 140) long_oid += ".123456";
    ASN1_OBJECT* big = OBJ_txt2obj(long_oid.c_str(), 1);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(oid_text_fits(big));
    ASN1_OBJECT_free(big);
    EXPECT_FALSE(oid_text_fits(nullptr));

    // a and b hold equal bytes at different addresses, so contents must be compared, and d is a
    // prefix of a, so length must count too. A null blob equals only another null one.
    const std::vector<uint8_t> a{1, 10}, b{1, 10}, c{1, 11}, d{1};
    const struct {
        const std::vector<uint8_t>* x;
        const std::vector<uint8_t>* y;
        bool equal;
    } rows[] = {{&a, &a, true}, {&a, &b, true}, {&a, &c, false}, {&a, &d, false},
                {nullptr, nullptr, true}, {&a, nullptr, false}};
    for (const auto& r : rows) EXPECT_EQ(blob_equal(r.x, r.y), r.equal);
}

TEST(X509Certificate, HostNameMatching) {
    auto good = cert_of("good");
    auto wild = cert_of("wildcard");
    auto cn = cert_of("cn_only");
    auto ip = cert_of("ip_only");
    auto nul = cert_of("nul_cn");
    ASSERT_TRUE(good && wild && cn && ip && nul);
    // rest has 10 characters, so the two long hosts below are 243 + 10 = 253 and 244 + 10 = 254
    // characters long, one on each side of the limit. The first label of 243 characters is
    // accepted, so only the total length is tested here.
    const std::string rest = ".wild.test";
    struct row {
        const X509Certificate* cert;
        // A std::string, because the last row carries a zero byte in the middle: 9 characters, the
        // zero and 10 more make the 20 given there. A plain C string would end at the zero and
        // lose the ".good.test" part.
        std::string host;
        bool match;
    } rows[] = {
        {good.get(), "good.test", true},
        {good.get(), "www.good.test", true},
        {good.get(), "good.test.", true},          // one trailing dot is ignored
        {good.get(), "good.test..", false},
        {good.get(), ".", false},
        {good.get(), "", false},
        {good.get(), "bad.test", false},
        {good.get(), "GOOD.test", false},          // the host keeps its case
        {wild.get(), "a.wild.test", true},
        {wild.get(), "Mail.wild.test", true},      // the wildcard covers any first label
        {wild.get(), "a.WILD.test", false},
        {wild.get(), "a.b.wild.test", false},      // one label only
        {wild.get(), "wild.test", false},
        {wild.get(), ".wild.test", false},         // an empty first label
        {wild.get(), "x.test", false},             // "*.test": too few labels after the wildcard
        {wild.get(), "10.0.0.1", false},           // "*.0.0.1": never for a numeric host
        {wild.get(), "xn--abc.wild.test", false},  // never an internationalised label
        {wild.get(), "xn--abc.idn.test", false},   // "xn--*" is no wildcard
        {wild.get(), std::string(253 - rest.size(), 'a') + rest, true},
        {wild.get(), std::string(254 - rest.size(), 'a') + rest, false},  // over 253 characters
        {cn.get(), "cn.test", true},               // no alternative names: the common name
        {ip.get(), "127.0.0.1", false},            // IP addresses are not compared
        {nul.get(), "evil.test", false},
        {nul.get(), std::string("evil.test\0.good.test", 20), false},
    };
    for (const row& r : rows) EXPECT_EQ(r.cert->VerifyHostName(r.host), r.match) << r.host;
}

TEST(X509Certificate, FormatValidityDate) {
    struct row {
        int type;
        const char* text;
        // 0 is success, 1 text too short, 2 a character that is not a digit, 3 a month outside 1
        // to 12. Two-digit years up to 49 fall in 20xx and from 50 in 19xx. The day is not checked
        // against the calendar: 02/29/2100 is accepted although 2100 is no leap year.
        int result;
        const char* out;
    } rows[] = {
        {V_ASN1_UTCTIME, "260304050607Z", 0, "03/04/2026"},
        {V_ASN1_UTCTIME, "491231235959Z", 0, "12/31/2049"},
        {V_ASN1_UTCTIME, "500101000000Z", 0, "01/01/1950"},
        {V_ASN1_UTCTIME, "2603040506", 0, "03/04/2026"},
        {V_ASN1_UTCTIME, "26030405", 1, ""},
        {V_ASN1_UTCTIME, "26A3040506Z", 2, ""},
        {V_ASN1_UTCTIME, "261304050607Z", 3, ""},
        {V_ASN1_UTCTIME, "260004050607Z", 3, ""},
        {V_ASN1_GENERALIZEDTIME, "20510304050607Z", 0, "03/04/2051"},
        {V_ASN1_GENERALIZEDTIME, "21000229000000Z", 0, "02/29/2100"},
        {V_ASN1_GENERALIZEDTIME, "205113040506Z", 3, ""},
        {V_ASN1_GENERALIZEDTIME, "2051030405", 1, ""},
    };
    for (const row& r : rows) {
        // The string type decides how the year is read, two digits for UTCTIME and four for
        // GENERALIZEDTIME, so each row has to set it.
        ASN1_STRING* t = ASN1_STRING_type_new(r.type);
        ASSERT_TRUE(ASN1_STRING_set(t, r.text, -1));
        // A preset value shows that a failed call empties the output and does not leave the
        // caller's old text in place.
        std::string out = "stale";
        EXPECT_EQ(format_validity_date(t, out), r.result) << r.text;
        EXPECT_EQ(out, r.out) << r.text;
        ASN1_STRING_free(t);
    }
    std::string out = "stale";
    EXPECT_EQ(format_validity_date(nullptr, out), -1);
    EXPECT_EQ(out, "");
}

TEST(X509Certificate, SpacedHex) {
    const uint8_t bytes[] = {0x01, 0x0A, 0xff};
    // The length argument limits what is read, so the third byte must not appear. Digits are upper
    // case, and a space stands only between bytes, never at the end.
    EXPECT_EQ(spaced_hex(bytes, 2), "01 0A");
    EXPECT_EQ(spaced_hex(bytes, 3), "01 0A FF");
    EXPECT_EQ(spaced_hex(bytes, 0), "");
}

// The chain engine's handles are the object's own references: the object
// keeps working after the chain it was built from has been freed, and its
// OpenSSL views are the same certificates.
TEST(X509Certificate, OsHandlesOutliveTheChainTheyCameFrom) {
    // Declared outside the block so that it survives good and inter, which are released at the
    // closing brace.
    std::unique_ptr<X509Certificate> cert;
    {
        auto good = cert_test::load_cert("good");
        auto inter = cert_test::load_cert("inter");
        std::string good_der, inter_der;
        ASSERT_TRUE(der_encode(good.get(), good_der));
        ASSERT_TRUE(der_encode(inter.get(), inter_der));
        cert = X509Certificate::CreateFromChain(good.get(), {inter.get()}, {good_der, inter_der});
    }
    ASSERT_TRUE(cert);
    ASSERT_NE(cert->os_cert_handle(), nullptr);
    ASSERT_EQ(cert->intermediate_os_handles().size(), 1u);
    // Both accessors return the same X509 pointer, not equal copies, so a change made through one
    // handle is seen through the other.
    EXPECT_EQ(cert->os_cert_handle(), cert->cert_handle());
    EXPECT_EQ(cert->intermediate_os_handles()[0].get(), cert->intermediate_handles()[0]);
    EXPECT_EQ(X509_check_issued(cert->intermediate_os_handles()[0].get(), cert->os_cert_handle()), X509_V_OK);
    EXPECT_TRUE(cert->VerifyHostName("good.test"));
}
