/*
 * Builds and configures the OpenSSL contexts used for TLS and DTLS, on the client and the server
 * side. init stores the settings and create_ssl_ctx turns them into a context in a fixed order:
 * protocol range, verification, trust anchors, certificate, key, callbacks and ciphers. Several of
 * these steps can also be called on a finished context; they share one recursive lock, because
 * they call one another. A DH group cache and the key pass phrase belong to the whole process and
 * have locks of their own. The two process-wide contexts are singletons, while
 * ssl_context_t::create makes separate ones.
 */
#include "tp/h/ssl_ctx.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "tp/h/root_ca_bundle.h"
#include "tp/h/socket_base.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

namespace {

// ------------------------------------------------------------ DH groups

// The 512-bit group of OpenSSL's sample server (generator 2).
constexpr uint8_t k_dh512_prime[64] = {
    0xDA, 0x58, 0x3C, 0x16, 0xD9, 0x85, 0x22, 0x89, 0xD0, 0xE4, 0xAF, 0x75, 0x6F, 0x4C, 0xCA, 0x92,
    0xDD, 0x4B, 0xE5, 0x33, 0xB8, 0x04, 0xFB, 0x0F, 0xED, 0x94, 0xEF, 0x9C, 0x8A, 0x44, 0x03, 0xED,
    0x57, 0x46, 0x50, 0xD3, 0x69, 0x99, 0xDB, 0x29, 0xD7, 0x76, 0x27, 0x6B, 0xA2, 0xD3, 0xD4, 0x12,
    0xE2, 0x18, 0xF4, 0xDD, 0x1E, 0x08, 0x4C, 0xF6, 0xD8, 0x00, 0x3E, 0x7C, 0x47, 0x74, 0xE8, 0x33};

// A length's position is its slot number in dh_prime and g_dh, so the three must stay in step:
// 2048 is at index 2, and dh_prime(2) gives the 2048-bit prime.
constexpr std::array<int, 6> k_dh_lengths = {512, 1024, 2048, 3072, 4096, 8192};

BIGNUM* dh_prime(int slot) {
    switch (slot) {
    case 0: return BN_bin2bn(k_dh512_prime, sizeof k_dh512_prime, nullptr);
    case 1: return BN_get_rfc2409_prime_1024(nullptr);
    case 2: return BN_get_rfc3526_prime_2048(nullptr);
    case 3: return BN_get_rfc3526_prime_3072(nullptr);
    case 4: return BN_get_rfc3526_prime_4096(nullptr);
    case 5: return BN_get_rfc3526_prime_8192(nullptr);
    default: return nullptr;
    }
}

// DH parameters (p, g = 2) as a key object.
EVP_PKEY* make_dh_group(int slot) {
    // p and g have to stay valid until OSSL_PARAM_BLD_to_param has run, as the builder holds only
    // pointers to them. Any failure leaves key null, and the free calls accept null, so there is
    // one exit path.
    BIGNUM* p = dh_prime(slot);
    BIGNUM* g = BN_new();
    EVP_PKEY* key = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (p && g && bld && BN_set_word(g, 2) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g)) {
        if (OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld)) {
            if (EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) {
                if (EVP_PKEY_fromdata_init(pctx) > 0) EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEY_PARAMETERS, params);
                EVP_PKEY_CTX_free(pctx);
            }
            OSSL_PARAM_free(params);
        }
    }
    OSSL_PARAM_BLD_free(bld);
    BN_free(g);
    BN_free(p);
    return key;
}

std::mutex g_dh_lock;
// The cache owns these keys. A null slot means not built yet or failed, and both fill_dh_cache and
// tmp_dh_callback try it again.
std::array<EVP_PKEY*, 6> g_dh{};

void fill_dh_cache() {
    std::lock_guard<std::mutex> g(g_dh_lock);
    for (size_t i = 0; i < g_dh.size(); ++i)
        if (!g_dh[i]) g_dh[i] = make_dh_group(static_cast<int>(i));
}

// ------------------------------------------------------------ settings

std::mutex g_phrase_lock;
std::string g_phrase = "qwvz";

