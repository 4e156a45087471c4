/*
 * Presents a group of member sockets to the layer above as one connection. A client builds a
 * header from a host id, a connection uid and a member count, connects its members in parallel and
 * reports the first success as the connection's own. A server is found or created by that header
 * through the container and collects the members reported to it. Sends rotate over the connected
 * members, while data and state changes come up as member callbacks and reach a single sink with
 * the group as sender. Client sockets must all be added before do_connect.
 */
#include "tp/h/multi_socket.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include <cstring>
#include <mutex>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/sys_info.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/net_adaptors.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

// ------------------------------------------------------------- header

int multi_header_t::write(msg_db_t* chain, const multi_header_t& h) {
    // The fields take 8 + 16 + 1 = 25 bytes, and read takes them back in this order, so the two
    // must change together.
    byte_writer_t w(chain);
    w.write_u64(h.host_id).write_u64(h.uid.first).write_u64(h.uid.second).write_u8(h.count);
    return static_cast<int>(w.status);
}

msg_db_t* multi_header_t::make(const multi_header_t& h) {
    msg_db_t* c = msg_db_t::new_instance(size, nullptr, 0, 0);
    if (c && write(c, h) != 0) msg_db_t::release_ptr(&c);
    return c;
}

int multi_header_t::read(const msg_db_t* chain, multi_header_t& out) {
    if (!chain) return 507;
    // Read from a duplicate so that the caller's chain stays unread.
    msg_db_holder_t copy(msg_db_t::duplicate(chain));
    byte_reader_t r(copy.get());
    r.read_u64(out.host_id).read_u64(out.uid.first).read_u64(out.uid.second).read_u8(out.count);
    return r.status == 0 ? 0 : 507;
}

// Picks one of the non-zero MAC values at random, so on a host with several adapters two calls can
// give different ids. With three valid adapters, util_rand() % 3 selects index 0, 1 or 2. Keep the
// result if it has to stay the same, as the client does in m_host_id.
uint64_t machine_host_id() {
    net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
    uint64_t id = 0;
    const uint32_t n = net_adaptors_t::valid_mac_count(list);
    if (n > 0) id = net_adaptors_t::get_valid_mac_value(list, util_rand() % n);
    net_adaptors_t::free_list(list);
    if (id == 0) {
        uuid_t u;
        create_uuid(&u);
        id = u.second;
        std::string text;
        KPL_LOG_INFO("multi_client_t::multi_client_t MAC address is empty, generate one "
                     << kv("_uid", uuid_t::to_string(u, text)));
    }
    return id;
}

// ------------------------------------------------------------- base

void* multi_socket_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(this);
    return nullptr;
}

// The result points into m_entries and becomes invalid when the vector grows, shrinks or is
// swapped out, so do not keep it across a call to the sink.
multi_socket_t::entry_t* multi_socket_t::find(async_socket_it* s) {
    for (auto& e : m_entries)
        if (e.socket.get() == s) return &e;
    return nullptr;
}

// Replays the buffer sizes recorded by set_opt on a member that has come up. The number travels in
// the pointer value itself, and a recorded 0 counts as not set.
void multi_socket_t::apply_member_options(async_socket_it* s) {
    if (!s) return;
    if (m_opt29) s->set_opt(sock_opt::receive_buffer, reinterpret_cast<void*>(static_cast<intptr_t>(m_opt29)));
    if (m_opt28) s->set_opt(sock_opt::send_buffer, reinterpret_cast<void*>(static_cast<intptr_t>(m_opt28)));
}

// The search starts one past the member tried last and makes at most one full turn: with three
// members and m_rr_index 0 the order is 1, 2, 0. A member that is not connected or returns
// non-zero is passed over. The result 6 means that no member took the chain.
int multi_socket_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    const int32_t n = static_cast<int32_t>(m_entries.size());
    if (n == 0) return 6;
    int32_t i = m_rr_index;
    for (int32_t k = 0; k < n; ++k) {
        i = (i + 1) % n;
        m_rr_index = i;
        if (m_entries[i].state == member_connected && m_entries[i].socket->send_post(chain, callback, param) == 0)
            return 0;
    }
    return 6;
}

int multi_socket_t::close(int reason) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    // Emptying m_entries first means that a callback made from inside a member's close cannot
    // disturb this loop. The local vector is destroyed before self, so the member references go
    // while the group still exists.
    std::vector<entry_t> members;
    members.swap(m_entries);
    for (auto& e : members)
        if (e.state != member_idle) e.socket->close(reason);
    m_sink.forget();
    return 0;
}

// Members present now get the option directly, and ids 28 and 29 are also recorded for members
// that come up later. Those two carry a number in the pointer, while id 21 points to 16 bytes. The
// members' own results are not passed on.
int multi_socket_t::set_opt(int id, void* value) {
    for (auto& e : m_entries) e.socket->set_opt(id, value);
    if (id == 28) m_opt28 = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    if (id == 29) m_opt29 = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    if (id == 21 && value) std::memcpy(m_app_id, value, 16);
    return 0;
}

