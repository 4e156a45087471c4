// The asynchronous socket interface of the transport library, its callback
// interface, the one-shot send callback, the send parameter record, the sink
// holder, connection ids, the per-link statistics record and the socket
// factory.
//
// Every layer of a socket stack is an async_socket_it towards the layer above
// and an async_socket_sink_it towards the layer below. Results are small
// integers (0 success); see the socket classes for the codes.
#pragma once

#include <cstdint>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/uuid.h"

namespace kpl {

struct msg_db_t;
class socket_ctx_t;
class proxy_ctx_t;
class thread_wrapper_t;
class async_socket_sink_it;

// Reasons passed to the sink callbacks and to close.
enum : int {
    reason_timeout = 16,
    reason_listen_failed = 501,
    reason_io_closed = 502,
    reason_accept_failed = 503,
    reason_resolve_failed = 504,
    reason_bad_multi_header = 507,
    reason_pkg_broken = 509,
    reason_pkg_restored = 510,
    reason_close_undelivered = 516,
    reason_multi_member_up = 520,
    reason_multi_member_failed = 521,
    reason_multi_member_closed = 522,
    reason_multi_all_done = 523,
    reason_attempt_abandoned = 526,
    reason_local_replaced = 610,
    reason_proxy_auth_pending = 804,
    reason_family_failed = 999,
};

// The one-shot send callback: invoke when a layer takes the data, then
// release; a layer that drops the data only releases.
class postpone_it {
public:
    virtual void invoke(msg_db_t* chain) = 0;
    virtual void release() = 0;
    virtual ~postpone_it() = default;
};

struct async_socket_param_t {
    uint32_t m_send_len = 0;  // in: chain length; out of a partial send: bytes written
};

class async_socket_it : public virtual ref_count_it {
public:
    // Drops one reference when counted, else deletes the object at once.
    virtual void release_or_delete() {
        if (ref_count() > 0)
            release();
        else
            on_final_release();
    }
    // Answers 0, rc::pending (the result follows as on_connect), or a failure.
    [[nodiscard]] virtual int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms,
                                      proxy_ctx_t* proxy) = 0;
    [[nodiscard]] virtual int listen(async_socket_sink_it* sink, int backlog) = 0;
    // Who owns the chain afterwards depends on the answer.
    [[nodiscard]] virtual int send(msg_db_t* chain, async_socket_param_t* param) {
        return send_post(chain, nullptr, param);
    }
    [[nodiscard]] virtual int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) = 0;
    virtual int close(int reason) = 0;
    virtual int set_opt(int id, void* value) = 0;
    virtual int get_opt(int id, void* out) = 0;
    virtual void set_sink(async_socket_sink_it* sink) = 0;
    virtual async_socket_sink_it* get_sink() = 0;
    ~async_socket_it() override = default;
};

class async_socket_sink_it : public virtual queriable_it {
public:
    virtual void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) = 0;
    virtual void on_connect_ex(int, async_socket_it*, thread_wrapper_t*, socket_ctx_t*) {}
    virtual void on_connect_exx(int, async_socket_it*, thread_wrapper_t*, socket_ctx_t*, const uuid_t&) {}
    // 3 asks the sender to stop delivering; the sink owns the chain.
    virtual int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* remote) = 0;
    virtual void on_send(int reason, async_socket_it* socket) = 0;
    virtual void on_close(int reason, async_socket_it* socket) = 0;
    // Logs a WARNING record.
    virtual void on_error(int sys_err, int user_err, async_socket_it* socket);
    virtual int set_opt(int, void*) { return 0; }
    virtual int get_opt(int, void*) { return 0; }
    virtual int on_monitor(const char*, uint32_t) { return 0; }
    virtual bool is_bound() { return true; }
    ~async_socket_sink_it() override = default;
};

// A sink base for sinks that act on on_connect_ex only (the reading of the
// library's upper layers): on_connect forwards with a null context, so a
// sink written against either reading sees every connect.
class async_socket_sink_fwd_t : public async_socket_sink_it {
public:
    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
};

// A sink held as raw pointer plus its retained count part.
class sink_ptr_t {
public:
    sink_ptr_t() = default;
    explicit sink_ptr_t(async_socket_sink_it* sink) { assign(sink); }
    ~sink_ptr_t() { forget(); }
    sink_ptr_t(const sink_ptr_t&) = delete;
    sink_ptr_t& operator=(const sink_ptr_t&) = delete;

    // Nothing for the same sink; else releases the old count part and keeps
    // the new sink with its count part retained.
    void assign(async_socket_sink_it* sink);
    // Releases the count part (the raw pointer stays).
    void reset();
    // Clears both words.
    void forget();
    async_socket_sink_it* get() const { return sink_; }
    async_socket_sink_it* operator->() const { return sink_; }
    explicit operator bool() const { return sink_ != nullptr; }
    // A counted reference for the length of a call.
    ref_auto_ptr<ref_count_it> hold() const { return ref_auto_ptr<ref_count_it>(ref_); }

private:
    async_socket_sink_it* sink_ = nullptr;
    ref_count_it* ref_ = nullptr;
};

// A connection's 128-bit id.
using conn_id_t = uuid_t;
// Reads the 8-4-4-4-12 text form: 0, or -1 (both halves 0 for a short text).
int conn_id_parse(conn_id_t& out, const char* text);

// Per-link statistics embedded by the descriptor objects.
struct link_stat_t {
    uint64_t counter1 = 0;
    uint64_t counter2 = 0;
    int32_t event_count = 0;
    uint32_t last_foreign = 0;
    uint64_t counter3 = 0;
    uint64_t counter4 = 0;
    int32_t mark1 = -1;  // last descriptor
    int32_t mark2 = -1;  // previous descriptor
    uint64_t counter5 = 0;
    uint8_t flag = 0;
    uint8_t enabled = 0;
    uint32_t stamp = 0;

    static link_stat_t& reset(link_stat_t& s);
};

// The record filled by get_opt 39 / 40: 32-bit fields at bytes 0, 4, 40,
// 44, 48 and 52.
struct link_stat_report_t {
    uint32_t sent;
    uint32_t received;
    uint8_t pad[32];
    int32_t last_fd;
    int32_t prev_fd;
    uint32_t total_sent;
    uint32_t total_received;
};
static_assert(sizeof(link_stat_report_t) == 56);

class socket_factory {
public:
    // A new socket (count 0) for the local context, on the network thread
    // (created on first use as "tarn.network") or the given one; null for a
    // null context or a network thread that is not a select loop.
    static async_socket_it* create(socket_ctx_t* local, thread_wrapper_t* io = nullptr);
    static async_socket_it* listen_url(const char* url, async_socket_sink_it* sink, int backlog,
                                       thread_wrapper_t* io = nullptr);
    static async_socket_it* connect_url(const char* remote, async_socket_sink_it* sink, uint32_t timeout_ms,
                                        proxy_ctx_t* proxy, const char* local = nullptr,
                                        thread_wrapper_t* io = nullptr);
    // The network thread, created on first use; null when it cannot be.
    static thread_wrapper_t* network_thread();
};

}  // namespace kpl
