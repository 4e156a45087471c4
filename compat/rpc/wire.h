// The frames of the local RPC run time on its AF_UNIX stream connections.
//
// Every frame is a 16-byte header followed by its body (little-endian):
//   u32 magic "VRPC", u16 type, u16 reserved (0), u32 call id, u32 body length
// Bodies:
//   bind      uuid[16], u16 major, u16 minor                      (20 bytes)
//   bind_ack  u32 status, u32 binding index                       (8 bytes)
//   request   u32 binding index, u32 operation, context[16],
//             u32 payload length, payload                         (28 + payload)
//   response  u32 status, context[16], u32 payload length, payload (24 + payload)
// A receiver refuses a header with another magic, an unknown type or a body
// longer than its frame cap before it reads the body, and a body whose
// declared payload length disagrees with the body's real length.
#pragma once

#include "compat/rpc/interface_id.h"

#include <cstdint>
#include <span>
#include <vector>

namespace compat::rpc::wire {

inline constexpr uint32_t magic = 0x43505256;  // "VRPC"
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t bind_size = 20;
inline constexpr std::size_t bind_ack_size = 8;
inline constexpr std::size_t request_fixed = 28;
inline constexpr std::size_t response_fixed = 24;

enum class frame_type : uint16_t { bind = 1, bind_ack = 2, request = 3, response = 4 };

struct frame {
    frame_type type = frame_type::bind;
    uint32_t call_id = 0;
    std::vector<uint8_t> body;
};

// Reads one whole frame (blocking). 0; status_protocol_error for a header
// that breaks the rules (nothing more is read); status_call_failed when the
// connection ended or failed. The body's memory grows with the bytes that
// really came, never with what the header declares.
uint32_t read_frame(int fd, uint32_t max_body, frame& out);

// Cuts a byte stream into frames as its bytes arrive (the server's
// non-blocking reader). A body is allocated as its bytes come, so a header
// that declares a large body holds no memory of its own.
class frame_parser {
public:
    explicit frame_parser(uint32_t max_body) : max_body_(max_body) {}

    // Takes `bytes` and appends every frame they complete to `out`. 0, or
    // status_protocol_error once a header broke the rules (then nothing more
    // is taken; refused_call_id() names the frame).
    uint32_t feed(std::span<const uint8_t> bytes, std::vector<frame>& out);
    uint32_t refused_call_id() const { return refused_call_id_; }
    // Bytes held for the frame in progress.
    std::size_t buffered() const { return head_used_ + current_.body.capacity(); }

private:
    uint32_t max_body_;
    uint8_t head_[header_size] = {};
    std::size_t head_used_ = 0;
    bool in_body_ = false;
    uint32_t body_length_ = 0;
    frame current_;
    bool refused_ = false;
    uint32_t refused_call_id_ = 0;
};

// Checks a frame header: 0 with its type, call id and body length, or
// status_protocol_error (the call id is still filled in).
uint32_t parse_header(std::span<const uint8_t, header_size> head, uint32_t max_body, frame_type& type,
                      uint32_t& call_id, uint32_t& length);
// The bytes of one frame: header and body.
std::vector<uint8_t> encode_frame(frame_type type, uint32_t call_id, std::span<const uint8_t> body);
// Writes one whole frame (blocking, no SIGPIPE). False when the connection failed.
bool write_frame(int fd, frame_type type, uint32_t call_id, std::span<const uint8_t> body);

std::vector<uint8_t> encode_bind(const interface_id& id);
bool decode_bind(std::span<const uint8_t> body, interface_id& id);

std::vector<uint8_t> encode_bind_ack(uint32_t status, uint32_t binding);
bool decode_bind_ack(std::span<const uint8_t> body, uint32_t& status, uint32_t& binding);

struct request_view {
    uint32_t binding = 0;
    uint32_t operation = 0;
    context_handle context;
    std::span<const uint8_t> payload;
};
std::vector<uint8_t> encode_request(uint32_t binding, uint32_t operation, const context_handle& context,
                                    std::span<const uint8_t> payload);
// False when the declared payload length disagrees with the body.
bool decode_request(std::span<const uint8_t> body, request_view& out);

struct response_view {
    uint32_t status = 0;
    context_handle context;
    std::span<const uint8_t> payload;
};
std::vector<uint8_t> encode_response(uint32_t status, const context_handle& context, std::span<const uint8_t> payload);
bool decode_response(std::span<const uint8_t> body, response_view& out);

}  // namespace compat::rpc::wire
