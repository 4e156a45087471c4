/*
 * Carries one socket through connect or listen, data transfer and close, with a single thread
 * serving as both owner and I/O thread. connect() goes through a relay request and a name lookup
 * where needed and then starts connectors, while listen() starts an acceptor; outcomes arrive in
 * on_connect_ex(), which installs the inner socket and tells the sink. From then on calls go down
 * to the inner socket and its events go up to the sink. m_type holds the role (1 connecting, 2
 * listening) and m_status the stage (1 connecting, 2 connected, 3 finished), and together they
 * decide which calls and late callbacks are still accepted.
 */
#include "tp/h/ssl_ctx.h"
#include "tp/h/async_socket_st.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/connector.h"
#include "tp/h/dns_provider.h"
#include "tp/h/io_adaptor.h"
#include "tp/h/multi_socket.h"

namespace kpl {

// Passing tunnel_ready as true makes connect() skip building the relay request. The guard may be
// null, which on_connect_ex() treats the same as a bound guard.
async_socket_st::async_socket_st(socket_ctx_t* local, thread_wrapper_t* io, bool tunnel_ready,
                                 async_socket_sink_it* guard)
    : observer_it(3), m_io(io), m_local_ctx(local), m_guard(guard), m_connect_timer(0, io), m_tunnel_ready(tunnel_ready) {}

async_socket_st::~async_socket_st() {
    m_connect_timer.cancel();
    mark_detached();
}

// The pointer is handed out without adding a reference. The two-step cast names the base that
// supplies the reference count.
void* async_socket_st::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock_checker>*>(this));
    return nullptr;
}

void async_socket_st::report(int reason, socket_ctx_t* remote) {
    if (!m_sink) return;
    // The callback may close this socket, which clears m_sink, so the sink is kept referenced
    // until the call returns.
    auto hold = m_sink.hold();
    if (m_local_ctx && m_local_ctx->is_multi())
        m_sink->on_connect_ex(reason, this, m_io, remote);
    else
        m_sink->on_connect(reason, this, m_io);
}

