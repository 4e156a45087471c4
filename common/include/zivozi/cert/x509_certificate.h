// The certificate object of the verifier: built from a chain that OpenSSL
// delivered, it derives from the leaf the name fields, subject alternative
// names, fingerprints, the CA fingerprint over the intermediates, the serial
// number, the OCSP responder and the validity period; it matches host names
// and renders the one-line cert-info text of a rejected certificate.
//
// The object holds its own references on the chain's certificates (where the
// verifier was first written against separate OS certificate contexts, the
// chain engine here works on these OpenSSL certificates directly).
// Not shared between threads: built and used by one verification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace tn_x509_verify {

struct X509Principal {
    std::string common_name;
    std::string locality_name;
    std::string state_or_province_name;
    std::string country_name;
    std::vector<std::string> street_addresses;
    std::vector<std::string> organization_names;
    std::vector<std::string> organization_unit_names;
    std::vector<std::string> domain_components;

    // Reads the fields of an OpenSSL name (absent name: all empty).
    void ParseName(const X509_NAME* name);
    // The common name, else the first organization, else the first unit.
    std::string DisplayName() const;
    // A principal known only by one name: it becomes the common name.
    static X509Principal FromCommonName(std::string name);
};

// Owning reference on an OpenSSL certificate.
struct x509_ref_deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using x509_ref = std::unique_ptr<X509, x509_ref_deleter>;
x509_ref x509_up_ref(X509* x);

// Each byte as two upper-case hex digits, bytes separated by one blank.
std::string spaced_hex(const uint8_t* data, size_t size);
inline std::string spaced_hex(const std::vector<uint8_t>& v) { return spaced_hex(v.data(), v.size()); }
// DER of a certificate; false (and out empty) when it cannot be encoded.
bool der_encode(X509* certificate, std::string& out);
// "MM/DD/YYYY" of a certificate time: 0 done, -1 no time, 1 too short,
// 2 non-digit, 3 bad month; out stays empty on failure.
int format_validity_date(const ASN1_TIME* time, std::string& out);

// A wildcard host rule: the presented name "*.<rest>" stands for one whole
// first label of a host name, never for a numeric address, a label of an
// internationalised name ("xn--") or a name with fewer than two labels after
// the wildcard. Host names longer than 253 characters never match.
constexpr size_t k_max_host_name = 253;
bool is_numeric_host(std::string_view host);

// Frees a certificate stack together with the references it holds.
struct x509_stack_deleter {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
using x509_stack_ref = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;
// A copy of a certificate stack that holds its own reference on every
// certificate; an absent stack gives an empty copy, null only when memory
// runs out.
x509_stack_ref copy_cert_stack(const STACK_OF(X509)* stack);
// True when the object identifier renders as text in fewer than 128 bytes.
bool oid_text_fits(const ASN1_OBJECT* oid);
// Two byte blobs are equal when they are the same object, or have the same
// length and bytes; an absent blob equals only another absent one.
bool blob_equal(const std::vector<uint8_t>* a, const std::vector<uint8_t>* b);

// What the chain engine is given for one verification: the leaf and the
// intermediates it may use to build the chain (every certificate counted).
struct os_chain_context {
    x509_ref leaf;
    x509_stack_ref untrusted;
};

class X509Certificate {
public:
    // Nothing when the leaf is absent, ders is empty or the DER texts do not
    // decode to the chain's certificates.
    static std::unique_ptr<X509Certificate> CreateFromChain(X509* leaf, const std::vector<X509*>& intermediates,
                                                            const std::vector<std::string>& ders);

    X509Principal subject;
    X509Principal issuer;
    uint64_t valid_start = 0;   // 100 ns units since 1601
    uint64_t valid_expiry = 0;
    std::vector<uint8_t> fingerprint_sha256;
    std::vector<uint8_t> ca_fingerprint_sha256;
    std::vector<uint8_t> fingerprint_sha1;
    std::vector<uint8_t> serial_number;
    std::string ocsp_uri;

    // The chain as the chain engine's handles: the object's own references on
    // the leaf and the intermediates (chain order), released with it. On this
    // platform the engine works on OpenSSL certificates, so these stand where
    // OS certificate contexts would.
    X509* os_cert_handle() const { return os_cert_handle_.get(); }
    const std::vector<x509_ref>& intermediate_os_handles() const { return intermediate_os_handles_; }
    // The same certificates as plain OpenSSL pointers (no reference taken).
    X509* cert_handle() const { return os_cert_handle_.get(); }
    std::vector<X509*> intermediate_handles() const;

    std::string Sha256Hex() const { return spaced_hex(fingerprint_sha256); }
    std::string CaFingerprintHex() const { return spaced_hex(ca_fingerprint_sha256); }
    std::string Sha1Hex() const { return spaced_hex(fingerprint_sha1); }
    std::string SerialHex() const { return spaced_hex(serial_number); }

    void GetSubjectAltNames(std::vector<std::string>& dns, std::vector<std::string>& ips) const;
    void GetDnsNames(std::vector<std::string>& list) const;
    std::string JoinedDnsNames() const;
    bool VerifyHostName(std::string_view host) const;
    std::string CertInfo(std::string_view host, int error) const;
    // The leaf and every intermediate packed for the chain engine; null when
    // there is no leaf or the copy cannot be made.
    std::unique_ptr<os_chain_context> CreateOSChainContext() const;

private:
    X509Certificate(x509_ref leaf, std::vector<x509_ref> intermediates);
    void Initialize();

    x509_ref os_cert_handle_;
    std::vector<x509_ref> intermediate_os_handles_;
};

}  // namespace tn_x509_verify
