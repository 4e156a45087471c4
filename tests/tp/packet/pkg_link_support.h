// An in-memory transport for the packet-socket tests: two fake I/O objects
// joined back to back, a recording owner sink, and a test clock that drives
// the timers of an adopted thread.
//
// Everything runs on the test's thread: bytes a socket sends are queued on
// the other end and handed over by pump(), which splits or coalesces stream
// bytes as told. Time moves only with advance().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/clock/clock.h"
#include "tp/h/async_socket.h"
#include "tp/h/pkg_socket.h"
#include "tp/h/socket_ctx.h"

namespace packet_test {

// One end of the fake link: an I/O object below a packet socket.
class fake_io_t : public kpl::async_socket_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    explicit fake_io_t(kpl::socket_ctx_t* local, kpl::socket_ctx_t* peer = nullptr);
    void* query(uint64_t iid) override;

    int connect(kpl::socket_ctx_t*, kpl::async_socket_sink_it*, uint32_t, kpl::proxy_ctx_t*) override { return 999; }
    int listen(kpl::async_socket_sink_it*, int) override { return 999; }
    int send_post(kpl::msg_db_t* chain, kpl::postpone_it* callback, kpl::async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(kpl::async_socket_sink_it* sink) override { sink_ = sink; }
    kpl::async_socket_sink_it* get_sink() override { return sink_; }

    // Hands bytes to the packet socket above as one read / datagram.
    int deliver(const std::string& bytes);

    kpl::async_socket_sink_it* sink_ = nullptr;
    kpl::ref_auto_ptr<kpl::socket_ctx_t> local_;
    kpl::ref_auto_ptr<kpl::socket_ctx_t> peer_;
    fake_io_t* other_ = nullptr;      // the far end, not counted
    std::deque<std::string> inbox_;   // sent by the far end, not yet delivered
    std::vector<std::string> sent_;   // everything this end sent
    int closed_ = -1;                 // the close reason, -1 while open
    uint32_t accept_limit_ = 0;       // 0: take everything; else take at most this much once
    bool lossy_ = false;              // drop everything sent
};

struct owner_event_t {
    enum kind_t { connect_ex, connect_exx, data, send, close, error, rtt } kind;
    int reason = 0;
    kpl::async_socket_it* socket = nullptr;
    std::string bytes;
    uint32_t at = 0;  // tick
};

// The owner above a packet socket (or a reliable end).
class owner_sink_t : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override;
    void on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) override;
    void on_connect_ex(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*, kpl::socket_ctx_t*) override;
    void on_connect_exx(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*, kpl::socket_ctx_t* ctx,
                        const kpl::uuid_t& uid) override;
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t*) override;
    void on_send(int reason, kpl::async_socket_it* socket) override;
    void on_close(int reason, kpl::async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, kpl::async_socket_it* socket) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;

    size_t count(owner_event_t::kind_t k, int reason = -1) const;
    std::string data() const;
    const owner_event_t* last(owner_event_t::kind_t k) const;

    std::vector<owner_event_t> events;
    kpl::socket_ctx_t* last_ctx = nullptr;
    kpl::uuid_t last_uid;
    kpl::pkg_rtt_t last_rtt;
    std::string auth_input;   // answered to option 37
    std::string out_of_band;  // answered to option 12
    int data_answer = 0;      // on_data_indicate's result
    kpl::ref_auto_ptr<kpl::async_socket_it> connected;  // the socket of connect_exx(0)
};

// A test clock and an adopted thread whose wheel it drives.
class test_clock_t {
public:
    test_clock_t();
    ~test_clock_t();
    kpl::thread_wrapper_t* thread() const { return thread_.get(); }
    // Moves time in 10 ms steps, running timers and `between` after each.
    void advance(uint32_t ms, const std::function<void()>& between = {});
    // The same in steps of `step` ms (long spans; timers fire late, once a
    // step; the wheel keeps up with steps up to 490 ms).
    void advance_by_steps(uint32_t ms, uint32_t step);
    uint32_t now() const;

private:
    compat::manual_clock clock_;
    compat::scoped_clock_source use_;
    kpl::ref_auto_ptr<kpl::thread_wrapper_t> thread_;
};

