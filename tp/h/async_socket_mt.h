// The cross-thread socket: the socket that every base-runtime thread other
// than the network thread uses. It belongs to the thread that created it
// (the owner): requests are validated there and carried to the network
// thread as messages, where the real socket stack (the inner socket) runs;
// events of the inner stack come back as messages and reach the user's sink
// on the owner thread only.
//
// Data handed to the user's on_data_indicate stays the socket's: the socket
// releases the chain after the call (a sink that keeps data duplicates it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "compat/kernel/thread_role.h"
#include "tp/h/async_socket.h"
#include "tp/h/proxy.h"
#include "tp/h/rlb_container_pin.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"
#include "tp/h/tp_util.h"

namespace kpl {

class async_connector_t;
class acceptor_adaptor_t;

class async_socket_mt : public async_socket_it,
                        public async_socket_sink_it,
                        public ref_count_t<null_lock>,
                        public timer_sink_it,
                        public observer_it,
                        public msg_queue_sink_it {
public:
    async_socket_mt(socket_ctx_t* local, thread_wrapper_t* io, thread_wrapper_t* owner, bool tunnel_ready,
                    async_socket_sink_it* guard);
    ~async_socket_mt() override;
    void* query(uint64_t iid) override;

    // ---- socket part (owner thread)
    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy) override;
    int listen(async_socket_sink_it* sink, int backlog) override;
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override;
    async_socket_sink_it* get_sink() override {
        m_owner_role.assert_current();
        return owner_sink().get();
    }
    int send_cache();
    // Forwards an option to the inner stack: on the owner thread as a
    // message (rc::pending once queued), on the network thread at once, on
    // any other thread rc::wrong_state; rc::not_available without an inner
    // stack. Options 0 and 9 are the socket's own (set_opt).
    int async_opt_set(int id, void* value);
    // The user's sink with a reference held in `hold`; safe off the owner thread.
    async_socket_sink_it* sink_snapshot(ref_auto_ptr<ref_count_it>& hold);

    // ---- owner-thread delivery operations (run by the event messages)
    void on_close_i(int reason);
    void on_send_i(int reason);
    void on_error_i(int sys_err, int user_err);
    void on_monitor_i(const char* text, uint32_t length);
    void on_data_indicate_i(msg_db_t* chain, socket_ctx_t* remote);
    void on_connect_ex_i(int reason, thread_wrapper_t* from, socket_ctx_t* remote, socket_ctx_t* local);

    // ---- sink part (network thread)
    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote) override;
    void on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* from, socket_ctx_t* remote,
                        const uuid_t& id) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* remote) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;
    bool is_bound() override { return m_has_sink.load(std::memory_order_acquire); }

    // ---- network-thread request handlers
    int connect_i(socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy);
    int listen_i(int backlog);
    int send_i(msg_db_t* chain, postpone_it* callback);
    int send_cache_i();
    int close_i(int reason);
    int set_opt_i(int id, void* value);
    int get_opt_i(int id, void* out);

    // ---- timers, name resolution, queue callback
    void timer_work(timer_it* timer) override;
    void on_notify(const char* context, void* payload, uintptr_t extra) override;
    void on_writable(int status) override;

    uint32_t status() const { return m_status.load(std::memory_order_acquire); }
    thread_wrapper_t* owner_thread() const { return m_owner_thr; }
    thread_wrapper_t* io_thread() const { return m_io_thr; }

    // Test seam (network thread): leaves what a close report that neither the
    // owner's full queue nor the thread's pending channel took leaves behind, a
    // missed close and the network thread's missed-close timer, the timer due in
    // `delay_ms` instead of the fallback's 50 minutes.
    void test_seam_missed_close_report(uint32_t delay_ms);

