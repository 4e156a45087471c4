// The certificate policy of the transport's TLS sockets carried into
// libcurl transfers that speak TLS themselves. install_curl_tls_hooks puts
// our verify callback and stapled-status callback on the OpenSSL context of
// each connection the transfer makes (CURLOPT_SSL_CTX_FUNCTION); libcurl's
// own host-name check stays in force.
//
// - A chain OpenSSL rejects is judged again by the chain engine (with
//   revocation checking), unless certificate pinning is on for the transfer.
// - A stapled "revoked" fails the handshake; "good" passes; no or an
//   unusable answer leaves the decision to the chain engine's revocation
//   check.
// - What a rejection found is kept as the record's certificate text; so is
//   the text of a leaf that does not carry the host, which libcurl's host
//   check then refuses (error 60).
//
// Threads: the hooks run on the thread that performs the transfer and touch
// only the transfer's record.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

namespace kpl {

// One transfer's settings and findings; it must outlive the transfer.
struct curl_tls_record_t {
    bool ssl_pinning = false;  // no second opinion for a rejected chain
    std::string host;          // the name the server certificate must carry
    std::string cert_info;     // the certificate text of the last rejection
    std::string info;          // the last note of the hooks (pinning, fallback)
};

// CURLE_OK, or libcurl's refusal of the option.
CURLcode install_curl_tls_hooks(CURL* curl, curl_tls_record_t* record);

// Keeps the certificate text of a chain (leaf first) whose leaf does not
// carry the transfer's host, with `error` (libcurl's 60) as its error
// number. The hooks call it when the leaf is verified, since libcurl's own
// host check, which then fails the transfer, reports no certificate.
void report_host_mismatch_cert_info(STACK_OF(X509) * peer_chain, int error, curl_tls_record_t* record);

}  // namespace kpl