// Installed by the ssl_ctx_t constructor as the function with which socket_base_t frees an SSL
// object it is handed as a void pointer.
void free_attached_ssl(void* p) {
    SSL* ssl = static_cast<SSL*>(p);
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

// Only ASCII letters are changed, so the result does not depend on the locale. " Node-a " becomes
// "NODE-A", and a blank string gives an empty one.
std::string upper_trimmed(const char* s) {
    std::string v(s);
    for (char& c : v)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto b = v.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

void append_names(std::vector<std::string>& to, const char* const* list) {
    if (!list) return;
    for (; *list; ++list) to.push_back(upper_trimmed(*list));
}

// Each group of three is either side, client, server. The TLS groups share the same three methods,
// and pinned_version tells them apart: code 13 is a client held to TLS 1.1, code 7 a client with
// no pin.
const SSL_METHOD* method_of(int code) {
    switch (code) {
    case 6: case 9: case 12: case 15: return TLS_method();
    case 7: case 10: case 13: case 16: return TLS_client_method();
    case 8: case 11: case 14: case 17: return TLS_server_method();
    case 18: return DTLS_method();
    case 19: return DTLS_client_method();
    case 20: return DTLS_server_method();
    default: return nullptr;
    }
}

// The single protocol version a method code pins (0: any the library allows).
int pinned_version(int code) {
    if (code >= 9 && code <= 11) return TLS1_VERSION;
    if (code >= 12 && code <= 14) return TLS1_1_VERSION;
    if (code >= 15 && code <= 17) return TLS1_2_VERSION;
    return 0;
}

// Cipher lists never admit anonymous or unencrypted suites.
std::string safe_cipher_list(const std::string& list) {
    // An empty list becomes "ALL:!aNULL:!eNULL". In OpenSSL's syntax "!" removes suites for good,
    // whatever the list named before.
    return (list.empty() ? std::string("ALL") : list) + ":!aNULL:!eNULL";
}

// The directory part of a CA file name (up to and including its last
// separator), trimmed; empty when there is none.
std::string dir_of(const char* file) {
    // " /etc/ca/root.pem " gives "/etc/ca/", and a bare "root.pem" gives an empty string.
    // Backslashes count as separators too.
    std::string f(file);
    const auto b = f.find_first_not_of(" \t\r\n");
    const auto e = f.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    f = f.substr(b, e - b + 1);
    const auto slash = f.find_last_of("/\\");
    if (slash == std::string::npos) return {};
    return f.substr(0, slash + 1);
}

void noop_msg_callback(int, int, int, const void*, size_t, SSL*, void*) {}

// Mixes 128 run-time random values into OpenSSL's generator. OpenSSL seeds
// itself from the system; this only adds to its pool.
void seed_openssl_random() {
    int32_t values[128];
    for (int32_t& v : values) v = static_cast<int32_t>(util_rand());
    RAND_seed(values, sizeof values);
    (void)RAND_status();
}

}  // namespace

bool is_server_method(int code) { return code == 8 || code == 11 || code == 14 || code == 17; }

// Answers with a cached group of exactly key_length bits or null; 1536 is not in the table and
// gives null. The cache keeps ownership, so the caller must not free the key, and the pointer
// holds only until rebuild_dh_cache.
EVP_PKEY* tmp_dh_callback(SSL*, int, int key_length) {
    for (size_t i = 0; i < k_dh_lengths.size(); ++i) {
        if (k_dh_lengths[i] != key_length) continue;
        std::lock_guard<std::mutex> g(g_dh_lock);
        if (!g_dh[i]) g_dh[i] = make_dh_group(static_cast<int>(i));
        return g_dh[i];
    }
    return nullptr;
}

void rebuild_dh_cache() {
    {
        // The lock is given up before fill_dh_cache takes it again, as g_dh_lock is not recursive.
        std::lock_guard<std::mutex> g(g_dh_lock);
        for (auto& k : g_dh) {
            EVP_PKEY_free(k);
            k = nullptr;
        }
    }
    fill_dh_cache();
}

void set_pem_pass_phrase(const std::string& phrase) {
    std::lock_guard<std::mutex> g(g_phrase_lock);
    g_phrase = phrase;
}

std::string pem_pass_phrase() {
    std::lock_guard<std::mutex> g(g_phrase_lock);
    return g_phrase;
}

// OpenSSL calls this for an encrypted PEM key. The buffer must hold the phrase and a terminating
// zero: 8 characters need a size of 9, and with 8 the result is 0 and nothing is written. The
// returned length leaves out the zero.
int pem_passwd_callback(char* buffer, int size, int, void*) {
    const std::string p = pem_pass_phrase();
    if (!buffer || size < 0 || static_cast<size_t>(size) < p.size() + 1) return 0;
    std::memcpy(buffer, p.data(), p.size());
    buffer[p.size()] = '\0';
    return static_cast<int>(p.size());
}

// ------------------------------------------------------------ ssl_ctx_t

ssl_ctx_t::ssl_ctx_t()
    : m_passwd_cb(pem_passwd_callback), m_cert_verify_cb(cert_verify_callback), m_peer_verify(ssl_peer_verify) {
    socket_base_t::set_ssl_free(free_attached_ssl);
    // Builds just the empty slots, so the cost falls on the first context and later ones find the
    // groups ready.
    fill_dh_cache();
}

ssl_ctx_t::~ssl_ctx_t() {
    release_ssl_ctx();
    free_srp_vbase();
}

void ssl_ctx_t::release_ssl_ctx() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_init_count == 1) m_init_count = 0;
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// The first call builds the context, and its result is that of create_ssl_ctx. Later calls store
// the cipher list and verify mode, then return 0 without rebuilding anything; a null cipher_list
// keeps the old one.
int ssl_ctx_t::init(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file,
                    const char* cert_file, const char* cipher_list, const char* const* ca_names,
                    const char* const* leaf_names, const char* const* issuer_names,
                    const char* const* subject_names, uint64_t extra_options) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (cipher_list) m_cipher_list = cipher_list;
    m_verify_mode = verify_mode;
    if (m_init_count != 0) return 0;
    m_init_count = 1;
    seed_openssl_random();
    append_names(m_record.ca_names, ca_names);
    append_names(m_record.leaf_names, leaf_names);
    append_names(m_issuer_names, issuer_names);
    append_names(m_subject_names, subject_names);
    return create_ssl_ctx(method_code, ca_file, key_file, cert_file, extra_options);
}

