// The legacy mirroring server (TCP 7100). A sender that set up its session
// on the AirTunes server opens a second connection here, sends
// `POST /stream` with the stream's key and IV, and then the mirroring stream
// itself on the same socket. Each connection is paired with the session of
// the same sender's most recent control connection (through the connection
// registry); the request is handled by that session's handler, and once it
// is accepted every following byte is mirroring data for it.
//
// The host creates this server and calls stop and drop_connections; only a
// caller that calls start opens the port.
//
// Thread: the server thread given at construction runs the listener, the
// sockets and every request; start, stop and drop_connections only queue
// work there (has_connections reads an atomic count).
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/air_listener.h"
#include "as/vantor/server/vn_receiver_services.h"

namespace kpl {
class thread_wrapper_t;
}

class vn_airplay_mirror_server : public if_mirror_server,
                                 public kpl::ref_count_t<kpl::null_lock>,
                                 public air_connection_owner {
public:
    static constexpr uint16_t default_port = 7100;

    // `port`: where to listen (tests pass 0 for a port the system chooses).
    explicit vn_airplay_mirror_server(kpl::thread_wrapper_t* thread, uint16_t port = default_port);

    // Opens the port; the host hears through the block's server sink. When
    // the port cannot be opened the host is told (event 116, type 1). True
    // when the start was queued.
    bool start(const vn_server_init* init);
    void stop() override;
    // Closes every connection and reports event 108 with the reason.
    void drop_connections(int32_t reason) override;
    bool has_connections() override { return connections_count_.load(std::memory_order_acquire) > 0; }
    size_t connection_count() const { return size_t(connections_count_.load(std::memory_order_acquire)); }

    // The port listened on (0 when not listening); for tests and logs.
    uint16_t listen_port() const { return listen_port_.load(std::memory_order_acquire); }

    // air_connection_owner (server thread)
    void on_connection_open(air_connection* c) override;
    void on_request(air_connection* c, air_request&& request) override;
    void on_raw_data(air_connection* c, const uint8_t* data, size_t length) override;
    void on_connection_closed(air_connection* c, int reason) override;

private:
    ~vn_airplay_mirror_server() override;
    struct entry {
        kpl::ref_auto_ptr<air_connection> connection;
        bool paired = false;   // the registry paired it with a control connection's session
        bool session = false;  // POST /stream was accepted: the rest is the stream
    };

    bool post(std::function<void()> fn);
    void do_start(vn_server_init init);
    void do_stop();
    void close_all_connections();
    void drop(air_connection* c);
    void notify(uint32_t code, uint32_t type, uint8_t* data = nullptr, uint32_t length = 0);
    void port_unavailable();

    kpl::ref_auto_ptr<kpl::thread_wrapper_t> thread_;
    uint16_t port_;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<int> connections_count_{0};

    // Server thread only.
    vn_server_init config_{};
    air_listener listener_;
    std::map<air_connection*, entry> connections_;
    air_connection* current_ = nullptr;  // the latest mirroring connection (not retained)
};
