/*
 * Listens on a TCP or UDP socket and reports the resulting connections to a sink as asynchronous
 * sockets. open_listener creates, binds and registers the descriptor with the io repo, whose read
 * events then come back to on_read. TCP accepts one connection per event and wraps it for the
 * sink; when an accept fails in passing, it silences its registration and a timer restores it. UDP
 * keeps one descriptor for its peers: a datagram is matched to a peer by source address and port,
 * and an unknown source becomes a new peer. Listening has to come first, since on_read returns at
 * once without an open socket.
 */
#include "tp/h/acceptor.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_io.h"

namespace kpl {

namespace {
// Accept failures that concern one connection or a passing shortage; the
// listener stays up.
bool transient_accept_error(int err) {
    // This list decides between a pause and the end of listening: on_read retries after a back-off
    // for a code found here and unregisters the listener for one that is not. Would-block and
    // connection-reset errors are handled before this check, so they need no entry.
    return err == wsa_econnaborted || err == wsa_emfile || err == wsa_enobufs || err == wsa_eintr ||
           err == 71 /* EPROTO */ || err == wsa_eacces || err == wsa_etimedout || err == wsa_enetdown ||
           err == wsa_enetunreach || err == wsa_ehostunreach || err == wsa_ehostdown;
}
// The pause doubles with each transient failure in a row and is capped: 50, 100, 200, 400, 800,
// then 1000 ms from there on. A successful accept sets it back to 0, so the next failure starts at
// 50 again.
constexpr uint32_t k_backoff_first_ms = 50;
// Counts the back-offs of the TCP acceptors in the process together, next to the acceptor's own
// m_backoffs. Relaxed order is enough because no other data is published through it.
std::atomic<uint32_t> g_backoffs{0};
constexpr uint32_t k_backoff_max_ms = 1000;
}  // namespace

async_acceptor_t::async_acceptor_t(socket_ctx_t* ctx, io_repo_t* repo, async_socket_sink_it* sink,
                                   thread_wrapper_t* io)
    : m_repo(repo), m_io(io), m_ctx(ctx), m_sink(sink) {
    if (!m_io) {
        // Without a network thread the calling thread serves, registered
        // with the thread manager first when it is not yet.
        thread_mgr_t* mgr = thread_mgr_t::instance();
        // m_io stays null when there is no thread manager; it is then passed to the sink as it is.
        m_io = mgr ? mgr->current_wrapper() : nullptr;
        if (!m_io && mgr) m_io = mgr->create(thread_flag_adopt, 0, thread_type_default, false, "", 0);
    }
}

async_acceptor_t::~async_acceptor_t() {
    if (m_socket && m_socket->is_open()) {
        // The registration goes before the descriptor is closed. The system may give a closed
        // number to a new socket at once, and a later remove by that key could then hit the wrong
        // registration.
        if (m_repo) m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
        m_socket->close();
    }
}

void* async_acceptor_t::query(uint64_t iid) {
    // The cast to the exact interface matters because the result travels as a void pointer: the
    // object has several bases at possibly different addresses, and the caller can only cast back
    // to the type named by the id.
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

void async_acceptor_t::apply_marking() {
    if (!m_ctx || m_ctx->m_qos_value == 0 || !m_socket) return;
    const bool v6 = m_ctx->m_addr_ver == 2;
    // The value is passed on unshifted as the whole TOS or traffic class byte, whose upper six
    // bits are the DSCP. DSCP 46, for example, has to be stored as 184. A refused option does not
    // fail the listen, as the result is not looked at.
    const int v = m_ctx->m_qos_value;
    m_socket->set_opt(v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &v, sizeof v);
}

int async_acceptor_t::open_listener(uint32_t mask) {
    if (!m_ctx || !m_repo) return rc::bad_argument;
    // A second listen replaces the first: the old descriptor is unregistered and closed before a
    // new one is made, so one acceptor has at most one listener.
    if (m_socket && m_socket->is_open()) {
        m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
        m_socket->close();
    }
    m_socket = make_ref<socket_base_t>(m_ctx.get(), nullptr);
    if (!m_socket->is_open()) return rc::system_failed;
    // on_read runs on the thread that serves the other sockets too, so an accept or receive whose
    // data has vanished since the event must return instead of blocking.
    set_nonblocking(m_socket->fd());
    if (const int rc = m_socket->bind(); rc != 0) return rc;
    // Registration follows a successful bind, so an unbound socket gets no events. The descriptor
    // doubles as the key, which is why later modify and remove calls build it from fd().
    m_repo->add(static_cast<io_key_t>(m_socket->fd()), {mask, this});
    return 0;
}

// ------------------------------------------------------------------ TCP

tcp_acceptor_t::~tcp_acceptor_t() { m_backoff_timer.cancel(); }

uint32_t tcp_acceptor_t::total_backoffs() { return g_backoffs.load(std::memory_order_relaxed); }

int tcp_acceptor_t::listen(async_socket_sink_it* sink, int backlog) {
    // A null sink keeps the one given to the constructor.
    if (sink) m_sink.assign(sink);
    if (const int rc = open_listener(io_read | io_close | io_accept); rc != 0) return rc;
    if (::listen(m_socket->fd(), backlog) != 0) {
        store_errno();
        return rc::system_failed;
    }
    apply_marking();
    // The back-off path runs when descriptors have run out; it is exercised
    // once here so that nothing on it is used for the first time then.
    m_backoff_timer.set(this, k_backoff_max_ms, 1, true);
    m_backoff_timer.cancel();
    return 0;
}

int tcp_acceptor_t::on_read(io_key_t, uint32_t, io_repo_t*) {
    if (!m_socket || !m_socket->is_open()) return 6;
    socket_ctx_t::addr_t peer_addr{};
    // The length has to match the family of the listener: m_addr_ver 1 means IPv4, anything else
    // is given the larger IPv6 size. accept4 overwrites it with the real length.
    socklen_t len = m_ctx->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int fd = ::accept4(m_socket->fd(), reinterpret_cast<sockaddr*>(&peer_addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = store_errno();
        // Nothing is wrong with the listener here: the connection is gone or was never there, so
        // the back-off state is left alone.
        if (is_would_block(err) || err == wsa_econnreset) return 503;
        if (transient_accept_error(err)) {
            // Log, pause the listener and listen again: one failed accept must
            // not stop it for good.
            m_backoff_ms = m_backoff_ms ? std::min(m_backoff_ms * 2, k_backoff_max_ms) : k_backoff_first_ms;
            ++m_backoffs;
            g_backoffs.fetch_add(1, std::memory_order_relaxed);
            KPL_LOG_ERROR("tcp_acceptor_t::on_read accept failed, listening again later"
                          << kv("errno", err) << kv("backoff_ms", m_backoff_ms) << log_this(this));
            // Mask 0 keeps the registration but asks for no events, so a shortage of descriptors
            // does not turn into a busy loop. Waiting connections stay in the system's backlog
            // until timer_work restores the mask.
            m_repo->modify(static_cast<io_key_t>(m_socket->fd()), 0);
            m_backoff_timer.cancel();
            m_backoff_timer.set(this, m_backoff_ms, 1, true);
            return 503;
        }
        KPL_LOG_ERROR("tcp_acceptor_t::on_read accept failed for good" << kv("errno", err) << log_this(this));
        m_repo->remove(static_cast<io_key_t>(m_socket->fd()));
        // The sink may drop the last outside reference to this acceptor during the callback; this
        // one keeps the object alive until the method returns.
        ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_connect_ex(reason_accept_failed, nullptr, m_io, nullptr);
        }
        return rc::system_failed;
    }
    m_backoff_ms = 0;
    ref_auto_ptr<socket_ctx_t> local(
        socket_ctx_t::create(m_ctx->m_host.c_str(), m_ctx->m_port, m_ctx->m_type, m_ctx->m_flags, m_ctx->m_retries));
    ref_auto_ptr<socket_ctx_t> peer(socket_ctx_t::create(reinterpret_cast<sockaddr*>(&peer_addr), m_ctx->m_type));
    // A listener bound to the wildcard address has no concrete local address, but the accepted
    // descriptor does, so it is read from there.
    if (m_ctx->m_host == "0.0.0.0" || m_ctx->m_host == "::") local->take_local_address(fd);
    auto sock = make_ref<socket_base_t>(fd, local.get(), peer.get(), false);
    set_nonblocking(fd);
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    hand_over(sock.get(), local.get(), peer.get());
    return 0;
}

void tcp_acceptor_t::hand_over(socket_base_t* sock, socket_ctx_t* local, socket_ctx_t* peer) {
    // This function's reference to the new socket ends on return, so a sink that wants the
    // connection takes its own during the callback.
    auto io = make_ref<socket_io_tcp_t>(sock, m_sink.get(), m_repo, local, peer);
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_connect_ex(0, io.get(), m_io, peer);
    }
}

int tcp_acceptor_t::on_close(io_key_t key, uint32_t, io_repo_t*) {
    if (m_repo) m_repo->remove(key);
    return rc::system_failed;
}

void tcp_acceptor_t::timer_work(timer_it*) {
    // The listener may have been closed during the pause. The mask must stay the same as the one
    // listen registers, or the acceptor would come back deaf to some events.
    if (m_socket && m_socket->is_open() && m_repo)
        m_repo->modify(static_cast<io_key_t>(m_socket->fd()), io_read | io_close | io_accept);
}

// ------------------------------------------------------------------ UDP

udp_acceptor_t::~udp_acceptor_t() = default;

int udp_acceptor_t::listen(async_socket_sink_it* sink, int) {
    if (sink) m_sink.assign(sink);
    if (const int rc = open_listener(0x80000000u | io_read | io_close); rc != 0) return rc;
    // Undoes an earlier close, so that unknown sources are accepted as new peers again.
    m_closed = false;
    apply_marking();
    return 0;
}

int udp_acceptor_t::close(int) {
    // The descriptor stays open and registered because the known peers still receive through it;
    // on_read just stops creating new ones.
    m_closed = true;
    return 0;
}

int udp_acceptor_t::set_opt(int id, void* value) {
    if (!value) return rc::bad_argument;
    if (id != sock_opt::qos_marking) return rc::unsupported;
    // The value is stored, not applied to the socket, and is read back under a different id,
    // shared_marking, in get_opt.
    m_opt_value = *static_cast<int32_t*>(value);
    return 0;
}

int udp_acceptor_t::get_opt(int id, void* out) {
    if (!out) return rc::bad_argument;
    if (id != sock_opt::shared_marking) return rc::unsupported;
    *static_cast<int32_t*>(out) = m_opt_value;
    return 0;
}

std::string udp_acceptor_t::key6(const void* addr, uint16_t port) {
    // The key has 18 bytes: 16 of address and 2 of port, so the same address on two ports gives
    // two peers. Callers pass the port as it stands in the socket address; a raw value of 0x1234
    // appends 0x12 and 0x34.
    std::string k(static_cast<const char*>(addr), 16);
    k.push_back(static_cast<char>(port >> 8));
    k.push_back(static_cast<char>(port));
    return k;
}

int udp_acceptor_t::remove_peer(socket_ctx_t* peer) {
    if (!peer) return rc::bad_argument;
    // The key is rebuilt from the peer's context, so its address must still be the one on_read
    // filed it under. on_read uses the entries as plain pointers, so a peer has to leave the map
    // before it is destroyed.
    const size_t erased = peer->m_addr_ver == 2
                              ? m_v6.erase(key6(&peer->m_addr.v6.sin6_addr, peer->m_addr.v6.sin6_port))
                              : m_v4.erase(key4(peer->m_addr.v4.sin_addr.s_addr, peer->m_addr.v4.sin_port));
    return erased ? 0 : rc::not_found;
}

int udp_acceptor_t::on_read(io_key_t, uint32_t, io_repo_t*) {
    if (!m_socket || !m_socket->is_open()) return 6;
    // One buffer of the maximum size is needed because a datagram must be taken in a single
    // receive; what does not fit is lost, and the truncated flag reports that.
    msg_db_t* node = msg_db_t::new_instance(max_datagram, nullptr, 0, 0);
    if (!node) return rc::system_failed;
    socket_ctx_t::addr_t from{};
    socklen_t from_len = m_ctx->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool truncated = false;
    const int n = m_socket->recv_from(node->write_pos, reinterpret_cast<sockaddr*>(&from), &from_len, &truncated);
    if (n < 0) {
        msg_db_t::release(node);
        return rc::system_failed;
    }
    if (truncated) {
        // The system cut a datagram longer than the library reads: drop it,
        // keep the listener and its peers.
        msg_db_t::release(node);
        ++m_truncated;
        KPL_LOG_WARNING("udp_acceptor_t::on_read drop oversized datagram" << log_this(this));
        return 0;
    }
    msg_db_t::commit(node, static_cast<uint32_t>(n));
    socket_io_udp_t* known = nullptr;
    // The family field sits at the same place in both address forms, so it can be read through the
    // IPv4 view before the form is known.
    if (from.v4.sin_family == AF_INET6) {
        if (auto it = m_v6.find(key6(&from.v6.sin6_addr, from.v6.sin6_port)); it != m_v6.end()) known = it->second;
    } else {
        if (auto it = m_v4.find(key4(from.v4.sin_addr.s_addr, from.v4.sin_port)); it != m_v4.end()) known = it->second;
    }
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (known) {
        // The peer's sink may release the peer while it handles the data, so it is held for the
        // length of the call.
        ref_auto_ptr<ref_count_it> keep(static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock_checker>*>(known)));
        static_cast<async_socket_sink_it*>(known)->on_data_indicate(node, known, nullptr);
        return 0;
    }
    ref_auto_ptr<socket_ctx_t> peer(socket_ctx_t::create(reinterpret_cast<sockaddr*>(&from), m_ctx->m_type));
    // This check comes after the lookup on purpose: a closed listener still serves its known peers
    // and drops datagrams from new sources only.
    if (m_closed) {
        ++m_dropped;
        msg_db_t::release(node);
        return 0;
    }
    // The peer works on the listener's own descriptor, unlike an accepted TCP connection, which
    // brings its own.
    auto sock = make_ref<socket_base_t>(m_socket->fd(), m_ctx.get(), peer.get(), true);
    auto io = make_ref<socket_io_udp_t>(sock.get(), m_sink.get(), m_repo, m_ctx.get(), peer.get(), true, this);
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_connect_ex(0, io.get(), m_io, peer.get());
    }
    if (peer->m_addr_ver == 2) m_v6[key6(&peer->m_addr.v6.sin6_addr, peer->m_addr.v6.sin6_port)] = io.get();
    else m_v4[key4(peer->m_addr.v4.sin_addr.s_addr, peer->m_addr.v4.sin_port)] = io.get();
    // The datagram that created the peer is delivered after on_connect_ex, so the sink has seen
    // the socket before its first data arrives.
    static_cast<async_socket_sink_it*>(io.get())->on_data_indicate(node, io.get(), peer.get());
    return 0;
}

}  // namespace kpl