int ssl_ctx_t::create_ssl_ctx(int method_code, const char* ca_file, const char* key_file, const char* cert_file,
                              uint64_t extra_options) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_ctx) return ssl_rc::already_done;
    const SSL_METHOD* method = method_of(method_code);
    if (method_code < 6 || method_code > 20) return ssl_rc::bad_argument;
    if (!method) export_last_error();
    ERR_clear_error();
    m_ctx = SSL_CTX_new(method);
    if (!m_ctx) {
        export_last_error();
        return ssl_rc::ctx_new_failed;
    }
    // Equal lower and upper bounds pin the version: code 16 allows TLS 1.2 and nothing else. A
    // zero leaves OpenSSL's own range.
    if (const int v = pinned_version(method_code)) {
        SSL_CTX_set_min_proto_version(m_ctx, v);
        SSL_CTX_set_max_proto_version(m_ctx, v);
    }
    if (method_code == 20) {
        SSL_CTX_set_read_ahead(m_ctx, 1);
        SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    }
    SSL_CTX_set_verify(m_ctx, static_cast<int>(m_verify_mode),
                       (m_verify_mode & ssl_verify_peer_bit) ? m_cert_verify_cb : nullptr);
    // Lets a write that was told to wait be repeated from a buffer at another address, as long as
    // the content is the same.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Adds to the options already there. Refusing renegotiation concerns TLS 1.2 and older; TLS
    // 1.3 has none.
    SSL_CTX_set_options(m_ctx, SSL_CTX_get_options(m_ctx) | extra_options | SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION);
    // A named CA file takes the place of the built-in bundle; the two are not combined. The file's
    // own directory is offered as a CA directory too.
    if (ca_file && *ca_file) {
        const std::string dir = dir_of(ca_file);
        load_verify_locations(ca_file, dir.empty() ? nullptr : dir.c_str());
    } else {
        const std::string& bundle = root_ca_bundle();
        if (BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()))) {
            X509_STORE* store = SSL_CTX_get_cert_store(m_ctx);
            if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
                for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
                    X509_INFO* info = sk_X509_INFO_value(infos, i);
                    // The store takes its own reference to each certificate and revocation list,
                    // so infos can be freed afterwards.
                    if (info->x509) X509_STORE_add_cert(store, info->x509);
                    if (info->crl) X509_STORE_add_crl(store, info->crl);
                }
                sk_X509_INFO_pop_free(infos, X509_INFO_free);
            }
            BIO_free(bio);
        }
    }
    if (cert_file && *cert_file && use_certificate_file(cert_file) != 0) {
        release_ssl_ctx();
        m_init_count = 1;
        return ssl_rc::load_failed;
    }
    // Set before the key is loaded, because an encrypted key file asks for its phrase during the
    // load.
    SSL_CTX_set_default_passwd_cb(m_ctx, m_passwd_cb);
    // Comes after the certificate, since use_private_key_file ends by checking the key against it.
    // A key file without a certificate therefore fails with load_failed.
    if (key_file && *key_file && use_private_key_file(key_file) != 0) {
        release_ssl_ctx();
        m_init_count = 1;
        return ssl_rc::load_failed;
    }
    // Through the control call, whose answer tells a refusal.
    if (SSL_CTX_callback_ctrl(m_ctx, SSL_CTRL_SET_MSG_CALLBACK,
                              reinterpret_cast<void (*)()>(noop_msg_callback)) != 1)  // NOLINT
        KPL_LOG_INFO("ssl_ctx_t::create_ssl_ctx failed to regist SSL trace callback" << log_this(this));
    else if (SSL_CTX_set_msg_callback_arg(m_ctx, this) != 1)
        KPL_LOG_INFO("ssl_ctx_t::create_ssl_ctx failed to regist SSL callback args"
                     << kv("m_ctx", static_cast<const void*>(m_ctx)) << log_this(this));
    SSL_CTX_set_info_callback(m_ctx, ssl_info_callback);
    if (is_server_method(method_code)) {
        SSL_CTX_set_dh_auto(m_ctx, 1);
        // P-256 is the one group offered, so under TLS 1.3 a client that does not support it
        // cannot complete a handshake.
        if (SSL_CTX_set1_groups_list(m_ctx, "P-256") != 1) export_last_error();
        apply_srp(method_code);
    }
    // Governs TLS 1.2 and older; TLS 1.3 suites are set by another call and keep their defaults.
    SSL_CTX_set_cipher_list(m_ctx, safe_cipher_list(m_cipher_list).c_str());
    // Clients always judge a stapled status: they always verify the server.
    if (!is_server_method(method_code)) SSL_CTX_set_tlsext_status_cb(m_ctx, tmp_ssl_ocsp_callback);
    m_method = method_code;
    return 0;
}