int multi_socket_t::get_opt(int id, void* out) {
    if (m_entries.empty()) return rc::bad_argument;
    for (auto& e : m_entries)
        if (e.state == member_connected) return e.socket->get_opt(id, out);
    return 6;
}

int multi_socket_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* remote) {
    if (!m_sink) {
        m_pending = true;
        return 0;
    }
    auto hold = m_sink.hold();
    m_sink->on_data_indicate(chain, this, remote);
    return 0;
}

// After telling the sink, brings the member's state in line with the code. A broken member goes
// back to connecting, so send_post skips it until 0 or reason_pkg_restored arrives.
void multi_socket_t::on_send(int code, async_socket_it* socket) {
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_send(code, this);
    } else {
        m_pending = true;
    }
    // Looked up after the sink call, because that call may close the group and empty m_entries.
    entry_t* e = find(socket);
    if (!e) return;
    if (code == reason_pkg_restored) apply_member_options(socket);
    if (code == reason_pkg_restored || code == 0) {
        e->state = member_connected;
        m_pending = false;
    } else if (code == reason_pkg_broken) {
        e->state = member_connecting;
    }
}

// ------------------------------------------------------------- client

multi_client_t::multi_client_t(socket_ctx_t* ctx) : m_client_ctx(ctx) {
    if (!ctx) return;
    // The count is cut to the header's single byte: 3 stays 3, but 258 becomes 2. It is then both
    // the limit in add_socket and the exact number do_connect expects.
    m_conn_count = static_cast<uint8_t>(ctx->m_multi_count & 0xFF);
    m_host_id = machine_host_id();
    create_uuid(&m_conn_uid);
    m_entries.reserve(m_conn_count);
    multi_header_t h{m_host_id, m_conn_uid, m_conn_count};
    msg_db_holder_t c(multi_header_t::make(h));
    ctx->set_multi_header(c.get());
    std::memcpy(m_app_id, &m_conn_uid, 16);
}

multi_client_t::~multi_client_t() = default;

int multi_client_t::add_socket(async_socket_it* socket) {
    if (!socket || m_entries.size() >= m_conn_count) return rc::bad_argument;
    m_entries.push_back({ref_auto_ptr<async_socket_it>(socket), member_idle});
    return 0;
}

int multi_client_t::do_connect(socket_ctx_t* ctx, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy) {
    if (!sink || m_entries.size() != m_conn_count) return rc::bad_argument;
    m_sink.assign(sink);
    for (auto& e : m_entries) {
        ref_auto_ptr<socket_ctx_t> c(socket_ctx_t::clone_list(ctx));
        // Each member's outcome arrives through on_connect.
        static_cast<void>(e.socket->connect(c.get(), this, timeout_ms, proxy));
        e.state = member_connecting;
    }
    m_connect_ctx.reset(ctx);
    return 0;
}

// With three members that succeed, fail and succeed in turn, the sink sees on_connect(0), then
// reason_multi_member_failed, then reason_multi_member_up followed by reason_multi_all_done. A
// failure before any success stays silent unless it is the last outcome, in which case on_connect
// carries its reason.
void multi_client_t::on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) {
    KPL_LOG_INFO("multi_client_t::on_connect_ex" << kv("reason", reason) << kv("socket", static_cast<const void*>(socket))
                                                 << kv("remote_ctx", static_cast<const void*>(remote))
                                                 << kv("from_thr", static_cast<const void*>(from))
                                                 << kv("m_first_successful", m_first_successful));
    entry_t* me = find(socket);
    if (me) me->state = reason == 0 ? member_connected : member_idle;
    // The reporting member is judged by reason and skipped in the loop, so these flags combine its
    // result with the states of the others.
    bool all_done = true, all_failed = reason != 0;
    for (auto& e : m_entries) {
        if (&e == me) continue;
        if (e.state == member_connecting) all_done = false;
        if (e.state == member_connected) all_failed = false;
    }
    if (!m_sink || !me) return;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    auto hold = m_sink.hold();
    if (reason == 0) {
        if (m_first_successful)
            m_sink->on_send(reason_multi_member_up, this);
        else {
            m_first_successful = true;
            m_sink->on_connect(0, this, from);
        }
    }
    // The callback above may have closed the group, which forgets the sink, so it is tested again.
    if (!m_sink) {
        KPL_LOG_WARNING("multi_client_t::on_connect_ex has no sink to notify");
        return;
    }
    if (reason == 0) apply_member_options(socket);
    if (all_done) {
        if (all_failed) {
            KPL_LOG_WARNING("multi_client_t::on_connect_ex all failed");
            m_sink->on_connect(reason, this, from);
        } else {
            KPL_LOG_INFO("multi_client_t::on_connect_ex all done ");
            m_sink->on_send(reason_multi_all_done, this);
        }
    } else if (reason != 0 && m_first_successful) {
        m_sink->on_send(reason_multi_member_failed, this);
    }
}

// The entry is marked idle but kept. Members still connecting count as alive, so the sink gets
// on_close only once each entry is idle.
void multi_client_t::on_close(int reason, async_socket_it* socket) {
    if (entry_t* e = find(socket)) e->state = member_idle;
    if (!m_sink) return;
    bool any = false;
    for (auto& e : m_entries) any = any || e.state != member_idle;
    auto hold = m_sink.hold();
    if (any)
        m_sink->on_send(reason_multi_member_closed, this);
    else
        m_sink->on_close(reason, this);
}

