// The receiver's main server on TCP 7000: it accepts the senders' RTSP/HTTP
// control connections, gives each a request handler through the connection
// registry, carries out what each request's result asks for (reply, media
// ports, session start or replacement, teardown, pause) and tells the host
// through its server sink.
//
// Thread: the host's server thread given at construction runs every
// listener, socket and request; the host's calls only queue work there
// (has_connections reads an atomic count).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/dnssd/dnssd_register.h"
#include "as/vantor/server/dnssd/dnssd_txt.h"
#include "as/vantor/server/negotiation/if_air_protocol.h"
#include "as/vantor/server/servers/pin_attempts.h"
#include "as/vantor/server/servers/vn_av_server.h"
#include "as/vantor/server/vn_msg.h"
#include "as/vantor/server/vn_receiver_services.h"

namespace kpl {
class thread_wrapper_t;
}

class vn_airtune_server : public if_airtune_server,
                          public kpl::ref_count_t<kpl::null_lock>,
                          public air_connection_owner,
                          private vn_msg_sink {
public:
    static constexpr uint16_t default_port = 7000;
    // Most connections holding media ports at once.
    static constexpr size_t max_port_sets = 4;

    // `port`: where to listen (tests pass 0 for a port the system chooses).
    explicit vn_airtune_server(kpl::thread_wrapper_t* thread, uint16_t port = default_port);

    // Keeps a copy of the start block (up to its cache folder) and queues
    // the start as host message 1000 carrying a vn_start_server_info.
    bool start(const char* password, const char* name_utf8, const vn_server_init* init) override;
    void stop() override;
    void drop_connections(int32_t reason) override;
    void set_password(const char* text) override;
    bool update_name(const char* name_utf8) override;
    bool unregister() override;
    void set_screen_sizes(int32_t other_width, int32_t other_height, int32_t handheld_width,
                          int32_t handheld_height) override;
    void set_advertised(bool on) override;
    void reset_room_size() override;
    bool has_connections() override { return connections_count_.load(std::memory_order_acquire) > 0; }

    // The caps and deadlines of the next start's connections (control and
    // media); the defaults unless a test sets others first.
    void set_connection_limits(const air_connection_limits& limits) { limits_ = limits; }
    // Places taken now (server thread; for tests).
    size_t admitted() const { return admission_ ? admission_->total() : 0; }

    // The port listened on (0 before the start has run); for tests and logs.
    uint16_t listen_port() const { return listen_port_.load(std::memory_order_acquire); }

    // Connections holding media ports now (server thread; for tests).
    size_t open_port_sets() const;

    // air_connection_owner (server thread)
    void on_connection_open(air_connection* c) override;
    void on_request(air_connection* c, air_request&& request) override;
    void on_raw_data(air_connection*, const uint8_t*, size_t) override {}
    void on_connection_closed(air_connection* c, int reason) override;

private:
    ~vn_airtune_server() override;
    struct entry {
        kpl::ref_auto_ptr<air_connection> connection;
        bool session = false;
        bool auth_required = false;
        bool handler_attached = false;
        bool ports_open = false;
        std::unique_ptr<vn_media_ports> media;
    };

    bool post(std::function<void()> fn);
    // vn_msg_sink (server thread): the start message.
    void on_message(const vn_msg_param& param) override;
    void do_start(std::string password, std::string name, vn_server_init init);
    void do_stop();
    void listen_on(uint16_t port);
    // The listener failed (the port is taken): listen on the next port.
    void move_to_next_port();
    void register_both();
    void close_all_connections();
    void drop(air_connection* c);
    // The connection's handler has accepted the password (Digest) already.
    static bool authenticated(air_connection* c);
    void notify(uint32_t code, uint32_t type, uint8_t* data = nullptr, uint32_t length = 0);
    air_session_params get_session_params() const;
    void handle_result(air_connection* c, entry& e, if_air_protocol& handler, int32_t result,
                       const air_reply_buffer& reply);
    // URL playback ended (/stop, or its sender left): the media resumes and
    // the host is told.
    void end_url_playback();
    // The session ends without TEARDOWN (its last session connection went,
    // or the host dropped the connections): streams still on are turned off
    // for the host (106, 105), then the media server stops.
    void end_media_session();

    kpl::ref_auto_ptr<kpl::thread_wrapper_t> thread_;
    uint16_t port_;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<int> connections_count_{0};

    // Server thread only.
    vn_server_init config_{};
    std::string password_;
    air_connection_limits limits_;
    std::shared_ptr<air_admission> admission_;
    air_listener listener_;
    std::unique_ptr<vn_av_server> media_;
    std::map<air_connection*, entry> connections_;
    air_connection* reverse_ = nullptr;
    // The connection whose URL playback the host was told of (event 102).
    const air_connection* url_player_ = nullptr;
    // The connection whose request put the password/PIN prompt up; no other
    // request raises another while it stands.
    air_connection* prompt_ = nullptr;
    pin_attempts pin_attempts_;
    dnssd_record record_;
    bool register_dnssd_ = false;
    bool started_bonjour_ = false;
    bool started_ = false;
    bool stopping_ = false;
    int port_moves_ = 0;

    // Host-set values, read on the server thread.
    std::mutex values_lock_;
    // The start block of the last start call, taken by its start message.
    vn_server_init start_init_{};
    int32_t other_w_ = 0, other_h_ = 0, handheld_w_ = 0, handheld_h_ = 0;
    bool advertised_ = true;
};
