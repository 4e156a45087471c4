/*
 * Makes one outgoing connection attempt and turns it into an I/O object for the sink. connect()
 * creates a non-blocking descriptor and prepares it; TCP then waits for events from the I/O
 * repository, while UDP completes through a message queued to its own thread. On success the
 * descriptor passes to a new I/O object, which is installed in the owning socket and reported. An
 * empty m_os_socket marks an attempt that is over or cancelled, and the late events test for it.
 */
#include "tp/h/connector.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_io.h"

namespace kpl {

namespace {
// The bits are needed together because the result can show up in different events: success comes
// in on_write(), errors in on_read() or on_close().
constexpr uint32_t k_connect_mask = io_read | io_write | io_close | io_connect;  // 23

// Completes a datagram connect on the next turn of the connecting thread.
class udp_connect_msg_t final : public msg_it {
public:
    explicit udp_connect_msg_t(udp_connector_t* c) : msg_it(1013), c_(c) {}
    void on_message() override { c_->on_message(); }

private:
    // Keeps the connector alive while the message waits in the queue, even if its owner has let go
    // of it.
    ref_auto_ptr<udp_connector_t> c_;
};
}  // namespace

void mark_new_socket(socket_base_t* s, socket_ctx_t* local, bool connected) {
    // A value of 0 means that the socket is left unmarked.
    if (!s || !local || local->m_qos_value == 0) return;
    // Address version 2 is IPv6, which carries the mark in its traffic class; otherwise the IPv4
    // type-of-service option is used.
    const bool v6 = local->m_addr_ver == 2;
    const int v = local->m_qos_value;
    s->set_opt(v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &v, sizeof v, connected);
}

async_connector_t::async_connector_t() {
    KPL_LOG_INFO("async_connector_t::async_connector_t" << log_this(this));
    tick_t::now(m_tcp_handshake_tick);
}

async_connector_t::~async_connector_t() {
    // A pending timer would call into the destroyed object.
    m_timer.cancel();
    drop_os_socket();
}

void* async_connector_t::query(uint64_t iid) {
    if (iid == iid_identity || iid == iid_ref_count) return static_cast<ref_count_it*>(this);
    return nullptr;
}

void async_connector_t::open(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo) {
    KPL_LOG_INFO("async_connector_t::open sink = " << static_cast<const void*>(sink) << ", sock = "
                                                    << static_cast<const void*>(socket) << ", io_repo = "
                                                    << static_cast<const void*>(repo) << log_this(this));
    m_sink.assign(sink);
    if (m_socket.get() != socket) m_socket.reset(socket);
    m_repo = repo;
}

void async_connector_t::drop_os_socket() {
    if (!m_os_socket) return;
    if (m_os_socket->is_open()) {
        // Removed from the repository before closing, because the system may give the same
        // descriptor number to a new socket as soon as it is free.
        if (m_repo) m_repo->remove(static_cast<io_key_t>(m_os_socket->fd()));
        m_os_socket->close();
    }
    m_os_socket.reset();
}

int async_connector_t::close(int reason) {
    drop_os_socket();
    m_timer.cancel();
    // m_attached is closed just for an abandoned attempt; for other reasons it is left as it is.
    if (reason == reason_attempt_abandoned && m_attached) {
        m_attached->close(0);
        m_attached.reset();
    }
    return 0;
}

void async_connector_t::report(int reason, async_socket_it* io) {
    if (!m_sink) return;
    // The sink may drop this connector or replace itself during the callback, so both are held
    // until it returns.
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    auto hold = m_sink.hold();
    m_sink->on_connect_ex(reason, io, thread_wrapper_t::current(), m_remote_ctx.get());
}

void async_connector_t::timer_work(timer_it*) {}

int async_connector_t::connect_again(async_socket_it* socket) {
    if (!m_remote_ctx || !m_local_ctx || !m_repo) return rc::not_available;
    // connect() resets these same members, so separate references keep the contexts and the sink
    // alive while they are being reassigned.
    ref_auto_ptr<socket_ctx_t> remote = m_remote_ctx, local = m_local_ctx;
    async_socket_sink_it* sink = m_sink.get();
    ref_auto_ptr<ref_count_it> hold = m_sink.hold();
    return connect(sink, socket, m_repo, remote.get(), local.get());
}

// A non-zero result means that the attempt did not start and no outcome will be reported. With 0
// the outcome comes later through the sink, even if the system has already refused the connect.
int async_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo,
                               socket_ctx_t* remote, socket_ctx_t* local) {
    if (!local || !remote || !repo) return rc::bad_argument;
    open(sink, socket, repo);
    KPL_LOG_INFO("async_connector_t::connect " << kv("sink", static_cast<const void*>(sink))
                                               << kv("remote_peer", remote->to_stream())
                                               << kv("local_peer", pii(local)) << log_this(this));
    tick_t::now(m_tcp_handshake_tick);
    m_local_ctx.reset(local);
    m_remote_ctx.reset(remote);
    drop_os_socket();
    // The local side follows the remote's IP version; mark_new_socket() reads it below to choose
    // the option.
    local->m_addr_ver = remote->m_addr_ver;
    m_os_socket = make_ref<socket_base_t>(local, remote);
    if (!m_os_socket->is_open()) return rc::system_failed;
    // Without this ::connect would block the thread until the handshake ends.
    set_nonblocking(m_os_socket->fd());
    mark_new_socket(m_os_socket.get(), local, false);
    // Binding is skipped for a loopback local address with a remote that is not loopback, since a
    // socket bound to loopback cannot reach another host.
    if ((local->m_flags & ctx_flag_reuse) &&
        !(local->m_host.find("127.0.0.1") != std::string::npos && remote->m_host.find("127.0.0.1") == std::string::npos)) {
        if (const int rc = m_os_socket->bind(); rc != 0) return rc;
    }
    // Registered ahead of ::connect so that a quick result already finds its handler.
    m_repo->add(static_cast<io_key_t>(m_os_socket->fd()), {k_connect_mask, this});
    const socklen_t len = remote->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Immediate success takes the same path as a pending handshake: the write event completes it.
    if (::connect(m_os_socket->fd(), remote->sock_addr(), len) == 0) return 0;
    const int err = store_errno();
    if (is_would_block(err)) return 0;
    KPL_LOG_WARNING("async_connector_t::connect failed " << kv("remote_peer->m_addr_ver", remote->m_addr_ver)
                                                         << kv("remote_peer->get_display_addr()",
                                                               remote->get_display_addr())
                                                         << kv("get_last_errno()", err) << log_this(this));
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(err, 0, nullptr);
    }
    // The failure is settled, so no event for this descriptor should reach the handlers any more.
    m_repo->remove(static_cast<io_key_t>(m_os_socket->fd()));
    // The failure is reported from timer_work(), so the caller gets its return value before the
    // final outcome.
    m_timer.set(this, 0, 1, true);
    return 0;
}

