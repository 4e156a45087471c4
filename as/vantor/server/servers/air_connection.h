// One accepted socket of a receiver server, as the server sees it: the
// socket's event sink on one side; sending, closing and the peer's address on
// the other. A control connection frames its bytes into requests (strictly:
// a framing violation answers 400 and closes); a raw connection (media
// ports) hands its bytes over as they come; a pass-through connection frames
// one request at a time until its owner switches it to a raw byte stream
// (the legacy mirroring stream follows its request on the same socket).
//
// Thread: created and used on the thread that owns the listener; the socket
// layer calls it there.
#pragma once

#include <cstdint>
#include <string>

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

class air_connection : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::atomic_count> {
public:
    enum class kind { control, raw, pass_through };
    // Most bytes waiting to be sent before the connection is given up.
    static constexpr size_t max_pending_output = 8 * 1024 * 1024;

    air_connection(air_connection_owner* owner, kind k) : owner_(owner), kind_(k) {
        framer_.set_one_at_a_time(k == kind::pass_through);
    }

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

    air_connection_owner* owner_;
    kind kind_;
    kpl::ref_auto_ptr<kpl::async_socket_it> socket_;
    air_request_framer framer_;
    std::string pending_;
    bool reported_closed_ = false;
    bool raw_ = false;
};
