// The texts of HTTP tunnels: the request headers a client writes (CONNECT,
// GET, POST), the response a server writes, the decoder of a received
// header and the sniffer that tells a tunnel request from other traffic by
// the first eight bytes of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/util/h/uuid.h"

namespace kpl {

enum : uint32_t {
    http_kind_none = 0,
    http_kind_connect = 1,
    http_kind_get = 2,
    http_kind_post = 3,
    http_kind_response = 4,
};

// Longest header collected before its end ("\r\n\r\n") must have come.
inline constexpr size_t http_tunnel_max_header = 4095;

struct http_header_info_t {
    uint32_t kind = http_kind_none;
    std::string target;
    std::string host;
    std::string user_agent;
    uuid_t uuid;
    uuid_t session_id;
};

std::string http_connect_request(const std::string& host, uint16_t port, const uuid_t& uuid);
std::string http_get_request(const std::string& host, const uuid_t& uuid, const uuid_t& session_id);
std::string http_post_request(const std::string& host, const uuid_t& uuid, const uuid_t& session_id);
std::string http_ok_response(const uuid_t& uuid, const uuid_t& session_id);

// Where a header ends (the index behind "\r\n\r\n"), or 0 when it has not.
size_t http_header_end(const std::string& buffer);

// 0, or 15 for a header that is not a tunnel request nor a successful
// response. A response succeeds only with status 200 in its status line.
int decode_http_header(const std::string& header, http_header_info_t& out);

// The first bytes of an accepted connection: 0 need 8 bytes, 1 a tunnel
// request ("GET ", "POST " or "CONNECT "), 2 anything else.
int sniff_tunnel_request(const uint8_t* bytes, size_t length);

}  // namespace kpl
