/*
 * Carries data between a descriptor and a sink, for stream and datagram sockets. The repo's
 * readiness events arrive as on_read, on_write and on_close; received bytes go up to the sink in a
 * message node, and send_post writes a chain down in batches. A stream send that cannot finish
 * arms write interest and reports how far it got; on_write disarms it and tells the sink. Datagram
 * sends do not report what the system refuses. The base class holds closing and options, and a
 * held descriptor is detached there instead of closed.
 */
#include "tp/h/socket_io.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include <netinet/in.h>

#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/text_stream.h"
#include "tp/h/acceptor.h"
#include "tp/h/sock_errors.h"

namespace kpl {

namespace {
constexpr uint32_t k_batch = 16;

// Writes the highest bit first and keeps leading zeros, so 5 gives 29 zeros followed by 101.
std::string bits_text(uint32_t v) {
    std::string s;
    for (int i = 31; i >= 0; --i) s += static_cast<char>('0' + ((v >> i) & 1));
    return s;
}
}  // namespace

// Registration with the repo is left to the derived constructors, because the two kinds differ on
// whether a held descriptor is registered.
socket_io_t::socket_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                         socket_ctx_t* remote, bool hold, bool datagram)
    : m_repo(repo), m_socket(socket), m_sink(sink), m_local_ctx(local), m_remote_ctx(remote), m_hold_fd(hold),
      m_datagram(datagram) {
    link_stat_t::reset(m_stats);
}

socket_io_t::~socket_io_t() = default;

// The casts matter: each interface may sit at its own address inside the object, so a plain void
// pointer to this could be wrong. No reference is added for the caller.
void* socket_io_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(this);
    return nullptr;
}

// Returns 0 for a socket that is already closed, so a second close succeeds without touching the
// repo.
int socket_io_t::close_descriptor() {
    if (!m_socket || !m_repo) return rc::not_available;
    if (!m_socket->is_open()) return 0;
    if (m_hold_fd) {
        // A held datagram descriptor was not registered by the socket_io_udp_t constructor, so
        // there is no entry to remove; a held stream descriptor was.
        if (!m_datagram) m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
        m_socket->detach();
        return 0;
    }
    // Must come before close: the key is the descriptor number, which the system may hand out
    // again once it is closed.
    m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
    m_socket->close();
    return 0;
}

int socket_io_t::close(int) { return close_descriptor(); }

int socket_io_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* remote) {
    ++m_received;
    if (!m_sink) {
        // Without a sink nobody else takes the chain, so it is released here.
        msg_db_t::release(chain);
        return rc::not_available;
    }
    auto hold = m_sink.hold();
    return m_sink->on_data_indicate(chain, this, remote);
}

// IPv4 and IPv6 take the marking through different levels and options; address version 2 selects
// the IPv6 pair.
void socket_io_t::request_marking() {
    if (!m_socket || !m_local_ctx) return;
    const bool v6 = m_local_ctx->m_addr_ver == 2;
    const int v = m_local_ctx->m_qos_value;
    m_socket->set_opt(v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &v, sizeof v, false);
}

// What value holds depends on id: a context pointer for peer_ctx, a pointer to an int32_t for
// keepalive, and the number itself, cast to a pointer, for the two buffer sizes. A size of 65536
// arrives as the pointer value 65536.
int socket_io_t::set_opt(int id, void* value) {
    switch (id) {
    case sock_opt::inner_socket:
        return rc::wrong_state;
    case sock_opt::peer_ctx: {
        if (!m_socket) return rc::system_failed;
        auto* ctx = static_cast<socket_ctx_t*>(value);
        // A connected datagram descriptor must follow the new peer; when it
        // cannot, the old peer stays everywhere and the failure is reported.
        if (m_datagram && ctx) {
            if (const int rc = m_socket->reconnect(ctx); rc != 0) return rc;
        } else {
            m_socket->set_remote_ctx(ctx);
        }
        if (m_remote_ctx.get() != ctx) m_remote_ctx.reset(ctx);
        return 0;
    }
    case sock_opt::keepalive:
        if (m_datagram) return rc::wrong_state;
        if (!value) return rc::bad_argument;
        if (!m_socket) return rc::nothing_pending;
        m_socket->set_keepalive(static_cast<uint32_t>(*static_cast<int32_t*>(value)));
        return 0;
    case sock_opt::send_buffer:
    case sock_opt::receive_buffer: {
        if (!m_socket) return rc::system_failed;
        const int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
        m_socket->set_opt(SOL_SOCKET, id == sock_opt::send_buffer ? SO_SNDBUF : SO_RCVBUF, &v, sizeof v);
        return 0;
    }
    case sock_opt::qos_marking:
        request_marking();
        return 0;
    default:
        return rc::unsupported;
    }
}