// Entered by the user first and again from on_notify() once a name is resolved. The second entry
// finds m_status at 1, skips the one-time setup and goes on to the connectors. A result of pending
// means a lookup is still outstanding.
int async_socket_st::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms,
                             proxy_ctx_t* proxy) {
    if (!remote) return rc::bad_argument;
    // The flag lets this step run once, so the re-entry after a name lookup does not wrap the
    // request a second time. The real destination is the context after the relay in the remote
    // list. For a 10-character name the request takes 1 + 4 + 4 + 10 + 4 + 64 = 87 bytes.
    if (!m_tunnel_ready && m_local_ctx->is_relay_tunnel()) {
        socket_ctx_t* dest = remote->next();
        if (!dest) return rc::bad_argument;
        m_tunnel_ready = true;
        ref_auto_ptr<socket_ctx_t> clone(socket_ctx_t::clone_list(m_local_ctx.get()));
        msg_db_holder_t req(msg_db_t::new_instance(1024, nullptr, 0, 0));
        std::vector<uint32_t> values(16, 0);
        values[0] = dest->m_retries;
        tunnel_request_begin(req.get());
        tunnel_request_write(req.get(), dest->m_name, values);
        if (m_local_ctx->m_first_data) {
            msg_db_t* first = msg_db_t::duplicate(m_local_ctx->m_first_data);
            // A failed append leaves the duplicate with this method, so it has to be released
            // here.
            if (msg_db_t::append(req.get(), first) != 0) msg_db_t::release(first);
        }
        // The request goes into a clone, so the context list handed to the constructor keeps its
        // own first data.
        clone->set_first_data(req.get());
        m_local_ctx = clone;
    }
    // Tested before the sink, role and timer are set, so a refusal here leaves no half-started
    // connect behind.
    if (m_local_ctx->is_ssl() && !ssl_client_ready(m_local_ctx.get())) return rc::not_available;
    // A datagram socket that already has an inner socket is only pointed at another peer; no
    // timer, sink or connector is involved.
    if (!m_local_ctx->is_stream() && m_inner) {
        // The inner socket refuses a peer its descriptor cannot follow; the
        // old peer then stays here too.
        const int rc = m_inner->set_opt(sock_opt::peer_ctx, remote);
        if (rc == 0 && m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
        return rc;
    }
    // One-time setup. m_type stays 1 after a connect has finished or failed, so the same object
    // cannot be connected a second time.
    if (m_status != 1) {
        if (m_type) return rc::already_present;
        if (!sink) return rc::bad_argument;
        if (m_status == 2) return rc::already_present;
        m_status = 1;
        m_type = 1;
        m_remote_ctx.reset(remote);
        m_proxy_ctx.reset(proxy);
        m_sink.assign(sink);
        m_timeout = timeout_ms;
        // A time-out of 0 is due at the next tick.
        m_connect_timer.set(this, timeout_ms, 0xFFFFFFFF, true);
        clear_detached();
    }
    // With a proxy the remote name is passed on unresolved. Otherwise just a pending lookup is
    // counted and waited for; a lookup that answers at once falls through to the connectors.
    if (proxy) {
        if (m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
        if (m_proxy_ctx.get() != proxy) m_proxy_ctx.reset(proxy);
    } else if (!remote->m_resolved) {
        dns_provider_t* dns = dns_provider_t::instance();
        const int rc = dns ? dns->async_resolve(remote, this) : 9;
        if (rc == rc::pending) ++m_pending_dns;
    }
    if (m_pending_dns != 0) return rc::pending;
    connector_adaptor_t ad(this, m_io, m_io);
    const uint32_t rc = ad.connect(remote, this, m_timeout, proxy, m_connectors[0], m_connectors[1]);
    return rc == 804 ? 0 : static_cast<int>(rc);
}

// The acceptor gets this object as its sink, so its outcomes pass through on_connect_ex() before
// the user sees them. The bind result is also stored for get_opt().
int async_socket_st::listen(async_socket_sink_it* sink, int backlog) {
    if (m_local_ctx->is_ssl() && !ssl_server_ready()) return rc::not_available;
    if (m_type) return rc::already_present;
    if (!sink) return rc::bad_argument;
    if (m_status == 2) return rc::already_present;
    clear_detached();
    m_type = 2;
    m_local_ctx->m_flags |= ctx_flag_reuse;
    if (!m_sink) m_sink.assign(sink);
    m_acceptor = make_ref<acceptor_adaptor_t>(this, m_io, m_io, static_cast<async_socket_sink_it*>(this));
    const uint32_t rc = m_acceptor->listen(backlog);
    m_listen_rc = int32_t(rc);
    if (rc != 0) {
        // Clearing the role lets on_connect_ex() accept the failure and permits another listen().
        // The user hears of the failure twice, through the sink and through the return value.
        m_type = 0;
        m_status = 0;
        on_connect_ex(reason_listen_failed, this, m_io, nullptr);
        return static_cast<int>(rc);
    }
    // close() gives this pin back.
    if ((m_local_ctx->m_type & ctx_rlb) != 0) return m_rlb_container.pin();
    return 0;
}

int async_socket_st::send(msg_db_t* chain, async_socket_param_t* param) {
    if (m_status != 2 || !m_inner) return rc::not_available;
    return m_inner->send(chain, param);
}

// Needs just an inner socket, whereas send() also insists on status 2.
int async_socket_st::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!m_inner) return rc::not_available;
    return m_inner->send_post(chain, callback, param);
}

