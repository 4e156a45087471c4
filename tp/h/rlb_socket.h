// The reliable datagram layer: makes the data of one packet-protocol
// connection reliable and ordered. Every send becomes a DATA packet with a
// 16-bit sequence number kept in a send buffer until acknowledged; received
// DATA packets are acknowledged, reordered and delivered once each.
//
// Datagram mode (over UDP): per-packet resends at min(max interval,
// sends × rto + 100) ms, selective acknowledgement ranges (a packet they
// show overtaken by three later ones is sent again at once, once per loss),
// a resend budget per 10 ms tick, a dead-link rule (60 sends of one packet break the link;
// the fourth break without progress ends it with 517). A packet the sender
// gave up (send limit) is skipped by the receiver once a newer packet proves
// it, or once the packet after the gap has waited send limit × the maximum
// resend interval; skipped numbers count as lost.
// Stream mode (over TCP): cumulative acknowledgements, nothing resent while
// the transport lives; after a reconnect everything unacknowledged is sent
// again from the oldest; a packet unacknowledged for 30 s breaks the link.
// A send limit of 0 passes data through unchanged.
//
// rlb_cli_t survives a broken link by making its client packet socket
// reconnect; rlb_svr_t is registered under its channel id in the thread's
// server socket container so that a returning client finds it again.
//
// Threads: an object lives on its connection's thread (the lower socket's
// events, the application's calls and both timers run there); no locks. The
// server socket container is per thread (thread-local).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/rlb_packets.h"
#include "tp/h/rlb_metrics.h"
#include "tp/h/rlb_window.h"

namespace kpl {

struct msg_db_t;
class socket_ctx_t;
class channel_slots_t;
class thread_wrapper_t;

namespace rlb_code {
constexpr int ok = 0;
constexpr int missing = 2;
constexpr int no_room = 3;
constexpr int duplicate = 4;
constexpr int no_lower = 9;
constexpr int would_block = 11;
constexpr int busy = 12;
constexpr int pending = 17;
constexpr int taken = 19;        // the layer took the chain and keeps it
constexpr int refused = 20;
constexpr int broken = 509;
constexpr int restored = 510;
constexpr int unblocked = 511;
constexpr int dead = 517;
constexpr int retry_storm = 519;
constexpr int protocol = 524;
constexpr int unsupported = 999;
}  // namespace rlb_code

// Counters of one reliable connection.
struct rlb_stats_t {
    uint32_t max_sends_seen = 0;
    uint32_t packets_sent = 0;
    uint32_t resends = 0;
    uint32_t duplicates = 0;
    uint32_t packets_received = 0;
    uint32_t reconnects = 0;
    uint32_t skipped = 0;  // receive numbers given up as lost
};

// distance(a, b): b − a, one less when the run wraps past 65535.
uint16_t rlb_distance(uint16_t a, uint16_t b);
// Largest power of two not above `requested`, clamped to 16..4096.
uint32_t rlb_capacity(uint32_t requested);

class rlb_t : public async_socket_it,
              public async_socket_sink_it,
              public timer_sink_it,
              public ref_count_t<null_lock> {
public:
    // The packet codecs of the layer (rlb_packets.h) under the layer's name.
    using rlb_pkg_t = kpl::rlb_pkg_t;
    using rlb_ack_t = kpl::rlb_ack_t;
    using rlb_ack_ext_t = kpl::rlb_ack_ext_t;
    using rlb_data_t = kpl::rlb_data_t;
    using rlb_data_ext_t = kpl::rlb_data_ext_t;

    static constexpr uint32_t tick_ms = 10;
    static constexpr uint32_t dead_sends = 60;
    static constexpr uint32_t stream_stall_ms = 30000;
    // Later transmissions that must have arrived before a held packet is
    // taken as lost (a packet overtaken by fewer is taken as reordered).
    static constexpr uint32_t reorder_margin = 3;

    rlb_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit, bool is_client,
          thread_wrapper_t* thread);
    ~rlb_t() override;
    void* query(uint64_t iid) override;