// The contexts are handed out as borrowed pointers without an added reference. An unknown id also
// returns 0 and leaves out untouched, so a caller has to set a default first.
int socket_io_t::get_opt(int id, void* out) {
    if (!out) return rc::bad_argument;
    switch (id) {
    case sock_opt::local_ctx:
        *static_cast<socket_ctx_t**>(out) = m_local_ctx.get();
        return 0;
    case sock_opt::remote_ctx:
        *static_cast<socket_ctx_t**>(out) = m_remote_ctx.get();
        return 0;
    case sock_opt::copy_chains:
        *static_cast<uint8_t*>(out) = 0;  // chains need not be copied before sending
        return 0;
    default:
        return 0;
    }
}

int socket_io_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_sink) return rc::system_failed;
    // Write interest goes off before the sink is called: on_send may send again and block, which
    // arms it anew, and a later modify would wipe that out and stall the sender.
    m_repo->modify(key, io_read);
    auto hold = m_sink.hold();
    m_sink->on_send(0, this);
    return 0;
}

int socket_io_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    KPL_LOG_INFO("socket_io_t::on_close fd = " << static_cast<int64_t>(key) << ", hold_fd = " << fd()
                                               << ", close_mask = " << bits_text(bits) << ", "
                                               << "get_last_errno()" << " = " << get_last_errno() << log_this(this));
    if (!m_socket || !m_repo) return rc::not_available;
    // The sink may drop its last reference to this socket in on_close; this one keeps the object
    // alive until the method returns.
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    close(reason_io_closed);
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(reason_io_closed, this);
    }
    return 0;
}

// ------------------------------------------------------------------ TCP

socket_io_tcp_t::socket_io_tcp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
                                 socket_ctx_t* local, socket_ctx_t* remote, bool hold)
    : socket_io_t(socket, sink, repo, local, remote, hold, false) {
    if (m_repo && m_socket && m_socket->is_open())
        m_repo->add(static_cast<io_key_t>(m_socket->fd()), {io_read | io_close, this});
}

socket_io_tcp_t::~socket_io_tcp_t() {
    if (m_socket && m_socket->is_open()) close(0);
}

// Returns 0 once the whole chain is written. would_block means a partial send: m_send_len holds
// the bytes taken so far, and the caller sends the rest after on_send. If 3000 of 5000 bytes went
// out, m_send_len is 3000. The chain is not released here.
int socket_io_tcp_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!chain || !param) return rc::bad_argument;
    // Comes before the socket is checked, so the callback is invoked and released once even when
    // the send then fails.
    if (callback) {
        callback->invoke(chain);
        callback->release();
    }
    if (!m_socket || !m_socket->is_open()) {
        param->m_send_len = 0;
        return rc::system_failed;
    }
    const uint32_t total = msg_db_t::length(chain);
    uint32_t written = 0;
    msg_db_t* node = chain;
    while (node) {
        gather_entry_t entries[k_batch];
        uint32_t count = k_batch, batch = 0;
        msg_db_t* next = msg_db_t::gather(node, entries, &count, &batch);
        if (count == 0) break;
        const int n = m_socket->send_v(entries, count);
        if (n <= 0) {
            const int err = get_last_errno();
            if (is_would_block(err)) {
                param->m_send_len = written;
                m_repo->modify(static_cast<io_key_t>(m_socket->fd()), io_read | io_write);
                return rc::would_block;
            }
            if (m_sink) {
                auto hold = m_sink.hold();
                m_sink->on_error(err, 0, this);
            }
            KPL_LOG_ERROR("socket_io_tcp_t::send closed " << kv("all_req", total) << kv("write_bytes", n)
                                                           << kv("total_sent_bytes", written)
                                                           << kv("param->m_send_len", param->m_send_len)
                                                           << ", errno = " << err << log_this(this));
            close(999);
            return rc::system_failed;
        }
        written += static_cast<uint32_t>(n);
        // A short write means the system's buffer is full. Sending the next batch now could leave
        // a hole in the stream, so the loop stops here.
        if (static_cast<uint32_t>(n) < batch) {
            param->m_send_len = written;
            if (!m_socket->is_open()) return rc::would_block;
            m_repo->modify(static_cast<io_key_t>(m_socket->fd()), io_read | io_write);
            return rc::would_block;
        }
        node = next;
    }
    ++m_sent;
    return 0;
}

