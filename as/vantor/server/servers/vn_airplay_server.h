// The HTTP video server (TCP 5000): the older AirPlay service for playing a
// video by its address, showing photos and slideshows, with the reverse
// event channel. A sender's connections share one request handler: the first
// makes it, the next one from the same address (usually the reverse channel)
// is paired with it. Only the AirPlay DNS-SD service is registered for it.
//
// Nothing in the host starts this server; it is complete for a caller that
// does.
//
// Thread: the server thread given at construction runs the listener, the
// sockets and every request; the public operations only queue work there
// (has_connections and listen_port read atomics).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/dnssd/dnssd_register.h"
#include "as/vantor/server/dnssd/dnssd_txt.h"
#include "as/vantor/server/negotiation/if_air_protocol.h"
#include "as/vantor/server/servers/air_listener.h"
#include "as/vantor/server/vn_receiver_services.h"

namespace kpl {
class thread_wrapper_t;
}

class vn_airplay_server : public kpl::ref_count_t<kpl::null_lock>, public air_connection_owner {
public:
    static constexpr uint16_t default_port = 5000;

    // `port`: where to listen (tests pass 0 for a port the system chooses).
    explicit vn_airplay_server(kpl::thread_wrapper_t* thread, uint16_t port = default_port);

    // Listens (on the next port when this one is taken) and, unless the
    // block's flag bit 0 says otherwise, registers the AirPlay service. Null
    // password: none; a start without one keeps the earlier password. True
    // when the start was queued.
    bool start(const char* password, const char* name_utf8, const vn_server_init* init);
    bool stop();
    // Closes every connection; when there was any, reports event 110 with the reason.
    void drop_connections(int32_t reason);
    // Registers the AirPlay service again, under `name_utf8` when given.
    bool update_name(const char* name_utf8);
    bool unregister();
    bool has_connections() const { return connections_count_.load(std::memory_order_acquire) > 0; }
    size_t connection_count() const { return size_t(connections_count_.load(std::memory_order_acquire)); }
    uint16_t listen_port() const { return listen_port_.load(std::memory_order_acquire); }

    // air_connection_owner (server thread)
    void on_connection_open(air_connection* c) override;
    void on_request(air_connection* c, air_request&& request) override;
    void on_raw_data(air_connection*, const uint8_t*, size_t) override {}
    void on_connection_closed(air_connection* c, int reason) override;

private:
    ~vn_airplay_server() override;
    struct entry {
        kpl::ref_auto_ptr<air_connection> connection;
        bool registered = false;  // the registry holds it (with a handler of its own or paired)
    };

    bool post(std::function<void()> fn);
    void do_start(const std::string& password, std::string name, vn_server_init init);
    void do_stop();
    void listen_on(uint16_t port);
    // The listener failed: listen on the next port and advertise that one.
    void move_to_next_port();
    void close_all_connections();
    void drop(air_connection* c);
    void notify(uint32_t code, uint32_t type);
    air_session_params get_session_params() const;
    void handle_result(air_connection* c, if_air_protocol& handler, int32_t result, const air_reply_buffer& reply);

    kpl::ref_auto_ptr<kpl::thread_wrapper_t> thread_;
    uint16_t port_;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<int> connections_count_{0};

    // Server thread only.
    vn_server_init config_{};
    std::string password_;
    air_listener listener_;
    std::map<air_connection*, entry> connections_;
    air_connection* reverse_ = nullptr;  // the reverse event channel (not retained)
    // The handler of the sender whose playback runs: only its requests
    // control it (another paired sender may start playback of its own).
    std::weak_ptr<if_air_protocol> playing_;
    dnssd_record record_;
    bool started_ = false;
    bool register_dnssd_ = false;
    bool started_bonjour_ = false;
    bool playback_announced_ = false;
    int port_moves_ = 0;
};
