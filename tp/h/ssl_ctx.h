// TLS contexts: the transport library's wrapper around one OpenSSL context
// with the settings every TLS connection made from it shares (method,
// verify mode and flags, cipher list, certificate and key, trusted CAs,
// name lists for pinning) and the verification callbacks it installs.
//
// Three kinds: the process-wide client context (ssl_cli_ctx_t), the
// process-wide server context (ssl_svr_ctx_t), and reference-counted
// private contexts (ssl_context_t) that an endpoint context can carry.
//
// Threads: init, the loaders, check_private_key, set_verify and the
// release of the OpenSSL context take the context's recursive lock. The
// owner sets a context up before connections use it; the callbacks then
// read it from whichever network thread drives a connection.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "tp/h/tls_verify.h"

namespace tn_x509_verify {
struct trust_cert_info;
}

namespace kpl {

// Result codes of the contexts.
namespace ssl_rc {
inline constexpr int ok = 0;
inline constexpr int bad_argument = 2;
inline constexpr int already_done = 10;
inline constexpr int ctx_new_failed = 601;
inline constexpr int load_failed = 602;
inline constexpr int openssl_failed = 999;
}  // namespace ssl_rc

// Method codes (6..20): generic, client and server forms of "any version",
// TLS 1.0, 1.1, 1.2 and DTLS.
bool is_server_method(int method_code);

// Process-wide Diffie-Hellman groups by key length (512, 1024, 2048, 3072,
// 4096, 8192); any other length gives null. The groups are built once and
// kept; handshakes choose their own groups, so these serve only callers
// that ask for fixed parameters. The caller does not own the answer.
EVP_PKEY* tmp_dh_callback(SSL* ssl, int is_export, int key_length);
// Frees the cached groups and builds them anew.
void rebuild_dh_cache();

// The pass phrase of encrypted key files, a setting ("qwvz" unless set).
void set_pem_pass_phrase(const std::string& phrase);
std::string pem_pass_phrase();
// Copies the pass phrase when it fits with its NUL: its length; else 0.
int pem_passwd_callback(char* buffer, int size, int rwflag, void* user);

// OpenSSL info callback: state trace, and renegotiation locked once a
// handshake is done.
void ssl_info_callback(const SSL* ssl, int where, int ret);

// SRP login callback of server contexts (the argument is the ssl_ctx_t).
// Its first call for a connection answers -1, "lookup pending"; the server
// session then runs ssl_ctx_t::srp_lookup and accepts again, and the second
// call installs the looked-up verifier (0), or fails the handshake (2) for
// a login the verifier base does not know (alert unknown_psk_identity) or
// when OpenSSL refuses the verifier (alert 80, internal error). The pending
// login and record belong to the connection, so concurrent handshakes never
// see each other's.
int srp_username_callback(SSL* ssl, int* alert, void* arg);

using ssl_peer_verify_fn = int (*)(const SSL*, const std::vector<std::string>&, const std::vector<std::string>&);
using ssl_cert_verify_fn = int (*)(int, X509_STORE_CTX*);

class ssl_ctx_t {
public:
    ssl_ctx_t();
    virtual ~ssl_ctx_t();
    ssl_ctx_t(const ssl_ctx_t&) = delete;
    ssl_ctx_t& operator=(const ssl_ctx_t&) = delete;

    // Stores the cipher list and verify mode, then (once) creates the
    // OpenSSL context. Name lists are null-terminated arrays or null.
    int init(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file, const char* cert_file,
             const char* cipher_list, const char* const* ca_names, const char* const* leaf_names,
             const char* const* issuer_names, const char* const* subject_names, uint64_t extra_options);
    int create_ssl_ctx(int method_code, const char* ca_file, const char* key_file, const char* cert_file,
                       uint64_t extra_options);

    int load_verify_locations(const char* ca_file, const char* ca_dir);
    int use_certificate_file(const char* file);
    int use_private_key_file(const char* file);
    int check_private_key();
    int use_certificate(X509* cert);
    int use_dh_params_file(const char* file, int type);
    void set_verify(bool require_peer_cert, bool client_once, int depth);
    void set_verify_flags(bool full_check) { m_verify_flags = full_check ? 3 : 1; }
    uint32_t verify_flags() const { return m_verify_flags; }
    int apply_verify_mode();
    // 0 without verify-peer; else the peer verify function's answer (6 when none).
    int verify_peer(const SSL* ssl);

    void set_leaf_names(std::vector<std::string> v) { m_record.leaf_names = std::move(v); }
    void set_ca_names(std::vector<std::string> v) { m_record.ca_names = std::move(v); }
    void set_issuer_names(std::vector<std::string> v) { m_issuer_names = std::move(v); }
    void set_subject_names(std::vector<std::string> v) { m_subject_names = std::move(v); }
    std::vector<std::string> leaf_names() const { return m_record.leaf_names; }
    std::vector<std::string> ca_names() const { return m_record.ca_names; }
    std::vector<std::string> issuer_names() const { return m_issuer_names; }
    std::vector<std::string> subject_names() const { return m_subject_names; }