// Does one read per event. On an end or a failure the sink gets on_error first and then on_close;
// an orderly end returns 0, a failure the negative read result.
int socket_io_tcp_t::on_read(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_sink || !m_socket) return 0;
    msg_db_t* node = msg_db_t::new_instance(max_datagram, nullptr, 0, 0);
    if (!node) return 0;
    const int n = m_socket->recv(node->write_pos, max_datagram);
    if (n > 0) {
        msg_db_t::commit(node, static_cast<uint32_t>(n));
        ++m_received;
        auto hold = m_sink.hold();
        socket_ctx_t* ctx = (m_local_ctx && (m_local_ctx->m_type & ctx_peer_addr)) ? m_remote_ctx.get() : nullptr;
        return m_sink->on_data_indicate(node, this, ctx);
    }
    msg_db_t::release(node);
    // An orderly close has no error of its own: the socket's pending error
    // (0) is what is reported, never a stale errno.
    const int err = n == 0 ? socket_pending_error(m_socket->fd()) : get_last_errno();
    // Nothing to read yet is no error: nothing is reported.
    if (n < 0 && is_would_block(err)) return 0;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    {
        // Reported once, for an orderly close as for a failure.
        auto hold = m_sink.hold();
        m_sink->on_error(err, 0, this);
    }
    if (n == 0) {
        KPL_LOG_WARNING("socket_io_t::on_read has been close normally, fd = " << static_cast<int64_t>(key)
                                                                              << ", errno = " << err
                                                                              << log_this(this));
        on_close(key, 0, m_repo);
        return 0;
    }
    KPL_LOG_ERROR("socket_io_t::on_read fd = " << static_cast<int64_t>(key) << ", errno = " << err << log_this(this));
    on_close(key, io_close, m_repo);
    return n;
}

// ------------------------------------------------------------------ UDP

socket_io_udp_t::socket_io_udp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
                                 socket_ctx_t* local, socket_ctx_t* remote, bool hold, udp_acceptor_t* peer_table)
    : socket_io_t(socket, sink, repo, local, remote, hold, true), m_peer_table(peer_table) {
    // A held descriptor is left out of the repo, so this object gets no events for it and its data
    // has to come in through on_data_indicate.
    if (!m_hold_fd && m_repo && m_socket && m_socket->is_open())
        m_repo->add(static_cast<io_key_t>(m_socket->fd()), {0x80000000u | io_read | io_close, this});
}

socket_io_udp_t::~socket_io_udp_t() {
    // close removes the peer and empties m_peer_table, so the next line has work left only if the
    // socket was already not open.
    if (m_socket && m_socket->is_open()) close(0);
    if (m_peer_table && m_remote_ctx) m_peer_table->remove_peer(m_remote_ctx.get());
}

int socket_io_udp_t::close(int reason) {
    const int rc = close_descriptor();
    if (m_peer_table) {
        if (m_remote_ctx) m_peer_table->remove_peer(m_remote_ctx.get());
        m_peer_table.reset();
    }
    (void)reason;
    return rc;
}

// A link_stats read also consumes: the counts since the last read are reported and added to the
// totals, then set to zero. With m_sent 3 and total_sent 10 the report shows 3 and 13. The
// report's totals are added to, so the caller must have initialised them.
int socket_io_udp_t::get_opt(int id, void* out) {
    if (id == sock_opt::link_stats && out) {
        m_stats.mark2 = m_stats.mark1;
        m_stats.mark1 = fd();
        m_stats.counter1 += m_sent;
        m_stats.counter2 += m_received;
        auto* r = static_cast<link_stat_report_t*>(out);
        r->sent = m_sent;
        r->received = m_received;
        r->last_fd = m_stats.mark1;
        r->prev_fd = m_stats.mark2;
        r->total_sent += m_sent;
        r->total_received += m_received;
        m_sent = m_received = 0;
        return 0;
    }
    return socket_io_t::get_opt(id, out);
}

// With valid arguments this returns 0 even if the socket is closed or the system refuses a
// datagram; would-block and in-progress refusals only raise counters.
int socket_io_udp_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!chain || !param) return rc::bad_argument;
    if (callback) {
        callback->invoke(chain);
        callback->release();
    }
    const int32_t want = m_local_ctx ? m_local_ctx->m_qos_value : 0;
    // Sockets on one peer table share its marking, so the wanted value is compared with the
    // table's and not with m_last_tos: another socket may have changed it since this one last
    // sent.
    if (m_peer_table) {
        int32_t shared = 0;
        m_peer_table->get_opt(sock_opt::shared_marking, &shared);
        if (shared != want) {
            int32_t v = want;
            m_peer_table->set_opt(sock_opt::qos_marking, &v);
            request_marking();
        }
    } else if (want != m_last_tos) {
        m_last_tos = want;
        request_marking();
    }
    ++m_sent;
    if (!m_socket || !m_socket->is_open()) return 0;
    msg_db_t* node = chain;
    while (node) {
        gather_entry_t entries[k_batch];
        uint32_t count = k_batch, batch = 0;
        msg_db_t* next = msg_db_t::gather(node, entries, &count, &batch);
        if (count == 0) break;
        if (m_socket->send_to_v(entries, count) < 0) {
            const int err = get_last_errno();
            if (err == wsa_ewouldblock)
                ++m_would_block;
            else if (err == 11 || err == wsa_einprogress)
                ++m_in_progress;
        }
        node = next;
    }
    return 0;
}

