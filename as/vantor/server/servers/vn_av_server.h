// The media side of a session: five ports per control connection that
// finished the FairPlay set-up (UDP audio data, TCP and UDP audio control,
// UDP timing, TCP mirroring data, TCP event channel). Mirroring bytes and
// audio datagrams go to the request handler of the session's control
// connection; the host hears when media start, pause and flow again.
//
// Each opening places its five ports at b = base + a random number below
// 10,000; the base is shared by the whole process, starts at 7200 and
// advances by 5 with every opening, back to 7200 once it would pass 20,000.
//
// Pause: while the session is paused, the audio data and mirroring ports
// route nothing (audio control still does, so the sound keeps its clock);
// once the pause is lifted, the first media routed tell the host that the
// media flow again (110) if it heard of the pause.
//
// Thread: the AirTunes server's thread (listeners, sockets and calls). The
// stop, close-all and stream-flag work runs here as calls, in the order of
// that thread's messages: the media sockets and the host's server sink both
// belong to this thread, so the stream flags and the host's events cannot
// race with the socket events. The port base alone is process-wide (a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "as/vantor/server/negotiation/air_negotiation_session.h"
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
    static constexpr int32_t first_port_base = 7200;
    static constexpr int32_t port_base_step = 5;
    static constexpr int32_t last_port_base = 20000;
    static constexpr uint32_t port_spread = 10000;
    // The highest port a session may take: the installer's firewall rules
    // open 7200-17210 to the host. The base's advance and the random offset
    // are folded into that range, so that no session gets a blocked port.
    static constexpr int32_t last_media_port = 17210;
    // The first port (audio data) of an opening at `base` with random `r`.
    static uint16_t first_media_port(int32_t base, uint32_t r);
    // Offsets an opening draws before it gives up.
    static constexpr int max_open_attempts = 16;
    // Where openings take their random numbers (true and the number, or
    // false); the system's random source unless a test sets another.
    using offset_source = std::function<bool(uint32_t& r)>;
    void set_offset_source(offset_source source);

    using notifier = std::function<void(uint32_t code, uint32_t type)>;
    explicit vn_av_server(notifier notify);
    ~vn_av_server();

    // The base after `base`: 5 more, or the first base when that passes the last.
    static int32_t next_port_base(int32_t base);
    // The base the next opening uses; setting it is for tests.
    static int32_t port_base();
    static void set_port_base(int32_t base);

    // Opens the five ports at the current base plus a random number below
    // 10,000, folded into 7200..last_media_port, and advances the base. Every
    // port is bound when it answers true. A port that is taken makes the
    // opening try another random number (at most max_open_attempts times);
    // false when none could be opened whole, or when the socket layer's
    // thread did not report a bind in time. Their connections take places of
    // `admission` when given.
    bool open_media_ports(vn_media_ports& slots, const char* ipv4_host, const char* ipv6_host,
                          std::shared_ptr<air_admission> admission = nullptr);
    // Makes `control` (a control connection) the session whose handler gets
    // the media; false when it already is. Connections of an earlier session
    // are closed and the pause is lifted.
    bool set_session(const void* control, const air_media_ports& ports);
    const void* session() const { return session_; }
    bool has_session() const { return session_ != nullptr; }
    // A stream turned on tells the host once (101 audio, 103 mirroring).
    void set_audio_active(bool on);
    void set_mirror_active(bool on);
    bool paused() const { return paused_; }
    void set_paused(bool on) { paused_ = on; }
    bool pause_announced() const { return pause_announced_; }
    void set_pause_announced(bool on) { pause_announced_ = on; }
    bool audio_active() const { return audio_active_; }
    bool mirror_active() const { return mirror_active_; }
    // Closes every media connection and forgets the session (host notified
    // 121/3); the streams and the announced pause are cleared, a pause itself
    // is kept for the next session's set-up to lift.
    void stop();
    // Closes every media connection; the streams and the announced pause are cleared.
    void close_all();
    // Media connections open now.
    size_t connection_count() const { return connections_.size(); }

    // air_connection_owner
    void on_connection_open(air_connection* c) override;
    void on_request(air_connection*, air_request&&) override {}
    void on_raw_data(air_connection* c, const uint8_t* data, size_t length) override;
    void on_connection_closed(air_connection* c, int reason) override;

private:
    void close_connections();

    notifier notify_;
    offset_source draw_offset_;
    std::map<air_connection*, kpl::ref_auto_ptr<air_connection>> connections_;
    const void* session_ = nullptr;
    air_media_ports ports_;
    bool audio_active_ = false, mirror_active_ = false, pause_announced_ = false, paused_ = false;
};
