// Where the endpoints of the local RPC run time live: one socket file per
// endpoint name in the folder "rpc" of the private runtime folder (mode 0700,
// owned by us; see compat::runtime_folder). Endpoint names come from outside
// (command lines, other processes), so a name is one path component of at most
// 63 characters, without control characters, or it is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace compat::rpc {

inline constexpr std::size_t max_endpoint_name = 63;

bool is_valid_endpoint_name(std::string_view name);

// The endpoint folder, created when missing; "" when it is not private.
std::string endpoint_folder();

// The socket path of `name`: 0, status_invalid_endpoint_format for a refused
// name (or one whose path is too long for a socket address), or
// status_cant_create_endpoint when there is no private folder.
uint32_t endpoint_socket_path(std::string_view name, std::string& path);

}  // namespace compat::rpc
