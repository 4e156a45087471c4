// What decides whether a TLS peer certificate is accepted: the connection's
// verification record, the OpenSSL verify callback, the host-name match,
// the certificate time text and the handshake trace names.
// The callbacks run inside OpenSSL on the thread that drives the connection
// and touch only that connection's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kpl {

constexpr uint32_t ssl_verify_peer_bit = 1;        // verify mode: check the peer
constexpr uint32_t ssl_verify_flag_system = 2;     // verify flags: ask the chain engine after a failure
// Results of the certificate checks (the TLS failures 601-614 and 999).
constexpr uint32_t ssl_err_cert_not_acceptable = 610;
constexpr int ssl_err_no_peer_cert = 614;
constexpr int ssl_err_no_issuer_name = 999;

// Receives (certificate information text, store context, 0); 0 accepts.
using ssl_app_verify_fn = int (*)(const char* cert_info, X509_STORE_CTX* store_ctx, int reserved);

// The verification record of one connection, carried in ex-data slot 0.
struct ssl_ex_data_t {
    uint32_t error = 0;
    std::string error_text;
    std::string host_list;
    uint32_t verify_mode = 0;
    uint32_t verify_flags = 3;
    ssl_app_verify_fn app_callback = nullptr;
    std::string host_name;
    std::vector<std::string> leaf_names;
    std::vector<std::string> ca_names;
    bool app_accepted = false;
};

// The record attached to a connection (slot 0), or null.
ssl_ex_data_t* ssl_record_of(const SSL* ssl);
void ssl_attach_record(SSL* ssl, ssl_ex_data_t* record);

// OpenSSL verify callback. A client connection always checks its peer,
// whatever the record's mode says; a rejection stands unless the chain
// engine or the owner's own callback accepts the certificate.
int cert_verify_callback(int ok, X509_STORE_CTX* store_ctx);

// OpenSSL status callback of client connections: 1 accepts the stapled OCSP
// status, 0 rejects it. "Good" passes; "revoked" always fails; a missing or
// unusable response leaves the decision to the chain engine's revocation-
// only check. An owner's acceptance of the certificate excuses neither.
// A server connection without verify-peer is not checked.
int tmp_ssl_ocsp_callback(SSL* ssl, void* arg);

// The stapled OCSP response of a client connection judged: 1 good, 0 revoked
// (the revocation reason in `reason` when given), -1 none stapled, -2 to -9
// the check that failed (decoding, response status, basic response,
// signature, peer certificate, certificate id, entry, validity with 300 s
// of tolerance), -10 status unknown, -11 any other status.
int ocsp_stapled_status(SSL* ssl, int* reason);

// Verify callback with per-depth name pinning: at depth 1 the subject
// common name, upper-cased, must be one of the record's CA names; at depth 0
// the common name as it stands must be one of its leaf names. Every
// rejection returns 0, and so does every finding of OpenSSL's own (a chain
// is never admitted on names alone) and a certificate outside its validity.
int ssl_local_verify_callback(int ok, X509_STORE_CTX* store_ctx);

// The check an accepted connection runs after its handshake: OpenSSL's
// verify result, a peer certificate valid now (a time that cannot be
// compared is not valid), and the subject and issuer common names
// (upper-cased) among the given names when those lists are not empty.
// 0, OpenSSL's verify result, ssl_err_cert_not_acceptable,
// ssl_err_no_peer_cert or ssl_err_no_issuer_name.
int ssl_peer_verify(const SSL* ssl, const std::vector<std::string>& issuer_names,
                    const std::vector<std::string>& subject_names);

// Host-name match over the DNS alternative names, then the first common
// name (names holding a NUL are skipped), ignoring ASCII case and one
// trailing dot. A "*" only in the first label of a name with two more
// labels, never for a numeric host nor an "xn--" name; a host over 253
// characters never matches.
bool match_host_name(const char* host, X509* certificate);
// True when the verify result is OK and the peer's common name (at most 255
// characters) equals name ignoring ASCII case.
bool check_peer_common_name(const SSL* ssl, const char* name);

// "YYYY-MM-DD hh:mm:ss GMT" of a certificate time ("GMT" only for a time
// ending in "Z"): 0 done, 1 too short or absent, 2 non-digit, 3 bad month.
int asn1_time_to_text(const ASN1_TIME* time, std::string& out);

const char* tls_version_name(int version);
const char* tls_content_type_name(int type);
const char* tls_handshake_type_name(int major, int type);

}  // namespace kpl
