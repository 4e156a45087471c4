/*
 * Joins two HTTP connections, a POST leg and a GET leg, into one socket for the layer above.
 * Events from either leg come in through the sink methods; the pair reports itself connected once
 * up() holds, and a failure or close of one leg takes the other down with it. Data that arrives
 * too early waits in m_cache_db. A registry shared by the whole process finds a pair by session
 * key, uuid and side, so that a leg arriving later can be attached to it. Client pairs also own
 * connectors and can reconnect under new identifiers.
 */
#include "tp/h/http_tunnel_pair.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

namespace kpl {

namespace {
// Returned when the leg, connector or sink that a call needs is absent.
constexpr int k_missing = 6;

bool same(const uuid_t& a, const uuid_t& b) { return a.first == b.first && a.second == b.second; }
}  // namespace

// ------------------------------------------------------------ registry

http_dual_container* http_dual_container::instance() {
    static http_dual_container registry;
    return &registry;
}

// The side is part of the key, so a client pair and a server pair with the same session key and
// uuid can both be registered in one process. A second entry for the same side is refused and the
// first one stays.
int http_dual_container::add(uint64_t session_key, const uuid_t& uuid, socket_http_dual_t* pair, bool client) {
    std::lock_guard<std::mutex> g(m_lock);
    auto& list = m_map[session_key];
    for (const auto& e : list)
        if (e.client == client && same(e.uuid, uuid)) return rc::already_present;
    list.push_back({uuid, client, pair});
    return 0;
}

int http_dual_container::remove(uint64_t session_key, const uuid_t& uuid, bool client) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(session_key);
    if (it == m_map.end()) return rc::not_found;
    for (auto e = it->second.begin(); e != it->second.end(); ++e) {
        if (e->client != client || !same(e->uuid, uuid)) continue;
        it->second.erase(e);
        // An emptied list is erased with its key, so old sessions do not pile up in the map. Both
        // erasures invalidate iterators, which is why the loop is left at once.
        if (it->second.empty()) m_map.erase(it);
        return 0;
    }
    return rc::not_found;
}

socket_http_dual_t* http_dual_container::find(uint64_t session_key, const uuid_t& uuid, bool client) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(session_key);
    if (it == m_map.end()) return nullptr;
    for (const auto& e : it->second)
        if (e.client == client && same(e.uuid, uuid)) return e.pair;
    return nullptr;
}

// Counts pairs, not sessions: one key with two entries adds 2.
size_t http_dual_container::size() {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& kv : m_map) n += kv.second.size();
    return n;
}

// ------------------------------------------------------------ pair

socket_http_dual_t::socket_http_dual_t(socket_http_t* first_leg, bool sending, const uuid_t& uuid,
                                       uint64_t session_key, async_socket_sink_it* sink,
                                       async_connector_t* post_connector, async_connector_t* get_connector)
    : m_uuid(uuid), m_session_key(session_key), m_sink(sink), m_post_connector(post_connector),
      m_get_connector(get_connector), m_client(post_connector || get_connector) {
    http_dual_container::instance()->add(m_session_key, m_uuid, this, m_client);
    (sending ? m_post_socket : m_get_socket).reset(first_leg);
}

socket_http_dual_t::~socket_http_dual_t() {
    msg_db_t::release_ptr(&m_cache_db);
    drop_connectors(0);
    unregister();
}

// Safe to repeat: a session key of 0 marks the pair as no longer registered, so the destructor may
// call this after drop_legs has done so.
void socket_http_dual_t::unregister() {
    if (m_session_key == 0) return;
    http_dual_container::instance()->remove(m_session_key, m_uuid, m_client);
    m_session_key = 0;
}

// Neither answer adds a reference; the caller gets a plain pointer to this object.
void* socket_http_dual_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

// Puts a leg in its slot but does not mark it as up; that happens in on_connect_ex. Attaching the
// same leg again leaves the other leg and the done flags alone.
int socket_http_dual_t::attach(socket_http_t* leg, bool sending) {
    ref_auto_ptr<socket_http_t>& same_kind = sending ? m_post_socket : m_get_socket;
    ref_auto_ptr<socket_http_t>& other_kind = sending ? m_get_socket : m_post_socket;
    if (same_kind && same_kind.get() != leg) {
        // A client that comes back with a new leg starts the pair over.
        same_kind->close(0);
        if (other_kind) {
            other_kind->close(0);
            other_kind.reset();
        }
        m_post_done = m_get_done = false;
    }
    same_kind.reset(leg);
    return 0;
}

