#include "tp/h/curl_tls_hooks.h"

#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "common/include/zivozi/cert/x509_verify.h"
#include "common/platform/util/h/log.h"
#include "tp/h/tls_verify.h"

namespace kpl {

namespace {

int record_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

curl_tls_record_t* record_of(SSL* ssl) {
    SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    return ctx ? static_cast<curl_tls_record_t*>(SSL_CTX_get_ex_data(ctx, record_index())) : nullptr;
}

// Whether the leaf carries the transfer's host (a DNS name, or an address
// literal among its address names), as libcurl's own host check decides.
bool leaf_names_host(X509* leaf, const std::string& host) {
    if (!leaf || host.empty()) return false;
    if (X509_check_ip_asc(leaf, host.c_str(), 0) == 1) return true;
    return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

int tls_verify_callback(int preverified, X509_STORE_CTX* store_ctx) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    curl_tls_record_t* record = record_of(ssl);
    if (preverified) {
        // libcurl checks the host name after the handshake and fails the
        // transfer with 60; the text of the certificate it will refuse is
        // kept now, while the chain is at hand.
        if (record && X509_STORE_CTX_get_error_depth(store_ctx) == 0 &&
            !leaf_names_host(X509_STORE_CTX_get_current_cert(store_ctx), record->host))
            report_host_mismatch_cert_info(X509_STORE_CTX_get0_chain(store_ctx), CURLE_PEER_FAILED_VERIFICATION,
                                           record);
        return preverified;
    }
    if (!record) return 0;
    if (record->ssl_pinning) {
        record->info = "Enable Certificate Pinning, so disable verify with system store";
        return 0;
    }
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.ok_ = 0;
    req.store_ctx = store_ctx;
    req.hostname_ = record->host.c_str();
    tarn_verify_with_system_cert_store(&req);
    int result = 0;
    if (req.ok_ == 1) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        result = 1;
    } else if (req.cert_info) {
        record->cert_info = req.cert_info;
    }
    x509_verify_req_free(&req);
    return result;
}

// libcurl's stapling check with the system's ending: "good" passes,
// "revoked" fails at once, and every other outcome (nothing stapled, an
// unusable answer, status unknown) is settled by the chain engine's
// revocation-only check of the peer chain. Runs as the OpenSSL status
// callback of the transfer's connection: 1 goes on, 0 fails the handshake.
int verify_ocsp_status(SSL* ssl, void*) {
    curl_tls_record_t* record = record_of(ssl);
    int reason = -1;
    const int s = ocsp_stapled_status(ssl, &reason);
    if (s == 1) return 1;
    if (s == 0) {
        if (record)
            record->info = std::string("SSL certificate revocation reason: ") + OCSP_crl_reason_str(reason) + " (" +
                           std::to_string(reason) + ")";
        return 0;
    }
    int result = CURLE_SSL_INVALIDCERTSTATUS;
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.ok_ = 0;  // a connection that shows no chain is not taken on trust
    req.peer_chain = SSL_get_peer_cert_chain(ssl);
    req.hostname_ = record ? record->host.c_str() : "";
    tarn_verify_revocation_with_system_cert_store(&req);
    if (req.ok_ == 1)
        result = CURLE_OK;
    else if (req.cert_info && record)
        record->cert_info = req.cert_info;
    x509_verify_req_free(&req);
    if (record)
        record->info = "OCSP Stapling failed, fallback using system API to verify. system revocation check result: " +
                       std::to_string(result);
    return result == CURLE_OK ? 1 : 0;
}

CURLcode ctx_function(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_ex_data(ctx, record_index(), user);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx) | SSL_VERIFY_PEER, tls_verify_callback);
    SSL_CTX_set_tlsext_status_cb(ctx, verify_ocsp_status);
    SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
    return CURLE_OK;
}

}  // namespace

void report_host_mismatch_cert_info(STACK_OF(X509) * peer_chain, int error, curl_tls_record_t* record) {
    if (!record || !peer_chain) return;
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.hostname_ = record->host.c_str();
    req.peer_chain = peer_chain;
    req.error_code = static_cast<uint32_t>(error);
    tarn_get_cert_info(&req);
    if (req.cert_info) record->cert_info = req.cert_info;
    x509_verify_req_free(&req);
}

CURLcode install_curl_tls_hooks(CURL* curl, curl_tls_record_t* record) {
    if (!curl || !record) return CURLE_BAD_FUNCTION_ARGUMENT;
    if (const CURLcode r = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, ctx_function); r != CURLE_OK) return r;
    if (const CURLcode r = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, record); r != CURLE_OK) return r;
    // Peer and host checks are never switched off for a hooked transfer.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    return CURLE_OK;
}

}  // namespace kpl
