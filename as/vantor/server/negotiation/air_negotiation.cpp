#include "as/vantor/server/negotiation/air_negotiation.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <vector>

#include "as/vantor/server/negotiation/air_reply.h"
#include "common/platform/util/h/log.h"
#include "as/vantor/server/transport/air_text.h"

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Splits at single blanks; empty pieces count (two blanks make an empty token).
std::vector<std::string> split_blanks(std::string_view line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t sp = line.find(' ', start);
        out.emplace_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return out;
}

// Pieces of `text` separated by runs of blanks.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// A plain decimal within [lo, hi].
bool parse_int(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        if (text.size() == 1) return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// The value after `key` in an SDP body, up to the end of its line.
bool sdp_value(std::string_view body, std::string_view key, std::string_view& out) {
    const size_t at = body.find(key);
    if (at == std::string_view::npos) return false;
    std::string_view rest = body.substr(at + key.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    out = rest;
    return true;
}

// The value of "name=" in a ';'-separated list, up to the next ';'.
bool transport_value(std::string_view text, std::string_view name, std::string_view& out) {
    const size_t at = text.find(name);
    if (at == std::string_view::npos) return false;
    std::string_view rest = text.substr(at + name.size());
    out = rest.substr(0, rest.find(';'));
    return true;
}

bool is_token(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// The longest start of `text` (UTF-8) that takes at most `max_units` UTF-16
// units, cut only between characters. A byte that starts no valid sequence
// counts as one unit (a converter makes it U+FFFD).
std::string_view utf8_within_utf16_units(std::string_view text, size_t max_units) {
    size_t i = 0, units = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 1;
        for (size_t k = 1; k < length; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        const size_t need = length == 4 ? 2 : 1;
        if (units + need > max_units) break;
        units += need;
        i += length;
    }
    return text.substr(0, i);
}

constexpr std::string_view octet_stream = "application/octet-stream";
constexpr std::string_view binary_plist = "application/x-apple-binary-plist";

}  // namespace

bool air_changes_state(std::string_view method, std::string_view uri) {
    for (const char* m : {"ANNOUNCE", "SETUP", "RECORD", "FLUSH", "TEARDOWN", "SET_PARAMETER"})
        if (iequals(method, m)) return true;
    if (iequals(method, "PUT")) return iequals(uri, "/photo") || iequals(uri, "/slideshows/1");
    if (!iequals(method, "POST")) return false;
    // The media-control URIs are matched as the handlers match them.
    return uri == "/stop" || iequals(uri, "/play") || iequals(uri, "/stream") ||
           contains(uri, "/rate") || contains(uri, "/volume") || contains(uri, "/scrub");
}

bool air_starts_session(std::string_view method, std::string_view uri) {
    return iequals(method, "SETUP") || iequals(method, "ANNOUNCE") ||
           (iequals(method, "POST") && (iequals(uri, "/play") || iequals(uri, "/stream")));
}

air_negotiation::air_negotiation() = default;
air_negotiation::~air_negotiation() = default;

int32_t air_negotiation::attach(const air_txt_map* txt_map, const uint8_t* txt_airplay, size_t txt_airplay_len,
                                const uint8_t* txt_raop, size_t txt_raop_len, liveplay_it* pipeline,
                                liveplay_data_it* audio_sink) {
    session_.reset();
    if (txt_map)
        air_negotiation_session::create_with_txt(&session_, *txt_map, txt_airplay, txt_airplay_len, txt_raop,
                                                 txt_raop_len);
    else
        air_negotiation_session::create(&session_);
    KPL_LOG_DEBUG_IN(kpl::log_category::negotiation,
                     "air_negotiation: attached" << kpl::kv("session", session_ != nullptr) << kpl::log_this(this));
    if (session_) session_->set_pipeline(pipeline);
    audio_sink_ = audio_sink;
    return 0;
}

int32_t air_negotiation::detach() {
    KPL_LOG_DEBUG_IN(kpl::log_category::negotiation, "air_negotiation: detached" << kpl::log_this(this));
    session_.reset();
    return 0;
}

void air_negotiation::set_screen_size_handheld(int32_t width, int32_t height) {
    handheld_w_ = width;
    handheld_h_ = height;
}

void air_negotiation::set_screen_size_other(int32_t width, int32_t height) {
    other_w_ = width;
    other_h_ = height;
}

std::string_view air_negotiation::reply_protocol(const request_line& l) {
    return l.protocol.size() >= 5 && strncasecmp(l.protocol.data(), "HTTP/", 5) == 0 ? "HTTP/1.1" : "RTSP/1.0";
}

void air_negotiation::write_refusal(const air_request& r, std::string_view protocol, int32_t result,
                                    std::string& reply) const {
    const char* status = refusal_;
    if (!status) status = result == air_unknown ? "501 Not Implemented" : "400 Bad Request";
    KPL_LOG_DEBUG_IN(kpl::log_category::negotiation,
                     "air_negotiation: refused " << status << kpl::kv("result", result) << kpl::log_this(this));
    reply.clear();
    air_reply w(reply);
    w.status(protocol, status).cseq(r.header_or_empty("CSeq")).header("Content-Length", 0).server();
    if (protocol == "HTTP/1.1") w.date();
    w.end();
}

void air_negotiation::check_authorization(const air_request& request) const {
    (void)request.header_or_empty("Authorization");
}

void air_negotiation::get_event_request(const char** out_ptr, size_t* out_len) const {
    if (out_ptr) *out_ptr = event_request_.data();
    if (out_len) *out_len = event_request_.size();
}

int32_t air_negotiation::dispatch(const air_request& request, const uint8_t* body, uint32_t body_len, char* reply_buf,
                                  uint32_t* reply_len_inout) {
    if (!reply_len_inout) return air_error;
    const uint32_t capacity = *reply_len_inout;
    *reply_len_inout = 0;
    if (!reply_buf || (body_len > 0 && !body)) return air_error;
    std::string reply;
    int32_t result;
    if (body_len == request.body.size() &&
        (body_len == 0 || reinterpret_cast<const char*>(body) == request.body.data())) {
        result = handle_request(request, reply);
    } else {
        // A body of its own: the handlers read the request's.
        air_request with_body = request;
        with_body.body.assign(reinterpret_cast<const char*>(body), body_len);
        result = handle_request(with_body, reply);
    }
    if (reply.size() > capacity) {
        KPL_LOG_DEBUG_IN(kpl::log_category::negotiation, "air_negotiation: reply over the buffer"
                                                             << kpl::kv("length", reply.size()) << kpl::log_this(this));
        const auto tokens = split_blanks(request.request_line);
        const request_line guess{"", "", tokens.empty() ? std::string() : tokens.back()};
        refusal_ = "500 Internal Server Error";
        write_refusal(request, reply_protocol(guess), air_error, reply);
        result = air_error;
        if (reply.size() > capacity) return result;
    }
    reply.copy(reply_buf, reply.size());
    *reply_len_inout = uint32_t(reply.size());
    return result;
}

int32_t air_negotiation::handle_request(const air_request& request, std::string& reply) {
    reply.clear();
    refusal_ = nullptr;
    const auto tokens = split_blanks(request.request_line);
    // A response on the reverse channel ("HTTP/1.1 200 OK") has a status text
    // of any number of words; a request has exactly three tokens. Responses
    // are never answered.
    const bool response = !tokens.empty() && tokens[0].size() >= 5 && tokens[0].compare(0, 5, "HTTP/") == 0;
    if (response && (tokens.size() < 2 || tokens[1].empty())) return air_error;
    if (!response && (tokens.size() != 3 || tokens[0].empty() || tokens[1].empty() || tokens[2].empty())) {
        // Still a request: it is answered, in HTTP when it ends like one.
        const request_line guess{"", "", tokens.empty() ? std::string() : tokens.back()};
        write_refusal(request, reply_protocol(guess), air_error, reply);
        return air_error;
    }
    const request_line l{tokens[0], tokens[1], response ? std::string() : tokens[2]};
    if (response && !password_.empty() && !authenticated_) return air_unknown;  // never answered

    // Requests answered before authentication: the receiver's description,
    // the capability query that carries the Digest challenge, and pairing.
    const bool post = iequals(l.method, "POST");
    const bool open = (iequals(l.method, "GET") && iequals(l.uri, "/info")) || iequals(l.method, "OPTIONS") ||
                      (post && (iequals(l.uri, "/pair-setup") || iequals(l.uri, "/pair-verify") ||
                                iequals(l.uri, "/pair-pin-start") || iequals(l.uri, "/pair-setup-pin") ||
                                iequals(l.uri, "/audioMode")));
    if (!open && !response && !password_.empty() && !authenticated_) {
        if (!digest_.check(request.header_or_empty("Authorization"), password_, l.method, l.uri))
            return challenge(request, l, reply, false);
        authenticated_ = true;
    }
    // Only a peer that paired on this connection, and owns the current
    // session when there is one, changes what plays.
    if (!response && air_changes_state(l.method, l.uri) &&
        (!paired() || (session_elsewhere_ && !air_starts_session(l.method, l.uri))))
        return forbidden(request, l, reply);

    int32_t result;
    if (response) {
        result = reverse_response(request);
    } else if (post) {
        result = handle_post(request, l, reply);
    } else if (iequals(l.method, "GET")) {
        result = handle_get(request, l, reply);
    } else if (iequals(l.method, "PUT")) {
        result = media_put(request, l, reply);
    } else {
        result = handle_rtsp(request, l, reply);
    }
    switch (result) {
        case air_reverse_response:
            reply.clear();
            break;
        case air_unknown:
        case air_unknown_photo_action:
        case air_error:
            // Every request is answered, so that no peer waits out its own
            // time-out; the connection stays usable.
            if (response) reply.clear();
            else write_refusal(request, reply_protocol(l), result, reply);
            break;
        default:
            break;
    }
    return result;
}

bool air_negotiation::paired() const {
    return paired_for_testing_ || (session_ && (session_->pair_verified() || session_->pin_authenticated()));
}

int32_t air_negotiation::forbidden(const air_request& r, const request_line& l, std::string& reply) {
    KPL_LOG_DEBUG_IN(kpl::log_category::negotiation, "air_negotiation: refused, not paired" << kpl::log_this(this));
    reply.clear();
    air_reply(reply)
        .status(reply_protocol(l), "403 Forbidden")
        .header("Content-Length", 0)
        .server()
        .cseq(r.header_or_empty("CSeq"))
        .end();
    return air_send;
}

int32_t air_negotiation::challenge(const air_request& r, const request_line& l, std::string& reply, bool options) {
    reply.clear();
    air_reply w(reply);
    if (options) {
        const std::string authenticate = digest_.challenge("itunes");
        w.status(reply_protocol(l), "401 Unauthorized").date().header("Content-Length", 0);
        w.header("WWW-Authenticate", authenticate).cseq(r.header_or_empty("CSeq")).server().end();
    } else {
        const std::string authenticate = digest_.challenge("airplay");
        w.status(reply_protocol(l), "401 Unauthorized");
        w.header("Content-Length", 0).server().header("WWW-Authenticate", authenticate);
        w.cseq(r.header_or_empty("CSeq")).end();
    }
    return air_need_auth;
}

int32_t air_negotiation::handle_post(const air_request& r, const request_line& l, std::string& reply) {
    air_reply w(reply);
    const std::string_view cseq = r.header_or_empty("CSeq");
    const std::string& uri = l.uri;
    if (iequals(uri, "/pair-setup")) {
        verify_state_ = 0;
        uint8_t key[32];
        size_t key_len = sizeof key;
        if (!session_ || session_->pair_setup_key(r.body.size(), key, &key_len) != 0) {
            w.status(reply_protocol(l), "400 Bad Request").cseq(cseq).header("Content-Length", 0).server().end();
            return air_send;
        }
        w.status(reply_protocol(l), "200 OK").header("Content-Type", octet_stream).header("Content-Length", 32);
        w.server().cseq(cseq).end().body(std::string_view(reinterpret_cast<const char*>(key), 32));
        return air_send;
    }
    if (iequals(uri, "/audioMode")) {
        w.status(reply_protocol(l), "404 Not Found").cseq(cseq).header("Content-Length", 0).server().end();
        return air_send;
    }
    if (iequals(uri, "/pair-pin-start")) {
        w.status(reply_protocol(l), "200 OK").cseq(cseq).header("Content-Length", 0).server().end();
        return air_need_auth;
    }
    if (iequals(uri, "/pair-setup-pin")) {
        std::string answer;
        size_t answer_len = 0;
        if (session_) session_->pair_setup_pin(r.body, password_, &answer, &answer_len);
        if (answer_len == 0) {
            w.status(reply_protocol(l), "470 Connection Authorization Required").header("Content-Length", 0);
            w.server().cseq(cseq).end();
            return air_need_auth;
        }
        // A finished SRP proof shows the peer knows the PIN.
        if (session_->pin_authenticated()) authenticated_ = true;
        w.status(reply_protocol(l), "200 OK").header("Content-Type", binary_plist).header("Content-Length", answer.size());
        w.server().cseq(cseq).end().body(answer);
        return air_send;
    }
    if (iequals(uri, "/pair-verify")) {
        // The first byte of a message names its step: 1 opens an exchange
        // (a new one at any time), 0 finishes the one this connection opened.
        // Anything else, or a finishing message without an open exchange, is
        // refused and leaves the connection unverified.
        const int flag = r.body.empty() ? -1 : static_cast<uint8_t>(r.body[0]);
        if (flag == 1 && session_) {
            verify_state_ = 0;
            uint8_t answer[96];
            size_t answer_len = sizeof answer;
            if (session_->pair_verify_1(r.body, answer, &answer_len) == 0) {
                verify_state_ = 1;
                first_setup_ = true;
                w.status(reply_protocol(l), "200 OK").header("Content-Type", octet_stream).header("Content-Length", 96);
                w.server().cseq(cseq).end().body(std::string_view(reinterpret_cast<const char*>(answer), 96));
                return air_send;
            }
        } else if (flag == 0 && verify_state_ == 1 && session_ && session_->pair_verify_2(r.body) == 0) {
            if (const auto* id = r.header("X-Apple-Session-ID")) session_id_ = id->substr(0, max_session_id);
            verify_state_ = 0;
            w.status(reply_protocol(l), "200 OK").header("Content-Type", octet_stream).header("Content-Length", 0);
            w.server().cseq(cseq).end();
            return air_send;
        }
        verify_state_ = 0;
        w.status(reply_protocol(l), "400 Bad Request").cseq(cseq).header("Content-Length", 0).server().end();
        return air_send;
    }
    if (iequals(uri, "/fp-setup")) {
        const bool http = iequals(l.protocol, "HTTP/1.1");
        bool finished = false;
        const std::string answer = session_ ? session_->fp_setup(http, r.body, &finished) : std::string();
        if (answer.empty()) {
            w.status(reply_protocol(l), "403 Forbidden").cseq(cseq).header("Content-Length", 0).server().end();
            return air_send;
        }
        w.status(reply_protocol(l), "200 OK").header("Content-Type", octet_stream);
        w.header("X-Apple-ET", 32).header("Content-Length", answer.size()).server().cseq(cseq).end().body(answer);
        return finished ? air_fairplay_done : air_send;
    }
    if (iequals(uri, "/stream")) {
        if (!session_) return refuse("503 Service Unavailable");
        if (!session_->fp_finished(true)) return refuse("403 Forbidden");
        if (r.body.empty() || !session_->parse_legacy_stream(r.body) || !session_->unwrap_key("air_screen") ||
            !session_->prepare_mirror_cipher())
            return air_error;
        raw_stream_ = true;
        return air_raw_stream;
    }
    if (iequals(uri, "/feedback")) {
        w.status(reply_protocol(l), "200 OK").cseq(cseq).header("Content-Length", 0).server().end();
        return air_feedback;
    }
    return media_post(r, l, reply);
}

int32_t air_negotiation::handle_get(const air_request& r, const request_line& l, std::string& reply) {
    if (iequals(l.uri, "/info")) {
        if (!session_) return refuse("503 Service Unavailable");
        session_->set_display_sizes(handheld_w_, handheld_h_, other_w_, other_h_);
        const std::string info = session_->build_info();
        if (info.empty()) return refuse("500 Internal Server Error");
        air_reply(reply)
            .status(reply_protocol(l), "200 OK")
            .header("Content-Type", binary_plist)
            .header("Content-Length", info.size())
            .server()
            .cseq(r.header_or_empty("CSeq"))
            .end()
            .body(info);
        return air_send;
    }
    return media_get(r, l, reply);
}

int32_t air_negotiation::handle_rtsp(const air_request& r, const request_line& l, std::string& reply) {
    const std::string& m = l.method;
    const std::string_view cseq = r.header_or_empty("CSeq");
    if (iequals(m, "OPTIONS")) {
        if (!password_.empty() && !authenticated_) {
            if (!digest_.check(r.header_or_empty("Authorization"), password_, l.method, l.uri))
                return challenge(r, l, reply, true);
            authenticated_ = true;
        }
        air_reply(reply)
            .status(reply_protocol(l), "200 OK")
            .cseq(cseq)
            .server()
            .header("Public",
                    "ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
                    "GET_PARAMETER, SET_PARAMETER, POST, GET")
            .end();
        return air_send;
    }
    const bool known = iequals(m, "ANNOUNCE") || iequals(m, "SETUP") || iequals(m, "RECORD") ||
                       iequals(m, "FLUSH") || iequals(m, "TEARDOWN") || iequals(m, "GET_PARAMETER") ||
                       iequals(m, "SET_PARAMETER");
    if (!known) return air_unknown;  // also responses on the reverse channel, handled there

    air_reply w(reply);
    w.status(reply_protocol(l), "200 OK");
    if (iequals(m, "GET_PARAMETER")) {
        w.header("Content-Type", "text/parameters");
    } else if (!iequals(m, "SET_PARAMETER") && !iequals(m, "TEARDOWN")) {
        w.header("Audio-Jack-Status", "connected; type=analog");
    }
    w.cseq(cseq).server();

    if (iequals(m, "ANNOUNCE")) {
        const int32_t result = announce(r);
        if (result == air_error) return result;
        w.end();
        return result;
    }
    if (iequals(m, "SETUP")) return setup(r, l, reply);
    if (iequals(m, "RECORD")) {
        w.header("Content-Length", 0).header("Audio-Latency", 12).end();
        return air_send;
    }
    if (iequals(m, "FLUSH")) {
        const int32_t result = flush(r);
        w.end();
        return result;
    }
    if (iequals(m, "TEARDOWN")) {
        int32_t result = air_send;
        if (r.header_or_empty("Content-Type") == binary_plist) {
            if (!session_) return refuse("503 Service Unavailable");
            if (!session_->parse_teardown(r.body)) return air_error;
            result = air_torn_down;
        }
        w.header("Content-Length", 0).end();
        return result;
    }
    if (iequals(m, "GET_PARAMETER")) {
        // Sized for whatever finite value the peer set.
        const int n = std::snprintf(nullptr, 0, "volume: %.6f\r\n", volume_db_);
        std::string text(n > 0 ? size_t(n) : 0, '\0');
        if (n > 0) std::snprintf(text.data(), text.size() + 1, "volume: %.6f\r\n", volume_db_);
        w.header("Content-Length", text.size()).end().body(text);
        return air_send;
    }
    // SET_PARAMETER
    const int32_t result = set_parameter(r);
    w.header("Content-Length", 0).end();
    return result;
}

int32_t air_negotiation::announce(const air_request& r) {
    if (!session_) return refuse("503 Service Unavailable");
    std::string_view rtpmap_text, fmtp_text;
    if (!sdp_value(r.body, "rtpmap:", rtpmap_text)) return air_error;
    const auto rtpmap = words(rtpmap_text);
    if (rtpmap.size() < 2) return air_error;

    liveplay_open_params params;
    params.mode = 1;
    params.data_sink = audio_sink_;
    uint8_t codec;
    int64_t rate = 0, channels = 2;
    if (rtpmap[1] == "AppleLossless") {
        // Every one of the eleven configuration values must be there and in range.
        if (!sdp_value(r.body, "fmtp:", fmtp_text)) return air_error;
        const auto fmtp = words(fmtp_text);
        if (fmtp.size() < 12) return air_error;
        int64_t v[11];
        static constexpr int64_t lo[11] = {1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 8000};
        static constexpr int64_t hi[11] = {max_alac_frame_length, 255, 32, 255, 255, 255, 8, 65535,
                                           INT32_MAX, INT32_MAX, 192000};
        for (int i = 0; i < 11; ++i)
            if (!parse_int(fmtp[size_t(i) + 1], lo[i], hi[i], v[i])) return air_error;
        auto& a = params.alac_config;
        a.frame_length = int32_t(v[0]);
        a.compatible_version = int32_t(v[1]);
        a.bit_depth = int32_t(v[2]);
        a.pb = int32_t(v[3]);
        a.mb = int32_t(v[4]);
        a.kb = int32_t(v[5]);
        a.channels = int32_t(v[6]);
        a.max_run = int32_t(v[7]);
        a.max_frame_bytes = int32_t(v[8]);
        a.average_bit_rate = int32_t(v[9]);
        a.sample_rate = int32_t(v[10]);
        rate = v[10];
        channels = 2;
        params.codec = 1;
        params.alac = 1;
        codec = air_codec_alac;
    } else {
        std::vector<std::string> parts;
        std::string_view rest = rtpmap[1];
        for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
            parts.emplace_back(rest.substr(0, slash));
        parts.emplace_back(rest);
        if (parts[0] != "mpeg4-generic" && parts[0] != "L16") return refuse("415 Unsupported Media Type");
        if (parts.size() < 3 || !parse_int(parts[1], 8000, 192000, rate) || !parse_int(parts[2], 1, 8, channels))
            return air_error;
        codec = parts[0] == "L16" ? air_codec_pcm : air_codec_aac_eld;
    }
    params.channels = int32_t(channels);
    params.sample_rate = int32_t(rate);

    // The key is checked before anything is opened.
    std::string_view key, iv;
    if (!sdp_value(r.body, "fpaeskey:", key) || !sdp_value(r.body, "aesiv:", iv)) return air_error;
    const auto trim_words = [](std::string_view s) {
        const auto w = words(s);
        return w.empty() ? std::string() : w[0];
    };
    if (!session_->fp_finished(false)) return refuse("403 Forbidden");
    // Nothing of a refused description is kept: the session turns legacy
    // only once the key is taken.
    if (!session_->set_audio_key(trim_words(key), trim_words(iv))) return air_error;
    session_->set_legacy_rtsp();
    if (const auto* name = r.header("X-Apple-Client-Name"))
        client_name_ = std::string(utf8_within_utf16_units(*name, max_client_name_units));
    if (!session_->unwrap_key("air_audio") || !session_->prepare_audio_cipher()) return air_error;
    session_->set_codec(codec);
    session_->set_audio_sample_rate(uint32_t(rate));
    session_->reset_audio_clock();
    return session_->open_audio(params) == 0 ? air_send : air_audio_open_failed;
}

int32_t air_negotiation::setup(const air_request& r, const request_line& l, std::string& reply) {
    if (!session_) return refuse("503 Service Unavailable");
    air_reply w(reply);
    if (session_->legacy_rtsp()) {
        const std::string_view transport = r.header_or_empty("Transport");
        w.header("Session", "ACDACBAD");
        if (contains(transport, "RTP/AVP/UDP")) {
            std::string_view timing, control, mode;
            int64_t v = 0;
            if (transport_value(transport, "timing_port=", timing) && parse_int(timing, 0, 65535, v))
                legacy_timing_port_ = int32_t(v);
            if (transport_value(transport, "control_port=", control) && parse_int(control, 0, 65535, v))
                legacy_control_port_ = int32_t(v);
            if (!transport_value(transport, "mode=", mode) || !is_token(mode)) mode = "record";
            w.header("Transport", "RTP/AVP/UDP;unicast;mode=" + std::string(mode) +
                                      ";server_port=" + std::to_string(ports_.audio_data) +
                                      ";control_port=" + std::to_string(ports_.control) +
                                      ";timing_port=" + std::to_string(ports_.timing));
        } else if (contains(transport, "RTP/AVP/TCP")) {
            w.header("Transport", "RTP/AVP/TCP;unicast;mode=record;server_port=7100;");
        } else {
            return reply_protocol(l) == "RTSP/1.0" ? refuse("461 Unsupported Transport") : air_error;
        }
        w.end();
        first_setup_ = false;
        return air_setup_done;
    }

    // A description that does not read, or names no key where one is
    // needed, is refused before anything is stored.
    air_setup_request s;
    if (r.body.empty() || !session_->read_setup(r.body, s)) return air_error;
    if (!s.has_ekey && !session_->key_unwrapped() && !session_->has_wrapped_key()) return air_error;
    if (!session_->fp_finished(false) && !session_->fp_finished(true) && !session_->key_unwrapped())
        return refuse("403 Forbidden");
    session_->apply_setup(s);
    if (s.has_timing_port && s.timing_port >= 0 && s.timing_port <= 65535) legacy_timing_port_ = int32_t(s.timing_port);
    if (!session_->key_unwrapped() && !session_->unwrap_setup_key()) return air_error;
    std::string plist;
    int32_t result;
    if (s.is_audio) {
        plist = session_->build_audio_setup_reply(first_setup_, ports_);
        first_setup_ = false;
        if (!session_->prepare_audio_cipher()) return air_error;
        session_->reset_audio_clock();
        result = session_->open_audio(audio_sink_) == 0 ? air_setup_done : air_audio_open_failed;
    } else {
        plist = session_->build_mirror_setup_reply(first_setup_, ports_);
        first_setup_ = false;
        if (!session_->prepare_mirror_cipher()) return air_error;
        raw_stream_ = true;
        result = air_raw_stream;
    }
    if (plist.empty()) return air_error;
    reply.clear();
    w.status(reply_protocol(l), "200 OK").header("Content-Type", binary_plist).header("Content-Length", plist.size());
    w.server().cseq(r.header_or_empty("CSeq")).end().body(plist);
    return result;
}

int32_t air_negotiation::set_parameter(const air_request& r) {
    const std::string_view type = r.header_or_empty("Content-Type");
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    const std::string& body = r.body;
    if (type == "text/parameters") {
        const size_t at = body.find("volume:");
        if (at != std::string::npos) {
            if (const auto* remote = r.header("Active-Remote")) active_remote_ = *remote;
            std::string value = body.substr(at + 7, 32);
            value = value.substr(0, value.find("\r\n"));
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // Not a number: refused, nothing changes.
            if (end == value.c_str() || !std::isfinite(v)) return air_error;
            if (!p) return refuse("503 Service Unavailable");
            // -144 dB (and anything at or below -31) is mute: level 0.
            const double scaled = (v / 31.0 + 1.0) * 255.0;
            const int32_t level = scaled <= 0 ? 0 : scaled >= 255 ? 255 : int32_t(scaled);
            p->set_option(liveplay_opt_volume, &level);
            volume_db_ = v;
        }
        return air_send;
    }
    if (type == "application/x-dmap-tagged") {
        parse_metadata(body);
        return air_metadata;
    }
    if (type == "image/jpeg") {
        if (!p) return refuse("503 Service Unavailable");
        liveplay_packet_info info;
        info.name = "audiophoto";
        info.name_length = 10;
        info.flags = 2;
        liveplay_packet packet;
        packet.type = liveplay_jpeg;
        packet.info = &info;
        packet.payload = reinterpret_cast<const uint8_t*>(body.data());
        packet.payload_length = int32_t(body.size());
        p->push(packet);
        return air_cover_art;
    }
    return air_send;
}

int32_t air_negotiation::flush(const air_request& r) {
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    if (!p) return refuse("503 Service Unavailable");
    std::vector<std::string> parts;
    split_text(r.header_or_empty("RTP-Info"), ";", parts);
    if (parts.size() >= 2) {
        const std::string_view first = parts[0], second = parts[1];
        const size_t seq_at = first.find("seq="), time_at = second.find("rtptime=");
        int64_t seq = 0, time = 0;
        if (seq_at != std::string_view::npos && time_at != std::string_view::npos &&
            parse_int(first.substr(seq_at + 4), 0, UINT32_MAX, seq) &&
            parse_int(second.substr(time_at + 8), 0, UINT32_MAX, time)) {
            liveplay_packet_info point;
            point.sequence = int32_t(seq);
            point.time = time;
            p->set_option(liveplay_opt_flush, &point);
        }
    }
    return air_send;
}
