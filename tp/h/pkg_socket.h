// The packet socket: the layer between a transport (TCP or UDP, possibly
// under TLS or a tunnel) and the owner's asynchronous socket that turns a
// byte stream or a datagram flow into packet-protocol PDUs. It frames and
// dispatches received PDUs, sends data PDUs (with extension block, checksum
// prefix, endpoint-tag trailer and session cipher as negotiated), keeps the
// link alive, measures round trips and closes orderly. The handshake is the
// server's (pkg_svr_t) and the client's (pkg_cli_t).
//
// Threads: a packet socket lives on one thread (the network thread of its
// connection, or the thread given at construction): the transport's events,
// the owner's calls and its timers all run there. It takes no locks; its
// reference count is atomic so the last reference may go elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/link_history.h"
#include "tp/h/pkg_connect_pdu.h"
#include "tp/h/pkg_pdu.h"
#include "tp/h/pkg_session_cipher.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

namespace kpl {

struct msg_db_t;
class thread_wrapper_t;

namespace pkg_state {
constexpr uint32_t closed = 0;
constexpr uint32_t handshaking = 1;
constexpr uint32_t blocked = 2;
constexpr uint32_t connected = 3;
constexpr uint32_t suspended = 4;
}  // namespace pkg_state

namespace pkg_mode {
constexpr uint32_t rlb = 2;
constexpr uint32_t multi = 4;
}  // namespace pkg_mode

// Results and reasons of the packet sockets.
namespace pkg_rc {
constexpr int ok = 0;
constexpr int missing = 2;
constexpr int stop = 3;            // the owner asks to stop delivering
constexpr int no_lower = 9;
constexpr int would_block = 11;
constexpr int unsupported = 12;
constexpr int unparsable = 15;
constexpr int alive_timeout = 16;
constexpr int not_connected = 17;
constexpr int taken = 19;          // the reliable layer took and keeps the data
constexpr int peer_closed = 505;
constexpr int negotiation = 506;
constexpr int refused_digest = 507;
constexpr int refused_mode = 508;
constexpr int transport_lost = 509;
constexpr int taken_over = 510;
constexpr int bad_pdu = 512;
constexpr int refused_channel = 513;
constexpr int silence = 514;
constexpr int reliable_refused = 524;
constexpr int unsupported_call = 999;
}  // namespace pkg_rc

// Option ids the packet sockets answer themselves; the rest go down.
namespace pkg_opt {
constexpr int lower = 0;
constexpr int local_ctx = 2;
constexpr int peer_ctx = 3;
constexpr int alive_time = 7;
constexpr int min_rtt = 8;         // get: uint32_t
constexpr int rtt_record = 9;      // sent to the owner: pkg_rtt_t
constexpr int channel_id = 10;     // get: uint32_t
constexpr int is_udp = 11;         // get: uint8_t
constexpr int out_of_band = 12;    // asked of the owner: msg_db_t*
constexpr int retries = 20;
constexpr int app_uid = 21;        // set: 16 bytes
// get: uint8_t, 1 for the shared container. Answered by the
// descriptor-level socket at the bottom of every stack, where the same id
// says whether chains must be copied before sending: always 0, so a
// reliable server end registers in its network thread's own container.
// The packet sockets and tunnels pass it down unchanged.
constexpr int server_container = 22;
constexpr int restart_keepalive = 25;
constexpr int connection_uid = 35;  // get: 16 bytes
constexpr int auth_input = 37;     // asked of the owner: socket_blob_t
constexpr int stats_enable = 41;
// get: uint8_t. The packet socket answers 0 unless a layer below it writes
// 1; none of the layers this library stacks does (the descriptor-level
// socket writes nothing for it), so reliable ends start no metric timer
// and write no dump line.
constexpr int metrics_enabled = 42;
constexpr int dump_id = 44;
}  // namespace pkg_opt

// Timer ids of the packet sockets.
namespace pkg_timer {
constexpr uint32_t keepalive = 1;
constexpr uint32_t handshake = 2;
constexpr uint32_t reconnect = 3;
constexpr uint32_t report = 4;
}  // namespace pkg_timer

// Extension options of keep-alives and their answers.
namespace pkg_ext_opt {
constexpr uint32_t loss_report = 1;   // the sending history's loss-report block
constexpr uint32_t index_pair = 2;    // u32 own window index, u32 peer's index
constexpr uint32_t loss_report_block = 1536;
}  // namespace pkg_ext_opt

// The round-trip record handed to the owner with option 9, milliseconds.
struct pkg_rtt_t {
    uint32_t last = 0;
    uint32_t minimum = 0;
    uint32_t second_minimum = 0;
    uint32_t smoothed = 0;
};

class pkg_t : public async_socket_it,
              public async_socket_sink_it,
              public timer_sink_it,
              public ref_count_t<null_lock> {
public:
    static constexpr uint32_t default_alive_ms = 30000;
    static constexpr uint32_t version_range = 0x30001;
    static constexpr uint32_t max_data_body = 65535;

    // `thread` owns the timers; null: the thread that constructs.
    pkg_t(uint32_t mode, bool is_server, thread_wrapper_t* thread);
    ~pkg_t() override;
    void* query(uint64_t iid) override;

    // ---- towards the owner
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return pkg_rc::unsupported_call; }
    int listen(async_socket_sink_it*, int) override { return pkg_rc::unsupported_call; }
    // One data PDU: 0 taken (the tail may be pending, state blocked); 17 not
    // connected or the cipher failed; 2 no data; 11 an earlier PDU is still
    // pending (nothing taken). param->m_send_len gets the bytes taken. The
    // chain stays the caller's.
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override;
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // ---- packet socket operations
    // The camouflage text still to send first (once), or null.
    virtual msg_db_t* camouflage_text() = 0;
    void set_camouflage(socket_ctx_t* ctx);
    // 0, or 12 outside 10000..3600000.
    int set_alive_time(uint32_t ms);
    virtual int on_request(pdu_request_t& request, msg_db_t* rest, msg_db_t* copy);
    virtual int on_response(pdu_response_t& response, msg_db_t* rest, int status);
    void send_keepalive(bool with_report);
    // Closes the statistics interval with window index `w` (only while
    // blocked or connected with the sending history active).
    void close_interval(uint32_t w);
    // The "PKG-DUMP" record when due (or forced) while the sending history is
    // active; a server with a dump id writes it to the monitor file. Returns
    // the record built, empty when none was.
    std::string dump(bool force);