// ------------------------------------------------------------------ TCP

int tcp_connector_t::fail(int reason, int err) {
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(err, 0, nullptr);
    }
    // Dropped before the report because the sink may start a new attempt from its callback, and a
    // later drop would close the new descriptor.
    drop_os_socket();
    report(reason, nullptr);
    return 0;
}

int tcp_connector_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    // An event may still arrive after close() or a reported failure; there is nothing left to
    // complete then.
    if (!m_os_socket) return 0;
    // The connector's registration ends here, before the I/O object takes over the same
    // descriptor.
    m_repo->remove(key);
    // The I/O object gets the sink directly, so data and close events do not pass through the
    // connector.
    auto io = make_ref<socket_io_tcp_t>(m_os_socket.get(), m_sink.get(), m_repo, m_local_ctx.get(),
                                        m_remote_ctx.get());
    // Installed before the report, so the owning socket already has its inner socket when the sink
    // is called.
    if (m_socket) m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(io.get()));
    int rcv = 0, snd = 0;
    uint32_t l = sizeof rcv;
    m_os_socket->get_opt(SOL_SOCKET, SO_RCVBUF, &rcv, &l);
    l = sizeof snd;
    m_os_socket->get_opt(SOL_SOCKET, SO_SNDBUF, &snd, &l);
    KPL_LOG_INFO("tcp_connector_t::on_write fd = " << static_cast<int64_t>(key) << ", TCP handshake used = "
                                                   << m_tcp_handshake_tick.elapsed() << kv("rcv_buf_size", rcv)
                                                   << kv("snd_buf_size", snd) << log_this(this));
    // A missing local address is just logged; the connection is still usable and is reported as a
    // success.
    if (!m_local_ctx->take_local_address(m_os_socket->fd())) {
        KPL_LOG_INFO("tcp_connector_t::on_write failed to retrive local address, errno = " << store_errno()
                                                                                          << log_this(this));
    }
    socket_pending_error(m_os_socket->fd());
    m_os_socket->set_connected(true);
    m_os_socket.reset();  // the I/O object owns it now
    // m_os_socket is empty by now, so a close() of this connector from the callback leaves the
    // live connection open.
    report(0, io.get());
    return 0;
}