private:
    // The sink as the owner thread reads it, without the lock (only the owner
    // writes it).
    const sink_ptr_t& owner_sink() const VANTOR_REQUIRES(m_owner_role) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
        return m_sink;
    }

    struct cache_entry_t {
        postpone_it* callback;
        msg_db_t* chain;
    };
    // One family's connect attempt of a racing connect. `stack` is what its
    // connector offered through option 0 before the race was decided; it
    // becomes the inner socket only when this attempt wins.
    struct attempt_t {
        ref_auto_ptr<socket_ctx_t> ctx;
        ref_auto_ptr<async_connector_t> a;
        ref_auto_ptr<async_connector_t> b;
        ref_auto_ptr<async_socket_it> stack;
    };

    int connect_2(socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy);
    int start_attempt(socket_ctx_t* ctx, bool restart_fallback);
    // Stops a losing (or abandoned) attempt: its connectors and any stack it
    // offered are closed on the network thread.
    static void stop_attempt(attempt_t& at);
    // Option 0 while a racing connect is on: 0 when the caller may install
    // the stack as the inner socket, else the stack is parked or refused.
    int offer_racing_stack(async_socket_it* stack, bool& install);
    void mark_failed(socket_ctx_t* ctx);
    void restart_fallback(uint32_t ms);
    void close_inner_stack(int reason);
    void empty_cache();
    int post_to_owner(msg_it* m);
    // sock_opt::listen_outcome (owner thread).
    int listen_outcome(listen_outcome_t& out);
    void deposit_close_timer(uint32_t id, thread_wrapper_t* on);
    void deposit_close_timer(uint32_t id, thread_wrapper_t* on, uint32_t ms);
    // The close the owner never got, told to the sink (either thread).
    void deliver_undelivered_close();
    bool is_multi_for_report(socket_ctx_t* remote) const;
    void report_connect(int reason, thread_wrapper_t* thread, socket_ctx_t* remote) VANTOR_REQUIRES(m_owner_role);
    // The user's sink as an address for the log lines of either thread.
    const void* sink_address();
    // The proxy of the last proxied connect (counted), read on either thread.
    ref_auto_ptr<proxy_ctx_t> proxy_snapshot();
    // Whether the first existing connector (any = false) or either connector
    // (any = true) still has its attempt in progress. Read on the owner
    // thread under m_inner_lock, under which the network thread replaces the
    // connectors; the flag itself is atomic in the connectors that have one.
    bool connector_in_progress(bool any);

    std::atomic<uint32_t> m_type{0};
    std::atomic<uint32_t> m_status{0};
    // The outcome of the last listen request: none, queued for the network
    // thread, then 0 listening or the failure (written there).
    static constexpr int32_t k_listen_none = -1;
    static constexpr int32_t k_listen_queued = -2;
    std::atomic<int32_t> m_listen_rc{k_listen_none};
    thread_wrapper_t* m_owner_thr;
    thread_wrapper_t* m_io_thr;
    ref_auto_ptr<thread_wrapper_t> m_owner_ref;
    ref_auto_ptr<thread_wrapper_t> m_io_ref;
    // Network-side contexts and the owner's copies (get_opt reads the copies
    // on the owner thread).
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    ref_auto_ptr<socket_ctx_t> m_owner_local;
    ref_auto_ptr<socket_ctx_t> m_owner_remote;
    ref_auto_ptr<proxy_ctx_t> m_proxy_ctx;  // guarded by m_inner_lock (set on both threads)
    // The user's sink: the owner thread writes it under m_sink_lock and reads it
    // without (owner_sink()); other threads read it under the lock (sink_snapshot).
    thread_mutex_recursive m_sink_lock;
    sink_ptr_t m_sink VANTOR_GUARDED_BY(m_sink_lock);
    compat::thread_role m_owner_role;  // the owner thread's, to the analysis
    std::atomic<bool> m_has_sink{false};
    ref_auto_ptr<async_socket_it> m_inner;
    ref_auto_ptr<w_msg_queue_it> m_to_owner;
    ref_auto_ptr<w_msg_queue_it> m_to_io;
    ref_auto_ptr<acceptor_adaptor_t> m_acceptor;
    // Network thread: the thread's container of reliable server ends, pinned
    // while listening on a PKG or RLB endpoint.
    svr_container_pin_t m_rlb_container;
    ref_auto_ptr<async_connector_t> m_connectors[2];
    async_socket_param_t m_send_param;
    std::vector<cache_entry_t> m_send_cache;
    std::atomic<uint32_t> m_cache_len{0};
    timer_elem_ref_sink_t m_connect_timer;  // owner thread
    uint32_t m_connect_timeout = 0;
    int32_t m_limit = 100;
    std::atomic<bool> m_missed_onclose{false};
    // Set by the owner when its request queue was full; the owner or, once the
    // stack reports its close, the network thread takes the socket off the
    // queue's writable callbacks.
    std::atomic<bool> m_queue_blocked_sink{false};
    bool m_any_thread = false;
    uuid_t m_uid;
    uint8_t m_fwd_id[16] = {};
    bool m_tunnel_ready;
    thread_mutex_recursive m_inner_lock;
    sink_ptr_t m_guard;
    thread_mutex_recursive m_blob_lock;
    std::vector<uint8_t> m_blob;
    bool m_has_blob = false;
    int32_t m_opt_pair[2] = {0, 0};
    std::atomic<uint32_t> m_send_count{0};
    uint32_t m_recv_count = 0;
    // Chunks dropped after close: the network thread counts those it never
    // sends, the owner those that arrive after its close.
    std::atomic<int32_t> m_dropped{0};
    bool m_copy_on_send = false;
    // Racing connect over two address families (guarded by m_inner_lock).
    bool m_dns_mode = false;
    std::vector<attempt_t> m_attempts;
    std::unique_ptr<timer_elem_ref_sink_t> m_fallback_timer;
    timer_elem_t m_dns_timer;
    tick_t m_start_tick;
    ref_auto_ptr<socket_ctx_t> m_second_ctx;
    // The second family's resolved context, arrived on the network thread and
    // waiting for the fallback timer.
    ref_auto_ptr<socket_ctx_t> m_deferred_ctx;
    int32_t m_ip_pref = 1;
    bool m_connected = false;
    uint32_t m_failed = 0;
    int32_t m_first_reason = 999;
    int32_t m_opt_int = 0;
    int32_t m_opt_mark = 0;  // the value of option 33, read later on the network thread
};

}  // namespace kpl