int socket_http_dual_t::reconnect() {
    KPL_LOG_INFO("socket_http_dual_t::connect" << kv("m_post_connector.get()", static_cast<const void*>(m_post_connector.get()))
                                               << kv("m_get_connector.get()", static_cast<const void*>(m_get_connector.get()))
                                               << log_this(this));
    // A pair whose legs or connectors were dropped cannot come back. The check precedes any
    // change, so a refused call leaves the registration and cached data as they were.
    if (!m_post_connector || !m_get_connector || !m_post_socket || !m_get_socket) return k_missing;
    // The old entry must go before the identifiers change, because remove looks it up by the
    // current key and uuid.
    unregister();
    msg_db_t::release_ptr(&m_cache_db);
    uuid_t session_id, uuid;
    create_uuid(&session_id);
    create_uuid(&uuid);
    m_session_key = session_id.first;
    m_uuid = uuid;
    for (socket_http_t* leg : {m_post_socket.get(), m_get_socket.get()}) {
        if (!leg) continue;
        // Both legs get the same new identifiers before either connects, matching the pair's own
        // new registration.
        leg->set_opt(tunnel_opt::session_id, &session_id);
        leg->set_opt(tunnel_opt::uuid, &uuid);
    }
    http_dual_container::instance()->add(m_session_key, m_uuid, this, m_client);
    // Keeps the pair alive should a connector call back and drop the last outside reference.
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    const int rv1 = m_post_connector->connect_again(m_post_socket.get());
    // The second leg is tried even if the first one failed. The first nonzero result is returned,
    // so 0 and 5 give 5.
    const int rv2 = m_get_connector->connect_again(m_get_socket.get());
    if (rv1 == 0 && rv2 == 0) return 0;
    KPL_LOG_WARNING("socket_http_dual_t::connect failed" << kv("_rv1", rv1) << kv("_rv2", rv2) << log_this(this));
    return rv1 != 0 ? rv1 : rv2;
}

void socket_http_dual_t::on_connect_ex(int reason, async_socket_it* leg, thread_wrapper_t* thread,
                                       socket_ctx_t* remote) {
    if (!m_sink) return;
    KPL_LOG_INFO("socket_http_dual_t::on_connect_ex" << kv("reason", reason) << kv("m_post_done", m_post_done)
                                                     << kv("m_get_done", m_get_done) << log_this(this));
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (reason == 0) {
        if (leg == m_post_socket.get()) m_post_done = true;
        if (leg == m_get_socket.get()) m_get_done = true;
        // One leg alone is not reported; the sink hears of success only when the pair as a whole
        // is up.
        if (!up()) return;
        auto hold = m_sink.hold();
        m_sink->on_connect_ex(0, this, thread, remote);
        // The sink is tested again because it may have closed the pair from inside on_connect_ex.
        // The member is cleared before the hand-over, so a nested call cannot deliver the same
        // chain twice.
        if (m_cache_db && m_sink) {
            msg_db_t* cached = m_cache_db;
            m_cache_db = nullptr;
            m_sink->on_data_indicate(cached, this, remote);
        }
        return;
    }
    msg_db_t::release_ptr(&m_cache_db);
    // Read before close_legs, which clears the flags. It decides whether the sink hears of a lost
    // connection or of a failed attempt to connect.
    const bool was_up = up();
    close_legs(reason);
    {
        auto hold = m_sink.hold();
        if (was_up)
            m_sink->on_close(reason, leg);
        else
            m_sink->on_connect_ex(reason, leg, thread, remote);
    }
    if (!was_up) drop_legs();
}

void socket_http_dual_t::drop_legs() {
    // The legs hold the pair as their sink: a pair that never came up lets
    // them go, so that neither keeps the other.
    m_post_socket.reset();
    m_get_socket.reset();
    // From here on, the registry no longer leads a late leg to this pair.
    unregister();
}

