/*
 * Carries a two-way stream over connections that open with an HTTP header. socket_http_t sends or
 * awaits that header, reports the connection to its sink once the exchange is far enough, and
 * afterwards passes data through unchanged. On the accepting side socket_http_adaptor_t collects
 * the first bytes, decides whether they start a tunnel request, and replays them to a new tunnel
 * or to the plain sink. A client using GET and POST has one connection for each direction, and the
 * server joins the two in a socket_http_dual_t found by session id and uuid. Callbacks that may
 * drop the last reference to an object first take one on it.
 */
#include "tp/h/http_tunnel.h"

#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/result.h"
#include "tp/h/http_tunnel_pair.h"
#include "tp/h/pkg_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

namespace kpl {

namespace {
constexpr int k_no_connection = 6;

std::string id_text(const uuid_t& id) {
    std::string s;
    return uuid_t::to_string(id, s);
}

// Copies the text into a new block that the caller owns; null if no block could be made. The bytes
// are written by hand, so commit is needed to count them as readable.
msg_db_t* block_of(const std::string& text) {
    msg_db_t* m = msg_db_t::new_instance(static_cast<uint32_t>(text.size()), nullptr, 0, 0);
    if (!m) return nullptr;
    std::memcpy(m->write_pos, text.data(), text.size());
    msg_db_t::commit(m, static_cast<uint32_t>(text.size()));
    return m;
}
}  // namespace

// The mode decides who speaks first: 0 is the accepting side, which waits for a request, while 1,
// 2 and 3 open with CONNECT, GET and POST. An accepted GET or POST leg changes from 0 to 3 or 2 in
// join_pair.
socket_http_t::socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote, uint32_t mode,
                             const uuid_t& uuid, const uuid_t& session_id)
    : m_sink(sink), m_local_ctx(local), m_remote_ctx(remote), m_mode(mode), m_uuid(uuid), m_session_id(session_id) {
    KPL_LOG_INFO("socket_http_t::socket_http_t()" << kv("sink", static_cast<const void*>(sink)) << kv("mode", mode)
                                                  << kv("uid", id_text(uuid)) << kv("sessionid", id_text(session_id))
                                                  << log_this(this));
}

socket_http_t::~socket_http_t() {
    KPL_LOG_INFO("socket_http_t::~socket_http_t()" << kv("m_mode", m_mode) << log_this(this));
    m_timer.cancel();
    msg_db_t::release_ptr(&m_pending);
}

void* socket_http_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

// The sink is given this tunnel as its connection, not the socket underneath, so that later sends
// pass through send_post and stay behind the header.
void socket_http_t::report_connect(int reason) {
    if (!m_sink) return;
    auto hold = m_sink.hold();
    m_sink->on_connect_ex(reason, this, nullptr, m_remote_ctx.get());
}

// Ends the attempt and reports it as a failed connect. The connection is moved out of m_conn
// before it is closed, so a close that calls back into on_close finds nothing left to close.
void socket_http_t::fail(int reason) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    m_timer.cancel();
    if (m_conn) {
        ref_auto_ptr<async_socket_it> c = std::move(m_conn);
        c->close(reason);
    }
    report_connect(reason);
}

