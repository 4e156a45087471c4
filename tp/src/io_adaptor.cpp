#include "tp/h/io_adaptor.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/uuid.h"
#include "tp/h/acceptor.h"
#include "tp/h/async_socket_mt.h"
#include "tp/h/async_socket_st.h"
#include "tp/h/connector.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/ssl_socket.h"
#include "tp/h/curl_connector.h"
#include "tp/h/http_tunnel.h"
#include "tp/h/http_tunnel_pair.h"
#include "tp/h/pkg_client_socket.h"
#include "tp/h/pkg_server_socket.h"

namespace kpl {

io_adaptor_t::io_adaptor_t(async_socket_it* socket, thread_wrapper_t* io, thread_wrapper_t* owner)
    : m_socket(socket), m_io(io), m_owner(owner) {}

io_adaptor_t::~io_adaptor_t() = default;

uint32_t connector_adaptor_t::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t, proxy_ctx_t* proxy,
                                      ref_auto_ptr<async_connector_t>& first, ref_auto_ptr<async_connector_t>& second) {
    if (!remote) return rc::bad_argument;
    socket_ctx_t* local = remote->m_aux_ref.get();
    if (!local && m_socket) m_socket->get_opt(sock_opt::local_ctx, &local);
    if (!local) return rc::bad_argument;
    KPL_LOG_INFO("connector_adaptor_t::connect " << kv("local_ctx", pii(local)) << kv("remote_ctx", remote->to_stream())
                                                 << log_this(this));
    first.reset();
    second.reset();
    if (proxy && local->is_stream()) local->m_type |= ctx_curl;
    auto make_connector = [&]() -> ref_auto_ptr<async_connector_t> {
        if ((local->m_type & ctx_curl) == ctx_curl && local->is_ssl()) return make_ref<curl_ssl_connector_t>(proxy);
        if ((local->m_type & ctx_curl) == ctx_curl) return make_ref<curl_connector_t>(proxy);
        if (local->is_ssl()) return make_ref<ssl_connector_t>();
        if (local->is_stream()) return make_ref<tcp_connector_t>();
        return make_ref<udp_connector_t>();
    };
    first = make_connector();
    // A dual tunnel's second leg goes through a connector of the same kind.
    const bool dual = (local->m_type & ctx_httpdt) == ctx_httpdt;
    if (dual && local->is_stream()) second = make_connector();
    io_repo_t* repo = m_io ? m_io->io_engine() : nullptr;
    const bool single = !dual && (local->m_type & ctx_httpt) == ctx_httpt;
    ref_auto_ptr<pkg_cli_t> pkg;
    if (local->m_type & ctx_pkg) {
        // The packet client socket sits on the connector (or on the tunnel
        // the connector fills); it reconnects through it.
        uint32_t mode = 0;
        if ((local->m_type & ctx_multi) == ctx_multi) mode |= pkg_mode::multi;
        if ((local->m_type & ctx_rlb) == ctx_rlb) mode |= pkg_mode::rlb;
        pkg = make_ref<pkg_cli_t>(mode, m_io);
        pkg->set_sink(sink);
        m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(pkg.get()));
        m_socket = pkg;
        sink = pkg.get();
    }
    if (dual) return connect_dual(remote, local, sink, repo, first, second, pkg.get());
    if (single) return connect_single_tunnel(remote, local, sink, repo, first, pkg.get());
    if (pkg) {
        const ref_auto_ptr<async_connector_t>& conn = first;
        pkg_cli_t* raw = pkg.get();
        ref_auto_ptr<socket_ctx_t> keep_remote(remote), keep_local(local);
        pkg->set_transport(
            [conn, raw, repo, keep_remote, keep_local] {
                return conn->connect(raw, raw, repo, keep_remote.get(), keep_local.get());
            },
            [conn](int reason) { conn->close(reason); }, [conn] { return conn->in_progress(); });
        return static_cast<uint32_t>(first->connect(pkg.get(), pkg.get(), repo, remote, local));
    }
    return static_cast<uint32_t>(first->connect(sink, m_socket.get(), repo, remote, local));
}

