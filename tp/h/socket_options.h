// Option numbers of async_socket_it::set_opt / get_opt and the records that
// some of them carry.
//
// The numbers are the transport library's; every layer answers the ones it
// knows and hands the rest down its stack (an unknown number reaches the
// descriptor-level object, which answers an error). Callers and layers use
// these names, never the bare numbers.
#pragma once

#include <cstdint>
#include <memory>

namespace kpl::sock_opt {

// set: the inner stack below this socket (an async_socket_it*, counted).
inline constexpr int inner_socket = 0;
// get: the local endpoint context (socket_ctx_t*, not counted).
inline constexpr int local_ctx = 2;
// get: the remote endpoint context (socket_ctx_t*, not counted).
inline constexpr int remote_ctx = 3;
// set, descriptor level: follow a new peer (socket_ctx_t*); a connected
// datagram descriptor is connected again.
inline constexpr int peer_ctx = 4;
// get: the owner thread (thread_wrapper_t*).
inline constexpr int owner_thread = 5;
// get: the network thread (thread_wrapper_t*); null for a same-thread socket.
inline constexpr int network_thread = 6;
// get: the stored limit (int32).
inline constexpr int limit_value = 8;
// set: store a limit (int32).
inline constexpr int limit = 9;
// get: the connection's 16-byte identifier.
inline constexpr int connection_id = 10;
// get: one byte, 1 while the first connector is still connecting.
inline constexpr int connector_busy = 18;
// get: int32, the kind value of the first proxy of kind 1, else 0.
inline constexpr int proxy_kind = 19;
// set: a 16-byte identifier forwarded to the packet layers.
inline constexpr int forward_id = 21;
// get: one byte, 1 when chains must be copied before they are handed over.
inline constexpr int copy_chains = 22;
// set: int32 keep-alive time in milliseconds (stream sockets).
inline constexpr int keepalive = 27;
// set: the send buffer size, carried in the pointer value itself.
inline constexpr int send_buffer = 28;
// set: the receive buffer size, carried in the pointer value itself.
inline constexpr int receive_buffer = 29;
// set: the socket may be used from any thread.
inline constexpr int any_thread = 32;
// set: int32 QoS marking (a UDP acceptor stores it for the descriptor it
// shares; a descriptor-level socket marks again).
inline constexpr int qos_marking = 33;
// get: int32, the marking a UDP acceptor stored with qos_marking.
inline constexpr int shared_marking = 34;
// set: a byte string kept with the socket (socket_blob_in_t).
inline constexpr int blob = 36;
// get: a copy of the byte string kept with option blob (socket_blob_t).
inline constexpr int blob_copy = 37;
// get: the link statistics since the last reading (link_stat_report_t).
inline constexpr int link_stats = 39;
// get: the cross-thread socket's send and receive counts into a
// link_stat_report_t.
inline constexpr int link_counts = 40;
// set: int32 address family preference for racing connects: 1 IPv4, 2 IPv6.
inline constexpr int ip_preference = 43;
// set: two int32 forwarded to the packet layers (dump id and dump flag).
inline constexpr int dump_pair = 44;
// get: the two int32 stored with dump_pair.
inline constexpr int dump_pair_value = 45;
// get: the outcome of the socket's listen request (listen_outcome_t). A
// cross-thread socket binds on the network thread after listen() returned;
// this waits, at most listen_outcome_t::wait_ms, until the network thread
// has handled the request. Answers 0 with the outcome in `result` (0 bound
// and listening, else the bind or listen failure), 16 when the network
// thread did not get to it in time, 12 without a listen request.
inline constexpr int listen_outcome = 46;

}  // namespace kpl::sock_opt

namespace kpl {

// The record of sock_opt::listen_outcome.
struct listen_outcome_t {
    uint32_t wait_ms = 0;  // in: the longest wait for the network thread
    int32_t result = 0;    // out: 0 listening, else the failure
};

// The value of sock_opt::blob: length and bytes, copied by the socket.
struct socket_blob_in_t {
    uint16_t length = 0;
    const uint8_t* bytes = nullptr;
};

// The answer of sock_opt::blob_copy: the caller owns the copy.
struct socket_blob_t {
    uint16_t length = 0;
    std::unique_ptr<uint8_t[]> bytes;
};

}  // namespace kpl