// Two fake ends over contexts made from `local_url` (client) and `peer_url`.
struct fake_link_t {
    fake_link_t(const std::string& client_url, const std::string& server_url);
    // Hands queued bytes over in both directions until nothing moves. With
    // `piece` > 0 stream bytes go over in pieces of that size; `coalesce`
    // joins everything queued into one read.
    void pump(uint32_t piece = 0, bool coalesce = false);
    // Hands over only what is queued now (answers wait for the next step).
    void step();
    // Breaks the link: both ends report a close with `reason` to their sockets.
    void cut(int reason);

    kpl::ref_auto_ptr<fake_io_t> client;
    kpl::ref_auto_ptr<fake_io_t> server;
};

// The packet socket below a reliable end: answers its options, records sends.
class recording_lower_t : public kpl::async_socket_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    recording_lower_t(bool udp, uint16_t version) : udp_(udp) {
        ctx_.reset(kpl::socket_ctx_t::create(udp ? "UDP_RLB://127.0.0.1:1" : "TCP_RLB://127.0.0.1:1"));
        ctx_->m_version = version;
    }
    void* query(uint64_t iid) override {
        if (iid == kpl::iid_identity) return static_cast<kpl::async_socket_it*>(this);
        if (iid == kpl::iid_ref_count) return static_cast<kpl::ref_count_it*>(this);
        return nullptr;
    }
    int connect(kpl::socket_ctx_t*, kpl::async_socket_sink_it*, uint32_t, kpl::proxy_ctx_t*) override { return 999; }
    int listen(kpl::async_socket_sink_it*, int) override { return 999; }
    int send_post(kpl::msg_db_t* chain, kpl::postpone_it*, kpl::async_socket_param_t* param) override {
        if (refuse_with != 0) {
            ++refused;
            if (param) param->m_send_len = 0;
            return refuse_with;
        }
        std::string b;
        for (const kpl::msg_db_t* n = chain; n; n = n->next) b.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
        sent.push_back({b, kpl::current_ticks()});
        return 0;
    }
    int close(int reason) override {
        closed = reason;
        return 0;
    }
    int set_opt(int id, void*) override {
        options_set.push_back(id);
        return 0;
    }
    int get_opt(int id, void* out) override {
        switch (id) {
        case 2:
        case 3:
            *static_cast<kpl::socket_ctx_t**>(out) = ctx_.get();
            return 0;
        case 10:
            *static_cast<uint32_t*>(out) = 77;
            return 0;
        case 11:
            *static_cast<uint8_t*>(out) = udp_ ? 1 : 0;
            return 0;
        case 22:
            *static_cast<uint8_t*>(out) = shared_container ? 1 : 0;
            return 0;
        case 42:
            *static_cast<uint8_t*>(out) = metrics ? 1 : 0;
            return 0;
        default:
            return 9;
        }
    }
    void set_sink(kpl::async_socket_sink_it*) override {}
    kpl::async_socket_sink_it* get_sink() override { return nullptr; }

    // DATA packets sent with this number, and when.
    std::vector<uint32_t> data_times(uint16_t seq, bool timestamps) const {
        std::vector<uint32_t> t;
        const size_t at = timestamps ? 3 : 1;
        for (const auto& s : sent)
            if ((s.first[0] == 0x0D || s.first[0] == 0x52) &&
                (static_cast<uint8_t>(s.first[at]) << 8 | static_cast<uint8_t>(s.first[at + 1])) == seq)
                t.push_back(s.second);
        return t;
    }
    std::vector<std::pair<std::string, uint32_t>> sent;
    int closed = -1;
    int refuse_with = 0;             // non-zero: every send is refused with this code, nothing taken
    size_t refused = 0;              // sends refused so far
    bool metrics = false;            // the answer to option 42
    bool shared_container = false;   // the answer to option 22
    std::vector<int> options_set;    // ids given to set_opt
    bool udp_;
    kpl::ref_auto_ptr<kpl::socket_ctx_t> ctx_;
};

// A chain holding `text`.
kpl::msg_db_t* chain_of_text(const std::string& text);
// Sends `text` through a socket; the socket's result.
int send_text(kpl::async_socket_it* socket, const std::string& text);

}  // namespace packet_test
