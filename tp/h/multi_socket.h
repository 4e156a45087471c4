// Multi-sockets: several connections between the same two hosts bundled
// into one asynchronous socket. Every member connection carries a 25-byte
// group header: host id (8, big-endian), the group uid's two halves (8 + 8,
// big-endian) and the number of connections (1). The accepting side keeps
// one process-wide container of groups keyed by (host id, uid).
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/uuid.h"
#include "tp/h/async_socket.h"

namespace kpl {

struct multi_header_t {
    static constexpr uint32_t size = 25;
    uint64_t host_id = 0;
    uuid_t uid;
    uint8_t count = 0;

    // Appends the 25 bytes: 0, or the writer's status (11 no room).
    static int write(msg_db_t* chain, const multi_header_t& h);
    // A new 25-byte chain holding the header.
    static msg_db_t* make(const multi_header_t& h);
    // Reads without consuming: 0, or 507 when the chain is too short.
    static int read(const msg_db_t* chain, multi_header_t& out);
};

class multi_server_t;

class multi_socket_t : public async_socket_it, public async_socket_sink_it, public ref_count_t<null_lock_checker> {
public:
    void* query(uint64_t iid) override;

    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return rc::unsupported; }
    int listen(async_socket_sink_it*, int) override { return rc::unsupported; }
    // Round robin over the connected members: 0, or 6 when none took it.
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* remote) override;
    void on_send(int code, async_socket_it* socket) override;
    int set_opt_sink(int id, void* value) { return set_opt(id, value); }

    enum : uint32_t { member_idle = 0, member_connected = 1, member_connecting = 2 };
    uint32_t member_count() const { return static_cast<uint32_t>(m_entries.size()); }
    uint32_t member_state(uint32_t i) const { return m_entries[i].state; }
    const uuid_t& uid() const { return m_conn_uid; }
    uint64_t host_id() const { return m_host_id; }
    uint8_t conn_count() const { return m_conn_count; }
    bool pending() const { return m_pending; }

protected:
    struct entry_t {
        ref_auto_ptr<async_socket_it> socket;
        uint32_t state;
    };
    ~multi_socket_t() override = default;
    entry_t* find(async_socket_it* s);
    void apply_member_options(async_socket_it* s);

    std::vector<entry_t> m_entries;
    sink_ptr_t m_sink;
    uint64_t m_host_id = 0;
    uuid_t m_conn_uid;
    uint8_t m_conn_count = 0;
    int32_t m_rr_index = -1;
    bool m_pending = false;
    uint8_t m_app_id[16] = {};
    int32_t m_opt28 = 0;
    int32_t m_opt29 = 0;
};

class multi_client_t final : public multi_socket_t {
public:
    explicit multi_client_t(socket_ctx_t* ctx);
    ~multi_client_t() override;
    int add_socket(async_socket_it* socket);
    int connect(socket_ctx_t* ctx, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy) override {
        return do_connect(ctx, sink, timeout_ms, proxy);
    }
    // 2 without a sink or unless every member is in; else every member
    // connects to its own copy of ctx with this group as its sink.
    int do_connect(socket_ctx_t* ctx, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy);
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) override;
    void on_close(int reason, async_socket_it* socket) override;

private:
    ref_auto_ptr<socket_ctx_t> m_client_ctx;
    ref_auto_ptr<socket_ctx_t> m_connect_ctx;
    bool m_first_successful = false;
};

class multi_socket_container;

class multi_server_t final : public multi_socket_t {
public:
    multi_server_t(multi_socket_container* container, async_socket_sink_it* listener, const multi_header_t& h);
    ~multi_server_t() override;
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) override;
    void on_close(int reason, async_socket_it* socket) override;

private:
    ref_auto_ptr<multi_socket_container> m_container;
};

class multi_socket_container : public ref_count_t<null_lock_checker> {
public:
    // The process-wide container; created on first use (one thread only).
    static multi_socket_container* instance();
    // The group's server, created (and added) for the listener's sink when
    // the group is new.
    static multi_server_t* attach(const multi_header_t& h, async_socket_sink_it* listener_sink);

    int add(uint64_t host_id, const uuid_t& uid, multi_server_t* server);  // 10 when listed
    multi_server_t* find(uint64_t host_id, const uuid_t& uid);
    int remove(uint64_t host_id, const uuid_t& uid);  // 5 when not listed
    size_t host_count() const { return m_groups.size(); }
    ~multi_socket_container() override;

private:
    std::unordered_map<uint64_t, std::list<std::pair<uuid_t, multi_server_t*>>> m_groups;
};

// The machine id: a hardware address of one adapter, or 8 random bytes.
uint64_t machine_host_id();

}  // namespace kpl
