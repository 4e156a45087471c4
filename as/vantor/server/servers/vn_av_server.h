// The media side of a session: five ports per control connection that
// finished the FairPlay set-up (UDP audio data, TCP and UDP audio control,
// UDP timing, TCP mirroring data, TCP event channel). Mirroring bytes and
// audio datagrams go to the request handler of the session's control
// connection; the host hears when media start, pause and flow again.
//
// Thread: the AirTunes server's thread (listeners, sockets and calls).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "as/vantor/server/negotiation/air_session.h"
#include "as/vantor/server/servers/air_listener.h"

class vn_server_sink;

// The listeners of one control connection's media ports.
struct vn_media_ports {
    air_media_ports ports;
    air_listener audio_data, control_tcp, control_udp, timing, mirror_data, event;
    void close();
};

class vn_av_server final : public air_connection_owner {
public:
    using notifier = std::function<void(uint32_t code, uint32_t type)>;
    explicit vn_av_server(notifier notify) : notify_(std::move(notify)) {}
    ~vn_av_server();

    // Opens the five ports on a base chosen at random from 7200 to 17204
    // (another base when a port is taken); false when none could be opened.
    // Their connections take places of `admission` when one is given.
    bool open_media_ports(vn_media_ports& slots, const char* ipv4_host, const char* ipv6_host,
                          std::shared_ptr<air_admission> admission = nullptr);
    // Makes `control` (a control connection) the session whose handler gets
    // the media; false when it already is. Connections of an earlier session
    // are closed.
    bool set_session(const void* control, const air_media_ports& ports);
    const void* session() const { return session_; }
    bool has_session() const { return session_ != nullptr; }
    void set_audio_active(bool on);
    void set_mirror_active(bool on);
    bool paused() const { return paused_; }
    void set_paused(bool on) { paused_ = on; }
    bool pause_announced() const { return pause_announced_; }
    void set_pause_announced(bool on) { pause_announced_ = on; }
    bool audio_active() const { return audio_active_; }
    bool mirror_active() const { return mirror_active_; }
    // Closes every media connection and forgets the session (host notified 121/3).
    void stop();
    void close_connections();

    // air_connection_owner
    void on_connection_open(air_connection* c) override;
    void on_request(air_connection*, air_request&&) override {}
    void on_raw_data(air_connection* c, const uint8_t* data, size_t length) override;
    void on_connection_closed(air_connection* c, int reason) override;

private:
    notifier notify_;
    std::map<air_connection*, kpl::ref_auto_ptr<air_connection>> connections_;
    const void* session_ = nullptr;
    air_media_ports ports_;
    bool audio_active_ = false, mirror_active_ = false, pause_announced_ = false, paused_ = false;
};
