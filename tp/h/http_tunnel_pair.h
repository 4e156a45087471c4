// Dual HTTP tunnels: socket_http_dual_t joins two tunnel legs into one
// asynchronous socket that is reported only when both legs are up. On the
// client side the legs are its POST upload and its GET download, each over
// a connection of its own; on the server side the two accepted legs of one
// client find each other through a process-wide registry keyed by the
// identifiers in their request headers.
//
// Legs are named by what this side does on them: the sending leg is the
// client's POST and the server's accepted GET (the server answers on it),
// the receiving leg the client's GET and the server's accepted POST. Data that arrives before the pair is complete is kept and handed
// on right after the connect report.
//
// Threads: a pair and its legs live on the network thread; the registry has
// its own lock and hands pairs out without a reference, to be used on that
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/uuid.h"
#include "tp/h/async_socket.h"
#include "tp/h/connector.h"
#include "tp/h/http_tunnel.h"

namespace kpl {

class socket_http_dual_t;

class http_dual_container {
public:
    // The registry of the process, made on first use and kept.
    static http_dual_container* instance();

    // Client and server pairs are kept apart: an accepted leg only ever
    // finds a server pair, never the pair of a client in the same process
    // that sent it.
    // 0 added, 10 already there.
    int add(uint64_t session_key, const uuid_t& uuid, socket_http_dual_t* pair, bool client = false);
    // 0 removed, 5 no such entry.
    int remove(uint64_t session_key, const uuid_t& uuid, bool client = false);
    socket_http_dual_t* find(uint64_t session_key, const uuid_t& uuid, bool client = false);
    size_t size();

private:
    struct entry_t {
        uuid_t uuid;
        bool client;
        socket_http_dual_t* pair;
    };
    std::mutex m_lock;
    std::map<uint64_t, std::vector<entry_t>> m_map;
};

class socket_http_dual_t final : public async_socket_it, public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    // A pair over its first leg, registered under its identifiers. The
    // client side passes the connectors of its two legs (the server side
    // none); each may be null.
    socket_http_dual_t(socket_http_t* first_leg, bool sending, const uuid_t& uuid, uint64_t session_key,
                       async_socket_sink_it* sink, async_connector_t* post_connector = nullptr,
                       async_connector_t* get_connector = nullptr);
    ~socket_http_dual_t() override;
    void* query(uint64_t iid) override;

    // Makes leg the pair's leg of that kind; a leg of that kind already
    // there is closed, and so is the other kind's (a client that comes back
    // with a new leg starts the pair over). 0.
    int attach(socket_http_t* leg, bool sending);

    // Connects both legs again under two new identifiers (re-registered):
    // each connector with its own stored sink, repository and contexts and
    // its leg as the socket to fill. 6 without both connectors; otherwise
    // the first non-zero connector result (sending before receiving).
    int reconnect();

    // async_socket_it
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int) override { return 999; }
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // async_socket_sink_it (the legs)
    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int reason, async_socket_it* leg, thread_wrapper_t* thread, socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* leg, socket_ctx_t* ctx) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;

    bool up() const { return m_post_done && m_get_done; }

private:
    void close_legs(int reason);
    void drop_legs();
    void drop_connectors(int reason);
    void unregister();

    ref_auto_ptr<socket_http_t> m_post_socket;  // sending leg
    bool m_post_done = false;
    ref_auto_ptr<socket_http_t> m_get_socket;  // receiving leg
    bool m_get_done = false;
    uuid_t m_uuid;
    uint64_t m_session_key;
    msg_db_t* m_cache_db = nullptr;
    sink_ptr_t m_sink;
    ref_auto_ptr<async_connector_t> m_post_connector;
    ref_auto_ptr<async_connector_t> m_get_connector;
    bool m_client;  // made with connectors: the client side of a pair
};

}  // namespace kpl