// The inner socket is released but not closed here, so close() has to close it beforehand. The
// acceptor is moved to a local first, which leaves m_acceptor empty if closing it calls back into
// this object.
void async_socket_st::drop_inner_stack() {
    m_inner.reset();
    for (auto& c : m_connectors) {
        if (c) c->close(0);
        c.reset();
    }
    if (m_acceptor) {
        ref_auto_ptr<acceptor_adaptor_t> a = std::move(m_acceptor);
        a->close(0);
    }
}

int async_socket_st::close(int reason) {
    // Dropping the inner stack and the sink may release the last outside reference, so the object
    // holds itself until the end.
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock_checker>*>(this));
    // Set before the inner socket is closed, so that on_send() and on_error() raised by that close
    // are not passed on.
    m_status = 3;
    m_connect_timer.cancel();
    if (m_inner) m_inner->close(reason);
    drop_inner_stack();
    m_rlb_container.unpin();
    m_sink.forget();
    mark_detached();
    return 0;
}

int async_socket_st::set_opt(int id, void* value) {
    if (!value) return rc::bad_argument;
    // Id 0 installs the inner socket instead of being forwarded to it.
    if (id == 0) {
        auto* s = static_cast<async_socket_it*>(value);
        if (m_inner.get() != s) m_inner.reset(s);
        return 0;
    }
    if (id == sock_opt::limit) return 0;
    if (!m_inner) return rc::not_available;
    return m_inner->set_opt(id, value);
}

// The caller must pass storage of the type that belongs to the option. Context and thread pointers
// are lent without an added reference.
int async_socket_st::get_opt(int id, void* out) {
    if (!out) return rc::bad_argument;
    switch (id) {
    case sock_opt::local_ctx:
        *static_cast<socket_ctx_t**>(out) = m_local_ctx.get();
        return 0;
    case sock_opt::remote_ctx:
        *static_cast<socket_ctx_t**>(out) = m_remote_ctx.get();
        return 0;
    case sock_opt::owner_thread:
        *static_cast<thread_wrapper_t**>(out) = m_io;
        return 0;
    case sock_opt::network_thread:
        *static_cast<thread_wrapper_t**>(out) = nullptr;
        return 0;
    case sock_opt::connector_busy:
        *static_cast<uint8_t*>(out) = connector_in_progress(false) ? 1 : 0;
        return 0;
    case sock_opt::listen_outcome:
        // Bound in listen() itself, on this thread.
        if (m_listen_rc == k_listen_none) return rc::wrong_state;
        // A failed bind is an outcome too: the call returns 0 and the error code is in result.
        static_cast<listen_outcome_t*>(out)->result = m_listen_rc;
        return 0;
    default:
        return m_inner ? m_inner->get_opt(id, out) : 9;
    }
}

void async_socket_st::on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* from,
                                     socket_ctx_t* remote, const uuid_t&) {
    on_connect_ex(reason, socket, from, remote);
}