int ssl_ctx_t::load_verify_locations(const char* ca_file, const char* ca_dir) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_ctx) return ssl_rc::openssl_failed;
    if (SSL_CTX_load_verify_locations(m_ctx, ca_file, ca_dir) < 1) {
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    ++m_ca_count;
    // A server also names these CAs to its clients.
    static constexpr int k_sends_ca_list[] = {0, 2, 3, 5, 6, 8, 9, 11, 14, 17};
    if (std::find(std::begin(k_sends_ca_list), std::end(k_sends_ca_list), m_method) == std::end(k_sends_ca_list))
        return 0;
    STACK_OF(X509_NAME)* list = SSL_CTX_get_client_CA_list(m_ctx);
    if (ca_file) {
        // An empty list is replaced by the names from the file, and the context then owns them; a
        // list with entries is extended in place.
        if (!list || sk_X509_NAME_num(list) == 0) {
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file);
            if (!names) {
                export_last_error();
                return ssl_rc::openssl_failed;
            }
            SSL_CTX_set_client_CA_list(m_ctx, names);
        } else if (!SSL_add_file_cert_subjects_to_stack(list, ca_file)) {
            export_last_error();
            return ssl_rc::openssl_failed;
        }
    }
    if (ca_dir) {
        list = SSL_CTX_get_client_CA_list(m_ctx);
        if (!list) {
            SSL_CTX_set_client_CA_list(m_ctx, sk_X509_NAME_new_null());
            list = SSL_CTX_get_client_CA_list(m_ctx);
        }
        if (!list || !SSL_add_dir_cert_subjects_to_stack(list, ca_dir)) {
            export_last_error();
            return ssl_rc::openssl_failed;
        }
    }
    return 0;
}

