// Hostile DER through the certificate object: the first byte picks the case.
//   0: the rest is a DER certificate; build the object from a chain of it and
//      render every field (names, alternative names, cert-info text, host match);
//   1, 2: the rest is the text of a UTCTime / GeneralizedTime for the validity
//      date and the certificate time text; the DER leaf also goes through the
//      TLS host matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "common/include/zivozi/cert/x509_certificate.h"
#include "common/include/zivozi/cert/x509_verify.h"
#include "tp/h/tls_verify.h"

using namespace tn_x509_verify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        const unsigned char* p = data;
        x509_ref x(d2i_X509(nullptr, &p, static_cast<long>(size)));
        if (!x) return 0;
        std::string der;
        if (!der_encode(x.get(), der)) return 0;
        auto cert = X509Certificate::CreateFromChain(x.get(), {x.get()}, {der, der});
        if (!cert) return 0;
        std::vector<std::string> dns, ips;
        cert->GetSubjectAltNames(dns, ips);
        volatile size_t sink = cert->CertInfo("host.example.test", -207).size();
        sink = sink + kpl::match_host_name("host.example.test", x.get()) + kpl::match_host_name("10.0.0.1", x.get());
        sink = sink + cert->VerifyHostName("host.example.test") + cert->VerifyHostName("::1") +
               cert->JoinedDnsNames().size() + cert->subject.DisplayName().size() + common_name_has_nul(x.get());
        (void)sink;
        return 0;
    }
    ASN1_STRING* t = ASN1_STRING_type_new(mode == 1 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
    if (!t) return 0;
    if (ASN1_STRING_set(t, data, static_cast<int>(size))) {
        std::string out;
        format_validity_date(t, out);
        kpl::asn1_time_to_text(t, out);
    }
    ASN1_STRING_free(t);
    return 0;
}