// ------------------------------------------------------------- server

multi_server_t::multi_server_t(multi_socket_container* container, async_socket_sink_it* listener,
                               const multi_header_t& h)
    : m_container(container) {
    m_host_id = h.host_id;
    m_conn_uid = h.uid;
    m_conn_count = h.count;
    m_entries.reserve(2u * h.count);
    m_sink.assign(listener);
    std::memcpy(m_app_id, &m_conn_uid, 16);
}

// The container holds a raw pointer to this server, so without this removal find could return a
// destroyed object.
multi_server_t::~multi_server_t() {
    if (m_container) m_container->remove(m_host_id, m_conn_uid);
}

// With a count of 3 the sink sees on_connect, reason_multi_member_up and reason_multi_all_done.
// With a count of 1 it sees on_connect alone. A group that has lost all its members reports
// on_connect again for the next one.
void multi_server_t::on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t*) {
    if (reason != 0 || !socket) return;
    const bool first = m_entries.empty();
    m_entries.push_back({ref_auto_ptr<async_socket_it>(socket), member_connected});
    apply_member_options(socket);
    if (!m_sink) {
        std::string text;
        KPL_LOG_WARNING("multi_server_t::on_connect_ex already has been unbind with upper, do nothing"
                        << kv("m_app_id", uuid_t::to_string(m_conn_uid, text)));
        return;
    }
    auto hold = m_sink.hold();
    if (first)
        m_sink->on_connect(0, this, from);
    else
        m_sink->on_send(m_entries.size() == m_conn_count ? reason_multi_all_done : reason_multi_member_up, this);
}

void multi_server_t::on_close(int reason, async_socket_it* socket) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_it*>(this));
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->socket.get() == socket) {
            // This reference keeps the socket alive past the erase. Erasing before the close means
            // that a nested on_close no longer finds the entry.
            ref_auto_ptr<async_socket_it> s = it->socket;
            m_entries.erase(it);
            s->close(reason);
            break;
        }
    // An erase can leave the index past the end: index 2 with two members left returns to 0, and
    // send_post then tries member 1 first.
    if (m_rr_index >= static_cast<int32_t>(m_entries.size())) m_rr_index = 0;
    if (!m_sink) {
        std::string text;
        KPL_LOG_WARNING("multi_server_t::on_close already has been unbind with upper, do nothing"
                        << kv("m_app_id", uuid_t::to_string(m_conn_uid, text)));
        return;
    }
    auto hold = m_sink.hold();
    if (m_entries.empty())
        m_sink->on_close(reason, this);
    else
        m_sink->on_send(reason_multi_member_closed, this);
}

// ------------------------------------------------------------- container

namespace {
// Guards the g_container pointer and not m_groups, which add, find and remove use without taking
// it.
std::mutex g_container_lock;
multi_socket_container* g_container = nullptr;
}  // namespace

multi_socket_container* multi_socket_container::instance() {
    std::lock_guard<std::mutex> g(g_container_lock);
    if (!g_container) g_container = new multi_socket_container();
    return g_container;
}

multi_socket_container::~multi_socket_container() {
    std::lock_guard<std::mutex> g(g_container_lock);
    if (g_container == this) g_container = nullptr;
}

// Members whose headers share a host id and uid meet here: the first call creates the server and
// later ones get the same object. The listener sink matters only on creation.
multi_server_t* multi_socket_container::attach(const multi_header_t& h, async_socket_sink_it* listener_sink) {
    multi_socket_container* c = instance();
    if (multi_server_t* s = c->find(h.host_id, h.uid)) return s;
    auto* s = new multi_server_t(c, listener_sink, h);
    c->add(h.host_id, h.uid, s);
    return s;
}

int multi_socket_container::add(uint64_t host_id, const uuid_t& uid, multi_server_t* server) {
    auto& l = m_groups[host_id];
    for (auto& p : l)
        if (p.first.first == uid.first && p.first.second == uid.second) return rc::already_present;
    l.emplace_back(uid, server);
    return 0;
}

multi_server_t* multi_socket_container::find(uint64_t host_id, const uuid_t& uid) {
    auto it = m_groups.find(host_id);
    if (it == m_groups.end()) return nullptr;
    for (auto& p : it->second)
        if (p.first.first == uid.first && p.first.second == uid.second) return p.second;
    return nullptr;
}

int multi_socket_container::remove(uint64_t host_id, const uuid_t& uid) {
    auto it = m_groups.find(host_id);
    if (it == m_groups.end()) return rc::not_found;
    for (auto p = it->second.begin(); p != it->second.end(); ++p)
        if (p->first.first == uid.first && p->first.second == uid.second) {
            it->second.erase(p);
            // Dropping an emptied group keeps host ids without servers out of the map. The
            // iterators are invalid after these erases, so the method returns at once.
            if (it->second.empty()) m_groups.erase(it);
            return 0;
        }
    return rc::not_found;
}

}  // namespace kpl