int socket_io_udp_t::on_read(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_socket) return 0;
    msg_db_t* node = msg_db_t::new_instance(max_datagram, nullptr, 0, 0);
    if (!node) return 0;
    const uint32_t type = m_local_ctx ? m_local_ctx->m_type : 0;
    const bool want_sender = (type & (ctx_peer_addr | ctx_datagram_peer)) != 0;
    socket_ctx_t::addr_t from{};
    // 16 and 28 are the sizes of the IPv4 and IPv6 socket addresses; the larger one is used when
    // the version is unknown.
    socklen_t from_len = (m_local_ctx && m_local_ctx->m_addr_ver == 1) ? 16 : 28;
    bool truncated = false;
    const int n = m_socket->recv_from(node->write_pos, want_sender ? reinterpret_cast<sockaddr*>(&from) : nullptr,
                                      want_sender ? &from_len : nullptr, &truncated);
    // Zero is not an error here: an empty datagram is valid and goes on to the sink.
    if (n < 0) {
        msg_db_t::release(node);
        const int err = get_last_errno();
        if (is_would_block(err)) return rc::pending;
        // A reset (or, on Linux, a refused connection) reports an ICMP reply to
        // an earlier datagram; the descriptor keeps receiving.
        if (err == wsa_enetreset || err == wsa_econnrefused) {
            KPL_LOG_WARNING("socket_io_udp_t::on_read, skip " << err << " fd = " << static_cast<int64_t>(key)
                                                             << ", errno = " << err << log_this(this));
            return rc::pending;
        }
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_error(err, 0, this);
        }
        KPL_LOG_WARNING("socket_io_udp_t::on_read fd = " << static_cast<int64_t>(key) << ", errno = " << err
                                                         << log_this(this));
        ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
        on_close(key, io_close, m_repo);
        return n;
    }
    if (truncated) {
        // Longer than the library reads: the system cut it. Drop that
        // datagram and keep the socket.
        msg_db_t::release(node);
        ++m_truncated;
        KPL_LOG_WARNING("socket_io_udp_t::on_read drop oversized datagram" << kv("fd", static_cast<int64_t>(key))
                                                                           << log_this(this));
        return 0;
    }
    msg_db_t::commit(node, static_cast<uint32_t>(n));
    ref_auto_ptr<socket_ctx_t> sender;
    if (want_sender) {
        sender.reset(socket_ctx_t::create(reinterpret_cast<sockaddr*>(&from), type));
        // Without ctx_datagram_peer the socket follows whoever sent last: that sender becomes the
        // remote context.
        if (!(type & ctx_datagram_peer)) {
            m_remote_ctx = sender;
            m_socket->set_remote_ctx(sender.get());
        } else if (m_remote_ctx) {
            const bool v6 = sender->m_addr_ver == 2;
            const bool same = v6 ? (std::memcmp(&sender->m_addr.v6.sin6_addr, &m_remote_ctx->m_addr.v6.sin6_addr, 16) == 0 &&
                                    sender->m_addr.v6.sin6_port == m_remote_ctx->m_addr.v6.sin6_port)
                                 : (sender->m_addr.v4.sin_addr.s_addr == m_remote_ctx->m_addr.v4.sin_addr.s_addr &&
                                    sender->m_addr.v4.sin_port == m_remote_ctx->m_addr.v4.sin_port);
            if (!same) {
                msg_db_t::release(node);
                return 0;
            }
        }
    }
    ++m_received;
    socket_ctx_t* up = sender.get();
    // ctx_peer_addr alone hands up the sender, both flags hand up the fixed peer, and
    // ctx_datagram_peer alone hands up null.
    if (type & ctx_datagram_peer) up = (type & ctx_peer_addr) ? m_remote_ctx.get() : nullptr;
    if (!m_sink) {
        msg_db_t::release(node);
        return 0;
    }
    auto hold = m_sink.hold();
    return m_sink->on_data_indicate(node, this, up);
}

}  // namespace kpl
