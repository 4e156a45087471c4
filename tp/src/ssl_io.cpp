/*
 * Carries TLS traffic over non-blocking sockets, driven by readiness callbacks from an io repo and
 * reporting to a sink. A client session starts with its handshake already done, while a server
 * session steps SSL_accept forward on events until it succeeds, fails or times out; meanwhile the
 * acceptor's pending list holds a reference to it. Once established, reads push message nodes to
 * the sink, and a blocked write is resumed by the caller after on_send. A null m_ssl marks a
 * closed session. Sink callbacks may close or drop a session, hence the self references around
 * them.
 */
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/result.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_options.h"
#include "tp/h/ssl_socket.h"
#include "tp/h/ssl_socket_bio.h"

namespace kpl {

namespace {
// Limits how much one on_read call takes, so a busy peer can't hold the thread. It is tested
// before each read, so the last block may pass it: with full 2047-byte blocks, 512 reads give
// 1048064, and a 513th brings the total to 1050111.
constexpr uint32_t k_read_budget = 1048576;
// Used during the handshake as well. io_write is added only while OpenSSL waits to write.
constexpr uint32_t k_established_mask = io_read | io_close;
std::atomic<uint32_t> g_read_block{2047};

// Gives 32 digits, highest bit first, so 5 becomes 29 zeros followed by 101.
std::string bits_text(uint32_t v) {
    std::string s;
    for (int i = 31; i >= 0; --i) s += static_cast<char>('0' + ((v >> i) & 1));
    return s;
}

// Only ever enlarges a buffer. If the query leaves v at 0, the size is set as well.
void raise_buffer(socket_base_t* s, int option) {
    int v = 0;
    uint32_t l = sizeof v;
    s->get_opt(SOL_SOCKET, option, &v, &l);
    if (v < 65536) {
        const int want = 65536;
        s->set_opt(SOL_SOCKET, option, &want, sizeof want);
    }
}
}  // namespace

// Zero restores the default and large values are capped, so 100000 stores 65536. on_read loads the
// value once per call, so a change applies from the next call.
void set_ssl_read_block(uint32_t bytes) { g_read_block.store(bytes == 0 ? 2047 : std::min<uint32_t>(bytes, 65536)); }
uint32_t ssl_read_block() { return g_read_block.load(); }

// ------------------------------------------------------------ session

ssl_io_t::ssl_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                   socket_ctx_t* remote, ssl_ctx_t* ctx)
    : m_socket(socket), m_fd(socket ? socket->fd() : -1), m_sink(sink), m_repo(repo), m_local_ctx(local),
      m_remote_ctx(remote), m_ssl_ctx(ctx) {
    if (m_socket) {
        raise_buffer(m_socket.get(), SO_RCVBUF);
        raise_buffer(m_socket.get(), SO_SNDBUF);
    }
}

ssl_io_t::~ssl_io_t() {
    if (m_ssl) close_connection();
}

// Each cast picks the base subobject that the caller will cast the void pointer back to; returning
// plain this could give the wrong address. No reference is added here.
void* ssl_io_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

// Can be called repeatedly: the first call clears m_ssl and later ones return not_available. Only
// a failing socket close is reported as system_failed, and the state is cleared even then.
int ssl_io_t::close_connection() {
    if (!m_ssl) return rc::not_available;
    int result = 0;
    if (m_socket) {
        // Must come before the descriptor is closed. The system may reuse the number at once, and
        // a late remove would then hit another connection's entry.
        if (m_repo && m_socket->is_open()) m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
        // The socket shuts the attached connection down and frees it.
        if (m_socket->ssl() == m_ssl) {
            if (m_socket->close() != 0) result = rc::system_failed;
        } else {
            // SSL_shutdown sends its closing alert through the descriptor, so it has to run before
            // the socket is closed.
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            if (m_socket->close() != 0) result = rc::system_failed;
        }
        m_socket.reset();
    } else {
        if (m_repo && m_fd >= 0) m_repo->remove(static_cast<io_key_t>(m_fd));
        if (!m_keep_fd && m_fd >= 0) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            if (::close(m_fd) != 0) result = rc::system_failed;
        }
    }
    m_fd = -1;
    // Ends a read loop in on_read that is still on the stack and makes later send_post calls
    // return not_available.
    m_ssl = nullptr;
    return result;
}