    // ---- from the transport below
    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* ctx) override;
    void on_send(int reason, async_socket_it* socket) override;
    void on_close(int reason, async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;

    // ---- state, for the layers above and tests
    uint32_t state() const { return m_status_second; }
    uint32_t previous_state() const { return m_status_first; }
    uint32_t mode() const { return m_mode; }
    uint32_t channel_id() const { return m_channel_id; }
    const uuid_t& uid() const { return m_uid; }
    bool is_udp() const { return m_is_udp; }
    bool ext_mode() const { return m_ext_mode; }
    bool cipher_on() const { return m_cipher.started(); }
    bool checksum_on() const { return m_checksum; }
    uint32_t checksum_seed_value() const { return m_checksum_seed; }
    uint32_t alive_ms() const { return m_alive; }
    uint32_t reliable_alive_ms() const { return m_reliable_alive; }
    uint32_t keepalive_interval_ms() const { return m_keepalive_interval; }
    uint32_t bad_pdu_count() const { return m_bad_pdus; }
    const pkg_rtt_t& rtt() const { return m_rtt; }
    const seq_stat_t& interval_stats() const { return m_seq_stat; }
    const std::string& tag_text() const { return m_tag_text; }
    uint8_t tag_byte() const { return m_tag_byte; }
    async_socket_it* lower() const { return m_lower.get(); }
    link_history_t& sending_history() { return m_snd_history; }
    link_history_t& receiving_history() { return m_rcv_history; }
    bool report_timer_armed() const { return m_report_timer.is_armed(); }

protected:
    void set_state(uint32_t s) {
        m_status_first = m_status_second;
        m_status_second = s;
    }
    // Header objects of the form the transport context asks for.
    void make_codecs(socket_ctx_t* ctx);
    ref_count_it* self_count() { return static_cast<ref_count_t<null_lock>*>(this); }
    // Offers the pending chain to the lower object: true when nothing is left.
    bool flush_pending();
    // Offers a built PDU to the lower object; an untaken rest becomes pending.
    int offer(msg_db_t* pdu);
    // Prefix and authentication slot for a built control PDU, then offer.
    int finish_and_offer(msg_db_t* pdu, uint32_t slot_offset, bool with_slot);
    int send_close_pdu(uint32_t reason);
    void restart_keepalive_timer(uint32_t interval);
    void destroy_keepalive_timer() {
        m_keepalive_timer.cancel();
        m_report_timer.cancel();
    }
    // The report timer: interval closes and dumps on a client whose sending
    // history is active.
    void restart_report_timer();
    // Window index `w` and the peer's index from option 2, when it is there.
    static bool read_index_pair(const tp_pdu_extension_t* e, uint32_t& w, uint32_t& peer);
    // Adds option 1, the sending history's loss report.
    void add_loss_report(tp_pdu_extension_t* e);
    void touch_send() { m_last_send = now(); }
    void record_rtt(uint32_t rtt);
    void report_rtt();
    // Authentication bytes: channel id (8 hex digits), identifier text, the
    // owner's input (option 37) as hexadecimal pairs; empty input: none.
    void build_auth_bytes(const socket_blob_t& input, uint32_t channel, const uuid_t& uid);
    void ensure_auth_bytes();
    // The owner's authentication input (option 37); empty when none.
    static socket_blob_t auth_input_of(async_socket_sink_it* owner);
    bool fill_auth_slot(msg_db_t* pdu, uint32_t offset) const;
    bool verify_auth_slot(std::vector<uint8_t> raw, uint32_t offset) const;
    // The tag trailer from the tag byte and text.
    void rebuild_tag_trailer();
    // Closes after a parse failure (reason 15).
    void close_unparsable();
    // The base reaction to a closed transport.
    void base_on_close(int reason);
    // The key from the Diffie-Hellman secret; starts the session cipher.
    bool start_cipher(const std::vector<uint8_t>& secret);
    static uint32_t now();

    // PDU handlers: each consumes its PDU from `pdu` (the PDU body).
    int dispatch(uint8_t type, msg_db_t* pdu, socket_ctx_t* ctx);
    int handle_request(msg_db_t* pdu);
    virtual int handle_response(msg_db_t* pdu);
    int handle_keepalive(msg_db_t* pdu, bool response);
    int handle_data(msg_db_t* pdu, socket_ctx_t* ctx);
    int handle_close(msg_db_t* pdu);
    // Server, datagram mode: a keep-alive or data PDU before any handshake.
    virtual int handle_unknown_channel(uint8_t type, msg_db_t* pdu) { (void)type; (void)pdu; return 0; }
    // True when bytes remain after a control PDU in datagram mode.
    bool leftover(const msg_db_t* pdu) const;

    // Links
    ref_auto_ptr<async_socket_it> m_lower;
    sink_ptr_t m_sink;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_peer_ctx;
    thread_wrapper_t* m_thread;

    // Codecs
    std::unique_ptr<tp_pdu_base_t> m_rcv_hdr;
    std::unique_ptr<tp_pdu_base_t> m_snd_hdr;
    bool m_have_header = false;
    uint8_t m_hdr_type = 0;
    uint32_t m_hdr_body = 0;

    // Buffers
    msg_db_t* m_rcv_buf = nullptr;
    msg_db_t* m_pending = nullptr;
    // The datagram being dispatched, as received (datagram mode).
    std::vector<uint8_t> m_raw_pdu;

    // Identity
    bool m_is_server;
    uint32_t m_mode;
    uint32_t m_channel_id = 0;
    uuid_t m_uid;
    uint8_t m_app_uid[16] = {};
    uint32_t m_status_first = pkg_state::closed;
    uint32_t m_status_second = pkg_state::closed;

    // Negotiated options
    bool m_is_udp = false;
    bool m_ext_mode = false;
    bool m_checksum = false;
    uint32_t m_checksum_seed = 0;
    uint8_t m_cipher_mode = 0;
    session_cipher_t m_cipher;
    std::string m_session_info;
    uint8_t m_tag_byte = 0;
    std::string m_tag_text;
    std::vector<uint8_t> m_tag_trailer;
    std::vector<uint8_t> m_auth_bytes;
    std::string m_server_public;

    // Camouflage
    uint32_t m_camo_skip = 0;
    uint32_t m_camo_send = 0;

    // Counters
    uint16_t m_data_seq = 0;
    uint32_t m_keepalive_seq = 0;
    uint32_t m_bad_pdus = 0;
    seq_stat_t m_seq_stat;
    link_history_t m_snd_history;
    link_history_t m_rcv_history;

    // Timing
    uint32_t m_last_send = 0;
    uint32_t m_last_receive = 0;
    uint32_t m_alive = default_alive_ms;
    uint32_t m_reliable_alive = default_alive_ms;
    uint32_t m_keepalive_interval = 7500;
    uint32_t m_retries = 4;
    uint32_t m_twice_interval = 15000;
    pkg_rtt_t m_rtt;
    bool m_rtt_measured = false;
    timer_elem_t m_keepalive_timer;
    timer_elem_t m_report_timer;

    // Diagnostics
    uint32_t m_dump_id = 0;
    uint8_t m_dump_flag = 0;
};

}  // namespace kpl
