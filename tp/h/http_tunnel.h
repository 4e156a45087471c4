// HTTP tunnels over one TCP connection. socket_http_t writes (client) or
// waits for (server) one request header, answers or waits for the response
// where the mode needs one, and then passes bytes through unchanged.
// socket_http_adaptor_t sits on an accepted connection and decides by its
// first eight bytes whether the client speaks a tunnel request at all.
//
// Modes: 0 server; 1 client CONNECT; 2 client GET (download leg); 3 client
// POST (upload leg, reported connected as soon as its header is handed on).
//
// Threads: both live on the thread of the asynchronous socket above them
// (the network thread for accepted connections) and take no locks.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/http_tunnel_header.h"

namespace kpl {

namespace tunnel_opt {
inline constexpr int session_id = 30;  // set: 16 bytes
inline constexpr int uuid = 31;        // set: 16 bytes
}  // namespace tunnel_opt

// Reasons of tunnel reports.
namespace tunnel_reason {
inline constexpr int bad_header = 15;
inline constexpr int header_timeout = 16;
inline constexpr int joined_pair = 26;
inline constexpr int closed_before_header = 505;
inline constexpr int unsupported = 999;
}  // namespace tunnel_reason

class socket_http_t final : public async_socket_it,
                            public async_socket_sink_it,
                            public ref_count_t<null_lock>,
                            public timer_sink_it {
public:
    static constexpr uint32_t header_timeout_ms = 60000;

    socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote, uint32_t mode,
                  const uuid_t& uuid, const uuid_t& session_id);
    ~socket_http_t() override;
    void* query(uint64_t iid) override;

    // async_socket_it
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int) override { return 999; }
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // async_socket_sink_it (the connection below)
    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
    void on_connect_ex(int reason, async_socket_it* connection, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* connection, socket_ctx_t* ctx) override;
    void on_send(int reason, async_socket_it*) override;
    void on_close(int reason, async_socket_it* socket) override;

    void timer_work(timer_it* timer) override;

    uint32_t mode() const { return m_mode; }
    bool header_done() const { return m_header_done; }
    const uuid_t& uuid() const { return m_uuid; }
    const uuid_t& session_id() const { return m_session_id; }

private:
    int flush_header(async_socket_param_t* param);
    // A GET (sending) or POST (receiving) leg on the server side becomes a
    // leg of the client's pair, made when this is its first leg.
    void join_pair(bool sending);
    void fail(int reason);
    void report_connect(int reason);

    ref_auto_ptr<async_socket_it> m_conn;
    sink_ptr_t m_sink;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    std::string m_buffer;
    bool m_header_done = false;
    timer_elem_t m_timer;
    bool m_timer_armed = false;
    uint32_t m_mode;
    http_header_info_t m_header;
    msg_db_t* m_pending = nullptr;
    uuid_t m_uuid;
    uuid_t m_session_id;
};

// The sink of an accepted connection on an HTTP_ADAPTOR listener.
class socket_http_adaptor_t final : public async_socket_sink_it,
                                    public ref_count_t<null_lock>,
                                    public timer_sink_it {
public:
    static constexpr uint32_t first_bytes_timeout_ms = 60000;

    // holder: the asynchronous socket that gets the tunnel as its I/O object
    // when the client turns out to speak a tunnel request.
    socket_http_adaptor_t(async_socket_sink_it* sink, socket_ctx_t* local, async_socket_it* holder);
    ~socket_http_adaptor_t() override;
    void* query(uint64_t iid) override;

    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
    void on_connect_ex(int reason, async_socket_it* connection, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* connection, socket_ctx_t* ctx) override;
    void on_send(int, async_socket_it*) override {}
    void on_close(int reason, async_socket_it* connection) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void timer_work(timer_it* timer) override;

private:
    ref_auto_ptr<async_socket_it> m_conn;
    sink_ptr_t m_sink;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    timer_elem_t m_timer;
    msg_db_t* m_collected = nullptr;
    ref_auto_ptr<async_socket_it> m_holder;
};

}  // namespace kpl