// The reason is not used at this level. ssl_svr_t::close wraps this call to stop the handshake
// timer and leave the acceptor.
int ssl_io_t::close(int) { return close_connection(); }

// Closes first, so the sink already finds the session closed when it gets on_error and then
// on_close. The self reference keeps the object alive if the sink drops its own.
void ssl_io_t::fail_and_close(int sys_err, int tls_err, int reason) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    close_connection();
    if (!m_sink) return;
    auto hold = m_sink.hold();
    m_sink->on_error(sys_err, tls_err, this);
    m_sink->on_close(reason, nullptr);
}

// Returns 0 when the whole chain is written. On would_block, m_send_len tells how much was
// accepted and the caller has to send the rest again. The callback is invoked and released before
// any check, so it runs even on a closed session.
int ssl_io_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (callback) {
        callback->invoke(chain);
        callback->release();
    }
    if (!m_ssl) {
        if (param) param->m_send_len = 0;
        return rc::not_available;
    }
    if (!chain) return rc::bad_argument;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    // Writes go out of one contiguous buffer.
    const bool single = chain->next == nullptr;
    // A single node is written in place. A longer chain is merged first, and flat owns the merged
    // buffer until return.
    msg_db_holder_t flat(single ? nullptr : msg_db_t::compact(chain));
    const uint32_t total = msg_db_t::length(chain);
    const uint8_t* data = single ? chain->read_pos : (flat.get() ? flat.get()->read_pos : nullptr);
    uint32_t written = 0;
    bool want_write = false;
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make a good result look like a failure.
    ERR_clear_error();
    while (data && written < total) {
        // With 5000 bytes in total and 3000 accepted, the next call starts at data + 3000 with
        // 2000 left. If that one wants to write, m_send_len becomes 3000.
        const int n = SSL_write(m_ssl, data + written, static_cast<int>(total - written));
        const int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_NONE) {
            if (n <= 0) break;
            written += static_cast<uint32_t>(n);
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            want_write = true;
            break;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            if (param) param->m_send_len = written;
            // The session is left open and the sink is not told; the return value is the only
            // notice of the peer's shutdown.
            return ssl_reason::peer_closed;
        }
        // Saved before the export and sink calls, which may overwrite the system error.
        const int sys = get_last_errno();
        if (m_ssl_ctx) m_ssl_ctx->export_last_error();
        if (param) param->m_send_len = written;
        // A system-level error is only returned to the caller, whereas the errors below also reach
        // the sink and close the session.
        if (err == SSL_ERROR_SYSCALL) return ssl_reason::write_failed;
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_error(sys, err, this);
        }
        close(ssl_reason::write_failed);
        return ssl_reason::write_failed;
    }
    if (param) param->m_send_len = written;
    if (written == total) return 0;
    // Arms the write event. on_write later removes it and calls on_send, which is the signal to
    // send the remaining bytes.
    if (want_write && m_repo && m_fd >= 0) m_repo->modify(static_cast<io_key_t>(m_fd), k_established_mask | io_write);
    return rc::would_block;
}

// The meaning of value depends on the id: a context pointer for peer_ctx, a pointer to an int32_t
// for keepalive, and the number itself for the buffer sizes.
int ssl_io_t::set_opt(int id, void* value) {
    switch (id) {
    case sock_opt::inner_socket:
        return 0;
    case sock_opt::peer_ctx: {
        if (!m_socket) return rc::system_failed;
        auto* ctx = static_cast<socket_ctx_t*>(value);
        if (m_remote_ctx.get() != ctx) m_remote_ctx.reset(ctx);
        m_socket->set_remote_ctx(ctx);
        return 0;
    }
    case sock_opt::keepalive:
        if (!value) return rc::bad_argument;
        if (!m_socket) return rc::nothing_pending;
        m_socket->set_keepalive(static_cast<uint32_t>(*static_cast<int32_t*>(value)));
        return 0;
    case sock_opt::send_buffer:
    case sock_opt::receive_buffer: {
        if (!m_socket) return 0;
        // The size travels inside the pointer, so a caller wanting 131072 bytes casts that number
        // to void* and nothing is dereferenced.
        const int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
        m_socket->set_opt(SOL_SOCKET, id == sock_opt::send_buffer ? SO_SNDBUF : SO_RCVBUF, &v, sizeof v);
        return 0;
    }
    default:
        return rc::system_failed;
    }
}

