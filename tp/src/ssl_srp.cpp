// SRP logins on server contexts: the switch, the verifier base and the
// username callback. OpenSSL 3 deprecates its SRP interface; it is still the
// one that speaks SRP in TLS, so this file silences the deprecation warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/srp.h>
#include <openssl/ssl.h>

#include "common/platform/util/h/log.h"
#include "tp/h/ssl_ctx.h"

namespace kpl {

namespace {

// A connection's login lookup: made by the first callback call, filled by
// srp_lookup, consumed by the second call; freed with the connection.
struct srp_pending_t {
    bool looked_up = false;
    SRP_user_pwd* user = nullptr;
};

void free_pending(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* p = static_cast<srp_pending_t*>(ptr);
    if (!p) return;
    if (p->user) SRP_user_pwd_free(p->user);
    delete p;
}

int pending_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pending);
    return index;
}

srp_pending_t* pending_of(SSL* ssl) { return static_cast<srp_pending_t*>(SSL_get_ex_data(ssl, pending_index())); }

SRP_VBASE* vbase(void* p) { return static_cast<SRP_VBASE*>(p); }

}  // namespace

int srp_username_callback(SSL* ssl, int* alert, void*) {
    srp_pending_t* p = pending_of(ssl);
    if (!p || !p->looked_up) {
        if (!p) {
            p = new srp_pending_t();
            if (SSL_set_ex_data(ssl, pending_index(), p) != 1) {
                delete p;
                if (alert) *alert = SSL_AD_INTERNAL_ERROR;
                return SSL3_AL_FATAL;
            }
        }
        return -1;  // lookup pending: the session looks the login up and accepts again
    }
    SRP_user_pwd* user = p->user;
    p->user = nullptr;
    if (!user) return SSL3_AL_FATAL;  // unknown login; OpenSSL's alert is unknown_psk_identity
    const int ok = SSL_set_srp_server_param(ssl, user->N, user->g, user->s, user->v, user->info);
    SRP_user_pwd_free(user);
    if (ok != 1) {
        if (alert) *alert = SSL_AD_INTERNAL_ERROR;
        return SSL3_AL_FATAL;
    }
    return 0;
}

void ssl_ctx_t::set_srp_enabled(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_srp_enabled = on;
    if (m_ctx) apply_srp(m_method);
}

void ssl_ctx_t::apply_srp(int method_code) {
    if (!m_ctx || !is_server_method(method_code)) return;
    if (m_srp_enabled) {
        SSL_CTX_set_srp_cb_arg(m_ctx, this);
        SSL_CTX_set_srp_username_callback(m_ctx, srp_username_callback);
    } else {
        // Clears the callback and the SRP key-exchange bit, so no SRP suite
        // is chosen for connections made from now on.
        SSL_CTX_SRP_CTX_free(m_ctx);
    }
}

int ssl_ctx_t::load_srp_verifier_file(const char* file) {
    if (!file || !*file) return ssl_rc::bad_argument;
    SRP_VBASE* fresh = SRP_VBASE_new(nullptr);
    if (!fresh) return ssl_rc::openssl_failed;
    const int rc = SRP_VBASE_init(fresh, const_cast<char*>(file));
    if (rc != SRP_NO_ERROR) {
        SRP_VBASE_free(fresh);
        KPL_LOG_ERROR("ssl_ctx_t::load_srp_verifier_file failed, " << kv("srp_error", rc) << log_this(this));
        return ssl_rc::openssl_failed;
    }
    SRP_VBASE* old = nullptr;
    {
        std::lock_guard<std::mutex> g(m_srp_lock);
        old = vbase(m_srp_vbase);
        m_srp_vbase = fresh;
    }
    if (old) SRP_VBASE_free(old);
    return 0;
}

void ssl_ctx_t::srp_lookup(SSL* ssl) {
    srp_pending_t* p = ssl ? pending_of(ssl) : nullptr;
    if (!p) return;
    if (p->user) SRP_user_pwd_free(p->user);
    p->user = nullptr;
    if (const char* login = SSL_get_srp_username(ssl)) {
        std::lock_guard<std::mutex> g(m_srp_lock);
        if (m_srp_vbase) p->user = SRP_VBASE_get1_by_user(vbase(m_srp_vbase), const_cast<char*>(login));
    }
    p->looked_up = true;
}

void ssl_ctx_t::free_srp_vbase() {
    std::lock_guard<std::mutex> g(m_srp_lock);
    if (m_srp_vbase) SRP_VBASE_free(vbase(m_srp_vbase));
    m_srp_vbase = nullptr;
}

}  // namespace kpl

#pragma GCC diagnostic pop
