// The same-thread socket: what a caller on the network thread gets. Same
// interface as the cross-thread socket, but it calls its inner stack and its
// user sink directly. It resolves names through the DNS provider without
// racing two address families.
#pragma once

#include <cstdint>

#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/proxy.h"
#include "tp/h/rlb_container_pin.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

class async_connector_t;
class acceptor_adaptor_t;

class async_socket_st : public async_socket_it,
                        public async_socket_sink_it,
                        public ref_count_t<null_lock_checker>,
                        public timer_sink_it,
                        public observer_it {
public:
    async_socket_st(socket_ctx_t* local, thread_wrapper_t* io, bool tunnel_ready, async_socket_sink_it* guard);
    ~async_socket_st() override;
    void* query(uint64_t iid) override;

    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy) override;
    int listen(async_socket_sink_it* sink, int backlog) override;
    int send(msg_db_t* chain, async_socket_param_t* param) override;
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) override;
    // A packet socket's handshake outcome: reported as on_connect_ex (a
    // refused handshake comes without a socket).
    void on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote,
                        const uuid_t& id) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* remote) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, async_socket_it* socket) override;
    bool is_bound() override { return static_cast<bool>(m_sink); }

    void timer_work(timer_it* timer) override;
    void on_notify(const char* context, void* payload, uintptr_t extra) override;

private:
    void drop_inner_stack();
    void report(int reason, socket_ctx_t* remote);
    // Whether the first existing connector (any = false) or either connector
    // (any = true) still has its attempt in progress.
    bool connector_in_progress(bool any) const;

    uint32_t m_type = 0;
    // The outcome of the last listen: 0 listening, else the failure.
    static constexpr int32_t k_listen_none = -1;
    int32_t m_listen_rc = k_listen_none;
    uint32_t m_status = 0;
    thread_wrapper_t* m_io;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    ref_auto_ptr<proxy_ctx_t> m_proxy_ctx;
    sink_ptr_t m_sink;
    ref_auto_ptr<async_socket_it> m_inner;
    ref_auto_ptr<acceptor_adaptor_t> m_acceptor;
    // The thread's container of reliable server ends, pinned while listening
    // on a PKG or RLB endpoint.
    svr_container_pin_t m_rlb_container;
    ref_auto_ptr<async_connector_t> m_connectors[2];
    sink_ptr_t m_guard;
    timer_elem_ref_sink_t m_connect_timer;
    uint32_t m_timeout = 0;
    int32_t m_pending_dns = 0;
    bool m_tunnel_ready;
};

}  // namespace kpl