int ssl_ctx_t::use_certificate_file(const char* file) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The type is -1 until a certificate is in place, and a second one is refused; a failed load
    // puts -1 back so that another file can be tried.
    if (m_cert_type != -1) return ssl_rc::already_done;
    if (!m_ctx || !file) return ssl_rc::openssl_failed;
    m_cert_file = file;
    m_cert_type = 1;
    apply_verify_mode();
    if (SSL_CTX_use_certificate_chain_file(m_ctx, file) < 1) {
        m_cert_file.clear();
        m_cert_type = -1;
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    return 0;
}

int ssl_ctx_t::use_private_key_file(const char* file) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_key_type != -1) return ssl_rc::already_done;
    if (!m_ctx || !file) return ssl_rc::openssl_failed;
    m_key_file = file;
    m_key_type = 1;
    apply_verify_mode();
    if (SSL_CTX_use_PrivateKey_file(m_ctx, file, SSL_FILETYPE_PEM) < 1) {
        m_key_file.clear();
        m_key_type = -1;
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    return check_private_key();
}

int ssl_ctx_t::check_private_key() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_ctx || SSL_CTX_check_private_key(m_ctx) < 1) {
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    return 0;
}

// Shares m_cert_type with use_certificate_file, so once either has succeeded both refuse. The
// caller keeps its own reference to cert, as OpenSSL takes another.
int ssl_ctx_t::use_certificate(X509* cert) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_cert_type != -1) return ssl_rc::already_done;
    if (!m_ctx) return ssl_rc::openssl_failed;
    apply_verify_mode();
    if (SSL_CTX_use_certificate(m_ctx, cert) < 1) {
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    m_cert_file = "MEMORY CERTIFICATE";
    m_cert_type = 1;
    return 0;
}

int ssl_ctx_t::use_dh_params_file(const char* file, int type) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_dh_type != -1) return ssl_rc::already_done;
    if (type != 1) return ssl_rc::bad_argument;
    if (!m_ctx || !file) return ssl_rc::openssl_failed;
    m_dh_file = file;
    m_dh_type = 1;
    apply_verify_mode();
    EVP_PKEY* params = nullptr;
    if (BIO* bio = BIO_new_file(file, "r")) {
        params = PEM_read_bio_Parameters(bio, nullptr);
        BIO_free(bio);
    }
    // On success the context owns params; on any failure they are still owned here and must be
    // freed, and EVP_PKEY_free accepts null. The check for "DH" is needed because a PEM file can
    // hold parameters of another kind.
    if (!params || EVP_PKEY_is_a(params, "DH") != 1 || SSL_CTX_set0_tmp_dh_pkey(m_ctx, params) != 1) {
        EVP_PKEY_free(params);
        m_dh_file.clear();
        m_dh_type = -1;
        export_last_error();
        return ssl_rc::openssl_failed;
    }
    return 0;
}

// Builds the mode from OpenSSL's bits: 1 verifies the peer, 2 fails when it sends no certificate,
// 4 asks a client only once. Both arguments true give 7. A depth of 3 is passed on as 4, and 0 or
// less leaves the limit unchanged.
void ssl_ctx_t::set_verify(bool require_peer_cert, bool client_once, int depth) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_verify_mode = require_peer_cert ? 3 : 1;
    if (client_once) m_verify_mode |= 4;
    apply_verify_mode();
    if (depth > 0 && m_ctx) SSL_CTX_set_verify_depth(m_ctx, depth + 1);
}

// The certificate, key and DH loaders call this before their own work, so a mode changed since
// creation reaches the context. Without the peer bit the callback is null. Returns 0 with no
// context, 1 otherwise.
int ssl_ctx_t::apply_verify_mode() {
    if (!m_ctx) return 0;
    SSL_CTX_set_verify(m_ctx, static_cast<int>(m_verify_mode),
                       (m_verify_mode & ssl_verify_peer_bit) ? m_cert_verify_cb : nullptr);
    return 1;
}

// Returns 0 unchecked when the peer bit is off, but 6 when a check is due and no function is set.
int ssl_ctx_t::verify_peer(const SSL* ssl) {
    if (!(m_verify_mode & ssl_verify_peer_bit)) return 0;
    if (!m_peer_verify) return 6;
    return m_peer_verify(ssl, m_issuer_names, m_subject_names);
}

