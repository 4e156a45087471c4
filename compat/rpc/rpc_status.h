// Status numbers of the local RPC run time, as the system's callers test them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace compat::rpc {

inline constexpr uint32_t status_ok = 0;
inline constexpr uint32_t status_invalid_handle = 6;             // context handle not of this connection
inline constexpr uint32_t status_access_denied = 5;              // the security callback refused
inline constexpr uint32_t status_out_of_memory = 14;
inline constexpr uint32_t status_already_exists = 183;            // the connection holds its one context already
inline constexpr uint32_t status_invalid_parameter = 87;
inline constexpr uint32_t status_invalid_endpoint_format = 1706;  // endpoint name refused
inline constexpr uint32_t status_no_endpoint_found = 1708;
inline constexpr uint32_t status_already_registered = 1711;
inline constexpr uint32_t status_unknown_interface = 1717;        // interface id or version refused
inline constexpr uint32_t status_cant_create_endpoint = 1720;
inline constexpr uint32_t status_out_of_resources = 1721;
inline constexpr uint32_t status_server_unavailable = 1722;
inline constexpr uint32_t status_call_failed = 1726;              // the connection broke during the call
inline constexpr uint32_t status_protocol_error = 1728;           // a frame broke the framing rules
inline constexpr uint32_t status_duplicate_endpoint = 1740;       // this process serves the name already
inline constexpr uint32_t status_procnum_out_of_range = 1745;
inline constexpr uint32_t status_null_context = 1775;             // an operation that needs a context got none
inline constexpr uint32_t status_bad_stub_data = 1783;            // declared lengths disagree with the frame

// What a guarded client call answers for any failure of the run time (the
// system's callers catch the run time's exception and answer this).
inline constexpr int32_t guarded_call_failed = -9999;

// Largest frame body a side accepts unless told otherwise.
inline constexpr uint32_t default_max_frame = 16u * 1024u * 1024u;

// Concurrent calls per endpoint unless told otherwise.
inline constexpr uint32_t default_endpoint_calls = 10;

// Open connections per endpoint unless told otherwise.
inline constexpr uint32_t default_endpoint_connections = 64;

// Answer bytes that may wait for a peer that does not read them; a
// connection whose queue would grow past this is dropped. (A single answer
// larger than this still goes out when nothing else waits.)
inline constexpr std::size_t connection_send_cap = 1024 * 1024;

}  // namespace compat::rpc
