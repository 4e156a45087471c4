// The request handler of one control connection: parses the request line,
// checks authentication, drives the session (pairing, FairPlay, SETUP) and
// the playback pipeline, writes the reply and tells the server what to do
// next (air_result). Every request is answered: a refused or unknown one
// with its status (400, 403, 404, 415, 461, 501, 503) in the protocol of the
// request, and a refused request changes nothing. Responses on the reverse
// channel are never answered.
//
// With a password set, every request that changes state needs an
// authenticated connection (Digest over the nonce issued on this connection,
// or a finished PIN pairing); only GET /info, OPTIONS and the pairing
// requests are answered before that.
//
// Thread: owned by one connection; dispatch runs on the control server's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "as/vantor/server/negotiation/digest_auth.h"
#include "as/vantor/server/negotiation/if_air_protocol.h"

class air_negotiation : public if_air_protocol {
public:
    air_negotiation();
    ~air_negotiation() override;

    int32_t attach(const air_txt_map* txt_map, const uint8_t* txt_airplay, size_t txt_airplay_len,
                   const uint8_t* txt_raop, size_t txt_raop_len, liveplay_it* pipeline,
                   liveplay_data_it* audio_sink) override;
    int32_t detach() override;
    // A reply longer than the capacity is not sent: the request is refused
    // with 500 and air_error instead (when even that does not fit, nothing
    // is written).
    int32_t dispatch(const air_request& request, const uint8_t* body, uint32_t body_len, char* reply_buf,
                     uint32_t* reply_len_inout) override;
    void set_authenticated(bool on) override { authenticated_ = on; }
    bool get_authenticated(bool* out) const override {
        if (out) *out = authenticated_;
        return authenticated_;
    }
    void set_password(const std::string& text) override { password_ = text; }
    void get_session_id(std::string* out) const override {
        if (out) *out = session_id_;
    }
    void get_reverse_session_id(std::string* out) const override {
        if (out) *out = reverse_session_id_;
    }
    void get_event_request(const char** out_ptr, size_t* out_len) const override;
    void set_ports(const air_media_ports& ports) override { ports_ = ports; }
    void check_authorization(const air_request& request) const override;
    std::string get_title() const override { return title_; }
    std::string get_album() const override { return album_; }
    std::string get_artist() const override { return artist_; }
    int32_t reset_mirror() override { return session_ ? session_->reset_mirror() : -1; }
    int32_t on_mirror_data(const uint8_t* data, size_t length) override {
        return session_ ? session_->on_mirror_data(data, length) : -1;
    }
    int32_t on_audio_packet(const uint8_t* packet, size_t length) override {
        return session_ ? session_->on_audio_packet(packet, length) : -1;
    }
    int32_t get_stream_state() const override { return session_ ? session_->teardown_type() : -1; }
    bool paired() const override;
    // Test and fuzz switch: treats the connection as paired without the
    // pairing exchanges, so the state-changing handlers can be reached.
    void set_paired_for_testing(bool on) { paired_for_testing_ = on; }
    void set_session_elsewhere(bool on) override { session_elsewhere_ = on; }
    uint32_t failed_pin_proofs() const override { return session_ ? session_->failed_pin_proofs() : 0; }
    void set_screen_size_handheld(int32_t width, int32_t height) override;
    void set_screen_size_other(int32_t width, int32_t height) override;

    air_negotiation_session* session() const { return session_.get(); }
    const air_media_ports& ports() const { return ports_; }
    // The nonce of the last Digest challenge on this connection.
    const std::string& nonce() const { return digest_.nonce(); }

    // The volume reported before a peer sets one.
    static constexpr double default_volume_db = -9.375;
    // Longest peer session id kept (and echoed into our requests).
    static constexpr size_t max_session_id = 128;
    // The peer's name from ANNOUNCE, kept within 256 UTF-16 units with
    // the terminating zero: 255 units of text, cut between characters.
    static constexpr size_t max_client_name_units = 255;
    const std::string& client_name() const { return client_name_; }
    // Longest ALAC frame (samples) an ANNOUNCE may ask for.
    static constexpr int32_t max_alac_frame_length = 4096;

private:
    struct request_line {
        std::string method, uri, protocol;
    };
    // The protocol a reply to `l` speaks: HTTP/1.1 for an HTTP request,
    // RTSP/1.0 for everything else.
    static std::string_view reply_protocol(const request_line& l);
    // Ends a request that is refused: `status` ("400 Bad Request" ...) is
    // what dispatch answers; returns air_error.
    int32_t refuse(const char* status) {
        refusal_ = status;
        return air_error;
    }
    // The status reply of a refused or unknown request.
    void write_refusal(const air_request& r, std::string_view protocol, int32_t result, std::string& reply) const;
    // The request as dispatch handles it, the reply built in `reply`.
    int32_t handle_request(const air_request& request, std::string& reply);
    int32_t handle_post(const air_request& r, const request_line& l, std::string& reply);
    int32_t handle_get(const air_request& r, const request_line& l, std::string& reply);
    int32_t handle_rtsp(const air_request& r, const request_line& l, std::string& reply);
    int32_t announce(const air_request& r);
    int32_t setup(const air_request& r, const request_line& l, std::string& reply);
    int32_t set_parameter(const air_request& r);
    int32_t flush(const air_request& r);
    // Writes the 401 challenge; returns air_need_auth.
    // Writes the 403 refusal of a state-changing request; returns air_send.
    int32_t forbidden(const air_request& r, const request_line& l, std::string& reply);
    int32_t challenge(const air_request& r, const request_line& l, std::string& reply, bool options);
    // HTTP media control, reverse events and metadata (air_media_control.cpp).
    // Each answers -1 when the URI is not one of its own.
    int32_t media_post(const air_request& r, const request_line& l, std::string& reply);
    int32_t media_get(const air_request& r, const request_line& l, std::string& reply);
    int32_t media_put(const air_request& r, const request_line& l, std::string& reply);
    int32_t reverse_response(const air_request& r);
    int32_t play(const air_request& r);
    void prepare_event(const char* state);
    void prepare_asset_request();
    void parse_metadata(const std::string& body);

    std::unique_ptr<air_negotiation_session> session_;
    liveplay_data_it* audio_sink_ = nullptr;
    std::string client_name_, title_, album_, artist_;
    std::string event_request_, session_id_, reverse_session_id_;
    bool raw_stream_ = false;
    int32_t legacy_timing_port_ = 0, legacy_control_port_ = 0;
    air_media_ports ports_;
    std::string password_;
    bool authenticated_ = false;
    bool paired_for_testing_ = false;
    bool session_elsewhere_ = false;
    digest_authenticator digest_;
    std::string active_remote_;
    int32_t verify_state_ = 0;
    const char* refusal_ = nullptr;  // the status of the request being refused
    // The volume (dB) the peer set last; GET_PARAMETER reports it.
    double volume_db_ = default_volume_db;
    // URL playback was started on this connection and not stopped since.
    bool url_playing_ = false;
    bool first_setup_ = true;
    int32_t handheld_w_ = 0, handheld_h_ = 0, other_w_ = 0, other_h_ = 0;

    // URL playback and slideshows.
    std::string content_url_;
    double start_position_ = 0, rate_ = 0;
    bool start_as_date_ = false;
    int64_t slide_duration_ = 0;
    std::string slide_theme_;
    bool slides_playing_ = false;
    std::string last_asset_;
    int64_t last_asset_id_ = 0;
};
