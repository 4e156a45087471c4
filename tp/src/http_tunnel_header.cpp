/*
 * Builds and parses the text headers that open an HTTP tunnel. The request builders and the 200
 * answer carry the connection's uuid in a Cookie field, joined by the session id except for
 * CONNECT, and decode_http_header reads these ids back out of a request. On raw input the
 * functions fit together in order: sniff_tunnel_request judges the first bytes, http_header_end
 * finds where the header stops, and decode_http_header takes that text apart. No state is kept
 * between calls.
 */
#include "tp/h/http_tunnel_header.h"

#include <cstring>

#include "common/platform/util/h/log.h"
#include "tp/h/async_socket.h"

namespace kpl {

namespace {

std::string id_text(const uuid_t& id) {
    std::string s;
    return uuid_t::to_string(id, s);
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Logs the cause and returns 15, so that a header can be refused in one statement. A failed
// read_id gives the same code from decode_http_header, but without this log line.
int fail(const char* what) {
    KPL_LOG_ERROR("socket_http_t::decode_http_header " << what);
    return 15;
}

// The text handed to conn_id_parse runs to the end of the header and is not cut at the semicolon,
// so other cookie parts may follow the id.
bool read_id(const std::string& header, size_t from, uuid_t& out) {
    const std::string text = trimmed(header.substr(from));
    return conn_id_parse(out, text.c_str()) == 0;
}

}  // namespace

std::string http_connect_request(const std::string& host, uint16_t port, const uuid_t& uuid) {
    const std::string target = host + ":" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Connection: keep-alive\r\nCache-Control: no-cache, no-store\r\n"
           "User-Agent: Mozilla/5.0 Tarn.App\r\nCookie: uuid=" +
           id_text(uuid) + ";HttpOnly;secure\r\n\r\n";
}

// The ids go out twice: as id and session_id in the query, and as uuid and session-id in the
// cookie. decode_http_header reads the cookie spelling, so those names must stay in step with it.
std::string http_get_request(const std::string& host, const uuid_t& uuid, const uuid_t& session_id) {
    const std::string u = id_text(uuid), s = id_text(session_id);
    return "GET /meeting/__get__?id=" + u + "&session_id=" + s + "&post=0 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
           "\r\nConnection: keep-alive\r\nCache-Control: no-cache, no-store\r\nUser-Agent: Mozilla/5.0 Tarn.App\r\n"
           "Cookie: uuid=" +
           u + ";session-id=" + s + ";HttpOnly;secure\r\n\r\n";
}

std::string http_post_request(const std::string& host, const uuid_t& uuid, const uuid_t& session_id) {
    const std::string u = id_text(uuid), s = id_text(session_id);
    return "POST /__post__?id=" + u + "&session_id=" + s + "&post=1 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
           "\r\nConnection: keep-alive\r\nCache-Control: no-cache, no-store\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: 2147483647\r\n"
           "User-Agent: Mozilla/5.0 Tarn.App\r\nCookie: uuid=" +
           u + ";session-id=" + s + ";HttpOnly;secure\r\n\r\n";
}

std::string http_ok_response(const uuid_t& uuid, const uuid_t& session_id) {
    return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/octet-stream\r\nCookie: uuid=" +
           id_text(uuid) + ";session-id=" + id_text(session_id) + "\r\n\r\n";
}

// Returns the offset just past the blank line. Zero can only mean that the header is incomplete,
// since a match at position 0 already gives 4.
size_t http_header_end(const std::string& buffer) {
    const auto p = buffer.find("\r\n\r\n");
    return p == std::string::npos ? 0 : p + 4;
}

int decode_http_header(const std::string& header, http_header_info_t& out) {
    // Cleared first, so a field that is not reached keeps its default. After a failure the fields
    // read so far stay filled in.
    out = http_header_info_t{};
    size_t target_at = 0;
    if (header.compare(0, 3, "GET") == 0) {
        out.kind = http_kind_get;
        // Offset of the target: the method's length plus one space, here 3 + 1.
        target_at = 4;
    } else if (header.compare(0, 4, "POST") == 0) {
        out.kind = http_kind_post;
        target_at = 5;
    } else if (header.compare(0, 7, "CONNECT") == 0) {
        out.kind = http_kind_connect;
        target_at = 8;
    } else if (header.compare(0, 7, "HTTP/1.") == 0) {
        out.kind = http_kind_response;
    } else {
        return fail("cannot cover this format");
    }
    if (out.kind == http_kind_response) {
        // The status line must say 200: "HTTP/1.x 200 ...". A 200 text
        // elsewhere (a 407 page that mentions it) does not count.
        const auto eol = header.find("\r\n");
        const std::string status = header.substr(0, eol);
        // "HTTP/1.1 200" is 12 characters with " 200" at index 8. The test on index 12 refuses a
        // longer number such as 2000.
        const bool ok = status.size() >= 12 && status.compare(8, 4, " 200") == 0 &&
                        (status.size() == 12 || status[12] == ' ');
        if (!ok) return fail("cannot cover this format without 200 OK");
        return 0;
    }
    const auto version = header.find("HTTP/1.");
    if (version == std::string::npos || version < target_at) return fail("not found HTTP/1.1 in first field");
    // The space before the version stays in the target: for "GET /x HTTP/1.1" version is 7, and
    // three characters are taken from offset 4.
    out.target = header.substr(target_at, version - target_at);
    const size_t fields = version + 8;
    const auto host = header.find("Host:", fields);
    if (host == std::string::npos) return fail("not found HOST field");
    // The value keeps the blank after the colon. With no line break behind it, the count is huge
    // and substr stops at the end of the header.
    out.host = header.substr(host + 5, header.find("\r\n", host) - (host + 5));
    const auto agent = header.find("User-Agent:", fields);
    if (agent == std::string::npos) return fail("not found User-Agent field");
    out.user_agent = header.substr(agent + 11, header.find("\r\n", agent) - (agent + 11));
    const auto cookie = header.find("Cookie:", fields);
    if (cookie == std::string::npos) return fail("not found Cookie field");
    const auto uuid = header.find("uuid=", cookie);
    if (uuid == std::string::npos) return fail("not found uuid field");
    if (!read_id(header, uuid + 5, out.uuid)) return 15;
    // A CONNECT request carries no session id, so it is complete once the uuid is read.
    if (out.kind == http_kind_connect) return 0;
    const auto session = header.find("session-id=", cookie);
    if (session == std::string::npos) return fail("not found session-id field");
    if (!read_id(header, session + 11, out.session_id)) return 15;
    return 0;
}

int sniff_tunnel_request(const uint8_t* bytes, size_t length) {
    // Zero means too few bytes to decide. Eight is the length of "CONNECT ", the longest prefix
    // compared below.
    if (!bytes || length < 8) return 0;
    if (std::memcmp(bytes, "GET ", 4) == 0 || std::memcmp(bytes, "POST ", 5) == 0 ||
        std::memcmp(bytes, "CONNECT ", 8) == 0)
        return 1;
    return 2;
}

}  // namespace kpl