    // ---- the application's view
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return rlb_code::unsupported; }
    int listen(async_socket_sink_it*, int) override { return rlb_code::unsupported; }
    // 19 taken (the layer owns the chain); 11 the send buffer is full
    // (m_send_len 0); 17 a packet is still pending; 2, 9.
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override {
        m_user.assign(sink);
        m_metrics.note_user(sink);
    }
    async_socket_sink_it* get_sink() override { return m_user.get(); }

    // ---- the lower socket's view
    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
    void on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* ctx,
                        const uuid_t& uid) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* ctx) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;

    void timer_work(timer_it* timer) override;

    void set_ext(bool on);
    bool ext() const { return m_ext_mode; }
    // The buffers the peer granted in the handshake (its receive buffer
    // bounds this end's send buffer, its send buffer this end's receive
    // buffer): sizing on connect takes at most these.
    void bound_buffers(uint32_t send_cap, uint32_t receive_cap) {
        m_send_bound = send_cap;
        m_receive_bound = receive_cap;
    }

    // ---- state, for tests and diagnostics
    const rlb_stats_t& stats() const { return m_stats; }
    uint32_t rto_ms() const { return m_rto_ms; }
    uint32_t max_resend_interval() const { return m_max_resend_ms; }
    uint32_t send_capacity() const { return static_cast<uint32_t>(m_snd.size()); }
    uint32_t receive_capacity() const { return static_cast<uint32_t>(m_rcv.size()); }
    uint32_t in_flight() const { return m_snd_used; }
    // Packets allowed in flight (datagram mode; stream mode: the capacity).
    uint32_t send_window() const;
    uint16_t next_seq() const { return m_next_seq; }
    uint16_t next_deliver() const { return m_next_deliver; }
    bool datagram_mode() const { return m_datagram; }
    uint32_t channel_id() const { return m_channel_id; }
    const uuid_t& uid() const { return m_uid; }
    uint32_t dead_count() const { return m_dead_count; }
    // Transmissions so far of the packet `seq` (0 when not held).
    uint32_t sends_of(uint16_t seq) const;
    // Statistics record, monitors, metric and dump lines.
    rlb_metrics_t& metrics() { return m_metrics; }
    bool metric_timer_armed() const { return m_metric_timer.is_armed(); }
    // Sets the buffers directly (both must be empty); for tests.
    int resize(uint32_t send_cap, uint32_t receive_cap);

