// Certificate verification: decides whether a server chain that OpenSSL
// presented (and, as a rule, rejected) is accepted after all. A chain passes
// when the pinned store vouches for it, or else when the chain engine finds
// nothing wrong with it; revocation-class findings are forgiven for listed
// hosts and (for "cannot tell") for leaves that name no OCSP responder.
// A rejection carries the one-line cert-info text of the leaf.
//
// A verifier serves one call on the calling thread (the one that drives the
// handshake); the store and the trust settings are shared and locked.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "common/include/zivozi/cert/check_cache.h"
#include "common/include/zivozi/cert/x509_certificate.h"

extern "C" {

struct x509_verify_req {
    int32_t ok_;                    // 1 accepted, 0 rejected
    X509_STORE_CTX* store_ctx;      // verify callback's context (not owned)
    uint32_t error_code;            // number after "Error:" in tarn_get_cert_info
    STACK_OF(X509)* peer_chain;     // leaf first (not owned)
    uint8_t revocation_only;
    const char* hostname_;          // may be absent
    char* cert_info;                // owned; freed by x509_verify_req_free
    uint8_t skip_chain_revocation;
};

int x509_verify_req_init(x509_verify_req* req);
void x509_verify_req_free(x509_verify_req* req);
void tarn_verify_with_system_cert_store(x509_verify_req* req);
// The revocation-only check of a presented chain. Its result is kept per
// chain, host name, trust files (by name, size and modification time) and
// pinned-store generation, while no certificate or CRL it used changes
// validity (revocation_check_cache below).
void tarn_verify_revocation_with_system_cert_store(x509_verify_req* req);
// The cert-info text of a chain for a host and error code, kept per the
// three (cert_info_cache below).
void tarn_get_cert_info(x509_verify_req* req);
}

namespace tn_x509_verify {

// Where the chain engine finds its trust: a PEM file of trusted roots
// (Debian's bundle by default) and an optional folder of CRL files (PEM or
// DER, any name), read on every verification.
struct chain_trust_settings {
    std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
    std::string crl_dir;
};
void set_chain_trust_settings(const chain_trust_settings& settings);
chain_trust_settings get_chain_trust_settings();

class IVerifier {
public:
    virtual ~IVerifier() = default;
    virtual int VerifyWithOSCertStore() = 0;
    virtual int VerifyRevocationWithOSCertStore() = 0;

    void do_verify(x509_verify_req* req);
    int VerifyWithTarnCertStore();
    bool should_ignore_revoke_error(const std::string& host);
    // The same for the finding r: a listed host forgives every revocation-
    // class finding; a leaf without an OCSP responder only -204 and -205.
    bool should_ignore_revoke_error_for(const std::string& host, int r);

    uint32_t flags = 0;
    x509_verify_req request{};
    std::unique_ptr<X509Certificate> cert;
    // The trust settings to check against (the process-wide ones when unset).
    std::optional<chain_trust_settings> trust;
    // Filled by the check: the first moment after it at which a certificate
    // or CRL it used starts or stops being valid, and whether its result may
    // be kept at all (not when the engine could not run).
    time_t stable_until = std::numeric_limits<time_t>::max();
    bool result_keepable = true;
};

// The chain engine over OpenSSL: X509_verify_cert for the SSL server purpose
// against the configured trust file and CRLs, the findings gathered as
// chain trust-status bits, then the SSL policy and the host-name check.
class CChainVerifier : public IVerifier {
public:
    int VerifyWithOSCertStore() override;
    int VerifyRevocationWithOSCertStore() override;

private:
    // Builds and judges the chain; the chain's trust-status bits, or a
    // negative network error code when the engine could not run.
    int64_t build_chain(bool check_revocation, bool server_purpose);
};

void create_chain_verifier(std::unique_ptr<IVerifier>& holder);

// The system's chain verifier under the name its callers use: on this
// platform the system chain engine is the OpenSSL one above.
using CWinVerifier = CChainVerifier;
// Creates a CWinVerifier into `holder`, deleting what it held before.
void create_win_verifier(std::unique_ptr<IVerifier>& holder);

// The kept results of the two entry points above.
check_cache& revocation_check_cache();
check_cache& cert_info_cache();

// True when a subject common name holds a zero unit in its encoding.
bool common_name_has_nul(X509* leaf);

// Builds the certificate object of a chain (leaf first).
std::unique_ptr<X509Certificate> certificate_from_chain(STACK_OF(X509)* chain);

}  // namespace tn_x509_verify