uint32_t connector_adaptor_t::connect_single_tunnel(socket_ctx_t* remote, socket_ctx_t* local,
                                                   async_socket_sink_it* sink, io_repo_t* repo,
                                                   const ref_auto_ptr<async_connector_t>& first, pkg_cli_t* pkg) {
    // One CONNECT tunnel: the connector fills the tunnel socket, which
    // reports the connection once the gateway has answered 200.
    uuid_t id;
    create_uuid(&id);
    auto tunnel = make_ref<socket_http_t>(sink, local, remote, 1, id, uuid_t{});
    m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(tunnel.get()));
    if (pkg) {
        // A packet client reconnects through the same tunnel: closed with
        // 509 it is back before its header exchange, and the connector
        // fills it again with the arguments of its last connect.
        const ref_auto_ptr<async_connector_t>& conn = first;
        const ref_auto_ptr<socket_http_t>& keep_tunnel = tunnel;
        pkg->set_transport([conn, keep_tunnel] { return conn->connect_again(keep_tunnel.get()); },
                           [conn](int reason) { conn->close(reason); }, [conn] { return conn->in_progress(); });
    }
    return static_cast<uint32_t>(first->connect(tunnel.get(), tunnel.get(), repo, remote, local));
}

uint32_t connector_adaptor_t::connect_dual(socket_ctx_t* remote, socket_ctx_t* local, async_socket_sink_it* sink,
                                          io_repo_t* repo, const ref_auto_ptr<async_connector_t>& first,
                                          const ref_auto_ptr<async_connector_t>& second, pkg_cli_t* pkg) {
    if (!second) return rc::system_failed;
    // The POST leg (A) sends, the GET leg (B) receives; the pair reports
    // the connection when both are up. The second connector carries A.
    uuid_t uuid, session;
    create_uuid(&uuid);
    create_uuid(&session);
    auto post_leg = make_ref<socket_http_t>(sink, local, remote, 3, uuid, session);
    auto get_leg = make_ref<socket_http_t>(sink, local, remote, 2, uuid, session);
    auto pair = make_ref<socket_http_dual_t>(post_leg.get(), true, uuid, session.first, sink, second.get(), first.get());
    post_leg->set_sink(pair.get());
    get_leg->set_sink(pair.get());
    pair->attach(get_leg.get(), false);
    m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(pair.get()));
    if (pkg) {
        // The pair is the packet client's connector: a reconnect closes it
        // with 509 (which lets its user go) and connects both legs again
        // under new identifiers, reporting to the packet client once more.
        const ref_auto_ptr<socket_http_dual_t>& keep_pair = pair;
        pkg_cli_t* raw = pkg;
        pkg->set_transport(
            [keep_pair, raw] {
                keep_pair->set_sink(raw);
                return keep_pair->reconnect();
            },
            [keep_pair](int reason) { keep_pair->close(reason); },
            [first, second] { return first->in_progress() || second->in_progress(); });
    }
    const int a = second->connect(post_leg.get(), post_leg.get(), repo, remote, local);
    const int b = first->connect(get_leg.get(), get_leg.get(), repo, remote, local);
    return static_cast<uint32_t>(a + b);
}

acceptor_adaptor_t::acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* io, thread_wrapper_t* owner,
                                       async_socket_sink_it* parent)
    : io_adaptor_t(socket, io, owner), m_parent(parent) {}

acceptor_adaptor_t::~acceptor_adaptor_t() = default;

void* acceptor_adaptor_t::query(uint64_t iid) {
    if (iid == iid_identity || iid == iid_ref_count)
        return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

uint32_t acceptor_adaptor_t::listen(int backlog) {
    socket_ctx_t* local = nullptr;
    if (!m_socket || m_socket->get_opt(sock_opt::local_ctx, &local) != 0 || !local) return rc::bad_argument;
    if (!m_io || !m_io->on_own_thread()) return rc::wrong_state;
    io_repo_t* repo = m_io->io_engine();
    ref_auto_ptr<async_acceptor_t> acc;
    if (local->is_ssl())
        acc = make_ref<ssl_acceptor_t>(local, repo, static_cast<async_socket_sink_it*>(this), m_io);
    else if (local->is_stream())
        acc = make_ref<tcp_acceptor_t>(local, repo, static_cast<async_socket_sink_it*>(this), m_io);
    else
        acc = make_ref<udp_acceptor_t>(local, repo, static_cast<async_socket_sink_it*>(this), m_io);
    m_acceptor = acc;
    m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(acc.get()));
    return static_cast<uint32_t>(acc->listen(static_cast<async_socket_sink_it*>(this), backlog));
}