// The type behind out depends on the id: a socket_ctx_t* for the contexts, a single byte for
// copy_chains. Contexts are handed out as plain pointers with no reference added.
int ssl_io_t::get_opt(int id, void* out) {
    if (!out) return rc::bad_argument;
    switch (id) {
    case sock_opt::local_ctx:
        *static_cast<socket_ctx_t**>(out) = m_local_ctx.get();
        return 0;
    case sock_opt::remote_ctx:
        *static_cast<socket_ctx_t**>(out) = m_remote_ctx.get();
        return 0;
    case sock_opt::copy_chains:
        *static_cast<uint8_t*>(out) = 0;
        return 0;
    default:
        return rc::bad_argument;
    }
}

// Takes ownership of the chain and frees it. Data read by on_read goes straight to the sink and
// does not pass through here.
int ssl_io_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    msg_db_t::release(chain);
    return 0;
}

void ssl_io_t::on_close(int reason, async_socket_it*) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    close(0);
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(reason, this);
    }
}

int ssl_io_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    if (m_established) {
        // Write interest is dropped before on_send. If the sink sends from that callback and
        // blocks again, send_post arms io_write anew, and a later reset would wipe that out.
        if (m_repo) m_repo->modify(key, k_established_mask);
        if (m_sink) {
            ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
            auto hold = m_sink.hold();
            m_sink->on_send(0, this);
        }
        return 0;
    }
    // A writable event before establishment resumes the handshake. The return value is
    // not_established even if this very step completes it.
    on_connect_ex(ssl_reason::not_established, nullptr, nullptr, m_remote_ctx.get());
    return ssl_reason::not_established;
}

int ssl_io_t::on_read(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_established) {
        on_connect_ex(ssl_reason::not_established, nullptr, nullptr, m_remote_ctx.get());
        return ssl_reason::not_established;
    }
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    const uint32_t block = ssl_read_block();
    uint32_t read = 0;
    // m_ssl and m_sink are tested again on each round because on_data_indicate may have closed the
    // session.
    while (m_ssl && m_sink && read < k_read_budget) {
        msg_db_t* node = msg_db_t::new_instance(block, nullptr, 0, 0);
        if (!node) return 3;
        ERR_clear_error();
        const int n = SSL_read(m_ssl, node->write_pos, static_cast<int>(block));
        const int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_NONE) {
            if (n < 1) {
                msg_db_t::release(node);
                return 0;
            }
            // Marks the n received bytes as filled. The node then belongs to the sink, which is
            // why each round allocates a new one; the other paths release it here.
            msg_db_t::commit(node, static_cast<uint32_t>(n));
            read += static_cast<uint32_t>(n);
            auto hold = m_sink.hold();
            m_sink->on_data_indicate(node, this, nullptr);
            continue;
        }
        msg_db_t::release(node);
        // The normal way out: OpenSSL has no more complete data, so the session waits for the next
        // read event.
        if (err == SSL_ERROR_WANT_READ) return 0;
        const int sys = get_last_errno();
        if (err == SSL_ERROR_ZERO_RETURN) {
            KPL_LOG_WARNING("ssl_io_t::on_read ssl clean shutdown" << kv("ssl_err", 6) << kv("get_last_errno()", sys)
                                                                  << log_this(this));
            // Reported once: the connection is closed before the owner hears of it.
            close_connection();
            auto hold = m_sink.hold();
            m_sink->on_close(ssl_reason::peer_closed, nullptr);
            return ssl_reason::peer_closed;
        }
        // Any other error, SSL_ERROR_SSL whatever the system error, is fatal.
        KPL_LOG_ERROR("ssl_io_t::on_read ssl socket closed exception"
                      << kv("ssl_err", err) << kv("m_ssl_ctx", static_cast<const void*>(m_ssl_ctx))
                      << kv("get_last_errno()", sys) << kv("read_bytes", n) << log_this(this));
        // Done before closing, since the SSL calls made there can change the error queue.
        if (m_ssl_ctx) m_ssl_ctx->export_ssl_error(ERR_peek_last_error());
        fail_and_close(sys, err, reason_io_closed);
        return ssl_reason::read_failed;
    }
    (void)key;
    return 0;
}

