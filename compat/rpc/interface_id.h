// The identity of an RPC interface: its UUID and version. A client binds to a
// server's interface when the UUIDs are equal, the major versions are equal
// and the client's minor version is not above the server's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace compat::rpc {

struct interface_id {
    std::array<uint8_t, 16> uuid{};  // in the order the text form is written
    uint16_t major = 0;
    uint16_t minor = 0;

    // From "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case); nullopt when
    // the text is not a UUID.
    static std::optional<interface_id> parse(std::string_view uuid_text, uint16_t major, uint16_t minor);
    std::string uuid_text() const;

    bool operator==(const interface_id&) const = default;
    // Whether a client asking for `wanted` may use this (the server's) interface.
    bool accepts(const interface_id& wanted) const {
        return uuid == wanted.uuid && major == wanted.major && wanted.minor <= minor;
    }
};

// A context handle as it crosses the connection: 16 random bytes, all zero
// for "no context". The object behind it never leaves the server.
struct context_handle {
    std::array<uint8_t, 16> id{};
    bool is_null() const {
        for (uint8_t b : id)
            if (b != 0) return false;
        return true;
    }
    bool operator==(const context_handle&) const = default;
};

}  // namespace compat::rpc