void async_socket_st::on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock_checker>*>(this));
    // The first outcome wins. If two connectors run and one succeeds, m_status is 2 and the
    // other's report stops here; after a time-out it is 3 and a late success is ignored as well.
    if (m_status == 2 || (m_type == 1 && m_status != 1)) return;
    m_connect_timer.cancel();
    if (reason != 0) {
        m_inner.reset();
        // The pointer and the hold are taken up front, so the user callback has a live target even
        // if it calls close(), which forgets m_sink.
        ref_auto_ptr<ref_count_it> hold = m_sink.hold();
        async_socket_sink_it* user = m_sink.get();
        drop_inner_stack();
        m_status = 3;
        if (user) {
            if (m_local_ctx && m_local_ctx->is_multi())
                user->on_connect_ex(reason, this, from, remote);
            else
                user->on_connect(reason, this, m_io);
        }
        m_sink.forget();
        return;
    }
    if (socket && m_inner.get() != socket) m_inner.reset(socket);
    // On the accepting side the contexts come from the new connection, while a connecting socket
    // keeps those it was given.
    if (m_type != 1 && remote) m_remote_ctx.reset(remote);
    if (m_type != 1 && socket) {
        socket_ctx_t* l = nullptr;
        if (socket->get_opt(sock_opt::local_ctx, &l) == 0 && l) m_local_ctx.reset(l);
    }
    m_status = 2;
    if (!m_sink) return;
    // If the guard is no longer bound, the connection is closed instead of announced.
    const bool guard_ok = !m_guard || m_guard->is_bound();
    // The header names the group this connection belongs to. The group replaces the user's sink
    // here, so later events go to it; without a readable header the connection cannot be placed
    // and is closed.
    if (m_type != 1 && remote && remote->is_multi()) {
        multi_header_t h;
        if (!remote->m_multi_header || multi_header_t::read(remote->m_multi_header, h) != 0) {
            drop_inner_stack();
            m_status = 3;
            close(reason_bad_multi_header);
            return;
        }
        multi_server_t* group = multi_socket_container::attach(h, m_sink.get());
        m_sink.assign(group);
        if (guard_ok)
            group->on_connect_ex(0, this, from, remote);
        else
            close(0);
        return;
    }
    // Clients, and (as the cross-thread socket does) accepted connections.
    if (guard_ok) {
        auto hold = m_sink.hold();
        m_sink->on_connect(0, this, m_io);
    } else {
        close(0);
    }
}

// Takes over the chain and releases it on both paths, so a sink that needs the bytes after its
// callback has to keep them itself.
int async_socket_st::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* remote) {
    if (!m_sink) {
        msg_db_t::release(chain);
        return rc::not_available;
    }
    auto hold = m_sink.hold();
    m_sink->on_data_indicate(chain, this, remote);
    msg_db_t::release(chain);
    return 0;
}

void async_socket_st::on_send(int reason, async_socket_it*) {
    if ((m_status == 1 || m_status == 2) && m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_send(reason, this);
    }
}

void async_socket_st::on_error(int sys_err, int user_err, async_socket_it*) {
    if ((m_status == 1 || m_status == 2) && m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_error(sys_err, user_err, this);
    }
}

void async_socket_st::on_close(int reason, async_socket_it*) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock_checker>*>(this));
    // Released before the sink is told, so calls made from the callback no longer reach the closed
    // inner socket.
    m_inner.reset();
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(reason, this);
    }
    drop_inner_stack();
    m_sink.forget();
}

// Takes a lookup result. With two lookups outstanding the first result merely lowers the count to
// 1 and the second one acts.
void async_socket_st::on_notify(const char*, void* payload, uintptr_t) {
    auto* ctx = static_cast<socket_ctx_t*>(payload);
    --m_pending_dns;
    if (m_pending_dns == 0 && ctx && ctx->m_aux_flag3) {
        // The time-out of 0 has no effect, because m_status is 1 and the stored m_timeout is used.
        // After close() the role check in connect() turns this call away.
        connect(ctx, m_sink.get(), 0, m_proxy_ctx.get());
        return;
    }
    if (m_pending_dns == 0) {
        on_connect_ex(reason_resolve_failed, this, m_io, m_remote_ctx.get());
        mark_detached();
    }
}

// With any false, the first existing connector alone decides; with any true, one busy connector is
// enough. For an idle first and a busy second connector the answers are false and true.
bool async_socket_st::connector_in_progress(bool any) const {
    for (const auto& c : m_connectors) {
        if (!c) continue;
        if (c->in_progress()) return true;
        if (!any) return false;
    }
    return false;
}

void async_socket_st::timer_work(timer_it*) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock_checker>*>(this));
    if (m_inner) m_inner->close(reason_timeout);
    if (m_status != 1) return;
    // An attempt still under way is left to report its own outcome.
    if (connector_in_progress(true)) return;
    m_connect_timer.cancel();
    // Set before the report so that on_connect_ex() ignores a connector that finishes later.
    m_status = 3;
    report(reason_timeout, m_remote_ctx.get());
}

}  // namespace kpl