    void set_password_callback(pem_password_cb* fn) { m_passwd_cb = fn; }
    void set_cert_verify_callback(ssl_cert_verify_fn fn) { m_cert_verify_cb = fn; }
    void set_peer_verify_function(ssl_peer_verify_fn fn) { m_peer_verify = fn; }

    SSL_CTX* ssl_ctx() const { return m_ctx; }
    int method_code() const { return m_method; }
    uint32_t verify_mode() const { return m_verify_mode; }
    ssl_ex_data_t* default_record() { return &m_record; }
    const std::string& cipher_list() const { return m_cipher_list; }
    int ca_location_count() const { return m_ca_count; }

    // Records an OpenSSL error code with an ERROR record; 0 does nothing.
    void export_ssl_error(unsigned long code);
    void export_last_error();
    unsigned long last_error() const { return m_last_error; }
    void set_last_error_text(std::string text) { m_last_error_text = std::move(text); }
    const std::string& last_error_text() const { return m_last_error_text; }

    // The peer certificate as one line of text: 0, 614 no certificate.
    int export_peer_certificate(const SSL* ssl, std::string& text);

    // SRP logins, server method codes only. Off unless switched on; the
    // switch counts at once on a created context and at its creation.
    // Logins are looked up in the context's verifier base, empty until a
    // verifier file is loaded; nothing is built in.
    void set_srp_enabled(bool on);
    bool srp_enabled() const { return m_srp_enabled; }
    // Replaces the verifier base by a verifier file in the format
    // `openssl srp -srpvfile` writes: 0, 2 without a file name, 999 an
    // unreadable or malformed file (the base is then left as it was).
    int load_srp_verifier_file(const char* file);
    // Looks a connection's pending SRP login up in the verifier base
    // (between the two calls of srp_username_callback). Network threads.
    void srp_lookup(SSL* ssl);

protected:
    void release_ssl_ctx();
    void apply_srp(int method_code);
    void free_srp_vbase();

    std::recursive_mutex m_lock;
    pem_password_cb* m_passwd_cb;
    ssl_cert_verify_fn m_cert_verify_cb;
    ssl_peer_verify_fn m_peer_verify;
    SSL_CTX* m_ctx = nullptr;
    int m_init_count = 0;
    int m_method = -1;
    uint32_t m_verify_mode = 0;
    uint32_t m_verify_flags = 3;
    std::string m_key_file;
    int m_key_type = -1;
    std::string m_cert_file;
    int m_cert_type = -1;
    std::string m_dh_file;
    int m_dh_type = -1;
    int m_ca_count = 0;
    std::string m_cipher_list;
    std::vector<std::string> m_issuer_names;
    std::vector<std::string> m_subject_names;
    ssl_ex_data_t m_record;
    unsigned long m_last_error = 0;
    std::string m_last_error_text;
    bool m_srp_enabled = false;
    std::mutex m_srp_lock;    // guards the verifier base
    void* m_srp_vbase = nullptr;  // SRP_VBASE, null while empty (opaque: OpenSSL 3 deprecates SRP)
};

class ssl_cli_ctx_t final : public ssl_ctx_t {
public:
    // The process-wide client context, created on first use; null after teardown.
    static ssl_cli_ctx_t* instance();
    // Destroys it and marks it torn down; clear_mark allows a new one.
    static void teardown();
    static void clear_mark();
    void add_host(const std::string& host);
    std::string hosts() const;

private:
    mutable std::mutex m_hosts_lock;
    std::string m_hosts;
};

class ssl_svr_ctx_t final : public ssl_ctx_t {
public:
    static ssl_svr_ctx_t* instance();
    static void teardown();
    static void clear_mark();
};

// A private context an endpoint carries (socket_ctx_t::set_ssl_ctx).
class ssl_context_t final : public ref_count_t<null_lock>, public ssl_ctx_t {
public:
    // A new initialised context (count 0), or null when init failed.
    static ssl_context_t* create(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file,
                                 const char* cert_file, const char* cipher_list, const char* const* ca_names,
                                 const char* const* leaf_names, const char* const* issuer_names,
                                 const char* const* subject_names, uint64_t extra_options);
    // The private context held by an endpoint's m_ssl_ctx, or null.
    static ssl_context_t* of(ref_count_it* held);
};

class socket_ctx_t;
// Whether a TLS endpoint can connect (its private context or the client
// context has an OpenSSL context) or listen (the server context has one).
bool ssl_client_ready(const socket_ctx_t* local);
bool ssl_server_ready();

// Free helpers of the process-wide client context.
void ssl_add_host(const std::string& host);
std::string ssl_hosts();

// The pinned-certificate store seen from the TLS layer: a copy of the list of
// matched SHA-1 pins with their SHA-256 fingerprints ("sha1:sha256;" pairs),
// and a trusted-certificate entry handed on to the store (an entry without
// serial number, fingerprint or DNS names is logged and not added).
std::string ssl_immigrate_fingerprint_list();
void ssl_add_trust_cert(const tn_x509_verify::trust_cert_info* info);

}  // namespace kpl