void socket_http_t::on_connect_ex(int reason, async_socket_it* connection, thread_wrapper_t*, socket_ctx_t* remote) {
    KPL_LOG_INFO("socket_http_t::on_connect_ex" << kv("reason", reason)
                                                << kv("socket", static_cast<const void*>(connection))
                                                << kv("m_mode", m_mode) << log_this(this));
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    // Limits the wait for the peer's header. Mode 3 needs no limit because a POST leg awaits no
    // answer.
    if (m_mode != 3 && !m_timer_armed) {
        m_timer_armed = m_timer.set(this, header_timeout_ms, 1, true) == 0;
    }
    if (connection != m_conn.get()) m_conn.reset(connection);
    if (remote && !m_remote_ctx) m_remote_ctx.reset(remote);
    if (reason != 0) {
        report_connect(reason);
        return;
    }
    std::string header;
    switch (m_mode) {
    case 1: {
        // CONNECT names the context behind the head if there is one: with a chain of P then D the
        // request asks for D, and with D alone it also asks for D.
        socket_ctx_t* dest = m_remote_ctx ? m_remote_ctx->next() : nullptr;
        if (!dest) dest = m_remote_ctx.get();
        header = http_connect_request(dest ? dest->m_host : std::string(), dest ? dest->m_port.load() : 0, m_uuid);
        break;
    }
    case 2:
        header = http_get_request(m_remote_ctx ? m_remote_ctx->m_host : std::string(), m_uuid, m_session_id);
        break;
    case 3:
        header = http_post_request(m_remote_ctx ? m_remote_ctx->m_host : std::string(), m_uuid, m_session_id);
        break;
    default:
        return;  // the server waits for the client's request
    }
    // Indexed by m_mode. Only 1 to 3 get here, since the default case has returned, so the first
    // slot is just a filler.
    static const char* const k_generated[] = {"", "socket_http_t::on_connect_ex generate CONNECT HTTP header ",
                                              "socket_http_t::on_connect_ex generate GET HTTP header ",
                                              "socket_http_t::on_connect_ex generate POSTHTTP header "};
    KPL_LOG_INFO(k_generated[m_mode] << header << log_this(this));
    msg_db_t::release_ptr(&m_pending);
    m_pending = block_of(header);
    flush_header(nullptr);
    // A POST leg counts as connected as soon as its header is on the way. Modes 1 and 2 report
    // only after the response has been decoded in on_data_indicate.
    if (m_mode == 3) report_connect(0);
}

// Sends what is left of the header; 0 means that nothing is outstanding. m_send_len goes in as the
// full length and comes back as the part taken: if 120 of 200 bytes went out, 120 are skipped and
// 80 wait for on_send. On any result other than would_block the block is released.
int socket_http_t::flush_header(async_socket_param_t* param) {
    if (!m_pending) return 0;
    if (!m_conn) return rc::not_available;
    async_socket_param_t p;
    p.m_send_len = msg_db_t::length(m_pending);
    const int r = m_conn->send_post(m_pending, nullptr, &p);
    if (r == rc::would_block) {
        msg_db_t::skip(m_pending, p.m_send_len);
        // Tells the caller of send_post that none of its own bytes were taken, so it must offer
        // the same data again.
        if (param) param->m_send_len = 0;
        return rc::would_block;
    }
    msg_db_t::release_ptr(&m_pending);
    return r;
}

// Data never overtakes the header: while part of it is pending, the chain is not passed on. The
// callback is released on each path that does not hand it to the connection.
int socket_http_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!m_conn) {
        if (callback) callback->release();
        return k_no_connection;
    }
    if (m_pending) {
        const int r = flush_header(param);
        if (r != 0) {
            if (callback) callback->release();
            return r;
        }
    }
    if (!chain) {
        if (callback) callback->release();
        return rc::would_block;
    }
    return m_conn->send_post(chain, callback, param);
}

int socket_http_t::close(int reason) {
    m_timer.cancel();
    m_timer_armed = false;
    // With this reason the received bytes and the header flag are reset as well, so the next
    // incoming data is read as a header again.
    if (reason == 509) {
        m_buffer.clear();
        m_header_done = false;
    }
    if (!m_conn) return rc::not_available;
    ref_auto_ptr<async_socket_it> c = std::move(m_conn);
    return c->close(reason);
}

int socket_http_t::set_opt(int id, void* value) {
    if (id == tunnel_opt::session_id || id == tunnel_opt::uuid) {
        if (!value) return rc::bad_argument;
        // The value must point to at least 16 bytes. Both ids stay in the tunnel and are not
        // passed to the connection.
        std::memcpy(id == tunnel_opt::uuid ? &m_uuid : &m_session_id, value, 16);
        return 0;
    }
    if (id == 0) return 0;  // the connection reports itself through on_connect_ex
    return m_conn ? m_conn->set_opt(id, value) : k_no_connection;
}

