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

#include "as/vantor/server/negotiation/air_negotiation_session.h"
#include "as/vantor/server/transport/air_request.h"

class liveplay_data_it;

// The event request prepared for the reverse channel fits this buffer.
constexpr size_t air_event_request_capacity = 1024;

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

// Capacity the servers give dispatch: their 4,096-byte reply buffer less the
// byte that ends the reply with a zero.
constexpr uint32_t air_reply_capacity = 4095;

class if_air_protocol {
public:
    virtual ~if_air_protocol() = default;
    // Creates the session; with a TXT map the session also keeps the map and
    // both encoded TXT records for GET /info. Keeps `pipeline` in the session
    // and `audio_sink` for the audio pipeline. 0; a session that cannot be
    // made leaves the connection without one (requests then fail).
    virtual int32_t attach(const air_txt_map* txt_map, const uint8_t* txt_airplay, size_t txt_airplay_len,
                           const uint8_t* txt_raop, size_t txt_raop_len, liveplay_it* pipeline,
                           liveplay_data_it* audio_sink) = 0;
    virtual int32_t detach() = 0;
    // Handles one framed request whose body is `body_len` bytes at `body`
    // (null / 0 without one). The reply (possibly empty) is written to
    // `reply_buf`, whose capacity `*reply_len_inout` holds on entry and the
    // reply's length on return. Returns an air_result.
    virtual int32_t dispatch(const air_request& request, const uint8_t* body, uint32_t body_len, char* reply_buf,
                             uint32_t* reply_len_inout) = 0;
    virtual void set_authenticated(bool on) = 0;
    // Copies the authenticated flag to `*out` (when given) and returns it.
    virtual bool get_authenticated(bool* out) const = 0;
    virtual void set_password(const std::string& text) = 0;
    // The X-Apple-Session-ID that pair-verify or GET /server-info recorded.
    virtual void get_session_id(std::string* out) const = 0;
    // The X-Apple-Session-ID that POST /reverse recorded.
    virtual void get_reverse_session_id(std::string* out) const = 0;
    // The event request prepared for the reverse channel and its length (at
    // most air_event_request_capacity); valid until the next dispatch.
    virtual void get_event_request(const char** out_ptr, size_t* out_len) const = 0;
    virtual void set_ports(const air_media_ports& ports) = 0;
    // Reads the request's Authorization header and discards it: no effect
    // (the Digest check runs inside dispatch).
    virtual void check_authorization(const air_request& request) const = 0;
    virtual std::string get_title() const = 0;
    virtual std::string get_album() const = 0;
    virtual std::string get_artist() const = 0;
    // Media intake (media thread); -1 without a session.
    virtual int32_t reset_mirror() = 0;
    virtual int32_t on_mirror_data(const uint8_t* data, size_t length) = 0;
    virtual int32_t on_audio_packet(const uint8_t* packet, size_t length) = 0;
    // The stream type of the last property-list TEARDOWN (96, 110 or 0); -1
    // without a session.
    virtual int32_t get_stream_state() const = 0;
    virtual void set_screen_size_handheld(int32_t width, int32_t height) = 0;
    virtual void set_screen_size_other(int32_t width, int32_t height) = 0;

    // True once the peer has paired on this connection (pair-verify or a
    // finished PIN pairing).
    virtual bool paired() const = 0;
    // Set by the server before each request: another connection owns the
    // current session, so this one's requests that control it are refused.
    virtual void set_session_elsewhere(bool on) = 0;
    // PIN proofs refused on this connection so far.
    virtual uint32_t failed_pin_proofs() const = 0;
};

// A server's reply buffer: dispatch writes into it and the reply ends with a
// zero byte at its length.
struct air_reply_buffer {
    char bytes[air_reply_capacity + 1] = {};
    uint32_t length = 0;
    std::string_view view() const { return std::string_view(bytes, length); }
    bool empty() const { return length == 0; }
};

// Dispatches `request` (with its own body) into `out`, as the servers do.
inline int32_t air_dispatch(if_air_protocol& handler, const air_request& request, air_reply_buffer& out) {
    out.length = air_reply_capacity;
    const int32_t result = handler.dispatch(request, reinterpret_cast<const uint8_t*>(request.body.data()),
                                            uint32_t(request.body.size()), out.bytes, &out.length);
    out.bytes[out.length] = '\0';
    return result;
}

// Attaches `handler` with the TXT map and records of `params` (none when null).
inline int32_t air_attach(if_air_protocol& handler, const air_session_params* params, liveplay_it* pipeline,
                          liveplay_data_it* audio_sink) {
    if (!params) return handler.attach(nullptr, nullptr, 0, nullptr, 0, pipeline, audio_sink);
    return handler.attach(&params->txt, reinterpret_cast<const uint8_t*>(params->txt_airplay.data()),
                          params->txt_airplay.size(), reinterpret_cast<const uint8_t*>(params->txt_raop.data()),
                          params->txt_raop.size(), pipeline, audio_sink);
}