void socket_http_dual_t::close_legs(int reason) {
    // A leg still coming up stops its connector; a leg that is up closes
    // its connection.
    if (!m_get_done && m_get_connector) m_get_connector->close(reason);
    if (!m_post_done && m_post_connector) m_post_connector->close(reason);
    if (m_get_socket) m_get_socket->close(reason);
    if (m_post_socket) m_post_socket->close(reason);
    // Cleared last, because the tests above use the flags to tell which connectors are still at
    // work.
    m_post_done = m_get_done = false;
}

void socket_http_dual_t::drop_connectors(int reason) {
    for (auto* c : {&m_get_connector, &m_post_connector}) {
        if (!*c) continue;
        // Moved out of the member before closing, so the pair no longer refers to the connector
        // while close runs.
        ref_auto_ptr<async_connector_t> conn = std::move(*c);
        conn->close(reason);
    }
}

// Takes over the chain on each path: it is passed to the sink, joined to the cache or released.
int socket_http_dual_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* ctx) {
    if (!m_sink) {
        msg_db_t::release(chain);
        return k_missing;
    }
    if (up()) {
        auto hold = m_sink.hold();
        // Cached data goes up ahead of the new chain, which keeps the order of arrival.
        if (m_cache_db) {
            msg_db_t* cached = m_cache_db;
            m_cache_db = nullptr;
            m_sink->on_data_indicate(cached, this, ctx);
        }
        return m_sink->on_data_indicate(chain, this, ctx);
    }
    // Upload that came before the download leg: kept until the pair is up.
    if (!m_cache_db)
        m_cache_db = chain;
    else if (chain != m_cache_db && msg_db_t::append(m_cache_db, chain) != 0)
        msg_db_t::release(chain);
    return 0;
}

void socket_http_dual_t::on_send(int reason, async_socket_it*) {
    if (!m_sink) return;
    auto hold = m_sink.hold();
    // Names the pair, not the leg, since the layer above deals with a single socket.
    m_sink->on_send(reason, this);
}

// A close before the pair was up is reported as a failed connect. Reason 0 would read as success
// there, so it is replaced by closed_before_header; other reasons pass unchanged.
void socket_http_dual_t::on_close(int reason, async_socket_it* socket) {
    if (!m_sink) return;
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    const bool was_up = up();
    close_legs(reason);
    {
        auto hold = m_sink.hold();
        if (was_up)
            m_sink->on_close(reason, socket);
        else
            m_sink->on_connect_ex(reason == 0 ? tunnel_reason::closed_before_header : reason, this, nullptr, nullptr);
    }
    if (!was_up) drop_legs();
}

// Sends go over the POST leg alone. Without it the callback is released, while the chain is left
// untouched.
int socket_http_dual_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!m_post_socket) {
        if (callback) callback->release();
        return k_missing;
    }
    return m_post_socket->send_post(chain, callback, param);
}

int socket_http_dual_t::close(int reason) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    // The sink is forgotten before the legs are closed, so a close asked for by the layer above is
    // not reported back to it.
    m_sink.forget();
    // This reaches only the connectors of legs still coming up; the steps below close the
    // connectors whatever the state of their legs.
    close_legs(reason);
    if (reason == 509 && m_client) {
        // The packet client reconnects: legs, connectors and registration
        // stay for the next connect. A server pair has no next connect (the
        // client comes back under new identifiers): it lets go as for any
        // other reason.
        if (m_get_connector) m_get_connector->close(reason);
        if (m_post_connector) m_post_connector->close(reason);
        return 0;
    }
    drop_legs();
    drop_connectors(reason);
    return 0;
}

// Id 0 is accepted without effect. Otherwise the option goes to each leg present, and their
// results are not passed on.
int socket_http_dual_t::set_opt(int id, void* value) {
    if (id == 0) return 0;
    if (!m_post_socket && !m_get_socket) return k_missing;
    if (m_post_socket) m_post_socket->set_opt(id, value);
    if (m_get_socket) m_get_socket->set_opt(id, value);
    return 0;
}

// A leg answers only once it is up, with the POST leg asked first.
int socket_http_dual_t::get_opt(int id, void* out) {
    if (m_post_socket && m_post_done) return m_post_socket->get_opt(id, out);
    if (m_get_socket && m_get_done) return m_get_socket->get_opt(id, out);
    // Coming up: the pair still names the peer it is for (the legs answer
    // that without a connection).
    if (id == sock_opt::remote_ctx && m_post_socket) return m_post_socket->get_opt(id, out);
    return k_missing;
}

}  // namespace kpl