// Asks the connection as soon as there is one. The context handed out before that is lent without
// a reference of its own, so it is good only as long as the tunnel holds it.
int socket_http_t::get_opt(int id, void* out) {
    if (m_conn) return m_conn->get_opt(id, out);
    // Before its connection is made a client tunnel still names the peer it
    // is for, so that a socket racing several addresses can keep it with
    // its attempt.
    if (id == sock_opt::remote_ctx && out && m_remote_ctx) {
        *static_cast<socket_ctx_t**>(out) = m_remote_ctx.get();
        return 0;
    }
    return k_no_connection;
}

// Takes over the chain on every path, either releasing it or passing it to the sink. Until the
// header is complete the bytes gather in m_buffer, as a header may arrive in several pieces.
int socket_http_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* ctx) {
    if (!m_sink) {
        msg_db_t::release(chain);
        if (m_conn) m_conn->close(2);
        return k_no_connection;
    }
    if (m_header_done) {
        auto hold = m_sink.hold();
        return m_sink->on_data_indicate(chain, this, ctx);
    }
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    for (msg_db_t* n = chain; n; n = n->next) m_buffer.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
    msg_db_t::release(chain);
    // Zero means the header has not ended yet; otherwise it is the offset just behind the blank
    // line. With a 120-byte header and 150 bytes buffered, end is 120 and the last 30 bytes are
    // stream data.
    const size_t end = http_header_end(m_buffer);
    if (end == 0) {
        if (m_buffer.size() > http_tunnel_max_header) fail(tunnel_reason::bad_header);
        return 0;
    }
    const std::string header = m_buffer.substr(0, end);
    KPL_LOG_INFO("socket_http_t::on_data_indicate" << kv("_http_header", header) << kv("pos", end - 4)
                                                   << kv("_length", m_buffer.size()) << log_this(this));
    m_header_done = true;
    m_timer.cancel();
    m_timer_armed = false;
    if (decode_http_header(header, m_header) != 0) {
        KPL_LOG_ERROR("socket_http_t::on_data_indicate decode header failed" << kv("rv", 15) << log_this(this));
        fail(tunnel_reason::bad_header);
        return 0;
    }
    // The ids from the header replace the tunnel's own. This has to come before join_pair, which
    // looks for the other leg by them.
    m_uuid = m_header.uuid;
    m_session_id = m_header.session_id;
    if (m_mode == 0) {
        if (m_header.kind == http_kind_get || m_header.kind == http_kind_post) {
            join_pair(m_header.kind == http_kind_get);
        } else if (m_header.kind == http_kind_connect) {
            m_pending = block_of(http_ok_response(m_uuid, uuid_t{}));
            // would_block is no failure here: the rest of the answer stays in m_pending and
            // on_send continues it.
            if (const int r = flush_header(nullptr); r != 0 && r != rc::would_block) {
                fail(tunnel_reason::bad_header);
                return 0;
            }
        } else {
            fail(tunnel_reason::bad_header);  // a response to a server
            return 0;
        }
    } else if (m_header.kind != http_kind_response) {
        fail(tunnel_reason::bad_header);  // a request to a client
        return 0;
    }
    // For a GET or POST leg join_pair has already made the pair the sink, so this report goes to
    // the pair and not to the socket above.
    report_connect(0);
    // Bytes that came in behind the header belong to the stream and follow the connect report. The
    // sink is tested again because it may have let go during that report.
    if (m_buffer.size() > end && m_sink) {
        msg_db_t* rest = block_of(m_buffer.substr(end));
        m_buffer.clear();
        auto hold = m_sink.hold();
        if (rest) m_sink->on_data_indicate(rest, this, ctx);
    }
    m_buffer.clear();
    return 0;
}

