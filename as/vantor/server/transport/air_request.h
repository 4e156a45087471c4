// One framed request of a control connection: the request line and the
// parsed facts the receiver decides on live in fields of their own; the
// header map holds only what the peer sent, so a peer header can never stand
// in for the request line or an internal marker.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Header names exactly as sent (case-sensitive, as the handlers look them up);
// a repeated name keeps its last value.
using air_header_map = std::map<std::string, std::string, std::less<>>;

struct air_request {
    std::string request_line;
    air_header_map headers;
    // The single-line discovery request ("GET /info?txtAirPlay&txtRAOP"),
    // answered by the process-wide discovery handler.
    bool discovery = false;
    std::string body;

    // The header's value, or null when absent.
    const std::string* header(std::string_view name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
    // The header's value, or an empty text when absent.
    std::string_view header_or_empty(std::string_view name) const {
        const auto* v = header(name);
        return v ? std::string_view(*v) : std::string_view();
    }
};
