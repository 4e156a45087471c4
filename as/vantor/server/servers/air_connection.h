// One accepted socket of a receiver server, as the server sees it: the
// socket's event sink on one side; sending, closing and the peer's address on
// the other. A control connection frames its bytes into requests (strictly:
// a framing violation answers 400 and closes); a raw connection (media
// ports) hands its bytes over as they come; a pass-through connection frames
// one request at a time until its owner switches it to a raw byte stream
// (the legacy mirroring stream follows its request on the same socket).
//
// A connection admitted under a server's caps (air_admission) holds its place
// until it closes, and is closed when a request it began is not complete
// within the request time or, holding no session, it stays silent for the
// idle time (both read from the process clock, compat/clock).
//
// Thread: created and used on the thread that owns the listener; the socket
// layer calls it there, and the admission's deadline queue too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "as/vantor/server/servers/air_admission.h"
#include "as/vantor/server/transport/air_request_framer.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"

class air_connection;

// What a connection reports to its server.
class air_connection_owner {
public:
    virtual void on_connection_open(air_connection* c) = 0;
    virtual void on_request(air_connection* c, air_request&& request) = 0;
    virtual void on_raw_data(air_connection* c, const uint8_t* data, size_t length) = 0;
    virtual void on_connection_closed(air_connection* c, int reason) = 0;

protected:
    ~air_connection_owner() = default;
};

class air_connection : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    enum class kind { control, raw, pass_through };
    // Most bytes waiting to be sent before the connection is given up.
    static constexpr size_t max_pending_output = 8 * 1024 * 1024;

    air_connection(air_connection_owner* owner, kind k) : owner_(owner), kind_(k) {
        framer_.set_one_at_a_time(k == kind::pass_through);
    }

    // Before attach: holds a place of `admission` for `address` until the
    // connection closes, and makes it keep its deadlines (control and
    // pass-through connections; a raw stream has none).
    void hold_place(std::shared_ptr<air_admission> admission, std::string address);
    // A connection that owns a session is kept as long as the session
    // lives: no idle deadline (a request begun still has to complete).
    void set_session_held(bool on);
    bool session_held() const { return session_held_; }
    // Stores the socket (retained) and reports the connection to the owner.
    void attach(kpl::async_socket_it* socket);
    // Queues bytes; false when the connection is closed or its output is full
    // (it is then closed).
    bool send(std::string_view bytes);
    // Closes the socket at the owner's request; nothing more is reported.
    void close(int reason = 0);
    bool is_open() const { return socket_.get() != nullptr; }
    // The peer's host text and port, the local port; empty / 0 when unknown.
    std::string remote_host() const;
    uint16_t local_port() const;
    int32_t local_family() const;  // 2 IPv4, 23 IPv6, 0 unknown
    kind connection_kind() const { return kind_; }
    // Pass-through connection, from within on_request: every byte after this
    // request (those already received first) goes to on_raw_data unframed.
    void pass_through();
    bool passing_through() const { return raw_; }

    // kpl::async_socket_sink_it
    void* query(uint64_t iid) override;
    void on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t* thread) override;
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t* remote) override;
    void on_send(int reason, kpl::async_socket_it* socket) override;
    void on_close(int reason, kpl::async_socket_it* socket) override;

private:
    ~air_connection() override;
    void flush();
    // Answers a framing violation with 400 and closes.
    void refuse();
    // Closes on the connection's own account and reports it to the owner.
    void fail();
    void deliver_raw(kpl::msg_db_t* chain);
    friend class air_admission;
    // The connection's next deadline on the process clock; 0 when it has
    // none (closed, no admission, a raw stream, a session held and idle).
    uint64_t deadline() const;
    // Puts the deadline in the admission's queue (or takes it out).
    void watch_deadline();
    // The admission's queue reached the deadline: closes the connection
    // when it is still due, else waits for the new one.
    void on_deadline();
    void give_back_place();

    air_connection_owner* owner_;
    kind kind_;
    kpl::ref_auto_ptr<kpl::async_socket_it> socket_;
    air_request_framer framer_;
    std::string pending_;
    bool reported_closed_ = false;
    bool raw_ = false;

    std::shared_ptr<air_admission> admission_;
    std::string address_;
    bool session_held_ = false;
    uint64_t last_activity_ms_ = 0;   // accepted, or the last complete request
    uint64_t request_begun_ms_ = 0;   // the first byte of an incomplete request; 0 none
};