int acceptor_adaptor_t::close(int reason) {
    m_socket.reset();
    m_parent.forget();
    if (m_acceptor) {
        ref_auto_ptr<async_acceptor_t> a = std::move(m_acceptor);
        a->close(reason);
    }
    return 0;
}

int acceptor_adaptor_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    msg_db_t::release(chain);
    return rc::system_failed;
}

void acceptor_adaptor_t::on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t* thread, socket_ctx_t* peer) {
    if (!m_socket) return;
    if (!io) {
        if (reason != 608 && m_parent) {
            auto hold = m_parent.hold();
            m_parent->on_connect_ex(reason, nullptr, thread, peer);
        }
        return;
    }
    if (thread_mgr_t* mgr = thread_mgr_t::instance(); mgr && !mgr->current_wrapper() && m_io) mgr->set_current(m_io);
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    socket_ctx_t* ctx = nullptr;
    m_socket->get_opt(sock_opt::local_ctx, &ctx);
    ref_auto_ptr<ref_count_it> user_hold;
    async_socket_sink_it* user = nullptr;
    if (auto* mt = dynamic_cast<async_socket_mt*>(m_socket.get()))
        user = mt->sink_snapshot(user_hold);
    else
        user = m_socket->get_sink();
    // The listening socket was closed by its owner meanwhile: nobody would
    // take the peer, and a socket built for it would hold its stack for good.
    if (!user) {
        io->close(0);
        return;
    }
    ref_auto_ptr<async_socket_it> fresh;
    async_socket_sink_it* fresh_sink = nullptr;
    if (m_io == m_owner) {
        auto* s = new async_socket_st(ctx, m_io, true, m_parent.get());
        fresh.reset(s);
        fresh_sink = s;
    } else {
        auto* s = new async_socket_mt(ctx, m_io, m_owner, true, m_parent.get());
        fresh.reset(s);
        fresh_sink = s;
    }
    fresh->set_sink(user);
    fresh->set_opt(sock_opt::inner_socket, io);
    const uint32_t type = ctx ? ctx->m_type : 0;
    // With the packet protocol a packet server socket sits under the new
    // socket; the owner hears of the connection once it has accepted the
    // client's connect request. `above` is the sink of the next layer down,
    // `holder` the object that takes that layer as its I/O object.
    async_socket_sink_it* above = fresh_sink;
    async_socket_it* holder = fresh.get();
    ref_auto_ptr<pkg_svr_t> pkg;
    if (type & ctx_pkg) {
        pkg = make_ref<pkg_svr_t>((type & ctx_rlb) == ctx_rlb ? pkg_mode::rlb : 0, m_io);
        pkg->set_sink(fresh_sink);
        fresh->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(pkg.get()));
        above = pkg.get();
        holder = pkg.get();
    }
    if ((type & ctx_http_adaptor) == ctx_http_adaptor) {
        // The first bytes decide whether the client speaks a tunnel request;
        // either way the connection (or the tunnel over it) ends under
        // `above`.
        auto sniffer = make_ref<socket_http_adaptor_t>(above, ctx, holder);
        io->set_sink(sniffer.get());
        sniffer->on_connect_ex(0, io, m_io, peer);
        return;
    }
    if ((type & ctx_httpt) == ctx_httpt) {
        // A tunnel end: the owner hears of the connection once the request
        // header has been answered (with PKG, once the packet server socket
        // above the tunnel has accepted the connect request).
        auto tunnel = make_ref<socket_http_t>(above, ctx, peer, 0, uuid_t{}, uuid_t{});
        holder->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(tunnel.get()));
        io->set_sink(tunnel.get());
        tunnel->on_connect_ex(0, io, m_io, peer);
        return;
    }
    if (pkg) {
        pkg->set_opt(pkg_opt::lower, io);
        io->set_sink(pkg.get());
        pkg->on_connect_ex(0, io, m_io, peer);
        return;
    }
    io->set_sink(fresh_sink);
    fresh_sink->on_connect_ex(0, io, m_io, peer);
}

}  // namespace kpl