// Ties an accepted leg to its pair. The first leg to arrive creates the pair, which takes over the
// present sink and becomes the connection of the socket above; the second is attached to it,
// whichever of GET and POST comes first.
void socket_http_t::join_pair(bool sending) {
    // The server sends on a GET leg and receives on a POST leg.
    m_mode = sending ? 3 : 2;
    KPL_LOG_INFO("socket_http_t::on_data_indicate get the mode" << kv("m_mode", m_mode) << log_this(this));
    const uint64_t key = m_session_id.first;
    socket_http_dual_t* pair = http_dual_container::instance()->find(key, m_uuid);
    ref_auto_ptr<socket_http_dual_t> made;
    if (pair) {
        pair->attach(this, sending);
        // The accepted connection joined an existing pair and brings no
        // connection of its own: the socket above lets go of it.
        if (auto* above = dynamic_cast<async_socket_it*>(m_sink.get())) {
            // Option 0 replaces the connection of the socket above, and with null that socket
            // loses it. This reference keeps the socket valid until the steps below are done.
            ref_auto_ptr<async_socket_it> keep(above);
            above->set_opt(0, nullptr);
            // Under a packet server socket that packet socket has no
            // connection to serve either: the connection's own socket lets
            // go of it, and it closes without a report.
            if (auto* pkg = dynamic_cast<pkg_t*>(above)) {
                // Fetched before the sink is cleared, since afterwards the packet socket could no
                // longer name it.
                ref_auto_ptr<async_socket_it> top(dynamic_cast<async_socket_it*>(pkg->get_sink()));
                pkg->set_sink(nullptr);
                if (top) top->set_opt(0, nullptr);
                pkg->close(0);
            }
        }
    } else {
        made = make_ref<socket_http_dual_t>(this, sending, m_uuid, key, m_sink.get());
        if (auto* above = dynamic_cast<async_socket_it*>(m_sink.get()))
            above->set_opt(0, static_cast<async_socket_it*>(made.get()));
        pair = made.get();
    }
    // Only the GET leg is answered here; this matches the client, whose POST leg reports itself
    // connected without waiting for a response.
    if (sending) {
        m_pending = block_of(http_ok_response(m_uuid, m_session_id));
        flush_header(nullptr);
    }
    // Comes last because the code above still needs the old sink to reach the socket above.
    m_sink.assign(pair);
}

void socket_http_t::on_send(int reason, async_socket_it*) {
    // The connection can take data again, but the rest of the header goes first; the sink hears of
    // it only once the header is out.
    if (m_pending && flush_header(nullptr) == rc::would_block) return;
    if (!m_sink) return;
    auto hold = m_sink.hold();
    m_sink->on_send(reason, this);
}

void socket_http_t::on_close(int reason, async_socket_it* socket) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    m_timer.cancel();
    if (m_conn) {
        ref_auto_ptr<async_socket_it> c = std::move(m_conn);
        c->close(reason);
    }
    if (!m_sink) return;
    auto hold = m_sink.hold();
    // A sink that has been told of the connection gets on_close; one still waiting for the header
    // gets a failed connect. Reason 0 would read as success there, so it is replaced by
    // closed_before_header.
    if (m_mode == 3 || m_header_done)
        m_sink->on_close(reason, socket);
    else
        m_sink->on_connect_ex(reason == 0 ? tunnel_reason::closed_before_header : reason, this, nullptr, nullptr);
}

void socket_http_t::timer_work(timer_it*) {
    KPL_LOG_WARNING("socket_http_t::timer_work could not get header in time, close it" << log_this(this));
    m_timer_armed = false;
    fail(tunnel_reason::header_timeout);
}

// ------------------------------------------------------------ adaptor

socket_http_adaptor_t::socket_http_adaptor_t(async_socket_sink_it* sink, socket_ctx_t* local, async_socket_it* holder)
    : m_sink(sink), m_local_ctx(local), m_holder(holder) {}

socket_http_adaptor_t::~socket_http_adaptor_t() {
    m_timer.cancel();
    msg_db_t::release_ptr(&m_collected);
}

void* socket_http_adaptor_t::query(uint64_t iid) {
    if (iid == iid_identity || iid == iid_ref_count)
        return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

// A failure is passed on at once. A success is held back and only starts the timer, because who
// will serve the connection is not known until its first bytes have been examined.
void socket_http_adaptor_t::on_connect_ex(int reason, async_socket_it* connection, thread_wrapper_t* thread,
                                          socket_ctx_t* remote) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (reason != 0) {
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_connect_ex(reason, connection, thread, remote);
        }
        m_conn.reset();
        m_sink.forget();
        return;
    }
    m_timer.set(this, first_bytes_timeout_ms, 1, true);
    m_remote_ctx.reset(remote);
    m_conn.reset(connection);
}