protected:
    struct send_entry_t {
        uint16_t seq = 0;
        bool in_use = false;
        msg_db_t* payload = nullptr;
        msg_db_t* complement = nullptr;
        postpone_it* callback = nullptr;
        uint32_t first_send = 0;
        uint32_t last_send = 0;
        uint32_t count = 0;
        uint32_t serial = 0;  // the connection's transmission number of its last send
    };
    struct recv_entry_t {
        int32_t seq = -1;
        msg_db_t* payload = nullptr;
        uint16_t timestamp = 0;
        uint32_t reports = 0;
        bool delivered = true;
        uint32_t arrival = 0;
    };

    // The connected lower socket: takes it, sizes the buffers, reports.
    void common_connect(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx);
    // The layer's reaction to 509 / 510 and other lower send events.
    void layer_on_send(int code);
    void layer_on_close(int reason);
    // Breaks the link with 509 (client: reconnect; server: wait).
    virtual void break_link() = 0;
    void start_main_timer();
    void start_metric_timer();
    void metric_tick();
    void write_metric(int code, bool final = false);
    // The monitors run in datagram mode with reliability on.
    bool monitoring() const { return m_datagram && m_metrics.monitors_on(); }
    ref_count_it* self_count() { return static_cast<ref_count_t<null_lock>*>(this); }
    static uint32_t now();

    // Send side
    msg_db_t* build_data(uint8_t type, msg_db_t* payload, uint16_t seq, postpone_it* callback);
    msg_db_t* build_ack(uint32_t budget);
    int append_ack_block(msg_db_t* out, uint32_t budget);
    // 0 all taken, 11 partly (rest pending), other refusals (rest pending).
    int offer(msg_db_t* packet);
    bool flush_pending();
    // acked: the peer has the packet (a round-trip and rate sample for the
    // window); false when the packet is given up.
    int remove_sent(uint16_t seq, uint16_t* oldest, bool acked = true);
    void apply_ack(const rlb_ack_t& block);
    // A send refused for the window may go again: clears the flag, true.
    bool window_reopened();
    void resend_tick();
    // Sends the held packet `s` again. 0 sent, or refused with 17 (not
    // connected: counted as a send, nothing pending); 1 refused otherwise
    // (the packet is pending); 2 the link was found dead.
    int resend(send_entry_t& e, uint16_t s, uint32_t t);
    // Datagram mode, after an acknowledgement block: every held packet that
    // was sent before a packet the peer now has (by more than the reorder
    // margin) is taken as lost and sent again at once. A resend gets a new
    // transmission number, so each loss is answered once: the packet is
    // sent again only when a packet sent after that resend arrives while
    // the resend does not.
    void resend_gaps();
    void dead_link(uint16_t seq);
    send_entry_t* oldest_entry();
    void free_entry(send_entry_t& e);

    // Receive side
    int insert(uint16_t seq, uint16_t timestamp, msg_db_t* payload);
    void deliver();
    // Gives up every number before `to` that has not arrived.
    void skip_to(uint16_t to);
    void drop_to_ack(uint16_t seq);
    void protocol_error(msg_db_t* chain);

    ref_auto_ptr<async_socket_it> m_lower;
    async_socket_it* m_from = nullptr;
    sink_ptr_t m_user;
    ref_auto_ptr<socket_ctx_t> m_peer_ctx;
    thread_wrapper_t* m_thread;
    uint32_t m_channel_id;
    uuid_t m_uid;
    uint8_t m_app_uid[16] = {};
    int32_t m_send_limit;
    bool m_datagram = false;
    bool m_is_client;
    uint16_t m_next_seq = 0;
    uint32_t m_rto_ms = 50;
    uint32_t m_max_resend_ms = 2000;
    uint32_t m_resend_budget = 8;
    uint32_t m_dead_count = 0;
    uint16_t m_dead_seq = 0;
    bool m_timestamp_mode = false;
    bool m_ext_mode = false;
    uint32_t m_send_bound = UINT32_MAX;  // bound_buffers
    uint32_t m_receive_bound = UINT32_MAX;
    msg_db_t* m_pending = nullptr;
    bool m_go_back = false;
    uint16_t m_go_back_seq = 0;
    uint32_t m_last_send_tick;
    uint32_t m_data_since_ack = 0;
    timer_elem_t m_main_timer;
    timer_elem_t m_metric_timer;
    rlb_metrics_t m_metrics;
    std::unique_ptr<rlb_ack_t> m_ack_obj;
    std::unique_ptr<rlb_data_t> m_data_obj;
    rlb_stats_t m_stats;

    std::vector<send_entry_t> m_snd;
    uint32_t m_snd_used = 0;
    uint16_t m_snd_head = 0;  // oldest number that may still be in use
    bool m_blocked = false;
    uint16_t m_blocked_seq = 0;
    uint32_t m_last_ack_tick = 0;
    rlb_window_t m_window;          // datagram mode: packets allowed in flight
    bool m_window_blocked = false;  // a send was refused for the window
    uint32_t m_send_serial = 0;     // transmissions so far (DATA sends and resends)
    uint32_t m_acked_serial = 0;    // highest transmission number the peer acknowledged

    std::vector<recv_entry_t> m_rcv;
    std::vector<uint16_t> m_delivery;  // received, undelivered, in order
    std::vector<uint16_t> m_to_ack;    // received, still to name, in order
    uint16_t m_next_deliver = 0;
};

class pkg_cli_t;
class svr_socket_container_t;

class rlb_cli_t : public rlb_t {
public:
    rlb_cli_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit,
              thread_wrapper_t* thread = nullptr);
    ~rlb_cli_t() override;

    void on_connect_ex(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;
    uint32_t reconnect_count() const { return m_reconnects; }

protected:
    void break_link() override;

private:
    ref_auto_ptr<pkg_cli_t> m_pkg;
    uint32_t m_window_start;
    uint32_t m_reconnects = 0;
};

class rlb_svr_t : public rlb_t {
public:
    rlb_svr_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit,
              channel_slots_t* slots, thread_wrapper_t* thread = nullptr);
    ~rlb_svr_t() override;

    int close(int reason) override;
    void on_connect_ex(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx) override;

    void set_tag(uint8_t byte, const std::string& text) {
        m_tag_byte = byte;
        m_tag_text = text;
    }
    uint8_t tag_byte() const { return m_tag_byte; }
    std::string tag_text() const { return m_tag_text; }

protected:
    void break_link() override;

private:
    void unregister();

    svr_socket_container_t* container() const;

    channel_slots_t* m_slots;
    bool m_registered = false;
    bool m_shared = false;  // registered in the shared container
    uint8_t m_tag_byte = 0;
    std::string m_tag_text;
};