int tcp_connector_t::on_read(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_os_socket) return 0;
    const int err = socket_pending_error(static_cast<int>(key));
    // A read event without a real error says nothing about the handshake, so the attempt stays
    // open.
    if (err == 0 || is_would_block(err)) {
        KPL_LOG_INFO("tcp_connector_t::on_read in progress fd = " << static_cast<int64_t>(key)
                                                                 << " and something error here " << kv("errno", err)
                                                                 << log_this(this));
        return 0;
    }
    KPL_LOG_INFO("tcp_connector_t::on_read fd = " << static_cast<int64_t>(key) << " and something error here "
                                                  << kv("errno", err) << log_this(this));
    if (!m_repo) return rc::system_failed;
    fail(500, err);
    return rc::system_failed;
}

int tcp_connector_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    if (!m_os_socket) return 0;
    // The decision comes from the socket's pending error, never from errno.
    const int err = socket_pending_error(static_cast<int>(key));
    // A handshake still in progress is left alone. An error of 0 has no test of its own here,
    // unlike in on_read().
    if (is_would_block(err)) return 0;
    // A 32-bit mask needs at most 8 hex digits and a terminator, so 12 bytes are enough.
    char mask[12];
    std::snprintf(mask, sizeof mask, "%X", bits);
    KPL_LOG_ERROR("tcp_connector_t::on_close handle = " << static_cast<int64_t>(key) << ", mask = " << mask
                                                        << ", errno = " << err << log_this(this));
    fail(reason_io_closed, err);
    return 0;
}

void tcp_connector_t::timer_work(timer_it* timer) {
    KPL_LOG_INFO("tcp_connector_t::timer_work who_is = " << static_cast<const void*>(timer)
                                                         << kv("m_tcp_handshake_tick.elapsed()",
                                                               m_tcp_handshake_tick.elapsed())
                                                         << log_this(this));
    // Delivers the failure that connect() put off. The descriptor goes first for the same reason
    // as in fail(): the sink may connect again at once.
    drop_os_socket();
    report(500, nullptr);
}

// ------------------------------------------------------------------ UDP