int socket_http_adaptor_t::on_data_indicate(msg_db_t* chain, async_socket_it* connection, socket_ctx_t* ctx) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (!m_conn && connection) m_conn.reset(connection);
    if (!chain) {
        if (m_conn) m_conn->close(3);
        return 3;
    }
    if (!m_collected) {
        m_collected = chain;
    } else if (msg_db_t::append(m_collected, chain) != 0) {
        msg_db_t::release(chain);
    }
    // The check reads from a single pointer, so the collected pieces are first joined into one
    // contiguous block; the old chain is then released.
    msg_db_t* flat = msg_db_t::compact(m_collected);
    msg_db_t::release(m_collected);
    m_collected = flat;
    const uint32_t n = m_collected ? msg_db_t::length(m_collected) : 0;
    // 0 asks for more bytes, 1 is a tunnel request, and any other value means a plain connection.
    const int verdict = m_collected ? sniff_tunnel_request(m_collected->read_pos, n) : 0;
    if (verdict == 0) return 0;
    m_timer.cancel();
    // Moved to a local so that the adaptor's own on_close, timer and options no longer reach the
    // connection after the hand-over.
    ref_auto_ptr<async_socket_it> conn = std::move(m_conn);
    async_socket_sink_it* target = m_sink.get();
    ref_auto_ptr<ref_count_it> target_hold = m_sink.hold();
    ref_auto_ptr<socket_http_t> tunnel;
    if (verdict == 1) {
        tunnel = make_ref<socket_http_t>(m_sink.get(), m_local_ctx.get(), m_remote_ctx.get(), 0, uuid_t{}, uuid_t{});
        if (conn) conn->set_sink(tunnel.get());
        if (m_holder) m_holder->set_opt(0, static_cast<async_socket_it*>(tunnel.get()));
        // Has to run before the collected bytes are replayed: it gives the tunnel its connection,
        // which it needs to answer or to close, and starts its header timer.
        tunnel->on_connect_ex(0, conn.get(), nullptr, ctx ? ctx : m_remote_ctx.get());
        target = tunnel.get();
    } else {
        if (conn) conn->set_sink(m_sink.get());
        // The plain sink gets the connect report that was held back, ahead of its first data.
        if (target) target->on_connect_ex(0, conn.get(), nullptr, ctx ? ctx : m_remote_ctx.get());
    }
    msg_db_t* all = m_collected;
    // The block now belongs to the target, so the member is cleared before the call or the
    // destructor would release it a second time.
    m_collected = nullptr;
    if (target && all)
        target->on_data_indicate(all, conn.get(), ctx);
    else
        msg_db_t::release(all);
    m_sink.forget();
    m_holder.reset();
    return 0;
}

void socket_http_adaptor_t::on_close(int reason, async_socket_it* connection) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    m_timer.cancel();
    if (m_conn) {
        ref_auto_ptr<async_socket_it> c = std::move(m_conn);
        c->close(reason);
    }
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(reason, connection);
    }
    m_sink.forget();
}

// 999 is the answer while no connection is held, which is the case before the connect and again
// after the hand-over.
int socket_http_adaptor_t::set_opt(int id, void* value) { return m_conn ? m_conn->set_opt(id, value) : 999; }
int socket_http_adaptor_t::get_opt(int id, void* out) { return m_conn ? m_conn->get_opt(id, out) : 999; }

// No verdict was reached in time, so the connection is closed and the sink is told. The sink is
// tested after the close: if that close comes back through on_close, the report has been made
// there and the sink forgotten, so it is not told twice.
void socket_http_adaptor_t::timer_work(timer_it*) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (m_conn) {
        ref_auto_ptr<async_socket_it> c = std::move(m_conn);
        c->close(tunnel_reason::header_timeout);
    }
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(tunnel_reason::header_timeout, nullptr);
    }
    m_sink.forget();
}

}  // namespace kpl
