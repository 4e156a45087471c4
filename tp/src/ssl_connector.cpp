/*
 * Takes a client connection from a finished TCP connect through the TLS handshake to a working
 * session. Readiness events lead to ssl_connect, which lets m_handshake take one step; a step
 * either waits for the next event, fails, or passes the SSL object and the descriptor to a new
 * ssl_cli_t. A failed handshake reports the error at once, drops the socket and leaves the connect
 * result to a timer. Two process-wide exceptions, guarded by one mutex, alter the server name sent
 * and suppress the storing of some certificate texts.
 */
#include <openssl/err.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_options.h"
#include "tp/h/ssl_socket.h"
#include "tp/h/ssl_socket_bio.h"

namespace kpl {

namespace {
// Protocol messages are not recorded.
void ignore_tls_message(int, int, int, const void*, size_t, SSL*, void*) {}

// Guards the four strings below; readers get a copy or a plain answer, never a reference.
std::mutex g_exception_lock;
std::string g_sni_host, g_sni_sent, g_text_pattern, g_text_org;

// The cast to unsigned char is required: tolower is undefined for the negative values a plain char
// can have.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// False only when both strings are set and both occur in the text; with either one empty, every
// text is kept.
bool keep_cert_text(const std::string& text) {
    std::lock_guard<std::mutex> g(g_exception_lock);
    if (g_text_pattern.empty() || g_text_org.empty()) return true;
    return !(text.find(g_text_pattern) != std::string::npos && text.find(g_text_org) != std::string::npos);
}
}  // namespace

// The host is stored in lower case to match the lookup in ssl_server_name_for; the replacement is
// kept as given. With host "Node" stored, a lookup of "NODE" yields the replacement.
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
    KPL_LOG_INFO("ssl_connector_t::ssl_connector_t()" << log_this(this));
}

ssl_connector_t::~ssl_connector_t() = default;

int ssl_connector_t::close(int reason) {
    m_handshake.reset();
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
            // The connect's result is not reported here: the timer set below leaves that to
            // timer_work, outside this event.
            drop_os_socket();
            m_timer.set(this, 0, 1, true);
            return rc::system_failed;
        }
        m_tcp_up = true;
        m_repo->modify(key, tls_handshake_mask);
        // The local address is read back unless the context has both a fixed port and option bit
        // 1. Port 0 is read back with or without the bit, as the system chose the port.
        if (m_local_ctx && !(m_local_ctx->m_port != 0 && (m_local_ctx->get_opt_flag() & 1))) {
            if (m_local_ctx->m_port == 0) {
                KPL_LOG_INFO("ssl_connector_t::on_write fd = " << static_cast<int64_t>(key)
                                                              << ", TCP handshake used = "
                                                              << m_tcp_handshake_tick.elapsed() << log_this(this));
            }
            if (!m_local_ctx->take_local_address(m_os_socket->fd()))
                KPL_LOG_ERROR("ssl_connector_t::on_write failed to retrive local address, errno = "
                              << store_errno() << log_this(this));
        }
        m_os_socket->set_connected(true);
    }
    // Reached on the first event too, so the handshake starts without waiting for another one.
    return ssl_connect();
}

int ssl_connector_t::on_read(io_key_t key, uint32_t bits, io_repo_t* repo) {
    if (!m_os_socket) return 0;
    // The connect's outcome can show as readable first; on_write then does the first-event work.
    if (!m_tcp_up) return on_write(key, bits, repo);
    // A reset or a socket error during the handshake shows as readable: it
    // ends the connect as a closed socket, as it did while connecting.
    if (const int err = socket_pending_error(static_cast<int>(key)); err != 0) return handshake_closed(key, bits, err);
    return ssl_connect();
}

// ------------------------------------------------------------ handshake

tls_client_handshake_t::~tls_client_handshake_t() { reset(); }

// m_record is left alone: timer_work still reads its error after a failed step has called this.
void tls_client_handshake_t::reset() {
    if (!m_ssl) return;
    SSL_free(m_ssl);
    m_ssl = nullptr;
}