int udp_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo,
                             socket_ctx_t* remote, socket_ctx_t* local) {
    if (!local || !remote || !repo) return rc::bad_argument;
    open(sink, socket, repo);
    KPL_LOG_INFO("udp_connector_t::connect " << kv("sink", static_cast<const void*>(sink))
                                             << kv("remote_peer", remote->to_stream()) << kv("local_peer", pii(local))
                                             << log_this(this));
    m_local_ctx.reset(local);
    m_remote_ctx.reset(remote);
    drop_os_socket();
    local->m_addr_ver = remote->m_addr_ver;
    m_os_socket = make_ref<socket_base_t>(local, remote);
    if (!m_os_socket->is_open()) return rc::system_failed;
    set_nonblocking(m_os_socket->fd());
    const bool bind = (local->m_flags & ctx_flag_reuse) != 0;
    if (bind) {
        KPL_LOG_INFO("udp_connector_t::connect bind case, local_ctx is" << pii(local) << log_this(this));
        // Returned directly: nothing has been queued yet, so the sink gets no outcome for this
        // attempt.
        if (const int rc = m_os_socket->bind(); rc != 0) return rc;
    }
    m_os_socket->set_aux_flag();
    mark_new_socket(m_os_socket.get(), local, false);
    // This is a request; the system may adjust the size it really uses.
    const int size = 65536;
    m_os_socket->set_opt(SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    m_os_socket->set_opt(SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A connected datagram socket receives from that one peer only, so a socket that is bound or
    // marked with ctx_peer_addr stays unconnected.
    if (!(local->m_type & ctx_peer_addr) && !bind) {
        const socklen_t len = remote->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // For a datagram socket this fixes the peer address without any exchange on the network,
        // so there is no event to wait for and the descriptor is not registered here.
        if (::connect(m_os_socket->fd(), remote->sock_addr(), len) != 0) {
            const int err = store_errno();
            if (!is_would_block(err)) {
                if (m_sink) {
                    auto hold = m_sink.hold();
                    m_sink->on_error(err, 0, nullptr);
                }
                KPL_LOG_INFO("async_connector_t::connect failed,  "
                             << kv("remote_peer->m_addr_ver", remote->m_addr_ver)
                             << kv("remote_peer->get_display_addr()", remote->get_display_addr())
                             << kv("get_last_errno()", err) << log_this(this));
                // Unlike TCP, an immediate refusal is returned to the caller and no outcome
                // follows through the sink.
                return static_cast<uint32_t>(-1);
            }
        } else {
            m_os_socket->set_connected(true);
        }
    }
    if (!local->take_local_address(m_os_socket->fd())) {
        KPL_LOG_ERROR("udp_connector_t::connect failed to retrive local address, errno = " << store_errno()
                                                                                          << log_this(this));
    }
    // Completion is queued instead of called here, so connect() returns before the sink hears of
    // the result.
    auto* m = new udp_connect_msg_t(this);
    if (thread_wrapper_t::push_msg(thread_wrapper_t::current(), m) != 0) {
        // A message that was not queued still belongs to this method. Releasing it also gives up
        // its reference to the connector, and the timer then does its job.
        m->release();
        m_timer.set(this, 0, 1, true);
    }
    return 0;
}

void udp_connector_t::timer_work(timer_it* timer) {
    KPL_LOG_INFO("udp_connector_t::timer_work who_is = " << static_cast<const void*>(timer) << log_this(this));
    on_message();
}

void udp_connector_t::on_message() {
    KPL_LOG_INFO("udp_connector_t::on_message " << kv("m_socket_handle.get()", static_cast<const void*>(m_os_socket.get()))
                                                << kv("m_sink", static_cast<const void*>(m_sink.get()))
                                                << log_this(this));
    // close() may have run between connect() and this turn and emptied m_os_socket. The attempt
    // then ends without a report, and a second delivery has no effect either.
    if (!m_sink || !m_os_socket) {
        KPL_LOG_INFO("udp_connector_t::on_message already has been canceled" << log_this(this));
        return;
    }
    auto io = make_ref<socket_io_udp_t>(m_os_socket.get(), m_sink.get(), m_repo, m_local_ctx.get(),
                                        m_remote_ctx.get());
    // The I/O object has the descriptor now; letting go before the owner and the sink are called
    // keeps a close() from their side away from it.
    m_os_socket.reset();
    if (m_socket) m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(io.get()));
    report(0, io.get());
}

}  // namespace kpl
