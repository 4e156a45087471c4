#include <openssl/err.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_options.h"
#include "tp/h/ssl_socket.h"

namespace kpl {

namespace {
constexpr uint32_t k_handshake_mask = io_read | io_close | io_connect;  // 21

std::mutex g_exception_lock;
std::string g_sni_host, g_sni_sent, g_text_pattern, g_text_org;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool keep_cert_text(const std::string& text) {
    std::lock_guard<std::mutex> g(g_exception_lock);
    if (g_text_pattern.empty() || g_text_org.empty()) return true;
    return !(text.find(g_text_pattern) != std::string::npos && text.find(g_text_org) != std::string::npos);
}
}  // namespace

void set_ssl_server_name_exception(const std::string& host, const std::string& sent) {
    std::lock_guard<std::mutex> g(g_exception_lock);
    g_sni_host = lower(host);
    g_sni_sent = sent;
}

void set_ssl_cert_text_exception(const std::string& pattern, const std::string& organisation) {
    std::lock_guard<std::mutex> g(g_exception_lock);
    g_text_pattern = pattern;
    g_text_org = organisation;
}

std::string ssl_server_name_for(const std::string& host) {
    std::lock_guard<std::mutex> g(g_exception_lock);
    if (!g_sni_host.empty() && lower(host) == g_sni_host) return g_sni_sent;
    return host;
}

ssl_connector_t::ssl_connector_t() {
    tick_t::now(m_ssl_tick);
    KPL_LOG_INFO("ssl_connector_t::ssl_connector_t()" << log_this(this));
}

ssl_connector_t::~ssl_connector_t() { free_ssl(); }

void ssl_connector_t::free_ssl() {
    if (!m_ssl) return;
    SSL_free(m_ssl);
    m_ssl = nullptr;
}

int ssl_connector_t::close(int reason) {
    free_ssl();
    return tcp_connector_t::close(reason);
}

int ssl_connector_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_os_socket) return 0;
    if (!m_tcp_up) {
        // The first writable event: the TCP connect finished (or failed).
        if (const int err = socket_pending_error(static_cast<int>(key)); err != 0 && !is_would_block(err)) {
            if (m_sink) {
                auto hold = m_sink.hold();
                m_sink->on_error(err, 0, nullptr);
            }
            drop_os_socket();
            m_timer.set(this, 0, 1, true);
            return rc::system_failed;
        }
        m_tcp_up = true;
        m_repo->modify(key, k_handshake_mask);
        if (m_local_ctx && !(m_local_ctx->m_port != 0 && (m_local_ctx->get_opt_flag() & 1))) {
            if (m_local_ctx->m_port == 0) {
                KPL_LOG_INFO("ssl_connector_t::on_write fd = " << static_cast<int64_t>(key)
                                                              << ", TCP handshake used = "
                                                              << m_tcp_handshake_tick.elapsed() << log_this(this));
                tick_t::now(m_ssl_tick);
            }
            if (!m_local_ctx->take_local_address(m_os_socket->fd()))
                KPL_LOG_ERROR("ssl_connector_t::on_write failed to retrive local address, errno = "
                              << store_errno() << log_this(this));
        }
        m_os_socket->set_connected(true);
    }
    return ssl_connect();
}

int ssl_connector_t::on_read(io_key_t key, uint32_t bits, io_repo_t* repo) {
    if (!m_os_socket) return 0;
    if (!m_tcp_up) return on_write(key, bits, repo);
    return ssl_connect();
}

