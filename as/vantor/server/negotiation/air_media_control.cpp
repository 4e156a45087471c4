// HTTP media control (URL playback, photos, slideshows), the reverse-HTTP
// event channel and track metadata of the request handler.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/negotiation/air_negotiation.h"
#include "as/vantor/server/negotiation/air_plist.h"
#include "as/vantor/server/negotiation/air_reply.h"
#include "as/vantor/server/negotiation/dmap_parser.h"

namespace {

constexpr std::string_view xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view plist_doctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The float after `key` in `text`, read within the text only; false without the key.
bool float_after(std::string_view text, std::string_view key, double& out) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return false;
    const std::string value(text.substr(at + key.size(), 32));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

void ok_with_date(std::string& reply) {
    air_reply(reply).status("HTTP/1.1", "200 OK").header("Content-Length", 0).date().end();
}

std::string format(const char* f, double a, double b = 0, double c = 0, const char* s = "") {
    char text[1024];
    const int n = std::snprintf(text, sizeof text, f, a, b, c, s);
    return std::string(text, n > 0 ? std::min<size_t>(size_t(n), sizeof text - 1) : 0);
}

bool http_url(std::string_view url) {
    return (url.size() > 7 && strncasecmp(url.data(), "http://", 7) == 0) ||
           (url.size() > 8 && strncasecmp(url.data(), "https://", 8) == 0);
}

std::string hex_sha256(std::string_view text) {
    uint8_t d[32];
    digest(digest_algo::sha256, d, {byte_view(text)});
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

void air_negotiation::prepare_event(const char* state) {
    std::string body(xml_declaration);
    body += "\n\r\n";
    body += plist_doctype;
    body += "\n\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>category</key>\r\n<string>video</string>\r\n"
            "<key>sessionID</key>\r\n<integer>1</integer>\r\n<key>state</key>\r\n<string>";
    body += state;
    body += "</string>\r\n</dict>\r\n</plist>";
    event_request_.clear();
    air_reply(event_request_)
        .line("POST /event HTTP/1.1")
        .header("Content-Type", "text/x-apple-plist+xml")
        .header("X-Apple-Session-ID", reverse_session_id_)
        .header("Content-Length", body.size())
        .end()
        .body(body);
}

void air_negotiation::prepare_asset_request() {
    event_request_.clear();
    air_reply(event_request_)
        .line("GET /slideshows/1/assets/1 HTTP/1.1")
        .header("Accept", "application/x-apple-binary-plist")
        .header("Content-Length", 0)
        .header("X-Apple-Session-ID", reverse_session_id_)
        .end();
}

int32_t air_negotiation::play(const air_request& r) {
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    const std::string& body = r.body;
    if (!p) return refuse("503 Service Unavailable");
    if (body.empty()) return air_error;
    std::string url;
    double position = 0;
    bool as_date = false;
    if (body.find("bplist") != std::string::npos) {
        pl_owned root;
        if (!air_plist_parse(body, root) || pl_kind(root.get()) != PL_DICT) return air_error;
        std::string host, path;
        if (!air_plist_string(root.get(), "Content-Location", url)) air_plist_data(root.get(), "Content-Location", url);
        if (url.empty() && air_plist_string(root.get(), "host", host) && air_plist_string(root.get(), "path", path))
            url = "http://" + host + path;
        pl_handle start = pl_dict_get(root.get(), "Start-Position");
        if (start && pl_get_real(start, &position) != 0) position = 0;
        if (pl_dict_get(root.get(), "Start-Estimated-Date")) as_date = true;
    } else {
        // Text body: "Content-Location: <url>\n" then "Start-Position: <seconds>".
        const size_t at = body.find("Content-Location: ");
        if (at == std::string::npos) return air_error;
        const size_t value = at + 18;
        size_t end = body.find("Start-Position", value);
        const size_t date = body.find("Start-Estimated-Date", value);
        if (end == std::string::npos && date == std::string::npos) return air_error;
        if (date != std::string::npos && (end == std::string::npos || date < end)) {
            as_date = true;
            end = date;
        }
        url = body.substr(value, end - value);
        while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
        if (!as_date && !float_after(std::string_view(body).substr(end), "Start-Position: ", position)) position = 0;
    }
    start_as_date_ = as_date;
    if (as_date) return air_error;
    // Only web addresses are handed to the player.
    if (!http_url(url)) return air_error;
    content_url_ = url;
    start_position_ = position;
    liveplay_packet packet;
    packet.type = liveplay_notice_picture;
    packet.payload = reinterpret_cast<const uint8_t*>(content_url_.data());
    packet.payload_length = int32_t(content_url_.size());
    packet.position = position;
    p->push(packet);
    url_playing_ = true;
    prepare_event("loading");
    return air_play_started;
}

int32_t air_negotiation::media_post(const air_request& r, const request_line& l, std::string& reply) {
    const std::string& uri = l.uri;
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    if (iequals(uri, "/reverse")) {
        reverse_session_id_ = std::string(r.header_or_empty("X-Apple-Session-ID").substr(0, max_session_id));
        air_reply(reply)
            .status("HTTP/1.1", "101 Switching Protocols")
            .date()
            .header("Upgrade", "PTTH/1.0")
            .header("Connection", "Upgrade")
            .end();
        return air_reverse_channel;
    }
    if (iequals(uri, "/play")) {
        const int32_t result = play(r);
        if (result == air_play_started) ok_with_date(reply);
        return result;
    }
    if (uri.find("/rate") != std::string::npos) {
        double rate = 0;
        if (float_after(uri, "value=", rate)) {
            if (!p) return refuse("503 Service Unavailable");
            p->control(rate < 0.5 ? 2 : 3, 0);
            rate_ = rate;
        }
        ok_with_date(reply);
        return air_send;
    }
    if (uri.find("/volume") != std::string::npos) {
        double v = 0;
        if (float_after(uri, "value=", v)) {
            if (!p) return refuse("503 Service Unavailable");
            const int32_t level = int32_t(std::fmax(-1e9, std::fmin(1e9, v * 100)));
            p->set_option(liveplay_opt_volume, &level);
        }
        ok_with_date(reply);
        return air_send;
    }
    if (uri == "/stop") {
        if (!p) return refuse("503 Service Unavailable");
        p->control(4, 0);
        url_playing_ = false;
        ok_with_date(reply);
        return air_playback_stopped;
    }
    if (uri.find("/scrub") != std::string::npos) {
        double position = 0;
        if (float_after(uri, "position=", position)) {
            if (!p) return refuse("503 Service Unavailable");
            double duration = 0;
            p->get_property(1, &duration);
            if (duration != 0 && std::isfinite(position / duration))
                p->control(1, int64_t(std::fmax(-1e15, std::fmin(1e15, position / duration))));
        }
        ok_with_date(reply);
        return air_send;
    }
    ok_with_date(reply);
    return air_send;
}

int32_t air_negotiation::media_get(const air_request& r, const request_line& l, std::string& reply) {
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    const std::string& uri = l.uri;
    if (iequals(uri, "/stream.xml")) {
        if (session_) session_->set_legacy_rtsp();
        std::string body(xml_declaration);
        body += "\n";
        body += plist_doctype;
        body += "\n";
        body += format("<plist version=\"1.0\">\n<dict>\n\t<key>width</key>\n\t<integer>%.0f</integer>\n\t<key>height"
                       "</key>\n\t<integer>%.0f</integer>\n\t<key>overscanned</key>\n\t<false/>\n\t<key>refreshRate"
                       "</key>\n\t<real>%f</real>\n\t<key>version</key>\n\t<string>220.68</string>\n</dict>\n"
                       "</plist>\n",
                       double(other_w_), double(other_h_), 59.999999);
        air_reply(reply)
            .status("HTTP/1.1", "200 OK")
            .header("Content-Type", "text/x-apple-plist+xml")
            .header("Content-Length", body.size())
            .end()
            .body(body);
        return air_send;
    }
    if (iequals(uri, "/server-info")) {
        session_id_ = std::string(r.header_or_empty("X-Apple-Session-ID").substr(0, max_session_id));
        const std::string mac = session_ ? session_->txt_value("deviceid") : std::string();
        std::string body(xml_declaration);
        body += plist_doctype;
        body += "<plist version=\"1.0\"><dict><key>deviceid</key><string>" + mac +
                "</string><key>features</key><integer>10743</integer><key>macAddress</key><string>" + mac +
                "</string><key>model</key><string>AppleTV3,2</string><key>osBuildVersion</key><string>12H523"
                "</string><key>protovers</key><string>1.0</string><key>srcvers</key><string>220.68</string>"
                "<key>vv</key><integer>2</integer></dict></plist>";
        air_reply(reply)
            .status("HTTP/1.1", "200 OK")
            .header("Content-Type", "text/x-apple-plist+xml")
            .header("Content-Length", body.size())
            .date()
            .end()
            .body(body);
        return air_send;
    }
    if (iequals(uri, "/playback-info") && !url_playing_) {
        // Nothing plays: no duration and no position, so that the peer ends
        // its playback instead of asking again and again.
        std::string body(xml_declaration);
        body += "\r\n";
        body += plist_doctype;
        body += "\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>rate</key>\r\n<real>0.000000</real>\r\n"
                "<key>readyToPlay</key>\r\n<false/>\r\n</dict>\r\n</plist>\r\n";
        air_reply(reply)
            .status("HTTP/1.1", "200 OK")
            .header("Content-Type", "text/x-apple-plist+xml")
            .date()
            .header("Content-Length", body.size())
            .end()
            .body(body);
        return air_send;
    }
    if (iequals(uri, "/scrub") || iequals(uri, "/playback-info")) {
        if (!p) return refuse("503 Service Unavailable");
        double duration = 0, fraction = 0;
        p->get_property(1, &duration);
        p->get_property(2, &fraction);
        if (!std::isfinite(duration)) duration = 0;
        const double position = std::isfinite(fraction * duration) ? fraction * duration : 0;
        if (iequals(uri, "/scrub")) {
            const std::string body = format("duration: %f\r\nposition: %f", duration, position);
            air_reply(reply)
                .status("HTTP/1.1", "200 OK")
                .header("Content-Type", "text/parameters")
                .date()
                .header("Content-Length", body.size())
                .end()
                .body(body);
            return air_send;
        }
        std::string body(xml_declaration);
        body += "\r\n";
        body += plist_doctype;
        body += "\r\n";
        body += format("<plist version=\"1.0\">\r\n<dict>\r\n<key>duration</key>\r\n<real>%f</real>\r\n"
                       "<key>playbackBufferEmpty</key>\r\n<true/>\r\n<key>playbackBufferFull</key>\r\n<false/>\r\n"
                       "<key>playbackLikelyToKeepUp</key>\r\n<false/>\r\n<key>position</key>\r\n<real>%f</real>\r\n"
                       "<key>rate</key>\r\n<real>%f</real>\r\n<key>readyToPlay</key>\r\n<%s/>\r\n</dict>\r\n"
                       "</plist>\r\n",
                       duration, position, rate_, duration > 0.000001 ? "true" : "false");
        air_reply(reply)
            .status("HTTP/1.1", "200 OK")
            .header("Content-Type", "text/x-apple-plist+xml")
            .date()
            .header("Content-Length", body.size())
            .end()
            .body(body);
        double ignored = 0;
        p->get_property(3, &ignored);
        prepare_event("loading");
        return air_send_then_event;
    }
    return refuse("404 Not Found");
}

int32_t air_negotiation::media_put(const air_request& r, const request_line& l, std::string& reply) {
    liveplay_it* p = session_ ? session_->pipeline() : nullptr;
    if (iequals(l.uri, "/photo")) {
        const std::string_view action = r.header_or_empty("X-Apple-AssetAction");
        int32_t kind;
        if (action.empty()) {
            kind = 3;
        } else if (action == "cacheOnly") {
            kind = 1;
        } else if (action == "displayCached") {
            kind = 2;
        } else {
            return air_unknown_photo_action;
        }
        if (!p) return refuse("503 Service Unavailable");
        // The picture is known to the cache by a hash of the peer's key, never
        // by the key itself (it becomes a file name).
        const std::string name = hex_sha256(r.header_or_empty("X-Apple-AssetKey"));
        liveplay_packet_info info;
        info.name = name.c_str();
        info.name_length = int32_t(name.size());
        info.flags = kind;
        liveplay_packet packet;
        packet.type = liveplay_jpeg;
        packet.info = &info;
        if (kind != 2) {
            packet.payload = reinterpret_cast<const uint8_t*>(r.body.data());
            packet.payload_length = int32_t(r.body.size());
        }
        p->push(packet);
        air_reply(reply).status("HTTP/1.1", "200 OK").header("Content-Length", 0).date().end();
        return kind == 1 ? air_send : air_photo_shown;
    }
    if (iequals(l.uri, "/slideshows/1")) {
        // The settings are read and checked before anything is answered.
        pl_owned root;
        if (!air_plist_parse(r.body, root) || pl_kind(root.get()) != PL_DICT) return air_error;
        if (pl_handle settings = pl_dict_get(root.get(), "settings"); pl_kind(settings) == PL_DICT) {
            air_plist_int(settings, "slideDuration", slide_duration_);
            air_plist_string(settings, "theme", slide_theme_);
        }
        std::string state;
        if (air_plist_string(root.get(), "state", state)) slides_playing_ = state == "playing";
        std::string body(xml_declaration);
        body += plist_doctype;
        body += "<plist version=\"1.0\"></plist>";
        air_reply(reply).status("HTTP/1.1", "200 OK").header("Content-Length", body.size()).date().end().body(body);
        if (slides_playing_) {
            prepare_asset_request();
            return air_send_then_event;
        }
        return air_send;
    }
    air_reply(reply).status("HTTP/1.1", "204 No Content").header("Content-Length", 0).date().end();
    return air_send;
}

int32_t air_negotiation::reverse_response(const air_request& r) {
    const std::string_view length = r.header_or_empty("Content-Length");
    if (length.empty() || length == "0" || r.body.empty()) return air_unknown;
    if (r.body.find("bplist") != std::string::npos) {
        pl_owned root;
        std::string data;
        if (air_plist_parse(r.body, root) && pl_kind(root.get()) == PL_DICT &&
            air_plist_data(root.get(), "data", data)) {
            last_asset_ = std::move(data);
            if (pl_handle info = pl_dict_get(root.get(), "info"); pl_kind(info) == PL_DICT)
                air_plist_int(info, "id", last_asset_id_);
            prepare_asset_request();
        }
    }
    return air_reverse_response;
}

void air_negotiation::parse_metadata(const std::string& body) {
    dmap_callbacks callbacks;
    callbacks.user = this;
    callbacks.on_string = [](void* user, std::string_view name, std::string_view value) {
        auto* self = static_cast<air_negotiation*>(user);
        if (value.empty()) return;
        if (name == "daap.songalbum")
            self->album_.assign(value);
        else if (name == "daap.songartist")
            self->artist_.assign(value);
        else if (name == "dmap.itemname")
            self->title_.assign(value);
    };
    dmap_parse(callbacks, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}
