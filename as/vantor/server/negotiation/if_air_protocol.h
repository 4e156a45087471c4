// The per-connection request handler as the receiver's servers and the
// connection registry see it.
//
// Thread: requests arrive on the control server's thread; the media intake
// calls arrive on the media thread once SETUP has prepared the keys. The
// registry hands handlers out as shared references, so a handler stays alive
// while a call on it runs even when its connection is dropped meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "as/vantor/server/negotiation/air_session.h"
#include "as/vantor/server/transport/air_request.h"

class liveplay_data_it;

// What the server does after a request.
enum air_result : int32_t {
    air_send = 0,
    air_reverse_response = 1,
    air_send_then_event = 2,
    air_torn_down = 3,
    air_raw_stream = 4,
    air_setup_done = 5,
    air_unknown = 6,
    air_need_auth = 7,
    air_unknown_photo_action = 9,
    air_error = 10,
    air_reverse_channel = 11,
    air_photo_shown = 12,
    air_play_started = 13,
    air_playback_stopped = 14,
    air_cover_art = 15,
    air_metadata = 16,
    air_audio_open_failed = 17,
    air_feedback = 18,
    air_fairplay_done = 19,
};

// Requests that change the receiver's state: playback, volume, media set-up
// and teardown, and pictures. They are acted on only for a
// paired (and, with a password, authenticated) connection.
bool air_changes_state(std::string_view method, std::string_view uri);
// The state-changing requests that start a session (or playback) of their
// own: a paired peer may send them while another connection owns the current
// session, which they then replace.
bool air_starts_session(std::string_view method, std::string_view uri);

class if_air_protocol {
public:
    virtual ~if_air_protocol() = default;
    virtual int32_t attach(const air_session_params* params, liveplay_it* pipeline, liveplay_data_it* audio_sink) = 0;
    virtual int32_t detach() = 0;
    // Handles one framed request; the reply (possibly empty) is written to
    // `reply`, which grows as needed. Returns an air_result.
    virtual int32_t dispatch(const air_request& request, std::string& reply) = 0;
    virtual void set_authenticated(bool on) = 0;
    // True once the peer has paired on this connection (pair-verify or a
    // finished PIN pairing).
    virtual bool paired() const = 0;
    // Set by the server before each request: another connection owns the
    // current session, so this one's requests that control it are refused.
    virtual void set_session_elsewhere(bool on) = 0;
    // PIN proofs refused on this connection so far.
    virtual uint32_t failed_pin_proofs() const = 0;
    virtual bool authenticated() const = 0;
    virtual void set_password(const std::string& text) = 0;
    virtual std::string session_id() const = 0;
    virtual std::string reverse_session_id() const = 0;
    virtual std::string event_request() const = 0;
    virtual void set_ports(const air_media_ports& ports) = 0;
    virtual std::string title() const = 0;
    virtual std::string album() const = 0;
    virtual std::string artist() const = 0;
    virtual int32_t stream_state() const = 0;
    // Media intake (media thread); -1 without a session.
    virtual int32_t reset_mirror() = 0;
    virtual int32_t on_mirror_data(const uint8_t* data, size_t length) = 0;
    virtual int32_t on_audio_packet(const uint8_t* packet, size_t length) = 0;
    virtual void set_screen_size_handheld(int32_t width, int32_t height) = 0;
    virtual void set_screen_size_other(int32_t width, int32_t height) = 0;
};