// Code 0 means no error and leaves the last one in place.
void ssl_ctx_t::export_ssl_error(unsigned long code) {
    if (code == 0) return;
    m_last_error = code;
    char text[512] = {};
    ERR_error_string_n(code, text, sizeof text);
    KPL_LOG_ERROR("ssl_ctx_t::export_ssl_error " << kv("ssl_errno", code) << ", error msg = " << text
                                                 << log_this(this));
}

// Takes one entry, the oldest, off the thread's queue; later entries stay there.
void ssl_ctx_t::export_last_error() {
    if (const unsigned long code = ERR_get_error()) export_ssl_error(code);
}

// ------------------------------------------------------------ process-wide

// The two process-wide contexts are lazy singletons: made on first use,
// registered with the tear-down list of singletons (so a library shut-down
// that does not run the transport's own tear-down still frees them), and
// null after tear-down until their mark is cleared.
ssl_cli_ctx_t* ssl_cli_ctx_t::instance() { return lazy_singleton_t<ssl_cli_ctx_t>::instance(); }
void ssl_cli_ctx_t::teardown() { lazy_singleton_t<ssl_cli_ctx_t>::teardown(); }
void ssl_cli_ctx_t::clear_mark() { lazy_singleton_t<ssl_cli_ctx_t>::allow_again(); }

// Hosts are joined with a semicolon after each: adding "a" and then "b" gives "a;b;". Duplicates
// are kept.
void ssl_cli_ctx_t::add_host(const std::string& host) {
    if (host.empty()) return;
    std::lock_guard<std::mutex> g(m_hosts_lock);
    m_hosts += host + ";";
}

std::string ssl_cli_ctx_t::hosts() const {
    std::lock_guard<std::mutex> g(m_hosts_lock);
    return m_hosts;
}

ssl_svr_ctx_t* ssl_svr_ctx_t::instance() { return lazy_singleton_t<ssl_svr_ctx_t>::instance(); }
void ssl_svr_ctx_t::teardown() { lazy_singleton_t<ssl_svr_ctx_t>::teardown(); }
void ssl_svr_ctx_t::clear_mark() { lazy_singleton_t<ssl_svr_ctx_t>::allow_again(); }

// A private context decides alone: if it has no SSL context the answer is false, even when the
// process-wide one is ready.
bool ssl_client_ready(const socket_ctx_t* local) {
    if (local) {
        if (ssl_context_t* p = ssl_context_t::of(local->private_ssl_ctx())) return p->ssl_ctx() != nullptr;
    }
    ssl_cli_ctx_t* c = ssl_cli_ctx_t::instance();
    return c && c->ssl_ctx();
}

bool ssl_server_ready() {
    ssl_svr_ctx_t* s = ssl_svr_ctx_t::instance();
    return s && s->ssl_ctx();
}

void ssl_add_host(const std::string& host) {
    if (ssl_cli_ctx_t* c = ssl_cli_ctx_t::instance()) c->add_host(host);
}

std::string ssl_hosts() {
    ssl_cli_ctx_t* c = ssl_cli_ctx_t::instance();
    return c ? c->hosts() : std::string();
}

// The text has to be given back to the certificate library, so it is copied first; null becomes an
// empty string.
std::string ssl_immigrate_fingerprint_list() {
    char* text = tarn_get_immigrate_fingerprint_list();
    std::string copy = text ? text : "";
    tarn_free_text(text);
    return copy;
}

void ssl_add_trust_cert(const tn_x509_verify::trust_cert_info* info) { tarn_add_trust_cert(info); }

// A context whose init fails is deleted here, and the caller gets null.
ssl_context_t* ssl_context_t::create(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file,
                                     const char* cert_file, const char* cipher_list, const char* const* ca_names,
                                     const char* const* leaf_names, const char* const* issuer_names,
                                     const char* const* subject_names, uint64_t extra_options) {
    auto* c = new ssl_context_t();
    if (c->init(verify_mode, method_code, ca_file, key_file, cert_file, cipher_list, ca_names, leaf_names,
                issuer_names, subject_names, extra_options) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

// Null in gives null out, as does an object of another type. No reference is added.
ssl_context_t* ssl_context_t::of(ref_count_it* held) { return dynamic_cast<ssl_context_t*>(held); }

}  // namespace kpl