// Returns 0 when a session has taken over, in_progress when another event is needed, not_available
// when something it depends on is missing, and system_failed otherwise. The SSL object is set up
// on the first call and kept in m_ssl between calls.
int tls_client_handshake_t::step(const char* who, socket_base_t* sock, io_repo_t* repo, socket_ctx_t* local,
                                 socket_ctx_t* remote, async_socket_sink_it* sink, async_socket_it* upper,
                                 uint32_t extra_mask) {
    ssl_context_t* priv = local ? ssl_context_t::of(local->private_ssl_ctx()) : nullptr;
    ssl_ctx_t* ctx = priv ? static_cast<ssl_ctx_t*>(priv) : ssl_cli_ctx_t::instance();
    if (!ctx || !ctx->ssl_ctx() || !sock) return rc::not_available;
    if (!m_ssl) {
        tick_t::now(m_tick);
        const std::string host = remote ? remote->m_host : std::string();
        // Starts from an empty record, so no error or name from an earlier attempt is carried into
        // this one.
        m_record = ssl_ex_data_t{};
        m_record.app_callback = local ? reinterpret_cast<ssl_app_verify_fn>(local->app_verify_callback()) : nullptr;
        m_record.host_name = host;
        m_record.error = 0;
        if (auto* cli = dynamic_cast<ssl_cli_ctx_t*>(ctx)) m_record.host_list = cli->hosts();
        if (priv) {
            m_record.verify_mode = priv->verify_mode();
            m_record.verify_flags = priv->verify_flags();
            m_record.leaf_names = priv->leaf_names();
            m_record.ca_names = priv->ca_names();
        } else if (local) {
            m_record.verify_mode = local->ssl_verify_mode();
            m_record.verify_flags = local->ssl_verify_flags();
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
        ssl_set_fd_nosignal(m_ssl, sock->fd());
        KPL_LOG_INFO(who << "::ssl_connect() connect to " << pii(host) << ", verify mode:" << m_record.verify_mode
                         << log_this(this));
        if (remote) {
            const std::string sni = ssl_server_name_for(host);
            // An exception with an empty replacement ends here too: no name is sent, a warning is
            // logged and the handshake goes on.
            if (sni.empty() || SSL_set_tlsext_host_name(m_ssl, sni.c_str()) != 1)
                KPL_LOG_WARNING(who << "::ssl_connect() set server name failed" << log_this(this));
        }
        // A message callback that records nothing, bound to the connector.
        SSL_set_msg_callback(m_ssl, ignore_tls_message);
        if (SSL_set_msg_callback_arg(m_ssl, upper) != 1)
            KPL_LOG_INFO(who << "::ssl_connect() failed to regist SSL callback args"
                             << kv("m_ssl", static_cast<const void*>(m_ssl)) << log_this(this));
        // The stapled status is asked for only under the plain verify-peer mode.
        if (asked_mode == ssl_verify_peer_bit || asked_mode == 0)
            SSL_set_tlsext_status_type(m_ssl, TLSEXT_STATUSTYPE_ocsp);
    }
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could turn a simple wait into a failure.
    ERR_clear_error();
    const int rt = SSL_connect(m_ssl);
    const int err = SSL_get_error(m_ssl, rt);
    if (rt == 1 && err == SSL_ERROR_NONE) {
        // The repo entry goes before the session is built on the same descriptor, so its events no
        // longer lead to the connector.
        repo->remove(static_cast<io_key_t>(sock->fd()));
        std::string text;
        ctx->export_peer_certificate(m_ssl, text);
        // The HTTP-library connector's record has a doubled separator and no
        // remote-context text; the plain TLS connector's names the remote context.
        const bool curl_side = std::strcmp(who, "curl_ssl_connector_t") == 0;
        KPL_LOG_INFO(who << (curl_side ? "::::" : "::") << "on_connect_ex successful, cipher="
                         << SSL_get_cipher_name(m_ssl) << ", version = " << SSL_get_version(m_ssl)
                         << ",SSL handshake used = " << m_tick.elapsed() << kv("ssl_subject", text)
                         << (remote && !curl_side ? ", \"remote_ctx\" = " + remote->dump() : std::string())
                         << log_this(this));
        if (!text.empty() && local && keep_cert_text(text)) local->set_peer_cert_text(text);
        SSL* ssl = m_ssl;
        // Cleared because the session owns the SSL object now; otherwise reset would free it a
        // second time.
        m_ssl = nullptr;
        // Detaches what was stored at index 0, since the SSL object can outlive this handshake
        // object.
        SSL_set_ex_data(ssl, 0, nullptr);
        auto session = make_ref<ssl_cli_t>(ssl, sock, sink, repo, local, remote, ctx);
        // upper learns its inner socket before on_connect_ex runs, so it is in place when the
        // session goes on from there.
        if (upper) upper->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(session.get()));
        session->on_connect_ex(0, nullptr, nullptr, remote);
        return 0;
    }
    if (err == SSL_ERROR_WANT_READ) {
        // Back to extra_mask without added write interest; a zero extra_mask leaves the mask to
        // the caller.
        if (extra_mask) repo->modify(static_cast<io_key_t>(sock->fd()), extra_mask);
        return ssl_reason::in_progress;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        if (extra_mask) repo->modify(static_cast<io_key_t>(sock->fd()), extra_mask | io_write);
        return ssl_reason::in_progress;
    }
    unsigned long tls_error = ERR_peek_last_error();
    if (m_record.error) tls_error = m_record.error;
    if (priv) {
        priv->set_last_error_text(m_record.error_text);
        priv->export_ssl_error(tls_error);
    } else if (local) {
        local->set_ssl_error_text(m_record.error_text);
        local->export_ssl_error(static_cast<uint32_t>(tls_error));
    }
    const int sys = socket_pending_error(sock->fd());
    KPL_LOG_ERROR(who << "::ssl_connect() failed" << kv("ssl_err", err) << kv("rt", rt) << kv("get_last_errno()", sys)
                      << log_this(this));
    if (sink) {
        auto* s = sink;
        s->on_error(sys, static_cast<int>(m_record.error ? m_record.error : ssl_reason::connect_failed), nullptr);
    }
    reset();
    return rc::system_failed;
}