// The reliable server ends by channel id, in 256 shards of hash maps (the
// shard of an id: (b1 ^ b2 ^ b3) | b0). Two kinds: one container per
// thread (svr_socket_container_st, no lock, a use count that registrations
// and listening sockets pin) and the process-wide shared one
// (svr_socket_container_mt, a mutex around add, remove, find and clear;
// never counted empty).
class svr_socket_container_t {
public:
    svr_socket_container_t() = default;
    virtual ~svr_socket_container_t() = default;
    svr_socket_container_t(const svr_socket_container_t&) = delete;
    svr_socket_container_t& operator=(const svr_socket_container_t&) = delete;

    // 0; 10 when the id is present (the first registration stays).
    virtual int add(uint32_t id, async_socket_it* socket) = 0;
    // 0; 5 when absent.
    virtual int remove(uint32_t id) = 0;
    virtual bool find(uint32_t id, ref_auto_ptr<async_socket_it>& out) const = 0;
    virtual bool is_empty() const = 0;
    virtual void clear() = 0;
    virtual void pin() = 0;
    virtual void unpin() = 0;
    virtual bool multi_thread() const = 0;

    static uint32_t shard_of(uint32_t id);
    // Looks up in the shared container or the calling thread's; false when
    // that container does not exist (a lookup makes none).
    static bool find_socket(bool multi_thread, uint32_t id, ref_auto_ptr<async_socket_it>& out);

protected:
    using shard_t = std::unordered_map<uint32_t, ref_auto_ptr<async_socket_it>>;
    int add_entry(uint32_t id, async_socket_it* socket);
    // Moves the entry out into `gone`, to be released by the caller.
    int remove_entry(uint32_t id, ref_auto_ptr<async_socket_it>& gone);
    bool find_entry(uint32_t id, ref_auto_ptr<async_socket_it>& out) const;
    void take_all(std::vector<shard_t>& gone);

    shard_t m_shards[256];
};

// The calling thread's container. Only its own thread reaches it.
class svr_socket_container_st final : public svr_socket_container_t {
public:
    // The calling thread's container, made on first use.
    static svr_socket_container_st* instance();
    // The calling thread's container, or null when it has none.
    static svr_socket_container_st* current();
    // Clears and deletes the calling thread's container; nothing when none.
    static void destroy_for_thread();

    int add(uint32_t id, async_socket_it* socket) override;
    int remove(uint32_t id) override;
    bool find(uint32_t id, ref_auto_ptr<async_socket_it>& out) const override { return find_entry(id, out); }
    bool is_empty() const override { return m_uses == 0; }
    void clear() override;
    void pin() override { ++m_uses; }
    void unpin() override {
        if (m_uses) --m_uses;
    }
    bool multi_thread() const override { return false; }
    uint32_t uses() const { return m_uses; }

private:
    uint32_t m_uses = 0;
};

// The process-wide container, reached from any thread; its own kernel mutex
// serialises add, remove, find and clear.
class svr_socket_container_mt final : public svr_socket_container_t,
                                      public safe_obj<svr_socket_container_mt, thread_mutex> {
public:
    // Made on first use; null after program end.
    static svr_socket_container_mt* shared_instance();

    int add(uint32_t id, async_socket_it* socket) override;
    int remove(uint32_t id) override;
    bool find(uint32_t id, ref_auto_ptr<async_socket_it>& out) const override;
    bool is_empty() const override { return false; }
    void clear() override;
    void pin() override {}
    void unpin() override {}
    bool multi_thread() const override { return true; }

private:
    thread_mutex& mutex() const { return const_cast<svr_socket_container_mt*>(this)->object_lock(); }
};

// Shorthands of the container operations for the socket layers.
inline svr_socket_container_t* svr_container_instance() { return svr_socket_container_st::instance(); }
inline void svr_container_destroy_for_thread() { svr_socket_container_st::destroy_for_thread(); }
inline svr_socket_container_t* svr_container_shared_instance() { return svr_socket_container_mt::shared_instance(); }
inline bool svr_find_socket(bool multi_thread, uint32_t id, ref_auto_ptr<async_socket_it>& out) {
    return svr_socket_container_t::find_socket(multi_thread, id, out);
}
// Whether a lower socket asks for the shared container (its option 22).
bool svr_uses_shared_container(async_socket_it* lower);

}  // namespace kpl