int ssl_connector_t::ssl_connect() {
    ssl_context_t* priv = m_local_ctx ? ssl_context_t::of(m_local_ctx->private_ssl_ctx()) : nullptr;
    ssl_ctx_t* ctx = priv ? static_cast<ssl_ctx_t*>(priv) : ssl_cli_ctx_t::instance();
    if (!ctx || !ctx->ssl_ctx() || !m_os_socket) return rc::not_available;
    if (!m_ssl) {
        const std::string host = m_remote_ctx ? m_remote_ctx->m_host : std::string();
        m_record = ssl_ex_data_t{};
        m_record.app_callback =
            m_local_ctx ? reinterpret_cast<ssl_app_verify_fn>(m_local_ctx->app_verify_callback()) : nullptr;
        m_record.host_name = host;
        m_record.error = 0;
        if (auto* cli = dynamic_cast<ssl_cli_ctx_t*>(ctx)) m_record.host_list = cli->hosts();
        if (priv) {
            m_record.verify_mode = priv->verify_mode();
            m_record.verify_flags = priv->verify_flags();
            m_record.leaf_names = priv->leaf_names();
            m_record.ca_names = priv->ca_names();
        } else if (m_local_ctx) {
            m_record.verify_mode = m_local_ctx->ssl_verify_mode();
            m_record.verify_flags = m_local_ctx->ssl_verify_flags();
        } else {
            m_record.verify_mode = 0;
            m_record.verify_flags = 3;
        }
        // A client always checks the server's chain and name: a mode may
        // add bits, never take verify-peer away.
        const uint32_t asked_mode = m_record.verify_mode;
        m_record.verify_mode |= ssl_verify_peer_bit;
        m_ssl = SSL_new(ctx->ssl_ctx());
        if (!m_ssl) {
            ctx->export_last_error();
            return rc::system_failed;
        }
        ssl_attach_record(m_ssl, &m_record);
        SSL_set_connect_state(m_ssl);
        SSL_set_verify(m_ssl, static_cast<int>(m_record.verify_mode), cert_verify_callback);
        SSL_set_fd(m_ssl, m_os_socket->fd());
        KPL_LOG_INFO("ssl_connector_t::ssl_connect() connect to " << pii(host) << ", verify mode:"
                                                                  << m_record.verify_mode << log_this(this));
        if (m_remote_ctx) {
            const std::string sni = ssl_server_name_for(host);
            if (sni.empty() || SSL_set_tlsext_host_name(m_ssl, sni.c_str()) != 1)
                KPL_LOG_WARNING("ssl_connector_t::ssl_connect() set server name failed" << log_this(this));
        }
        // The stapled status is asked for only under the plain verify-peer mode.
        if (asked_mode == ssl_verify_peer_bit || asked_mode == 0) SSL_set_tlsext_status_type(m_ssl, TLSEXT_STATUSTYPE_ocsp);
    }
    ERR_clear_error();
    const int rt = SSL_connect(m_ssl);
    const int err = SSL_get_error(m_ssl, rt);
    if (rt == 1 && err == SSL_ERROR_NONE) {
        m_repo->remove(static_cast<io_key_t>(m_os_socket->fd()));
        std::string text;
        ctx->export_peer_certificate(m_ssl, text);
        KPL_LOG_INFO("ssl_connector_t::on_connect_ex successful, cipher=" << SSL_get_cipher_name(m_ssl)
                                                                          << ", version = " << SSL_get_version(m_ssl)
                                                                          << ",SSL handshake used = "
                                                                          << m_ssl_tick.elapsed()
                                                                          << kv("ssl_subject", text)
                                                                          << log_this(this));
        if (!text.empty() && m_local_ctx && keep_cert_text(text)) m_local_ctx->set_peer_cert_text(text);
        SSL* ssl = m_ssl;
        m_ssl = nullptr;
        SSL_set_ex_data(ssl, 0, nullptr);
        auto session = make_ref<ssl_cli_t>(ssl, m_os_socket.get(), m_sink.get(), m_repo, m_local_ctx.get(),
                                           m_remote_ctx.get(), ctx);
        m_os_socket.reset();
        if (m_socket) m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(session.get()));
        session->on_connect_ex(0, nullptr, nullptr, m_remote_ctx.get());
        return 0;
    }
    if (err == SSL_ERROR_WANT_READ) return ssl_reason::in_progress;
    if (err == SSL_ERROR_WANT_WRITE) {
        m_repo->modify(static_cast<io_key_t>(m_os_socket->fd()), k_handshake_mask | io_write);
        return ssl_reason::in_progress;
    }
    unsigned long tls_error = ERR_peek_last_error();
    if (m_record.error) tls_error = m_record.error;
    if (priv) {
        priv->set_last_error_text(m_record.error_text);
        priv->export_ssl_error(tls_error);
    } else if (m_local_ctx) {
        m_local_ctx->set_ssl_error_text(m_record.error_text);
        m_local_ctx->export_ssl_error(static_cast<uint32_t>(tls_error));
    }
    const int sys = socket_pending_error(m_os_socket->fd());
    KPL_LOG_ERROR("ssl_connector_t::ssl_connect() failed" << kv("ssl_err", err) << kv("rt", rt)
                                                          << kv("get_last_errno()", sys) << log_this(this));
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(sys, static_cast<int>(m_record.error ? m_record.error : ssl_reason::connect_failed), nullptr);
    }
    free_ssl();
    drop_os_socket();
    m_timer.set(this, 0, 1, true);
    return rc::system_failed;
}

int ssl_connector_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    if (!m_os_socket) return 0;
    const int err = socket_pending_error(static_cast<int>(key));
    char mask[12];
    std::snprintf(mask, sizeof mask, "%08x", bits);
    KPL_LOG_ERROR("ssl_connector_t::on_close handle = " << static_cast<int64_t>(key) << ", mask = " << mask
                                                        << ", errno = " << err << log_this(this));
    free_ssl();
    drop_os_socket();
    if (!m_sink) return 6;
    report(reason_io_closed, nullptr);
    return 0;
}

void ssl_connector_t::timer_work(timer_it* timer) {
    KPL_LOG_INFO("ssl_connector_t::timer_work who_is = " << static_cast<const void*>(timer) << log_this(this));
    drop_os_socket();
    report(m_record.error ? static_cast<int>(m_record.error) : ssl_reason::connect_failed, nullptr);
}

}  // namespace kpl