int ssl_connector_t::ssl_connect() {
    if (!m_os_socket) return rc::not_available;
    // step calls the sink through a plain pointer, so the sink has to be kept alive for the whole
    // step.
    ref_auto_ptr<ref_count_it> hold = m_sink.hold();
    const int r = m_handshake.step("ssl_connector_t", m_os_socket.get(), m_repo, m_local_ctx.get(), m_remote_ctx.get(),
                                   m_sink.get(), m_socket.get(), tls_handshake_mask);
    if (r == 0) {
        m_os_socket.reset();  // the session owns it now
    } else if (r == rc::system_failed) {
        drop_os_socket();
        m_timer.set(this, 0, 1, true);
    }
    return r;
}

int ssl_connector_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    // No descriptor means it was handed to a session or already dropped, so there is nothing left
    // to close.
    if (!m_os_socket) return 0;
    return handshake_closed(key, bits, socket_pending_error(static_cast<int>(key)));
}

// Ends the connect at once through report, not through the timer. Returns 6 when no sink is left
// to report to.
int ssl_connector_t::handshake_closed(io_key_t key, uint32_t bits, int err) {
    char mask[12];
    std::snprintf(mask, sizeof mask, "%08x", bits);
    KPL_LOG_ERROR("ssl_connector_t::on_close handle = " << static_cast<int64_t>(key) << ", mask = " << mask
                                                        << ", errno = " << err << log_this(this));
    // Frees the SSL object while the descriptor it works on is still open.
    m_handshake.reset();
    drop_os_socket();
    if (!m_sink) return 6;
    report(reason_io_closed, nullptr);
    return 0;
}

void ssl_connector_t::timer_work(timer_it* timer) {
    KPL_LOG_INFO("ssl_connector_t::timer_work who_is = " << static_cast<const void*>(timer) << log_this(this));
    drop_os_socket();
    const uint32_t error = m_handshake.record().error;
    report(error ? static_cast<int>(error) : ssl_reason::connect_failed, nullptr);
}

}  // namespace kpl