int ssl_io_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    KPL_LOG_WARNING("ssl_io_t::on_close fd = " << static_cast<int64_t>(key) << ", hold_fd = " << m_fd
                                               << ", close_mask = " << bits_text(bits)
                                               << ", errno = " << get_last_errno() << log_this(this));
    // An event arriving after the session has closed itself finds m_fd at -1 and is ignored. The
    // bits serve only the log line.
    if (m_fd < 0 || !m_repo) return rc::not_available;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (!m_established) {
        // A client that drops its connection while handshaking.
        on_connect_ex(ssl_reason::not_established, nullptr, nullptr, m_remote_ctx.get());
        return 0;
    }
    close_connection();
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(reason_io_closed, nullptr);
    }
    return 0;
}

// ------------------------------------------------------------ client session

ssl_cli_t::ssl_cli_t(SSL* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
                     socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* ctx)
    : ssl_io_t(socket, sink, repo, local, remote, ctx) {
    // The session takes over an SSL whose handshake is finished; close_connection sees to its
    // release.
    m_ssl = ssl;
    if (m_fd >= 0) set_nonblocking(m_fd);
    if (m_socket && !m_socket->ssl()) m_socket->attach_ssl(m_ssl);
    if (m_repo && m_fd >= 0) {
        // Any earlier registration of this descriptor is removed first, so events from now on are
        // delivered to this session.
        m_repo->remove(static_cast<io_key_t>(m_fd));
        m_repo->add(static_cast<io_key_t>(m_fd), {k_established_mask, this});
    }
    m_established = true;
}

void ssl_cli_t::on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* remote) {
    if (!m_sink) return;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    auto hold = m_sink.hold();
    m_sink->on_connect_ex(reason, socket ? socket : this, thread, remote);
}

// ------------------------------------------------------------ server session

ssl_svr_t::ssl_svr_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                     socket_ctx_t* remote, ssl_acceptor_t* acceptor)
    : ssl_io_t(socket, sink, repo, local, remote, ssl_svr_ctx_t::instance()), m_acceptor(acceptor) {
    // Without this, SSL_accept would block the thread instead of returning SSL_ERROR_WANT_READ.
    if (m_fd >= 0) set_nonblocking(m_fd);
    if (m_repo && m_fd >= 0) m_repo->add(static_cast<io_key_t>(m_fd), {k_established_mask, this});
    if (m_ssl_ctx && m_ssl_ctx->ssl_ctx()) m_ssl = SSL_new(m_ssl_ctx->ssl_ctx());
    if (m_ssl) {
        if (m_socket && !m_socket->ssl()) m_socket->attach_ssl(m_ssl);
        ssl_attach_record(m_ssl, m_ssl_ctx->default_record());
        ssl_set_fd_nosignal(m_ssl, m_fd);
        SSL_set_accept_state(m_ssl);
    }
    // Started at construction so that the limit covers the whole handshake, including a peer that
    // never sends anything.
    m_handshake_timer.set(this, handshake_ms, 1, true);
}

// finish_pending comes last because it may drop the final reference. Only the local rc is used
// after it, and callers that go on using the session hold their own reference.
int ssl_svr_t::close(int reason) {
    m_handshake_timer.cancel();
    const int rc = ssl_io_t::close(reason);
    finish_pending();
    return rc;
}

void ssl_svr_t::finish_pending() {
    // The pointer is cleared before the call, so a nested or second call does nothing.
    if (ssl_acceptor_t* a = m_acceptor) {
        m_acceptor = nullptr;
        a->remove_pending(this);
    }
}

// One handshake step, repeated for every event until SSL_accept settles. The reason argument is
// ignored, and a call on an established or closed session has no effect.
void ssl_svr_t::on_connect_ex(int, async_socket_it*, thread_wrapper_t* thread, socket_ctx_t* remote) {
    if (m_established || !m_ssl) return;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    ERR_clear_error();
    int rt = SSL_accept(m_ssl);
    // An SRP login is looked up between the username callback's two calls.
    if (rt != 1 && SSL_get_error(m_ssl, rt) == SSL_ERROR_WANT_X509_LOOKUP && m_ssl_ctx) {
        m_ssl_ctx->srp_lookup(m_ssl);
        ERR_clear_error();
        rt = SSL_accept(m_ssl);
    }
    int tls_error = 0;
    if (rt == 1) {
        // A completed handshake still has to pass the peer check; a nonzero result falls through
        // to the failure path below.
        tls_error = m_ssl_ctx ? m_ssl_ctx->verify_peer(m_ssl) : 0;
        if (tls_error == 0) {
            m_established = true;
            // Clears an io_write left from a blocked handshake step, which would otherwise cause
            // an on_send for data nobody sent.
            if (m_repo) m_repo->modify(static_cast<io_key_t>(m_fd), k_established_mask);
            m_handshake_timer.cancel();
            // Gives up the acceptor's reference before the sink is told; self keeps the session
            // alive through the callback.
            finish_pending();
            if (m_sink) {
                auto hold = m_sink.hold();
                m_sink->on_connect_ex(0, this, thread, remote ? remote : m_remote_ctx.get());
            }
            return;
        }
    } else {
        const int err = SSL_get_error(m_ssl, rt);
        if (err == SSL_ERROR_WANT_READ) return;
        if (err == SSL_ERROR_WANT_WRITE) {
            if (m_repo) m_repo->modify(static_cast<io_key_t>(m_fd), k_established_mask | io_write);
            return;
        }
        tls_error = err;
    }
    // A failed handshake closes the connection.
    const int sys = get_last_errno();
    if (m_ssl_ctx) m_ssl_ctx->export_last_error();
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(sys, tls_error, this);
    }
    // Uses close rather than close_connection so that the timer and the pending entry go too.
    close(0);
}

void ssl_svr_t::timer_work(timer_it*) {
    // Covers a timer that fires just as the handshake completes.
    if (m_established) return;
    KPL_LOG_WARNING("ssl_svr_t::timer_work handshake not done in time, closing" << log_this(this));
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(0, reason_timeout, this);
    }
    close(0);
}

// ------------------------------------------------------------ acceptor

ssl_acceptor_t::~ssl_acceptor_t() { ssl_acceptor_t::close(0); }

int ssl_acceptor_t::close(int reason) {
    // The list is moved out first because closing a session can lead back to remove_pending, which
    // would erase from the list being walked. The local copy also keeps the sessions referenced
    // until the loop ends.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& s : pending) {
        s->detach_acceptor();
        s->close(reason);
    }
    return tcp_acceptor_t::close(reason);
}

void ssl_acceptor_t::remove_pending(ssl_svr_t* s) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->get() != s) continue;
        // Holds the reference past the erase, so if it is the last one, the session is destroyed
        // only after the list is consistent again.
        ref_auto_ptr<ssl_svr_t> keep = std::move(*it);
        m_pending.erase(it);
        return;
    }
}

void ssl_acceptor_t::hand_over(socket_base_t* sock, socket_ctx_t* local, socket_ctx_t* peer) {
    auto session = make_ref<ssl_svr_t>(sock, m_sink.get(), m_repo, local, peer, this);
    // Has to precede the first handshake step, which may already succeed or fail and then looks
    // for the session in this list to remove it.
    m_pending.push_back(session);
    session->on_connect_ex(0, nullptr, m_io, peer);
}

}  // namespace kpl
